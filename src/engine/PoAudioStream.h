#pragma once
// The desktop audio stream: captured system sound cut into 20 ms frames of
// 960 samples, encoded as Opus-custom (CELT) packets and sent as AUDIO_FRAME
// behind a media frame header. With only the desktop streaming the frames go
// out once each (urgent); while a movie or device channel plays
// (PoAudio_SetSilentDataFill(1)) they carry the media time and go reliably.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "PoCaptureAudio.h"
#include "PoCodec.h"
#include "PoProtocol.h"
#include "PoQueue.h"
#include "PoThread.h"

// What the stream calls outside itself; start-up fills it. An entry left
// NULL is skipped (a frame that would need it is dropped).
struct PO_AUDIO_LINKS {
    // PoNetwork_SendData.
    int (*send)(void* endpoint, unsigned short command, void* data, int length, int threshold);
    // PoNetwork_SendUrgentData.
    int (*sendUrgent)(void* endpoint, unsigned short command, void* data, int length);
    // The controller's media start time (GetTickCount at media time 0), 0
    // while none is known.
    uint32_t (*mediaStartTime)();
};
void PoAudio_SetLinks(const PO_AUDIO_LINKS& links);
// The encoder's rate for a device rate: the rate itself from 22050 to
// 48000 Hz when the encoder takes it at 960-sample frames, else 48000 (the
// capture converts).
int PoAudio_StreamRate(int deviceRate);

class CPoStream {
public:
    static constexpr int kFrameSamples = 960;
    static constexpr int kFrameBytes = kFrameSamples * 2 * 2;
    static constexpr int kBufferBytes = 4096;

    CPoStream();
    ~CPoStream();
    CPoStream(const CPoStream&) = delete;
    CPoStream& operator=(const CPoStream&) = delete;

    // 1, or 0 (everything released; also when initialised already).
    int Initialize(void* endpoint, PO_AUDIO_CAPTURE_CALLBACK capture, void (*restart)(void*), void* user,
                   signed char autoFixConfig);
    void StartAudioStreaming(bool autoMute);
    int Run();
    // Encodes and sends every whole frame queued: the frames handled.
    int SendAudioFrameAll();
    // AUDIO_CONFIG_CHANGED (changed) or AUDIO_CONFIG_REPLY, reliably: 1 sent.
    int SendAudioConfig(bool changed);
    void ResetNetwork(void* endpoint);
    void Release();

    // A captured block (the capture callback's work, on the audio thread):
    // 1 queued; 0 when the queue is full, the block is dropped and the
    // reader is asked to discard what is queued.
    int OnCaptured(const char* data, unsigned length);

    // The rate the encoder runs at (the rate reported to the client).
    int EncoderRate() const { return m_encoderRate; }
    bool Converting() const { return m_converting; }
    CPoCaptureAudio* Capture() const { return m_capture; }
    // Frames taken from the queue so far (sent or dropped).
    uint64_t FramesHandled() const { return m_frames.load(); }

private:
    static void ThreadBody(void* self);
    void SendFrame(int packetBytes);

    PO_QUEUE* m_queue = nullptr;
    bool m_initialized = false;
    _PO_THREAD* m_thread = nullptr;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_enabled{false};
    std::atomic<bool> m_discard{false};
    PO_MEDIA_FRAME_HEADER m_header;
    uint8_t* m_frame = nullptr; // header followed by the packet
    std::mutex m_endpointLock;  // the endpoint and every send through it
    void* m_endpoint = nullptr;
    CPoCaptureAudio* m_capture = nullptr;
    void (*m_restart)(void*) = nullptr;
    void* m_encoder = nullptr;
    int m_encoderRate = 0;
    bool m_converting = false;
    alignas(int16_t) uint8_t m_pcm[kBufferBytes];
    uint8_t m_packet[kBufferBytes];
    PoCodecBuffer m_in{};
    PoCodecBuffer m_out{};
    std::atomic<uint64_t> m_frames{0};
};

// The C interface of the stream controller; each ignores a NULL stream.
CPoStream* PoAudio_StreamingInit(void* endpoint, void (*restart)(void*), int autoFixConfig);
void PoAudio_StreamingRelease(CPoStream* stream);
void PoAudio_StreamingStart(CPoStream* stream, bool autoMute);
int PoAudio_StreamingHeaderSend(CPoStream* stream, bool changed);
void PoAudio_StreamingResetNetwork(CPoStream* stream, void* endpoint);
void PoAudio_SetSilentDataFill(int on);
int PoAudio_GetSilentDataFill();
