/*
 * Moves sound from the capture callback to the network across two threads. The callback only
 * writes blocks into a queue; the stream's own thread waits on the capture's event, takes whole
 * frames out, encodes them and sends them through the installed links. The threads share the queue
 * and a few atomic flags, while a mutex guards the endpoint, which the controller may swap at any
 * time. Initialize must succeed before streaming starts, and Release ends the thread before it
 * frees what the thread uses. The free functions at the end wrap this for callers that hold only a
 * stream pointer.
 */
#include "PoAudioStream.h"

#include "PoClock.h"
#include "PoNetCommand.h"
#include "PoUtils.h"

#include <cstring>
#include <new>

namespace {

constexpr const char* kThreadName = "PoStream";
constexpr int kThreadPriority = 3;
// The thread's wait for a block is bounded, so that a capture that never
// delivers (no device, a failed start) still lets Release end it at once.
constexpr int kBlockWaitMs = 50;
// A longer packet is dropped, not cut. The limit lies below kBufferBytes, so an accepted packet
// fits behind the header in m_frame.
constexpr int kPacketLimit = 1275;
constexpr int kComplexity = 5;
constexpr int kBitrate = 96000;
// Device rates kept as they are; others are converted to the standard rate.
constexpr int kKeptRateMin = 22050;
constexpr int kKeptRateMax = 48000;
constexpr int kStandardRate = 48000;

// Read by the stream threads without a lock, so it has to be set before a stream starts.
PO_AUDIO_LINKS g_links{};
std::atomic<int> g_bAudioSilentDataFill{0};

int captureCallback(const char* data, unsigned length, void* user)
{
    return static_cast<CPoStream*>(user)->OnCaptured(data, length);
}

} // namespace

// A device at 16000 or 96000 Hz lies outside the bounds and gets 48000 without the codec being
// asked. One at 44100 keeps its rate only if the codec answers 44100 for 960-sample frames.
int PoAudio_StreamRate(int deviceRate)
{
    if (deviceRate >= kKeptRateMin && deviceRate <= kKeptRateMax &&
        PoCodec_AudioEncoderRate(deviceRate, CPoStream::kFrameSamples) == deviceRate)
        return deviceRate;
    return kStandardRate;
}

void PoAudio_SetLinks(const PO_AUDIO_LINKS& links)
{
    g_links = links;
}

CPoStream::CPoStream()
{
    // This header is a template: Initialize copies it once to the front of m_frame, and after that
    // only the position changes from frame to frame.
    PoProtocol_InitMediaFrameHeader(PO_CHANNEL_DESKTOP, &m_header);
    m_header.frameType = PO_MEDIA_FRAME_AUDIO;
}

CPoStream::~CPoStream()
{
    Release();
}

// A call on a stream that is already initialised returns 0 and leaves it as it is. A failure
// further down goes through Release, which clears m_initialized again, so the call can be
// repeated.
int CPoStream::Initialize(void* endpoint, PO_AUDIO_CAPTURE_CALLBACK capture, void (*restart)(void*), void* user,
                          signed char)
{
    if (m_initialized)
        return 0;
    m_initialized = true;
    m_endpoint = endpoint;
    m_frame = new (std::nothrow) uint8_t[sizeof(PO_MEDIA_FRAME_HEADER) + kBufferBytes];
    m_capture = new (std::nothrow) CPoCaptureAudio;
    if (!m_frame || !m_capture || !m_capture->Initialize(capture, restart, user)) {
        Release();
        return 0;
    }
    memcpy(m_frame, &m_header, sizeof(m_header));
    m_restart = restart;
    int rate = m_capture->GetDeviceRate();
    m_encoderRate = PoAudio_StreamRate(rate);
    // The encoder runs at one fixed rate, so when the device's differs the capture has to convert
    // before blocks reach the queue.
    if (m_encoderRate != rate) {
        if (!m_capture->SetResampler(m_encoderRate)) {
            Release();
            return 0;
        }
        m_converting = true;
    }
    PO_CODEC_AUDIO_CONFIG config{m_encoderRate, 2, 16, kFrameSamples, kComplexity, kBitrate};
    m_encoder = PoCodec_AudioEncoderInit(&config);
    m_queue = PoQueue_Init(3 * m_capture->GetBitrate());
    if (!m_encoder || !m_queue) {
        Release();
        return 0;
    }
    // The codec buffers point into this object, so it must stay at one address while in use.
    m_in.data = m_pcm;
    m_in.length = kFrameSamples;
    m_out.data = m_packet;
    return 1;
}

void CPoStream::StartAudioStreaming(bool autoMute)
{
    if (!m_initialized)
        return;
    m_capture->StartCapture(autoMute);
    // Set before the thread is created, because Run tests it first and would return at once. A
    // second start finds the thread there and keeps it.
    m_running = true;
    m_enabled = true;
    if (!m_thread) {
        m_thread = PoThread_Create(&CPoStream::ThreadBody, this, kThreadName);
        if (m_thread)
            PoThread_SetPriority(m_thread, kThreadPriority);
    }
}

void CPoStream::ThreadBody(void* self)
{
    static_cast<CPoStream*>(self)->Run();
}

// A timeout and a signal are treated alike: either way the queue is looked at. m_running is tested
// again after the wait so that a thread woken by Release leaves without encoding another batch.
int CPoStream::Run()
{
    while (m_running) {
        PoThread_EventWait(m_capture->Event(), kBlockWaitMs);
        if (!m_running)
            break;
        if (m_enabled)
            SendAudioFrameAll();
    }
    return 1;
}

int CPoStream::OnCaptured(const char* data, unsigned length)
{
    // A block larger than the whole queue could never fit, so it is refused without asking for a
    // discard. The test also keeps the cast to int below in range.
    if (!m_queue || !data || length == 0 || length > unsigned(m_queue->size))
        return 0;
    if (PoQueue_WriteData(m_queue, data, int(length)))
        return 1;
    m_discard = true;
    return 0;
}

// A discard request is taken once, before the first read; one raised while the loop runs waits for
// the next call.
int CPoStream::SendAudioFrameAll()
{
    if (!m_queue)
        return 0;
    // Only this reader empties the queue; the writer merely asks for it.
    if (m_discard.exchange(false))
        PoQueue_SkipData(m_queue, PoQueue_GetFilledSize(m_queue));
    int handled = 0;
    // A frame is 960 samples of 2 channels at 2 bytes, 3840 bytes. With 10000 bytes queued, two
    // frames are handled and 2320 bytes stay for the next call.
    while (PoQueue_ReadData(m_queue, m_pcm, kFrameBytes)) {
        m_in.length = kFrameSamples;
        int bytes = PoCodec_AudioEncode(m_encoder, &m_in, &m_out);
        if (bytes > 0 && bytes <= kPacketLimit)
            SendFrame(bytes);
        // Counts frames taken from the queue, including those whose encoding failed or whose
        // packet was not sent.
        ++handled;
        m_frames.fetch_add(1, std::memory_order_relaxed);
    }
    return handled;
}

void CPoStream::SendFrame(int packetBytes)
{
    memcpy(m_frame + sizeof(PO_MEDIA_FRAME_HEADER), m_packet, size_t(packetBytes));
    int length = int(sizeof(PO_MEDIA_FRAME_HEADER)) + packetBytes;
    auto* header = reinterpret_cast<PO_MEDIA_FRAME_HEADER*>(m_frame);
    if (PoAudio_GetSilentDataFill() == 1) {
        uint32_t start = g_links.mediaStartTime ? g_links.mediaStartTime() : 0;
        // Without a start time no position can be given, so the frame is dropped.
        if (start == 0)
            return;
        // Seconds since media time 0: a start of 10000 and a tick of 12500 give 2.5.
        float position = float(double(GetTickCount() - start) / 1000.0);
        memcpy(&header->position, &position, sizeof(position));
        std::lock_guard<std::mutex> lock(m_endpointLock);
        if (m_endpoint && g_links.send)
            g_links.send(m_endpoint, AUDIO_FRAME, m_frame, length, 0);
        return;
    }
    // The buffer is reused, so a position left from the timed mode has to be overwritten.
    float zero = 0.0f;
    memcpy(&header->position, &zero, sizeof(zero));
    std::lock_guard<std::mutex> lock(m_endpointLock);
    if (m_endpoint && g_links.sendUrgent)
        g_links.sendUrgent(m_endpoint, AUDIO_FRAME, m_frame, length);
}

int CPoStream::SendAudioConfig(bool changed)
{
    const uint8_t* config = PoCodec_AudioEncoderConfigGet(m_encoder);
    if (!config)
        return 0;
    PO_AUDIO_CONFIG_REPLY reply;
    // Copies the size of the reply, so the encoder's configuration block must be at least that
    // long.
    memcpy(&reply, config, sizeof(reply));
    std::lock_guard<std::mutex> lock(m_endpointLock);
    if (!m_endpoint || !g_links.send)
        return 0;
    return g_links.send(m_endpoint, changed ? AUDIO_CONFIG_CHANGED : AUDIO_CONFIG_REPLY, &reply, sizeof(reply), 0) ? 1
                                                                                                                   : 0;
}

void CPoStream::ResetNetwork(void* endpoint)
{
    // Sends hold the same lock, so once this returns no send is still using the previous endpoint.
    // Null makes later sends do nothing.
    std::lock_guard<std::mutex> lock(m_endpointLock);
    m_endpoint = endpoint;
}

// Must not be called on the stream's own thread, which it waits for. The thread goes first because
// it uses the capture, queue, encoder and frame buffer without a lock; the capture goes before the
// queue that its callback fills. The destructor calls this again after an explicit release, so
// each pointer is cleared.
void CPoStream::Release()
{
    m_enabled = false;
    if (m_thread) {
        // Cleared before the signal: in the other order the woken thread could still see true and
        // wait again, for up to 50 ms.
        m_running = false;
        if (m_capture)
            PoThread_EventSignal(m_capture->Event());
        PoThread_Wait(m_thread, -1);
        m_thread = nullptr;
    }
    m_running = false;
    ResetNetwork(nullptr);
    delete m_capture;
    m_capture = nullptr;
    m_restart = nullptr;
    PoCodec_AudioEncoderRelease(m_encoder);
    m_encoder = nullptr;
    PoQueue_Release(m_queue);
    m_queue = nullptr;
    delete[] m_frame;
    m_frame = nullptr;
    m_discard = false;
    m_converting = false;
    m_encoderRate = 0;
    m_initialized = false;
}

CPoStream* PoAudio_StreamingInit(void* endpoint, void (*restart)(void*), int autoFixConfig)
{
    auto* stream = new (std::nothrow) CPoStream;
    if (!stream)
        return nullptr;
    // The stream passes itself as the user pointer, which captureCallback casts back.
    if (!stream->Initialize(endpoint, captureCallback, restart, stream, static_cast<signed char>(autoFixConfig))) {
        delete stream;
        return nullptr;
    }
    return stream;
}

void PoAudio_StreamingRelease(CPoStream* stream)
{
    if (!stream)
        return;
    stream->Release();
    delete stream;
}

void PoAudio_StreamingStart(CPoStream* stream, bool autoMute)
{
    if (stream)
        stream->StartAudioStreaming(autoMute);
}

int PoAudio_StreamingHeaderSend(CPoStream* stream, bool changed)
{
    return stream ? stream->SendAudioConfig(changed) : 0;
}

void PoAudio_StreamingResetNetwork(CPoStream* stream, void* endpoint)
{
    if (stream)
        stream->ResetNetwork(endpoint);
}

// One setting for the whole process, read for each frame, so a switch applies from the next one.
// Only the value 1 selects the timed, reliable mode.
void PoAudio_SetSilentDataFill(int on)
{
    g_bAudioSilentDataFill = on;
}

int PoAudio_GetSilentDataFill()
{
    return g_bAudioSilentDataFill;
}
