#pragma once
// The loopback of the system's sound output: the monitor source of the sound
// server's default sink (PulseAudio, or PipeWire's Pulse server). Every call
// talks to the server on the calling thread and gives up after a bounded
// time; none starts a server.
#include <cstdint>
#include <string>

// Whether a sound server answers and its default sink has a monitor source.
bool SoundLoopback_Available();
// The monitor source of the default sink; empty when there is none.
std::string SoundLoopback_OutputMonitor();

// The system output moved to a silent sink of our own for a session.
struct SoundLoopbackMute {
    uint32_t module = UINT32_MAX; // the null sink's module, UINT32_MAX when none is loaded
    std::string sink;             // its name
    std::string monitor;          // its monitor source
    std::string previousSink;     // the default sink before the move
    bool moved = false;           // the default sink was changed by us
};
// Loads a null sink, makes it the default sink and moves every playing
// stream onto it. False (and nothing left loaded) on failure.
bool SoundLoopback_Mute(SoundLoopbackMute* mute);
// Only when the output was moved: the previous default sink (while it
// exists) is the default again, the streams go back to it and the null sink
// is unloaded. The record is cleared in every case.
void SoundLoopback_Unmute(SoundLoopbackMute* mute);
// Undoes the mute of a process that ended without undoing it (a crash, a
// kill): the default sink it had moved is the user's again, and its null
// sink is unloaded.
void SoundLoopback_RestoreLeftovers();
