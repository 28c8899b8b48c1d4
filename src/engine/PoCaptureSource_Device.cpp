#include "PoCaptureSource_Device.h"

#include <cmath>
#include <cstring>
#include <new>

#include "DlgStreamer.h"
#include "PoDebugLog.h"
#include "PoFramesmith.h"
#include "PoMessageQueue.h"
#include "PoTime.h"

namespace {

const int kAttachTries = 20;
const int kStateTries = 150;
const int kPollMs = 100;
// Polls while the launcher has not started the helper yet do not count.
const int kStartingPollLimit = 100;

bool finiteIn(float v, float lo, float hi)
{
    return std::isfinite(v) && v >= lo && v <= hi;
}

// A float request value as an int, 0 when it is none.
int32_t toInt(float v)
{
    return finiteIn(v, -2147483520.0f, 2147483520.0f) ? static_cast<int32_t>(v) : 0;
}

// The controller is closing: a start that waits for the helper gives up.
bool startCalledOff()
{
    StreamControl_Tag* control = GetStreamControl();
    return control && control->m_bClosing;
}

// The path units of the request: up to its terminator within what arrived;
// -1 when the path fills the whole field (the limit would have cut it).
int requestPathUnits(const _PO_STREAM* stream)
{
    int units = static_cast<int>(std::min<uint32_t>(stream->pathLength / 2, PO_STREAM_PATH_UNITS));
    if (stream->pathLength == 0)
        units = PO_STREAM_PATH_UNITS;
    for (int i = 0; i < units; ++i)
        if (stream->path[i] == 0)
            return i;
    return units >= PO_STREAM_PATH_UNITS ? -1 : units;
}

} // namespace

CPoCaptureSourceDevice::CPoCaptureSourceDevice()
    : m_lastPosition(0),
      m_lastTime(0),
      m_moviePath{},
      m_segment(nullptr),
      m_channel(0),
      m_deviceIndex(0),
      m_clientType(0),
      m_slotOut(false),
      m_helper(0),
      m_helperFailed(false)
{
    m_mutex = nullptr;
    m_pixelFormat = 0;
}

CPoCaptureSourceDevice::~CPoCaptureSourceDevice() = default;

CPoCaptureSource* PoCaptureSourceDevice_Create(int, int clientType)
{
    auto* source = new (std::nothrow) CPoCaptureSourceDevice();
    if (source)
        source->SetClientType(clientType);
    return source;
}

SharedStreamHeader* CPoCaptureSourceDevice::Header() const
{
    return m_segment ? GetSharedStreamMemory(m_segment) : nullptr;
}

int CPoCaptureSourceDevice::MoviePathUnits() const
{
    int n = 0;
    while (n < PO_STREAM_PATH_UNITS && m_moviePath[n] != 0)
        ++n;
    return n;
}

signed char CPoCaptureSourceDevice::Init(_PO_STREAM* stream, int clientWidth, int clientHeight)
{
    if (!stream)
        return 0;
    m_mutex = PoThread_MutexCreate();
    if (!m_mutex)
        return 0;
    m_lastPosition = 0;
    m_lastTime = 0;
    m_channel = stream->channel;
    m_deviceIndex = stream->index;
    m_clientWidth = clientWidth;
    m_clientHeight = clientHeight;
    if (m_channel != PO_CHANNEL_DESKTOP)
        KillFramesmith();
    const int kbps = m_channel == PO_CHANNEL_MOVIE && (m_clientType == 3 || m_clientType == 4) ? 1000 : 2000;

    FRAMESMITH_COMMAND* command = nullptr;
    if (m_channel == PO_CHANNEL_MOVIE) {
        int units = requestPathUnits(stream);
        if (units > 0) {
            memcpy(m_moviePath, stream->path, size_t(units) * sizeof(uint16_t));
            command = MakeMovieCommand(m_deviceIndex, m_moviePath, units, stream->value, clientWidth, clientHeight,
                                       kbps);
        }
    } else if (m_channel == PO_CHANNEL_CAMERA_TV || m_channel == PO_CHANNEL_HDTV) {
        command = MakeChannelCommand(FRAMESMITH_KIND_CAPTURE, m_deviceIndex, stream->channelNumber, clientWidth,
                                     clientHeight, kbps);
    }
    // Without arguments nothing is launched, and nothing can attach.
    if (!command || LaunchFramesmith(command) != 0)
        return 0;
    if (!attach())
        return 0;
    if (waitRunning() != 1)
        return 0;

    SharedStreamHeader* h = Header();
    const int32_t width = SharedStream_Load(h->sourceWidth);
    const int32_t height = SharedStream_Load(h->sourceHeight);
    if (width <= 0 || height <= 0 || width > PO_DEVICE_MAX_SIDE || height > PO_DEVICE_MAX_SIDE)
        return 0;
    m_slotCopy.reset(new (std::nothrow) uint8_t[SHARED_STREAM_SLOT_SIZE]);
    if (!m_slotCopy)
        return 0;
    PoThread_MutexLock(m_mutex);
    m_captureRect = {0, 0, static_cast<float>(width), static_cast<float>(height)};
    m_screenRect = {0, 0, static_cast<float>(width), static_cast<float>(height)};
    m_clientWidth = width;
    m_clientHeight = height;
    const float duration = SharedStream_Load(h->duration);
    m_sourceValue = finiteIn(duration, 0.0f, 1e9f) ? duration : 0.0f;
    PoThread_MutexUnlock(m_mutex);
    return 1;
}

// Attaches the segment that the helper we started created and announced; it
// gets about two seconds once it runs, unless the start is called off.
bool CPoCaptureSourceDevice::attach()
{
    int tries = 0, startingPolls = 0;
    while (tries < kAttachTries) {
        if (startCalledOff())
            return false;
        int starting = 0;
        pid_t helper = Framesmith_Pid(&starting);
        if (starting) {
            // Not started yet; a helper that runs meanwhile is the one before,
            // still ending.
            if (++startingPolls > kStartingPollLimit)
                return false;
        } else if (helper > 0) {
            const int id = Framesmith_SegmentId(helper);
            if (id >= 0 && (m_segment = OpenSharedMemoryFrom(helper, id)) != nullptr) {
                m_helper = helper;
                return true;
            }
            ++tries;
        } else {
            return false; // it never started, or ended at once
        }
        PoTime_Delay(kPollMs);
    }
    return false;
}

// The helper's state once it left 0: 1 running, -1 failed; 0 when it gave
// no answer in time, ended, or the start was called off.
int CPoCaptureSourceDevice::waitRunning()
{
    SharedStreamHeader* h = Header();
    for (int i = 0; i < kStateTries; ++i) {
        int32_t state = SharedStream_Load(h->state);
        if (state == -1 || state == 1)
            return state;
        if (Framesmith_Pid(nullptr) == 0 || startCalledOff())
            return 0;
        PoTime_Delay(kPollMs);
    }
    return 0;
}

void CPoCaptureSourceDevice::Release()
{
    if (m_mutex)
        PoThread_MutexLock(m_mutex);
    ReleaseBuffer();
    if (m_mutex) {
        PoThread_MutexUnlock(m_mutex);
        PoThread_MutexFree(m_mutex);
        m_mutex = nullptr;
    }
}

void CPoCaptureSourceDevice::ReleaseBuffer()
{
    SharedStreamHeader* h = Header();
    if (!h)
        return;
    SharedStream_Store(h->mediaTimeBase, 0u);
    SharedStream_Store(h->quit, 1);
    SharedStream_Store(h->state, 0);
    SharedStream_Store(h->commandPending, 1);
    CloseSharedMemory(m_segment);
    m_segment = nullptr;
}

void* CPoCaptureSourceDevice::CaptureScreen(unsigned int*, signed char*)
{
    SharedStreamHeader* h = Header();
    if (!h || !m_slotCopy)
        return nullptr;
    if (StreamControl_Tag* control = GetStreamControl())
        control->m_nMediaStartTime = GetMediaStartTime(m_segment);
    if (SharedStream_Load(h->state) == -1) {
        // The helper failed (its source, or a fatal signal): the controller
        // ends the channel, unless another start has ended this helper and
        // runs one of its own, which that stop would end.
        if (helperIsCurrent() && !m_helperFailed.exchange(true)) {
            DEBUGLOG_OSX("[CPoCaptureSourceDevice] the helper reported a failure; channel %d ends", m_channel);
            int32_t channel = m_channel;
            PoMessageQueue_Send(MQ_NETWORK_COMMAND, reinterpret_cast<void*>(uintptr_t{PO_STREAMER_HELPER_FAILED}),
                                &channel, sizeof channel);
        }
        return nullptr;
    }
    // More frames waiting than there are slots: the counters are not the
    // helper's; start again from where it writes.
    const int32_t written = SharedStream_Load(h->framesWritten);
    const uint32_t waiting = uint32_t(written) - uint32_t(SharedStream_Load(h->framesRead));
    if (waiting > uint32_t(SHARED_STREAM_SLOT_COUNT)) {
        SharedStream_Store(h->framesRead, written);
        return nullptr;
    }
    for (int skipped = 0; skipped < SHARED_STREAM_SLOT_COUNT; ++skipped) {
        SharedFrameSlot* slot = GetReadFrame(m_segment);
        if (!slot)
            return nullptr;
        SharedFrameSlot head;
        memcpy(&head, slot, sizeof head);
        const bool sane = head.length > 0 && head.length <= SHARED_FRAME_MAX_DATA && head.width > 0 &&
                          head.height > 0 && head.width <= PO_DEVICE_MAX_SIDE && head.height <= PO_DEVICE_MAX_SIDE &&
                          finiteIn(head.time, -1e9f, 1e9f) && finiteIn(head.position, -1e9f, 1e9f) &&
                          finiteIn(head.loaded, -1e9f, 1e9f);
        if (!sane) {
            DEBUGLOG_OSX("[CPoCaptureSourceDevice] slot skipped (length %d, %d x %d)", head.length, head.width,
                         head.height);
            ReleaseReadFrame(m_segment);
            continue;
        }
        memcpy(m_slotCopy.get(), &head, sizeof head);
        memcpy(m_slotCopy.get() + sizeof head, slot->data, size_t(head.length));
        m_lastTime = head.time;
        m_lastPosition = head.position;
        m_slotOut = true;
        return m_slotCopy.get();
    }
    return nullptr;
}

bool CPoCaptureSourceDevice::HelperFailed() const
{
    return m_helperFailed.load() && helperIsCurrent();
}

bool CPoCaptureSourceDevice::helperIsCurrent() const
{
    return m_helper > 0 && Framesmith_SegmentId(m_helper) >= 0;
}

void* CPoCaptureSourceDevice::CaptureExtra(unsigned int*)
{
    return nullptr;
}

void CPoCaptureSourceDevice::ReleaseScreen()
{
    if (m_slotOut && m_segment)
        ReleaseReadFrame(m_segment);
    m_slotOut = false;
}

signed char CPoCaptureSourceDevice::CaptureControl(_PO_STREAM* request)
{
    SharedStreamHeader* h = Header();
    if (!request || !h)
        return 1;
    const float value = request->value;
    const bool movie = m_channel == PO_CHANNEL_MOVIE;
    switch (request->controlType) {
    case 0:
        if (movie && finiteIn(value, 0.0f, 1e9f))
            SharedStream_Store(h->seekTarget, value);
        break;
    case 1:
        SharedStream_Store(h->requestedWidth, request->width);
        SharedStream_Store(h->requestedHeight, request->height);
        break;
    case 2:
        if (movie)
            SharedStream_Store(h->pause, 1);
        break;
    case 3:
        if (movie)
            SharedStream_Store(h->pause, 0);
        break;
    case 4:
        if (std::isfinite(value))
            SharedStream_Store(h->rate, value);
        break;
    case 5:
        SharedStream_Store(h->bitrate, toInt(value));
        break;
    case 6:
        if (!movie) {
            SharedStream_Store(h->channelValue, request->channelNumber);
            m_sourceValue = static_cast<float>(request->channelNumber);
        }
        break;
    default:
        break;
    }
    SharedStream_Store(h->commandPending, 1);
    return 1;
}

void CPoCaptureSourceDevice::GetTimeInfo(float* time, float* position)
{
    if (time)
        *time = m_lastTime;
    if (position)
        *position = m_lastPosition;
}

void CPoCaptureSourceDevice::SeekRequest(float seconds)
{
    if (m_segment && finiteIn(seconds, 0.0f, 1e9f))
        ::SeekRequest(m_segment, seconds);
}

signed char CPoCaptureSourceDevice::SetCaptureCoordinate(__PORECT_TAG*)
{
    return 1;
}

__PORECT_TAG CPoCaptureSourceDevice::GetCaptureCoordinate()
{
    return m_captureRect;
}

__PORECT_TAG CPoCaptureSourceDevice::GetScreenCoordinate()
{
    return {0, 0, 0, 0};
}

signed char CPoCaptureSourceDevice::SetCaptureMode(PO_SCREENMODE)
{
    return 1;
}

signed char CPoCaptureSourceDevice::SetScreenSize(int, int)
{
    return 1;
}

signed char CPoCaptureSourceDevice::SetClientSize(int width, int height)
{
    if (m_mutex)
        PoThread_MutexLock(m_mutex);
    if (width != m_clientWidth || height != m_clientHeight) {
        m_clientWidth = width;
        m_clientHeight = height;
    }
    if (m_mutex)
        PoThread_MutexUnlock(m_mutex);
    return 1;
}
