/*
 * Checks threads, mutexes, events and the pool through return codes and atomic flags. The small
 * entry functions give a thread that ends at once, sets a flag or loops until a flag is cleared,
 * and each test picks the one whose lifetime it needs. The wait limit tests run in a child
 * process, so their settings and the thread that never ends disappear with it. The diagnostics
 * setting is changed in the test process itself and has to be switched back there.
 */
#include "PoThread.h"
#include "PoClock.h"
#include "PoTime.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

void setFlag(void* p)
{
    static_cast<std::atomic<int>*>(p)->store(1);
}

void doNothing(void*) {}

void spinUntilCleared(void* p)
{
    auto* flag = static_cast<std::atomic<int>*>(p);
    while (flag->load())
        PoTime_Delay(1);
}

// Each round sleeps at least 1 ms, so the limit is at least ms milliseconds and often more. The
// last load decides, so a value that arrives during the final sleep still counts.
bool waitUntil(const std::atomic<int>& flag, int value, int ms = 5000)
{
    for (int i = 0; i < ms && flag.load() != value; ++i)
        PoTime_Delay(1);
    return flag.load() == value;
}

TEST(PoThread, JoinableThreadRunsAndIsJoined)
{
    std::atomic<int> flag{0};
    _PO_THREAD* t = PoThread_Create(setFlag, &flag, "worker");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name, "worker");
    EXPECT_EQ(PoThread_Wait(t, 0), 0);
    EXPECT_EQ(flag.load(), 1);
}

TEST(PoThread, DetachedThreadRunsAndFreesItself)
{
    // The detached threads may outlive the test body: their flags outlive it.
    static std::atomic<int> flag{0}, second{0};
    PoThread_CreateEx(setFlag, &flag, "Streamer Restarter (DETACH)");
    EXPECT_TRUE(waitUntil(flag, 1));
    EXPECT_EQ(PoThread_CreateDetached(setFlag, &second, "x (DETACH)"), 0);
    EXPECT_TRUE(waitUntil(second, 1));
    EXPECT_EQ(PoThread_CreateDetached(nullptr, nullptr, "x"), -1);
    PoThread_CreateEx(nullptr, nullptr, "nothing"); // starts nothing
}

// Null handles have to give an error code and not a crash. The two free calls return nothing to
// compare, so coming back from them is the whole check.
TEST(PoThread, NullEntryAndNullHandles)
{
    EXPECT_EQ(PoThread_Create(nullptr, nullptr, "x"), nullptr);
    EXPECT_EQ(PoThread_Wait(nullptr, 0), -1);
    EXPECT_EQ(PoThread_Cancel(nullptr), -1);
    EXPECT_EQ(PoThread_MutexLock(nullptr), -1);
    EXPECT_EQ(PoThread_MutexTryLock(nullptr), -1);
    EXPECT_EQ(PoThread_MutexUnlock(nullptr), -1);
    EXPECT_EQ(PoThread_EventSignal(nullptr), -1);
    EXPECT_EQ(PoThread_EventWait(nullptr, 10), -1);
    PoThread_MutexFree(nullptr);
    PoThread_EventFree(nullptr);
}

// A thread that ends before its creator first looks must still count as
// started; seeing only `running` (back at 0 already) made Create wait 5 s and
// return NULL.
TEST(PoThread, ThreadThatEndsAtOnceIsStillReturned)
{
    // The race depends on how the threads are scheduled, so a single start would seldom show it.
    for (int i = 0; i < 200; ++i) {
        _PO_THREAD* t = PoThread_Create(doNothing, nullptr, "short");
        ASSERT_NE(t, nullptr) << "start " << i;
        EXPECT_EQ(PoThread_Wait(t, 0), 0);
    }
}

// The string has no lock: the thread writes it and the test reads it only after PoThread_Wait has
// returned 0.
struct NameProbe {
    std::atomic<int> done{0};
    std::string kernelName;
};

void readOwnName(void* p)
{
    auto* probe = static_cast<NameProbe*>(p);
    // The path goes through the thread's own id, since /proc/self/comm would give the name of the
    // main thread.
    std::ifstream comm("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
    std::getline(comm, probe->kernelName);
    probe->done.store(1);
}

TEST(PoThread, NamesAreKeptWholeAndTheKernelGetsFifteenBytes)
{
    // The record holds up to 63 characters, so the 30 of the Hub name stay whole there and the 70
    // digits are cut. Linux keeps 15 bytes and a terminator for a thread name, which leaves "Hub
    // UDP Port Ch". A null name becomes "unknown" in both.
    struct Case {
        const char* given;
        std::string record;
        std::string kernel;
    } cases[] = {
        {nullptr, "unknown", "unknown"},
        {"UDP Receive", "UDP Receive", "UDP Receive"},
        {"Hub UDP Port Checker(receiver)", "Hub UDP Port Checker(receiver)", "Hub UDP Port Ch"},
        {"0123456789012345678901234567890123456789012345678901234567890123456789",
         "012345678901234567890123456789012345678901234567890123456789012", "012345678901234"},
    };
    for (const Case& c : cases) {
        NameProbe probe;
        _PO_THREAD* t = PoThread_Create(readOwnName, &probe, c.given);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(std::string(t->name), c.record);
        ASSERT_EQ(PoThread_Wait(t, 0), 0);
        EXPECT_EQ(probe.kernelName, c.kernel);
    }
}

TEST(PoThread, WaitOnAnEndedThreadJoinsAtOnce)
{
    std::atomic<int> flag{0};
    _PO_THREAD* t = PoThread_Create(setFlag, &flag, "quick");
    ASSERT_NE(t, nullptr);
    // The thread must be over before the clock is read; otherwise the measured time would include
    // its own run.
    while (t->running.load())
        PoTime_Delay(1);
    const uint64_t before = PoClock_NowMs();
    EXPECT_EQ(PoThread_Wait(t, 0), 0);
    EXPECT_LT(PoClock_NowMs() - before, 50u); // no 100 ms poll first
}

TEST(PoThread, WaitPollsUntilTheThreadLeavesItsLoop)
{
    std::atomic<int> keepRunning{1};
    _PO_THREAD* t = PoThread_Create(spinUntilCleared, &keepRunning, "loop");
    ASSERT_NE(t, nullptr);
    // 150 ms is longer than one 100 ms poll, so the wait has to look more than once before the
    // thread is gone.
    std::thread stopper([&] {
        PoTime_Delay(150);
        keepRunning.store(0);
    });
    EXPECT_EQ(PoThread_Wait(t, 0), 0);
    stopper.join();
}

// _exit skips exit handlers and static destructors, which should not run while the stuck thread
// still uses the process.
void killAgent(const char*)
{
    _exit(42);
}

// The main application ends itself when a thread outlives the wait limit.
TEST(PoThreadWaitLimit, LimitActionEndsTheProcess)
{
    // Code 42 can come only from killAgent. The flag is never cleared, so the thread cannot end by
    // itself and let the wait return early.
    EXPECT_EXIT(
        {
            static std::atomic<int> forever{1};
            PoThread_SetWaitLimitMs(300);
            PoThread_SetWaitLimitAction(killAgent);
            _PO_THREAD* t = PoThread_Create(spinUntilCleared, &forever, "stuck");
            PoThread_Wait(t, 0);
            _exit(0); // the wait returned: the limit did nothing
        },
        ::testing::ExitedWithCode(42), "");
}

// The relaunch service gives up and goes on beside the thread.
TEST(PoThreadWaitLimit, WithoutAnActionTheWaitGivesUp)
{
    // Code 7 needs all four conditions. The wait returns 0 even though it gave up, so its result
    // does not tell a caller whether the thread has ended; only the running field does.
    EXPECT_EXIT(
        {
            static std::atomic<int> forever{1};
            PoThread_SetWaitLimitMs(300);
            PoThread_SetWaitLimitAction(nullptr);
            _PO_THREAD* t = PoThread_Create(spinUntilCleared, &forever, "stuck");
            const uint64_t before = PoClock_NowMs();
            int rc = PoThread_Wait(t, 0);
            const uint64_t took = PoClock_NowMs() - before;
            // The thread still runs and its record is still there.
            _exit(rc == 0 && took >= 300 && took < 5000 && t->running.load() == 1 ? 7 : 1);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST(PoThreadEvent, TimedWaitTimesOutWithoutASignal)
{
    _PO_THREAD_EVENT* e = PoThread_EventCreate();
    ASSERT_NE(e, nullptr);
    const uint64_t before = PoClock_NowMs();
    // The error number is the return value itself, not -1 with errno set.
    EXPECT_EQ(PoThread_EventWait(e, 100), ETIMEDOUT);
    EXPECT_GE(PoClock_NowMs() - before, 100u);
    // A signal with nobody waiting is lost: the next wait still runs its time.
    EXPECT_EQ(PoThread_EventSignal(e), 0);
    EXPECT_EQ(PoThread_EventWait(e, 30), ETIMEDOUT);
    PoThread_EventFree(e);
}

// The result of a wait of ms on another thread, signalled until it returns:
// a signal sent before the waiter waits is lost, so one is not enough.
int waitWhileSignalling(_PO_THREAD_EVENT* e, int ms)
{
    // A value no wait is expected to return, so a result that was never stored stands out.
    std::atomic<int> result{-99};
    std::atomic<int> woke{0};
    std::thread waiter([&] {
        result.store(PoThread_EventWait(e, ms));
        woke.store(1);
    });
    // The rounds are limited so that a waiter that never wakes does not keep this loop going. A
    // wait of 10000 ms then ends with ETIMEDOUT, while one without limit hangs in the join below.
    for (int i = 0; i < 5000 && !woke.load(); ++i) {
        PoThread_EventSignal(e);
        PoTime_Delay(1);
    }
    waiter.join();
    return result.load();
}

TEST(PoThreadEvent, SignalWakesAWaiter)
{
    _PO_THREAD_EVENT* e = PoThread_EventCreate();
    EXPECT_EQ(waitWhileSignalling(e, 0), 0); // without limit
    EXPECT_EQ(waitWhileSignalling(e, 10000), 0);
    PoThread_EventFree(e);
}

// A producer adds to the counter and a consumer empties it, with the counter changed only under
// the event's lock. The producer can get that lock while the consumer waits, so the locked wait
// must give it up for that time and hold it again on return.
TEST(PoThreadEvent, StateUnderTheEventLockLosesNoWakeUp)
{
    _PO_THREAD_EVENT* e = PoThread_EventCreate();
    int pending = 0; // guarded by the event's lock
    const int n = 2000;
    std::thread consumer([&] {
        int seen = 0;
        while (seen < n) {
            PoThread_EventLock(e);
            // The count is looked at again after every wake-up. As it is checked under the lock,
            // the producer cannot add to it between the check and the start of the wait.
            while (pending == 0)
                PoThread_EventWaitLocked(e, 0); // no time-out: a lost wake-up hangs
            // One wake-up may stand for several additions: if three come in before the consumer
            // gets the lock, it adds 3 here. Counting wake-ups instead would never reach n.
            seen += pending;
            pending = 0;
            PoThread_EventUnlock(e);
        }
    });
    for (int i = 0; i < n; ++i) {
        PoThread_EventLock(e);
        ++pending;
        PoThread_EventUnlock(e);
        // Signalling after the unlock loses nothing, because the new count is already visible to a
        // consumer that has yet to check it.
        PoThread_EventSignal(e);
    }
    consumer.join();
    PoThread_EventFree(e);
}

TEST(PoThreadMutex, TryLockOnAHeldMutexFailsAndChangesNothing)
{
    _PO_THREAD_MUTEX* m = PoThread_MutexCreate();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(PoThread_MutexLock(m), 0);
    std::atomic<int> tryResult{0};
    // Tried from a second thread, so that the result does not depend on how the mutex treats a
    // second lock by its owner.
    std::thread other([&] { tryResult.store(PoThread_MutexTryLock(m)); });
    other.join();
    EXPECT_EQ(tryResult.load(), -1);
    EXPECT_EQ(PoThread_MutexUnlock(m), 0);
    // Shows that the failed attempt left the mutex usable. The unlock belongs in the same thread,
    // as only the owner may release a mutex.
    std::thread again([&] {
        tryResult.store(PoThread_MutexTryLock(m));
        PoThread_MutexUnlock(m);
    });
    again.join();
    EXPECT_EQ(tryResult.load(), 0);
    PoThread_MutexFree(m);
}

TEST(PoThreadPool, EveryJobRuns)
{
    _PO_THREAD_POOL* pool = PoThreadPool_Create();
    ASSERT_NE(pool, nullptr);
    std::atomic<int> flags[10] = {};
    for (auto& f : flags)
        ASSERT_EQ(PoThread_PoolLaunch(pool, setFlag, &f), 0);
    // Every flag is waited for before the pool is freed and the array goes out of scope, as the
    // jobs write into it.
    for (auto& f : flags)
        EXPECT_TRUE(waitUntil(f, 1));
    PoThread_PoolFree(pool);
    EXPECT_EQ(PoThread_PoolLaunch(nullptr, setFlag, nullptr), -1);
}

// The same calls run twice, first with the default setting, which must print nothing, then with
// diagnostics on.
TEST(PoThreadDiagnostics, TextsOnlyInTheDiagnosticBuild)
{
    ::testing::internal::CaptureStderr();
    PoThread_MutexLock(nullptr);
    _PO_THREAD* quiet = PoThread_Create(doNothing, nullptr, "quiet");
    PoThread_Wait(quiet, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    PoThread_SetDiagnostics(1);
    ::testing::internal::CaptureStderr();
    PoThread_MutexLock(nullptr);
    _PO_THREAD* loud = PoThread_Create(doNothing, nullptr, "loud");
    PoThread_Wait(loud, 0);
    std::string out = ::testing::internal::GetCapturedStderr();
    // Switched off before the texts are checked, so that later tests in this process stay quiet.
    PoThread_SetDiagnostics(0);
    EXPECT_NE(out.find("'mutex != NULL' FAILED.\n"), std::string::npos) << out;
    // The id printed at creation is the process id, not that of the thread.
    EXPECT_NE(out.find("'loud' thread is created.(id=" + std::to_string(getpid()) + ")\n"), std::string::npos);
    EXPECT_NE(out.find("'loud' thread is terminated.(id="), std::string::npos);
    EXPECT_NE(out.find("[START 'loud' THREAD WAIT]"), std::string::npos);
    EXPECT_NE(out.find("[END   'loud' THREAD WAIT ("), std::string::npos);
}

} // namespace
