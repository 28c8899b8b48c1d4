// cmake --install into a temporary prefix: the files it puts in place, the
// entries and the unit checked by the desktop's and systemd's own tools, and
// the installed service starting the installed RavlonMac on Xvfb, which then
// serves the test client.
#include "ServiceProcess.h"
#include "TestClient.h"
#include "platform/Processes.h"
#include "support/FreePort.h"
#include "support/Subprocess.h"
#include "support/WaitFor.h"
#include "support/Xvfb.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Written into the server's preferences and later presented by the test client, so both sides have
// to use this one constant.
constexpr const char* kCode = "install-code-42";
// These paths are relative to the prefix; at() turns them into absolute ones.
const std::string kProgramDir = "lib/ravlonmac";
const std::string kMenuEntry = "share/applications/com.quenbrook.RavlonMac.desktop";
const std::string kAutostartEntry = "etc/xdg/autostart/com.quenbrook.RavlonMacService.desktop";
const std::string kUnit = "lib/systemd/user/com.quenbrook.RavlonMacService.service";
const std::string kUnitWants = "lib/systemd/user/graphical-session.target.wants/com.quenbrook.RavlonMacService.service";

// Gives an empty text for a file that can't be opened, so a caller can poll a log before it
// exists. A check for contained text then fails instead of stopping the test.
std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Looks in three fixed folders and not in PATH. A tool installed elsewhere counts as missing, and
// its check is left out.
bool haveTool(const std::string& name)
{
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
        if (access((dir + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

// The prefix is installed once per test: the cases of this program take
// turns (they share the build folder's install state).
class Installed : public ::testing::Test {
protected:
    void SetUp() override
    {
        chmod(m_prefix.path().c_str(), 0755);
        std::string out;
        int status = Support_Run({RAVLON_CMAKE, "--install", RAVLON_BUILD_DIR, "--prefix", m_prefix.path()}, &out,
                                 120000);
        // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is asked first. On
        // failure the fatal assertion keeps the test body from running on a half-filled prefix.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    }
    std::string at(const std::string& relative) const { return m_prefix / relative; }
    std::string program(const std::string& name) const { return at(kProgramDir + "/" + name); }

    CTempDir m_prefix;
};

// The preference file of a server past its first start that serves on port
// and reaches nothing outside loopback.
void writePreferences(const std::string& path, int port)
{
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        << "<key>FirstStartAfterInstall</key><integer>0</integer>\n"
        << "<key>InitialStatus</key><integer>0</integer>\n"
        << "<key>ServerPort</key><integer>" << port << "</integer>\n"
        << "<key>SecurityCode</key><string>" << kCode << "</string>\n"
        << "<key>ShowInLan</key><integer>0</integer>\n"
        << "<key>AutoPortforward</key><integer>0</integer>\n"
        << "<key>PublicAddressHost</key><string>127.0.0.1:" << Support_FreeLoopbackPort() << "</string>\n"
        << "<key>HubHost</key><string>127.0.0.1</string>\n"
        << "<key>HubPort</key><integer>" << Support_FreeLoopbackPort() << "</integer>\n"
        << "<key>ReachabilityHost</key><string>127.0.0.1</string>\n"
        << "<key>UpdateCheckAddress</key><string>http://127.0.0.1:" << Support_FreeLoopbackPort() << "/version.txt</string>\n"
        << "</dict>\n</plist>\n";
    out.close();
    chmod(path.c_str(), 0600);
}

} // namespace

TEST_F(Installed, ThePrefixHoldsTheProgramsInOneFolderTheMenuEntryAndTheStartAtLogin)
{
    // The full list of files, compared as a set: an unexpected extra file fails the test just as a
    // missing one does.
    std::set<std::string> expected = {kProgramDir + "/RavlonMac", kProgramDir + "/Framesmith",
                                      kProgramDir + "/RavlonMacService", "bin/RavlonMac",
                                      kProgramDir + "/installed-files.txt", kMenuEntry, kAutostartEntry,
                                      kUnit, kUnitWants};
    if (RAVLON_HAS_UNINSTALLER)
        expected.insert(kProgramDir + "/RavlonMac Uninstaller");
    std::set<std::string> files;
    // is_directory follows links, so a link to a folder would be dropped without the is_symlink
    // test. With it, links are listed under their own names, as bin/RavlonMac is.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(m_prefix.path()))
        if (!entry.is_directory() || entry.is_symlink())
            files.insert(entry.path().lexically_relative(m_prefix.path()).string());
    EXPECT_EQ(files, expected);

    for (const char* name : {"RavlonMac", "Framesmith", "RavlonMacService"})
        EXPECT_EQ(access(program(name).c_str(), X_OK), 0) << name;
    // The command-line name resolves into the program folder, so RavlonMac
    // started through it still finds Framesmith next to itself.
    EXPECT_EQ(fs::read_symlink(at("bin/RavlonMac")).string(), "../" + kProgramDir + "/RavlonMac");
    EXPECT_EQ(fs::canonical(at("bin/RavlonMac")).string(), program("RavlonMac"));
    EXPECT_EQ(fs::canonical(at(kUnitWants)).string(), at(kUnit));

    // The line breaks on both sides tie the match to a complete line, so a key that merely ends in
    // Exec, or a command with extra arguments, doesn't pass. The quotes keep a path with spaces in
    // one piece.
    EXPECT_NE(fileText(at(kMenuEntry)).find("\nExec=\"" + program("RavlonMac") + "\"\n"), std::string::npos);
    EXPECT_NE(fileText(at(kAutostartEntry)).find("\nExec=\"" + program("RavlonMacService") + "\"\n"),
              std::string::npos);
    std::string unit = fileText(at(kUnit));
    EXPECT_NE(unit.find("\nExecStart=\"" + program("RavlonMacService") + "\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nWantedBy=graphical-session.target\n"), std::string::npos) << unit;

    // CMake writes this manifest into the build folder and replaces it at each install, so it
    // describes this prefix only while no other install runs.
    std::string manifest = fileText(std::string(RAVLON_BUILD_DIR) + "/install_manifest.txt");
    for (const std::string& file : expected)
        EXPECT_NE(manifest.find(at(file)), std::string::npos) << file << " is missing from the manifest";
}

TEST_F(Installed, TheDesktopAndSystemdToolsAcceptTheEntriesAndTheUnit)
{
    if (haveTool("desktop-file-validate")) {
        for (const std::string& entry : {kMenuEntry, kAutostartEntry}) {
            std::string out;
            int status = Support_Run({"desktop-file-validate", at(entry)}, &out, 30000);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << entry << ": " << out;
            // The validator can print warnings and still exit with 0, so its output has to be
            // empty as well.
            EXPECT_EQ(out, "") << entry;
        }
    } else {
        // A missing tool leaves only a note on standard error. The test still passes on machines
        // without it.
        fprintf(stderr, "desktop-file-validate is missing (package desktop-file-utils): entries not checked\n");
    }
    if (haveTool("systemd-analyze")) {
        // The user manager's view, without a running manager.
        CTempDir runtime;
        std::string out;
        SpawnOptions options;
        // The user mode of systemd-analyze wants a runtime folder, so it gets an empty one of its
        // own and depends on no login session.
        options.env = {"XDG_RUNTIME_DIR=" + runtime.path()};
        int status = Support_Run({"systemd-analyze", "--user", "verify", at(kUnit)}, &out, 60000, options);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    } else {
        fprintf(stderr, "systemd-analyze is missing: the unit is not checked\n");
    }
}

TEST_F(Installed, TheInstalledServiceStartsTheInstalledRavlonMacWhichServesAClient)
{
    // Asked here and not in SetUp, because the other tests of this fixture need no root and should
    // still run.
    if (geteuid() != 0)
        GTEST_SKIP() << "the service runs in a PID namespace of its own, which needs root";
    XvfbServer display;
    ASSERT_TRUE(display.Start(1280, 720));
    CTempDir config, runtime;
    int port = Support_FreeLoopbackPort();
    // The file has to exist before the service starts, since the server it launches finds its port
    // and code there through XDG_CONFIG_HOME.
    writePreferences(config / "com.quenbrook.RavlonMac.plist", port);
    std::string log = runtime / "service.log";

    CServiceProcess service;
    // The service sees this environment and nothing else, so the display, the config folder and
    // the runtime folder must all be named here. The empty bus address keeps it from using the
    // session bus of whoever runs the test.
    ASSERT_TRUE(service.Start(program("RavlonMacService"),
                              Service_Environment({"XDG_CONFIG_HOME=" + config.path(),
                                                   "XDG_RUNTIME_DIR=" + runtime.path(), "HOME=" + runtime.path(),
                                                   "QT_QPA_PLATFORM=offscreen", "DBUS_SESSION_BUS_ADDRESS=",
                                                   "DISPLAY=" + display.Name()}),
                              log));
    // The launch text and the process are each checked only once below, so the test first waits
    // for the later build line. Both are then expected to be there.
    ASSERT_TRUE(Support_WaitFor([&] { return fileText(log).find("RavlonMac build:") != std::string::npos; }, 30000))
        << fileText(log);
    EXPECT_NE(fileText(log).find("RavlonMac is not running. launch RavlonMac"), std::string::npos);
    pid_t server = -1;
    EXPECT_EQ(PoProcess_FindOwn(program("RavlonMac").c_str(), &server), 1);

    // Declared outside the wait so that the client of the successful attempt survives it. Each
    // attempt builds a new client, so nothing of a failed connection or session is carried into
    // the next one.
    std::unique_ptr<CTestClient> client;
    ASSERT_TRUE(Support_WaitFor(
        [&] {
            client = std::make_unique<CTestClient>();
            return client->ConnectUdp(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port)) &&
                   client->OpenSession(1000);
        },
        20000))
        << fileText(log);
    EXPECT_EQ(client->Authenticate(kCode, 5000), 1);
    // The client goes before the service is stopped, so no session is open while the server is
    // being ended.
    client.reset();

    pid_t pid = -1;
    // Finds the service itself by its path. Signalling the keeper would end the service through
    // its parent-death signal and give no exit status of 15.
    ASSERT_EQ(PoProcess_FindOwn(program("RavlonMacService").c_str(), &pid), 1);
    kill(pid, SIGTERM);
    EXPECT_EQ(service.Wait(20000), 15) << fileText(log);
    // The server is a descendant inside the namespace and gets no signal from the test. It has to
    // vanish because the namespace's first process has ended.
    EXPECT_TRUE(Support_WaitFor([&] { return PoProcess_FindOwn(program("RavlonMac").c_str(), nullptr) == 0; }, 10000))
        << "RavlonMac ends with the service's namespace";
}
