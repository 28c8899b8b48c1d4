#pragma once

// The power state of the display being served.

enum PoDisplayPower {
    PO_DISPLAY_POWER_ON,
    PO_DISPLAY_POWER_DIMMED,  // standby or suspend
    PO_DISPLAY_POWER_OFF,
};

// The state by the X server's DPMS; ON ("awake") where the server has no
// DPMS, DPMS is disabled, or the server cannot be reached. Keeps one
// connection for the calling thread.
PoDisplayPower PoDisplaySleep_Read();
// 1 when the current X server offers DPMS, else 0.
int PoDisplaySleep_HasDpms();
