#pragma once
// Readies PortAudio's host layers before Pa_Initialize: no sound server is
// started for us, and ALSA and JACK keep quiet about every device and server
// that is not there (a missing device shows in the caller's result instead).
void PortAudio_PrepareHost();
