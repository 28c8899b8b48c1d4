/*
 * Runs the background address checker against a fake address source and a callback that records
 * what it is told. A test changes g_address, then waits until g_reads shows further checks or
 * g_reports shows a change. The checker's thread and the test thread share these globals: the
 * address and the counter are atomic, the vectors are guarded by g_lock. The fixture sets the
 * source and short timings before a checker starts, and stops the checker before it takes them
 * away.
 */
#include "PoClock.h"
#include "PoConf.h"
#include "PoNet_Utils.h"
#include "PoTime.h"
#include "support/ConfigHome.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

namespace {

std::atomic<uint32_t> g_address{0};
std::atomic<int> g_reads{0};

uint32_t fakeAddress()
{
    // The count goes up before the address is loaded, so reaching a count shows that this check
    // has begun, not that it has ended. Tests that need finished checks wait for more than one.
    ++g_reads;
    return g_address.load();
}

std::mutex g_lock;
std::vector<std::pair<uint32_t, uint32_t>> g_reports;
std::vector<std::string> g_threads;

// Runs on the checker's thread. The lock is held until return, so a test that sees the new entry
// through reports() also sees the raised call count behind data.
int record(uint32_t oldIp, uint32_t newIp, void* data)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_reports.emplace_back(oldIp, newIp);
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    g_threads.push_back(name);
    ++*static_cast<int*>(data);
    return 0;
}

// Returns a copy, so callers can compare it while the checker may still be adding entries.
std::vector<std::pair<uint32_t, uint32_t>> reports()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_reports;
}

// Polls until cond holds or 5 s have passed.
template <typename Cond>
bool waitFor(Cond cond)
{
    uint64_t deadline = PoClock_NowMs() + 5000;
    while (!cond()) {
        if (PoClock_NowMs() > deadline)
            return false;
        PoTime_Delay(2);
    }
    return true;
}

// Waits until the checker has read the address n more times.
bool waitForChecks(int n)
{
    int target = g_reads.load() + n;
    return waitFor([target] { return g_reads.load() >= target; });
}

const uint32_t A = inet_addr("192.168.0.5");
const uint32_t B = inet_addr("10.0.0.7");

class IPChecker : public ::testing::Test {
protected:
    ScopedConfigHome home;
    int calls = 0;
    void SetUp() override
    {
        PoConf_Reset();
        PoConf_WriteString(PO_NET_REACHABILITY_HOST_KEY, "127.0.0.1");
        g_address = A;
        g_reads = 0;
        g_reports.clear();
        g_threads.clear();
        g_bIsStreaming = 0;
        g_bIsInternetAvailable = 1;
        PoNet_IPCheckerSetAddressSource(fakeAddress);
        PoNet_IPCheckerSetTiming(20, 5);
    }
    void TearDown() override
    {
        // The checker must stop first: its thread calls the fake source and writes through a
        // pointer to calls, which is a member of this fixture.
        PoNet_IPCheckerClose();
        PoNet_IPCheckerSetAddressSource(nullptr);
        PoNet_IPCheckerSetTiming(1000, 100);
        g_bIsStreaming = 0;
        PoConf_Reset();
    }
};

TEST_F(IPChecker, NullCallbackIsRefused)
{
    EXPECT_EQ(PoNet_IPCheckerInit(A, nullptr, nullptr), -1);
    // Three times the 20 ms timing set in SetUp, long enough for a wrongly started checker to read
    // the address.
    PoTime_Delay(60);
    EXPECT_EQ(g_reads.load(), 0);  // no checker runs
}

TEST_F(IPChecker, ReportsEachChangeOnceOnItsThread)
{
    ASSERT_EQ(PoNet_IPCheckerInit(A, record, &calls), 0);
    ASSERT_TRUE(waitForChecks(2));
    EXPECT_TRUE(reports().empty());  // the address given at Init is the last one seen
    // When the host answers, the flag holds the host's address and not 1, although SetUp put 1
    // there.
    EXPECT_EQ(g_bIsInternetAvailable.load(), static_cast<int32_t>(inet_addr("127.0.0.1")));

    g_address = 0;  // cable pulled
    ASSERT_TRUE(waitFor([] { return reports().size() == 1; }));
    // Further checks with the address still 0 must not add a second report.
    ASSERT_TRUE(waitForChecks(3));
    g_address = B;  // back, with another address
    ASSERT_TRUE(waitFor([] { return reports().size() == 2; }));
    ASSERT_TRUE(waitForChecks(3));
    // Losing the address counts as a change to 0, and the next change starts from that 0, not from
    // A.
    std::vector<std::pair<uint32_t, uint32_t>> expected{{A, 0}, {0, B}};
    EXPECT_EQ(reports(), expected);
    EXPECT_EQ(calls, 2);
    std::lock_guard<std::mutex> hold(g_lock);
    for (const std::string& name : g_threads)
        EXPECT_EQ(name, "IP Change Check");  // the kernel keeps 15 bytes
}

TEST_F(IPChecker, NoCheckWhileASessionIsAuthenticated)
{
    ASSERT_EQ(PoNet_IPCheckerInit(A, record, &calls), 0);
    ASSERT_TRUE(waitForChecks(1));
    g_bIsStreaming = 1;
    // A check already under way ends: wait until no read comes for 100 ms.
    int reads = -1;
    ASSERT_TRUE(waitFor([&reads] {
        int now = g_reads.load();
        if (now == reads)
            return true;
        reads = now;
        PoTime_Delay(100);
        return false;
    }));
    g_address = B;
    PoTime_Delay(150);  // several intervals
    EXPECT_EQ(g_reads.load(), reads);
    EXPECT_TRUE(reports().empty());
    g_bIsStreaming = 0;
    ASSERT_TRUE(waitFor([] { return reports().size() == 1; }));
    // The old address is still A: the pause does not forget the last address seen, so a change
    // made during it is reported afterwards.
    EXPECT_EQ(reports()[0], std::make_pair(A, B));
}

TEST_F(IPChecker, UnreachableHostClearsTheFlagAndInitReplacesTheChecker)
{
    PoConf_WriteString(PO_NET_REACHABILITY_HOST_KEY, "0.0.0.0");
    ASSERT_EQ(PoNet_IPCheckerInit(A, record, &calls), 0);
    ASSERT_TRUE(waitForChecks(1));
    EXPECT_EQ(g_bIsInternetAvailable.load(), 0);

    // A second Init stops the first checker and starts from its own address.
    int second = 0;
    ASSERT_EQ(PoNet_IPCheckerInit(B, record, &second), 0);
    g_address = B;
    ASSERT_TRUE(waitForChecks(3));
    EXPECT_TRUE(reports().empty());
    g_address = A;
    ASSERT_TRUE(waitFor([] { return reports().size() == 1; }));
    ASSERT_TRUE(waitForChecks(3));
    EXPECT_EQ(reports().size(), 1u);
    // Each Init got its own counter. One call on the second and none on the first show that the
    // replaced checker no longer reports.
    EXPECT_EQ(second, 1);
    EXPECT_EQ(calls, 0);
}

TEST_F(IPChecker, CloseRightAfterInitEndsTheThread)
{
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(PoNet_IPCheckerInit(A, record, &calls), 0);
        PoNet_IPCheckerClose();
    }
    // Close must have ended each of the five threads, so from here the read count may not move.
    int reads = g_reads.load();
    PoTime_Delay(60);
    EXPECT_EQ(g_reads.load(), reads);
}

} // namespace
