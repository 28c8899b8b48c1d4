#pragma once
#include <cstdint>

#include "PoConvert.h"
#include "PoThread.h"

// Rectangle in display coordinates: x, y, width, height.
struct __PORECT_TAG {
    float x;
    float y;
    float width;
    float height;
};

struct tagSIZE {
    int32_t cx;
    int32_t cy;
};

// Capture mode. 1: capture at the display's own resolution and scale into the
// client's frame size. Any other value: switch the display to a mode of the
// client's frame size and capture it one to one.
enum PO_SCREENMODE : int32_t {
    PO_SCREENMODE_SCALE = 1,
    PO_SCREENMODE_NATIVE = 2,
};

// Stream request and control record of the client protocol.
struct _PO_STREAM;

// The frame source behind a streaming channel. A capture thread owns one,
// polls it with CaptureScreen and hands each frame to the channel's callback.
// Owner's order: construct, Init, capture cycles, Release (always, also after
// a failed Init), delete.
class CPoCaptureSource {
public:
    CPoCaptureSource();
    virtual ~CPoCaptureSource();

    // Non-zero on success.
    virtual signed char Init(_PO_STREAM* stream, int clientWidth, int clientHeight) = 0;
    // Stops any producer thread and frees buffers and the mutex; called once.
    virtual void Release() = 0;
    // The current frame. The screen source sets *newFrame to 1 once per newly
    // grabbed frame (the caller clears it first); the device source returns
    // the next unread slot or NULL and leaves both outputs alone.
    virtual void* CaptureScreen(unsigned int* length, signed char* newFrame) = 0;
    // The capture thread's next frame is due: a source that grabs on its own
    // thread takes its picture now, so that the frame is fresh when it is
    // taken. Asked again on every poll until a new frame is handed out.
    virtual void RequestFrame();
    // The same, for a picture taken no sooner than ms from now: asked for
    // while the frame before it is still being worked on.
    virtual void RequestFrameIn(int ms);
    virtual void* CaptureExtra(unsigned int* length) = 0;
    virtual void ReleaseScreen() = 0;
    virtual signed char CaptureControl(_PO_STREAM* request) = 0;
    // Media time and play position of the last frame in seconds; 0 and 0 here.
    virtual void GetTimeInfo(float* time, float* position);
    // The screen rectangle's size truncated to int; a NULL output is skipped.
    virtual void GetResolution(int* width, int* height);
    virtual void SeekRequest(float seconds) = 0;
    // 1 accepted, 0 refused.
    virtual signed char SetCaptureCoordinate(__PORECT_TAG* rect) = 0;
    virtual __PORECT_TAG GetCaptureCoordinate() = 0;
    virtual __PORECT_TAG GetScreenCoordinate() = 0;
    virtual signed char SetCaptureMode(PO_SCREENMODE mode) = 0;
    // The display now has this size; always 1.
    virtual signed char SetScreenSize(int width, int height) = 0;
    // The client wants frames of this size; always 1.
    virtual signed char SetClientSize(int width, int height) = 0;

    // Read directly by the capture thread and the stream controller; plain
    // values, a reader may see a change one frame late.
    PO_SCREENMODE m_captureMode;
    __PORECT_TAG m_captureRect;   // relative to the screen rectangle's origin
    __PORECT_TAG m_screenRect;    // the captured display, global coordinates
    __PORECT_TAG m_capturedRect;  // capture rectangle of the frame in the buffer
    int32_t m_clientWidth;
    int32_t m_clientHeight;
    float m_sourceValue;          // movie duration or last control-6 value
    uint32_t m_pixelFormat;       // FourCC of the delivered pixels
    _PO_THREAD_MUTEX* m_mutex;    // guards the buffers; the subclass owns it
    uint8_t* m_frameBuffer;       // client width x height x 4 bytes (screen source)
    _PO_THREAD_EVENT* m_frameConsumed; // signalled by the consumer; NULL without producer
};
