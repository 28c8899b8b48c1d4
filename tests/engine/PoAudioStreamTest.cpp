// The desktop audio stream on a private PulseAudio server: a tone played
// into the output comes out as AUDIO_FRAME packets that decode back to it,
// urgent in a desktop session and reliable with the media time while a
// helper channel plays; AUDIO_CONFIG_REPLY; the queue's cut and discard;
// the rate decision and its conversion; release without a server or blocks.
#include "PoAudioStream.h"

#include "AudioDecoder.h"
#include "PoClock.h"
#include "PoNetCommand.h"
#include "PoThread.h"
#include "support/PulseServer.h"
#include "support/SoundTools.h"
#include "support/Subprocess.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// One packet as a link received it. The bytes are a copy made in Record, so they stay readable
// after the stream has reused or freed its own buffer.
struct SentFrame {
    bool urgent;
    uint16_t command;
    std::vector<uint8_t> bytes;
};

// What the stream sent, through the links.
struct Wire {
    // Guards sent: packets are recorded on whichever thread calls a link, while the test thread
    // counts and takes them.
    std::mutex lock;
    std::vector<SentFrame> sent;
    // What the mediaStartTime link reports. It is atomic because the stream reads it without the
    // lock; zero means that no media time is known yet.
    std::atomic<uint32_t> mediaStart{0};

    // The links are plain functions without captures, and mediaStartTime gets no argument at all,
    // so they find the Wire through this static pointer. Hence only one Wire may exist at a time.
    static Wire*& Instance()
    {
        static Wire* w = nullptr;
        return w;
    }
    static void Record(bool urgent, unsigned short command, void* data, int length)
    {
        Wire* w = Instance();
        std::lock_guard<std::mutex> l(w->lock);
        auto* p = static_cast<uint8_t*>(data);
        w->sent.push_back({urgent, command, std::vector<uint8_t>(p, p + length)});
    }
    // The pointer is set before the links are installed; the other way round, an early call could
    // reach Record with a null Instance.
    Wire()
    {
        Instance() = this;
        PO_AUDIO_LINKS links{};
        links.send = [](void*, unsigned short command, void* data, int length, int) {
            Record(false, command, data, length);
            return 1;
        };
        links.sendUrgent = [](void*, unsigned short command, void* data, int length) {
            Record(true, command, data, length);
            return 0;
        };
        links.mediaStartTime = [] { return Instance()->mediaStart.load(); };
        PoAudio_SetLinks(links);
    }
    // Undoes the constructor in reverse: the links go first, then the pointer they depend on.
    ~Wire()
    {
        PoAudio_SetLinks(PO_AUDIO_LINKS{});
        Instance() = nullptr;
    }
    // Counts without removing anything, so it can be polled. Packets already handed out by Take no
    // longer count.
    size_t Count(uint16_t command, bool urgent)
    {
        std::lock_guard<std::mutex> l(lock);
        size_t n = 0;
        for (const SentFrame& f : sent)
            n += f.command == command && f.urgent == urgent;
        return n;
    }
    // Moving the vector out leaves it empty, so a later Count or Take sees only packets sent after
    // this call.
    std::vector<SentFrame> Take()
    {
        std::lock_guard<std::mutex> l(lock);
        return std::move(sent);
    }
};

int g_endpoint; // stands for an endpoint: the stream only passes it on

class AudioStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The setting belongs to no stream, so it would carry over from one test to the next. It
        // is cleared here and again in TearDown, in case a test stops while it is on.
        PoAudio_SetSilentDataFill(0);
        if (!m_server.Start())
            GTEST_SKIP() << "no pulseaudio";
        std::string tone = m_dir / "tone.wav";
        // The frequency of 1000 Hz and the amplitude of 0.5 are what the decoding test measures at
        // the end; change them together.
        ASSERT_TRUE(Support_WriteToneWav(tone, 1000, 60, 0.5));
        m_player = Support_PlayFile(tone);
        ASSERT_GT(m_player, 0);
    }
    void TearDown() override
    {
        PoAudio_SetSilentDataFill(0);
        // TearDown also runs after a skipped or failed SetUp, when m_player is still -1 and there
        // is nothing to stop.
        if (m_player > 0)
            Support_Stop(m_player);
    }

    // Members are destroyed in reverse order, so m_wire takes its links back before the directory
    // and the server disappear.
    CPulseServer m_server;
    CTempDir m_dir;
    Wire m_wire;
    pid_t m_player = -1;
};

// Compares the whole 106-byte header: all bytes must be zero except 64, 69 and the float at 56 to
// 59. A position of 0.0f leaves those four bytes zero too, which is what urgent frames carry.
void expectAudioHeader(const std::vector<uint8_t>& frame, float position)
{
    ASSERT_GT(frame.size(), sizeof(PO_MEDIA_FRAME_HEADER));
    std::vector<uint8_t> expected(sizeof(PO_MEDIA_FRAME_HEADER), 0);
    expected[64] = 8; // frame type: audio
    expected[69] = 1;
    memcpy(&expected[56], &position, sizeof(position));
    EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 106), expected);
}

} // namespace

TEST_F(AudioStreamTest, DesktopFramesAreUrgentAndDecodeToTheTone)
{
    CPoStream* stream = PoAudio_StreamingInit(&g_endpoint, nullptr, 0);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->EncoderRate(), 48000);
    EXPECT_FALSE(stream->Converting());
    PoAudio_StreamingStart(stream, false);
    EXPECT_FALSE(stream->Capture()->Muted());
    // A hundred frames of 960 samples are 96000 samples per channel, two seconds at 48 kHz.
    ASSERT_TRUE(Support_WaitFor([&] { return m_wire.Count(AUDIO_FRAME, true) >= 100; }, 30000));
    PoAudio_StreamingRelease(stream);

    std::vector<SentFrame> sent = m_wire.Take();
    CAudioDecoder decoder(48000, 960, 2);
    ASSERT_TRUE(decoder.Ok());
    std::vector<int16_t> pcm;
    for (const SentFrame& f : sent) {
        ASSERT_TRUE(f.urgent);
        ASSERT_EQ(f.command, AUDIO_FRAME);
        expectAudioHeader(f.bytes, 0.0f);
        // The payload starts right behind the header. Decode must append to pcm and return samples
        // per channel, so a stereo frame adds 1920 values.
        ASSERT_EQ(decoder.Decode(f.bytes.data() + 106, int(f.bytes.size() - 106), &pcm), 960);
    }
    // The first frames carry the codec's start-up; measure the rest.
    pcm.erase(pcm.begin(), pcm.begin() + 10 * 960 * 2);
    // The erase above took 10 frames, 19200 of at least 192000 values. Silence from before the
    // player was heard may still follow, and it would pull the measured level down.
    Support_TrimLeadingSilence(&pcm);
    // Interleaved stereo: 48000 values are half a second.
    ASSERT_GE(pcm.size(), 48000u);
    ToneMeasure m = Support_MeasureTone(pcm, 48000);
    EXPECT_NEAR(m.frequency, 1000, 20);
    // The level is an RMS value: a sine of amplitude 0.5 gives 0.5 / 1.414, about 0.354.
    EXPECT_NEAR(m.level, 0.5 / std::sqrt(2.0), 0.07);
}

TEST_F(AudioStreamTest, HelperChannelFramesWaitForTheMediaTimeAndGoReliably)
{
    CPoStream* stream = PoAudio_StreamingInit(&g_endpoint, nullptr, 0);
    ASSERT_NE(stream, nullptr);
    // Switched on before the start, because the check for an empty wire below counts urgent frames
    // as well.
    PoAudio_SetSilentDataFill(1);
    PoAudio_StreamingStart(stream, false);
    // No media start time yet: frames are made and dropped.
    ASSERT_TRUE(Support_WaitFor([&] { return stream->FramesHandled() >= 10; }, 30000));
    // FramesHandled also counts dropped frames, so the wait above shows that the stream was
    // working while nothing was sent.
    EXPECT_EQ(m_wire.Take().size(), 0u);

    // The media began five seconds ago in tick milliseconds, so a frame sent 200 ms from now
    // should carry a position of about 5.2.
    m_wire.mediaStart = GetTickCount() - 5000;
    ASSERT_TRUE(Support_WaitFor([&] { return m_wire.Count(AUDIO_FRAME, false) >= 10; }, 30000));
    PoAudio_SetSilentDataFill(0);
    // Counted after the switch back, so the wait needs one more urgent frame than were there
    // already. The list is not taken in between, which keeps the reliable frames for the loop
    // below.
    size_t urgentBefore = m_wire.Count(AUDIO_FRAME, true);
    ASSERT_TRUE(Support_WaitFor([&] { return m_wire.Count(AUDIO_FRAME, true) > urgentBefore; }, 30000));
    PoAudio_StreamingRelease(stream);

    float last = 0;
    int reliable = 0;
    for (const SentFrame& f : m_wire.Take()) {
        ASSERT_GT(f.bytes.size(), 106u);
        float position;
        memcpy(&position, &f.bytes[56], sizeof(position));
        if (f.urgent) {
            EXPECT_EQ(position, 0.0f);
            continue;
        }
        ++reliable;
        expectAudioHeader(f.bytes, position);
        EXPECT_GE(position, 5.0f);
        // Equal positions are allowed, since two frames sent within one tick carry the same time.
        EXPECT_GE(position, last);
        last = position;
    }
    EXPECT_GE(reliable, 10);
}

TEST_F(AudioStreamTest, ConfigReplyCarriesTheEncoderSettings)
{
    CPoStream* stream = PoAudio_StreamingInit(&g_endpoint, nullptr, 0);
    ASSERT_NE(stream, nullptr);
    struct Case {
        bool changed;
        uint16_t command;
    } cases[] = {{false, AUDIO_CONFIG_REPLY}, {true, AUDIO_CONFIG_CHANGED}};
    for (const Case& c : cases) {
        // The flag selects only the command; both rounds expect the same payload. The stream is
        // not started, so no audio frame mixes with the single packet.
        EXPECT_EQ(PoAudio_StreamingHeaderSend(stream, c.changed), 1);
        std::vector<SentFrame> sent = m_wire.Take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_FALSE(sent[0].urgent);
        EXPECT_EQ(sent[0].command, c.command);
        ASSERT_EQ(sent[0].bytes.size(), 28u);
        int32_t fields[7];
        memcpy(fields, sent[0].bytes.data(), 28);
        // Seven 32-bit fields make up the 28 bytes. Among them 48000, 2 and 960 match the decoder
        // set up in the first test.
        EXPECT_EQ(std::vector<int32_t>(fields, fields + 7),
                  (std::vector<int32_t>{48000, 2, 16, 960, 5, 96000, 0}));
    }
    // Without an endpoint nothing goes out.
    PoAudio_StreamingResetNetwork(stream, nullptr);
    EXPECT_EQ(PoAudio_StreamingHeaderSend(stream, false), 0);
    EXPECT_TRUE(m_wire.Take().empty());
    PoAudio_StreamingRelease(stream);
    EXPECT_EQ(PoAudio_StreamingHeaderSend(nullptr, false), 0);
}

TEST_F(AudioStreamTest, QueueCutsFramesAcrossBlocksAndDiscardsWhenFull)
{
    CPoStream* stream = PoAudio_StreamingInit(&g_endpoint, nullptr, 0);
    ASSERT_NE(stream, nullptr);
    // Not started: this thread is the only reader. 44.1 kHz blocks of 3528
    // bytes: 12 of them hold 11 whole frames of 3840 bytes.
    std::vector<char> block(3528, 0);
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(stream->OnCaptured(block.data(), unsigned(block.size())), 1);
    // 12 x 3528 = 42336 bytes, and 11 x 3840 = 42240. The remaining 96 bytes stay queued, too few
    // for a frame, so the second call returns 0.
    EXPECT_EQ(stream->SendAudioFrameAll(), 11);
    EXPECT_EQ(stream->SendAudioFrameAll(), 0);
    // Filled to the brim (3 s): the block that does not fit is dropped and
    // everything queued is discarded by the reader.
    std::vector<char> big(CPoStream::kFrameBytes, 0);
    int stored = 0;
    // Runs until the first refusal, and that refused block is what triggers the discard.
    while (stream->OnCaptured(big.data(), unsigned(big.size())) == 1)
        ++stored;
    // Three seconds at 192000 bytes each are 576000 bytes, or 150 frames. The lower bound leaves
    // room for the 96 bytes still queued.
    EXPECT_GE(stored, 140);
    EXPECT_EQ(stream->SendAudioFrameAll(), 0);
    // The queue must take blocks again once the reader has discarded the old ones.
    ASSERT_EQ(stream->OnCaptured(big.data(), unsigned(big.size())), 1);
    EXPECT_EQ(stream->SendAudioFrameAll(), 1);
    // Blocks larger than the whole queue or empty are refused.
    std::vector<char> huge(size_t(4) * 192000, 0);
    // 768000 bytes against a queue of 576000: such a block could not fit even when the queue is
    // empty.
    EXPECT_EQ(stream->OnCaptured(huge.data(), unsigned(huge.size())), 0);
    EXPECT_EQ(stream->OnCaptured(nullptr, 10), 0);
    PoAudio_StreamingRelease(stream);
}

TEST_F(AudioStreamTest, AutoMuteCapturesOurSinkAndRestoresTheDefault)
{
    CPoStream* stream = PoAudio_StreamingInit(&g_endpoint, nullptr, 0);
    ASSERT_NE(stream, nullptr);
    PoAudio_StreamingStart(stream, true);
    EXPECT_TRUE(stream->Capture()->Muted());
    EXPECT_NE(Support_PulseDefaultSink(), "vsink");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the name is left open.
    EXPECT_EQ(Support_PulseDefaultSink().rfind("ravlonmac_mute_", 0), 0u);
    // The tone still reaches the stream, now through our sink.
    ASSERT_TRUE(Support_WaitFor([&] { return m_wire.Count(AUDIO_FRAME, true) >= 30; }, 30000));
    PoAudio_StreamingRelease(stream);
    EXPECT_EQ(Support_PulseDefaultSink(), "vsink");
}

TEST(AudioStreamGone, ReleaseEndsAStreamThatNeverDeliversAtOnce)
{
    // The wait limit would end the process; here it is only noted.
    static std::atomic<int> limitHit{0};
    // The action is a plain function without captures, which is why the flag is static.
    PoThread_SetWaitLimitAction([](const char*) { limitHit = 1; });
    Wire wire;
    // Held by pointer so that the server can be ended in mid-test, after Init has succeeded
    // against it.
    auto server = std::make_unique<CPulseServer>();
    if (!server->Start())
        GTEST_SKIP() << "no pulseaudio";
    CPoStream* stream = PoAudio_StreamingInit(&g_endpoint, nullptr, 0);
    ASSERT_NE(stream, nullptr);
    // The server goes away: the start fails and no block ever comes.
    server.reset();
    PoAudio_StreamingStart(stream, true);
    EXPECT_FALSE(stream->Capture()->Muted());
    PoAudio_StreamingRelease(stream);
    EXPECT_EQ(limitHit.load(), 0);
    EXPECT_TRUE(wire.Take().empty());
    PoThread_SetWaitLimitAction(nullptr);
}

TEST(AudioStreamNoServer, InitGivesNoStream)
{
    CTempDir dir;
    const char* old = getenv("PULSE_SERVER");
    // Copied, because setenv may invalidate the string that getenv returned.
    std::string kept = old ? old : "";
    // The slash binds tighter than the plus: the path is joined first, then prefixed. No socket
    // exists there.
    setenv("PULSE_SERVER", ("unix:" + dir / "none").c_str(), 1);
    EXPECT_EQ(PoAudio_StreamingInit(&g_endpoint, nullptr, 0), nullptr);
    if (old)
        setenv("PULSE_SERVER", kept.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
    // Null streams must be accepted; getting past both calls is the check.
    PoAudio_StreamingStart(nullptr, true);
    PoAudio_StreamingRelease(nullptr);
}

// Only 48000 and 44100 are kept. Any other rate in the table goes to 48000, even 88200, which is
// twice 44100.
TEST(AudioStreamRate, EncoderRateForDeviceRates)
{
    struct Case {
        int device, encoder;
    } cases[] = {{48000, 48000}, {44100, 44100}, {96000, 48000}, {88200, 48000},
                 {192000, 48000}, {32000, 48000}, {22050, 48000}, {8000, 48000}};
    for (const Case& c : cases)
        EXPECT_EQ(PoAudio_StreamRate(c.device), c.encoder) << c.device;
}

TEST(AudioResampler, ConvertsToTheTargetRateKeepingTheTone)
{
    struct Case {
        int from;
    } cases[] = {{96000}, {22050}, {8000}, {192000}};
    for (const Case& c : cases) {
        CPoAudioResampler resampler;
        // A block is 20 ms, for example 441 samples per channel at 22050 Hz, so 100 blocks are two
        // seconds.
        int block = c.from / 50;
        ASSERT_TRUE(resampler.Init(c.from, 48000, block));
        std::vector<int16_t> in(size_t(block) * 2), out;
        // Runs on across blocks to keep the sine's phase continuous; restarting it could add jumps
        // at block borders.
        long t = 0;
        for (int b = 0; b < 100; ++b) {
            for (int i = 0; i < block; ++i, ++t)
                in[size_t(2 * i)] = in[size_t(2 * i + 1)] =
                    int16_t(std::lround(16000 * std::sin(2 * M_PI * 1000.0 * double(t) / c.from)));
            int n = 0;
            // n counts samples per channel, hence 2 * n values. They are copied out before the
            // next Process call.
            const int16_t* p = resampler.Process(in.data(), block, &n);
            out.insert(out.end(), p, p + 2 * n);
        }
        // Two seconds in, about two seconds out (less the filter's delay).
        EXPECT_NEAR(double(out.size() / 2), 96000.0, 1000.0) << c.from;
        // Drops the first 50 ms (2400 stereo pairs), where the filter is still settling.
        out.erase(out.begin(), out.begin() + 4800);
        ToneMeasure m = Support_MeasureTone(out, 48000);
        EXPECT_NEAR(m.frequency, 1000, 10) << c.from;
        EXPECT_NEAR(m.level, 16000 / 32768.0 / std::sqrt(2.0), 0.03) << c.from;
    }
}
