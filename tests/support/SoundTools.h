#pragma once
// Sound for the tests: tone files for paplay, the sound server's state
// through pactl, and a look at what came back.
#include <cstdint>
#include <string>
#include <vector>

// A 16-bit stereo WAV file of a sine at amplitude (0..1) of full scale.
bool Support_WriteToneWav(const std::string& path, double frequency, double seconds, double amplitude,
                          int rate = 48000);
// Plays a file into the default sink (or sink): paplay's pid, or -1.
pid_t Support_PlayFile(const std::string& path, const std::string& sink = "");
// `pactl get-default-sink` / `get-default-source`; empty on failure.
std::string Support_PulseDefaultSink();
std::string Support_PulseDefaultSource();
// pactl with the arguments: its output, empty on failure.
std::string Support_Pactl(const std::vector<std::string>& args);

// The left channel of interleaved stereo: frequency from its zero crossings
// and RMS level as a fraction of full scale.
struct ToneMeasure {
    double frequency = 0;
    double level = 0;
};
ToneMeasure Support_MeasureTone(const std::vector<int16_t>& stereo, int rate);
// Drops the frames before the sound begins (a player that starts late).
void Support_TrimLeadingSilence(std::vector<int16_t>* stereo);
