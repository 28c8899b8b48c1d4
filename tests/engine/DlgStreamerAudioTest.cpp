// The desktop audio stream beside the session, with real streams on a
// private PulseAudio server and the fake endpoint: AUDIO_CONFIG racing a
// session end, the audio restart racing a network reset, and a stream that
// comes up after the desktop started. The audio links are the real calls,
// each with a hook where a test holds the call at the racy point.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "PoAudioStream.h"
#include "PoConf.h"
#include "StreamerHarness.h"
#include "support/ConfigHome.h"
#include "support/PulseServer.h"
#include "support/SoundTools.h"
#include "support/Subprocess.h"

using namespace streamer_test;

namespace {

// Hooks run on the calling thread, at the start of the call they belong to.
struct AudioHooks {
    std::function<void(void* endpoint)> init;    // before the stream is made
    std::function<void()> headerSend;            // before the stream is read
    std::atomic<void*> inHeaderSend{nullptr};    // the stream of a headerSend under way
    std::atomic<int> releasedDuringCall{0};      // streams released while a call on them ran
    std::atomic<int> made{0}, released{0}, starts{0}, headerSends{0};

    void Reset()
    {
        init = nullptr;
        headerSend = nullptr;
        inHeaderSend = nullptr;
        releasedDuringCall = made = released = starts = headerSends = 0;
    }
};

AudioHooks& hooks()
{
    static AudioHooks h;
    return h;
}

CPoStream* streamOf(void* s)
{
    return static_cast<CPoStream*>(s);
}

PO_STREAMER_AUDIO hookedAudio()
{
    PO_STREAMER_AUDIO a{};
    a.init = [](void* endpoint, void (*restart)(void*), int autoFix) -> void* {
        if (hooks().init)
            hooks().init(endpoint);
        void* stream = PoAudio_StreamingInit(endpoint, restart, autoFix);
        if (stream)
            hooks().made++;
        return stream;
    };
    a.resetNetwork = [](void* s, void* endpoint) { PoAudio_StreamingResetNetwork(streamOf(s), endpoint); };
    a.start = [](void* s, int autoMute) {
        PoAudio_StreamingStart(streamOf(s), autoMute != 0);
        hooks().starts++;
    };
    a.release = [](void* s) {
        if (hooks().inHeaderSend.load() == s)
            hooks().releasedDuringCall++;
        PoAudio_StreamingRelease(streamOf(s));
        hooks().released++;
    };
    a.setSilentDataFill = PoAudio_SetSilentDataFill;
    a.headerSend = [](void* s, int changed) {
        hooks().inHeaderSend = s;
        if (hooks().headerSend)
            hooks().headerSend();
        PoAudio_StreamingHeaderSend(streamOf(s), changed != 0);
        hooks().inHeaderSend = nullptr;
        hooks().headerSends++;
    };
    return a;
}

// The stream sends through the controller's endpoint facade, the fake one.
void sendThroughTheFakeEndpoint()
{
    PO_AUDIO_LINKS links{};
    links.send = [](void* e, unsigned short command, void* data, int length, int threshold) {
        return DlgStreamer_GetLinks().network.send(e, command, data, length, threshold);
    };
    links.sendUrgent = [](void* e, unsigned short command, void* data, int length) {
        return DlgStreamer_GetLinks().network.send(e, command, data, length, 0);
    };
    PoAudio_SetLinks(links);
}

// How long a hooked call waits for what the old code let happen meanwhile;
// the fixed code never lets it happen, so the call goes on after this.
constexpr int kHoldMs = 1500;

class AudioBesideSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        PoConf_Reset();
        g_bServerStreamingOff = 0;
        g_bIsStreaming = 0;
        PoAudio_SetSilentDataFill(0);
        hooks().Reset();
        if (!m_pulse.Start())
            GTEST_SKIP() << "no pulseaudio";
        std::string tone = m_dir / "tone.wav";
        ASSERT_TRUE(Support_WriteToneWav(tone, 1000, 60, 0.5));
        m_player = Support_PlayFile(tone);
        ASSERT_GT(m_player, 0);
        PoCapture_SetScreenSourceFactory(FixedSizeSource::Make);
        PO_STREAMER_LINKS links = DlgStreamer_GetLinks();
        links.audio = hookedAudio();
        links.app.autoMute = [] { return 0; };
        DlgStreamer_SetLinks(links);
        sendThroughTheFakeEndpoint();
    }
    void TearDown() override
    {
        m_fixture.Destroy();
        PoCapture_SetScreenSourceFactory(nullptr);
        PoAudio_SetLinks(PO_AUDIO_LINKS{});
        PoAudio_SetSilentDataFill(0);
        hooks().Reset();
        g_bIsStreaming = 0;
        if (m_player > 0)
            Support_Stop(m_player);
        PoConf_Reset();
    }

    PO_STREAMING_START_REPLY StartDesktop()
    {
        size_t before = m_net.Count(STREAMING_START_REPLY);
        PO_STREAMING_START_REQUEST r = StartRequest(PO_CHANNEL_DESKTOP, 64, 48);
        Post(STREAMING_START, &r, sizeof r);
        EXPECT_TRUE(m_net.WaitCount(STREAMING_START_REPLY, before + 1));
        std::vector<Sent> replies = m_net.Of(STREAMING_START_REPLY);
        return replies.size() > before ? ReplyOf(replies.back()) : PO_STREAMING_START_REPLY{};
    }

    // Messages of a command that went out on one endpoint.
    size_t CountOn(uint16_t command, int endpoint)
    {
        size_t n = 0;
        for (const Sent& s : m_net.Of(command))
            n += s.endpoint == endpoint;
        return n;
    }

    ScopedConfigHome m_home;
    CPulseServer m_pulse;
    CTempDir m_dir;
    pid_t m_player = -1;
    FakeNetwork m_net;
    StreamerFixture m_fixture{m_net};
};

// The client's AUDIO_CONFIG is answered on a transport thread while the
// session ends on the restart thread: the stream is not released under the
// call (the asan build would report the use after free).
TEST_F(AudioBesideSession, AudioConfigDuringASessionEndKeepsTheStreamAlive)
{
    CDlgStreamer* c = m_fixture.Create();
    ASSERT_EQ(hooks().made.load(), 1);
    ASSERT_EQ(StartDesktop().result, 1);
    ASSERT_TRUE(m_net.WaitCount(AUDIO_FRAME, 3));

    std::atomic<bool> entered{false};
    hooks().headerSend = [&] {
        entered = true;
        FakeNetwork::WaitFor([] { return hooks().released.load() > 0; }, kHoldMs);
    };
    std::thread transport([c] { c->SendAudioConfig(); });
    ASSERT_TRUE(FakeNetwork::WaitFor([&] { return entered.load(); }));
    c->DisableEndpoint();
    Post(STREAMING_END);
    Post(STREAMING_END);
    transport.join();
    ASSERT_TRUE(FakeNetwork::WaitFor([&] { return m_net.Opened() == 2 && g_bIsNetworkRelease == 0; }));
    EXPECT_EQ(hooks().releasedDuringCall.load(), 0);
    EXPECT_EQ(hooks().released.load(), 1);

    // The next session's AUDIO_CONFIG is answered by the fresh stream.
    hooks().headerSend = nullptr;
    c->SendAudioConfig();
    EXPECT_EQ(CountOn(AUDIO_CONFIG_REPLY, 2), 1u);
    EXPECT_EQ(m_net.UseAfterRelease(), 0);
}

// The audio restart makes its stream on the endpoint while a network reset
// replaces it: the endpoint stays until the stream is installed, and the
// stream then follows the reset to the new endpoint.
TEST_F(AudioBesideSession, AudioRestartDuringANetworkResetFollowsTheNewEndpoint)
{
    CDlgStreamer* c = m_fixture.Create();
    ASSERT_EQ(hooks().made.load(), 1);
    g_bIsStreaming = 1;

    std::atomic<void*> handed{nullptr};
    hooks().init = [&](void* endpoint) {
        if (handed.exchange(endpoint))
            return; // only the restart's call waits
        FakeNetwork::WaitFor(
            [&] {
                return static_cast<FakeEndpoint*>(endpoint)->released.load() && m_net.Opened() == 2 &&
                       hooks().made.load() == 2;
            },
            kHoldMs);
    };
    RestartAudioCpatureAndStreaming(nullptr);
    ASSERT_TRUE(FakeNetwork::WaitFor([&] { return handed.load() != nullptr; }));
    Post(RESET_NETWORK);
    // A session was authenticated when the new stream came: it started.
    EXPECT_TRUE(FakeNetwork::WaitFor([] { return hooks().starts.load() == 1; }));

    // AUDIO_CONFIG on the new endpoint is answered there, once the reset has
    // moved the stream over, and nothing goes to the old one.
    EXPECT_TRUE(FakeNetwork::WaitFor([&] {
        c->SendAudioConfig();
        return CountOn(AUDIO_CONFIG_REPLY, 2) > 0 || m_net.UseAfterRelease() > 0;
    }));
    EXPECT_EQ(m_net.UseAfterRelease(), 0);
    EXPECT_EQ(m_net.Opened(), 2);
    EXPECT_EQ(hooks().made.load(), 2);
    EXPECT_EQ(hooks().released.load(), 1);
}

// A desktop started in the moment after the endpoint opened, before the
// audio stream was there: the stream joins the session when it comes up,
// with AUDIO_CONFIG_CHANGED, and the sound goes out.
TEST_F(AudioBesideSession, AStreamThatComesUpAfterTheDesktopStartedJoinsIt)
{
    std::atomic<bool> entered{false};
    hooks().init = [&](void*) {
        entered = true;
        EXPECT_TRUE(m_net.WaitCount(STREAMING_START_REPLY, 1));
    };
    std::thread start([this] { m_fixture.Create(); });
    ASSERT_TRUE(FakeNetwork::WaitFor([&] { return entered.load(); }));
    PO_STREAMING_START_REQUEST r = StartRequest(PO_CHANNEL_DESKTOP, 64, 48);
    Post(STREAMING_START, &r, sizeof r);
    start.join();
    ASSERT_EQ(ReplyOf(m_net.Of(STREAMING_START_REPLY)[0]).result, 1);

    EXPECT_TRUE(m_net.WaitCount(AUDIO_CONFIG_CHANGED, 1));
    ASSERT_TRUE(m_net.WaitCount(AUDIO_FRAME, 10));
    // Configuration first, then the frames, all on the session's endpoint.
    EXPECT_LT(m_net.Of(AUDIO_CONFIG_CHANGED)[0].when, m_net.Of(AUDIO_FRAME)[0].when);
    EXPECT_EQ(CountOn(AUDIO_FRAME, 1), m_net.Count(AUDIO_FRAME));
    EXPECT_EQ(hooks().starts.load(), 1);

    // A stream that is there already starts with the desktop, as always.
    PO_CHANNEL_PAYLOAD stop{0};
    Post(STREAMING_STOP, &stop, sizeof stop);
    ASSERT_TRUE(FakeNetwork::WaitFor([&] { return !m_fixture.controller->IsStarted(0); }));
    ASSERT_EQ(StartDesktop().result, 1);
    EXPECT_TRUE(FakeNetwork::WaitFor([] { return hooks().starts.load() == 2; }));
    EXPECT_EQ(m_net.Count(AUDIO_CONFIG_CHANGED), 1u);
}

} // namespace
