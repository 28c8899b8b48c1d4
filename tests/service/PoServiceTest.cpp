// The relaunch service in this process, a stub in place of RavlonMac: the
// first check, no second start, the relaunch after a kill, the markers and
// what counts as a running program. The test program runs alone in a PID
// namespace (tests/support/in-own-pid-namespace), so that the RavlonMac of
// other tests on the machine stay out of sight.
#include "PoService.h"
#include "StubFolder.h"
#include "platform/Markers.h"
#include "platform/Processes.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The usual id of user nobody on Linux, used for both user and group.
constexpr uid_t kNobody = 65534;

// Points the marker paths at the stub folder's runtime and config folders.
class ScopedMarkerFolders {
public:
    explicit ScopedMarkerFolders(const CStubFolder& folder)
    {
        save("XDG_RUNTIME_DIR", 0);
        save("XDG_CONFIG_HOME", 1);
        setenv("XDG_RUNTIME_DIR", folder.RuntimeDir().c_str(), 1);
        setenv("XDG_CONFIG_HOME", folder.ConfigDir().c_str(), 1);
    }
    ~ScopedMarkerFolders()
    {
        restore("XDG_RUNTIME_DIR", 0);
        restore("XDG_CONFIG_HOME", 1);
    }

private:
    void save(const char* name, int i)
    {
        // Copied into m_old, since a later setenv may invalidate the pointer getenv returned.
        const char* value = getenv(name);
        m_had[i] = value != nullptr;
        m_old[i] = value ? value : "";
    }
    void restore(const char* name, int i)
    {
        if (m_had[i])
            setenv(name, m_old[i].c_str(), 1);
        else
            unsetenv(name);
    }
    // Tells a variable that was not set from one that was empty, so that restore can remove the
    // first and bring back the second.
    bool m_had[2] = {};
    std::string m_old[2];
};

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getpid() != 1)
            GTEST_SKIP() << "needs a PID namespace of its own (root)";
    }
    void TearDown() override { PoService_Stop(); }

    // A failed assertion here returns only from this helper, and the test itself goes on. SIGKILL
    // as the death signal keeps a stub from outliving the service.
    void start(int intervalMs)
    {
        PoServiceOptions options;
        options.program = m_folder.Program();
        options.checkIntervalMs = intervalMs;
        options.childDeathSignal = SIGKILL;
        ASSERT_EQ(PoService_Start(options), 0);
    }
    // The pid of this user's running stub, or -1.
    pid_t running() const
    {
        pid_t pid = -1;
        return PoProcess_FindOwn(m_folder.Program().c_str(), &pid) ? pid : -1;
    }
    bool waitChecks(int count) const
    {
        return Support_WaitFor([&] { return PoService_Checks() >= count; }, 20000);
    }

    CStubFolder m_folder;
    // Declared after m_folder, whose paths it needs; members are destroyed in reverse order, so
    // the environment is restored first.
    ScopedMarkerFolders m_markers{m_folder};
};

// The stub run as user (a child of this test), or -1.
pid_t startAs(const std::string& program, uid_t user)
{
    pid_t test = getpid();
    pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != test)
            _exit(126);
        if (user != geteuid() && (setgid(user) != 0 || setuid(user) != 0))
            _exit(126);
        execl(program.c_str(), program.c_str(), nullptr);
        _exit(127);
    }
    return child;
}

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void stopChild(pid_t pid)
{
    // SIGKILL cannot be caught, so the waitpid that follows does not hang, and it leaves no
    // zombie.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace

TEST_F(ServiceTest, StartsTheProgramAtTheFirstCheckAndNotAgainWhileItRuns)
{
    EXPECT_EQ(PoServiceOptions().checkIntervalMs, 3000);
    start(150);
    ASSERT_TRUE(waitChecks(1));
    EXPECT_EQ(PoService_Launches(), 1) << "started at the first check";
    pid_t first = -1;
    ASSERT_TRUE(Support_WaitFor([&] { return (first = running()) > 0; }, 10000));

    // Later checks find the program running and must leave both the launch count and the pid as
    // they are.
    ASSERT_TRUE(waitChecks(6));
    EXPECT_EQ(PoService_Launches(), 1);
    EXPECT_EQ(running(), first);
}

TEST_F(ServiceTest, StartsTheProgramAgainAtTheNextCheckAfterAKill)
{
    start(PoServiceOptions().checkIntervalMs);
    pid_t first = -1;
    ASSERT_TRUE(Support_WaitFor([&] { return (first = running()) > 0; }, 10000));
    ASSERT_EQ(PoService_Launches(), 1);

    // Killed just after a check, so the next one is a whole interval away.
    int before = PoService_Checks();
    // Waiting for the count to move puts the kill near the start of an interval. Killed at check
    // 3, the program must be back by check 4, a difference of 1.
    ASSERT_TRUE(waitChecks(before + 1));
    int checksAtKill = PoService_Checks();
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(Support_WaitFor([&] { return PoService_Launches() == 2; }, 15000));
    EXPECT_LE(PoService_Checks() - checksAtKill, 1) << "started again at the first check after the kill";
    pid_t second = -1;
    ASSERT_TRUE(Support_WaitFor([&] { return (second = running()) > 0; }, 10000));
    EXPECT_NE(second, first);
    // -1 means that the pid is no longer a child of this process; a zombie nobody had collected
    // would return its pid instead.
    EXPECT_EQ(waitpid(first, nullptr, WNOHANG), -1) << "the service has reaped the killed program";
}

// Each case creates a normal marker, turns it into the wanted form and then starts the service.
// Only a regular file of this user may hold the program back.
TEST_F(ServiceTest, EitherMarkerKeepsTheProgramFromStartingUnlessItIsALinkOrAnotherUsersFile)
{
    enum Form { Regular, Link, OtherUsers };
    struct Case {
        PoMarker marker;
        Form form;
        bool launches;
    };
    const Case cases[] = {
        {PO_MARKER_QUIT, Regular, false},         {PO_MARKER_NO_AUTO_START, Regular, false},
        {PO_MARKER_QUIT, Link, true},             {PO_MARKER_NO_AUTO_START, Link, true},
        {PO_MARKER_QUIT, OtherUsers, true},       {PO_MARKER_NO_AUTO_START, OtherUsers, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "marker " << c.marker << ", form " << c.form);
        // Only root can give a file to another user, so these cases are left out and the others
        // still run.
        if (c.form == OtherUsers && geteuid() != 0) {
            fprintf(stderr, "another user's marker needs root: case skipped\n");
            continue;
        }
        std::string path = PoMarker_Path(c.marker);
        ASSERT_EQ(PoMarker_Create(c.marker), 0);
        if (c.form == Link) {
            // A link to a file of ours that would count if it were followed.
            std::string target = path + ".target";
            ASSERT_EQ(rename(path.c_str(), target.c_str()), 0);
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        } else if (c.form == OtherUsers) {
            ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
        }

        start(100);
        // Several checks have to pass, since a launch count of 0 after just one would prove
        // little.
        ASSERT_TRUE(waitChecks(4));
        EXPECT_EQ(PoService_Launches(), c.launches ? 1 : 0);
        if (c.form == Regular) {
            // Once the marker is gone, the next check starts the program.
            ASSERT_EQ(PoMarker_Remove(c.marker), 0);
            EXPECT_TRUE(Support_WaitFor([&] { return PoService_Launches() == 1; }, 10000));
        }
        // Each case needs its own start, and the launch count is expected to begin at 0 again with
        // it.
        PoService_Stop();
        EXPECT_EQ(running(), -1) << "the stub ends with the service thread";
        // Both names are removed whatever the form was, so that the next case finds neither a
        // marker nor a link target.
        unlink(path.c_str());
        unlink((path + ".target").c_str());
    }
}

TEST_F(ServiceTest, AProcessNamedRavlonMacCountsWhateverItsFolderOrUser)
{
    struct Case {
        const char* name;
        uid_t user;
        bool counts;
    };
    const Case cases[] = {
        {"RavlonMac", geteuid(), true},      // started from another folder
        {"RavlonMac", kNobody, true},        // another user's
        {"RavlonMacX", geteuid(), false},    // another name
        {"ravlonmac", geteuid(), false},     // names are compared case-sensitively
    };
    CTempDir other;
    chmod(other.path().c_str(), 0755);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " of user " << c.user);
        std::string program = other / c.name;
        ASSERT_TRUE(Stub_Copy(SERVICE_STUB_PATH, program));
        pid_t theirs = startAs(program, c.user);
        ASSERT_GT(theirs, 0);
        std::string comm = "/proc/" + std::to_string(theirs) + "/comm";
        ASSERT_TRUE(Support_WaitFor([&] { return readText(comm) == std::string(c.name) + "\n"; }, 10000));

        start(100);
        ASSERT_TRUE(waitChecks(3));
        EXPECT_EQ(PoService_Launches(), c.counts ? 0 : 1);
        PoService_Stop();
        stopChild(theirs);
        unlink(program.c_str());
    }
}

TEST_F(ServiceTest, WithoutARuntimeFolderAQuitMarkerOfAnEarlierBootDoesNotCount)
{
    // The marker then lives in the config folder, which a restart keeps.
    unsetenv("XDG_RUNTIME_DIR");
    ASSERT_EQ(PoMarker_Create(PO_MARKER_QUIT), 0);
    start(100);
    ASSERT_TRUE(waitChecks(3));
    EXPECT_EQ(PoService_Launches(), 0) << "quit in this boot";
    PoService_Stop();

    FILE* marker = fopen(PoMarker_Path(PO_MARKER_QUIT).c_str(), "w");
    ASSERT_NE(marker, nullptr);
    fputs("00000000-1111-2222-3333-444444444444\n", marker);
    fclose(marker);
    start(100);
    EXPECT_TRUE(Support_WaitFor([&] { return PoService_Launches() == 1; }, 10000)) << "quit before a restart";
}

TEST_F(ServiceTest, AProgramThatCannotStartIsTriedAgainAtEveryCheck)
{
    // Each start ends at once (nothing to run); every check after that end
    // starts it again.
    unlink(m_folder.Program().c_str());
    start(100);
    EXPECT_TRUE(Support_WaitFor([] { return PoService_Launches() >= 3; }, 20000));
}

TEST_F(ServiceTest, AProgramJustStartedCountsAsRunningBeforeItHasItsName)
{
    // A start that takes a while before the process is named RavlonMac (a
    // launcher that then runs it): until it ends it counts as running, so
    // checks meanwhile start nothing more.
    std::string launcher = m_folder.ConfigDir() + "/start-it";
    FILE* script = fopen(launcher.c_str(), "w");
    ASSERT_NE(script, nullptr);
    fprintf(script, "#!/bin/sh\nsleep 1\nexec '%s'\n", m_folder.Program().c_str());
    fclose(script);
    ASSERT_EQ(chmod(launcher.c_str(), 0755), 0);
    PoServiceOptions options;
    options.program = launcher;
    options.checkIntervalMs = 50;
    options.childDeathSignal = SIGKILL;
    ASSERT_EQ(PoService_Start(options), 0);
    ASSERT_TRUE(Support_WaitFor([&] { return running() > 0; }, 20000));
    ASSERT_TRUE(waitChecks(PoService_Checks() + 3));
    EXPECT_EQ(PoService_Launches(), 1);
}
