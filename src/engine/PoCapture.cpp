#include "PoCapture.h"

#include <algorithm>
#include <cstring>

#include "PoCaptureSource_Mac.h"
#include "PoClock.h"
#include "PoProtocol.h"
#include "PoTime.h"
#include "PoUtils.h"

namespace {

const char* const kThreadName = "PoCapture";
const int kDevicePollMs = 10;
// Bounds of how early the screen loop asks its source for a picture.
const uint32_t kMaxLeadMs = 20;
const int kLeadProbeFrames = 30;

CPoCaptureSource* newScreenSource(int, int)
{
    return new CPoCaptureSourceMac();
}

std::atomic<PO_CAPTURE_SOURCE_FACTORY> g_deviceFactory{nullptr};
std::atomic<PO_CAPTURE_SOURCE_FACTORY> g_screenFactory{nullptr};

uint32_t systemTick(void*)
{
    return GetTickCount();
}

void systemDelay(void*, int ms)
{
    PoTime_Delay(ms);
}

void DoWork(void* arg)
{
    static_cast<CPoCapture*>(arg)->Run();
}

// Head of a frame slot of the helper's shared stream: time, position and
// loaded (f32), width, height and length (i32), then the encoded bytes.
struct SlotView {
    float time, position, loaded;
    int32_t width, height, length;
    uint8_t* data;
};
const int kSlotHeadSize = 24;

SlotView readSlot(void* slot)
{
    SlotView v{};
    const uint8_t* p = static_cast<const uint8_t*>(slot);
    memcpy(&v.time, p, 4);
    memcpy(&v.position, p + 4, 4);
    memcpy(&v.loaded, p + 8, 4);
    memcpy(&v.width, p + 12, 4);
    memcpy(&v.height, p + 16, 4);
    memcpy(&v.length, p + 20, 4);
    v.data = static_cast<uint8_t*>(slot) + kSlotHeadSize;
    return v;
}

// Initialises a new source; one that fails is released and freed (NULL).
CPoCaptureSource* initSource(CPoCaptureSource* source, _PO_STREAM* stream, int clientWidth, int clientHeight)
{
    if (source && !source->Init(stream, clientWidth, clientHeight)) {
        source->Release();
        delete source;
        source = nullptr;
    }
    return source;
}

} // namespace

void PoCapture_SetDeviceSourceFactory(PO_CAPTURE_SOURCE_FACTORY factory)
{
    g_deviceFactory.store(factory);
}

void PoCapture_SetScreenSourceFactory(PO_CAPTURE_SOURCE_FACTORY factory)
{
    g_screenFactory.store(factory);
}

CPoCapture::CPoCapture()
    : m_streamHead{},
      m_event(nullptr),
      m_source(nullptr),
      m_deliveredCount(0),
      m_thread(nullptr),
      m_callback(nullptr),
      m_user(nullptr),
      m_sourceKind(0),
      m_captureRate(0),
      m_rateChanged(false),
      m_running(true),
      m_clock{systemTick, systemDelay, nullptr}
{
}

CPoCapture::~CPoCapture() = default;

void CPoCapture::SetClock(const PO_CAPTURE_CLOCK* clock)
{
    if (clock && clock->tick && clock->delay)
        m_clock = *clock;
    else
        m_clock = {systemTick, systemDelay, nullptr};
}

uint32_t CPoCapture::tick()
{
    return m_clock.tick(m_clock.context);
}

void CPoCapture::delay(int ms)
{
    m_clock.delay(m_clock.context, ms);
}

int CPoCapture::Init(_PO_STREAM* stream, int clientWidth, int clientHeight, unsigned captureRate,
                     PO_CAPTURE_CALLBACK callback, void* user, signed char, int clientType)
{
    if (!callback || !stream)
        return 0;
    int channel = stream->channel;
    if (channel >= PO_CHANNEL_MOVIE && channel <= PO_CHANNEL_HDTV) {
        PO_CAPTURE_SOURCE_FACTORY factory = g_deviceFactory.load();
        CPoCaptureSource* source = initSource(factory ? factory(channel, clientType) : nullptr, stream,
                                              clientWidth, clientHeight);
        if (!source)
            return 0;
        m_source = source;
        static const int32_t kinds[] = {0, 4, 5, 6, 5};
        m_sourceKind = kinds[channel];
    } else {
        m_deliveredCount = 0;
        if (!m_source) {
            PO_CAPTURE_SOURCE_FACTORY factory = g_screenFactory.load();
            CPoCaptureSource* source =
                initSource(factory ? factory(channel, clientType) : newScreenSource(channel, clientType), stream,
                           clientWidth, clientHeight);
            if (!source)
                return 0;
            m_source = source;
            m_sourceKind = 3;
        }
    }
    memcpy(m_streamHead, stream, PO_CAPTURE_STREAM_HEAD);
    m_callback = callback;
    m_user = user;
    m_captureRate = captureRate;
    m_event = PoThread_EventCreate();
    m_running = true;
    m_thread = PoThread_Create(DoWork, this, kThreadName);
    return m_thread ? 1 : 0;
}

void CPoCapture::Release()
{
    if (m_event) {
        PoThread_EventSignal(m_event);
        PoThread_EventFree(m_event);
        m_event = nullptr;
    }
    m_running = false;
    if (m_thread) {
        PoThread_Wait(m_thread, 1000);
        m_thread = nullptr;
    }
    if (m_source) {
        m_source->Release();
        delete m_source;
        m_source = nullptr;
    }
}

int CPoCapture::Control(_PO_STREAM* request)
{
    if (!request)
        return 0;
    if (request->channel == PO_CHANNEL_DESKTOP) {
        // For the desktop the control field is the client's received-frame count.
        ControlAutoFPS(request->controlType);
        return 1;
    }
    return m_source ? m_source->CaptureControl(request) : 0;
}

int CPoCapture::SetCaptureRate(int rate)
{
    if (!m_source)
        return 0;
    m_captureRate = static_cast<uint32_t>(rate);
    m_rateChanged = true;
    return 1;
}

void CPoCapture::ControlAutoFPS(int received)
{
    int32_t lag = static_cast<int32_t>(static_cast<uint32_t>(m_deliveredCount.load()) - static_cast<uint32_t>(received));
    int32_t rate = static_cast<int32_t>(m_captureRate.load());
    if (lag >= 5) {
        rate = rate - 1 - (lag - 5) / 2;
        if (rate < 1 || rate > PO_CAPTURE_MAX_AUTO_FPS)
            rate = 1;
        m_captureRate = static_cast<uint32_t>(rate);
        m_rateChanged = true;
    } else if (lag >= 0 && lag <= 2 && rate <= PO_CAPTURE_MAX_AUTO_FPS - 1) {
        m_captureRate = static_cast<uint32_t>(rate + 1);
        m_rateChanged = true;
    }
}

signed char CPoCapture::SetCaptureCoordinate(__PORECT_TAG* rect)
{
    return m_source ? m_source->SetCaptureCoordinate(rect) : 0;
}

__PORECT_TAG CPoCapture::GetCaptureCoordinate()
{
    return m_source ? m_source->GetCaptureCoordinate() : __PORECT_TAG{};
}

signed char CPoCapture::SetCaptureMode(PO_SCREENMODE mode)
{
    return m_source ? m_source->SetCaptureMode(mode) : 0;
}

void CPoCapture::SetScreenSize(unsigned width, unsigned height)
{
    if (m_source)
        m_source->SetScreenSize(static_cast<int>(width), static_cast<int>(height));
}

void CPoCapture::SetClientSize(unsigned width, unsigned height)
{
    if (m_source)
        m_source->SetClientSize(static_cast<int>(width), static_cast<int>(height));
}

tagSIZE CPoCapture::GetScreenSize()
{
    if (!m_source)
        return {0, 0};
    __PORECT_TAG r = m_source->GetScreenCoordinate();
    return {static_cast<int32_t>(r.width), static_cast<int32_t>(r.height)};
}

tagSIZE CPoCapture::GetCaptureSize()
{
    if (!m_source)
        return {0, 0};
    if (m_source->m_mutex)
        PoThread_MutexLock(m_source->m_mutex);
    tagSIZE s{m_source->m_clientWidth, m_source->m_clientHeight};
    if (m_source->m_mutex)
        PoThread_MutexUnlock(m_source->m_mutex);
    return s;
}

void CPoCapture::Run()
{
    if (m_sourceKind == 4 || m_sourceKind == 5 || m_sourceKind == 6)
        runDeviceLoop();
    else
        runScreenLoop();
}

void CPoCapture::runScreenLoop()
{
    uint32_t rate = m_captureRate;
    uint32_t interval = rate ? 1000 / rate : 0;
    uint32_t last = tick();
    float time = 0, position = 0;
    _PO_STREAM* head = reinterpret_cast<_PO_STREAM*>(m_streamHead);
    // The picture is asked for `lead` ms before the frame is due, the time the
    // source took to deliver one lately, so that it is there at its turn; one
    // that came early waits for it, so frames go out at least one interval
    // apart. While frames take longer than their interval, the next picture
    // is asked for before the callback, to be grabbed while this one is
    // encoded and ready about when it is sent.
    uint32_t lead = 0;
    int readyInTime = 0;
    bool asked = false, askedEarly = false, behind = false;
    uint32_t askedAt = 0, lastWork = 0;
    while (m_running) {
        if (m_rateChanged.exchange(false)) {
            rate = m_captureRate;
            interval = rate ? 1000 / rate : 0;
        }
        const uint32_t due = last + interval;
        if (!asked) {
            int32_t wait = PoClock_TickDiff(due, tick());
            if (wait > static_cast<int32_t>(lead))
                delay(wait - static_cast<int32_t>(lead));
            asked = true;
            askedAt = tick();
        }
        m_source->RequestFrame();
        signed char newFrame = 0;
        unsigned length = 0;
        void* frame = m_source->CaptureScreen(&length, &newFrame);
        m_source->GetTimeInfo(&time, &position);
        if (newFrame) {
            const uint32_t now = tick();
            const int32_t lateBy = PoClock_TickDiff(now, due);
            last = lateBy > 0 ? now : due;
            asked = false;
            if (askedEarly) {
                // Asked for during the last callback: says nothing of the lead.
                askedEarly = false;
            } else if (lateBy > 0) {
                // Not ready at its turn: ask as early as it took this time.
                lead = std::min(static_cast<uint32_t>(PoClock_TickDiff(now, askedAt)), kMaxLeadMs);
                readyInTime = 0;
            } else if (lead > 0 && ++readyInTime >= kLeadProbeFrames) {
                // Ready in time for a while: try asking a little later.
                lead--;
                readyInTime = 0;
            }
            unsigned extraLength = 0;
            void* extra = m_source->CaptureExtra(&extraLength);
            // The frame's rectangles and size, read together under the
            // source's lock; the callback gets these copies.
            _PO_THREAD_MUTEX* lock = m_source->m_mutex;
            if (lock)
                PoThread_MutexLock(lock);
            __PORECT_TAG captured = m_source->m_capturedRect;
            __PORECT_TAG screen = m_source->m_screenRect;
            tagSIZE size{m_source->m_clientWidth, m_source->m_clientHeight};
            uint32_t format = m_source->m_pixelFormat;
            if (lock)
                PoThread_MutexUnlock(lock);
            // A 32-bit frame must hold exactly the size it is described by.
            bool consistent = format != PO_FOURCC_RGBA ||
                              static_cast<uint64_t>(length) == static_cast<uint64_t>(size.cx) * size.cy * 4;
            if (frame && consistent) {
                for (int32_t early; (early = PoClock_TickDiff(due, tick())) > 0;)
                    delay(early);
                // The next turn counts from this hand-over.
                const uint32_t workStart = tick();
                last = workStart;
                // Timed so that the picture is ready about when the last
                // frame's work would end.
                if (behind && interval) {
                    m_source->RequestFrameIn(static_cast<int>(lastWork) - static_cast<int>(lead));
                    asked = askedEarly = true;
                    askedAt = workStart;
                }
                signed char sent = m_callback(head, format, 0, &captured, &screen, &size, length, frame, m_user, time,
                                              position, 0, m_source->m_frameConsumed, extraLength, extra);
                if (sent == 1)
                    m_deliveredCount++;
                const uint32_t workEnd = tick();
                lastWork = static_cast<uint32_t>(PoClock_TickDiff(workEnd, workStart));
                behind = PoClock_TickDiff(workEnd, last + interval) > 0;
            } else if (m_source->m_frameConsumed) {
                PoThread_EventSignal(m_source->m_frameConsumed);
            }
        }
        delay(1);
        m_source->ReleaseScreen();
    }
}

void CPoCapture::runDeviceLoop()
{
    _PO_STREAM* head = reinterpret_cast<_PO_STREAM*>(m_streamHead);
    while (m_running) {
        void* slot = m_source->CaptureScreen(nullptr, nullptr);
        if (slot) {
            SlotView v = readSlot(slot);
            __PORECT_TAG rect{0, 0, static_cast<float>(v.width), static_cast<float>(v.height)};
            __PORECT_TAG screen = rect;
            tagSIZE size{v.width, v.height};
            unsigned length = v.length > 0 ? static_cast<unsigned>(v.length) : 0;
            m_callback(head, 0, 0, &rect, &screen, &size, length, v.data, m_user, v.time, v.position, v.loaded,
                       m_source->m_frameConsumed, 0, nullptr);
            m_source->ReleaseScreen();
        }
        delay(kDevicePollMs);
    }
}
