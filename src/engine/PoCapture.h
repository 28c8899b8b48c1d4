#pragma once
#include <atomic>
#include <cstdint>

#include "PoCaptureSource.h"
#include "PoThread.h"

// Frame callback of a capture thread. Returns 1 when the frame went out.
typedef signed char (*PO_CAPTURE_CALLBACK)(_PO_STREAM* stream, unsigned format, unsigned reserved,
                                           __PORECT_TAG* capturedRect, __PORECT_TAG* screenRect, tagSIZE* frameSize,
                                           unsigned length, void* data, void* user, float time, float position,
                                           float loaded, void* frameConsumedEvent, unsigned extraLength, void* extra);

// Creates the frame source of a channel; NULL when none can be made.
typedef CPoCaptureSource* (*PO_CAPTURE_SOURCE_FACTORY)(int channel, int clientType);

// The helper-fed channels 1 to 4 get their source from this factory (the
// device source installs it); without one their start fails. NULL restores
// that state.
void PoCapture_SetDeviceSourceFactory(PO_CAPTURE_SOURCE_FACTORY factory);
// Tests: replaces the desktop's screen source. NULL restores it.
void PoCapture_SetScreenSourceFactory(PO_CAPTURE_SOURCE_FACTORY factory);

// Millisecond clock and delay that pace the capture loop; tests inject one.
struct PO_CAPTURE_CLOCK {
    uint32_t (*tick)(void* context);
    void (*delay)(void* context, int ms);
    void* context;
};

// Bytes of the stream request kept as the stream head handed to the callback.
constexpr int PO_CAPTURE_STREAM_HEAD = 40;
constexpr int PO_CAPTURE_MAX_AUTO_FPS = 35;

// Per-channel capture pacer: owns the channel's frame source, runs the
// "PoCapture" thread and hands every frame to the callback.
class CPoCapture {
public:
    CPoCapture();
    ~CPoCapture();

    // 1 when the thread runs, 0 on failure (the owner still calls Release).
    int Init(_PO_STREAM* stream, int clientWidth, int clientHeight, unsigned captureRate,
             PO_CAPTURE_CALLBACK callback, void* user, signed char unused, int clientType);
    // Stops the thread and frees the source; safe after a failed Init. Never
    // from the "PoCapture" thread itself.
    void Release();

    // STREAMING_CONTROL for this channel: the desktop adapts its frame rate to
    // the client's received-frame count; other channels pass it to the source.
    int Control(_PO_STREAM* request);
    int SetCaptureRate(int rate);
    void ControlAutoFPS(int received);

    signed char SetCaptureCoordinate(__PORECT_TAG* rect);
    __PORECT_TAG GetCaptureCoordinate();
    signed char SetCaptureMode(PO_SCREENMODE mode);
    void SetScreenSize(unsigned width, unsigned height);
    void SetClientSize(unsigned width, unsigned height);
    tagSIZE GetScreenSize();
    tagSIZE GetCaptureSize();

    // Before Init: the clock that paces the loop (NULL: the system clock).
    void SetClock(const PO_CAPTURE_CLOCK* clock);

    // Thread body.
    void Run();

    alignas(8) uint8_t m_streamHead[PO_CAPTURE_STREAM_HEAD];
    _PO_THREAD_EVENT* m_event;
    CPoCaptureSource* m_source;
    std::atomic<int32_t> m_deliveredCount;
    _PO_THREAD* m_thread;
    PO_CAPTURE_CALLBACK m_callback;
    void* m_user;
    int32_t m_sourceKind;          // 3 screen, 4 movie, 5 TV or HDTV, 6 camera and TV
    std::atomic<uint32_t> m_captureRate;
    std::atomic<bool> m_rateChanged;
    std::atomic<bool> m_running;

private:
    void runScreenLoop();
    void runDeviceLoop();
    uint32_t tick();
    void delay(int ms);

    PO_CAPTURE_CLOCK m_clock;
};
