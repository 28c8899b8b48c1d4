/*
 * Checks the version text and what the process writes and returns when it ends abnormally. Each
 * crash runs in a child process of a death test, which installs the handlers itself, so the test
 * program's own signal handling stays as it was. The parent then compares the child's exit code
 * and standard error with the expected report.
 */
#include "AppEntry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <thread>
#include <unistd.h>

TEST(AppEntry, VersionTextCarriesTheBuildNumber)
{
    PoShell_SetVersion("2.1");
    EXPECT_STREQ(g_versionStr, "2.1 (5024)");
    PoShell_SetVersion("1.0");
    EXPECT_STREQ(g_versionStr, "1.0 (5024)");
}

class AppEntryDeath : public ::testing::Test {
protected:
    // This style starts the test program afresh for each child instead of only forking it, so
    // threads that are already running can't leave locks held in the child.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AppEntryDeath, SegmentationFaultWritesTheReportAndExits255)
{
    EXPECT_EXIT(
        {
            PoShell_SetVersion("2.1");
            InstallSignalHandler();
            raise(SIGSEGV);
        },
        ::testing::ExitedWithCode(255),
        "^RavlonMac terminated due to a segv signal\n"
        "Build: 2\\.1 \\(5024\\)\n"
        "Signal Number: 11\n"
        "Error Number: 0\n"
        "Signal Code: -6\n"   // SI_TKILL: raised by the thread itself
        "PID: [0-9]+\n"
        "UID: [0-9]+\n"
        "Exit Value: -?[0-9]+\n"
        "Address: 0x[0-9a-f]+\n"
        "Signal Value: 0x[0-9a-f]+\n"
        "Band: -?[0-9]+\n"
        "\n"
        "Backtrace:\n"
        "No backtrace available on this architecture\n$");
}

TEST_F(AppEntryDeath, TerminationIsHandledLikeACrash)
{
    EXPECT_EXIT(
        {
            InstallSignalHandler();
            kill(getpid(), SIGTERM);
            pause();
        },
        ::testing::ExitedWithCode(255), "RavlonMac terminated due to a term signal\nBuild: ");
}

TEST_F(AppEntryDeath, UncaughtExceptionWritesItsNameAndReasonUnchanged)
{
    EXPECT_EXIT(
        {
            PoShell_SetVersion("1.0");
            InstallSignalHandler();
            std::thread([] { throw std::runtime_error("100% broken %s %n"); }).join();
        },
        ::testing::ExitedWithCode(255),
        "^Unhandled std::runtime_error exception encountered\n"
        "Build: 1\\.0 \\(5024\\)\n"
        "Reason: 100% broken %s %n\n"
        "No Application Data Available\n"
        "\n"
        "Backtrace:\n.+");
}

TEST_F(AppEntryDeath, WritingToAClosedPipeFailsInsteadOfEndingTheProcess)
{
    EXPECT_EXIT(
        {
            InstallSignalHandler();
            int fds[2];
            if (pipe(fds) != 0)
                _exit(1);
            close(fds[0]);
            ssize_t n = write(fds[1], "x", 1);
            _exit(n < 0 && errno == EPIPE ? 7 : 1);
        },
        ::testing::ExitedWithCode(7), "");
}
