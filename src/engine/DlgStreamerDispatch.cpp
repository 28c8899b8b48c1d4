// The command dispatcher of the "PoMessageQueue" thread and the restart
// threads.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "DlgStreamer.h"
#include "PoAgentApp.h"
#include "PoCaptureSource_Device.h"
#include "PoMessageQueue.h"
#include "PoNetCommand.h"
#include "PoNet_Utils.h"
#include "PoUtils.h"

// Set to 1 by handleSessionEnd and cleared when PO_STREAMER_RESTART_DONE is dispatched, or at once
// when the restart thread cannot be created. While it is 1, further session ends are dropped and
// handleStreamingStart answers the client without starting a channel.
std::atomic<int32_t> g_bIsNetworkRelease{0};
std::atomic<int32_t> g_bCaptureCursor{0};
std::atomic<int32_t> g_bScrollDirectionNatural{0};

namespace {

std::atomic<uint8_t> g_audioRestarting{0};
// The number of the last message posted when the latest session restart
// had its fresh endpoint: a session end posted up to it ended a session that
// is gone (the transport reports each end twice).
std::atomic<uint64_t> g_restartEndMark{0};

const char* const kRestarterName = "Streamer Restarter (DETACH)";
const char* const kAudioRestarterName = "Restart Audio Capture (DETACH)";
const char* const kDirListName = "GetDirectoryListThread (DETACH)";
const char* const kFileRemoveName = "FileRemoveThread (DETACH)";

// The low 32 bits of a payload that is a value carried in the pointer itself. Such data must not
// be dereferenced, and a null pointer simply means the value 0.
uint32_t packed(void* data)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
}

// Copies the bytes out because the offset need not be aligned for an int32_t. The caller checks
// data for null first; the value is taken in host byte order.
int32_t readI32(const void* data, int offset)
{
    int32_t v;
    memcpy(&v, static_cast<const uint8_t*>(data) + offset, sizeof v);
    return v;
}

uint16_t readU16(const void* data, int offset)
{
    uint16_t v;
    memcpy(&v, static_cast<const uint8_t*>(data) + offset, sizeof v);
    return v;
}

void AudioRestartThread(void*)
{
    StreamerUse use;
    CDlgStreamer* controller = use.get();
    if (!controller || g_audioRestarting.exchange(1))
        return;
    controller->RestartAudioStream();
    g_audioRestarting = 0;
}

} // namespace

void RestartStreamerWithLockThread(void*)
{
    // Held to the end, so that quit frees neither the controller nor the
    // queue meanwhile. Once quit has taken it there is nothing to restart.
    StreamerUse use;
    if (CDlgStreamer* controller = use.get()) {
        controller->EndStream();
        controller->ResetNetwork();
        // The old endpoint's threads have ended: every report of theirs is
        // posted by now.
        g_restartEndMark = PoMessageQueue_PostedCount();
        PoNet_TuningReverse();
        PoMessageQueue_Send(MQ_CLOSE_TRAY_MESSAGE, nullptr, nullptr, 0);
    }
    // Cleared here, not by a message, so that a full queue cannot keep it.
    g_bIsNetworkRelease = 0;
}

// Only starts a thread, so audio code can call it from its own callback without waiting for the
// release of the stream it is running on.
void RestartAudioCpatureAndStreaming(void*)
{
    PoThread_CreateDetached(AudioRestartThread, nullptr, kAudioRestarterName);
}

void CDlgStreamer::handleSessionEnd()
{
    if (g_bIsNetworkRelease.exchange(1) == 1)
        return;
    // No restart runs; one posted before the last one ended is stale.
    uint64_t number = PoMessageQueue_DeliveringNumber();
    if (number != 0 && number <= g_restartEndMark) {
        g_bIsNetworkRelease = 0;
        return;
    }
    if (PoThread_CreateDetached(RestartStreamerWithLockThread, nullptr, kRestarterName) != 0)
        g_bIsNetworkRelease = 0;
}

// Hands a request to a detached thread. Once the thread exists the request belongs to its body;
// when there is no body or the creation fails, it is freed here.
void CDlgStreamer::startRequestThread(void (*body)(void*), void* request, const char* name)
{
    if (!request)
        return;
    if (!body || PoThread_CreateDetached(body, request, name) != 0)
        PoUtils_Free(request);
}

// Starts one channel and answers the client. The reply goes out whether the start succeeded or
// not; the tray message and the scroll direction follow only for a desktop channel that started.
void CDlgStreamer::handleStreamingStart(void* data)
{
    g_bCaptureCursor = 0;
    if (!data)
        return;
    PO_STREAMING_START_REQUEST request;
    memcpy(&request, data, sizeof request);
    // Ends the path at its last unit, so that a path filling the whole field still has a
    // terminator.
    request.stream.path[PO_STREAM_PATH_UNITS] = 0;
    const int channel = request.stream.channel;

    PO_STREAMING_START_REPLY reply;
    PoProtocol_InitStreamingStartReply(channel, &reply);
    // The monitor table is filled before the start is tried, so the client receives it with a
    // failed start too.
    if (channel == PO_CHANNEL_DESKTOP) {
        RefreshMonitorInfo();
        GetMonitorTable(reinterpret_cast<PO_MONITOR_ENTRY*>(reply.monitorTable));
    }
    m_nClientType = request.clientType;

    // No channel starts while a session restart is under way: the restart
    // would find it, or it would outlive its session.
    bool ok = g_bIsNetworkRelease == 0 &&
              StartStream(&request.stream, request.clientWidth, request.clientHeight,
                          static_cast<PO_SCREENMODE>(request.screenMode), request.set1024);
    if (ok) {
        reply.result = 1;
        // Keeps the capture in place while its sizes are read. It is looked up again because
        // StartStream reports only success, and a missing capture leaves the sizes as initialised.
        std::lock_guard<std::recursive_mutex> control(m_controlLock);
        if (CPoCapture* capture = m_pCapture[channel]) {
            tagSIZE size = capture->GetScreenSize();
            reply.width = size.cx;
            reply.height = size.cy;
            // A helper-fed source reports no screen of its own: its screen
            // rectangle is the picture the helper delivers.
            if (channel != PO_CHANNEL_DESKTOP && capture->m_source) {
                reply.width = static_cast<int32_t>(capture->m_source->m_screenRect.width);
                reply.height = static_cast<int32_t>(capture->m_source->m_screenRect.height);
                reply.value = capture->m_source->m_sourceValue;
            }
        }
        if (channel == PO_CHANNEL_DESKTOP)
            PoNet_Tuning();
    }
    SendData(STREAMING_START_REPLY, &reply, sizeof reply, 0);
    if (!ok || channel != PO_CHANNEL_DESKTOP)
        return;
    uint32_t address = GetClientAddr();
    // The length counts the terminating zero, so nine characters are sent as ten bytes. The text
    // belongs to this method and is freed right after the send.
    if (char* text = PoNet_GetIpAddressString(address)) {
        PoMessageQueue_Send(MQ_TRAY_MESSAGE, reinterpret_cast<void*>(uintptr_t{TRAY_KIND_REMOTE_CONTROLLED}), text,
                            static_cast<int>(strlen(text)) + 1);
        PoUtils_Free(text);
    }
    const PO_INPUT_HANDLERS& input = PoInput_GetHandlers();
    g_bScrollDirectionNatural = input.scrollDirectionNatural ? input.scrollDirectionNatural() : 0;
}

void CDlgStreamer::handleBroadcast(void* data)
{
    const PO_STREAMER_LINKS& links = DlgStreamer_GetLinks();
    POSERVERINFO_TAG* record = links.app.serverRecord ? links.app.serverRecord() : nullptr;
    if (!data || !record || !links.network.sendBroadcastReply)
        return;
    POSERVERINFO_TAG reply;
    uint32_t ip = links.app.localIp ? links.app.localIp() : 0;
    uint16_t port = links.app.listenPort ? links.app.listenPort() : 0;
    {
        // The lock covers only the building of the reply from the shared record; sending happens
        // after it is released, so a slow network call does not hold up other users of the record.
        std::lock_guard<std::mutex> fields(PoAgent_ServerInfoLock());
        PoProtocol_BuildBroadcastReply(record, ip, port, &reply);
    }
    links.network.sendBroadcastReply(data, &reply, sizeof reply);
}

// Moves the desktop stream to another monitor. The index counts from 0: with two monitors only 0
// and 1 are accepted, and the current one is ignored.
void CDlgStreamer::handleMonitorChange(int index)
{
    std::lock_guard<std::recursive_mutex> control(m_controlLock);
    CPoCapture* capture = m_pCapture[PO_CHANNEL_DESKTOP];
    if (!capture || index == m_nCurrentMonitor || index < 0 || index >= m_nMonitorCount)
        return;
    // The cast gives null for a source of another kind, which cannot change monitors this way.
    auto* source = dynamic_cast<CPoCaptureSourceMac*>(capture->m_source);
    if (!source || !source->ChangeMonitor(index))
        return;
    // Recorded only after the source has switched. After a failed switch the old index stands, so
    // the same request can be repeated.
    m_nCurrentMonitor = index;
}

// The switch is marked, so that the desktop stop switches the monitor back;
// without a desktop stream nothing would, so nothing is switched then.
void CDlgStreamer::handleResolutionChange(int width, int height)
{
    std::lock_guard<std::recursive_mutex> control(m_controlLock);
    if (!m_pCapture[PO_CHANNEL_DESKTOP])
        return;
    int current = m_nCurrentMonitor;
    setResolution(current, width, height);
    // Taken inside m_controlLock and only after setResolution has returned. Code that needs both
    // locks must take them in this order to avoid a deadlock.
    std::lock_guard<std::mutex> lock(m_monitorLock);
    if (current >= 0 && current < PO_MAX_MONITORS)
        m_monitorTable[current].changed = 1;
}

void CDlgStreamer::handleScreenCoordinate(void* data)
{
    PO_SCREEN_COORDINATE request;
    memcpy(&request, data, sizeof request);
    std::lock_guard<std::recursive_mutex> control(m_controlLock);
    // The channel comes from the request and indexes m_pCapture, so it is checked before use.
    if (request.channel < 0 || request.channel >= PO_CHANNEL_COUNT)
        return;
    if (CPoCapture* capture = m_pCapture[request.channel]) {
        __PORECT_TAG rect{request.rect[0], request.rect[1], request.rect[2], request.rect[3]};
        capture->SetCaptureCoordinate(&rect);
    }
}

// Bit 1 of the flags sets the desktop's capture rectangle, bit 2 moves the pointer, and 3 does
// both. The rectangle goes first because the mapping of a client point depends on it, and the lock
// is released before the pointer moves.
void CDlgStreamer::handleScreenCoordinatePointer(void* data)
{
    PO_SCREEN_COORDINATE_POINTER request;
    memcpy(&request, data, sizeof request);
    if (request.flags & 1) {
        std::lock_guard<std::recursive_mutex> control(m_controlLock);
        if (CPoCapture* capture = m_pCapture[PO_CHANNEL_DESKTOP]) {
            __PORECT_TAG rect{request.rect[0], request.rect[1], request.rect[2], request.rect[3]};
            capture->SetCaptureCoordinate(&rect);
        }
    }
    if (request.flags & 2)
        handleMouseEvent(MOUSE_MOVE, request.pointerX, request.pointerY);
}

void CDlgStreamer::handleScreenModeChange(void* data)
{
    PO_SCREEN_MODE_CHANGE request;
    memcpy(&request, data, sizeof request);
    std::lock_guard<std::recursive_mutex> control(m_controlLock);
    if (request.channel < 0 || request.channel >= PO_CHANNEL_COUNT)
        return;
    if (CPoCapture* capture = m_pCapture[request.channel])
        capture->SetCaptureMode(static_cast<PO_SCREENMODE>(request.mode));
}

// A stop that a failed helper asked for: only while that channel's source is
// still the one whose helper failed.
void CDlgStreamer::handleHelperFailed(int channel)
{
    if (channel < 0 || channel >= PO_CHANNEL_COUNT)
        return;
    std::lock_guard<std::recursive_mutex> control(m_controlLock);
    CPoCapture* capture = m_pCapture[channel];
    auto* source = capture ? dynamic_cast<CPoCaptureSourceDevice*>(capture->m_source) : nullptr;
    if (source && source->HelperFailed())
        StopStream(channel);
}

int CDlgStreamer::OnPostNetworkCallback(void* commandValue, void* data)
{
    const uint16_t command = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(commandValue));
    const PO_STREAMER_LINKS& links = DlgStreamer_GetLinks();
    const PO_INPUT_HANDLERS& input = PoInput_GetHandlers();
    // Commands whose payload the intake copied into the queue: none of them
    // arrives without it.
    auto needs = [data]() { return data != nullptr; };
    switch (command) {
    case RESET_NETWORK:
        ResetNetwork();
        break;
    case KEY_CHAR:
        if (needs())
            handleKbdEventWithChar(static_cast<PO_NET_CMD_INPUTKEY*>(data));
        break;
    case KEY_UP:
        if (needs()) {
            auto* key = static_cast<PO_NET_CMD_INPUTKEY*>(data);
            if (input.sendKey)
                input.sendKey(key->key, key->type == 1 ? 1 : 0, 0);
            if (input.sendModifier)
                input.sendModifier(key->modifiers, 0);
        }
        break;
    case KEY_DOWN:
        if (needs())
            handleKbdEventDown(static_cast<PO_NET_CMD_INPUTKEY*>(data));
        break;
    case STREAMING_START:
        handleStreamingStart(data);
        break;
    case STREAMING_STOP:
        if (needs())
            StopStream(readI32(data, 0));
        break;
    case STREAMING_END:
    case STREAMING_TIMEOUT:
    case STREAMING_ERROR:
    case SESSIONLOGOUT:
        handleSessionEnd();
        break;
    case PO_STREAMER_HELPER_FAILED:
        if (needs())
            handleHelperFailed(readI32(data, 0));
        break;
    case ROOTLIST:
        if (links.media.rootList)
            links.media.rootList(this);
        break;
    case DIR_LIST:
        startRequestThread(links.media.dirListThread, data, kDirListName);
        break;
    case FILE_REMOVE:
        startRequestThread(links.media.fileRemoveThread, data, kFileRemoveName);
        break;
    case DEVICES:
        HandleProtocol_Devices(this);
        break;
    case SUBTITLE:
        if (needs() && links.media.setSubtitle)
            links.media.setSubtitle(readU16(data, 0));
        break;
    case CAPTURE_CURSOR:
        if (needs())
            g_bCaptureCursor = readU16(data, 0);
        break;
    case BROADCAST:
        handleBroadcast(data);
        break;
    case MOUSE_MOVE:
    case MOUSE_L_DOWN:
    case MOUSE_L_UP:
    case MOUSE_R_DOWN:
    case MOUSE_R_UP:
    case MOUSE_DBLCLICK:
        handleMouseEvent(command, static_cast<int>(packed(data) >> 16), static_cast<int>(packed(data) & 0xFFFF));
        break;
    case MOUSE_WHEEL:
        // The wheel delta is the second coordinate, as the input's payload
        // says (x 0, y the delta).
        handleMouseEvent(command, 0, static_cast<int32_t>(packed(data)));
        break;
    case SCREEN_COORDINATE:
        if (needs())
            handleScreenCoordinate(data);
        break;
    case SCREEN_COORDINATE_POINTER:
        if (needs())
            handleScreenCoordinatePointer(data);
        break;
    case SCREEN_MODE_CHANGE:
        if (needs())
            handleScreenModeChange(data);
        break;
    case SCREEN_SIZE_CHANGE:
        if (needs()) {
            PO_SCREEN_SIZE_CHANGE request;
            memcpy(&request, data, sizeof request);
            SetCaptureSize(request.channel, request.width, request.height);
        }
        break;
    case MONITOR_CHANGE:
        handleMonitorChange(static_cast<int32_t>(packed(data)));
        break;
    case RESOLUTION_CHANGE:
        handleResolutionChange(static_cast<int>(packed(data) >> 16), static_cast<int>(packed(data) & 0xFFFF));
        break;
    default:
        break;
    }
    return 1;
}
