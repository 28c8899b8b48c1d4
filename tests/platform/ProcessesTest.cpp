// Processes of this user: found by their executable (not by a link to it,
// not as zombies, still when the file was replaced), started directly and
// reaped.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Processes.h"
#include "support/Subprocess.h"
#include "support/WaitFor.h"

namespace {

// Runs copies of /bin/sleep from a temporary folder, so a search by executable has a path of its
// own to match, and follows each child from its start until it is reaped. The tests poll, as
// starting and dying take time. stateOf gives the state letter from /proc, or 0 when it cannot be
// read, which lets a test see a killed child as a zombie before reaping it.
char stateOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain spaces or ')', so the last one
    // is sought. In "42 (Sleeper) S 1" the letter is two places after it.
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

class ProcessesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::copy_file("/bin/sleep", m_program);
        std::filesystem::create_symlink(m_program, m_link);
    }
    // Has to stay first: members are initialised in order and both paths are built from it.
    CTempDir m_dir;
    std::string m_program = m_dir / "Sleeper";
    std::string m_link = m_dir / "Link";
};

} // namespace

TEST_F(ProcessesTest, FindsALiveProcessByItsExecutableButNotAZombie)
{
    EXPECT_EQ(PoProcess_FindOwn(m_program.c_str(), nullptr), 0);
    EXPECT_EQ(PoProcess_FindOwn("", nullptr), 0);
    EXPECT_EQ(PoProcess_FindOwn(nullptr, nullptr), 0);

    pid_t child = Support_Spawn({m_program, "1000"});
    ASSERT_GT(child, 0);
    pid_t found = -1;
    ASSERT_TRUE(Support_WaitFor([&] { return PoProcess_FindOwn(m_program.c_str(), &found) == 1; }, 10000));
    EXPECT_EQ(found, child);
    EXPECT_EQ(PoProcess_FindOwn(m_link.c_str(), nullptr), 1) << "the path is resolved first";
    std::string copy = m_dir / "Copy";
    std::filesystem::copy_file(m_program, copy);
    EXPECT_EQ(PoProcess_FindOwn(copy.c_str(), nullptr), 0) << "another file of the same content";

    kill(child, SIGKILL);
    // The child stays a zombie until this process, its parent, reaps it, so the state cannot be
    // missed between two polls.
    ASSERT_TRUE(Support_WaitFor([&] { return stateOf(child) == 'Z'; }, 10000));
    EXPECT_EQ(PoProcess_FindOwn(m_program.c_str(), nullptr), 0) << "a zombie does not run";
    EXPECT_EQ(PoProcess_Reap(child, nullptr), 1);
}

TEST_F(ProcessesTest, AProgramReplacedOnDiskWhileItRunsStillCounts)
{
    pid_t child = Support_Spawn({m_program, "1000"});
    ASSERT_GT(child, 0);
    ASSERT_TRUE(Support_WaitFor([&] { return PoProcess_FindOwn(m_program.c_str(), nullptr) == 1; }, 10000));
    // The process runs on from the unlinked file, and Linux then adds " (deleted)" to the path in
    // its /proc exe link.
    std::filesystem::remove(m_program);
    EXPECT_EQ(PoProcess_FindOwn(m_program.c_str(), nullptr), 1);
    std::filesystem::copy_file("/bin/sleep", m_program);
    EXPECT_EQ(PoProcess_FindOwn(m_program.c_str(), nullptr), 1) << "an update installed in its place";
    Support_Stop(child, 0);
}

TEST_F(ProcessesTest, LaunchStartsTheProgramWithoutArgumentsAndReapReportsItsEnd)
{
    struct Case {
        std::string program;
        int exitStatus;
    };
    // sleep without an operand fails with 1; a missing program ends the child with 127.
    const Case cases[] = {{m_program, 1}, {m_dir / "Missing", 127}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        // A missing program still yields a child; the failure shows only in its exit status.
        pid_t child = PoProcess_Launch(c.program.c_str(), 0);
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_TRUE(Support_WaitFor([&] { return PoProcess_Reap(child, &status) == 1; }, 10000));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exitStatus);
        EXPECT_EQ(PoProcess_Reap(child, nullptr), -1) << "reaped already";
    }
    EXPECT_EQ(PoProcess_Launch("", 0), -1);
    // To waitpid, 0 would mean any child in the process group, so it is refused.
    EXPECT_EQ(PoProcess_Reap(0, nullptr), -1);
}
