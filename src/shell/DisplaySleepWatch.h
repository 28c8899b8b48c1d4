#pragma once
#include "DisplaySleep.h"

#include <cstdint>

// Display power notices and the display-sleep flag (g_bDisplaySleep) that
// the remote input reads: the second power-off notice in a row marks the
// display asleep, a power-on notice after anything but a single power-off
// marks it awake.
constexpr uint32_t PO_DISPLAY_WILL_POWER_OFF = 0xE0000210;
constexpr uint32_t PO_DISPLAY_HAS_POWERED_ON = 0xE0000230;
void displayCallback(uint32_t messageType);
// Tests: the counter back to 0 and the flag awake.
void PoDisplaySleep_ResetCounter();

// The notices for a change of the display's power state: dimming gives
// one power-off notice, turning off one more (two from on), coming back on
// a power-on notice.
void PoDisplaySleep_Notice(PoDisplayPower before, PoDisplayPower now);

// Polls the display's power state on the main thread once a second and
// turns its changes into notices. read: the source (NULL: the X server's
// DPMS). Stops with the object.
class QTimer;
class CDisplaySleepWatch {
public:
    explicit CDisplaySleepWatch(PoDisplayPower (*read)() = nullptr, int intervalMs = 1000);
    ~CDisplaySleepWatch();
    // One poll now (the timer calls it).
    void Poll();

private:
    PoDisplayPower (*m_read)();
    PoDisplayPower m_last = PO_DISPLAY_POWER_ON;
    QTimer* m_timer;
};
