#pragma once
// Sound to the system's default output, fed from a playing thread. Where no
// output exists, Open gives NULL and the caller plays silently.
#include <memory>

class SoundOutput {
public:
    virtual ~SoundOutput() = default;
    virtual int SampleRate() const = 0;
    virtual int Channels() const = 0;
    // Queues interleaved float frames without blocking; returns how many
    // frames were taken (fewer when the queue is full).
    virtual int Write(const float* frames, int count) = 0;
    // Frames queued and not yet played.
    virtual int Queued() const = 0;
    // Drops what is queued (pause, seek).
    virtual void Flush() = 0;
    virtual void SetVolume(float volume) = 0;
};

// Stereo output at 48 kHz, or at the device's own rate; NULL without a device.
std::unique_ptr<SoundOutput> SoundOutput_Open();
