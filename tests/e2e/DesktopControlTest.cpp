// The main road end to end: the real RavlonMac on a private Xvfb display and
// the test client, which decodes the VIDEO_FRAME messages with libvpx.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Display.h"
#include "PoCaptureSource_Mac.h"
#include "PoNetCommand.h"
#include "PoProtocol.h"
#include "RavlonMacProcess.h"
#include "ServedClient.h"
#include "TestClient.h"
#include "Vp8Decoder.h"
#include "support/DesktopImage.h"
#include "support/FreePort.h"
#include "support/WaitFor.h"
#include "support/Xvfb.h"

namespace {

const char* const kCode = "e2e-stream-code";

struct Frame {
    PO_MEDIA_FRAME_HEADER header{};
    std::vector<uint8_t> vp8;
    std::chrono::steady_clock::time_point when;
};

bool splitFrame(const TestClientMessage& m, Frame* out)
{
    if (m.data.size() <= sizeof out->header)
        return false;
    memcpy(&out->header, m.data.data(), sizeof out->header);
    size_t offset = sizeof out->header + out->header.extraLength;
    if (offset >= m.data.size())
        return false;
    out->vp8.assign(m.data.begin() + static_cast<long>(offset), m.data.end());
    out->when = std::chrono::steady_clock::now();
    return true;
}

std::vector<uint32_t> desktopPixels(int w, int h)
{
    std::vector<uint8_t> bytes;
    testsupport::desktopImage(bytes, w, h, 0);
    std::vector<uint32_t> px(static_cast<size_t>(w) * h);
    memcpy(px.data(), bytes.data(), bytes.size());
    for (uint32_t& p : px)
        p &= 0x00FFFFFF;
    return px;
}

// Studio-range luma of 32-bit pixels, as the server's converter computes it.
uint8_t lumaOf(uint32_t p)
{
    int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    return static_cast<uint8_t>(std::min(255, ((66 * r + 129 * g + 25 * b) >> 8) + 16));
}

double lumaPsnr(const TestClientPicture& pic, const std::vector<uint8_t>& expected)
{
    if (pic.y.size() != expected.size() || expected.empty())
        return 0;
    double se = 0;
    for (size_t i = 0; i < expected.size(); i++) {
        double d = double(pic.y[i]) - double(expected[i]);
        se += d * d;
    }
    return se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(expected.size()) / se);
}

double meanLuma(const TestClientPicture& p, int x, int y, int w, int h)
{
    double sum = 0;
    for (int r = y; r < y + h; r++)
        for (int c = x; c < x + w; c++)
            sum += p.y[static_cast<size_t>(r) * p.width + c];
    return sum / (double(w) * h);
}

class DesktopControl : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (m_server.Running())
            m_server.Signal(SIGKILL, 10000);
        Display_SetServerName(nullptr);
    }

    // Xvfb of w x h and the server capturing it.
    void StartServer(int w, int h)
    {
        ASSERT_TRUE(m_x.Start(w, h));
        Display_SetServerName(m_x.Name().c_str());
        m_port = Support_FreeLoopbackPort();
        m_server.Prepare(m_port, kCode);
        m_server.SetDisplay(m_x.Name());
        ASSERT_TRUE(m_server.Start());
    }

    // A client that has connected (over TCP, or UDP), opened a session and
    // authenticated; NULL on failure. While the server replaces its
    // endpoint, a connection can land on the old one and go unanswered: the
    // client tries again, as a phone client does. It waits a second for the
    // answer: a slow server (sanitizers, a loaded machine) answers late, and
    // a client that gave up leaves the endpoint taken by its session.
    std::unique_ptr<CTestClient> Connect(bool tcp = true, int ms = 10000)
    {
        std::unique_ptr<CTestClient> client = E2E_ConnectClient(m_port, !tcp, ms);
        if (!client) {
            ADD_FAILURE() << "no session\n" << m_server.Log();
            return nullptr;
        }
        int auth = client->Authenticate(kCode, 5000);
        if (auth != 1) {
            ADD_FAILURE() << "AUTH: " << auth;
            return nullptr;
        }
        return client;
    }

    // STREAMING_START for the desktop; the reply's bytes.
    std::vector<uint8_t> Start(CTestClient& client, int w, int h)
    {
        PO_STREAMING_START_REQUEST r{};
        r.clientWidth = static_cast<uint32_t>(w);
        r.clientHeight = static_cast<uint32_t>(h);
        r.screenMode = PO_SCREENMODE_SCALE;
        EXPECT_TRUE(client.Send(STREAMING_START, &r, PO_STREAMING_START_FIXED_SIZE));
        TestClientMessage reply;
        if (!client.WaitFor(STREAMING_START_REPLY, 10000, &reply))
            return {};
        return reply.data;
    }

    // The next frame, decoded (false at the deadline or when it does not decode).
    bool Next(CTestClient& client, CVp8Decoder& decoder, Frame* frame, TestClientPicture* pic, int ms = 10000)
    {
        TestClientMessage m;
        if (!client.WaitFor(VIDEO_FRAME, ms, &m) || !splitFrame(m, frame))
            return false;
        return decoder.Decode(frame->vp8.data(), frame->vp8.size(), pic);
    }

    // Decodes frames until one satisfies pred.
    bool Until(CTestClient& client, CVp8Decoder& decoder, const std::function<bool(const Frame&, const TestClientPicture&)>& pred,
               int ms = 20000)
    {
        using namespace std::chrono;
        auto deadline = steady_clock::now() + milliseconds(ms);
        Frame f;
        TestClientPicture pic;
        while (steady_clock::now() < deadline) {
            // Each frame may take whatever is left: a loaded machine can leave gaps of seconds.
            int left = static_cast<int>(duration_cast<milliseconds>(deadline - steady_clock::now()).count());
            if (!Next(client, decoder, &f, &pic, left > 1 ? left : 1))
                return false;
            if (pred(f, pic))
                return true;
        }
        return false;
    }

    // Whether a window of ms passes without a frame before the deadline:
    // frames already on the way are let through first. A stream that runs
    // sends one every few tens of milliseconds and never leaves such a gap.
    bool QuietFor(CTestClient& client, int ms, int deadlineMs = 5000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
        while (std::chrono::steady_clock::now() < deadline) {
            size_t before = client.Count(VIDEO_FRAME);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms)); // an absence needs a window
            if (client.Count(VIDEO_FRAME) == before)
                return true;
        }
        return false;
    }

    // The width of the display's current mode, read from the test process.
    int CurrentWidth()
    {
        int w[8] = {}, h[8] = {};
        getCurrentResolution(w, h);
        return w[0];
    }

    XvfbServer m_x;
    CRavlonMacProcess m_server;
    int m_port = 0;
};

class DesktopControlLink : public DesktopControl, public ::testing::WithParamInterface<bool> {};

TEST_P(DesktopControlLink, MainRoadWithEveryControlVisibleToTheClient)
{
    const int W = 640, H = 480;
    StartServer(W, H);
    std::vector<uint32_t> screen = desktopPixels(W, H);
    ASSERT_TRUE(m_x.Draw(0, 0, W, H, screen.data()));
    std::unique_ptr<CTestClient> connected = Connect(GetParam());
    ASSERT_TRUE(connected);
    CTestClient& client = *connected;

    std::vector<uint8_t> replyBytes = Start(client, W, H);
    ASSERT_EQ(replyBytes.size(), 2740u);
    PO_STREAMING_START_REPLY reply;
    memcpy(&reply, replyBytes.data(), sizeof reply);
    EXPECT_EQ(reply.result, 1);
    EXPECT_EQ(reply.width, W);
    EXPECT_EQ(reply.height, H);
    PO_MONITOR_ENTRY entry;
    memcpy(&entry, reply.monitorTable, sizeof entry);
    EXPECT_EQ(entry.valid, 1);
    EXPECT_EQ(entry.width, float(W));

    // The first frame is a key frame; the picture is the screen.
    CVp8Decoder decoder;
    Frame f;
    TestClientPicture pic;
    ASSERT_TRUE(Next(client, decoder, &f, &pic));
    EXPECT_EQ(f.header.frameType, PO_MEDIA_FRAME_VP8_KEY);
    EXPECT_TRUE(Vp8_IsKeyFrame(f.vp8.data(), f.vp8.size()));
    ASSERT_EQ(pic.width, W);
    ASSERT_EQ(pic.height, H);
    std::vector<uint8_t> luma(screen.size());
    for (size_t i = 0; i < screen.size(); i++)
        luma[i] = lumaOf(screen[i]);
    EXPECT_TRUE(Until(client, decoder, [&](const Frame&, const TestClientPicture& p) { return lumaPsnr(p, luma) > 30.0; }))
        << "the decoded picture does not match the screen";

    // A change on the screen shows up.
    ASSERT_TRUE(m_x.Fill(100, 100, 160, 120, XvfbRgb(255, 255, 255)));
    EXPECT_TRUE(Until(client, decoder, [](const Frame&, const TestClientPicture& p) {
        return meanLuma(p, 110, 110, 140, 100) > 225;
    }));

    // Pause and resume.
    PO_CHANNEL_PAYLOAD channel{0};
    ASSERT_TRUE(client.Send(STREAMING_PAUSE, &channel, sizeof channel));
    EXPECT_TRUE(QuietFor(client, 500));
    ASSERT_TRUE(client.Send(STREAMING_RESUME, &channel, sizeof channel));
    EXPECT_TRUE(Until(client, decoder, [](const Frame&, const TestClientPicture&) { return true; }));

    // A bitrate change: a key frame comes next, and the frames get smaller.
    _PO_STREAM control{};
    control.channel = 0;
    control.bitrate = 100;
    control.controlType = 1 << 30; // more received than sent: no automatic rate change
    ASSERT_TRUE(client.Send(STREAMING_CONTROL, &control, PO_STREAM_FIXED_SIZE));
    EXPECT_TRUE(Until(client, decoder, [](const Frame& fr, const TestClientPicture&) {
        return fr.header.frameType == PO_MEDIA_FRAME_VP8_KEY;
    }));

    // A frame rate of 4: within 1.5 s at most 1500 / 250 frames start (and
    // one under way); at 30 frames a second there would be 45.
    control = {};
    control.channel = 0;
    control.frameRate = 4;
    control.controlType = 1 << 30;
    ASSERT_TRUE(client.Send(STREAMING_CONTROL, &control, PO_STREAM_FIXED_SIZE));
    ASSERT_TRUE(Next(client, decoder, &f, &pic));
    ASSERT_TRUE(Next(client, decoder, &f, &pic)); // paced from here on
    size_t before = client.Count(VIDEO_FRAME);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // a rate needs a window
    size_t inWindow = client.Count(VIDEO_FRAME) - before;
    EXPECT_LE(inWindow, 8u);
    EXPECT_TRUE(Next(client, decoder, &f, &pic)) << "the slowed stream goes on";

    // A size change: frames of the new size, starting with a key frame.
    control.frameRate = 30;
    ASSERT_TRUE(client.Send(STREAMING_CONTROL, &control, PO_STREAM_FIXED_SIZE));
    PO_SCREEN_SIZE_CHANGE size{0, 320, 240};
    ASSERT_TRUE(client.Send(SCREEN_SIZE_CHANGE, &size, sizeof size));
    bool sawKey = false;
    EXPECT_TRUE(Until(client, decoder, [&](const Frame& fr, const TestClientPicture& p) {
        if (fr.header.pictureWidth != 320)
            return false;
        sawKey = sawKey || fr.header.frameType == PO_MEDIA_FRAME_VP8_KEY;
        return p.width == 320 && p.height == 240;
    }));
    EXPECT_TRUE(sawKey);

    EXPECT_TRUE(client.End());
    EXPECT_TRUE(m_server.Running());
}

INSTANTIATE_TEST_SUITE_P(Links, DesktopControlLink, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tcp" : "Udp"; });

// A client smaller than the screen gets the screen scaled to its size: the
// decoded picture matches the screen's pattern averaged over 2 x 2 blocks.
TEST_F(DesktopControl, ScaledPictureMatchesTheScreenAtTheClientSize)
{
    const int W = 1280, H = 720, CW = 640, CH = 360;
    StartServer(W, H);
    std::vector<uint32_t> screen(static_cast<size_t>(W) * H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            screen[static_cast<size_t>(y) * W + x] = XvfbPatternPixel(x, y);
    ASSERT_TRUE(m_x.Draw(0, 0, W, H, screen.data()));
    std::vector<uint8_t> luma(static_cast<size_t>(CW) * CH);
    for (int y = 0; y < CH; y++)
        for (int x = 0; x < CW; x++) {
            int sum = 0;
            for (int dy = 0; dy < 2; dy++)
                for (int dx = 0; dx < 2; dx++)
                    sum += lumaOf(screen[static_cast<size_t>(2 * y + dy) * W + 2 * x + dx]);
            luma[static_cast<size_t>(y) * CW + x] = static_cast<uint8_t>((sum + 2) / 4);
        }
    std::unique_ptr<CTestClient> connected = Connect(false);
    ASSERT_TRUE(connected);
    std::vector<uint8_t> replyBytes = Start(*connected, CW, CH);
    ASSERT_EQ(replyBytes.size(), 2740u);
    CVp8Decoder decoder;
    double best = 0;
    EXPECT_TRUE(Until(*connected, decoder, [&](const Frame& f, const TestClientPicture& p) {
        if (p.width != CW || p.height != CH || f.header.pictureWidth != CW)
            return false;
        best = std::max(best, lumaPsnr(p, luma));
        return best > 30.0;
    })) << "best PSNR " << best;
}

TEST_F(DesktopControl, MonitorChangeAndResolutionChangeReachTheClientAndTheModeComesBack)
{
    StartServer(1280, 480);
    ASSERT_TRUE(m_x.AddMode(640, 480));
    ASSERT_TRUE(m_x.SetMonitor("LEFT", 0, 0, 640, 480, "screen"));
    ASSERT_TRUE(m_x.SetMonitor("RIGHT", 640, 0, 640, 480));
    ASSERT_TRUE(m_x.Fill(0, 0, 640, 480, XvfbRgb(0, 0, 0)));
    ASSERT_TRUE(m_x.Fill(640, 0, 640, 480, XvfbRgb(255, 255, 255)));
    std::unique_ptr<CTestClient> connected = Connect();
    ASSERT_TRUE(connected);
    CTestClient& client = *connected;
    std::vector<uint8_t> replyBytes = Start(client, 320, 240);
    ASSERT_EQ(replyBytes.size(), 2740u);
    PO_MONITOR_ENTRY second;
    memcpy(&second, replyBytes.data() + 20 + 340, sizeof second);
    EXPECT_EQ(second.valid, 1);
    EXPECT_EQ(second.x, 640.0f);

    CVp8Decoder decoder;
    ASSERT_TRUE(Until(client, decoder, [](const Frame&, const TestClientPicture& p) {
        return meanLuma(p, 0, 0, p.width, p.height) < 30;
    }));
    PO_MONITOR_CHANGE monitor{0, 1};
    ASSERT_TRUE(client.Send(MONITOR_CHANGE, &monitor, sizeof monitor));
    EXPECT_TRUE(Until(client, decoder, [](const Frame& fr, const TestClientPicture& p) {
        return fr.header.screenRect[0] == 640.0f && meanLuma(p, 0, 0, p.width, p.height) > 225;
    }));

    // Back to the first monitor, then its mode switched to 640 x 480.
    monitor.index = 0;
    ASSERT_TRUE(client.Send(MONITOR_CHANGE, &monitor, sizeof monitor));
    ASSERT_TRUE(m_x.DeleteMonitor("LEFT"));
    ASSERT_TRUE(m_x.DeleteMonitor("RIGHT"));
    PO_RESOLUTION_CHANGE resolution{0, 640, 480};
    ASSERT_TRUE(client.Send(RESOLUTION_CHANGE, &resolution, sizeof resolution));
    EXPECT_TRUE(Support_WaitFor([&] { return CurrentWidth() == 640; }, 10000));
    EXPECT_TRUE(Until(client, decoder, [](const Frame& fr, const TestClientPicture&) {
        return fr.header.screenRect[2] == 640.0f && fr.header.screenRect[0] == 0.0f;
    }));
    EXPECT_TRUE(client.End());
    EXPECT_TRUE(Support_WaitFor([&] { return CurrentWidth() == 1280; }, 10000));
}

// Every session end: the server stops the channel, switches the mode back,
// opens a fresh endpoint, and the next client streams at once.
TEST_F(DesktopControl, SessionEndsRestoreTheModeAndServeTheNextClient)
{
    StartServer(800, 600);
    ASSERT_TRUE(m_x.AddMode(640, 480));
    enum End { BY_END, BY_LOGOUT, BY_VANISHING };
    for (End end : {BY_END, BY_LOGOUT, BY_VANISHING}) {
        SCOPED_TRACE("end " + std::to_string(end));
        std::unique_ptr<CTestClient> connected = Connect();
        ASSERT_TRUE(connected);
        CTestClient& client = *connected;
        ASSERT_EQ(Start(client, 320, 240).size(), 2740u);
        CVp8Decoder decoder;
        Frame f;
        TestClientPicture pic;
        ASSERT_TRUE(Next(client, decoder, &f, &pic));
        EXPECT_EQ(f.header.frameType, PO_MEDIA_FRAME_VP8_KEY);
        PO_RESOLUTION_CHANGE resolution{0, 640, 480};
        ASSERT_TRUE(client.Send(RESOLUTION_CHANGE, &resolution, sizeof resolution));
        ASSERT_TRUE(Support_WaitFor([&] { return CurrentWidth() == 640; }, 10000));
        if (end == BY_END)
            client.End();
        else if (end == BY_LOGOUT)
            client.Send(SESSIONLOGOUT);
        else
            client.Vanish(); // the TCP fallback reports STREAMING_ERROR
        EXPECT_TRUE(Support_WaitFor([&] { return CurrentWidth() == 800; }, 10000));
    }
    // The next client after the last end.
    std::unique_ptr<CTestClient> connected = Connect();
    ASSERT_TRUE(connected);
    CTestClient& next = *connected;
    ASSERT_EQ(Start(next, 320, 240).size(), 2740u);
    CVp8Decoder decoder;
    Frame f;
    TestClientPicture pic;
    ASSERT_TRUE(Next(next, decoder, &f, &pic));
    EXPECT_EQ(f.header.frameType, PO_MEDIA_FRAME_VP8_KEY);
    EXPECT_TRUE(m_server.Running());
}

// A client that goes silent over UDP: after the transport's 10 s the session
// times out, the mode comes back, and the next client streams at once.
TEST_F(DesktopControl, SilentClientTimesOutAndTheNextIsServed)
{
    StartServer(800, 600);
    ASSERT_TRUE(m_x.AddMode(640, 480));
    {
        std::unique_ptr<CTestClient> connected = Connect(false);
        ASSERT_TRUE(connected);
        CTestClient& client = *connected;
        ASSERT_EQ(Start(client, 320, 240).size(), 2740u);
        CVp8Decoder decoder;
        Frame f;
        TestClientPicture pic;
        ASSERT_TRUE(Next(client, decoder, &f, &pic));
        PO_RESOLUTION_CHANGE resolution{0, 640, 480};
        ASSERT_TRUE(client.Send(RESOLUTION_CHANGE, &resolution, sizeof resolution));
        ASSERT_TRUE(Support_WaitFor([&] { return CurrentWidth() == 640; }, 10000));
        client.Vanish();
    }
    EXPECT_TRUE(Support_WaitFor([&] { return CurrentWidth() == 800; }, 15000));
    std::unique_ptr<CTestClient> connected = Connect(false);
    ASSERT_TRUE(connected);
    ASSERT_EQ(Start(*connected, 320, 240).size(), 2740u);
    CVp8Decoder decoder;
    Frame f;
    TestClientPicture pic;
    ASSERT_TRUE(Next(*connected, decoder, &f, &pic));
    EXPECT_EQ(f.header.frameType, PO_MEDIA_FRAME_VP8_KEY);
}

// Fifty clients that connect, stream and vanish: each is served, the server
// never hangs, and its memory does not grow with the sessions. The resident
// size is taken once each client is in (no channel yet); the allocator
// keeps some freed blocks now and then, so the lowest value of ten cycles
// is the measure. The server bounds its heap itself (few malloc arenas,
// picture-sized blocks kept out of the heap): nothing here tunes it.
TEST_F(DesktopControl, FiftyClientsConnectStreamAndVanish)
{
    StartServer(640, 480);
    long early = 1L << 40, late = 1L << 40;
    for (int cycle = 1; cycle <= 50; cycle++) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        std::unique_ptr<CTestClient> connected = Connect();
        ASSERT_TRUE(connected);
        CTestClient& client = *connected;
        long rss = Support_ResidentKb(m_server.Pid());
        if (cycle > 10 && cycle <= 20)
            early = std::min(early, rss);
        if (cycle > 40)
            late = std::min(late, rss);
        ASSERT_EQ(Start(client, 160, 120).size(), 2740u);
        CVp8Decoder decoder;
        Frame f;
        TestClientPicture pic;
        ASSERT_TRUE(Next(client, decoder, &f, &pic));
        EXPECT_EQ(f.header.frameType, PO_MEDIA_FRAME_VP8_KEY);
        client.Vanish();
    }
    EXPECT_TRUE(m_server.Running());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers hold freed memory back on purpose: the resident size
    // says nothing here (the in-process sessions run under LeakSanitizer).
#else
    EXPECT_LT(late - early, 2048) << early << " kB in cycles 11-20, " << late << " kB in cycles 41-50";
#endif
    RecordProperty("rss_cycles_11_20_kb", std::to_string(early));
    RecordProperty("rss_cycles_41_50_kb", std::to_string(late));
}

} // namespace
