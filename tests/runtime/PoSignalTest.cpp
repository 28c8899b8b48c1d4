/*
 * Checks the lookups between signal names and numbers by direct calls, and the handlers in child
 * processes. EXPECT_EXIT provides the child, because a signal that is not caught would end the
 * whole test program, and the exit code carries the result back.
 */
#include "PoSignal.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

TEST(PoSignal, NamesMapToThisSystemsNumbers)
{
    // The last row leaves out the SIG prefix, which the lookup has to accept as well.
    struct Case {
        const char* name;
        int number;
        const char* shortName;
    } cases[] = {
        {"SIGQUIT", SIGQUIT, "quit"}, {"SIGILL", SIGILL, "ill"},   {"SIGTRAP", SIGTRAP, "trap"},
        {"SIGABRT", SIGABRT, "abrt"}, {"SIGFPE", SIGFPE, "fpe"},   {"SIGBUS", SIGBUS, "bus"},
        {"SIGSEGV", SIGSEGV, "segv"}, {"SIGSYS", SIGSYS, "sys"},   {"SIGALRM", SIGALRM, "alrm"},
        {"SIGTERM", SIGTERM, "term"}, {"SIGXCPU", SIGXCPU, "xcpu"}, {"SIGXFSZ", SIGXFSZ, "xfsz"},
        {"SIGVTALRM", SIGVTALRM, "vtalrm"}, {"SIGPROF", SIGPROF, "prof"}, {"PIPE", SIGPIPE, "pipe"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PoSignal_Number(c.name), c.number) << c.name;
        EXPECT_STREQ(PoSignal_ShortName(c.number), c.shortName);
    }
    // Signals of other systems do not exist here.
    EXPECT_EQ(PoSignal_Number("SIGEMT"), -1);
    EXPECT_EQ(PoSignal_Number("SIGINFO"), -1);
    EXPECT_EQ(PoSignal_Number(nullptr), -1);
    EXPECT_STREQ(PoSignal_ShortName(0), "unknown");
    EXPECT_STREQ(PoSignal_ShortName(100000), "unknown");
    EXPECT_EQ(PoSignal_Install("SIGEMT", [](int, siginfo_t*, void*) {}), -1);
    // The name exists, but the kernel lets no process catch SIGKILL.
    EXPECT_EQ(PoSignal_Install("SIGKILL", [](int, siginfo_t*, void*) {}), -1);
}

TEST(PoSignal, InstalledHandlerReceivesTheSignal)
{
    // Exit code 3 needs the right signal number and this process as sender; 1 means a wrong value
    // and 0 a handler that never ran.
    EXPECT_EXIT(
        {
            PoSignal_Install("SIGTERM", [](int sig, siginfo_t* info, void*) {
                _exit(sig == SIGTERM && info->si_pid == getpid() ? 3 : 1);
            });
            kill(getpid(), SIGTERM);
            _exit(0);
        },
        ::testing::ExitedWithCode(3), "");
    // Code 4 is reached only if the signal is ignored, as SIGPIPE ends a process by default.
    EXPECT_EXIT(
        {
            PoSignal_Ignore("SIGPIPE");
            kill(getpid(), SIGPIPE);
            _exit(4);
        },
        ::testing::ExitedWithCode(4), "");
}

} // namespace
