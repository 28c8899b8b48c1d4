// RavlonMac Uninstaller run from an installation in a temporary prefix, with
// the installed service and RavlonMac running under Xvfb: "NO" changes
// nothing; "YES" ends this user's programs and leaves none of the installed
// files, the preference file, the markers or the secrets. The user's home is
// the one the password database names, so the program runs in a mount
// namespace where that database names a folder of the test.
#include "ServiceProcess.h"
#include "platform/Markers.h"
#include "platform/Processes.h"
#include "support/FreePort.h"
#include "support/SecretServiceSession.h"
#include "support/Subprocess.h"
#include "support/WaitFor.h"
#include "support/Xvfb.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;
// Relative to the installation prefix; program() puts the two together.
const std::string kProgramDir = "lib/ravlonmac";

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path)
{
    struct stat st;
    // lstat also finds a link whose target is gone, so a dangling link left by the uninstaller
    // counts as a file still there.
    return lstat(path.c_str(), &st) == 0;
}

// /etc/passwd with root's home replaced by home.
std::string passwdWithHome(const std::string& home)
{
    std::istringstream in(fileText("/etc/passwd"));
    std::string line, out;
    while (std::getline(in, line)) {
        // The colon belongs to the match, so a user whose name merely starts with "root" keeps its
        // line.
        if (line.rfind("root:", 0) == 0) {
            // root:x:0:0:gecos:HOME:shell
            size_t p = 0;
            // Steps past five colons to the start of the home field. In
            // root:x:0:0:root:/root:/bin/sh they stand at 4, 6, 8, 10 and 15, so p ends at 16 and
            // the next colon, at 21, ends the field. The new home replaces what lies between, and
            // the shell stays.
            for (int field = 0; field < 5; ++field)
                p = line.find(':', p) + 1;
            size_t end = line.find(':', p);
            line = line.substr(0, p) + home + line.substr(end);
        }
        out += line + "\n";
    }
    return out;
}

// The uninstaller with env, in a mount namespace whose /etc/passwd is
// passwd; its output in log. The child's pid.
pid_t startUninstaller(const std::string& program, const std::vector<std::string>& env, const std::string& passwd,
                       const std::string& log)
{
    // Remembered so that the child can tell whether the parent died before prctl took effect, in
    // which case it would get no signal.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    // The mounts are made private before the bind mount. In a namespace whose mounts are still
    // shared, the replaced /etc/passwd could spread to the rest of the system. Any failure ends
    // the child with 125 before the uninstaller can see the real database.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
        _exit(125);
    // Standard output and error become copies of this one descriptor and append to the same file.
    // The copies made by dup2 lack the close-on-exec flag, so they survive execve while the
    // originals close.
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(null, 0), dup2(out, 1), dup2(out, 2);
    // Holds pointers into the strings of env, closed by the null that execve requires. The program
    // gets exactly these variables and nothing from the test's own environment.
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execve(program.c_str(), argv, envp.data());
    _exit(127);
}

// The exit status, or -1 when it did not end in time (it is killed then).
int waitExit(pid_t pid, int timeoutMs)
{
    int status = 0;
    if (!Support_WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    // A death by signal is given as 128 plus its number, so SIGKILL (9) reads 137 and cannot be
    // taken for the -1 of a timeout.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Installs the built program into a fresh prefix for each test and prepares a display, a home
// folder and the password database that names it. Tests then run the uninstaller through Answer.
class Uninstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so the body may rely on being
        // root.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: a mount namespace for the password database, a PID namespace for the service";
        chmod(m_prefix.path().c_str(), 0755);
        std::string out;
        int status = Support_Run({RAVLON_CMAKE, "--install", RAVLON_BUILD_DIR, "--prefix", m_prefix.path()}, &out,
                                 120000);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        // Read now because the uninstaller removes the list along with the files. The lower bound
        // keeps the later loops over these names from passing on a list that is empty or nearly
        // so.
        m_installed = listed();
        ASSERT_GE(m_installed.size(), 8u);
        ASSERT_TRUE(m_display.Start(1024, 768));
        // This is also the .config of the home that the replaced database names, so the program
        // finds the same folder whichever way it looks.
        m_config = m_home / ".config";
        mkdir(m_config.c_str(), 0700);
        m_passwd = m_work / "passwd";
        std::ofstream(m_passwd) << passwdWithHome(m_home.path());
    }

    std::vector<std::string> listed() const
    {
        std::vector<std::string> files;
        std::istringstream in(fileText(program("installed-files.txt")));
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                files.push_back(line);
        return files;
    }
    std::string program(const std::string& name) const { return m_prefix / (kProgramDir + "/" + name); }
    std::vector<std::string> env() const
    {
        return {"PATH=/usr/bin:/bin", "DISPLAY=" + m_display.Name(), "XDG_CONFIG_HOME=" + m_config,
                "XDG_RUNTIME_DIR=" + m_runtime.path(), "HOME=" + m_home.path(),
                "DBUS_SESSION_BUS_ADDRESS=" + m_secrets->address()};
    }
    // Runs the uninstaller and answers its question with key.
    int Answer(const std::string& key, std::string* log)
    {
        std::string logPath = m_work / "uninstaller.log";
        // The log is opened for appending, so without this a second answer would still show the
        // text of the first.
        unlink(logPath.c_str());
        pid_t pid = startUninstaller(program("RavlonMac Uninstaller"), env(), m_passwd, logPath);
        SpawnOptions options;
        options.env = {"DISPLAY=" + m_display.Name()};
        std::string window;
        bool shown = Support_WaitFor(
            [&] {
                // Asked again until a visible window has exactly this title; the anchors keep out
                // longer titles that contain it.
                return Support_Run({"xdotool", "search", "--onlyvisible", "--name", "^RavlonMac Uninstaller$"},
                                   &window, 10000, options) == 0 &&
                       !window.empty();
            },
            20000);
        if (shown) {
            // xdotool prints one window id per line and the first is used: "123\n456\n" becomes
            // "123". Without a line break the whole text is kept.
            window = window.substr(0, window.find('\n'));
            std::string out;
            // The window goes away with the key: what xdotool says after it does not count.
            Support_Run({"xdotool", "windowfocus", "--sync", window, "key", key}, &out, 10000, options);
        }
        // If no window appeared there is nothing to wait for: a timeout of 0 kills a process that
        // is still running. The -2 returned then stands apart from the -1 for one that was
        // answered but did not end in time.
        int status = waitExit(pid, shown ? 30000 : 0);
        *log = fileText(logPath);
        return shown ? status : -2;
    }

    CTempDir m_prefix, m_home, m_runtime, m_work;
    XvfbServer m_display;
    std::string m_config, m_passwd;
    std::vector<std::string> m_installed;
    // Points to a session shared by the whole test process, so it is not deleted here, and secrets
    // stored by a test stay in it until something removes them.
    CSecretServiceSession* m_secrets = &SharedSecretServiceSession();
};

// Runs the uninstaller twice on one installation. The refusal comes first, so that the second run
// also shows it left everything in working order.
TEST_F(Uninstall, NoChangesNothingYesRemovesTheInstallationAndEndsThisUsersPrograms)
{
    ASSERT_TRUE(m_secrets->ready()) << m_secrets->error();
    std::string prefs = m_config + "/com.quenbrook.RavlonMac.plist";
    std::ofstream(prefs) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                         << "<key>FirstStartAfterInstall</key><integer>0</integer>\n"
                         << "<key>ServerPort</key><integer>" << Support_FreeLoopbackPort() << "</integer>\n"
                         << "<key>ShowInLan</key><integer>0</integer>\n"
                         << "<key>AutoPortforward</key><integer>0</integer>\n"
                         << "<key>HubHost</key><string>127.0.0.1</string>\n"
                         << "<key>ReachabilityHost</key><string>127.0.0.1</string>\n"
                         << "<key>UpdateCheckAddress</key><string>http://127.0.0.1:" << Support_FreeLoopbackPort()
                         << "/version.txt</string>\n"
                         << "</dict>\n</plist>\n";
    ASSERT_TRUE(m_secrets->storeWithSecretTool("SecurityCode", "uninstall-code"));
    ASSERT_TRUE(m_secrets->storeWithSecretTool("RendevousUserPw", "hub-password"));

    // The installed service keeps the installed RavlonMac running.
    std::string serviceLog = m_work / "service.log";
    CServiceProcess service;
    // The service gets the same configuration and runtime folders as the uninstaller, so both work
    // on the same files, but an empty session bus address.
    ASSERT_TRUE(service.Start(program("RavlonMacService"),
                              Service_Environment({"XDG_CONFIG_HOME=" + m_config, "XDG_RUNTIME_DIR=" + m_runtime.path(),
                                                   "HOME=" + m_home.path(), "QT_QPA_PLATFORM=offscreen",
                                                   "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=" + m_display.Name()}),
                              serviceLog));
    // Waits until exactly one RavlonMac runs. Without it the check after "NO" could not tell a
    // program left alone from one that had not started yet.
    ASSERT_TRUE(Support_WaitFor([&] { return PoProcess_FindOwn(program("RavlonMac").c_str(), nullptr) == 1; }, 30000))
        << fileText(serviceLog);

    // A marker of each kind, and another user's process of the same program.
    setenv("XDG_CONFIG_HOME", m_config.c_str(), 1);
    // The marker calls run in this process, so its environment has to name the folders that env()
    // gives to the uninstaller.
    setenv("XDG_RUNTIME_DIR", m_runtime.path().c_str(), 1);
    ASSERT_EQ(PoMarker_Create(PO_MARKER_INSTALLER), 0);
    std::string stubDir = m_work / "other";
    mkdir(stubDir.c_str(), 0755);
    // The other user must be able to pass through this folder to reach the stub.
    chmod(m_work.path().c_str(), 0755);
    std::string out;
    ASSERT_EQ(Support_Run({"cp", STUB_PATH, stubDir + "/RavlonMac"}, &out, 10000), 0);
    pid_t other = fork();
    if (other == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Group before user: once setuid has given up root, setgid would be refused.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(126);
        execl((stubDir + "/RavlonMac").c_str(), "RavlonMac", static_cast<char*>(nullptr));
        _exit(127);
    }

    std::string log;
    // Escape answers "NO", which the program reports as exit status 1.
    EXPECT_EQ(Answer("Escape", &log), 1) << log;
    for (const std::string& file : m_installed)
        EXPECT_TRUE(exists(file)) << "NO removed " << file;
    EXPECT_TRUE(exists(prefs));
    EXPECT_EQ(m_secrets->lookupWithSecretTool("SecurityCode"), "uninstall-code");
    EXPECT_EQ(PoProcess_FindOwn(program("RavlonMac").c_str(), nullptr), 1);
    EXPECT_EQ(log.find("UNINSTALL STARTED"), std::string::npos) << log;

    // Return answers "YES"; status 0 stands for a completed removal.
    EXPECT_EQ(Answer("Return", &log), 0) << log;
    EXPECT_NE(log.find("=========RavlonMac UNINSTALL STARTED========="), std::string::npos) << log;
    EXPECT_NE(log.find("=========RavlonMac UNINSTALL ENDED========="), std::string::npos) << log;
    // Uses the names saved by SetUp, since the list on disk is gone too.
    for (const std::string& file : m_installed)
        EXPECT_FALSE(exists(file)) << file << " is still there";
    EXPECT_FALSE(exists(m_prefix / kProgramDir)) << "the program folder is still there";
    EXPECT_FALSE(exists(prefs));
    EXPECT_EQ(PoMarker_Exists(PO_MARKER_INSTALLER), 0);
    EXPECT_EQ(m_secrets->lookupWithSecretTool("SecurityCode"), "");
    EXPECT_EQ(m_secrets->lookupWithSecretTool("RendevousUserPw"), "");
    // Checked before looking for RavlonMac: a service still running would start it again, and a
    // count of 0 would then be only momentary.
    EXPECT_NE(service.Wait(20000), -1) << "the service still runs";
    EXPECT_EQ(PoProcess_FindOwn(program("RavlonMac").c_str(), nullptr), 0);
    // A result of 0 means the child still runs. It is then killed and reaped here, since nothing
    // else in the test ends it.
    EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "another user's RavlonMac was ended";
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_RUNTIME_DIR");
}

} // namespace
