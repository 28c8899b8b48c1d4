#pragma once
// Capture of the system sound for the desktop stream: the loopback of the
// output (the default sink's monitor), or with automatic mute the monitor of
// a silent sink that the output is moved to for the session. Blocks of
// 20 ms of 16-bit stereo go to the capture callback on the audio thread,
// converted first to the encoder's rate when that differs from the device's.
#include <atomic>
#include <memory>
#include <vector>

#include "PoThread.h"
#include "SoundCapture.h"
#include "SoundLoopback.h"

struct SpeexResamplerState_;

// Rate conversion of 16-bit stereo (speexdsp, quality 3).
class CPoAudioResampler {
public:
    CPoAudioResampler() = default;
    ~CPoAudioResampler();
    CPoAudioResampler(const CPoAudioResampler&) = delete;
    CPoAudioResampler& operator=(const CPoAudioResampler&) = delete;
    // For blocks of up to maxFrames frames; false when the state cannot be made.
    bool Init(int fromRate, int toRate, int maxFrames);
    bool Ready() const { return m_state != nullptr; }
    void Reset();
    // Converts frames and gives the converted frames, valid until the next
    // call; *outFrames is their count.
    const int16_t* Process(const int16_t* frames, int count, int* outFrames);

private:
    SpeexResamplerState_* m_state = nullptr;
    std::vector<int16_t> m_out;
    int m_maxFrames = 0;
};

typedef int (*PO_AUDIO_CAPTURE_CALLBACK)(const char* data, unsigned length, void* user);

class CPoCaptureAudio {
public:
    CPoCaptureAudio() = default;
    ~CPoCaptureAudio();
    CPoCaptureAudio(const CPoCaptureAudio&) = delete;
    CPoCaptureAudio& operator=(const CPoCaptureAudio&) = delete;

    // 1, or 0 with everything released: no sound server with an output
    // monitor, no recording device. The stream is opened, not started.
    int Initialize(PO_AUDIO_CAPTURE_CALLBACK capture, void (*restart)(void*), void* user);
    // Starts recording (with autoMute, from the silent sink the output is
    // moved to). 1 when blocks will flow, 0 when not; the stream then runs
    // without sound.
    int StartCapture(bool autoMute);
    // Stops recording; a moved output goes back to the user's sink.
    int StopCapture();
    void Release();
    // Converts every block from the device's rate to targetRate (speexdsp);
    // 1, or 0 when the conversion cannot be set up. Before StartCapture.
    int SetResampler(int targetRate);

    int GetChannelCount() const { return SoundCapture::kChannels; }
    // The rate of the blocks handed on: the target rate when converting.
    int GetSampleRate() const { return m_outputRate; }
    int GetDeviceRate() const { return m_deviceRate; }
    int GetSampleSize() const { return 16; }
    // Bytes per second of the blocks handed on.
    int GetBitrate() const { return m_outputRate * SoundCapture::kChannels * 2; }
    _PO_THREAD_EVENT* Event() const { return m_event; }
    // Whether the output is moved to our silent sink now.
    bool Muted() const { return m_mute.moved; }

private:
    static void OnBlock(const int16_t* frames, int count, void* user);

    _PO_THREAD_EVENT* m_event = nullptr;
    std::atomic<PO_AUDIO_CAPTURE_CALLBACK> m_callback{nullptr};
    void (*m_restart)(void*) = nullptr;
    void* m_user = nullptr;
    std::unique_ptr<SoundCapture> m_capture;
    SoundLoopbackMute m_mute;
    CPoAudioResampler m_resampler;
    int m_deviceRate = 0;
    int m_outputRate = 0;
};
