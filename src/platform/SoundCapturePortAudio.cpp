// Capture through PortAudio on ALSA's "pulse" device, opened with the
// source named in the device string ("pulse:DEVICE=<source>"): the sound
// server connects the recording to that source and to no other, also when
// the plugin reconnects after an overrun. Nothing ever records the server's
// default source (which may be a microphone).
#include "SoundCapture.h"

#include "PortAudioHost.h"

#include <atomic>
#include <cstring>
#include <pa_linux_alsa.h>
#include <portaudio.h>
#include <vector>

namespace {

// Block length follows from this: at 48000 Hz a block is 48000 / 50 = 960 frames, at 44100 Hz it
// is 882.
constexpr int kBlocksPerSecond = 50;
constexpr double kPreferredRate = 48000.0;
// Characters a source name may have in the device string; anything else
// could change the string's meaning, and such a source is not opened.
constexpr const char* kPlainNameChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-:";

// Takes the first ALSA device named exactly "pulse" that can record. Pa_GetDeviceCount is negative
// on error; the loop then runs zero times and the result is paNoDevice.
PaDeviceIndex pulseDevice()
{
    int count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        const PaHostApiInfo* host = info ? Pa_GetHostApiInfo(info->hostApi) : nullptr;
        if (host && host->type == paALSA && info->name && std::strcmp(info->name, "pulse") == 0 &&
            info->maxInputChannels > 0)
            return i;
    }
    return paNoDevice;
}

// Open fixes channel count, rate, block size and latency once; Start and Stop then only open and
// close the stream. The callback can read those fields without a lock because nothing changes them
// after Open.
class SoundCapturePortAudio final : public SoundCapture {
public:
    SoundCapturePortAudio(SOUND_CAPTURE_BLOCK block, void* user) : m_block(block), m_user(user) {}

    ~SoundCapturePortAudio() override { Close(); }

    bool Open()
    {
        // The library must be running before pulseDevice makes its first PortAudio call.
        if (!m_library.Start())
            return false;
        PaDeviceIndex device = pulseDevice();
        if (device == paNoDevice)
            return false;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        // Two channels, whatever the device offers beyond; a mono device is
        // doubled.
        m_deviceChannels = info->maxInputChannels >= kChannels ? kChannels : 1;
        m_latency = info->defaultLowInputLatency;
        // No source is known yet, so the format is tried on the plain device; Start adds the
        // source to the same parameters.
        PaStreamParameters in = Parameters(device, nullptr);
        m_rate = Pa_IsFormatSupported(&in, nullptr, kPreferredRate) == paFormatIsSupported
                     ? int(kPreferredRate)
                     : int(info->defaultSampleRate);
        m_frames = m_rate / kBlocksPerSecond;
        // A default rate below 50 Hz would divide to zero frames per block.
        if (m_frames <= 0)
            return false;
        // Sized here so that the audio thread never allocates: 960 mono frames need 1920 samples.
        if (m_deviceChannels == 1)
            m_stereo.assign(size_t(m_frames) * kChannels, 0);
        return true;
    }

    int SampleRate() const override { return m_rate; }
    int FramesPerBlock() const override { return m_frames; }

    bool Start(const std::string& source) override
    {
        // A second Start replaces the running recording instead of leaking its stream.
        Close();
        // An empty name is refused too, since the device string would then name no source.
        if (source.empty() || source.find_first_not_of(kPlainNameChars) != std::string::npos)
            return false;
        std::string deviceString = "pulse:DEVICE=" + source;
        PaAlsaStreamInfo alsa;
        PaAlsa_InitializeStreamInfo(&alsa);
        // Only the pointer is stored, so deviceString has to outlive the Pa_OpenStream call.
        alsa.deviceString = deviceString.c_str();
        PaStreamParameters in = Parameters(paUseHostApiSpecificDeviceSpecification, &alsa);
        if (Pa_OpenStream(&m_stream, &in, nullptr, m_rate, unsigned(m_frames), paClipOff | paDitherOff, &Callback,
                          this) != paNoError) {
            // Close tests this pointer, so a failed open must leave it null.
            m_stream = nullptr;
            return false;
        }
        if (Pa_StartStream(m_stream) != paNoError) {
            Close();
            return false;
        }
        return true;
    }

    void Stop() override { Close(); }

private:
    PaStreamParameters Parameters(PaDeviceIndex device, PaAlsaStreamInfo* alsa) const
    {
        PaStreamParameters in{};
        in.device = device;
        in.channelCount = m_deviceChannels;
        in.sampleFormat = paInt16;
        in.suggestedLatency = m_latency;
        in.hostApiSpecificStreamInfo = alsa;
        return in;
    }

    void Close()
    {
        if (!m_stream)
            return;
        // Aborting drops pending buffers instead of waiting for them. Once the stream is closed
        // the callback no longer runs, so the caller may release what user points to after Stop.
        Pa_AbortStream(m_stream);
        Pa_CloseStream(m_stream);
        m_stream = nullptr;
    }

    static int Callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* user)
    {
        static_cast<SoundCapturePortAudio*>(user)->OnBlock(static_cast<const int16_t*>(input), long(frames));
        return paContinue;
    }

    void OnBlock(const int16_t* input, long frames)
    {
        if (!input || frames <= 0)
            return;
        // Stereo input goes on without a copy, which is why the block is valid only during the
        // call.
        if (m_deviceChannels == kChannels) {
            m_block(input, int(frames), m_user);
            return;
        }
        // m_stereo holds m_frames frames, so a longer delivery is split: with 960 per block, 2000
        // frames go out as 960, 960 and 80.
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
    // The destructor's body closes the stream before this member is destroyed.
    PortAudioLibrary m_library;
    PaStream* m_stream = nullptr;
    int m_rate = 0;
    int m_frames = 0;
    int m_deviceChannels = kChannels;
    double m_latency = 0;
    std::vector<int16_t> m_stereo;
};

} // namespace

std::unique_ptr<SoundCapture> SoundCapture_Open(SOUND_CAPTURE_BLOCK block, void* user)
{
    // OnBlock calls the function without testing it, so a null one is refused here.
    if (!block)
        return nullptr;
    auto capture = std::make_unique<SoundCapturePortAudio>(block, user);
    if (!capture->Open())
        return nullptr;
    return capture;
}
