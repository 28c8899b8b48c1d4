// The loopback of the system output on a private PulseAudio server: its
// monitor, the move of our own recording, automatic mute and its undoing,
// and recording from the monitor while the default source is another one.
#include "SoundCapture.h"
#include "SoundLoopback.h"

#include "support/PulseServer.h"
#include "support/SoundTools.h"
#include "support/Subprocess.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

namespace {

// Exercises the loopback and the capture on a private PulseAudio server whose default sink is
// vsink, and skips when that server cannot start. Tests change the server through pactl or the
// loopback functions, then read sinks, streams and defaults back from it instead of relying on
// return values alone. Captured blocks arrive in Recorder::OnBlock, which collects them under a
// lock while the test polls the same samples.
class SoundLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_server.Start())
            GTEST_SKIP() << "no pulseaudio";
    }
    CPulseServer m_server;
    CTempDir m_dir;
};

// Recording of every block the capture hands on.
struct Recorder {
    // Guards the fields below, which OnBlock fills while the test reads them.
    std::mutex lock;
    std::vector<int16_t> samples;
    int blocks = 0;
    int frames = 0;

    // Static, as the capture takes a plain function and a user pointer. That pointer must be a
    // Recorder that lives as long as the capture runs.
    static void OnBlock(const int16_t* frames, int count, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> l(r->lock);
        // count is in frames of two samples each, so a block of 960 frames appends 1920 values.
        r->samples.insert(r->samples.end(), frames, frames + 2 * count);
        ++r->blocks;
        r->frames = count;
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> l(lock);
        return samples.size();
    }
};

} // namespace

TEST(SoundLoopbackNoServer, NothingAnswersAndNothingIsStarted)
{
    CTempDir dir;
    const char* old = getenv("PULSE_SERVER");
    // Copied before setenv changes the environment that old points into.
    std::string kept = old ? old : "";
    setenv("PULSE_SERVER", ("unix:" + dir / "none").c_str(), 1);
    EXPECT_FALSE(SoundLoopback_Available());
    EXPECT_EQ(SoundLoopback_OutputMonitor(), "");
    SoundLoopbackMute mute;
    EXPECT_FALSE(SoundLoopback_Mute(&mute));
    EXPECT_FALSE(mute.moved);
    // With moved still false there is nothing to undo, so this has to be harmless without a server
    // too.
    SoundLoopback_Unmute(&mute);
    if (old)
        setenv("PULSE_SERVER", kept.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
}

TEST_F(SoundLoopbackTest, DefaultSinkMonitorIsTheLoopback)
{
    EXPECT_TRUE(SoundLoopback_Available());
    EXPECT_EQ(SoundLoopback_OutputMonitor(), CPulseServer::MonitorSource());
}

TEST_F(SoundLoopbackTest, MuteMovesTheOutputAndUnmuteBringsItBack)
{
    std::string tone = m_dir / "tone.wav";
    ASSERT_TRUE(Support_WriteToneWav(tone, 1000, 30, 0.3));
    pid_t player = Support_PlayFile(tone);
    ASSERT_GT(player, 0);
    // A tab means that at least one stream is listed. Without this wait Mute could run before the
    // player has connected, and there would be no stream to move.
    ASSERT_TRUE(Support_WaitFor([] { return Support_Pactl({"list", "short", "sink-inputs"}).find('\t') != std::string::npos; }, 10000));

    SoundLoopbackMute mute;
    ASSERT_TRUE(SoundLoopback_Mute(&mute));
    EXPECT_TRUE(mute.moved);
    EXPECT_EQ(mute.previousSink, "vsink");
    EXPECT_EQ(mute.monitor, mute.sink + ".monitor");
    EXPECT_EQ(Support_PulseDefaultSink(), mute.sink);
    EXPECT_EQ(SoundLoopback_OutputMonitor(), mute.monitor);
    // The playing stream went along: it is listed on our sink.
    std::string sinks = Support_Pactl({"list", "short", "sinks"});
    std::string inputs = Support_Pactl({"list", "short", "sink-inputs"});
    size_t at = sinks.find(mute.sink);
    ASSERT_NE(at, std::string::npos);
    // Goes back from the sink's name to the start of its line, or to 0 when it is the first line.
    // The next step keeps the text up to the first tab: "3\tname\t..." leaves the index "3".
    std::string ourIndex = sinks.substr(sinks.rfind('\n', at) == std::string::npos ? 0 : sinks.rfind('\n', at) + 1);
    ourIndex = ourIndex.substr(0, ourIndex.find('\t'));
    // In this list the second field is the index of the sink a stream plays on. The tabs on both
    // sides keep 3 from matching 13 or 30.
    EXPECT_NE(inputs.find("\t" + ourIndex + "\t"), std::string::npos) << inputs;

    // Copied first, as Unmute gets the struct by pointer and may change it.
    std::string sink = mute.sink;
    SoundLoopback_Unmute(&mute);
    EXPECT_FALSE(mute.moved);
    EXPECT_EQ(Support_PulseDefaultSink(), "vsink");
    EXPECT_EQ(Support_Pactl({"list", "short", "sinks"}).find(sink), std::string::npos);
    Support_Stop(player);
}

TEST_F(SoundLoopbackTest, UnmuteOfAnUnmovedOutputTouchesNothing)
{
    ASSERT_FALSE(Support_Pactl({"load-module", "module-null-sink", "sink_name=other"}).empty());
    // pactl prints nothing when this succeeds, so empty output counts as a failure only if the
    // default sink did not change either.
    ASSERT_FALSE(Support_Pactl({"set-default-sink", "other"}).empty() && Support_PulseDefaultSink() != "other");
    SoundLoopbackMute mute;
    // A previous sink is named but no move took place. Unmute must go by moved, or the default
    // would jump from other to vsink.
    mute.previousSink = "vsink";
    SoundLoopback_Unmute(&mute);
    EXPECT_EQ(Support_PulseDefaultSink(), "other");
}

TEST_F(SoundLoopbackTest, CaptureRecordsTheOutputNeverTheDefaultSource)
{
    // A "microphone" at 440 Hz is the default source.
    ASSERT_FALSE(Support_Pactl({"load-module", "module-sine-source", "source_name=mic", "frequency=440"}).empty());
    Support_Pactl({"set-default-source", "mic"});
    ASSERT_EQ(Support_PulseDefaultSource(), "mic");
    std::string tone = m_dir / "tone.wav";
    // The output plays 1000 Hz against the microphone's 440 Hz, so the measured frequency tells
    // which of them was recorded.
    ASSERT_TRUE(Support_WriteToneWav(tone, 1000, 30, 0.5));
    pid_t player = Support_PlayFile(tone);
    ASSERT_GT(player, 0);
    ASSERT_TRUE(Support_WaitFor([] { return Support_Pactl({"list", "short", "sink-inputs"}).find('\t') != std::string::npos; }, 10000));

    Recorder recorder;
    std::unique_ptr<SoundCapture> capture = SoundCapture_Open(&Recorder::OnBlock, &recorder);
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->SampleRate(), 48000);
    // 960 frames at 48000 Hz are 20 ms.
    EXPECT_EQ(capture->FramesPerBlock(), 960);
    // Names that would change the device string are refused.
    EXPECT_FALSE(capture->Start("vsink.monitor,DEVICE=mic"));
    EXPECT_FALSE(capture->Start(""));
    ASSERT_TRUE(capture->Start(CPulseServer::MonitorSource()));
    // Two seconds of sound, once the tone has begun.
    ASSERT_TRUE(Support_WaitFor(
        [&] {
            // Trimming works on a copy taken under the lock, so the recording itself stays whole
            // while blocks keep arriving.
            std::lock_guard<std::mutex> l(recorder.lock);
            std::vector<int16_t> sound = recorder.samples;
            Support_TrimLeadingSilence(&sound);
            // Two seconds at 48000 frames of two samples are 2 * 96000 = 192000 values.
            return sound.size() >= 2 * 96000;
        },
        30000));
    // Stopped before the lock is taken, since OnBlock needs that lock to finish a block under way.
    capture->Stop();
    std::lock_guard<std::mutex> l(recorder.lock);
    EXPECT_EQ(recorder.frames, 960);
    Support_TrimLeadingSilence(&recorder.samples);
    ToneMeasure m = Support_MeasureTone(recorder.samples, 48000);
    EXPECT_NEAR(m.frequency, 1000, 20);
    // The level of a sine is its amplitude divided by the square root of 2: 0.5 gives about 0.354,
    // so roughly 0.304 to 0.404 passes.
    EXPECT_NEAR(m.level, 0.5 / std::sqrt(2.0), 0.05);
    Support_Stop(player);
}

TEST_F(SoundLoopbackTest, LeftoverOfAnEndedProcessIsUndoneOthersKept)
{
    // pid 1 runs; a reaped child's pid does not.
    pid_t gone = Support_Spawn({"true"});
    ASSERT_GT(gone, 0);
    Support_Stop(gone);
    struct Case {
        long pid;
        bool undone;
    } cases[] = {{long(gone), true}, {1, false}};
    for (const Case& c : cases) {
        // The name ends in the pid of the process that made the sink, which is how a leftover is
        // told from the sink of a running process.
        std::string name = "ravlonmac_mute_" + std::to_string(c.pid);
        // The previous_sink property names the sink to go back to, as the process that knew it has
        // ended.
        ASSERT_FALSE(Support_Pactl({"load-module", "module-null-sink", "sink_name=" + name,
                                    "sink_properties='device.description=RavlonMac ravlonmac.previous_sink=vsink'"})
                         .empty());
        Support_Pactl({"set-default-sink", name});
        ASSERT_EQ(Support_PulseDefaultSink(), name);
        SoundLoopback_RestoreLeftovers();
        EXPECT_EQ(Support_PulseDefaultSink(), c.undone ? "vsink" : name) << c.pid;
        // Both sides are truth values: the sink must be gone exactly when the case expects it to
        // be undone.
        EXPECT_EQ(Support_Pactl({"list", "short", "sinks"}).find(name) == std::string::npos, c.undone) << c.pid;
        // A kept sink is still the default here, so vsink is set again by hand.
        Support_Pactl({"set-default-sink", "vsink"});
    }
}
