// The uninstaller's removal steps on folders made by the test: the list of
// installed files and what it may name, the user's files and secrets, this
// user's programs ended by their executables, and pkexec's part.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Credentials.h"
#include "Markers.h"
#include "PoUninstall.h"
#include "support/ConfigHome.h"
#include "support/SecretServiceSession.h"
#include "support/Subprocess.h"
#include "support/WaitFor.h"

namespace {

// The other user of these tests. Only root may give a file to this id or run a process under it,
// so the cases that use it are left out when the tests run as an ordinary user.
constexpr uid_t kNobody = 65534;

// The temporary stream closes the file at the end of its statement, and chmod then sets the mode
// outright. A mode given to open would lose the bits of the umask, so the 0666 case below might
// not be writable by others at all.
void writeFile(const std::string& path, const std::string& text = "x", mode_t mode = 0644)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

bool exists(const std::string& path)
{
    struct stat st;
    // lstat looks at the name itself: a symbolic link counts as present even when the file it
    // points to is gone.
    return lstat(path.c_str(), &st) == 0;
}

class RemoveInstalled : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These folders start out writable by their owner alone, because a program folder that
        // others may write makes the removal return -1, as the second test shows.
        chmod(m_root.path().c_str(), 0755);
        m_program = m_root / "lib-ravlonmac";
        m_other = m_root / "share";
        mkdir(m_program.c_str(), 0755);
        mkdir(m_other.c_str(), 0755);
    }
    // Writes one entry per line, so an empty entry becomes an empty line. The mode lets a test
    // make the list itself unacceptable.
    void WriteList(const std::vector<std::string>& entries, mode_t mode = 0644)
    {
        std::string text;
        for (const std::string& e : entries)
            text += e + "\n";
        writeFile(m_program + "/installed-files.txt", text, mode);
    }

    CTempDir m_root;
    std::string m_program, m_other;
};

// The list mixes five removable files with a foreign name, a relative path, a path with "..", a
// folder, a name that is not there and an empty line. One bad entry must not stop the rest from
// being handled.
TEST_F(RemoveInstalled, RemovesWhatTheListNamesAndRefusesWhatNoInstallationMakes)
{
    writeFile(m_program + "/RavlonMac");
    writeFile(m_program + "/Framesmith");
    writeFile(m_other + "/com.quenbrook.RavlonMac.desktop");
    std::string wants = m_other + "/graphical-session.target.wants";
    mkdir(wants.c_str(), 0755);
    writeFile(m_other + "/com.quenbrook.RavlonMacService.service");
    // The target is relative to the wants folder and so leads to the service file beside it.
    // Whichever of the two goes first, the link has to be removed as a link, not followed.
    ASSERT_EQ(symlink("../com.quenbrook.RavlonMacService.service", (wants + "/com.quenbrook.RavlonMacService.service").c_str()), 0);
    std::string victim = m_other + "/passwd";
    writeFile(victim);
    std::string folder = m_other + "/RavlonMacService";  // a folder by an installed name
    mkdir(folder.c_str(), 0755);
    std::string outside = m_root / "outside";
    mkdir(outside.c_str(), 0755);
    // This file bears an installed name, so the ".." in its listed path is what sets it apart from
    // the entries that are removed.
    writeFile(outside + "/RavlonMac");

    WriteList({m_program + "/RavlonMac", m_program + "/Framesmith", m_other + "/com.quenbrook.RavlonMac.desktop",
               wants + "/com.quenbrook.RavlonMacService.service", m_other + "/com.quenbrook.RavlonMacService.service",
               victim, "RavlonMac", m_program + "/../outside/RavlonMac", folder, m_program + "/RavlonMacService",
               ""});
    std::vector<std::string> log;
    // Five entries name files that can go, so the expected six includes one removal that the list
    // does not name.
    EXPECT_EQ(PoUninstall_RemoveInstalled(m_program, &log), 6);

    // The wants folder and the program folder are not in the list, yet both must be gone: folders
    // emptied by the removal go too. For the program folder that means the list inside it has gone
    // as well.
    for (const std::string& gone : {m_program + "/RavlonMac", m_program + "/Framesmith",
                                    m_other + "/com.quenbrook.RavlonMac.desktop", wants,
                                    m_other + "/com.quenbrook.RavlonMacService.service", m_program})
        EXPECT_FALSE(exists(gone)) << gone;
    for (const std::string& kept : {victim, folder, outside + "/RavlonMac"})
        EXPECT_TRUE(exists(kept)) << kept;
    std::string all;
    for (const std::string& line : log)
        all += line + "\n";
    EXPECT_NE(all.find("refused: " + victim), std::string::npos) << all;
    // The line break closes the match, so the refused entry is the bare name and not the start of
    // a longer one.
    EXPECT_NE(all.find("refused: RavlonMac\n"), std::string::npos) << all;
    EXPECT_NE(all.find("refused: " + m_program + "/../outside/RavlonMac"), std::string::npos) << all;
    // An acceptable name whose file is absent is logged as missing, not as refused.
    EXPECT_NE(all.find("missing: " + m_program + "/RavlonMacService"), std::string::npos) << all;
}

// Each case spoils one thing about the list or its folder and expects -1. The program named in the
// list is a real, removable file, so its survival at the end shows that no case acted on the list.
TEST_F(RemoveInstalled, AListOthersCouldHaveWrittenIsNotRead)
{
    std::string program = m_program + "/RavlonMac";
    writeFile(program);

    WriteList({program}, 0666);
    EXPECT_EQ(PoUninstall_RemoveInstalled(m_program, nullptr), -1) << "a list anyone may write";

    std::string real = m_root / "list";
    // The file behind the link has good content and an ordinary mode, which leaves the link as the
    // reason for refusal.
    writeFile(real, program + "\n");
    unlink((m_program + "/installed-files.txt").c_str());
    ASSERT_EQ(symlink(real.c_str(), (m_program + "/installed-files.txt").c_str()), 0);
    EXPECT_EQ(PoUninstall_RemoveInstalled(m_program, nullptr), -1) << "a list behind a link";

    // The link has to go first: WriteList would otherwise write through it into the other file and
    // leave the link in place.
    unlink((m_program + "/installed-files.txt").c_str());
    WriteList({program});
    chmod(m_program.c_str(), 0777);
    EXPECT_EQ(PoUninstall_RemoveInstalled(m_program, nullptr), -1) << "a program folder anyone may write";
    // Put back so that the next case differs from a good installation by the owner of the list
    // alone.
    chmod(m_program.c_str(), 0755);

    if (geteuid() == 0) {
        ASSERT_EQ(chown((m_program + "/installed-files.txt").c_str(), kNobody, kNobody), 0);
        EXPECT_EQ(PoUninstall_RemoveInstalled(m_program, nullptr), -1) << "another user's list";
    }
    EXPECT_TRUE(exists(program));
}

// Sets each thing that must go beside a neighbour that must stay: an unrelated preference file and
// an unrelated secret.
TEST(RemoveUserFiles, PreferencesSecretsAndMarkersGoOtherFilesStay)
{
    CSecretServiceSession& secrets = SharedSecretServiceSession();
    if (!secrets.ready())
        GTEST_SKIP() << "no Secret Service: " << secrets.error();
    ScopedConfigHome config;
    CTempDir home, runtime;
    // Set before the markers are created, so that creating, removing and checking them all run
    // with the same environment.
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    std::string dotConfig = home / ".config";
    mkdir(dotConfig.c_str(), 0700);
    writeFile(dotConfig + "/com.quenbrook.RavlonMac.plist");
    writeFile(dotConfig + "/com.quenbrook.RavlonMac.secrets", "", 0600);
    writeFile(dotConfig + "/unrelated.plist");
    ASSERT_EQ(PoMarker_Create(PO_MARKER_QUIT), 0);
    ASSERT_EQ(PoMarker_Create(PO_MARKER_NO_AUTO_START), 0);
    ASSERT_TRUE(secrets.storeWithSecretTool("SecurityCode", "code-1234"));
    ASSERT_TRUE(secrets.storeWithSecretTool("RendevousUserPw", "hub-pass"));
    ASSERT_TRUE(secrets.storeWithSecretTool("Unrelated", "stays"));

    // Six is two files, two markers and two secrets; the unrelated file and secret are not
    // counted.
    EXPECT_EQ(PoUninstall_RemoveUserFiles(home.path(), nullptr), 6);
    EXPECT_FALSE(exists(dotConfig + "/com.quenbrook.RavlonMac.plist"));
    EXPECT_FALSE(exists(dotConfig + "/com.quenbrook.RavlonMac.secrets"));
    EXPECT_TRUE(exists(dotConfig + "/unrelated.plist"));
    EXPECT_EQ(PoMarker_Exists(PO_MARKER_QUIT), 0);
    EXPECT_EQ(PoMarker_Exists(PO_MARKER_NO_AUTO_START), 0);
    EXPECT_EQ(secrets.lookupWithSecretTool("SecurityCode"), "");
    EXPECT_EQ(secrets.lookupWithSecretTool("RendevousUserPw"), "");
    EXPECT_EQ(secrets.lookupWithSecretTool("Unrelated"), "stays");
    // The variable belongs to the whole process, so it is cleared lest later tests inherit a
    // folder of this one.
    unsetenv("XDG_RUNTIME_DIR");
}

TEST(RemoveUserFiles, FilesUnderXdgConfigHomeGoToo)
{
    // The program keeps its files in $XDG_CONFIG_HOME when it is set.
    ScopedConfigHome config;
    CTempDir home, runtime;
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    std::string dotConfig = home / ".config";
    mkdir(dotConfig.c_str(), 0700);
    // The same two files go into both folders, so removing from only one of them fails the checks
    // below.
    for (const std::string& folder : {config.path(), dotConfig}) {
        writeFile(folder + "/com.quenbrook.RavlonMac.plist");
        writeFile(folder + "/com.quenbrook.RavlonMac.secrets", "", 0600);
    }
    writeFile(config.path() + "/unrelated.plist");

    // Two files in each of two folders make four. It is a lower bound, so anything else the call
    // removes and counts does not fail the test.
    EXPECT_GE(PoUninstall_RemoveUserFiles(home.path(), nullptr), 4);
    for (const std::string& folder : {config.path(), dotConfig}) {
        EXPECT_FALSE(exists(folder + "/com.quenbrook.RavlonMac.plist")) << folder;
        EXPECT_FALSE(exists(folder + "/com.quenbrook.RavlonMac.secrets")) << folder;
    }
    EXPECT_TRUE(exists(config.path() + "/unrelated.plist"));
    unsetenv("XDG_RUNTIME_DIR");
}

// The stub at path, run as user (a child of this test that dies with it).
pid_t startStub(const std::string& path, uid_t user)
{
    // Taken before the fork for the child to compare with. If the parent dies before prctl has
    // run, no signal follows, but getppid then gives another pid and the child leaves.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. Status 126 means the switch failed, 127 that the program was not started.
        if (user != geteuid() && (setgid(user) != 0 || setuid(user) != 0))
            _exit(126);
        execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// The child has become the program at path.
bool runs(pid_t pid, const std::string& path)
{
    char link[4096];
    // readlink adds no ending zero, so the string is built from the returned length. Until execl
    // succeeds the link names the test's own executable, which is why a fresh child does not yet
    // count as running path.
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), link, sizeof link - 1);
    return n > 0 && std::string(link, size_t(n)) == path;
}

// For a running child waitpid gives 0. The first call after its end reaps it, and later calls give
// -1, so the answer stays false. The pid must be a real child: -1 would mean any child, hence the
// checks for otherUser > 0.
bool alive(pid_t pid)
{
    return waitpid(pid, nullptr, WNOHANG) == 0;
}

TEST(EndPrograms, ThisUsersInstalledProgramsEndOthersStay)
{
    CTempDir root;
    chmod(root.path().c_str(), 0755);
    std::string program = root / "lib", elsewhere = root / "elsewhere";
    mkdir(program.c_str(), 0755);
    mkdir(elsewhere.c_str(), 0755);
    // The stub is copied rather than linked symbolically, since /proc/PID/exe shows the resolved
    // file and every process would then appear to run STUB_PATH.
    for (const std::string& path : {program + "/RavlonMac", program + "/Framesmith", program + "/RavlonMacService",
                                    elsewhere + "/RavlonMac"}) {
        std::string out;
        ASSERT_EQ(Support_Run({"cp", STUB_PATH, path}, &out, 10000), 0) << out;
        chmod(path.c_str(), 0755);
    }
    // RavlonMac runs twice, so ending only the first process found for a path would not be enough.
    std::vector<pid_t> ours = {startStub(program + "/RavlonMac", geteuid()), startStub(program + "/RavlonMac", geteuid()),
                               startStub(program + "/Framesmith", geteuid()),
                               startStub(program + "/RavlonMacService", geteuid())};
    pid_t sameNameElsewhere = startStub(elsewhere + "/RavlonMac", geteuid());
    pid_t otherUser = geteuid() == 0 ? startStub(program + "/RavlonMac", kNobody) : -1;
    const std::vector<std::string> paths = {program + "/RavlonMac", program + "/RavlonMac", program + "/Framesmith",
                                            program + "/RavlonMacService"};
    // A child that has not reached its execl still shows the test's executable and would be missed
    // by the search, making the count below depend on timing.
    for (size_t i = 0; i < ours.size(); ++i)
        ASSERT_TRUE(Support_WaitFor([&] { return runs(ours[i], paths[i]); }, 5000)) << paths[i];
    ASSERT_TRUE(Support_WaitFor([&] { return runs(sameNameElsewhere, elsewhere + "/RavlonMac"); }, 5000));
    if (otherUser > 0) {
        ASSERT_TRUE(Support_WaitFor([&] { return runs(otherUser, program + "/RavlonMac"); }, 5000));
    }

    // Two RavlonMac, one Framesmith and one RavlonMacService make four. The copy elsewhere and the
    // other user's process must not be counted.
    EXPECT_EQ(PoUninstall_EndPrograms(program, 2000), 4);
    // The ended programs are children of this test and stay zombies until alive reaps them.
    for (pid_t pid : ours)
        EXPECT_TRUE(Support_WaitFor([&] { return !alive(pid); }, 5000)) << pid;
    EXPECT_TRUE(alive(sameNameElsewhere)) << "a program of the same name elsewhere was ended";
    if (otherUser > 0) {
        EXPECT_TRUE(alive(otherUser)) << "another user's process was ended";
    }
    for (pid_t pid : {sameNameElsewhere, otherUser})
        if (pid > 0)
            Support_Stop(pid);
}

TEST(ExecuteWithPrivileges, RunsTheToolThroughPkexecAndCopiesItsOutput)
{
    // env stands in for pkexec: it runs the tool with its arguments.
    PoUninstall_SetPkexec("/usr/bin/env");
    testing::internal::CaptureStdout();
    int status = executeWithPrivileges("/bin/echo", {"removed", "RavlonMac"});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    // echo joins its arguments with a space, so this text shows that both arrived, separate and in
    // order.
    EXPECT_EQ(out, "removed RavlonMac\n");

    testing::internal::CaptureStderr();
    // Here 126 is the shell's own exit status. It must come back unchanged and also be reported on
    // standard error.
    EXPECT_EQ(executeWithPrivileges("/bin/sh", {"-c", "exit 126"}), 126);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Authorization Result Code: 126"), std::string::npos);
    PoUninstall_SetPkexec("/nonexistent/pkexec");
    // When pkexec itself cannot be started the result is -1, which no exit status of a tool can
    // be.
    EXPECT_EQ(executeWithPrivileges("/bin/echo", {"x"}), -1);
    // The path set here outlasts the test, so the usual one is put back for whatever runs next in
    // this process.
    PoUninstall_SetPkexec("/usr/bin/pkexec");
}

} // namespace
