/*
 * Drives the output device's volume and mute through the PoVolume_* calls and keeps no copy of
 * either, so steps and toggles read the device before they write to it. Both step methods go
 * through setHardwareVolume, whose rules for muting and for the upper limit therefore hold for
 * them too.
 */
#include "SoundController.h"

#include "Volume.h"

#include <QMessageBox>

SoundController& SoundController::sharedSoundController()
{
    static SoundController instance;  // created once, also by concurrent first calls
    return instance;
}

float SoundController::getHardwareVolume()
{
    float volume = 0.0f;
    // The range test is negated so that NaN, which fails both comparisons, also gives 0.
    if (PoVolume_Get(&volume) != 0 || !(volume >= 0.0f && volume <= 1.0f))
        return 0.0f;
    return volume;
}

void SoundController::setHardwareVolume(float volume)
{
    if (!(volume >= 0.001f)) {
        if (PoVolume_SetMute(1) != 0) {
            if (m_alert != nullptr)
                m_alert(PO_VOLUME_MUTE_FAILED);
            else
                QMessageBox::warning(nullptr, "RavlonMac", PO_VOLUME_MUTE_FAILED);
        }
        return;
    }
    if (PoVolume_Set(volume < 1.0f ? volume : 1.0f) == 0)
        PoVolume_SetMute(0);
}

void SoundController::increaseVolume()
{
    setHardwareVolume(getHardwareVolume() + PO_VOLUME_STEP);
}

void SoundController::decreaseVolume()
{
    // From 0.0625 this gives 0, which mutes without a PoVolume_Set call.
    setHardwareVolume(getHardwareVolume() - PO_VOLUME_STEP);
}

void SoundController::muteHardwareVolume()
{
    PoVolume_SetMute(1);
}

void SoundController::unmuteHardwareVolume()
{
    PoVolume_SetMute(0);
}

void SoundController::toggleMute()
{
    int muted = 0;
    // When the mute state cannot be read, nothing is changed.
    if (PoVolume_GetMute(&muted) != 0)
        return;
    if (muted)
        unmuteHardwareVolume();
    else
        muteHardwareVolume();
}
