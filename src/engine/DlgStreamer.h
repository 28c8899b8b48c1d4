#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "DlgStreamerLinks.h"
#include "PoCapture.h"
#include "PoCaptureSource_Mac.h"
#include "PoCodec.h"
#include "PoConvertBands.h"
#include "PoInput.h"
#include "PoProtocol.h"
#include "PoThread.h"
#include "PoUtils.h"

// Fields that the device source and the audio stream reach through
// GetStreamControl.
struct StreamControl_Tag {
    // The desktop audio stream (CPoStream). Replaced, and called from
    // outside its own thread, only through the controller, which keeps it
    // alive for every such call.
    std::atomic<void*> m_pAudioStream;
    std::atomic<uint32_t> m_nMediaStartTime; // tick at which the helper's media time 0 lies
    std::atomic<uint8_t> m_bClosing;         // the controller is about to go: helper starts give up
};

// The stream data of one channel: conversion and scaling buffers, the frame
// header template and the flags the capture thread reads. Everything but the
// three flags is used under the channel's mutex.
struct PO_STREAM_DATA {
    int32_t pixelCount;          // capture width x height at the last set-up
    int32_t captureWidth;        // the size the source picture was made for
    int32_t captureHeight;
    PoCodecBuffer source;        // YV12 at capture size: Y, V at n, U at n + n/4
    PoCodecBuffer encoded;       // the encoder's last packet
    std::atomic<uint8_t> running;       // frames are encoded and sent only while 1
    std::atomic<uint8_t> forceKeyFrame; // the next encode makes a key frame
    std::atomic<uint8_t> enabled;       // the client has not paused the channel
    int32_t blockPacket;         // "BlockPacket"; not used further
    PO_MEDIA_FRAME_HEADER header;
    uint8_t* sendBuffer;         // desktop: 106-byte header, extra data, VP8 frame
    size_t sendBufferSize;       // 2n + 2168
    uint8_t* realignBuffer;      // for frames not on a 32-byte boundary
    size_t realignBufferSize;
    uint8_t scaling;             // the encode size differs from the capture size
    int32_t scaledWidth;
    int32_t scaledHeight;
    PoCodecBuffer scaled;        // YV12 at the encode size while scaling
    // A bitrate change waiting for the next frame (0: none). Threads that
    // must not wait for a frame (the transport's) leave it here; the frame
    // callback applies it under the channel's mutex.
    std::atomic<int32_t> pendingBitrate;
    // "FrameTimingLog" at set-up: each sent desktop frame writes a line with
    // its grab-to-send and encoding times to the standard error stream.
    uint8_t timingLog;
    uint32_t framesSent;
    // Converts 32-bit frames on several threads; made by the frame callback
    // on first use, like the realign buffer.
    std::unique_ptr<CPoConvertBands> convert;
};

constexpr int PO_STREAMER_REALIGN_MIN = 16384000; // one 2560 x 1600 frame of 4-byte pixels
constexpr int PO_STREAMER_SEND_EXTRA = 2168;

// Internal command of a helper-fed channel whose helper reported a failure
// (payload: i32 channel): the channel is stopped if its source still says so.
// No client command has this code.
constexpr uint16_t PO_STREAMER_HELPER_FAILED = 0xFEFE;

// The session and stream controller: owns the network endpoint, the desktop
// audio stream, and per channel a capture object, an encoder, the stream
// data and a mutex. One instance, created at start-up, also g_cStreamer.
//
// Locks: the controller lock serialises starting, stopping and changing
// channels (and keeps a capture object alive while it is used); a channel's
// mutex guards its encoder and stream data and is held by the frame callback
// for a whole frame. Order: controller lock, then a channel mutex. The
// endpoint is replaced under its own short lock, and released only once no
// thread uses it any more. The audio stream likewise: taken away under the
// audio lock (a short one, after the controller lock), then released once
// no other thread is inside a call on it.
class CDlgStreamer : public StreamControl_Tag {
public:
    CDlgStreamer();
    virtual ~CDlgStreamer();

    // Creates the channel mutexes and publishes g_cStreamer; while serving is
    // on, opens the endpoint, shows the hub join window (first start) and
    // logs in to the hub. Always true.
    virtual bool Create();
    // Ends every channel, releases the endpoint and deletes the object.
    virtual void PostNcDestroy();
    // Before PostNcDestroy: a channel start that waits for the helper gives
    // up at its next look, and no channel starts any more.
    void CallOffStarts() { m_bClosing = 1; }

    // Releases the endpoint (if any) and, while serving is on, opens a new
    // one: true when it is open.
    bool ResetNetwork();

    bool StartStream(_PO_STREAM* request, uint32_t clientWidth, uint32_t clientHeight, PO_SCREENMODE mode,
                     uint32_t set1024);
    void StopStream(int channel);
    void EndStream();
    void PauseStream(int channel);
    void ResumeStream(int channel);
    void EnableStream(int channel, bool value);
    void SetEncBitrate(int channel, int kbps);
    void SetCaptureRate(int channel, int fps);
    bool SetCaptureSize(int channel, int width, int height);
    bool ControlStream(_PO_STREAM* request);
    void RefreshMonitorInfo();

    // PoMessageQueue_Send; always 1.
    int PostCommand(uint32_t id, void* param, void* data, int length);
    // The command dispatcher on the "PoMessageQueue" thread; always 1.
    int OnPostNetworkCallback(void* command, void* data);

    // Input handlers (the remote-input module does the work).
    int handleKbdEventDown(PO_NET_CMD_INPUTKEY* key);
    int handleKbdEventWithChar(PO_NET_CMD_INPUTKEY* key);
    int handleMouseEvent(unsigned command, int x, int y);

    // The endpoint, for users outside its own threads: sends through it (1
    // queued, 0 not, also without an endpoint), disables it, reads the
    // client's address. Each holds the endpoint for the call only.
    int SendData(unsigned short command, void* data, int length, int threshold);
    void DisableEndpoint();
    uint32_t GetClientAddr();
    bool HasEndpoint();
    // The hub login through the endpoint (held for the call), when there is
    // one and the server record exists.
    void HubLogin();
    // Calls use(endpoint, context) with the endpoint held; false without one.
    bool UseEndpoint(void (*use)(void* endpoint, void* context), void* context);
    // The endpoint itself, for its own transport threads (the session
    // intake): they end before it is released, so they may use it unlocked.
    void* GetEndpoint();

    // AUDIO_CONFIG_REPLY through the audio stream, held for the call;
    // nothing without a stream.
    void SendAudioConfig();
    // Releases the audio stream and makes a new one on the endpoint (held
    // meanwhile); with a session authenticated, or the desktop streaming,
    // the new one tells the client its configuration and starts.
    void RestartAudioStream();

    // Reads for the shell, the intake and the tests; each takes the locks
    // it needs.
    bool IsStarted(int channel);
    // The channel's capture object; valid only under the controller lock
    // (LockChannels), NULL when the channel is not started.
    CPoCapture* GetCapture(int channel);
    void LockChannels() { m_controlLock.lock(); }
    void UnlockChannels() { m_controlLock.unlock(); }
    int GetCurrentMonitor() const { return m_nCurrentMonitor.load(); }
    int GetMonitorCount() const { return m_nMonitorCount.load(); }
    void GetMonitorTable(PO_MONITOR_ENTRY out[PO_MAX_MONITORS]);
    void SetLogoutConfirmed() { m_bLogoutConfirmed = 1; }

    // Internal set-up steps.
    bool InitStreamData(int channel, int width, int height);
    void ReleaseStreamData(int channel);
    bool VideoScalerInit(int channel, int width, int height);
    void VideoScalerRelease(int channel);
    bool VideoEncoderInit(int channel, int width, int height, int keyInterval, int kbps);
    void VideoEncoderRelease(int channel);
    bool VideoEncoderScalerInit(int channel, int width, int height, int keyInterval, int kbps);

    // Used by the frame callbacks.
    void* m_hEncoder[PO_CHANNEL_COUNT];
    PO_STREAM_DATA m_streamData[PO_CHANNEL_COUNT];
    _PO_THREAD_MUTEX* m_hChannelMutex[PO_CHANNEL_COUNT];

    std::atomic<uint16_t> m_nComposingChar; // used by the character input
    std::atomic<int32_t> m_nClientType;     // POCLIENT_TYPE of the latest start

private:
    struct Endpoint {
        void* handle;
        int users;
    };
    friend class EndpointUse;
    friend class AudioUse;
    Endpoint* acquireEndpoint(bool waitForOpening);
    void dropEndpoint(Endpoint* endpoint);
    void retireEndpoint(Endpoint* endpoint);
    void releaseEndpointNow();

    void releaseAudioStream();
    void installAudioStream(void* stream, bool start);

    void restoreChangedMonitors();
    void handleStreamingStart(void* data);
    void handleSessionEnd();
    void handleBroadcast(void* data);
    void handleMonitorChange(int index);
    void handleResolutionChange(int width, int height);
    void handleScreenCoordinate(void* data);
    void handleScreenCoordinatePointer(void* data);
    void handleScreenModeChange(void* data);
    void handleHelperFailed(int channel);
    void startRequestThread(void (*body)(void*), void* request, const char* name);

    std::recursive_mutex m_controlLock;
    // The capture objects. Published and taken away under m_captureLock,
    // which users on transport threads hold while they touch one (short,
    // never across a frame or a join).
    std::mutex m_captureLock;
    std::atomic<CPoCapture*> m_pCapture[PO_CHANNEL_COUNT];

    std::mutex m_endpointLock;             // replacing the endpoint, counting its users
    std::condition_variable m_endpointIdle;
    Endpoint* m_pEndpoint;
    bool m_bOpening;                       // an endpoint is being opened
    std::mutex m_resetLock;                // one ResetNetwork at a time

    std::mutex m_audioLock;                // replacing the audio stream, counting its users
    std::condition_variable m_audioIdle;
    int m_nAudioUsers;                     // threads inside a call on it
    bool m_bDesktopSound;                  // the desktop channel asked for sound (audio lock)

    std::mutex m_monitorLock;              // monitor table, saved modes
    std::atomic<int32_t> m_nMonitorCount;
    PO_MONITOR_ENTRY m_monitorTable[PO_MAX_MONITORS];
    int32_t m_savedWidths[PO_MAX_MONITORS];
    int32_t m_savedHeights[PO_MAX_MONITORS];
    std::atomic<int32_t> m_nCurrentMonitor;

    std::atomic<uint8_t> m_bLogoutConfirmed;
    bool m_bCreated;
};

// The one controller, or NULL.
extern std::atomic<CDlgStreamer*> g_cStreamer;

// Holds g_cStreamer for the life of the object, for threads that the
// controller does not end itself (restart, listing and removal threads), so
// that quit does not free it meanwhile. get() is NULL when there is none or
// it is being taken away.
class StreamerUse {
public:
    StreamerUse();
    ~StreamerUse();
    StreamerUse(const StreamerUse&) = delete;
    StreamerUse& operator=(const StreamerUse&) = delete;
    CDlgStreamer* get() const { return m_controller; }

private:
    CDlgStreamer* m_controller;
};

// Quit: takes g_cStreamer away from new StreamerUse holders and waits, at
// most timeoutMs, until the current ones have let it go. Returns it (NULL
// without one); *idle is false when one still held it as the time ran out:
// g_cStreamer is then put back, and it must not be freed.
CDlgStreamer* DlgStreamer_TakeController(int timeoutMs, bool* idle);
// The shared fields of g_cStreamer, or NULL.
StreamControl_Tag* GetStreamControl();

// 1 while a session restart is under way.
extern std::atomic<int32_t> g_bIsNetworkRelease;
// The client's CAPTURE_CURSOR value; nothing reads it.
extern std::atomic<int32_t> g_bCaptureCursor;
// The natural-scrolling setting, read at each desktop start.
extern std::atomic<int32_t> g_bScrollDirectionNatural;

// Frame callbacks (PO_CAPTURE_CALLBACK): the desktop encodes and sends, the
// helper-fed channels forward the helper's VP8 frames. 1 when the frame went
// to the transport.
signed char CaptureCallback(_PO_STREAM* stream, unsigned format, unsigned reserved, __PORECT_TAG* capturedRect,
                            __PORECT_TAG* screenRect, tagSIZE* frameSize, unsigned length, void* data, void* user,
                            float time, float position, float loaded, void* frameConsumedEvent, unsigned extraLength,
                            void* extra);
signed char ExternalCaptureCallback(_PO_STREAM* stream, unsigned format, unsigned reserved, __PORECT_TAG* capturedRect,
                                    __PORECT_TAG* screenRect, tagSIZE* frameSize, unsigned length, void* data,
                                    void* user, float time, float position, float loaded, void* frameConsumedEvent,
                                    unsigned extraLength, void* extra);
// DEVICES_REPLY with the capture devices.
void HandleProtocol_Devices(CDlgStreamer* controller);

// Body of "Streamer Restarter (DETACH)": ends every channel and opens a
// fresh endpoint.
void RestartStreamerWithLockThread(void* arg);
// The audio stream's restart callback: starts "Restart Audio Capture (DETACH)".
void RestartAudioCpatureAndStreaming(void* arg);
