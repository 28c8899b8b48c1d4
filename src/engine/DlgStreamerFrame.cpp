// Frame paths: the desktop's convert, scale, encode and send; the helper's
// already encoded frames; the capture-device list for the client.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "CaptureDevice.h"
#include "DlgStreamer.h"
#include "PoClock.h"
#include "PoConvert.h"
#include "PoCpu.h"
#include "PoDebugLog.h"
#include "PoNetCommand.h"

namespace {

constexpr size_t kHelperBufferSize = 1024 * 1024;
constexpr int kMaxDevices = 64;

// The send buffer of the helper-fed channels, shared by them under its lock.
std::mutex g_helperBufferLock;
uint8_t* g_helperBuffer = nullptr;

bool validChannel(int channel)
{
    return channel >= 0 && channel < PO_CHANNEL_COUNT;
}

// Bytes a frame of w x h occupies in this format; 0 for formats the desktop
// path does not convert.
size_t frameBytes(unsigned format, int w, int h)
{
    size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    if (format == PO_FOURCC_RGBA)
        return 4 * n;
    if (format == PO_FOURCC_UYVY || format == PO_FOURCC_YUY2)
        return 2 * n;
    return 0;
}

// Signals the source's frame-consumed event once the frame is converted, or
// when the callback leaves without reading it. The source grabs its next
// picture when the capture thread asks for it, shortly before its turn.
class ConsumedSignal {
public:
    explicit ConsumedSignal(void* event) : m_event(static_cast<_PO_THREAD_EVENT*>(event)) {}
    ~ConsumedSignal() { Now(); }
    void Now()
    {
        if (m_event)
            PoThread_EventSignal(m_event);
        m_event = nullptr;
    }
    ConsumedSignal(const ConsumedSignal&) = delete;
    ConsumedSignal& operator=(const ConsumedSignal&) = delete;

private:
    _PO_THREAD_EVENT* m_event;
};

// The Y, V and U planes of a w x h picture scaled into the scaled picture;
// each chroma plane with its own size and stride.
void scalePicture(const PoCodecBuffer& src, int w, int h, PoCodecBuffer& dst, int dw, int dh)
{
    PoConvert_Scale(src.y, dst.y, w, h, dw, dh, w);
    PoConvert_Scale(src.v, dst.v, w / 2, h / 2, dw / 2, dh / 2, w / 2);
    PoConvert_Scale(src.u, dst.u, w / 2, h / 2, dw / 2, dh / 2, w / 2);
}

// When the screen source took the picture the callback is handed (0 when the
// source does not say). Read on the capture thread, which the source outlives.
uint64_t grabTimeOf(CDlgStreamer* controller, int channel)
{
    CPoCapture* capture = controller->GetCapture(channel);
    auto* screen = capture ? dynamic_cast<CPoCaptureSourceMac*>(capture->m_source) : nullptr;
    return screen ? screen->m_grabTimeUs.load() : 0;
}

// Made on the channel's capture thread, under the channel's lock: helpers
// for all processors but the caller's, at most three.
CPoConvertBands& convertBands(PO_STREAM_DATA& d)
{
    if (!d.convert) {
        int helpers = std::min(std::max(PoCpu_GetCount() - 1, 0), 3);
        d.convert = std::make_unique<CPoConvertBands>(helpers);
    }
    return *d.convert;
}

class ChannelLock {
public:
    explicit ChannelLock(_PO_THREAD_MUTEX* m) : m_m(m) { PoThread_MutexLock(m_m); }
    ~ChannelLock() { PoThread_MutexUnlock(m_m); }
    ChannelLock(const ChannelLock&) = delete;
    ChannelLock& operator=(const ChannelLock&) = delete;

private:
    _PO_THREAD_MUTEX* m_m;
};

} // namespace

signed char CaptureCallback(_PO_STREAM* stream, unsigned format, unsigned, __PORECT_TAG* capturedRect,
                            __PORECT_TAG* screenRect, tagSIZE* frameSize, unsigned length, void* data, void* user,
                            float time, float position, float, void* frameConsumedEvent, unsigned extraLength,
                            void* extra)
{
    auto* controller = static_cast<CDlgStreamer*>(user);
    if (!controller || !stream || !frameSize || !validChannel(stream->channel))
        return 0;
    const int channel = stream->channel;
    PO_STREAM_DATA& d = controller->m_streamData[channel];
    if (!d.running || !controller->m_hChannelMutex[channel])
        return 0;
    ChannelLock lock(controller->m_hChannelMutex[channel]);
    ConsumedSignal consumed(frameConsumedEvent);
    // A set-up that ran while this frame waited leaves the channel paused.
    void* encoder = controller->m_hEncoder[channel];
    if (!d.running || !encoder || !d.source.data)
        return 0;

    const uint64_t grabbed = d.timingLog ? grabTimeOf(controller, channel) : 0;
    const uint64_t callbackStart = d.timingLog ? PoClock_NowUs() : 0;
    const int w = frameSize->cx, h = frameSize->cy;
    const size_t bytes = frameBytes(format, w, h);
    // A frame of another size than the stream data was made for (a size
    // change under way), or shorter than its size says, is not read.
    if (w != d.captureWidth || h != d.captureHeight || !data || (bytes && length < bytes))
        return 0;

    uint8_t* pixels = static_cast<uint8_t*>(data);
    if (bytes && (reinterpret_cast<uintptr_t>(pixels) & 31) != 0) {
        size_t want = std::max<size_t>(PO_STREAMER_REALIGN_MIN, length);
        if (d.realignBufferSize < want) {
            free(d.realignBuffer);
            void* p = nullptr;
            d.realignBuffer = posix_memalign(&p, 32, want) == 0 ? static_cast<uint8_t*>(p) : nullptr;
            d.realignBufferSize = d.realignBuffer ? want : 0;
        }
        if (!d.realignBuffer)
            return 0;
        memcpy(d.realignBuffer, pixels, bytes);
        pixels = d.realignBuffer;
    }

    PoCodecBuffer& source = d.source;
    if (format == PO_FOURCC_UYVY)
        PoConvert_UYVYtoYV12(pixels, w, h, source.y, source.u, source.v);
    else if (format == PO_FOURCC_YUY2)
        PoConvert_YUY2toYV12(pixels, w, h, source.y, source.u, source.v);
    else if (format == PO_FOURCC_RGBA)
        convertBands(d).RGBAtoYV12(pixels, source.data, w, h);

    if (capturedRect)
        memcpy(d.header.capturedRect, capturedRect, sizeof d.header.capturedRect);
    if (screenRect)
        memcpy(d.header.screenRect, screenRect, sizeof d.header.screenRect);
    // The source may grab into its frame buffer from here on.
    consumed.Now();

    PoCodecBuffer* input = &source;
    int encodeW = w, encodeH = h;
    if (d.scaling && d.scaled.data) {
        scalePicture(source, w, h, d.scaled, d.scaledWidth, d.scaledHeight);
        input = &d.scaled;
        encodeW = d.scaledWidth;
        encodeH = d.scaledHeight;
    }

    if (int kbps = d.pendingBitrate.exchange(0)) {
        _PoCodecVideoConfig config{encodeW, encodeH, 0, kbps, 2, channel};
        if (PoCodec_VideoEncoderSetParam(encoder, &config) == 0)
            d.forceKeyFrame = 1;
    }

    PoCodecBuffer& out = d.encoded;
    out.data = nullptr;
    out.length = 0;
    const uint64_t encodeStart = d.timingLog ? PoClock_NowUs() : 0;
    int result = PoCodec_VideoEncode(encoder, input, &out, d.forceKeyFrame);
    const uint64_t encodeEnd = d.timingLog ? PoClock_NowUs() : 0;
    // A frame that did not reach the client breaks the chain of references:
    // the next frame sent must be a key frame.
    if (result < 0) {
        d.forceKeyFrame = 1;
        return 0;
    }
    if (!out.data || out.length <= 0)
        return 0; // the encoder dropped the frame itself; its references stay intact
    if (result == 1)
        d.forceKeyFrame = 0;

    PO_MEDIA_FRAME_HEADER& header = d.header;
    header.pictureWidth = static_cast<uint16_t>(encodeW);
    header.pictureHeight = static_cast<uint16_t>(encodeH);
    header.frameType = result == 1 ? PO_MEDIA_FRAME_VP8_KEY : PO_MEDIA_FRAME_VP8;
    header.channel = static_cast<uint8_t>(channel);
    header.one = 1;
    header.time = time;
    header.position = position;
    header.extraLength = extra ? extraLength : 0;

    const size_t extraBytes = extra ? extraLength : 0;
    const size_t total = sizeof header + extraBytes + static_cast<size_t>(out.length);
    if (!d.sendBuffer || total > d.sendBufferSize || total > 0x7FFFFFFF) {
        d.forceKeyFrame = 1;
        return 0;
    }
    uint8_t* message = d.sendBuffer;
    memcpy(message, &header, sizeof header);
    if (extraBytes)
        memcpy(message + sizeof header, extra, extraBytes);
    memcpy(message + sizeof header + extraBytes, out.data, static_cast<size_t>(out.length));
    int sent = controller->SendData(VIDEO_FRAME, message, static_cast<int>(total), 0);
    if (sent != 1) {
        d.forceKeyFrame = 1;
        return 0;
    }
    d.framesSent++;
    if (d.timingLog && grabbed) {
        uint64_t sentAt = PoClock_NowUs();
        auto ms = [](uint64_t from, uint64_t to) { return to > from ? double(to - from) / 1000.0 : 0.0; };
        DEBUGLOG_OSX("[CaptureCallback] frame %u: grab to send %.3f ms, to callback %.3f ms, convert %.3f ms, "
                     "encode %.3f ms, send %.3f ms, %d bytes%s",
                     d.framesSent, ms(grabbed, sentAt), ms(grabbed, callbackStart), ms(callbackStart, encodeStart),
                     ms(encodeStart, encodeEnd), ms(encodeEnd, sentAt), static_cast<int>(total),
                     result == 1 ? ", key" : "");
    }
    return 1;
}

signed char ExternalCaptureCallback(_PO_STREAM* stream, unsigned, unsigned, __PORECT_TAG* capturedRect,
                                    __PORECT_TAG*, tagSIZE* frameSize, unsigned length, void* data, void* user,
                                    float time, float position, float loaded, void*, unsigned extraLength,
                                    void* extra)
{
    auto* controller = static_cast<CDlgStreamer*>(user);
    if (!controller || !stream || !frameSize || !data || length == 0 || !validChannel(stream->channel))
        return 0;
    const int channel = stream->channel;
    // Only this channel's capture thread writes its header.
    PO_MEDIA_FRAME_HEADER& header = controller->m_streamData[channel].header;
    if (capturedRect)
        memcpy(header.capturedRect, capturedRect, sizeof header.capturedRect);
    header.pictureWidth = static_cast<uint16_t>(frameSize->cx);
    header.pictureHeight = static_cast<uint16_t>(frameSize->cy);
    header.frameType = PO_MEDIA_FRAME_VP8;
    header.channel = static_cast<uint8_t>(channel);
    header.one = 1;
    header.time = time;
    header.position = position;
    header.loaded = loaded;
    const size_t extraBytes = extra ? extraLength : 0;
    header.extraLength = static_cast<uint32_t>(extraBytes);

    const size_t total = sizeof header + extraBytes + length;
    if (total > kHelperBufferSize)
        return 0;
    std::lock_guard<std::mutex> lock(g_helperBufferLock);
    if (!g_helperBuffer)
        g_helperBuffer = static_cast<uint8_t*>(malloc(kHelperBufferSize));
    if (!g_helperBuffer)
        return 0;
    memcpy(g_helperBuffer, &header, sizeof header);
    if (extraBytes)
        memcpy(g_helperBuffer + sizeof header, extra, extraBytes);
    memcpy(g_helperBuffer + sizeof header + extraBytes, data, length);
    return controller->SendData(VIDEO_FRAME, g_helperBuffer, static_cast<int>(total), 0) == 1 ? 1 : 0;
}

void HandleProtocol_Devices(CDlgStreamer* controller)
{
    if (!controller)
        return;
    int captures = std::min(std::max(CaptureDevice_Count(), 0), kMaxDevices);
    std::vector<std::string> names(static_cast<size_t>(captures));
    std::vector<const char*> pointers;
    for (int i = 0; i < captures; i++) {
        char name[PO_DEVICE_NAME_MAX * 2] = {};
        CaptureDevice_GetName(i, name, sizeof name);
        names[static_cast<size_t>(i)] = name;
        pointers.push_back(names[static_cast<size_t>(i)].c_str());
    }
    std::vector<uint8_t> reply(static_cast<size_t>(PoProtocol_DevicesReplyLength(captures)));
    int length = PoProtocol_BuildDevicesReply(pointers.data(), captures, nullptr, 0, reply.data(),
                                              static_cast<int>(reply.size()));
    if (length < 0)
        return;
    const PO_STREAMER_LINKS& links = DlgStreamer_GetLinks();
    if (captures > 0 && links.app.serverRecord) {
        if (POSERVERINFO_TAG* record = links.app.serverRecord())
            record->capabilityFlags |= PO_SERVER_CAPABILITY_CAPTURE;
    }
    controller->SendData(DEVICES_REPLY, reply.data(), length, 0);
}
