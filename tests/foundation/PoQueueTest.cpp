/*
 * Checks a byte ring buffer, first with small hand-traced cases and then with long streams
 * compared against a repeating pattern. Writes, reads, peeks and skips either handle the full
 * length and return 1 or change nothing and return 0. The long tests rely on this: they advance
 * their own stream offsets only after a success and use those offsets to find the expected bytes.
 * One of them passes 2^32 bytes on a single thread, the other runs one writer against one reader.
 */
#include "PoQueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Lets unique_ptr release the ring even when a failed ASSERT leaves the test early.
struct QueueFree {
    void operator()(PO_QUEUE* q) const { PoQueue_Release(q); }
};
using QueuePtr = std::unique_ptr<PO_QUEUE, QueueFree>;

// The usable capacity is one byte less than the size given to Init, so seven bytes fill this ring
// and an eighth is refused.
TEST(PoQueue, SizeEightHoldsSevenBytes)
{
    QueuePtr q(PoQueue_Init(8));
    ASSERT_TRUE(q);
    const char in[8] = "abcdefg";
    EXPECT_EQ(PoQueue_GetFreeSize(q.get()), 7);
    EXPECT_EQ(PoQueue_WriteData(q.get(), in, 7), 1);
    EXPECT_EQ(PoQueue_GetFilledSize(q.get()), 7);
    EXPECT_EQ(PoQueue_GetFreeSize(q.get()), 0);
    EXPECT_EQ(PoQueue_WriteData(q.get(), "x", 1), 0);
    EXPECT_EQ(PoQueue_GetFilledSize(q.get()), 7);
    char out[8] = {};
    EXPECT_EQ(PoQueue_ReadData(q.get(), out, 7), 1);
    EXPECT_STREQ(out, "abcdefg");
}

// Asking for five bytes when four are stored must fail without taking the four. Peeking twice
// gives the same bytes, and skipping two leaves "34" for the read.
TEST(PoQueue, ShortReadsAndPeeksConsumeNothing)
{
    QueuePtr q(PoQueue_Init(16));
    ASSERT_EQ(PoQueue_WriteData(q.get(), "1234", 4), 1);
    char out[8] = {};
    EXPECT_EQ(PoQueue_ReadData(q.get(), out, 5), 0);
    EXPECT_EQ(PoQueue_PeekData(q.get(), out, 5), 0);
    EXPECT_EQ(PoQueue_SkipData(q.get(), 5), 0);
    EXPECT_EQ(PoQueue_GetFilledSize(q.get()), 4);
    EXPECT_EQ(PoQueue_PeekData(q.get(), out, 4), 1);
    EXPECT_EQ(PoQueue_PeekData(q.get(), out, 4), 1);
    EXPECT_EQ(PoQueue_GetFilledSize(q.get()), 4);
    EXPECT_EQ(memcmp(out, "1234", 4), 0);
    EXPECT_EQ(PoQueue_SkipData(q.get(), 2), 1);
    EXPECT_EQ(PoQueue_ReadData(q.get(), out, 2), 1);
    EXPECT_EQ(memcmp(out, "34", 2), 0);
}

// A length of zero succeeds even with a null pointer, whereas a null pointer with a positive
// length is refused. Init rejects size 1, which would leave no usable byte.
TEST(PoQueue, ZeroLengthAndBadArguments)
{
    QueuePtr q(PoQueue_Init(8));
    EXPECT_EQ(PoQueue_WriteData(q.get(), nullptr, 0), 1);
    EXPECT_EQ(PoQueue_ReadData(q.get(), nullptr, 0), 1);
    EXPECT_EQ(PoQueue_GetFilledSize(q.get()), 0);
    EXPECT_EQ(PoQueue_WriteData(q.get(), "x", -1), 0);
    EXPECT_EQ(PoQueue_WriteData(q.get(), nullptr, 1), 0);
    EXPECT_EQ(PoQueue_Init(1), nullptr);
    EXPECT_EQ(PoQueue_Init(0), nullptr);
    PoQueue_Release(nullptr);
}

TEST(PoQueue, WriteAcrossTheEndContinuesAtTheStart)
{
    QueuePtr q(PoQueue_Init(10));
    char out[16];
    ASSERT_EQ(PoQueue_WriteData(q.get(), "abcdef", 6), 1);
    ASSERT_EQ(PoQueue_ReadData(q.get(), out, 6), 1);
    // Position 6 of 10: this write runs past the end.
    ASSERT_EQ(PoQueue_WriteData(q.get(), "ghijklmno", 9), 1);
    EXPECT_EQ(PoQueue_PeekData(q.get(), out, 9), 1);
    EXPECT_EQ(memcmp(out, "ghijklmno", 9), 0);
    ASSERT_EQ(PoQueue_ReadData(q.get(), out, 9), 1);
    EXPECT_EQ(memcmp(out, "ghijklmno", 9), 0);
}

TEST(PoQueue, FlushEmptiesTheRing)
{
    QueuePtr q(PoQueue_Init(32));
    ASSERT_EQ(PoQueue_WriteData(q.get(), "abc", 3), 1);
    // Success is 0 here, unlike the 1 returned by reads and writes.
    EXPECT_EQ(PoQueue_Flush(q.get()), 0);
    EXPECT_EQ(PoQueue_GetFilledSize(q.get()), 0);
    EXPECT_EQ(PoQueue_GetFreeSize(q.get()), 31);
    // Flush must also clear the stored bytes, not just reset the positions. The loop covers all
    // 32, one more than the usable capacity.
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(q->storage[i], 0);
}

// The byte at stream offset i is pattern[i % kPeriod]; the pattern is stored
// twice so that any chunk up to kPeriod long is one contiguous slice.
constexpr size_t kPeriod = 1000003;

std::vector<uint8_t> makePattern()
{
    std::vector<uint8_t> p(2 * kPeriod);
    uint32_t x = 12345;
    for (size_t i = 0; i < kPeriod; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 23 to 30, because the low bits of this kind of generator repeat after very
        // short periods. The second copy lets a slice that starts near the end of the period run
        // on without wrapping.
        p[i] = p[i + kPeriod] = static_cast<uint8_t>(x >> 23);
    }
    return p;
}

// The TCP fallback pushes gigabytes through 5 MiB rings: the stream must stay
// intact when the byte count passes 2^32, for a size that does not divide it.
TEST(PoQueue, StreamPastFourGibibytesThroughAFiveMebibyteRing)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "4 GiB of copies is too slow under TSan; the threaded test covers the ring there";
#endif
    const int size = 5 * 1024 * 1024;
    QueuePtr q(PoQueue_Init(size));
    ASSERT_TRUE(q);
    const std::vector<uint8_t> pattern = makePattern();
    std::vector<uint8_t> out(kPeriod);
    // The size does not divide 2^32: 819 full rings leave 1048576 bytes over. A position derived
    // from a byte count that wrapped at 32 bits would jump by that much, and the comparison would
    // fail.
    const uint64_t total = (1ull << 32) + 3 * static_cast<uint64_t>(size);
    const size_t chunk = 999983; // prime: positions drift through the ring
    uint64_t writtenBytes = 0, readBytes = 0;
    while (readBytes < total) {
        // Keep about three chunks buffered so reads also straddle the end.
        while (writtenBytes - readBytes < 3 * chunk) {
            // At most three chunks, 2999949 bytes, are ever buffered. That fits in the ring, so a
            // refused write is an error here and not a reason to wait.
            ASSERT_EQ(PoQueue_WriteData(q.get(), pattern.data() + writtenBytes % kPeriod, chunk), 1);
            writtenBytes += chunk;
        }
        ASSERT_EQ(PoQueue_ReadData(q.get(), out.data(), chunk), 1);
        ASSERT_EQ(memcmp(out.data(), pattern.data() + readBytes % kPeriod, chunk), 0)
            << "corrupt data at stream offset " << readBytes;
        readBytes += chunk;
    }
    EXPECT_EQ(static_cast<uint64_t>(PoQueue_GetFilledSize(q.get())), writtenBytes - readBytes);
}

TEST(PoQueue, OneWriterOneReaderThreads)
{
    // The capacity of 996 is above the largest write (300) and the largest read (257), so a
    // refused call can succeed once the other side has moved on.
    const int size = 997; // not a power of two
    QueuePtr q(PoQueue_Init(size));
    const std::vector<uint8_t> pattern = makePattern();
    const uint64_t total = 8u << 20;
    std::thread writer([&] {
        uint64_t off = 0;
        size_t n = 1;
        while (off < total) {
            n = n % 300 + 1;
            if (PoQueue_WriteData(q.get(), pattern.data() + off % kPeriod, static_cast<int>(n)))
                off += n;
            else
                std::this_thread::yield();
        }
    });
    std::vector<uint8_t> out(512);
    uint64_t off = 0;
    size_t n = 7;
    bool ok = true;
    while (off < total && ok) {
        n = n % 257 + 1;
        // The writer may overshoot the total with its last chunk; the reader trims its last
        // request to stop exactly there.
        size_t want = static_cast<size_t>(std::min<uint64_t>(n, total - off));
        if (PoQueue_ReadData(q.get(), out.data(), static_cast<int>(want))) {
            ok = memcmp(out.data(), pattern.data() + off % kPeriod, want) == 0;
            off += want;
        } else {
            std::this_thread::yield();
        }
    }
    writer.join();
    EXPECT_TRUE(ok) << "corrupt data near stream offset " << off;
}

} // namespace
