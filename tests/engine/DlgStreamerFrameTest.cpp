// The desktop frame callback driven directly, with a source of a fixed frame
// size, the real converter, scaler and encoder, and the fake endpoint.
#include <gtest/gtest.h>

#include <cstdlib>

#include "PoConf.h"
#include "PoConvert.h"
#include "StreamerHarness.h"
#include "support/ConfigHome.h"
#include "support/DesktopImage.h"

using namespace streamer_test;

namespace {

class FramePath : public ::testing::Test {
protected:
    void SetUp() override
    {
        PoConf_Reset();
        g_bServerStreamingOff = 0;
        PoCapture_SetScreenSourceFactory(FixedSizeSource::Make);
        PoConvert_Init();
    }
    void TearDown() override
    {
        m_fixture.Destroy();
        PoCapture_SetScreenSourceFactory(nullptr);
        FixedSizeSource::width() = 64;
        FixedSizeSource::height() = 48;
        PoConf_Reset();
    }

    // Starts the desktop for a client of cw x ch; the source delivers
    // FixedSizeSource::width() x height() frames.
    CDlgStreamer* Start(int cw, int ch)
    {
        CDlgStreamer* c = m_fixture.controller ? m_fixture.controller : m_fixture.Create();
        PO_STREAMING_START_REQUEST r = StartRequest(PO_CHANNEL_DESKTOP, cw, ch);
        EXPECT_TRUE(c->StartStream(&r.stream, r.clientWidth, r.clientHeight, PO_SCREENMODE_SCALE, 0));
        return c;
    }

    // One frame of 32-bit pixels through the callback, from a buffer that
    // starts `misalign` bytes past a 32-byte boundary.
    signed char Feed(CDlgStreamer* c, const std::vector<uint8_t>& pixels, int w, int h, size_t misalign = 0,
                     _PO_THREAD_EVENT* consumed = nullptr)
    {
        void* block = nullptr;
        EXPECT_EQ(posix_memalign(&block, 32, pixels.size() + 64), 0);
        uint8_t* data = static_cast<uint8_t*>(block) + misalign;
        memcpy(data, pixels.data(), pixels.size());
        _PO_STREAM head{};
        __PORECT_TAG captured{0, 0, float(w), float(h)}, screen{0, 0, float(w), float(h)};
        tagSIZE size{w, h};
        signed char r = CaptureCallback(&head, PO_FOURCC_RGBA, 0, &captured, &screen, &size,
                                        static_cast<unsigned>(pixels.size()), data, c, 0, 0, 0, consumed, 0, nullptr);
        free(block);
        return r;
    }

    static std::vector<uint8_t> Image(int w, int h, int frame = 0)
    {
        std::vector<uint8_t> px;
        testsupport::desktopImage(px, w, h, frame);
        return px;
    }

    ScopedConfigHome m_home;
    FakeNetwork m_net;
    StreamerFixture m_fixture{m_net};
};

TEST_F(FramePath, ScalesEachChromaPlaneWithItsOwnStride)
{
    // Top half red, bottom half blue: chroma that differs by row, so a
    // chroma plane read with the luma stride would mix the halves.
    const int W = 64, H = 48, CW = 32, CH = 24;
    std::vector<uint8_t> px(size_t(W) * H * 4);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            uint8_t* p = &px[(size_t(y) * W + x) * 4];
            p[0] = y < H / 2 ? 0 : 255;
            p[1] = 0;
            p[2] = y < H / 2 ? 255 : 0;
            p[3] = 0;
        }
    CDlgStreamer* c = Start(CW, CH);
    ASSERT_EQ(c->m_streamData[0].scaling, 1);
    ASSERT_EQ(Feed(c, px, W, H), 1);
    std::vector<Sent> frames = m_net.Of(VIDEO_FRAME);
    ASSERT_EQ(frames.size(), 1u);
    PO_MEDIA_FRAME_HEADER h = HeaderOf(frames[0]);
    EXPECT_EQ(h.pictureWidth, CW);   // the encode size
    EXPECT_EQ(h.pictureHeight, CH);

    // The reference: the same conversion, each plane scaled with its stride.
    std::vector<uint8_t> yv12(size_t(W) * H * 2), scaled(size_t(CW) * CH * 2);
    PoConvert_RGBAtoYV12(px.data(), yv12.data(), W, H);
    const size_t n = size_t(W) * H, m = size_t(CW) * CH;
    PoConvert_Scale(yv12.data() + n, scaled.data() + m, W / 2, H / 2, CW / 2, CH / 2, W / 2);
    PoConvert_Scale(yv12.data() + n + n / 4, scaled.data() + m + m / 4, W / 2, H / 2, CW / 2, CH / 2, W / 2);

    Vp8Decoder decoder;
    Picture pic;
    ASSERT_TRUE(decoder.Decode(frames[0], &pic));
    ASSERT_EQ(pic.width, CW);
    EXPECT_GT(Psnr(pic.v.data(), scaled.data() + m, m / 4), 30.0);
    EXPECT_GT(Psnr(pic.u.data(), scaled.data() + m + m / 4, m / 4), 30.0);
}

TEST_F(FramePath, UnalignedFrameIsSentAsTheAlignedOne)
{
    FixedSizeSource::width() = 96;
    FixedSizeSource::height() = 64;
    std::vector<uint8_t> px = Image(96, 64);
    CDlgStreamer* c = Start(96, 64);
    ASSERT_EQ(c->m_streamData[0].scaling, 0);
    ASSERT_EQ(Feed(c, px, 96, 64, 0), 1);
    EXPECT_EQ(c->m_streamData[0].realignBuffer, nullptr);
    // A fresh encoder for the second frame, so both are first key frames.
    c->StopStream(0);
    Start(96, 64);
    ASSERT_EQ(Feed(c, px, 96, 64, 4), 1);
    EXPECT_NE(c->m_streamData[0].realignBuffer, nullptr);
    std::vector<Sent> frames = m_net.Of(VIDEO_FRAME);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].bytes, frames[1].bytes);
}

TEST_F(FramePath, DroppedAndFailedFramesAreNotCountedAndTheNextSentIsAKeyFrame)
{
    std::vector<uint8_t> a = Image(64, 48, 0), b = Image(64, 48, 5);
    CDlgStreamer* c = Start(64, 48);
    ASSERT_EQ(Feed(c, a, 64, 48), 1);
    ASSERT_EQ(Feed(c, b, 64, 48), 1);

    // Paused: not encoded, not counted.
    c->PauseStream(0);
    EXPECT_EQ(Feed(c, a, 64, 48), 0);
    c->ResumeStream(0);

    // Encoded but not queued (the client is not there): not counted.
    m_net.failSends = 1;
    EXPECT_EQ(Feed(c, a, 64, 48), 0);
    ASSERT_EQ(Feed(c, b, 64, 48), 1);
    ASSERT_EQ(Feed(c, a, 64, 48), 1);

    std::vector<Sent> frames = m_net.Of(VIDEO_FRAME);
    ASSERT_EQ(frames.size(), 4u);
    const uint16_t expected[] = {PO_MEDIA_FRAME_VP8_KEY, PO_MEDIA_FRAME_VP8, PO_MEDIA_FRAME_VP8_KEY,
                                 PO_MEDIA_FRAME_VP8};
    Vp8Decoder decoder;
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(HeaderOf(frames[i]).frameType, expected[i]) << "frame " << i;
        Picture pic;
        EXPECT_TRUE(decoder.Decode(frames[i], &pic)) << "frame " << i;
    }
}

TEST_F(FramePath, BitrateChangeBoundsItsValueAndMakesTheNextFrameAKeyFrame)
{
    std::vector<uint8_t> px = Image(64, 48);
    CDlgStreamer* c = Start(64, 48);
    ASSERT_EQ(Feed(c, px, 64, 48), 1);
    struct Case {
        int asked, applied;
    } cases[] = {{0, 2000}, {100000, 2000}, {1500, 1500}};
    for (const Case& k : cases) {
        c->SetEncBitrate(0, k.asked);
        EXPECT_EQ(c->m_streamData[0].pendingBitrate.load(), k.applied) << k.asked;
    }
    ASSERT_EQ(Feed(c, px, 64, 48), 1);
    ASSERT_EQ(Feed(c, px, 64, 48), 1);
    std::vector<Sent> frames = m_net.Of(VIDEO_FRAME);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(HeaderOf(frames[1]).frameType, PO_MEDIA_FRAME_VP8_KEY);
    EXPECT_EQ(HeaderOf(frames[2]).frameType, PO_MEDIA_FRAME_VP8);
    EXPECT_EQ(c->m_streamData[0].pendingBitrate.load(), 0);
}

TEST_F(FramePath, FramesOfAnotherSizeOrTooShortAreNotRead)
{
    CDlgStreamer* c = Start(64, 48);
    _PO_THREAD_EVENT* consumed = PoThread_EventCreate();
    std::vector<uint8_t> small = Image(32, 24);
    EXPECT_EQ(Feed(c, small, 32, 24, 0, consumed), 0);
    EXPECT_EQ(m_net.Count(VIDEO_FRAME), 0u);
    PoThread_EventFree(consumed);

    // A frame shorter than its size says is not read either.
    std::vector<uint8_t> px = Image(64, 48);
    px.resize(px.size() / 2);
    EXPECT_EQ(Feed(c, px, 64, 48), 0);
}

TEST_F(FramePath, NoClientFramesAreEncodedButNotCounted)
{
    std::vector<uint8_t> px = Image(64, 48);
    CDlgStreamer* c = Start(64, 48);
    m_net.connected = false;
    EXPECT_EQ(Feed(c, px, 64, 48), 0);
    EXPECT_EQ(Feed(c, px, 64, 48), 0);
    m_net.connected = true;
    ASSERT_EQ(Feed(c, px, 64, 48), 1);
    EXPECT_EQ(HeaderOf(m_net.Of(VIDEO_FRAME)[0]).frameType, PO_MEDIA_FRAME_VP8_KEY);
}

} // namespace
