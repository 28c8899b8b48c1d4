/*
 * Sets up the shared segment and the picture source on the main thread, then leaves both to one
 * processing thread that encodes pictures until it is told to stop. The globals carry the state
 * between the two: they are filled in before that thread starts and used by it alone afterwards,
 * so they have no lock. Each pass of the thread applies the requests in the segment header when
 * commandPending is set, then takes one picture, converts it to YV12, scales it if needed, encodes
 * it and publishes the result.
 */
#include "FramesmithMain.h"

#include <atomic>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <locale.h>
#include <unistd.h>

#include "AppLoop.h"
#include "CaptureStream.h"
#include "FramesmithSignals.h"
#include "PoClock.h"
#include "PoCodec.h"
#include "PoConvert.h"
#include "PoCpu.h"
#include "PoDebugLog.h"
#include "PoThread.h"
#include "PoTime.h"
#include "SharedStream.h"
#include "StreamCapture.h"

namespace {

constexpr int kKeyFrameDistance = 65535;
constexpr int kMediaMode = 1;
constexpr int kMaxSide = 16383;          // larger sizes are no request VP8 can encode
constexpr int kMaxBitrate = 200000;      // kbit/s; more is no sensible request
constexpr int kDefaultBitrate = 2000;

SharedStreamHandle* pSharedStream = nullptr;
SharedStreamHeader* pVideoInfo = nullptr;
void* pVideoStream = nullptr;
int mediaType = 0;
int bitRate = kDefaultBitrate;
// The size of the source's pictures; destWidth and destHeight hold the size that is encoded.
unsigned actualWidth = 0;
unsigned actualHeight = 0;
unsigned dwFourCC = 0;
float aspectRatio = 1.0f;
int destWidth = 0;
int destHeight = 0;
// Holds the picture at source size. scaledBuffer exists only while the encode size differs, and
// its presence is what makes OnFrameCallback scale.
uint8_t* yv12Buffer = nullptr;
uint8_t* scaledBuffer = nullptr;
PoCodecBuffer srcBuffer{};
void* pEncoder = nullptr;

template <typename T>
T load(const T& field)
{
    return SharedStream_Load(field);
}
template <typename T>
void store(T& field, T value)
{
    SharedStream_Store(field, value);
}

// Rounds up to a multiple of 4: 502 gives 505 & ~3 = 504, and 504 stays 504.
int roundUp4(int v)
{
    return (v + 3) & ~3;
}

bool validSize(int w, int h)
{
    return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide;
}

// Publishes the size the picture is to be shown at: the height comes from the width and the aspect
// ratio, not from the pixel rows. A width of 1004 at aspect 2.0 gives 502, stored as 504.
void writeSourceSize()
{
    PoGetCaptureFields(pVideoStream, &actualWidth, &actualHeight, &dwFourCC, &aspectRatio);
    store(pVideoInfo->sourceWidth, int32_t(actualWidth));
    store(pVideoInfo->sourceHeight, roundUp4(int(float(actualWidth) / aspectRatio)));
}

// The pointers are reset along with the release, because OnFrameCallback takes a null pEncoder as
// the sign to build everything again.
void ReleaseEncoder()
{
    free(yv12Buffer);
    yv12Buffer = nullptr;
    free(scaledBuffer);
    scaledBuffer = nullptr;
    PoCodec_VideoEncoderRelease(pEncoder);
    pEncoder = nullptr;
}

// Describes a packed YV12 picture to the encoder: Y, then V, then U, without row padding. For 640
// x 480, n is 307200, V starts at 307200, U at 384000 and the length is 460800. srcBuffer only
// points into the buffer and does not own it.
void pointPlanes(uint8_t* buffer, int w, int h)
{
    size_t n = size_t(w) * size_t(h);
    srcBuffer.data = srcBuffer.y = buffer;
    srcBuffer.v = buffer + n;
    srcBuffer.u = buffer + n * 5 / 4;
    srcBuffer.length = int32_t(n * 3 / 2);
    srcBuffer.ySize = int32_t(n);
    srcBuffer.uSize = srcBuffer.vSize = int32_t(n / 4);
    srcBuffer.format = PO_CODEC_FORMAT_YV12;
    srcBuffer.flags = 3;
}

// Takes the size and bit rate from the globals, so destWidth, destHeight and bitRate must be set
// first.
void* createEncoder()
{
    _PoCodecVideoConfig config{destWidth, destHeight, kKeyFrameDistance, bitRate, PoCpu_GetCount(), kMediaMode};
    return PoCodec_VideoEncoderInit(&config);
}

// Rebuilds buffers and encoder for the current source and encode size. When memory runs out
// pEncoder stays null, and the next picture that reaches OnFrameCallback tries again. Both
// parameters are unused.
void ResetEncoder(void*, void*)
{
    writeSourceSize();
    if (mediaType == CAPTURE_MOVIE)
        store(pVideoInfo->duration, PoGetDuration(pVideoStream));
    ReleaseEncoder();
    // The planes it pointed to have just been freed.
    srcBuffer.y = nullptr;
    // Every source format needs converting ("YV12" and "I420" would not).
    size_t sourceBytes = size_t(actualWidth) * size_t(actualHeight) * 2;
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding to 64.
    // Two bytes per pixel is more than the one and a half YV12 fills.
    yv12Buffer = static_cast<uint8_t*>(aligned_alloc(64, (sourceBytes + 63) & ~size_t(63)));
    if (!yv12Buffer)
        return;
    int ew = load(pVideoInfo->encodeWidth), eh = load(pVideoInfo->encodeHeight);
    // Without a usable encode size, or with one above the source in either direction, the source
    // size is taken. Rounding can cause that too: a 638 wide source with a stored width of 640 is
    // encoded at 638.
    if (!validSize(ew, eh) || int(actualWidth) < ew || int(actualHeight) < eh) {
        ew = int(actualWidth);
        eh = int(actualHeight);
    }
    destWidth = ew;
    destHeight = eh;
    pEncoder = createEncoder();
    if (destWidth != int(actualWidth) || destHeight != int(actualHeight)) {
        size_t destBytes = size_t(destWidth) * size_t(destHeight) * 2;
        scaledBuffer = static_cast<uint8_t*>(aligned_alloc(64, (destBytes + 63) & ~size_t(63)));
        if (!scaledBuffer) {
            // Drops the encoder made above as well, so that OnFrameCallback never meets an encoder
            // whose srcBuffer has no planes.
            ReleaseEncoder();
            return;
        }
        pointPlanes(scaledBuffer, destWidth, destHeight);
    } else {
        pointPlanes(yv12Buffer, destWidth, destHeight);
    }
}

// Fills the slot that framesWritten selects and only then raises the counter, which hands the slot
// to the engine. The caller has already checked that a slot is free and that the data fits.
void publish(const PoCodecBuffer& out, float time, float position, float loaded)
{
    int32_t written = load(pVideoInfo->framesWritten);
    SharedFrameSlot* slot = GetFramePtr(pSharedStream, written);
    // The key frame request is cleared here rather than at encoding, so it survives a picture that
    // produced no output. Time 0 marks the start of a new time base, which is why mediaTimeBase is
    // taken anew below.
    if (load(pVideoInfo->forceKeyFrame)) {
        time = 0;
        store(pVideoInfo->forceKeyFrame, 0);
    }
    if (time == 0)
        store(pVideoInfo->mediaTimeBase, GetTickCount());
    slot->time = time;
    slot->position = position;
    slot->loaded = loaded;
    slot->width = destWidth;
    slot->height = destHeight;
    slot->length = out.length;
    memcpy(slot->data, out.data, size_t(out.length));
    // The sum is unsigned so that the counter wraps from 2147483647 to -2147483648 without signed
    // overflow.
    store(pVideoInfo->framesWritten, int32_t(uint32_t(written) + 1)); // the slot is complete
}

// Takes one source picture through conversion, scaling and encoding to publish. A picture may be
// dropped at several points, and forceKeyFrame then stays as it was or is raised.
void OnFrameCallback(void* picture, int, float time, float position, float loaded)
{
    if (!pEncoder)
        ResetEncoder(pSharedStream, pVideoStream);
    if (!pEncoder)
        return;
    // The unsigned difference stays right across the wrap: written -2147483648 and read 2147483647
    // give 1. The test comes before encoding because later frames would refer to an encoded frame
    // the engine never got.
    uint32_t waiting = uint32_t(load(pVideoInfo->framesWritten)) - uint32_t(load(pVideoInfo->framesRead));
    if (int32_t(waiting) >= SHARED_STREAM_SLOT_COUNT - 1)
        return; // the engine has not taken three frames yet
    auto* src = static_cast<uint8_t*>(picture);
    size_t n = size_t(actualWidth) * size_t(actualHeight);
    if (dwFourCC == CAPTURE_FOURCC_UYVY)
        PoConvert_UYVYtoYV12(src, actualWidth, actualHeight, yv12Buffer, yv12Buffer + n * 5 / 4, yv12Buffer + n);
    else if (dwFourCC == CAPTURE_FOURCC_RGBA)
        PoConvert_RGBAtoYV12(src, yv12Buffer, int(actualWidth), int(actualHeight));
    else
        return;
    if (scaledBuffer) {
        int sw = int(actualWidth), sh = int(actualHeight);
        // Each plane is scaled by itself, the two colour planes at half the width and height.
        // Their offsets follow pointPlanes, with n for the source and m for the result.
        size_t m = size_t(destWidth) * size_t(destHeight);
        PoConvert_Scale(yv12Buffer, scaledBuffer, sw, sh, destWidth, destHeight, 0);
        PoConvert_Scale(yv12Buffer + n, scaledBuffer + m, sw >> 1, sh >> 1, destWidth >> 1, destHeight >> 1, 0);
        PoConvert_Scale(yv12Buffer + n * 5 / 4, scaledBuffer + m * 5 / 4, sw >> 1, sh >> 1, destWidth >> 1,
                        destHeight >> 1, 0);
    }
    PoCodecBuffer out{};
    int rc = PoCodec_VideoEncode(pEncoder, &srcBuffer, &out, load(pVideoInfo->forceKeyFrame));
    if (rc < 0 || !out.data || out.length <= 0)
        return; // nothing came out: the slot fields stay as they were
    if (out.length > SHARED_FRAME_MAX_DATA) {
        // Too large for a slot: dropped, and the next frame must be a key
        // frame, since the client would miss this one's references.
        store(pVideoInfo->forceKeyFrame, 1);
        return;
    }
    publish(out, time, position, loaded);
}

// Clears a request the engine may overwrite at any time: only a field that
// still holds the value applied is reset.
template <typename T>
void clearRequest(T& field, T applied, T none)
{
    SharedStream_Clear(field, applied, none);
}

// Turns a request into an encode size and rebuilds the encoder with it. A size that fails
// validSize, such as a height of 0, selects the source size; the check also keeps a zero height
// out of the division in Framesmith_EncodeSize.
void applySizeRequest(int rw, int rh)
{
    int ew, eh;
    if (validSize(rw, rh)) {
        Framesmith_EncodeSize(actualWidth, actualHeight, aspectRatio, rw, rh, &ew, &eh);
    } else {
        ew = int(actualWidth);
        eh = int(actualHeight);
    }
    store(pVideoInfo->encodeWidth, roundUp4(ew));
    store(pVideoInfo->encodeHeight, roundUp4(eh));
    // The height first: when a new width arrived meanwhile, the height is put
    // back (unless it changed too), so the new request stays whole.
    bool heightCleared = SharedStream_Clear(pVideoInfo->requestedHeight, int32_t(rh), int32_t(0));
    if (!SharedStream_Clear(pVideoInfo->requestedWidth, int32_t(rw), int32_t(0)) && heightCleared)
        SharedStream_Clear(pVideoInfo->requestedHeight, int32_t(0), int32_t(rh));
    ResetEncoder(pSharedStream, pVideoStream);
}

// What ProcessLoop and applyRequests remember between passes. previousPause is the pause value
// last applied, so the source is paused or resumed only on a change.
struct LoopState {
    int previousPause = 0;
    bool firstPicture = true;
    unsigned halfRateCounter = 0;
};

// Applies the requests of the header; false when the helper must quit.
bool applyRequests(LoopState& s)
{
    // The flag goes down before the fields are read: a request written while
    // these are applied raises it again and is applied on the next pass.
    store(pVideoInfo->commandPending, 0);
    if (mediaType == CAPTURE_MOVIE) {
        // A negative target means no request; 0 is a real one, the start of the movie.
        float seek = load(pVideoInfo->seekTarget);
        if (seek >= 0 && gIsSeeking.load() == 0) {
            gIsSeeking.store(1);
            PoPauseMedia(pVideoStream);
            // A seek also ends a pause. previousPause follows, so the pause check further down
            // does not resume a second time.
            store(pVideoInfo->pause, 0);
            s.previousPause = 0;
            PoSeekMedia(pVideoStream, seek);
            store(pVideoInfo->forceKeyFrame, 1);
            clearRequest(pVideoInfo->seekTarget, seek, -1.0f);
            PoResumeMedia(pVideoStream);
        } else if (seek >= 0) {
            // An earlier seek has not shown its picture yet: look again on the
            // next pass rather than wait for the engine's next request.
            store(pVideoInfo->commandPending, 1);
        }
        float rate = load(pVideoInfo->rate);
        if (rate > 0) {
            // An infinite rate is not applied but is still cleared below, so it does not come back
            // on each pass.
            if (std::isfinite(rate)) {
                PoPauseMedia(pVideoStream);
                PoResetTimeStamp(pVideoStream);
                store(pVideoInfo->forceKeyFrame, 1);
                PoSetRate(pVideoStream, rate);
            }
            clearRequest(pVideoInfo->rate, rate, 0.0f);
        }
    }
    int pause = load(pVideoInfo->pause);
    if (pause != s.previousPause) {
        if (pause == 1)
            PoPauseMedia(pVideoStream);
        else
            PoResumeMedia(pVideoStream);
        s.previousPause = pause;
    }
    int rw = load(pVideoInfo->requestedWidth);
    if (rw > 0)
        applySizeRequest(rw, load(pVideoInfo->requestedHeight));
    int kbps = load(pVideoInfo->bitrate);
    if (kbps > 0) {
        if (kbps <= kMaxBitrate) {
            // Only the encoder is replaced, since the buffers depend on the size alone. Before a
            // size is known pEncoder stays null, and ResetEncoder later picks up the new bitRate.
            bitRate = kbps;
            PoCodec_VideoEncoderRelease(pEncoder);
            pEncoder = destWidth > 0 && destHeight > 0 ? createEncoder() : nullptr;
        }
        clearRequest(pVideoInfo->bitrate, int32_t(kbps), int32_t(0));
        PoResetTimeStamp(pVideoStream);
        store(pVideoInfo->forceKeyFrame, 1);
    }
    return load(pVideoInfo->quit) != 1;
}

// The processing thread's whole life: it ends the process itself and does not return.
void ProcessLoop(void*)
{
    Framesmith_SetSegmentWriter();
    writeSourceSize();
    LoopState s;
    bool failed = false;
    for (;;) {
        // Checked before the pass touches the segment, since the signal handler waits for this
        // thread to park before it closes the segment.
        if (Framesmith_SignalPending())
            Framesmith_ParkForSignal();
        if (load(pVideoInfo->commandPending) && !applyRequests(s))
            break;
        float time = 0, position = 0, loaded = 0;
        void* picture = PoGetFrameBuffer(pVideoStream, &time, &position, &loaded);
        if (!picture) {
            // No picture usually just means none is ready yet; only a source that failed for good
            // ends the loop.
            if ((failed = PoGetSourceFailed(pVideoStream) != 0))
                break;
            PoTime_Delay(1);
            continue;
        }
        if (s.firstPicture) {
            store(pVideoInfo->forceKeyFrame, 1);
            if (mediaType == CAPTURE_MOVIE)
                store(pVideoInfo->duration, PoGetDuration(pVideoStream));
            store(pVideoInfo->channelValue, -1);
            float seek = load(pVideoInfo->seekTarget);
            // Only a field without a real target is set to -1; a waiting start position is left
            // for applyRequests.
            if (!(seek >= 0))
                clearRequest(pVideoInfo->seekTarget, seek, -1.0f);
            store(pVideoInfo->commandPending, 1);
            // Stored after the duration and the other fields, so they are in place when the engine
            // sees state 1.
            store(pVideoInfo->state, 1);
            s.firstPicture = false;
        }
        if (load(pVideoInfo->halfRate) != 0) {
            // Encodes every second picture: counter 0 is skipped, 1 encoded, 2 skipped.
            if (s.halfRateCounter & 1)
                OnFrameCallback(picture, 0, time, position, loaded);
            ++s.halfRateCounter;
        } else {
            OnFrameCallback(picture, 0, time, position, loaded);
        }
    }
    if (failed) {
        // As when the source cannot be opened: failed, and quitting.
        DEBUGLOG_OSX("[Framesmith] the capture device failed");
        store(pVideoInfo->state, -1);
        store(pVideoInfo->quit, 1);
    } else {
        store(pVideoInfo->state, 0);
    }
    PoPauseMedia(pVideoStream);
    PoTime_Delay(500);
    // The engine follows its quit request with SIGTERM: a signal that came
    // meanwhile ends the helper through its handler, with its status.
    if (Framesmith_SignalPending())
        Framesmith_ParkForSignal();
    PoReleaseMediaDriver(pVideoStream);
    pVideoStream = nullptr;
    // The handler must lose the segment before it is closed here, or a signal in between would
    // make it use a closed one.
    Framesmith_SetSegment(nullptr);
    CloseSharedMemory(pSharedStream);
    pSharedStream = nullptr;
    ReleaseEncoder();
    // _exit does not flush the C streams, so it is done by hand.
    fflush(nullptr);
    _exit(failed ? 0 : 1);
}

// Starts the encoding on a thread of its own, which leaves the calling thread to the app loop.
void didFinishLaunching(void*)
{
    PoThread_CreateEx(ProcessLoop, nullptr, nullptr);
}

// Made once on first use and kept until the process ends.
locale_t cLocale()
{
    static locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    return c;
}

} // namespace

// Null or text without a number gives 0; values beyond 32 bits are clamped, so "3000000000" gives
// 2147483647.
int Framesmith_ParseInt(const char* text)
{
    if (!text)
        return 0;
    long v = strtol_l(text, nullptr, 10, cLocale());
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int(v);
}

float Framesmith_ParseFloat(const char* text)
{
    return text ? strtof_l(text, nullptr, cLocale()) : 0.0f;
}

void Framesmith_EncodeSize(unsigned sw, unsigned sh, float aspect, int rw, int rh, int* ew, int* eh)
{
    *ew = int(sw);
    *eh = int(sh);
    // A source wider in shape than the request is limited by width, any other by height. For 640 x
    // 480, a 1000 x 500 source of aspect 2.0 becomes 640 x 320, and an 800 x 640 one of aspect
    // 1.25 becomes 600 x 480. A source that already fits keeps its size.
    if (aspect > float(rw) / float(rh)) {
        if (sw > unsigned(rw)) {
            *ew = rw;
            *eh = int(float(rw) / aspect);
        }
    } else if (sh > unsigned(rh)) {
        *eh = rh;
        *ew = int(float(rh) * aspect);
    }
}

#if defined(__SANITIZE_THREAD__)
// FFmpeg, libvpx and the sound libraries are not built for ThreadSanitizer:
// the hand-over between their worker threads (atomics inside the libraries)
// is invisible to it, so what they allocate and free looks racy.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libavcodec.so\nrace:libavutil.so\nrace:libswscale.so\nrace:libvpx.so\n"
           "race:libpulse.so\nrace:libpulsecommon\nrace:libasound.so\nrace:libportaudio.so\n";
}
#endif

int FramesmithMain(int argc, char** argv)
{
    Framesmith_InstallSignalHandler();
    PoConvert_Init();
    pSharedStream = CreateSharedMemory(SHARED_STREAM_SIZE);
    SharedStream_AnnounceId(pSharedStream);
    if (!pSharedStream) {
        DEBUGLOG_OSX("[SharedStream:CreateSharedMemory] exit");
        PoTime_Delay(3000);
        return 0;
    }
    pVideoInfo = GetSharedStreamMemory(pSharedStream);
    Framesmith_SetSegment(pSharedStream);
    // The program name and six arguments. With fewer, or with an unknown option, no source is
    // opened and the failure path below is taken.
    if (argc >= 7) {
        store(pVideoInfo->requestedWidth, int32_t(Framesmith_ParseInt(argv[4])));
        store(pVideoInfo->requestedHeight, int32_t(Framesmith_ParseInt(argv[5])));
        int kbps = Framesmith_ParseInt(argv[6]);
        store(pVideoInfo->bitrate, int32_t(kbps));
        store(pVideoInfo->commandPending, 1);
        // Taken over at once so that the first encoder already has it; the processing loop later
        // applies the header field as well.
        if (kbps > 0 && kbps <= kMaxBitrate)
            bitRate = kbps;
        if (strcmp(argv[1], "-M") == 0) {
            pVideoStream = PoCreateMediaSource(argv[2], false);
            // The start position is an ordinary seek request, carried out by applyRequests.
            store(pVideoInfo->seekTarget, Framesmith_ParseFloat(argv[3]));
        } else if (strcmp(argv[1], "-TV") == 0) {
            pVideoStream = PoCreateCaptureDriver(Framesmith_ParseInt(argv[2]), false);
        }
    }
    if (!pVideoStream) {
        store(pVideoInfo->state, -1);
        store(pVideoInfo->quit, 1);
        PoTime_Delay(1000);
        Framesmith_SetSegment(nullptr);
        CloseSharedMemory(pSharedStream);
        pSharedStream = nullptr;
        return 0;
    }
    PoStartMediaDriver(pVideoStream);
    // Must be set before the app loop starts the processing thread, which reads it without a lock.
    mediaType = PoGetMediaType(pVideoStream);
    try {
        AppLoop_Run(didFinishLaunching, nullptr);
    } catch (const std::exception& e) {
        DEBUGLOG_OSX("[Framesmith] %s", e.what());
    }
    return 0;
}
