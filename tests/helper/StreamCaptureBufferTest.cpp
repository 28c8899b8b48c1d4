/*
 * Exercises the ring of raw pictures between a source that puts and a consumer that gets. Pictures
 * are filled with one byte value each, so the first byte of what comes out tells which one it is.
 * Put copies the picture into the ring and answers 1 when stored, 0 when the ring is full and -1
 * for bad arguments; get returns a pointer to the oldest unread picture, or null.
 */
#include "StreamCaptureBuffer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Lets unique_ptr free the ring on every way out of a test, failed assertions included; it is not
// called for a null handle.
struct RingDeleter {
    void operator()(VideoFrameHandle* r) const { ReleaseVideoFrameHandle(r); }
};
using Ring = std::unique_ptr<VideoFrameHandle, RingDeleter>;

std::vector<uint8_t> picture(int size, uint8_t value)
{
    return std::vector<uint8_t>(size_t(size), value);
}

TEST(StreamCaptureBuffer, HoldsAtMostThreeUnreadPictures)
{
    Ring ring(InitVideoFrameHandle(16, 4));
    ASSERT_NE(ring, nullptr);
    // A ring of four slots takes three unread pictures. The temporary vector lives only until the
    // end of the call, so the ring must have its own copy.
    for (uint8_t i = 1; i <= 3; ++i)
        EXPECT_EQ(PutVideoFrame(ring.get(), picture(16, i).data(), 0, i, 10.0f * i, 5), 1);
    EXPECT_EQ(PutVideoFrame(ring.get(), picture(16, 4).data(), 0, 4, 40, 5), 0); // full: dropped
    EXPECT_EQ(ring->writeCount, 3);
    float time = -1, position = -1, loaded = -1;
    uint8_t* p = GetVideoFrame(ring.get(), &time, &position, &loaded);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 1);
    EXPECT_FLOAT_EQ(time, 1);
    EXPECT_FLOAT_EQ(position, 10);
    EXPECT_FLOAT_EQ(loaded, 5);
    // The next put goes to the slot after the third.
    EXPECT_EQ(PutVideoFrame(ring.get(), picture(16, 5).data(), 0, 5, 50, 5), 1);
    // The dropped picture 4 used up no slot: writeCount stayed at 3, so picture 5 lands in slot 3
    // and is read right after 2 and 3.
    EXPECT_EQ(ring->slots[3].data[0], 5);
    for (uint8_t expect : {2, 3, 5}) {
        p = GetVideoFrame(ring.get(), nullptr, nullptr, nullptr); // NULL outputs are skipped
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[0], expect);
    }
}

TEST(StreamCaptureBuffer, EmptyRingLeavesTheOutputsAlone)
{
    Ring ring(InitVideoFrameHandle(16, 4));
    float time = 7, position = 8, loaded = 9;
    EXPECT_EQ(GetVideoFrame(ring.get(), &time, &position, &loaded), nullptr);
    EXPECT_FLOAT_EQ(time, 7);
    EXPECT_FLOAT_EQ(position, 8);
    EXPECT_FLOAT_EQ(loaded, 9);
}

TEST(StreamCaptureBuffer, ResetDropsUnreadPictures)
{
    Ring ring(InitVideoFrameHandle(16, 4));
    PutVideoFrame(ring.get(), picture(16, 1).data(), 0, 0, 0, 0);
    PutVideoFrame(ring.get(), picture(16, 2).data(), 0, 0, 0, 0);
    ResetVideoFrameHandle(ring.get());
    EXPECT_EQ(GetVideoFrame(ring.get(), nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(PutVideoFrame(ring.get(), picture(16, 3).data(), 0, 0, 0, 0), 1);
    uint8_t* p = GetVideoFrame(ring.get(), nullptr, nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 3);
}

TEST(StreamCaptureBuffer, CopiesRowsOfTheirOwnStride)
{
    // 854 pixels of 4 bytes: rows of 3416 bytes, the source pads them to 3456.
    const int rowBytes = 854 * 4, rows = 3, stride = 3456;
    Ring ring(InitVideoFrameHandle(rowBytes * rows, 4, rowBytes));
    ASSERT_NE(ring, nullptr);
    // The 40 padding bytes of each source row keep the value 0xEE, so any that slip into the copy
    // show up.
    std::vector<uint8_t> src(size_t(stride) * rows, 0xEE);
    for (int r = 0; r < rows; ++r)
        memset(src.data() + r * stride, r + 1, size_t(rowBytes));
    ASSERT_EQ(PutVideoFrame(ring.get(), src.data(), stride, 0, 0, 0), 1);
    uint8_t* p = GetVideoFrame(ring.get(), nullptr, nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    for (int r = 0; r < rows; ++r) {
        // Rows are packed in the ring: row 1 starts at 3416 there but at 3456 in the source. A
        // straight copy would put padding at 3416, where a 2 is expected.
        EXPECT_EQ(p[r * rowBytes], r + 1);
        EXPECT_EQ(p[r * rowBytes + rowBytes - 1], r + 1) << "row " << r << " sheared";
    }
}

TEST(StreamCaptureBuffer, RefusesBadArguments)
{
    // Refused in turn: a picture of no bytes, a ring of a single slot, and a row of 32 bytes in a
    // picture of 16.
    EXPECT_EQ(InitVideoFrameHandle(0, 4), nullptr);
    EXPECT_EQ(InitVideoFrameHandle(16, 1), nullptr);
    EXPECT_EQ(InitVideoFrameHandle(16, 4, 32), nullptr);
    Ring ring(InitVideoFrameHandle(16, 4));
    EXPECT_EQ(PutVideoFrame(ring.get(), nullptr, 0, 0, 0, 0), -1);
    EXPECT_EQ(PutVideoFrame(nullptr, picture(16, 1).data(), 0, 0, 0, 0), -1);
}

} // namespace
