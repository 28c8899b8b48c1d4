#include "CaptureStream.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "AppLoop.h"
#include "PoClock.h"
#include "PoConf.h"
#include "SharedStream.h"

// Cleared by the first movie picture after the time base was reset.
std::atomic<int32_t> gIsSeeking{0};

namespace {

constexpr int kMovieTimerMs = 10;

void movieTimer(void* target)
{
    static_cast<CaptureStreamHandle*>(target)->movieOutput();
}

void captureCallback(void* context, const uint8_t* pixels, int stride)
{
    static_cast<CaptureStreamHandle*>(context)->captureOutput(pixels, stride);
}

// Seconds since the context's time base; the first picture sets the base.
float pictureTime(CaptureContext* ctx, bool* first)
{
    uint32_t now = GetTickCount();
    // 0 means that no base is set, so a tick count of 0 is stored as 1 below. With base 5000, a
    // picture at 5250 gets 0.25 seconds.
    uint32_t base = ctx->timeBase.load();
    *first = base == 0;
    if (*first) {
        ctx->timeBase.store(now ? now : 1);
        return 0.0f;
    }
    return float(PoClock_TickDiff(now, base)) / 1000.0f;
}

// Also takes half-built sources from a failed creation, and device sources, which have no mutex.
// Nothing may still be delivering pictures, because the ring goes first.
void freeSource(CaptureStreamHandle* handle)
{
    CaptureContext* ctx = handle->captureContext;
    ReleaseVideoFrameHandle(ctx->ring);
    if (ctx->mutex)
        PoThread_MutexFree(ctx->mutex);
    delete ctx;
    delete handle;
}

// The file a movie path names: for a descriptor's path the file's name now,
// empty when it has none.
std::string movieFileName(const char* path)
{
    for (const char* prefix : {"/proc/self/fd/", "/dev/fd/"}) {
        const size_t n = strlen(prefix);
        const char* number = path + n;
        if (strncmp(path, prefix, n) != 0 || !*number || strspn(number, "0123456789") != strlen(number))
            continue;
        char target[PATH_MAX];
        ssize_t length = readlink(path, target, sizeof target - 1);
        return length > 0 && target[0] == '/' ? std::string(target, size_t(length)) : std::string();
    }
    return path;
}

} // namespace

std::string ExternalSubtitleFile(const char* moviePath)
{
    if (!moviePath || PoConf_ReadInt(SHARED_SETTING_EXTERNAL_SUBTITLES, 0) != 1)
        return {};
    std::string base = movieFileName(moviePath);
    if (base.empty())
        return {};
    size_t slash = base.rfind('/');
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
        base.resize(dot);
    for (const char* extension : {".srt", ".ass", ".ssa"}) {
        struct stat st{};
        std::string candidate = base + extension;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return candidate;
    }
    return {};
}

void MovieOutputSize(int naturalWidth, int naturalHeight, int* width, int* height)
{
    int w = naturalWidth, h = naturalHeight;
    if (w > MOVIE_MAX_WIDTH) {
        // Scales the height in 64 bits, so the product cannot overflow, and rounds an odd result
        // up to even: 817 becomes 818, 816 stays. Movies within the width limit keep their size
        // untouched.
        h = int((int64_t(h) * MOVIE_MAX_WIDTH / w + 1) & ~int64_t(1));
        w = MOVIE_MAX_WIDTH;
    }
    *width = w;
    *height = h;
}

void CaptureStreamHandle::movieOutput()
{
    CaptureContext* ctx = captureContext;
    // Held from the time stamp to the ring, so ResetTimeStamp cannot clear the base and the ring
    // halfway through a picture.
    PoThread_MutexLock(ctx->mutex);
    const uint8_t* pixels = nullptr;
    int stride = 0;
    if (ctx->movie->CopyNewImage(&pixels, &stride) && pixels) {
        bool first;
        float time = pictureTime(ctx, &first);
        if (first)
            gIsSeeking.store(0);
        float loaded = 0;
        if (ctx->loadedTimeTracking) {
            MovieTime max = ctx->movie->MaxLoadedTime();
            // Whole seconds only: 1500 units at scale 600 give 2, not 2.5. A scale of 0 would
            // otherwise divide by zero.
            loaded = max.scale > 0 ? float(max.value / max.scale) : 0.0f;
        }
        PutVideoFrame(ctx->ring, pixels, stride, time, GetCurrentPosition(this), loaded);
    }
    PoThread_MutexUnlock(ctx->mutex);
}

// Takes no lock, as a device source has no mutex. Position and loaded time have no meaning for
// live pictures and are passed as 0.
void CaptureStreamHandle::captureOutput(const uint8_t* pixels, int stride)
{
    if (!pixels)
        return;
    bool first;
    float time = pictureTime(captureContext, &first);
    PutVideoFrame(captureContext->ring, pixels, stride, time, 0, 0);
}

void CaptureStreamHandle::setRate()
{
    // Applies the remembered rate. PauseMedia sets 0 on the movie without changing `rate`, so
    // ResumeMedia returns to the earlier speed through here.
    captureContext->movie->SetRate(captureContext->rate);
}

CaptureStreamHandle* CreateMediaSource(const char* path)
{
    std::string subtitles = ExternalSubtitleFile(path);
    std::unique_ptr<MoviePlayer> movie = MoviePlayer_Open(path, subtitles.empty() ? nullptr : subtitles.c_str());
    if (!movie)
        return nullptr;
    int w, h;
    MovieOutputSize(movie->NaturalWidth(), movie->NaturalHeight(), &w, &h);
    // Returning here closes the movie through its unique_ptr; nothing else has been allocated yet.
    if (w <= 0 || h <= 0 || movie->SetOutputSize(w, h) != 0)
        return nullptr;
    auto* ctx = new CaptureContext;
    auto* handle = new CaptureStreamHandle;
    handle->captureContext = ctx;
    ctx->type = CAPTURE_MOVIE;
    ctx->width = float(w);
    ctx->height = float(h);
    // Four bytes per RGBA pixel: a 1280 x 720 movie needs 3686400 bytes per picture, in rows of
    // 5120.
    ctx->ring = InitVideoFrameHandle(w * h * 4, CAPTURE_RING_SLOTS, w * 4);
    ctx->mutex = PoThread_MutexCreate();
    ctx->movie = std::move(movie);
    if (!ctx->ring || !ctx->mutex) {
        freeSource(handle);
        return nullptr;
    }
    return handle;
}

CaptureStreamHandle* CreateCaptureDriver(int index)
{
    auto* ctx = new CaptureContext;
    auto* handle = new CaptureStreamHandle;
    handle->captureContext = ctx;
    ctx->type = CAPTURE_DEVICE;
    ctx->width = float(CAPTURE_DEVICE_WIDTH);
    ctx->height = float(CAPTURE_DEVICE_HEIGHT);
    // UYVY takes two bytes per pixel, half of what a movie picture needs.
    ctx->ring = InitVideoFrameHandle(CAPTURE_DEVICE_WIDTH * CAPTURE_DEVICE_HEIGHT * 2, CAPTURE_RING_SLOTS,
                                     CAPTURE_DEVICE_WIDTH * 2);
    // Opened only once the ring exists, because the callback writes into it. A missing ring leaves
    // `device` null, so the check below covers both failures.
    if (ctx->ring)
        ctx->device = CaptureDevice_Open(index, CAPTURE_DEVICE_WIDTH, CAPTURE_DEVICE_HEIGHT, captureCallback, handle);
    if (!ctx->device) {
        freeSource(handle);
        return nullptr;
    }
    return handle;
}

int StartMediaDriver(CaptureStreamHandle* handle)
{
    CaptureContext* ctx = handle->captureContext;
    if (ctx->type == CAPTURE_DEVICE) {
        ctx->device->Start();
        return 1;
    }
    ctx->rate = 1.0f;
    // A second start keeps the existing timer, so pictures are not polled twice.
    if (!ctx->timer)
        ctx->timer = AppLoop_ScheduleTimer(kMovieTimerMs, movieTimer, handle);
    ctx->movie->SetRate(1.0f);
    ctx->movie->SetVolume(1.0f);
    ctx->timeScale = ctx->movie->CurrentTime().scale;
    // From here on SetCurrentPosition really seeks, and pictures carry the loaded time.
    ctx->loadedTimeTracking = 1;
    return 1;
}

int GetMediaType(CaptureStreamHandle* handle)
{
    return handle->captureContext->type;
}

void GetCaptureFields(CaptureStreamHandle* handle, unsigned* width, unsigned* height, unsigned* fourCC,
                      float* aspect)
{
    CaptureContext* ctx = handle->captureContext;
    *width = unsigned(ctx->width);
    *height = unsigned(ctx->height);
    *fourCC = ctx->type == CAPTURE_DEVICE ? CAPTURE_FOURCC_UYVY : CAPTURE_FOURCC_RGBA;
    *aspect = ctx->width / ctx->height;
}

uint8_t* GetFrameBuffer(CaptureStreamHandle* handle, float* time, float* position, float* loaded)
{
    return GetVideoFrame(handle->captureContext->ring, time, position, loaded);
}

int GetSourceFailed(CaptureStreamHandle* handle)
{
    CaptureContext* ctx = handle->captureContext;
    return ctx->type == CAPTURE_DEVICE && ctx->device->Failed() ? 1 : 0;
}

void ResetTimeStamp(CaptureStreamHandle* handle)
{
    CaptureContext* ctx = handle->captureContext;
    // Only movie sources have a mutex.
    if (ctx->mutex)
        PoThread_MutexLock(ctx->mutex);
    // The next picture becomes time 0 and, for a movie, also clears gIsSeeking.
    ctx->timeBase.store(0);
    ResetVideoFrameHandle(ctx->ring);
    if (ctx->mutex)
        PoThread_MutexUnlock(ctx->mutex);
}

void SeekMedia(CaptureStreamHandle* handle, float seconds)
{
    CaptureContext* ctx = handle->captureContext;
    if (ctx->type != CAPTURE_MOVIE)
        return;
    // The timer waits: a picture of the new position that it took between the
    // move and the reset would be dropped, and at the movie's end no other
    // comes to end the seek.
    PoThread_MutexLock(ctx->mutex);
    SetCurrentPosition(handle, seconds);
    ctx->timeBase.store(0);
    ResetVideoFrameHandle(ctx->ring);
    PoThread_MutexUnlock(ctx->mutex);
}

void PauseMedia(CaptureStreamHandle* handle)
{
    CaptureContext* ctx = handle->captureContext;
    if (ctx->type == CAPTURE_DEVICE)
        ctx->device->Stop();
    else
        ctx->movie->SetRate(0.0f);
}

void ResumeMedia(CaptureStreamHandle* handle)
{
    CaptureContext* ctx = handle->captureContext;
    if (ctx->type == CAPTURE_DEVICE)
        ctx->device->Start();
    else
        handle->setRate();
}

void SetRate(CaptureStreamHandle* handle, float rate)
{
    CaptureContext* ctx = handle->captureContext;
    if (ctx->type != CAPTURE_MOVIE)
        return;
    // Remembered for ResumeMedia and applied at once, even if the movie is paused.
    ctx->rate = rate;
    handle->setRate();
}

void SetCurrentPosition(CaptureStreamHandle* handle, float seconds)
{
    CaptureContext* ctx = handle->captureContext;
    if (ctx->type != CAPTURE_MOVIE)
        return;
    MovieTime now = ctx->movie->CurrentTime();
    // Before StartMediaDriver the requested position is ignored and the movie is set to the time
    // it already has.
    if (!ctx->loadedTimeTracking) {
        ctx->movie->SetCurrentTime(now);
        return;
    }
    // NaN, infinities and negative values all become the start of the movie.
    double s = std::isfinite(seconds) && seconds > 0 ? double(seconds) : 0.0;
    MovieTime max = ctx->movie->MaxLoadedTime();
    // Limits the seek to what is loaded, provided both times use the same scale. At scale 600 with
    // 1500 units loaded, a request for 5 seconds (3000 units) ends at 2 seconds, 1200 units.
    if (max.scale == now.scale && s * now.scale > double(max.value))
        s = double(max.value / now.scale); // whole seconds of what is loaded
    ctx->movie->SetCurrentTime({int64_t(s * now.scale), now.scale});
}

static float secondsOf(MovieTime t)
{
    // Divides as double and so keeps the fraction: 1500 units at scale 600 are 2.5 seconds. An
    // unusable scale gives 0.
    return t.scale > 0 ? float(double(t.value) / t.scale) : 0.0f;
}

float GetCurrentPosition(CaptureStreamHandle* handle)
{
    CaptureContext* ctx = handle->captureContext;
    if (ctx->type != CAPTURE_MOVIE)
        return 0.0f;
    return secondsOf(ctx->movie->CurrentTime());
}

float GetDuration(CaptureStreamHandle* handle)
{
    CaptureContext* ctx = handle->captureContext;
    if (ctx->type != CAPTURE_MOVIE)
        return 0.0f;
    return secondsOf(ctx->movie->Duration());
}

void ReleaseMediaDriver(CaptureStreamHandle* handle)
{
    if (!handle)
        return;
    CaptureContext* ctx = handle->captureContext;
    if (ctx->type == CAPTURE_DEVICE) {
        ctx->device.reset(); // stops the device's thread first
    } else {
        // Invalidation waits for a running timer, which takes the mutex
        // itself: so the timer goes first, then the mutex is passed through.
        AppLoop_InvalidateTimer(ctx->timer);
        PoThread_MutexLock(ctx->mutex);
        ctx->timer = nullptr;
        PoThread_MutexUnlock(ctx->mutex);
        // Safe to drop only after the timer is gone, since movieOutput reads the movie.
        ctx->movie.reset();
    }
    freeSource(handle);
}
