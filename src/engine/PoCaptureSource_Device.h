#pragma once
// The frame source of the movie and capture-device channels (1 to 4): starts
// the helper Framesmith, attaches to its shared-memory frame stream and hands
// out its VP8 frames, which go to the client without re-encoding. Client
// controls become request fields in the stream's header.
#include <atomic>
#include <cstdint>
#include <memory>

#include "PoCaptureSource.h"
#include "PoProtocol.h"
#include "SharedStream.h"

// Largest picture side a slot may claim.
constexpr int PO_DEVICE_MAX_SIDE = 16383;

class CPoCaptureSourceDevice : public CPoCaptureSource {
public:
    CPoCaptureSourceDevice();
    ~CPoCaptureSourceDevice() override;

    // Starts the helper for the request and waits until it runs: 1, or 0.
    signed char Init(_PO_STREAM* stream, int clientWidth, int clientHeight) override;
    void Release() override;
    // The next unread frame slot, checked and copied out of the segment (its
    // 24-byte head, then its data), or NULL. A slot whose length, width,
    // height or times are out of bounds is skipped. Once the helper reports
    // a failure (state -1) there are no more frames, and the controller is
    // asked once (PO_STREAMER_HELPER_FAILED) to end the channel while that
    // helper is still the engine's.
    void* CaptureScreen(unsigned int* length, signed char* newFrame) override;
    void* CaptureExtra(unsigned int* length) override;
    void ReleaseScreen() override;
    signed char CaptureControl(_PO_STREAM* request) override;
    void GetTimeInfo(float* time, float* position) override;
    void SeekRequest(float seconds) override;
    signed char SetCaptureCoordinate(__PORECT_TAG* rect) override;
    __PORECT_TAG GetCaptureCoordinate() override;
    __PORECT_TAG GetScreenCoordinate() override;
    signed char SetCaptureMode(PO_SCREENMODE mode) override;
    signed char SetScreenSize(int width, int height) override;
    signed char SetClientSize(int width, int height) override;

    // The quit handshake and detach.
    void ReleaseBuffer();

    // The client's movie subpath (UTF-16, zero-terminated), for the saved
    // play position.
    const uint16_t* MoviePath() const { return m_moviePath; }
    int MoviePathUnits() const;

    void SetClientType(int clientType) { m_clientType = clientType; }
    // The helper reported a failure while the channel ran, and it is still
    // the one the engine runs (no other start has ended it since).
    bool HelperFailed() const;
    SharedStreamHeader* Header() const;

private:
    bool attach();
    int waitRunning();
    bool helperIsCurrent() const;

    std::atomic<float> m_lastPosition;
    std::atomic<float> m_lastTime;
    uint16_t m_moviePath[PO_STREAM_PATH_UNITS + 1];
    SharedStreamHandle* m_segment;
    int32_t m_channel;
    int32_t m_deviceIndex;
    int32_t m_clientType;
    std::unique_ptr<uint8_t[]> m_slotCopy;
    bool m_slotOut;
    pid_t m_helper; // the helper whose segment is attached
    std::atomic<bool> m_helperFailed;
};

// The factory that the capture object uses for channels 1 to 4.
CPoCaptureSource* PoCaptureSourceDevice_Create(int channel, int clientType);
