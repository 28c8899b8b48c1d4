// Output volume and mute against a PulseAudio null sink, read back with
// pactl.
#include "SoundController.h"
#include "Volume.h"
#include "support/PulseServer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// Runs pactl with the given arguments and returns what it printed. The result of the run itself is
// dropped, so a failed command reaches the callers only as text without the words they look for.
std::string pactl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    Support_Run(argv, &out, 10000);
    return out;
}

// The sink's volume in raw units of channel 1 (65536 is 100%).
long sinkVolume()
{
    std::string out = pactl({"get-sink-volume", "vsink"});
    // The search starts at "front-left" to pass over earlier colons. If that name is missing, the
    // inner find gives npos, the outer one does too, and the result is -1. stol skips blanks and
    // stops at the first non-digit.
    size_t colon = out.find(':', out.find("front-left"));
    return colon == std::string::npos ? -1 : std::stol(out.substr(colon + 1));
}

bool sinkMuted()
{
    return pactl({"get-sink-mute", "vsink"}).find("yes") != std::string::npos;
}

class SoundControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_pulse.Start())
            GTEST_SKIP() << "no pulseaudio";
        pactl({"set-default-sink", "vsink"});
    }
    void setRaw(double fraction)
    {
        pactl({"set-sink-volume", "vsink", std::to_string(std::lround(fraction * 65536))});
    }

    CPulseServer m_pulse;
    // One controller is shared by all tests of the program, so whatever a test sets on it lasts
    // into the next one.
    SoundController& m_sound = SoundController::sharedSoundController();
};

TEST_F(SoundControllerTest, StepsClampAndMuteBelowTheThreshold)
{
    struct Case {
        double start;
        bool mutedBefore;
        // A step is 1/16 of full volume: 0.5 goes to 0.5625 or 0.4375, 0.95 would reach 1.0125 and
        // stops at 1.0, and 0.05 would fall to -0.0125, which mutes instead of writing a volume.
        void (SoundController::*step)();
        double expected;  // volume afterwards
        bool muted;       // mute afterwards
    } cases[] = {
        {0.5, false, &SoundController::increaseVolume, 0.5625, false},
        {0.5, true, &SoundController::increaseVolume, 0.5625, false},  // a step up unmutes
        {0.95, false, &SoundController::increaseVolume, 1.0, false},   // clamped
        {0.5, false, &SoundController::decreaseVolume, 0.4375, false},
        {0.05, false, &SoundController::decreaseVolume, 0.05, true},   // below 0.001: muted, volume kept
    };
    for (const Case& c : cases) {
        setRaw(c.start);
        pactl({"set-sink-mute", "vsink", c.mutedBefore ? "1" : "0"});
        // This also holds for the case that starts muted: mute does not make the volume read as 0.
        EXPECT_NEAR(m_sound.getHardwareVolume(), c.start, 0.001);
        (m_sound.*c.step)();
        EXPECT_NEAR(sinkVolume() / 65536.0, c.expected, 0.001) << c.start;
        EXPECT_EQ(sinkMuted(), c.muted) << c.start;
    }
    m_sound.setHardwareVolume(-3.0f);
    EXPECT_TRUE(sinkMuted());
    m_sound.setHardwareVolume(7.0f);
    EXPECT_NEAR(sinkVolume() / 65536.0, 1.0, 0.001);
    EXPECT_FALSE(sinkMuted());
    // Above 100% counts as no valid volume.
    setRaw(1.5);
    EXPECT_EQ(m_sound.getHardwareVolume(), 0.0f);
}

TEST_F(SoundControllerTest, ToggleMuteFollowsTheDevicesRealState)
{
    // Set behind the controller's back: a toggle working from a remembered flag would mute again
    // here.
    pactl({"set-sink-mute", "vsink", "1"});  // muted elsewhere
    m_sound.toggleMute();
    EXPECT_FALSE(sinkMuted());
    m_sound.toggleMute();
    EXPECT_TRUE(sinkMuted());
    m_sound.unmuteHardwareVolume();
    EXPECT_FALSE(sinkMuted());
    m_sound.muteHardwareVolume();
    EXPECT_TRUE(sinkMuted());
}

TEST_F(SoundControllerTest, TheDefaultDeviceIsLookedUpAtEveryCall)
{
    pactl({"load-module", "module-null-sink", "sink_name=second"});
    pactl({"set-default-sink", "second"});
    // 0.25 of 65536 is 16384, looked for on the new default sink and ruled out on the old one.
    ASSERT_EQ(PoVolume_Set(0.25f), 0);
    std::string out = pactl({"get-sink-volume", "second"});
    EXPECT_NE(out.find("16384"), std::string::npos) << out;
    EXPECT_NE(sinkVolume(), 16384);
}

TEST(SoundControllerNoServer, FailsCleanlyAndReportsAFailedMute)
{
    CTempDir empty;
    // The socket path lies in a fresh empty folder, so no server can answer there.
    setenv("PULSE_SERVER", ("unix:" + empty / "none").c_str(), 1);
    float volume = 1.0f;
    EXPECT_EQ(PoVolume_Get(&volume), -1);
    EXPECT_EQ(PoVolume_Set(0.5f), -1);
    int muted = 0;
    EXPECT_EQ(PoVolume_GetMute(&muted), -1);
    SoundController& sound = SoundController::sharedSoundController();
    EXPECT_EQ(sound.getHardwareVolume(), 0.0f);
    // Static, so that the lambda can write to it without a capture.
    static std::string shown;
    sound.setAlert([](const char* text) { shown = text; });
    sound.decreaseVolume();
    EXPECT_EQ(shown, "Unable to mute device.");
    // The shared controller outlives this test, so the alert is taken off again.
    sound.setAlert(nullptr);
    unsetenv("PULSE_SERVER");
}

} // namespace
