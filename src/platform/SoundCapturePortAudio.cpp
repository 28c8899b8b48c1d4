// Capture through PortAudio on ALSA's "pulse" device. The device records
// from the server's default source, which may be a microphone; once the
// stream runs, the server is asked to move this process's recording to the
// monitor source, and blocks pass only after the move and after what the
// device had buffered before it.
#include "SoundCapture.h"

#include "PortAudioHost.h"
#include "SoundLoopback.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <portaudio.h>
#include <thread>
#include <vector>

namespace {

constexpr int kBlocksPerSecond = 50;
constexpr auto kRouteLimit = std::chrono::milliseconds(3000);
constexpr auto kRouteRetry = std::chrono::milliseconds(20);
// Blocks still passed over after the move, beyond the device's latency.
constexpr double kSettleSeconds = 0.04;

PaDeviceIndex pulseDevice()
{
    int count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info && info->name && std::strcmp(info->name, "pulse") == 0 && info->maxInputChannels > 0)
            return i;
    }
    return paNoDevice;
}

class SoundCapturePortAudio final : public SoundCapture {
public:
    SoundCapturePortAudio(SOUND_CAPTURE_BLOCK block, void* user) : m_block(block), m_user(user) {}

    ~SoundCapturePortAudio() override
    {
        if (m_stream) {
            Pa_AbortStream(m_stream);
            Pa_CloseStream(m_stream);
        }
        if (m_initialized)
            Pa_Terminate();
    }

    bool Open()
    {
        PortAudio_PrepareHost();
        if (Pa_Initialize() != paNoError)
            return false;
        m_initialized = true;
        PaDeviceIndex device = pulseDevice();
        if (device == paNoDevice)
            return false;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        // Two channels, whatever the device offers beyond; a mono device is
        // doubled.
        m_deviceChannels = info->maxInputChannels >= kChannels ? kChannels : 1;
        PaStreamParameters in{};
        in.device = device;
        in.channelCount = m_deviceChannels;
        in.sampleFormat = paInt16;
        in.suggestedLatency = info->defaultLowInputLatency;
        for (double rate : {48000.0, info->defaultSampleRate}) {
            int frames = int(rate) / kBlocksPerSecond;
            if (frames > 0 && Pa_OpenStream(&m_stream, &in, nullptr, rate, unsigned(frames), paClipOff | paDitherOff,
                                            &Callback, this) == paNoError) {
                m_rate = int(rate);
                m_frames = frames;
                break;
            }
            m_stream = nullptr;
        }
        if (!m_stream)
            return false;
        if (m_deviceChannels == 1)
            m_stereo.assign(size_t(m_frames) * kChannels, 0);
        return true;
    }

    int SampleRate() const override { return m_rate; }
    int FramesPerBlock() const override { return m_frames; }

    bool Start(const std::string& source) override
    {
        Stop();
        if (source.empty() || Pa_StartStream(m_stream) != paNoError)
            return false;
        // The device's recording shows on the server once the stream runs.
        auto deadline = std::chrono::steady_clock::now() + kRouteLimit;
        int moved = 0;
        while ((moved = SoundLoopback_MoveOwnRecordings(source)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(kRouteRetry);
        if (moved <= 0) {
            Pa_AbortStream(m_stream);
            return false;
        }
        const PaStreamInfo* info = Pa_GetStreamInfo(m_stream);
        double latency = info ? info->inputLatency : 0.0;
        m_settleFrames = long((latency + kSettleSeconds) * m_rate);
        m_routed = true;
        return true;
    }

    void Stop() override
    {
        m_routed = false;
        if (m_stream && Pa_IsStreamActive(m_stream) == 1)
            Pa_AbortStream(m_stream);
    }

private:
    static int Callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* user)
    {
        static_cast<SoundCapturePortAudio*>(user)->OnBlock(static_cast<const int16_t*>(input), long(frames));
        return paContinue;
    }

    void OnBlock(const int16_t* input, long frames)
    {
        if (!input || frames <= 0 || !m_routed)
            return;
        long settle = m_settleFrames.load(std::memory_order_relaxed);
        if (settle > 0) {
            m_settleFrames.store(settle - frames, std::memory_order_relaxed);
            return;
        }
        if (m_deviceChannels == kChannels) {
            m_block(input, int(frames), m_user);
            return;
        }
        while (frames > 0) {
            long n = frames < m_frames ? frames : m_frames;
            for (long i = 0; i < n; ++i)
                m_stereo[size_t(2 * i)] = m_stereo[size_t(2 * i + 1)] = input[i];
            m_block(m_stereo.data(), int(n), m_user);
            input += n;
            frames -= n;
        }
    }

    SOUND_CAPTURE_BLOCK m_block;
    void* m_user;
    bool m_initialized = false;
    PaStream* m_stream = nullptr;
    int m_rate = 0;
    int m_frames = 0;
    int m_deviceChannels = kChannels;
    std::vector<int16_t> m_stereo;
    std::atomic<bool> m_routed{false};
    std::atomic<long> m_settleFrames{0};
};

} // namespace

std::unique_ptr<SoundCapture> SoundCapture_Open(SOUND_CAPTURE_BLOCK block, void* user)
{
    if (!block)
        return nullptr;
    auto capture = std::make_unique<SoundCapturePortAudio>(block, user);
    if (!capture->Open())
        return nullptr;
    return capture;
}
