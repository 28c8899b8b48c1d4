// The desktop's sound at the test client: the real RavlonMac on a private
// Xvfb and a private PulseAudio server with a tone playing into the output.
// AUDIO_FRAME at about 50 a second decodes back to the tone; AUDIO_CONFIG is
// answered; a desktop started the moment the server listens gets the sound
// too; automatic mute moves the output to the server's own sink for the
// session and back after every kind of end; without a sound server the
// desktop streams silently and the session ends as always.
#include "AudioDecoder.h"
#include "RavlonMacProcess.h"
#include "TestClient.h"

#include "PoClock.h"
#include "PoNetCommand.h"
#include "PoUtils.h"
#include "support/PulseServer.h"
#include "support/SoundTools.h"
#include "support/WaitFor.h"
#include "support/Xvfb.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kCode = "e2e-audio-code";
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

class AudioSession : public ::testing::Test {
protected:
    // A display, a sound server (unless noSound) with a tone playing, and
    // the server with "AutoMute" autoMute; waitForStart: until it has logged
    // its start.
    void Begin(int autoMute, bool sound = true, bool waitForStart = true)
    {
        ASSERT_TRUE(m_display.Start(640, 360));
        if (sound) {
            if (!m_pulse.Start())
                GTEST_SKIP() << "no pulseaudio";
            std::string tone = m_dir / "tone.wav";
            ASSERT_TRUE(Support_WriteToneWav(tone, 1000, 120, 0.5));
            m_player = Support_PlayFile(tone);
            ASSERT_GT(m_player, 0);
            m_server.AddEnvironment(std::string("PULSE_SERVER=unix:") + getenv("XDG_RUNTIME_DIR") + "/pulse/native");
        } else {
            m_server.AddEnvironment("PULSE_SERVER=unix:" + m_dir / "no-server");
        }
        m_port = Support_FreeLoopbackPort();
        m_server.Prepare(m_port, kCode);
        m_server.SetDisplay(m_display.Name());
        m_server.SetInt("AutoMute", autoMute);
        ASSERT_TRUE(m_server.Start());
        if (waitForStart) {
            ASSERT_TRUE(m_server.WaitForLog("RavlonMac build:", 10000));
        }
    }

    void TearDown() override
    {
        if (HasFailure())
            fprintf(stderr, "RavlonMac's log:\n%s\n", m_server.Log().c_str());
        if (m_player > 0)
            Support_Stop(m_player);
    }

    std::unique_ptr<CTestClient> Connect(int deadlineMs = 15000)
    {
        std::unique_ptr<CTestClient> client;
        bool ok = Support_WaitFor(
            [&] {
                client = std::make_unique<CTestClient>();
                return client->ConnectUdp(kLoopback, static_cast<uint16_t>(m_port)) && client->OpenSession(1000);
            },
            deadlineMs);
        if (!ok || client->Authenticate(kCode, 5000) != 1)
            return nullptr;
        return client;
    }

    // The desktop channel; with sound, once the server's audio stream exists
    // (it is made after the endpoint opens, and AUDIO_CONFIG is answered
    // only from then on), with its AUDIO_CONFIG_REPLY in *config.
    std::unique_ptr<CTestClient> StartDesktop(TestClientMessage* config = nullptr)
    {
        auto client = Connect();
        if (client && config &&
            !Support_WaitFor(
                [&] { return client->Send(AUDIO_CONFIG) && client->WaitFor(AUDIO_CONFIG_REPLY, 1000, config); },
                30000))
            return nullptr;
        PO_STREAMING_START_REPLY reply;
        if (!client || !client->StartStream(PO_CHANNEL_DESKTOP, 320, 180, &reply, 10000) || reply.result != 1)
            return nullptr;
        return client;
    }

    // What the output sink's monitor carries for about a second: the level.
    double OutputLevel()
    {
        std::string raw = m_dir / "out.raw";
        int fd = open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        SpawnOptions options;
        options.stdoutFd = fd;
        pid_t rec = Support_Spawn({"parec", "--device=vsink.monitor", "--format=s16le", "--rate=48000",
                                   "--channels=2", "--raw"},
                                  options);
        close(fd);
        std::vector<int16_t> pcm;
        Support_WaitFor(
            [&] {
                FILE* f = fopen(raw.c_str(), "rb");
                if (!f)
                    return false;
                pcm.assign(96000, 0);
                size_t n = fread(pcm.data(), 2, pcm.size(), f);
                fclose(f);
                return n == pcm.size();
            },
            20000);
        Support_Stop(rec);
        return Support_MeasureTone(pcm, 48000).level;
    }

    XvfbServer m_display;
    CPulseServer m_pulse;
    CTempDir m_dir;
    CRavlonMacProcess m_server;
    pid_t m_player = -1;
    int m_port = 0;
};

bool isOurSink(const std::string& name)
{
    return name.rfind("ravlonmac_mute_", 0) == 0;
}

// Whether a UDP socket of this machine is bound to the port.
bool udpPortBound(int port)
{
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            fields >> slot >> local;
            size_t colon = local.rfind(':');
            if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
                return true;
        }
    }
    return false;
}

} // namespace

TEST_F(AudioSession, ToneReachesTheClientAsAudioFrames)
{
    Begin(0);
    if (IsSkipped())
        return;
    TestClientMessage config;
    auto client = StartDesktop(&config);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(config.data.size(), 28u);
    int32_t fields[7];
    memcpy(fields, config.data.data(), sizeof(fields));
    EXPECT_EQ(std::vector<int32_t>(fields, fields + 7), (std::vector<int32_t>{48000, 2, 16, 960, 5, 96000, 0}));

    // The first frame, then the pace over four seconds.
    TestClientMessage frame;
    ASSERT_TRUE(client->WaitFor(AUDIO_FRAME, 20000, &frame));
    size_t first = client->Count(AUDIO_FRAME);
    uint64_t start = PoClock_NowMs();
    ASSERT_TRUE(Support_WaitFor([&] { return PoClock_NowMs() - start >= 4000; }, 10000));
    double perSecond = double(client->Count(AUDIO_FRAME) - first) * 1000.0 / double(PoClock_NowMs() - start);
    EXPECT_GT(perSecond, 35.0);
    EXPECT_LT(perSecond, 65.0);

    CAudioDecoder decoder(fields[0], fields[3], fields[1]);
    ASSERT_TRUE(decoder.Ok());
    std::vector<int16_t> pcm;
    int frames = 0;
    for (const TestClientMessage& m : client->Take()) {
        if (m.command != AUDIO_FRAME)
            continue;
        ASSERT_GT(m.data.size(), sizeof(PO_MEDIA_FRAME_HEADER));
        std::vector<uint8_t> header(m.data.begin(), m.data.begin() + 106), expected(106, 0);
        expected[64] = 8;
        expected[69] = 1;
        EXPECT_EQ(header, expected);
        ASSERT_EQ(decoder.Decode(m.data.data() + 106, int(m.data.size() - 106), &pcm), 960);
        ++frames;
    }
    ASSERT_GE(frames, 100);
    pcm.erase(pcm.begin(), pcm.begin() + 10 * 960 * 2);
    Support_TrimLeadingSilence(&pcm);
    ASSERT_GE(pcm.size(), 48000u);
    ToneMeasure tone = Support_MeasureTone(pcm, 48000);
    EXPECT_NEAR(tone.frequency, 1000, 20);
    EXPECT_NEAR(tone.level, 0.5 / std::sqrt(2.0), 0.07);

    // Without automatic mute the user's sink is never touched.
    EXPECT_EQ(Support_PulseDefaultSink(), "vsink");
    EXPECT_GT(OutputLevel(), 0.3);
    EXPECT_TRUE(client->End());
    client->Flush(2000);
    EXPECT_TRUE(Connect() != nullptr);
    EXPECT_EQ(Support_PulseDefaultSink(), "vsink");
}

// The client asks for the desktop as soon as the server's port is open,
// while the sound server hangs for a second, so that the server's audio
// stream comes up only after the desktop started: the stream joins the
// session (with AUDIO_CONFIG_CHANGED, the AUDIO_CONFIG sent before it being
// unanswered), and the tone reaches the client.
TEST_F(AudioSession, ADesktopStartedAsThePortOpensGetsTheSound)
{
    Begin(0, true, false);
    if (IsSkipped())
        return;
    ASSERT_TRUE(Support_WaitFor([&] { return udpPortBound(m_port); }, 20000));
    m_pulse.Pause();
    std::jthread hang([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        m_pulse.Resume();
    });
    auto client = Connect();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->Send(AUDIO_CONFIG));
    PO_STREAMING_START_REPLY reply;
    ASSERT_TRUE(client->StartStream(PO_CHANNEL_DESKTOP, 320, 180, &reply, 10000));
    ASSERT_EQ(reply.result, 1);

    TestClientMessage frame, config;
    ASSERT_TRUE(client->WaitFor(AUDIO_FRAME, 20000, &frame));
    ASSERT_TRUE(Support_WaitFor(
        [&] {
            return client->WaitFor(AUDIO_CONFIG_REPLY, 1, &config) ||
                   client->WaitFor(AUDIO_CONFIG_CHANGED, 1, &config);
        },
        5000));
    ASSERT_EQ(config.data.size(), 28u);
    int32_t fields[7];
    memcpy(fields, config.data.data(), sizeof(fields));
    EXPECT_EQ(std::vector<int32_t>(fields, fields + 7), (std::vector<int32_t>{48000, 2, 16, 960, 5, 96000, 0}));

    CAudioDecoder decoder(fields[0], fields[3], fields[1]);
    ASSERT_TRUE(decoder.Ok());
    std::vector<int16_t> pcm;
    while (pcm.size() < size_t(3 * 48000 * 2) && client->WaitFor(AUDIO_FRAME, 20000, &frame)) {
        ASSERT_GT(frame.data.size(), sizeof(PO_MEDIA_FRAME_HEADER));
        ASSERT_EQ(decoder.Decode(frame.data.data() + 106, int(frame.data.size() - 106), &pcm), 960);
    }
    ASSERT_EQ(pcm.size(), size_t(3 * 48000 * 2));
    pcm.erase(pcm.begin(), pcm.begin() + 10 * 960 * 2);
    Support_TrimLeadingSilence(&pcm);
    ASSERT_GE(pcm.size(), 48000u);
    ToneMeasure tone = Support_MeasureTone(pcm, 48000);
    EXPECT_NEAR(tone.frequency, 1000, 20);
    EXPECT_NEAR(tone.level, 0.5 / std::sqrt(2.0), 0.07);
}

enum class End { Streaming, Logout, Timeout, Killed };

class AutoMute : public AudioSession, public ::testing::WithParamInterface<End> {};

TEST_P(AutoMute, OutputIsOursDuringTheSessionAndTheUsersAfter)
{
    Begin(1);
    if (IsSkipped())
        return;
    TestClientMessage config;
    auto client = StartDesktop(&config);
    ASSERT_NE(client, nullptr);
    TestClientMessage frame;
    ASSERT_TRUE(client->WaitFor(AUDIO_FRAME, 20000, &frame));
    EXPECT_TRUE(isOurSink(Support_PulseDefaultSink())) << Support_PulseDefaultSink();
    // The user hears nothing: the user's sink is silent while the tone plays.
    EXPECT_LT(OutputLevel(), 0.01);
    size_t before = client->Count(AUDIO_FRAME);
    ASSERT_TRUE(Support_WaitFor([&] { return client->Count(AUDIO_FRAME) >= before + 50; }, 20000));

    switch (GetParam()) {
    case End::Streaming:
        EXPECT_TRUE(client->End());
        client->Flush(2000);
        break;
    case End::Logout:
        client->Send(SESSIONLOGOUT);
        client->Flush(2000);
        client->Vanish();
        break;
    case End::Timeout:
        client->Freeze();
        break;
    case End::Killed:
        // The process ends without undoing the move; its next run does.
        EXPECT_NE(m_server.Signal(SIGKILL, 20000), -1);
        EXPECT_TRUE(isOurSink(Support_PulseDefaultSink()));
        ASSERT_TRUE(m_server.Start());
        break;
    }
    EXPECT_TRUE(Support_WaitFor([] { return Support_PulseDefaultSink() == "vsink"; }, 30000))
        << Support_PulseDefaultSink();
    EXPECT_EQ(Support_Pactl({"list", "short", "sinks"}).find("ravlonmac_mute_"), std::string::npos);
    EXPECT_GT(OutputLevel(), 0.3);
}

std::string endName(const ::testing::TestParamInfo<End>& info)
{
    const char* names[] = {"StreamingEnd", "Logout", "Timeout", "Killed"};
    return names[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryEnd, AutoMute, ::testing::Values(End::Streaming, End::Logout, End::Timeout, End::Killed),
                         endName);

TEST_F(AudioSession, WithoutASoundServerTheDesktopStreamsSilently)
{
    Begin(1, false);
    auto client = StartDesktop();
    ASSERT_NE(client, nullptr);
    TestClientMessage frame;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(client->WaitFor(VIDEO_FRAME, 10000, &frame));
    ASSERT_TRUE(client->Send(AUDIO_CONFIG));
    EXPECT_FALSE(client->WaitFor(AUDIO_CONFIG_REPLY, 1000, &frame));
    EXPECT_EQ(client->Count(AUDIO_FRAME), 0u);
    EXPECT_TRUE(client->End());
    client->Flush(2000);
    // The next session is served as soon as the server's endpoint is fresh.
    auto next = Connect(8000);
    EXPECT_NE(next, nullptr);
    EXPECT_TRUE(m_server.Running());
}
