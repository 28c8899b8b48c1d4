#pragma once
// The helper's two picture sources: a movie file (32-bit pictures, bytes
// blue, green, red, unused) and a video capture device (640 x 480 UYVY). Each
// copies its pictures into a 4-slot frame ring that the processing thread
// empties.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "CaptureDevice.h"
#include "MoviePlayer.h"
#include "PoThread.h"
#include "StreamCaptureBuffer.h"

struct AppLoopTimer;

// 1 from the moment a seek is applied until the movie delivers its first
// picture after it (the movie's timer clears it).
extern std::atomic<int32_t> gIsSeeking;

constexpr int CAPTURE_MOVIE = 0;
constexpr int CAPTURE_DEVICE = 1;
constexpr int CAPTURE_DEVICE_WIDTH = 640;
constexpr int CAPTURE_DEVICE_HEIGHT = 480;
constexpr int MOVIE_MAX_WIDTH = 1024;
constexpr int CAPTURE_RING_SLOTS = 4;
// Picture formats, first character in the low byte.
constexpr uint32_t CAPTURE_FOURCC_RGBA = 0x41424752; // movie: bytes blue, green, red, unused
constexpr uint32_t CAPTURE_FOURCC_UYVY = 0x59565955; // capture device: 4:2:2, bytes U Y V Y

struct CaptureContext {
    int32_t type = CAPTURE_MOVIE;
    std::atomic<uint32_t> timeBase{0}; // GetTickCount of the first picture since start or reset; 0: none yet
    float width = 0;
    float height = 0;
    VideoFrameHandle* ring = nullptr;
    _PO_THREAD_MUTEX* mutex = nullptr; // movie: guards the timer's work and resets
    std::unique_ptr<MoviePlayer> movie;
    std::unique_ptr<CaptureDevice> device;
    AppLoopTimer* timer = nullptr;     // movie: the 10 ms picture timer
    int32_t loadedTimeTracking = 0;    // movie: positions are limited to the loaded part
    int32_t timeScale = 0;
    float rate = 1.0f;                 // movie: the rate to play at
};

class CaptureStreamHandle {
public:
    CaptureContext* captureContext = nullptr;

    // The movie timer's action: moves a new picture into the ring.
    void movieOutput();
    // The capture device's callback: moves its picture into the ring.
    void captureOutput(const uint8_t* pixels, int stride);
    // Applies the stored rate to the movie.
    void setRate();
};

// Picture size of a movie of natural size w x h: at most 1024 wide, the
// height then rounded to even.
void MovieOutputSize(int naturalWidth, int naturalHeight, int* width, int* height);

CaptureStreamHandle* CreateMediaSource(const char* path);
// With the "LoadExternalSubtitles" setting on: the subtitle file beside the
// movie with its base name (.srt, .ass, then .ssa); else empty. A movie
// given as an inherited descriptor ("/proc/self/fd/N" or "/dev/fd/N") is
// looked for under the name the system has for that file now.
std::string ExternalSubtitleFile(const char* moviePath);
CaptureStreamHandle* CreateCaptureDriver(int index);
int StartMediaDriver(CaptureStreamHandle* handle);
int GetMediaType(CaptureStreamHandle* handle);
void GetCaptureFields(CaptureStreamHandle* handle, unsigned* width, unsigned* height, unsigned* fourCC,
                      float* aspect);
uint8_t* GetFrameBuffer(CaptureStreamHandle* handle, float* time, float* position, float* loaded);
int GetSourceFailed(CaptureStreamHandle* handle);
void ResetTimeStamp(CaptureStreamHandle* handle);
void PauseMedia(CaptureStreamHandle* handle);
void ResumeMedia(CaptureStreamHandle* handle);
void SetRate(CaptureStreamHandle* handle, float rate);
void SetCurrentPosition(CaptureStreamHandle* handle, float seconds);
// SetCurrentPosition and ResetTimeStamp as one step for the movie's timer:
// the next picture it takes is the first of the new position.
void SeekMedia(CaptureStreamHandle* handle, float seconds);
float GetCurrentPosition(CaptureStreamHandle* handle);
float GetDuration(CaptureStreamHandle* handle);
void ReleaseMediaDriver(CaptureStreamHandle* handle);
