/*
 * Makes test tones, plays them through paplay, queries the sound server through pactl, and
 * measures recorded samples. A tone's frequency and level can be written with Support_WriteToneWav
 * and compared with what Support_MeasureTone finds after leading silence is trimmed.
 */
#include "SoundTools.h"

#include "Subprocess.h"

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace {

void put16(std::string& s, uint16_t v)
{
    s.push_back(char(v & 0xff));
    s.push_back(char(v >> 8));
}

void put32(std::string& s, uint32_t v)
{
    put16(s, uint16_t(v & 0xffff));
    put16(s, uint16_t(v >> 16));
}

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

} // namespace

// A frame is two 16-bit channels, 4 bytes. The RIFF size counts what follows its own field: 0.5 s
// at 48000 gives 24000 frames, 96000 data bytes and a RIFF size of 96036.
bool Support_WriteToneWav(const std::string& path, double frequency, double seconds, double amplitude, int rate)
{
    uint32_t frames = uint32_t(seconds * rate);
    uint32_t bytes = frames * 4;
    std::string wav = "RIFF";
    put32(wav, 36 + bytes);
    wav += "WAVEfmt ";
    put32(wav, 16);
    put16(wav, 1);
    put16(wav, 2);
    put32(wav, uint32_t(rate));
    put32(wav, uint32_t(rate) * 4);
    put16(wav, 4);
    put16(wav, 16);
    wav += "data";
    put32(wav, bytes);
    for (uint32_t i = 0; i < frames; ++i) {
        auto v = int16_t(std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * frequency * i / rate)));
        put16(wav, uint16_t(v));
        put16(wav, uint16_t(v));
    }
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(wav.data(), 1, wav.size(), f) == wav.size();
    // fclose comes first so that the file is closed even after a short write; it can also report a
    // failed flush.
    return fclose(f) == 0 && ok;
}

pid_t Support_PlayFile(const std::string& path, const std::string& sink)
{
    std::vector<std::string> argv{"paplay"};
    if (!sink.empty())
        argv.push_back("--device=" + sink);
    argv.push_back(path);
    return Support_Spawn(argv);
}

std::string Support_Pactl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    if (Support_Run(argv, &out, 10000) != 0)
        return {};
    return out;
}

std::string Support_PulseDefaultSink()
{
    return trimmed(Support_Pactl({"get-default-sink"}));
}

std::string Support_PulseDefaultSource()
{
    return trimmed(Support_Pactl({"get-default-source"}));
}

// Fewer than two frames or a rate that is not positive gives zeros for both values.
ToneMeasure Support_MeasureTone(const std::vector<int16_t>& stereo, int rate)
{
    ToneMeasure m;
    size_t frames = stereo.size() / 2;
    if (frames < 2 || rate <= 0)
        return m;
    size_t crossings = 0;
    double sum = 0;
    for (size_t i = 0; i < frames; ++i) {
        double v = stereo[2 * i] / 32768.0;
        sum += v * v;
        if (i > 0 && (stereo[2 * (i - 1)] < 0) != (stereo[2 * i] < 0))
            ++crossings;
    }
    // A sine crosses zero twice a cycle: about 880 crossings in one second make 440 Hz.
    m.frequency = crossings / 2.0 / (double(frames) / rate);
    m.level = std::sqrt(sum / double(frames));
    return m;
}

// Moves by whole frames so that left and right stay in place, and stops once either channel
// reaches 1000, about 3% of full scale.
void Support_TrimLeadingSilence(std::vector<int16_t>* stereo)
{
    size_t i = 0;
    while (i + 1 < stereo->size() && std::abs((*stereo)[i]) < 1000 && std::abs((*stereo)[i + 1]) < 1000)
        i += 2;
    stereo->erase(stereo->begin(), stereo->begin() + long(i));
}
