#pragma once
// Recording of the system output's loopback: 16-bit stereo in 20 ms blocks,
// from a monitor source of the sound server (see SoundLoopback.h), never
// from any other source (a microphone). Blocks reach the callback on the
// audio thread.
#include <cstdint>
#include <memory>
#include <string>

// frames: count interleaved left/right frames, valid during the call.
typedef void (*SOUND_CAPTURE_BLOCK)(const int16_t* frames, int count, void* user);

class SoundCapture {
public:
    static constexpr int kChannels = 2;
    virtual ~SoundCapture() = default;
    virtual int SampleRate() const = 0;
    // Frames per block: the rate / 50.
    virtual int FramesPerBlock() const = 0;
    // Starts recording from source; false when it cannot.
    virtual bool Start(const std::string& source) = 0;
    virtual void Stop() = 0;
};

// A recorder, not started; NULL without a sound server's device.
std::unique_ptr<SoundCapture> SoundCapture_Open(SOUND_CAPTURE_BLOCK block, void* user);
