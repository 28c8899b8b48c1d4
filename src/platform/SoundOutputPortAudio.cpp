#include "SoundOutput.h"

#include "PortAudioHost.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <portaudio.h>
#include <vector>

namespace {

constexpr int kChannels = 2;

class SoundOutputPortAudio final : public SoundOutput {
public:
    ~SoundOutputPortAudio() override
    {
        if (stream_) {
            // The callback uses this object's buffer, so the stream has to end before the members
            // are destroyed.
            Pa_StopStream(stream_);
            Pa_CloseStream(stream_);
        }
    }

    bool Open()
    {
        if (!library_.Start())
            return false;
        PaDeviceIndex device = Pa_GetDefaultOutputDevice();
        if (device == paNoDevice)
            return false;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        if (!info)
            return false;
        PaStreamParameters out{};
        out.device = device;
        out.channelCount = kChannels;
        out.sampleFormat = paFloat32;
        out.suggestedLatency = info->defaultLowOutputLatency;
        // 48 kHz is tried first, then the device's own rate; the first that opens is kept.
        for (double rate : {48000.0, info->defaultSampleRate}) {
            if (Pa_OpenStream(&stream_, nullptr, &out, rate, paFramesPerBufferUnspecified, paNoFlag, &Callback,
                              this) == paNoError) {
                rate_ = int(rate);
                break;
            }
            stream_ = nullptr;
        }
        if (!stream_ || rate_ <= 0)
            return false;
        capacity_ = uint64_t(rate_); // one second
        // The buffer must exist before the stream starts, as the callback may run at once. At
        // 48000 Hz it holds 96000 floats.
        buffer_.assign(size_t(capacity_) * kChannels, 0.0f);
        if (Pa_StartStream(stream_) != paNoError) {
            Pa_CloseStream(stream_);
            stream_ = nullptr;
            return false;
        }
        return true;
    }

    int SampleRate() const override { return rate_; }
    int Channels() const override { return kChannels; }

    int Write(const float* frames, int count) override
    {
        if (!frames || count <= 0)
            return 0;
        uint64_t w = write_.load(std::memory_order_relaxed);
        uint64_t r = read_.load(std::memory_order_acquire);
        // The difference w - r is the number of frames queued: with a capacity of 48000, w = 50000
        // and r = 10000, 8000 frames still fit.
        uint64_t space = capacity_ - (w - r);
        uint64_t n = uint64_t(count) < space ? uint64_t(count) : space;
        for (uint64_t i = 0; i < n; ++i) {
            size_t at = size_t((w + i) % capacity_) * kChannels;
            buffer_[at] = frames[i * kChannels];
            buffer_[at + 1] = frames[i * kChannels + 1];
        }
        // Published after the samples are copied; the release pairs with the acquire in Fill, so
        // the callback never sees a position whose frames are not yet written.
        write_.store(w + n, std::memory_order_release);
        return int(n);
    }

    int Queued() const override
    {
        // Frames flushed count no more, though the output has not skipped them yet.
        uint64_t w = write_.load(std::memory_order_acquire);
        uint64_t r = std::max(read_.load(std::memory_order_acquire), flushTo_.load(std::memory_order_acquire));
        return r < w ? int(w - r) : 0;
    }

    void Flush() override { flushTo_.store(write_.load(std::memory_order_acquire), std::memory_order_release); }

    void SetVolume(float volume) override { volume_.store(volume < 0 ? 0 : volume > 1 ? 1 : volume); }

private:
    static int Callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* user)
    {
        static_cast<SoundOutputPortAudio*>(user)->Fill(static_cast<float*>(output), frames);
        return paContinue;
    }

    void Fill(float* out, unsigned long frames)
    {
        uint64_t r = read_.load(std::memory_order_relaxed);
        uint64_t flush = flushTo_.load(std::memory_order_acquire);
        // A target already passed is ignored, so playback never goes back.
        if (flush > r)
            r = flush;
        // Loaded after flushTo_, so w is at least the flush position and r cannot overtake it.
        uint64_t w = write_.load(std::memory_order_acquire);
        float volume = volume_.load(std::memory_order_relaxed);
        for (unsigned long i = 0; i < frames; ++i) {
            if (r < w) {
                size_t at = size_t(r % capacity_) * kChannels;
                out[i * kChannels] = buffer_[at] * volume;
                out[i * kChannels + 1] = buffer_[at + 1] * volume;
                ++r;
            } else {
                // An empty queue gives silence and leaves r alone, so later frames are not
                // skipped.
                out[i * kChannels] = out[i * kChannels + 1] = 0.0f;
            }
        }
        // Storing this hands the played slots back to Write, hence only after they were read.
        read_.store(r, std::memory_order_release);
    }

    PaStream* stream_ = nullptr;
    PortAudioLibrary library_;
    int rate_ = 0;
    uint64_t capacity_ = 0;
    std::vector<float> buffer_;
    std::atomic<uint64_t> write_{0};
    std::atomic<uint64_t> read_{0};
    std::atomic<uint64_t> flushTo_{0};
    std::atomic<float> volume_{1.0f};
};

} // namespace

std::unique_ptr<SoundOutput> SoundOutput_Open()
{
    auto out = std::make_unique<SoundOutputPortAudio>();
    if (!out->Open())
        return nullptr;
    return out;
}
