#pragma once

// Master volume and mute of the default output device (the default sink
// of the sound server). Every call looks the default device up again, so
// a device the user switched to is used at once. Main thread or any: the
// calls keep no shared state.

// The volume from 0 to 1 (the device's average over its channels; 1 is
// the device's normal full volume): 0, or -1 when it cannot be read.
int PoVolume_Get(float* volume);
// Sets every channel to volume (clamped to 0..1): 0, or -1.
int PoVolume_Set(float volume);
// *muted 1 or 0: 0, or -1.
int PoVolume_GetMute(int* muted);
int PoVolume_SetMute(int muted);
