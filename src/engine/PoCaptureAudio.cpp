#include "PoCaptureAudio.h"

#include <speex/speex_resampler.h>

namespace {

constexpr int kResamplerQuality = 3;

} // namespace

CPoCaptureAudio::~CPoCaptureAudio()
{
    Release();
}

int CPoCaptureAudio::Initialize(PO_AUDIO_CAPTURE_CALLBACK capture, void (*restart)(void*), void* user)
{
    Release();
    m_event = PoThread_EventCreate();
    // Without a loopback nothing is opened: no device is probed, no
    // microphone is ever recorded instead.
    if (!m_event || !capture || !SoundLoopback_Available()) {
        Release();
        return 0;
    }
    m_user = user;
    m_capture = SoundCapture_Open(&CPoCaptureAudio::OnBlock, this);
    if (!m_capture) {
        Release();
        return 0;
    }
    m_deviceRate = m_outputRate = m_capture->SampleRate();
    m_restart = restart;
    m_callback = capture;
    return 1;
}

int CPoCaptureAudio::SetResampler(int targetRate)
{
    if (!m_capture || targetRate <= 0 || m_resampler)
        return 0;
    int err = 0;
    m_resampler = speex_resampler_init(SoundCapture::kChannels, spx_uint32_t(m_deviceRate), spx_uint32_t(targetRate),
                                       kResamplerQuality, &err);
    if (!m_resampler)
        return 0;
    speex_resampler_skip_zeros(m_resampler);
    size_t frames = size_t(m_capture->FramesPerBlock()) * size_t(targetRate) / size_t(m_deviceRate) + 64;
    m_converted.assign(frames * SoundCapture::kChannels, 0);
    m_outputRate = targetRate;
    return 1;
}

int CPoCaptureAudio::StartCapture(bool autoMute)
{
    if (!m_capture)
        return 0;
    std::string source;
    if (autoMute && (m_mute.moved || SoundLoopback_Mute(&m_mute)))
        source = m_mute.monitor;
    else
        source = SoundLoopback_OutputMonitor();
    if (m_capture->Start(source))
        return 1;
    // Nobody would hear the muted output.
    SoundLoopback_Unmute(&m_mute);
    return 0;
}

int CPoCaptureAudio::StopCapture()
{
    if (m_capture)
        m_capture->Stop();
    SoundLoopback_Unmute(&m_mute);
    return 1;
}

void CPoCaptureAudio::Release()
{
    StopCapture();
    m_callback = nullptr;
    m_capture.reset();
    m_restart = nullptr;
    m_user = nullptr;
    if (m_resampler) {
        speex_resampler_destroy(m_resampler);
        m_resampler = nullptr;
    }
    m_converted.clear();
    if (m_event) {
        PoThread_EventFree(m_event);
        m_event = nullptr;
    }
    m_deviceRate = m_outputRate = 0;
}

void CPoCaptureAudio::OnBlock(const int16_t* frames, int count, void* user)
{
    auto* self = static_cast<CPoCaptureAudio*>(user);
    PO_AUDIO_CAPTURE_CALLBACK callback = self->m_callback.load();
    if (!callback)
        return;
    const int16_t* data = frames;
    spx_uint32_t out = spx_uint32_t(count);
    if (self->m_resampler) {
        spx_uint32_t in = spx_uint32_t(count);
        out = spx_uint32_t(self->m_converted.size() / SoundCapture::kChannels);
        speex_resampler_process_interleaved_int(self->m_resampler, frames, &in, self->m_converted.data(), &out);
        data = self->m_converted.data();
    }
    if (out > 0)
        callback(reinterpret_cast<const char*>(data), unsigned(out) * SoundCapture::kChannels * 2, self->m_user);
    PoThread_EventSignal(self->m_event);
}
