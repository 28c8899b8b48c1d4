// Children of a test end with it, however it ends, and hold none of its pipes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/Subprocess.h"
#include "support/WaitFor.h"
#include "support/Xvfb.h"

namespace {

// Waits for EOF on fd (every writer gone); false at the deadline.
bool endOfFile(int fd, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[256];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0)
            return true;
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return false;
    }
    return false;
}

// Reaps pid (an orphan handed to this process, its subreaper); false at the deadline.
bool ends(pid_t pid, int ms)
{
    return Support_WaitFor([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, ms);
}

std::string exeOf(pid_t pid)
{
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

struct Way {
    const char* name;
    // Starts the child in the "test" process: its pid, or -1.
    std::function<pid_t()> start;
};

void PrintTo(const Way& way, std::ostream* os)
{
    *os << way.name;
}

class SubprocessEnd : public ::testing::TestWithParam<Way> {};

// A "test" process whose standard output and error are a pipe, as under
// CTest, starts a child and is then killed: the child ends too, and the
// pipe's reader sees its end at once.
TEST_P(SubprocessEnd, ChildEndsWithAKilledTestAndKeepsNoPipeOpen)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int output[2], report[2];
    ASSERT_EQ(pipe(output), 0);
    ASSERT_EQ(pipe(report), 0);
    const Way& way = GetParam();
    pid_t test = Support_Fork([&] {
        dup2(output[1], 1);
        dup2(output[1], 2);
        close(output[0]);
        close(output[1]);
        close(report[0]);
        pid_t child = way.start();
        // Killed only once the child runs its program.
        Support_WaitFor([&] { return exeOf(child) != exeOf(getpid()); }, 10000);
        if (write(report[1], &child, sizeof child) != sizeof child)
            _exit(1);
        for (;;)
            pause();
    });
    ASSERT_GT(test, 0);
    close(output[1]);
    close(report[1]);
    pid_t child = -1;
    ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    close(report[0]);
    ASSERT_GT(child, 0);
    EXPECT_EQ(kill(child, 0), 0);

    kill(test, SIGKILL);
    ASSERT_EQ(waitpid(test, nullptr, 0), test);
    EXPECT_TRUE(ends(child, 10000)) << way.name << " outlived the test";
    EXPECT_TRUE(endOfFile(output[0], 10000)) << way.name << " kept the test's output open";
    close(output[0]);
    if (kill(child, 0) == 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SubprocessEnd,
    ::testing::Values(Way{"Spawned", [] { return Support_Spawn({"sleep", "60"}); }},
                      // The thread that started it has ended long before the test.
                      Way{"SpawnedFromAThreadThatEnded",
                          [] {
                              pid_t pid = -1;
                              std::thread([&] { pid = Support_Spawn({"sleep", "60"}); }).join();
                              return pid;
                          }},
                      Way{"Xvfb",
                          [] {
                              static XvfbServer x; // never stopped: the test is killed
                              return x.Start(64, 64) ? x.Pid() : -1;
                          }}),
    [](const ::testing::TestParamInfo<Way>& info) { return std::string(info.param.name); });

// A child started from a thread that then ends lives on while the test does.
TEST(Subprocess, ChildOfAnEndedThreadLivesWhileTheTestRuns)
{
    pid_t pid = -1;
    std::thread([&] { pid = Support_Spawn({"sleep", "60"}); }).join();
    ASSERT_GT(pid, 0);
    // Gone it would be a zombie by now, reaped here.
    EXPECT_FALSE(Support_WaitFor([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 300));
    Support_Stop(pid);
}

// Support_Run passes the child's output and gives its exit status.
TEST(Subprocess, RunGivesOutputAndStatus)
{
    std::string out;
    int status = Support_Run({"sh", "-c", "echo hello; exit 3"}, &out, 10000);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(out, "hello\n");
}

} // namespace
