// The desktop channel end to end inside the process: the real screen source
// on Xvfb, the real encoder, the stream controller and its dispatcher, a
// fake endpoint that records what is sent, and a VP8 decoder as the client.
#include <gtest/gtest.h>

#include "Display.h"
#include "PoConf.h"
#include "StreamerHarness.h"
#include "support/ConfigHome.h"
#include "support/DesktopImage.h"
#include "support/Xvfb.h"

using namespace streamer_test;

namespace {

std::vector<uint32_t> desktopPixels(int w, int h, int frame = 0)
{
    std::vector<uint8_t> bytes;
    testsupport::desktopImage(bytes, w, h, frame);
    std::vector<uint32_t> px(static_cast<size_t>(w) * h);
    memcpy(px.data(), bytes.data(), bytes.size());
    for (uint32_t& p : px)
        p &= 0x00FFFFFF;
    return px;
}

// Mean of a rectangle of a plane.
double meanOf(const std::vector<uint8_t>& plane, int stride, int x, int y, int w, int h)
{
    double sum = 0;
    for (int r = y; r < y + h; r++)
        for (int c = x; c < x + w; c++)
            sum += plane[static_cast<size_t>(r) * stride + c];
    return sum / (double(w) * h);
}

class DesktopStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        PoConf_Reset();
        g_bIsNetworkRelease = 0;
        g_bServerStreamingOff = 0;
    }
    void TearDown() override
    {
        m_fixture.Destroy();
        Display_SetServerName(nullptr);
        PoConf_Reset();
    }

    void StartX(int w, int h)
    {
        ASSERT_TRUE(m_x.Start(w, h));
        Display_SetServerName(m_x.Name().c_str());
    }

    // STREAMING_START for the desktop and its reply.
    PO_STREAMING_START_REPLY StartDesktop(int w, int h, uint32_t set1024 = 0)
    {
        size_t before = m_net.Count(STREAMING_START_REPLY);
        PO_STREAMING_START_REQUEST r = StartRequest(PO_CHANNEL_DESKTOP, w, h, set1024);
        Post(STREAMING_START, &r, sizeof r);
        EXPECT_TRUE(m_net.WaitCount(STREAMING_START_REPLY, before + 1));
        std::vector<Sent> replies = m_net.Of(STREAMING_START_REPLY);
        if (replies.size() <= before)
            return {};
        EXPECT_EQ(replies.back().bytes.size(), 2740u);
        return ReplyOf(replies.back());
    }

    // Decodes every frame from index `from` on; the last picture in *out.
    // False when one does not decode.
    bool DecodeFrom(Vp8Decoder& decoder, size_t from, Picture* out, size_t* next = nullptr)
    {
        std::vector<Sent> frames = m_net.Of(VIDEO_FRAME);
        for (size_t i = from; i < frames.size(); i++)
            if (!decoder.Decode(frames[i], out))
                return false;
        if (next)
            *next = frames.size();
        return true;
    }

    // Waits until a decoded frame satisfies pred; decoding goes on from *next.
    bool WaitPicture(Vp8Decoder& decoder, size_t* next, const std::function<bool(const Picture&)>& pred,
                     int ms = 10000)
    {
        Picture pic;
        return FakeNetwork::WaitFor(
            [&] {
                std::vector<Sent> frames = m_net.Of(VIDEO_FRAME);
                for (; *next < frames.size(); (*next)++) {
                    if (!decoder.Decode(frames[*next], &pic))
                        return false;
                    if (pred(pic)) {
                        (*next)++;
                        return true;
                    }
                }
                return false;
            },
            ms);
    }

    ScopedConfigHome m_home;
    XvfbServer m_x;
    FakeNetwork m_net;
    StreamerFixture m_fixture{m_net};
};

TEST_F(DesktopStream, ClientDecodesTheScreenAndSeesItChange)
{
    const int W = 640, H = 480;
    StartX(W, H);
    std::vector<uint32_t> screen = desktopPixels(W, H);
    ASSERT_TRUE(m_x.Draw(0, 0, W, H, screen.data()));
    m_fixture.Create();
    ASSERT_EQ(m_net.Opened(), 1);

    PO_STREAMING_START_REPLY reply = StartDesktop(W, H);
    EXPECT_EQ(reply.channel, 0);
    EXPECT_EQ(reply.result, 1);
    EXPECT_EQ(reply.width, W);
    EXPECT_EQ(reply.height, H);
    PO_MONITOR_ENTRY entry;
    memcpy(&entry, reply.monitorTable, sizeof entry);
    EXPECT_EQ(entry.valid, 1);
    EXPECT_EQ(entry.width, float(W));
    EXPECT_EQ(entry.height, float(H));
    memcpy(&entry, reply.monitorTable + 340, sizeof entry);
    EXPECT_EQ(entry.valid, 0);

    ASSERT_TRUE(m_net.WaitCount(VIDEO_FRAME, 4));
    std::vector<Sent> frames = m_net.Of(VIDEO_FRAME);
    PO_MEDIA_FRAME_HEADER first = HeaderOf(frames[0]);
    EXPECT_EQ(first.frameType, PO_MEDIA_FRAME_VP8_KEY);
    EXPECT_EQ(first.channel, 0);
    EXPECT_EQ(first.one, 1);
    EXPECT_EQ(first.pictureWidth, W);
    EXPECT_EQ(first.pictureHeight, H);
    EXPECT_EQ(first.screenRect[2], float(W));
    EXPECT_EQ(HeaderOf(frames[1]).frameType, PO_MEDIA_FRAME_VP8);

    Vp8Decoder decoder;
    Picture pic;
    size_t next = 0;
    ASSERT_TRUE(DecodeFrom(decoder, 0, &pic, &next));
    ASSERT_EQ(pic.width, W);
    ASSERT_EQ(pic.height, H);
    EXPECT_GT(LumaPsnr(pic, screen), 30.0);

    // A white block on the screen shows up in the following frames.
    ASSERT_TRUE(m_x.Fill(100, 100, 160, 120, XvfbRgb(255, 255, 255)));
    EXPECT_TRUE(WaitPicture(decoder, &next, [&](const Picture& p) {
        return meanOf(p.y, p.width, 110, 110, 140, 100) > 225;
    }));

    {
        std::lock_guard<std::mutex> lock(trayLog().mutex);
        ASSERT_FALSE(trayLog().messages.empty());
        EXPECT_EQ(trayLog().messages.back().first, TRAY_KIND_REMOTE_CONTROLLED);
        EXPECT_EQ(trayLog().messages.back().second, "127.0.0.1");
    }
    EXPECT_EQ(m_net.UseAfterRelease(), 0);
}

TEST_F(DesktopStream, PauseResumeBitrateFrameRateAndSizeChanges)
{
    const int W = 640, H = 480;
    StartX(W, H);
    std::vector<uint32_t> screen = desktopPixels(W, H);
    ASSERT_TRUE(m_x.Draw(0, 0, W, H, screen.data()));
    CDlgStreamer* c = m_fixture.Create();
    ASSERT_EQ(StartDesktop(W, H).result, 1);
    ASSERT_TRUE(m_net.WaitCount(VIDEO_FRAME, 3));

    // A client pause, as the intake executes it on a transport thread.
    c->EnableStream(0, false);
    c->PauseStream(0);
    size_t paused = m_net.Count(VIDEO_FRAME);
    std::this_thread::sleep_for(std::chrono::milliseconds(400)); // an absence needs a window
    EXPECT_LE(m_net.Count(VIDEO_FRAME), paused + 1);
    // A size change while paused keeps the channel paused.
    SCOPED_TRACE("size change while paused");
    PO_SCREEN_SIZE_CHANGE size{0, 320, 240};
    Post(SCREEN_SIZE_CHANGE, &size, sizeof size);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_LE(m_net.Count(VIDEO_FRAME), paused + 1);

    c->EnableStream(0, true);
    c->ResumeStream(0);
    ASSERT_TRUE(m_net.WaitCount(VIDEO_FRAME, paused + 3));
    std::vector<Sent> frames = m_net.Of(VIDEO_FRAME);
    size_t resumed = paused;
    while (resumed < frames.size() && HeaderOf(frames[resumed]).pictureWidth != 320)
        resumed++;
    ASSERT_LT(resumed, frames.size());
    // The new encoder's first frame is a key frame at the new size.
    EXPECT_EQ(HeaderOf(frames[resumed]).frameType, PO_MEDIA_FRAME_VP8_KEY);
    {
        Vp8Decoder decoder;
        Picture pic;
        ASSERT_TRUE(decoder.Decode(frames[resumed], &pic));
        EXPECT_EQ(pic.width, 320);
        EXPECT_EQ(pic.height, 240);
    }

    // A bitrate change: the next frame is a key frame, later ones are not.
    size_t before = m_net.Count(VIDEO_FRAME);
    _PO_STREAM control{};
    control.channel = 0;
    control.bitrate = 400;
    control.controlType = static_cast<int32_t>(before);
    EXPECT_TRUE(c->ControlStream(&control));
    ASSERT_TRUE(m_net.WaitCount(VIDEO_FRAME, before + 3));
    frames = m_net.Of(VIDEO_FRAME);
    size_t key = before;
    while (key < frames.size() && HeaderOf(frames[key]).frameType != PO_MEDIA_FRAME_VP8_KEY)
        key++;
    ASSERT_LT(key, before + 2) << "no key frame right after the bitrate change";
    EXPECT_EQ(HeaderOf(frames[key + 1]).frameType, PO_MEDIA_FRAME_VP8);

    // A frame rate of 4: in 1.5 s at most 1500 / 250 frames start, and one
    // under way; 30 frames a second would give 45. (Send times vary with the
    // encoding time, so single gaps say little.)
    control = {};
    control.channel = 0;
    control.frameRate = 4;
    control.controlType = 1 << 30; // more received than sent: no automatic change
    EXPECT_TRUE(c->ControlStream(&control));
    before = m_net.Count(VIDEO_FRAME);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // a rate needs a window
    size_t inWindow = m_net.Count(VIDEO_FRAME) - before;
    EXPECT_GE(inWindow, 1u);
    EXPECT_LE(inWindow, 8u);
}

// With "FrameTimingLog" each sent frame reports how long it took from the
// grab of its picture to the transport.
TEST_F(DesktopStream, FrameTimingLogReportsGrabToSend)
{
    StartX(320, 240);
    PoConf_WriteInt("FrameTimingLog", 1);
    m_fixture.Create();
    testing::internal::CaptureStderr();
    ASSERT_EQ(StartDesktop(320, 240).result, 1);
    ASSERT_TRUE(m_net.WaitCount(VIDEO_FRAME, 3));
    std::string log = testing::internal::GetCapturedStderr();
    size_t at = log.find("[CaptureCallback] frame 1: grab to send ");
    ASSERT_NE(at, std::string::npos) << log;
    double ms = std::atof(log.c_str() + at + strlen("[CaptureCallback] frame 1: grab to send "));
    EXPECT_GT(ms, 0.0);
    EXPECT_LT(ms, 5000.0);
}

TEST_F(DesktopStream, MonitorChangeCapturesTheOtherMonitor)
{
    StartX(1280, 480);
    ASSERT_TRUE(m_x.SetMonitor("LEFT", 0, 0, 640, 480, "screen"));
    ASSERT_TRUE(m_x.SetMonitor("RIGHT", 640, 0, 640, 480));
    ASSERT_TRUE(m_x.Fill(0, 0, 640, 480, XvfbRgb(0, 0, 0)));
    ASSERT_TRUE(m_x.Fill(640, 0, 640, 480, XvfbRgb(255, 255, 255)));
    CDlgStreamer* c = m_fixture.Create();
    PO_STREAMING_START_REPLY reply = StartDesktop(640, 480);
    ASSERT_EQ(reply.result, 1);
    PO_MONITOR_ENTRY second;
    memcpy(&second, reply.monitorTable + 340, sizeof second);
    EXPECT_EQ(second.valid, 1);
    EXPECT_EQ(second.x, 640.0f);
    EXPECT_EQ(c->GetMonitorCount(), 2);

    Vp8Decoder decoder;
    size_t next = 0;
    ASSERT_TRUE(WaitPicture(decoder, &next, [](const Picture& p) { return meanOf(p.y, p.width, 0, 0, 640, 480) < 30; }));

    // An index outside the table changes nothing.
    PostValue(MONITOR_CHANGE, 5);
    PostValue(MONITOR_CHANGE, 1);
    EXPECT_TRUE(WaitPicture(decoder, &next, [](const Picture& p) { return meanOf(p.y, p.width, 0, 0, 640, 480) > 225; }));
    EXPECT_EQ(c->GetCurrentMonitor(), 1);
    std::vector<Sent> frames = m_net.Of(VIDEO_FRAME);
    EXPECT_EQ(HeaderOf(frames.back()).screenRect[0], 640.0f);
}

TEST_F(DesktopStream, ResolutionChangeIsRestoredWhenTheDesktopStops)
{
    StartX(800, 600);
    ASSERT_TRUE(m_x.AddMode(640, 480));
    m_fixture.Create();
    ASSERT_EQ(StartDesktop(400, 300).result, 1);
    ASSERT_TRUE(m_net.WaitCount(VIDEO_FRAME, 2));

    PostValue(RESOLUTION_CHANGE, (640u << 16) | 480u);
    auto currentWidth = [] {
        int w[8] = {}, h[8] = {};
        getCurrentResolution(w, h);
        return w[0];
    };
    ASSERT_TRUE(FakeNetwork::WaitFor([&] { return currentWidth() == 640; }));
    // The grabber follows the new size: frames describe a 640 x 480 screen.
    ASSERT_TRUE(FakeNetwork::WaitFor([&] {
        std::vector<Sent> frames = m_net.Of(VIDEO_FRAME);
        return !frames.empty() && HeaderOf(frames.back()).screenRect[2] == 640.0f;
    }));

    PO_CHANNEL_PAYLOAD stop{0};
    Post(STREAMING_STOP, &stop, sizeof stop);
    EXPECT_TRUE(FakeNetwork::WaitFor([&] { return currentWidth() == 800; }));
}

// Each session end: channels stop, the mode comes back, one fresh endpoint
// opens (the transport's repeated report restarts nothing more), and the
// next client streams at once.
class SessionEnd : public DesktopStream, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(SessionEnd, StopsEverythingOpensOneFreshEndpointAndServesTheNextClient)
{
    StartX(800, 600);
    ASSERT_TRUE(m_x.AddMode(640, 480));
    CDlgStreamer* c = m_fixture.Create();
    ASSERT_EQ(StartDesktop(320, 240).result, 1);
    PostValue(RESOLUTION_CHANGE, (640u << 16) | 480u);
    ASSERT_TRUE(m_net.WaitCount(VIDEO_FRAME, 2));
    g_bIsStreaming = 1;

    // The intake disables the endpoint and posts the end; the transport
    // reports it a second time.
    c->DisableEndpoint();
    Post(GetParam());
    Post(GetParam());
    ASSERT_TRUE(FakeNetwork::WaitFor([&] { return m_net.Opened() == 2 && g_bIsNetworkRelease == 0; }));
    EXPECT_EQ(m_net.Released(), 1);
    EXPECT_FALSE(c->IsStarted(0));
    EXPECT_EQ(g_bIsStreaming.load(), 0);
    // Posted by the restart before its end, handled on the queue's thread.
    EXPECT_TRUE(FakeNetwork::WaitFor([&] { return trayLog().closes.load() >= 1; }));
    int w[8] = {}, h[8] = {};
    getCurrentResolution(w, h);
    EXPECT_EQ(w[0], 800);

    // The second client, on the new endpoint.
    m_net.Clear();
    PO_STREAMING_START_REPLY reply = StartDesktop(320, 240);
    EXPECT_EQ(reply.result, 1);
    ASSERT_TRUE(m_net.WaitCount(VIDEO_FRAME, 1));
    std::vector<Sent> frames = m_net.Of(VIDEO_FRAME);
    EXPECT_EQ(frames[0].endpoint, 2);
    EXPECT_EQ(HeaderOf(frames[0]).frameType, PO_MEDIA_FRAME_VP8_KEY);
    EXPECT_EQ(m_net.Opened(), 2);
    EXPECT_EQ(m_net.UseAfterRelease(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, SessionEnd,
                         ::testing::Values(uint16_t{STREAMING_END}, uint16_t{STREAMING_TIMEOUT},
                                           uint16_t{STREAMING_ERROR}, uint16_t{SESSIONLOGOUT}),
                         [](const ::testing::TestParamInfo<uint16_t>& info) {
                             return std::string(PoNet_GetProtocolStr(info.param));
                         });

} // namespace

namespace {

// Fifty sessions that each start the desktop, get a frame out and vanish
// (the transport's time-out, reported twice): every one ends in a fresh
// endpoint, nothing is used after its release, and LeakSanitizer (the asan
// build) finds nothing left over.
TEST_F(DesktopStream, FiftySessionsStartStreamAndVanish)
{
    StartX(640, 480);
    CDlgStreamer* c = m_fixture.Create();
    for (int cycle = 1; cycle <= 50; cycle++) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        m_net.Clear();
        ASSERT_EQ(StartDesktop(160, 120).result, 1);
        ASSERT_TRUE(m_net.WaitCount(VIDEO_FRAME, 1));
        EXPECT_EQ(HeaderOf(m_net.Of(VIDEO_FRAME)[0]).frameType, PO_MEDIA_FRAME_VP8_KEY);
        c->DisableEndpoint();
        Post(STREAMING_TIMEOUT);
        Post(STREAMING_TIMEOUT);
        ASSERT_TRUE(
            FakeNetwork::WaitFor([&] { return m_net.Opened() == cycle + 1 && g_bIsNetworkRelease == 0; }));
        EXPECT_FALSE(c->IsStarted(0));
    }
    EXPECT_EQ(m_net.Released(), 50);
    EXPECT_EQ(m_net.UseAfterRelease(), 0);
}

} // namespace
