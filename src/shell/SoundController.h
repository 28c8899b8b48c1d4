#pragma once

// Volume and mute of the default output device in steps of 1/16, for
// controls that a window may offer. Main thread (a failed mute is shown in
// a message box).
class SoundController {
public:
    static SoundController& sharedSoundController();

    // The master volume, 0 when it cannot be read or lies outside 0..1.
    float getHardwareVolume();
    // Below 0.001 mutes (and leaves the volume); else sets min(v, 1) and
    // unmutes once the volume is set.
    void setHardwareVolume(float volume);
    void increaseVolume();
    void decreaseVolume();
    void muteHardwareVolume();
    void unmuteHardwareVolume();
    // Unmutes a muted device, mutes one that is not (by its real state).
    void toggleMute();

    // Tests: how a failed mute is shown (NULL: a message box).
    void setAlert(void (*alert)(const char* text)) { m_alert = alert; }

private:
    SoundController() = default;
    void (*m_alert)(const char* text) = nullptr;
};

constexpr float PO_VOLUME_STEP = 0.0625f;
constexpr const char* PO_VOLUME_MUTE_FAILED = "Unable to mute device.";
