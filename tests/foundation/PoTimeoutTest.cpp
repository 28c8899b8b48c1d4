/*
 * Checks a timer thread that calls a function once per interval until the function returns
 * non-zero or the timer is freed. Each test hands its Calls record to onTimeout, which reads from
 * it how to behave and appends the time of every call. Tests wait on that list and then check the
 * spacing or that the count stays put. The fixture shortens the thread's poll to 5 ms so that
 * short intervals can be tested, and puts 1000 ms back afterwards.
 */
#include "PoTimeout.h"

#include "PoClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint64_t> at;
    int stopAfter = 0;          // return 1 from this call on (0: never)
    int setIntervalOnFirst = 0; // new interval from within the first call
    int blockMs = 0;            // each call takes this long
    // Atomic because the test stores it while the timer thread may already be reading it, without
    // the mutex.
    std::atomic<_PO_TIMEOUT_THREAD*> self{nullptr}; // set by the test right after New
    bool freeSelf = false;

    bool waitFor(size_t n, int ms = 5000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return at.size() >= n; });
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return at.size();
    }
};

// Records the call last, so that once a test has seen n calls the timer
// thread touches nothing of the test's any more.
int onTimeout(void* p)
{
    Calls& c = *static_cast<Calls*>(p);
    // The first call can come before the test has stored the pointer returned by New, so the modes
    // that need it wait here for it.
    while (!c.self.load() && (c.setIntervalOnFirst || c.freeSelf))
        std::this_thread::yield();
    int n;
    int stopAfter, setInterval, blockMs;
    bool freeSelf;
    _PO_TIMEOUT_THREAD* self = c.self.load();
    {
        // The settings are copied so that the sleep and the Free below run without the mutex,
        // leaving waitFor and count usable meanwhile. n includes the current call, which is not in
        // the list yet.
        std::lock_guard<std::mutex> lock(c.mutex);
        n = static_cast<int>(c.at.size()) + 1;
        stopAfter = c.stopAfter;
        setInterval = c.setIntervalOnFirst;
        blockMs = c.blockMs;
        freeSelf = c.freeSelf;
    }
    const uint64_t at = PoClock_NowMs();
    if (n == 1 && setInterval)
        PoTimeoutThread_SetInterval(self, setInterval);
    if (blockMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(blockMs));
    // Runs on the timer's own thread, so Free must not wait for that thread here. The record may
    // be gone afterwards, and self is not used again.
    if (freeSelf)
        PoTimeoutThread_Free(self);
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.at.push_back(at);
        c.changed.notify_all();
    }
    // After freeing itself the callback returns 0, so that the stop comes from Free and not from a
    // non-zero result.
    return !freeSelf && stopAfter && n >= stopAfter ? 1 : 0;
}

class PoTimeoutTest : public ::testing::Test {
protected:
    void SetUp() override { PoTimeoutThread_SetPollMs(5); }
    void TearDown() override { PoTimeoutThread_SetPollMs(1000); }
    Calls calls;
};

TEST_F(PoTimeoutTest, BadArgumentsStartNothing)
{
    EXPECT_EQ(PoTimeoutThread_New("t", 0, onTimeout, &calls), nullptr);
    EXPECT_EQ(PoTimeoutThread_New("t", -5, onTimeout, &calls), nullptr);
    EXPECT_EQ(PoTimeoutThread_New("t", 10, nullptr, &calls), nullptr);
    EXPECT_EQ(PoTimeoutThread_SetInterval(nullptr, 5), -1);
    PoTimeoutThread_Free(nullptr);
    // Three times the longest interval tried above, so a thread started by mistake would have made
    // a call.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(calls.count(), 0u);
}

TEST_F(PoTimeoutTest, CallsComeOncePerIntervalAndANewIntervalCountsFromTheLastCall)
{
    calls.setIntervalOnFirst = 150;
    const uint64_t start = PoClock_NowMs();
    _PO_TIMEOUT_THREAD* t = PoTimeoutThread_New("port mapper thread", 40, onTimeout, &calls);
    ASSERT_NE(t, nullptr);
    calls.self = t;
    ASSERT_TRUE(calls.waitFor(3));
    PoTimeoutThread_Free(t);
    std::lock_guard<std::mutex> lock(calls.mutex);
    // Only lower bounds are checked, as a busy machine can make calls late but must not make them
    // early. The first gap already has to be 150 ms, because the interval was changed during the
    // first call.
    EXPECT_GE(calls.at[0] - start, 40u);
    EXPECT_GE(calls.at[1] - calls.at[0], 150u);
    EXPECT_GE(calls.at[2] - calls.at[1], 150u);
}

TEST_F(PoTimeoutTest, NonZeroResultEndsTheThreadAfterOneCall)
{
    calls.stopAfter = 1;
    _PO_TIMEOUT_THREAD* t = PoTimeoutThread_New("once", 10, onTimeout, &calls);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(calls.waitFor(1));
    // The call is recorded before the callback returns, so the thread may still be running when
    // waitFor succeeds. The flag gets up to about two seconds to change.
    for (int i = 0; i < 2000 && !t->finished.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(t->finished.load(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.count(), 1u);
    PoTimeoutThread_Free(t); // returns at once
}

TEST_F(PoTimeoutTest, FreeWhileSleepingReturnsAtOnceAndNothingIsCalledAgain)
{
    PoTimeoutThread_SetPollMs(1000); // the real poll
    _PO_TIMEOUT_THREAD* t = PoTimeoutThread_New("idle", 60 * 60 * 1000, onTimeout, &calls);
    ASSERT_NE(t, nullptr);
    // Gives the thread time to start its sleep; about 980 ms of the poll are then left, so the 900
    // ms limit fails if Free has to sit them out.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t before = PoClock_NowMs();
    PoTimeoutThread_Free(t);
    EXPECT_LT(PoClock_NowMs() - before, 900u); // not the rest of the poll
    EXPECT_EQ(calls.count(), 0u);
}

TEST_F(PoTimeoutTest, FreeDuringACallWaitsForItAndStopsTheTimer)
{
    calls.blockMs = 100;
    _PO_TIMEOUT_THREAD* t = PoTimeoutThread_New("busy", 1, onTimeout, &calls);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(calls.waitFor(1));
    PoTimeoutThread_Free(t);
    const size_t n = calls.count();
    // Longer than one 100 ms call, so a call still running when Free returned would be recorded by
    // now and change the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(calls.count(), n);
}

TEST_F(PoTimeoutTest, FreeFromTheCallbackEndsTheTimer)
{
    calls.freeSelf = true;
    calls.self = PoTimeoutThread_New("self stop", 50, onTimeout, &calls);
    // The record may be gone by now; the count shows the stop.
    ASSERT_TRUE(calls.waitFor(1));
    // Longer than the 50 ms interval, so a timer that was still alive would be due for a second
    // call.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(calls.count(), 1u);
}

} // namespace
