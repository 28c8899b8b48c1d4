#include "PoCaptureAudio.h"

#include <speex/speex_resampler.h>

namespace {

constexpr int kResamplerQuality = 3;

} // namespace

CPoAudioResampler::~CPoAudioResampler()
{
    Reset();
}

void CPoAudioResampler::Reset()
{
    if (m_state)
        speex_resampler_destroy(m_state);
    m_state = nullptr;
    m_out.clear();
    m_maxFrames = 0;
}

bool CPoAudioResampler::Init(int fromRate, int toRate, int maxFrames)
{
    if (m_state || fromRate <= 0 || toRate <= 0 || maxFrames <= 0)
        return false;
    int err = 0;
    m_state = speex_resampler_init(SoundCapture::kChannels, spx_uint32_t(fromRate), spx_uint32_t(toRate),
                                   kResamplerQuality, &err);
    if (!m_state)
        return false;
    speex_resampler_skip_zeros(m_state);
    m_maxFrames = maxFrames;
    m_out.assign((size_t(maxFrames) * size_t(toRate) / size_t(fromRate) + 64) * SoundCapture::kChannels, 0);
    return true;
}

const int16_t* CPoAudioResampler::Process(const int16_t* frames, int count, int* outFrames)
{
    *outFrames = 0;
    if (!m_state || !frames || count <= 0)
        return m_out.data();
    // Blocks come in the size announced; more is cut to it.
    spx_uint32_t in = spx_uint32_t(count < m_maxFrames ? count : m_maxFrames);
    spx_uint32_t out = spx_uint32_t(m_out.size() / SoundCapture::kChannels);
    speex_resampler_process_interleaved_int(m_state, frames, &in, m_out.data(), &out);
    *outFrames = int(out);
    return m_out.data();
}

CPoCaptureAudio::~CPoCaptureAudio()
{
    Release();
}

int CPoCaptureAudio::Initialize(PO_AUDIO_CAPTURE_CALLBACK capture, void (*restart)(void*), void* user)
{
    Release();
    SoundLoopback_RestoreLeftovers();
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
    if (!m_capture || m_resampler.Ready() || !m_resampler.Init(m_deviceRate, targetRate, m_capture->FramesPerBlock()))
        return 0;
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
    m_resampler.Reset();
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
    int out = count;
    if (self->m_resampler.Ready())
        data = self->m_resampler.Process(frames, count, &out);
    if (out > 0)
        callback(reinterpret_cast<const char*>(data), unsigned(out) * SoundCapture::kChannels * 2, self->m_user);
    PoThread_EventSignal(self->m_event);
}
