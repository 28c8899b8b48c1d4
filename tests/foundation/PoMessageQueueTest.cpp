#include "PoMessageQueue.h"

#include "PoClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// One handler call. The data pointer is kept just to compare addresses; tests that care about the
// bytes read payload, which is copied while the handler is still running.
struct Delivered {
    uint32_t id;
    uintptr_t param;
    void* data;
    std::string payload; // first bytes, when the test asked for them
    uint64_t atMs;
};

// Records every delivery; a test may hold the handler on a gate.
struct Recorder {
    // Guards the list, the gate and the handler state. Tests set payloadBytes and onMessage
    // without it, which works because they do so before their first post.
    std::mutex mutex;
    // Shared by three different waits: for a number of entries, for the gate to open and for the
    // handler to be entered. Signals therefore use notify_all, as notify_one could wake a waiter
    // whose condition is still false.
    std::condition_variable changed;
    std::vector<Delivered> seen;
    size_t payloadBytes = 0;   // how many bytes of data to copy per message
    bool gateClosed = false;
    bool insideHandler = false;
    std::thread::id thread;
    std::function<void(uint32_t, uintptr_t)> onMessage;

    // The count is a total since the start of the test, so a message used to close the gate counts
    // too. Returns false when the time runs out.
    bool waitFor(size_t count, int ms = 5000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return seen.size() >= count; });
    }
};

// The handler receives nothing but the message's own id, param and data, so the recorder has to be
// reached through a global.
Recorder* g_recorder = nullptr;

int recordingHandler(uint32_t id, void* param, void* data)
{
    Recorder& r = *g_recorder;
    std::function<void(uint32_t, uintptr_t)> hook;
    {
        std::unique_lock<std::mutex> lock(r.mutex);
        r.thread = std::this_thread::get_id();
        r.insideHandler = true;
        // Announces the entry before blocking, so that a test can learn that the thread is parked.
        // The wait releases the mutex, which lets the test open the gate.
        r.changed.notify_all();
        r.changed.wait(lock, [&] { return !r.gateClosed; });
        Delivered d{id, reinterpret_cast<uintptr_t>(param), data, {}, PoClock_NowMs()};
        // Copies a fixed number of bytes without knowing the posted length, so payloadBytes must
        // not exceed the size of any message with non-null data in that test.
        if (r.payloadBytes && data)
            d.payload.assign(static_cast<const char*>(data), r.payloadBytes);
        r.seen.push_back(std::move(d));
        r.insideHandler = false;
        // The hook is copied under the lock but called after it is released, so it may post or use
        // the recorder without blocking itself. The entry is already in the list by then, so a
        // waiting test can continue while the hook still runs.
        hook = r.onMessage;
        r.changed.notify_all();
    }
    if (hook)
        hook(id, reinterpret_cast<uintptr_t>(param));
    return 0;
}

class PoMessageQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_recorder = &rec;
        PoMessageQueue_Init(recordingHandler);
    }
    // A failed ASSERT can end a test with the gate closed. It is opened first because Release
    // delivers what is still queued and would otherwise wait for a handler that never returns.
    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> lock(rec.mutex);
            rec.gateClosed = false;
            rec.changed.notify_all();
        }
        PoMessageQueue_Release();
        // Null brings back normal allocation, in case a test ended early with its own allocator
        // set.
        PoMessageQueue_SetPayloadAllocator(nullptr);
        g_recorder = nullptr;
    }
    // On return the delivery thread is held inside the handler with message 1. That message
    // becomes seen[0] once the gate opens, so a test's own messages start at index 1.
    void closeGateAndWaitInside()
    {
        {
            std::lock_guard<std::mutex> lock(rec.mutex);
            rec.gateClosed = true;
        }
        ASSERT_EQ(PoMessageQueue_Send(1, nullptr, nullptr, 0), 0);
        std::unique_lock<std::mutex> lock(rec.mutex);
        ASSERT_TRUE(rec.changed.wait_for(lock, std::chrono::seconds(5), [&] { return rec.insideHandler; }));
    }
    void openGate()
    {
        std::lock_guard<std::mutex> lock(rec.mutex);
        rec.gateClosed = false;
        rec.changed.notify_all();
    }
    Recorder rec;
};

void* param(uintptr_t v)
{
    return reinterpret_cast<void*>(v);
}

// Uses TEST rather than TEST_F so that the fixture's Init does not run.
TEST(PoMessageQueueNoInit, PostingWithoutAQueueFails)
{
    EXPECT_EQ(PoMessageQueue_Send(MQ_CLOSE_TRAY_MESSAGE, nullptr, nullptr, 0), -1);
}

// With a length of zero or below, here also -3, the data pointer is passed on as a plain value.
// payloadBytes stays 0, so the handler never dereferences it; the address 6 could not be read. The
// first param packs two numbers: 1080 << 16 plus 1920 is 0x04380780.
TEST_F(PoMessageQueueTest, ZeroLengthCarriesThePointerValue)
{
    int local = 0;
    ASSERT_EQ(PoMessageQueue_Send(MQ_DISPLAY_CHANGED, param(1920 | (1080u << 16)), nullptr, 0), 0);
    ASSERT_EQ(PoMessageQueue_Send(MQ_HUB_REPLY, param(0x2010), reinterpret_cast<void*>(uintptr_t{6}), 0), 0);
    ASSERT_EQ(PoMessageQueue_Send(MQ_NETWORK_COMMAND, param(0x0204), &local, 0), 0);
    ASSERT_EQ(PoMessageQueue_Send(MQ_CLOSE_TRAY_MESSAGE, nullptr, &local, -3), 0);
    ASSERT_TRUE(rec.waitFor(4));
    std::lock_guard<std::mutex> lock(rec.mutex);
    EXPECT_EQ(rec.seen[0].id, MQ_DISPLAY_CHANGED);
    EXPECT_EQ(rec.seen[0].param, 1920u | (1080u << 16));
    EXPECT_EQ(rec.seen[0].data, nullptr);
    EXPECT_EQ(rec.seen[1].data, reinterpret_cast<void*>(uintptr_t{6}));
    EXPECT_EQ(rec.seen[2].data, &local);
    EXPECT_EQ(rec.seen[3].data, &local);
    EXPECT_NE(rec.thread, std::this_thread::get_id());
}

TEST_F(PoMessageQueueTest, PayloadIsCopiedAtPosting)
{
    rec.payloadBytes = 100;
    std::vector<char>* buffer = new std::vector<char>(100);
    // The values include a zero byte at i = 0 and bytes above 127 from i = 19 (133), so a copy
    // that stopped at a terminator would be noticed.
    for (int i = 0; i < 100; ++i)
        (*buffer)[i] = static_cast<char>(i * 7);
    const std::string expected(buffer->begin(), buffer->end());
    ASSERT_EQ(PoMessageQueue_Send(MQ_NETWORK_COMMAND, param(0x0402), buffer->data(), 100), 0);
    void* original = buffer->data();
    delete buffer; // the sender may free its buffer at once
    ASSERT_TRUE(rec.waitFor(1));
    std::lock_guard<std::mutex> lock(rec.mutex);
    EXPECT_EQ(rec.seen[0].payload, expected);
    EXPECT_NE(rec.seen[0].data, original);
}

// Every third message carries four bytes and the others none, so both kinds share one sequence.
// There is no retry: a single refused post fails the test.
TEST_F(PoMessageQueueTest, OneThreadsMessagesArriveInPostingOrder)
{
    const int n = 20000;
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(PoMessageQueue_Send(MQ_NETWORK_COMMAND, param(i), &i, i % 3 == 0 ? sizeof i : 0), 0);
    ASSERT_TRUE(rec.waitFor(n, 20000));
    std::lock_guard<std::mutex> lock(rec.mutex);
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(rec.seen[i].param, static_cast<uintptr_t>(i));
}

// The param holds the poster in the bits from 20 up and the message number below: poster 2,
// message 5 gives 0x200005. The payload repeats the number in its first bytes and fills the rest
// with the poster's letter, so mixed or torn messages show up.
TEST_F(PoMessageQueueTest, ManyPostersEachMessageWholeAndOnce)
{
    rec.payloadBytes = 64;
    const int threads = 6, perThread = 3000;
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([t] {
            char payload[64];
            for (int i = 0; i < perThread; ++i) {
                memset(payload, 'a' + t, sizeof payload);
                memcpy(payload, &i, sizeof i);
                // A full ring refuses the post, so the poster tries again; giving up would leave a
                // gap in its numbers.
                while (PoMessageQueue_Send(MQ_NETWORK_COMMAND, param((t << 20) | i), payload, sizeof payload) != 0)
                    std::this_thread::yield();
            }
        });
    }
    for (auto& p : posters)
        p.join();
    ASSERT_TRUE(rec.waitFor(threads * perThread, 20000));
    std::lock_guard<std::mutex> lock(rec.mutex);
    ASSERT_EQ(rec.seen.size(), static_cast<size_t>(threads * perThread));
    // Posters may interleave freely, but each one's numbers must rise by one. Together with the
    // exact total this rules out lost and repeated messages.
    std::vector<int> next(threads, 0);
    for (const Delivered& d : rec.seen) {
        int t = static_cast<int>(d.param >> 20), i = static_cast<int>(d.param & 0xFFFFF);
        ASSERT_LT(t, threads);
        ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
        next[t]++;
        int inPayload;
        memcpy(&inPayload, d.payload.data(), sizeof inPayload);
        ASSERT_EQ(inPayload, i);
        ASSERT_EQ(d.payload.substr(sizeof(int)), std::string(64 - sizeof(int), static_cast<char>('a' + t)));
    }
}

// A lost wake-up would leave a message waiting for the next 1-second
// time-out. Each message is posted alone, a random moment after the previous
// one was delivered, so that some land while the thread is between waits.
TEST_F(PoMessageQueueTest, EveryMessageIsDeliveredPromptly)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> gapUs(0, 1500);
    const int n = 150;
    for (int i = 0; i < n; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(gapUs(rng)));
        const uint64_t postedAt = PoClock_NowMs();
        ASSERT_EQ(PoMessageQueue_Send(MQ_NETWORK_COMMAND, param(i), nullptr, 0), 0);
        ASSERT_TRUE(rec.waitFor(i + 1, 3000));
        std::lock_guard<std::mutex> lock(rec.mutex);
        // The gap before a post is at most 1.5 ms, so a missed wake-up would cost nearly the full
        // second. The 500 ms limit tells that apart from ordinary scheduling delay.
        ASSERT_LT(rec.seen[i].atMs - postedAt, 500u) << "message " << i << " waited";
    }
}

TEST_F(PoMessageQueueTest, HandlerPostsAreDeliveredToo)
{
    // Each delivery below 5 posts the next number, so one post from the test gives the six
    // messages 0 to 5. A refused post inside the hook would appear as a time-out in waitFor.
    rec.onMessage = [](uint32_t id, uintptr_t p) {
        if (id == MQ_NETWORK_COMMAND && p < 5)
            PoMessageQueue_Send(MQ_NETWORK_COMMAND, param(p + 1), nullptr, 0);
    };
    ASSERT_EQ(PoMessageQueue_Send(MQ_NETWORK_COMMAND, param(0), nullptr, 0), 0);
    ASSERT_TRUE(rec.waitFor(6));
    std::lock_guard<std::mutex> lock(rec.mutex);
    for (uintptr_t i = 0; i < 6; ++i)
        EXPECT_EQ(rec.seen[i].param, i);
}

TEST_F(PoMessageQueueTest, FullRingRefusesAndKeepsTheQueueIntact)
{
    rec.payloadBytes = 16;
    closeGateAndWaitInside();
    std::vector<char> big(60000);
    int accepted = 0;
    for (;; ++accepted) {
        memset(big.data(), 'A' + accepted % 26, big.size());
        if (PoMessageQueue_Send(MQ_NETWORK_COMMAND, param(accepted), big.data(), static_cast<int>(big.size())) != 0)
            break;
    }
    // Each record takes its header plus 60000 bytes and is stored whole or not at all, so the
    // expected count is the ring size divided by that sum, rounded down.
    EXPECT_EQ(accepted, PO_MESSAGE_QUEUE_RING_SIZE / (60000 + static_cast<int>(sizeof(POMESSAGE_QUEUE_DATA))));
    EXPECT_EQ(PoMessageQueue_Send(MQ_NETWORK_COMMAND, nullptr, big.data(), PO_MESSAGE_QUEUE_RING_SIZE + 1), -1);
    openGate();
    ASSERT_TRUE(rec.waitFor(1 + accepted));
    // A small message still fits and arrives after the rest.
    ASSERT_EQ(PoMessageQueue_Send(MQ_CLOSE_TRAY_MESSAGE, nullptr, nullptr, 0), 0);
    ASSERT_TRUE(rec.waitFor(2 + accepted));
    std::lock_guard<std::mutex> lock(rec.mutex);
    for (int i = 0; i < accepted; ++i) {
        EXPECT_EQ(rec.seen[1 + i].param, static_cast<uintptr_t>(i));
        EXPECT_EQ(rec.seen[1 + i].payload, std::string(16, static_cast<char>('A' + i % 26)));
    }
    EXPECT_EQ(rec.seen.back().id, MQ_CLOSE_TRAY_MESSAGE);
}

// Stands in for exhausted memory. Posts are still expected to succeed with it; the loss shows only
// at delivery.
void* failingAllocator(size_t)
{
    return nullptr;
}

// Messages 10 and 12 are small enough to arrive without the allocator, while the 5000 bytes of 11
// need it. That 12 and 13 arrive intact shows that the dropped payload was also removed from the
// ring.
TEST_F(PoMessageQueueTest, FailedAllocationDropsOnlyThatMessage)
{
    rec.payloadBytes = 8;
    closeGateAndWaitInside();
    PoMessageQueue_SetPayloadAllocator(failingAllocator);
    std::string small(100, 's'), large(5000, 'L'), after(200, 'a');
    ASSERT_EQ(PoMessageQueue_Send(MQ_NETWORK_COMMAND, param(10), small.data(), 100), 0);
    ASSERT_EQ(PoMessageQueue_Send(MQ_NETWORK_COMMAND, param(11), large.data(), 5000), 0);
    ASSERT_EQ(PoMessageQueue_Send(MQ_NETWORK_COMMAND, param(12), after.data(), 200), 0);
    ASSERT_EQ(PoMessageQueue_Send(MQ_NETWORK_COMMAND, param(13), nullptr, 0), 0);
    openGate();
    // The four are the gate message, 10, 12 and 13. Seeing 13 means that 11 has already been
    // dropped; restoring the allocator sooner could let it through.
    ASSERT_TRUE(rec.waitFor(4));
    PoMessageQueue_SetPayloadAllocator(nullptr);
    ASSERT_EQ(PoMessageQueue_Send(MQ_NETWORK_COMMAND, param(14), large.data(), 5000), 0);
    ASSERT_TRUE(rec.waitFor(5));
    std::lock_guard<std::mutex> lock(rec.mutex);
    ASSERT_EQ(rec.seen.size(), 5u);
    EXPECT_EQ(rec.seen[1].param, 10u);
    EXPECT_EQ(rec.seen[1].payload, std::string(8, 's'));
    EXPECT_EQ(rec.seen[2].param, 12u);
    EXPECT_EQ(rec.seen[2].payload, std::string(8, 'a'));
    EXPECT_EQ(rec.seen[3].param, 13u);
    EXPECT_EQ(rec.seen[4].param, 14u);
    EXPECT_EQ(rec.seen[4].payload, std::string(8, 'L'));
}

// The numbers by which a handler tells what was posted before an event
// elsewhere: in posting order, and a queue made after a release goes on.
TEST_F(PoMessageQueueTest, MessagesAreNumberedInPostingOrderNeverTwice)
{
    std::vector<uint64_t> numbers; // the delivery thread's until the release
    rec.onMessage = [&](uint32_t, uintptr_t) { numbers.push_back(PoMessageQueue_DeliveringNumber()); };
    const uint64_t before = PoMessageQueue_PostedCount();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(PoMessageQueue_Send(MQ_NETWORK_COMMAND, param(i), &i, i == 1 ? sizeof i : 0), 0);
    EXPECT_EQ(PoMessageQueue_PostedCount(), before + 3);
    PoMessageQueue_Release();
    EXPECT_EQ(numbers, (std::vector<uint64_t>{before + 1, before + 2, before + 3}));
    EXPECT_EQ(PoMessageQueue_PostedCount(), 0u);

    PoMessageQueue_Init(recordingHandler);
    ASSERT_EQ(PoMessageQueue_Send(MQ_NETWORK_COMMAND, nullptr, nullptr, 0), 0);
    EXPECT_EQ(PoMessageQueue_PostedCount(), before + 4);
    // Outside a handler call, and on other threads, nothing is delivering.
    EXPECT_EQ(PoMessageQueue_DeliveringNumber(), 0u);
    PoMessageQueue_Release();
    EXPECT_EQ(numbers.back(), before + 4);
}

TEST_F(PoMessageQueueTest, ReleaseDeliversWhatWasPosted)
{
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(PoMessageQueue_Send(MQ_NETWORK_COMMAND, param(i), nullptr, 0), 0);
    PoMessageQueue_Release();
    // Read without the mutex, since Release returns after the last delivery. TearDown calls
    // Release a second time, so a repeated call has to be harmless.
    EXPECT_EQ(rec.seen.size(), 100u);
    EXPECT_EQ(PoMessageQueue_Send(MQ_NETWORK_COMMAND, nullptr, nullptr, 0), -1);
}

} // namespace
