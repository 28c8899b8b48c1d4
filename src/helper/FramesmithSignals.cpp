#include "FramesmithSignals.h"

#include <atomic>
#include <csignal>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

#include "SharedStream.h"

namespace {

const int kSignals[] = {SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGFPE,  SIGBUS, SIGSEGV,
                        SIGSYS,  SIGPIPE, SIGALRM, SIGXCPU, SIGXFSZ, SIGTERM};

std::atomic<SharedStreamHandle*> g_segment{nullptr};
std::atomic<int> g_handling{0};
std::atomic<pid_t> g_writer{0};   // thread id of the segment's writer
std::atomic<int> g_writerParked{0};
constexpr int kParkWaitMs = 3000;
static_assert(std::atomic<SharedStreamHandle*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

void sleepMs(int ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void SignalHandler(int signal, siginfo_t*, void*)
{
    int expected = 0;
    if (!g_handling.compare_exchange_strong(expected, signal)) {
        // Another thread is already ending the process.
        for (;;)
            pause();
    }
    SharedStreamHandle* segment = g_segment.exchange(nullptr);
    if (segment && segment->base) {
        auto* header = reinterpret_cast<SharedStreamHeader*>(segment->base);
        SharedStream_Store(header->state, -1);
        SharedStream_Store(header->quit, 1);
    }
    sleepMs(1000);
    // The writer finishes the frame it is on and parks; the segment is
    // detached only then (unless the signal hit the writer itself).
    pid_t writer = g_writer.load();
    if (writer && writer != pid_t(syscall(SYS_gettid)))
        for (int waited = 0; !g_writerParked.load() && waited < kParkWaitMs; waited += 5)
            sleepMs(5);
    SharedStream_CloseFromSignal(segment);
    _exit(signal);
}

} // namespace

void Framesmith_InstallSignalHandler()
{
    struct sigaction sa{};
    sa.sa_sigaction = SignalHandler;
    sa.sa_flags = SA_SIGINFO;
    // The handled signals wait while a handler runs on this thread, so a
    // handler is never interrupted by another.
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals)
        sigaddset(&sa.sa_mask, s);
    for (int s : kSignals)
        sigaction(s, &sa, nullptr);
}

void Framesmith_SetSegment(SharedStreamHandle* segment)
{
    g_segment.store(segment);
}

void Framesmith_SetSegmentWriter()
{
    g_writer.store(pid_t(syscall(SYS_gettid)));
}

bool Framesmith_SignalPending()
{
    return g_handling.load() != 0;
}

void Framesmith_ParkForSignal()
{
    g_writerParked.store(1);
    for (;;)
        pause();
}
