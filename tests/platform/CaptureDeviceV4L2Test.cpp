#include "CaptureDevice.h"
#include "FakeV4l2.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Received {
    std::mutex mu;
    int count = 0;
    int stride = 0;
    std::vector<uint8_t> first; // the first picture, 640 x 480 x 2 bytes, packed

    // ctx is the Received given to CaptureDevice_Open, so that object has to live as long as
    // pictures can arrive.
    static void callback(void* ctx, const uint8_t* pixels, int stride)
    {
        auto* r = static_cast<Received*>(ctx);
        std::lock_guard<std::mutex> lock(r->mu);
        // Only the first picture is copied. Later ones just raise the count, so the copy stays the
        // same while capture goes on.
        if (r->count++ == 0) {
            r->stride = stride;
            r->first.resize(640 * 2 * 480);
            // Drops the padding at the end of each row. With a stride of 1344, row 2 is read from
            // byte 2688 and written to byte 2560. The fixed sizes rely on every test here opening
            // the device at 640 x 480.
            for (int y = 0; y < 480; ++y)
                memcpy(r->first.data() + y * 1280, pixels + size_t(y) * size_t(stride), 1280);
        }
    }

    bool waitFor(int n, std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                // The lock is held only for the comparison and not during the sleep, or the
                // callback could not deliver.
                std::lock_guard<std::mutex> lock(mu);
                if (count >= n)
                    return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
};

class CaptureDeviceV4L2 : public ::testing::Test {
protected:
    void TearDown() override { FakeV4l2_Uninstall(); }

    // One camera offering only `format`; captures until `count` pictures came.
    void captureWith(FakeV4l2Format format, int count)
    {
        FakeV4l2Device cam = FakeV4l2_Camera("/dev/video0", "cam");
        cam.formats = {format};
        FakeV4l2_Install({cam});
        auto dev = CaptureDevice_Open(0, 640, 480, Received::callback, &received);
        // A failed ASSERT leaves only this helper; the calling test goes on with whatever was
        // received.
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(dev->Start(), 0);
        EXPECT_TRUE(received.waitFor(count, 5s));
        dev->Stop();
    }

    // A member rather than a local of captureWith, so the test can look at the picture after the
    // helper returns.
    Received received;
};

TEST_F(CaptureDeviceV4L2, ListsOnlyStreamingCaptureNodesInOrder)
{
    // Each of these two nodes lacks one needed capability: this one cannot capture, the next one
    // cannot stream.
    FakeV4l2Device output{"/dev/video1", "Encoder output", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING, {}, 33};
    FakeV4l2Device readOnly{"/dev/video3", "No streaming", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE, {}, 33};
    FakeV4l2_Install({FakeV4l2_Camera("/dev/video0", "Front camera"), output, readOnly,
                      FakeV4l2_Camera("/dev/video2", "USB capture stick with a very long product name")});
    EXPECT_EQ(CaptureDevice_Count(), 2);
    // Room for 15 characters and the terminator. The first name fits with its 12; the second is
    // cut, and the result is the length after the cut.
    char name[16];
    EXPECT_EQ(CaptureDevice_GetName(0, name, sizeof name), 12);
    EXPECT_STREQ(name, "Front camera");
    // Cut to the buffer, terminated.
    EXPECT_EQ(CaptureDevice_GetName(1, name, sizeof name), 15);
    EXPECT_STREQ(name, "USB capture sti");
    EXPECT_EQ(CaptureDevice_GetName(2, name, sizeof name), -1);
    EXPECT_EQ(CaptureDevice_GetName(-1, name, sizeof name), -1);
}

TEST_F(CaptureDeviceV4L2, OpenRefusesIndicesOutsideTheList)
{
    FakeV4l2_Install({FakeV4l2_Camera("/dev/video0", "cam")});
    Received r;
    EXPECT_EQ(CaptureDevice_Open(1, 640, 480, Received::callback, &r), nullptr);
    EXPECT_EQ(CaptureDevice_Open(-1, 640, 480, Received::callback, &r), nullptr);
    // The valid index opens, so the refusals above were due to the index alone.
    EXPECT_NE(CaptureDevice_Open(0, 640, 480, Received::callback, &r), nullptr);
}

TEST_F(CaptureDeviceV4L2, DeliversUyvyPicturesRowByRowWithTheDeviceStride)
{
    FakeV4l2Device cam = FakeV4l2_Camera("/dev/video0", "cam");
    cam.formats = {{V4L2_PIX_FMT_UYVY, 640, 480, 64}}; // rows padded by 64 bytes
    FakeV4l2_Install({cam});
    Received r;
    auto dev = CaptureDevice_Open(0, 640, 480, Received::callback, &r);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->Width(), 640);
    EXPECT_EQ(dev->Height(), 480);
    ASSERT_EQ(dev->Start(), 0);
    ASSERT_TRUE(r.waitFor(3, 5s));
    dev->Stop();
    std::lock_guard<std::mutex> lock(r.mu);
    EXPECT_EQ(r.stride, 1280 + 64);
    // Samples the first, second, a middle and the last row, at the first four bytes and the last
    // two. Reading with a stride of 1280 instead of 1344 would already be 64 bytes off in row 1.
    for (int y : {0, 1, 239, 479})
        for (int x : {0, 1, 2, 3, 1278, 1279})
            ASSERT_EQ(r.first[size_t(y) * 1280 + size_t(x)], FakeV4l2_PatternByte(0, x, y)) << x << "," << y;
}

TEST_F(CaptureDeviceV4L2, ConvertsOtherFormatsToUyvyOfTheWantedSize)
{
    captureWith({V4L2_PIX_FMT_YUYV, 640, 480}, 1);
    Received& r = received;
    std::lock_guard<std::mutex> lock(r.mu);
    // Guards the indexing below: the vector is empty if the helper gave up early.
    ASSERT_EQ(r.first.size(), 640u * 480 * 2);
    EXPECT_EQ(r.stride, 1280);
    // Y0 U Y1 V becomes U Y0 V Y1.
    for (int x = 0; x < 16; x += 4) {
        // Each pair of bytes changes places. For x = 4, output bytes 4, 5, 6 and 7 come from
        // source bytes 5, 4, 7 and 6.
        EXPECT_EQ(r.first[size_t(x)], FakeV4l2_PatternByte(0, x + 1, 0));
        EXPECT_EQ(r.first[size_t(x) + 1], FakeV4l2_PatternByte(0, x, 0));
        EXPECT_EQ(r.first[size_t(x) + 2], FakeV4l2_PatternByte(0, x + 3, 0));
        EXPECT_EQ(r.first[size_t(x) + 3], FakeV4l2_PatternByte(0, x + 2, 0));
    }
}

TEST_F(CaptureDeviceV4L2, ScalesALargerPicture)
{
    captureWith({V4L2_PIX_FMT_YUYV, 1280, 720}, 2);
    // 640 pixels of 2 bytes, the wanted width; a row of the source would be 2560 bytes.
    EXPECT_EQ(received.stride, 1280);
}

TEST_F(CaptureDeviceV4L2, RefusesADeviceWithoutAUsableFormat)
{
    FakeV4l2Device cam = FakeV4l2_Camera("/dev/video0", "cam");
    // With this compressed format as the only offer, the open itself has to fail, not a later
    // Start.
    cam.formats = {{V4L2_PIX_FMT_MJPEG, 640, 480}};
    FakeV4l2_Install({cam});
    Received r;
    EXPECT_EQ(CaptureDevice_Open(0, 640, 480, Received::callback, &r), nullptr);
}

TEST_F(CaptureDeviceV4L2, StopEndsDeliveryAndStartResumesIt)
{
    FakeV4l2_Install({FakeV4l2_Camera("/dev/video0", "cam")});
    Received r;
    auto dev = CaptureDevice_Open(0, 640, 480, Received::callback, &r);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(dev->Start(), 0);
    EXPECT_EQ(dev->Start(), 0); // already running
    ASSERT_TRUE(r.waitFor(2, 5s));
    dev->Stop();
    int stopped;
    {
        std::lock_guard<std::mutex> lock(r.mu);
        // Taken after Stop returned, so a picture delivered during the sleep shows up as a
        // difference.
        stopped = r.count;
    }
    std::this_thread::sleep_for(150ms);
    {
        std::lock_guard<std::mutex> lock(r.mu);
        EXPECT_EQ(r.count, stopped);
    }
    ASSERT_EQ(dev->Start(), 0);
    // Counts on from the old total, so pictures from before the stop cannot satisfy the wait.
    EXPECT_TRUE(r.waitFor(stopped + 2, 5s));
}

TEST_F(CaptureDeviceV4L2, ADeviceThatFailsStopsAskingAndSaysSo)
{
    struct Case {
        const char* what;
        FakeV4l2Failure failure;
    };
    const Case cases[] = {{"unplugged", FakeV4l2Failure::Unplugged}, {"read errors", FakeV4l2Failure::ReadErrors}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeV4l2Device cam = FakeV4l2_Camera("/dev/video0", "cam");
        cam.intervalMs = 5;
        cam.failAfter = 5;
        cam.failure = c.failure;
        FakeV4l2_Install({cam});
        Received r;
        auto dev = CaptureDevice_Open(0, 640, 480, Received::callback, &r);
        ASSERT_NE(dev, nullptr);
        EXPECT_FALSE(dev->Failed());
        ASSERT_EQ(dev->Start(), 0);
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!dev->Failed() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(dev->Failed());
        // It says so once its thread has ended: the failure was met once (poll,
        // or poll and the dequeue), not asked about again and again.
        const int calls = FakeV4l2_FailedCalls();
        EXPECT_GE(calls, 1);
        EXPECT_LE(calls, 2);
        {
            std::lock_guard<std::mutex> lock(r.mu);
            EXPECT_EQ(r.count, 5);
        }
        dev->Stop();
        EXPECT_EQ(dev->Start(), -1);
        EXPECT_TRUE(dev->Failed());
        dev.reset();
        FakeV4l2_Uninstall();
    }
}

} // namespace
