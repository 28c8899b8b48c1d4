// The desktop frame source: grabs one monitor on its own thread and fits the
// picture into the client's frame.
#include "PoCaptureSource_Mac.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Display.h"
#include "PoCaptureFit.h"
#include "PoClock.h"
#include "PoConvert.h"
#include "PoMessageQueue.h"
#include "PoTime.h"

namespace {

const char* const kGrabThreadName = "PoCaptureSourceMac";
// Run uses this limit twice: as the longest wait for a request before it grabs anyway, and as the
// longest wait for the consumer's signal before it falls back to watching m_frameOut.
const int kConsumeWaitMs = 1000;

// Frame buffers live in memory the display server can fill directly where it
// can, else on a 32-byte boundary; either way the frame path converts them in
// place.
uint8_t* allocFrame(size_t bytes)
{
    // A client size of 0 ends here. The null buffer is a normal state that CaptureScreen, grabOnce
    // and Run each check for.
    if (bytes == 0)
        return nullptr;
    if (uint8_t* shared = Display_AllocPicture(bytes))
        return shared;
    void* p = nullptr;
    if (posix_memalign(&p, 32, bytes) != 0)
        return nullptr;
    return static_cast<uint8_t*>(p);
}

// Memory from the two allocators cannot be told apart by its pointer, so the display service is
// asked first; when it does not claim the block, the block came from posix_memalign and goes to
// free.
void freeFrame(uint8_t* frame)
{
    if (!Display_FreePicture(frame))
        free(frame);
}

// Monotonic deadline ms from now, as the events' conditions wait on.
timespec deadlineIn(int ms)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The sum can pass one second, and a timespec with tv_nsec of 1000000000 or more is invalid.
    // For example, 900000000 ns plus 250 ms gives 1150000000, which becomes one more second and
    // 150000000 ns.
    long long ns = deadline.tv_nsec + static_cast<long long>(ms) * 1000000LL;
    deadline.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return deadline;
}

// A rectangle value that every later step can take as an int: finite and
// within the int range.
bool intValue(float v)
{
    return std::isfinite(v) && v >= -2147483648.0f && v < 2147483648.0f;
}

void DoCapture(void* arg)
{
    static_cast<CPoCaptureSourceMac*>(arg)->Run();
}

} // namespace

// Creates no thread, event or buffer. The null event pointers make RequestFrame return early and
// let Release skip whatever Init has not created.
CPoCaptureSourceMac::CPoCaptureSourceMac()
    : m_displayIds{},
      m_scaleBuffer(nullptr),
      m_frameLength(0),
      m_scaleBufferLength(0),
      m_monitorInfo{},
      m_monitorCount(0),
      m_currentMonitor(0),
      m_grabThread(nullptr),
      m_running(false),
      m_newFrame(false),
      m_rebuild(false),
      m_rescan(false),
      m_grabTimeUs(0),
      m_frameWidth(0),
      m_frameHeight(0),
      m_frameOut(false),
      m_frameWanted(false),
      m_wantedEvent(nullptr),
      m_saved{},
      m_savedCount(0)
{
}

// Frees nothing itself: the grab thread, the events, the buffers and the mutex are given back in
// Release, which has to run first.
CPoCaptureSourceMac::~CPoCaptureSourceMac() = default;

// Builds the state in the order in which the grab thread needs it and starts that thread last.
// When it returns 0, whatever was already created stays in the members until Release frees it.
signed char CPoCaptureSourceMac::Init(_PO_STREAM*, int clientWidth, int clientHeight)
{
    m_mutex = PoThread_MutexCreate();
    if (!m_mutex)
        return 0;
    // Without a display server there is nothing to capture: the start fails
    // rather than streaming nothing.
    if (!Display_Get())
        return 0;
    PoThread_MutexLock(m_mutex);
    // Negative sizes become 0, so the byte count below cannot turn into a huge unsigned number.
    m_clientWidth = std::max(clientWidth, 0);
    m_clientHeight = std::max(clientHeight, 0);
    m_currentMonitor = 0;
    // With no display online the table stays all zero, and the screen rectangle taken from record
    // 0 is then empty rather than stale.
    memset(m_monitorInfo, 0, sizeof m_monitorInfo);
    m_monitorCount = getMonitorInfo(m_monitorInfo, nullptr, m_displayIds);
    const _PO_MONITOR_INFO& first = m_monitorInfo[0];
    m_screenRect = {static_cast<float>(first.x), static_cast<float>(first.y), static_cast<float>(first.width),
                    static_cast<float>(first.height)};
    m_captureRect = {0, 0, static_cast<float>(m_clientWidth), static_cast<float>(m_clientHeight)};
    // Four bytes per pixel: 1280 x 720 gives 3686400 bytes. CreateBuffer below finds the recorded
    // size equal to the client size and keeps this buffer, or tries the allocation again if it
    // failed.
    m_frameLength = static_cast<uint32_t>(m_clientWidth) * static_cast<uint32_t>(m_clientHeight) * 4;
    m_frameBuffer = allocFrame(m_frameLength);
    if (m_frameBuffer)
        memset(m_frameBuffer, 0, m_frameLength);
    m_frameWidth = m_clientWidth;
    m_frameHeight = m_clientHeight;
    PoThread_MutexUnlock(m_mutex);
    // Called after the unlock because CreateBuffer takes the mutex itself. m_running is still
    // false, so its wait for a returned frame ends at once.
    CreateBuffer();
    m_frameConsumed = PoThread_EventCreate();
    m_wantedEvent = PoThread_EventCreate();
    if (!m_frameConsumed || !m_wantedEvent)
        return 0;
    m_frameWanted = false;
    // Must be set before the thread exists, since Run leaves its loop as soon as it reads false.
    m_running = true;
    m_newFrame = false;
    m_grabThread = PoThread_Create(DoCapture, this, kGrabThreadName);
    return m_grabThread ? 1 : 0;
}

// Stops the grab thread first, then frees the events it waits on, and last restores the displays
// and frees the buffers. A second call finds the pointers null and returns at the mutex check.
void CPoCaptureSourceMac::Release()
{
    if (m_frameConsumed) {
        pthread_mutex_lock(&m_frameConsumed->mutex);
        // Cleared under the event's lock: the grab thread tests m_running under the same lock
        // before it waits, so the broadcast cannot fall between its test and its wait.
        m_running = false;
        pthread_cond_broadcast(&m_frameConsumed->cond);
        pthread_mutex_unlock(&m_frameConsumed->mutex);
    }
    if (m_wantedEvent) {
        PoThread_EventLock(m_wantedEvent);
        m_running = false;
        pthread_cond_broadcast(&m_wantedEvent->cond);
        PoThread_EventUnlock(m_wantedEvent);
    }
    // Covers a source whose events were never created, where neither block above ran.
    m_running = false;
    if (m_grabThread) {
        PoThread_Wait(m_grabThread, 1000);
        m_grabThread = nullptr;
    }
    if (m_frameConsumed) {
        PoThread_EventFree(m_frameConsumed);
        m_frameConsumed = nullptr;
    }
    if (m_wantedEvent) {
        PoThread_EventFree(m_wantedEvent);
        m_wantedEvent = nullptr;
    }
    if (!m_mutex)
        return;
    PoThread_MutexLock(m_mutex);
    m_monitorInfo[m_currentMonitor].changed = 0;
    // Works from the modes in m_saved, not from the changed marks, so clearing the mark above does
    // not stop the display from being switched back.
    restoreSwitchedDisplays();
    freeFrame(m_frameBuffer);
    m_frameBuffer = nullptr;
    freeFrame(m_scaleBuffer);
    m_scaleBuffer = nullptr;
    m_frameLength = m_scaleBufferLength = 0;
    PoThread_MutexUnlock(m_mutex);
    PoThread_MutexFree(m_mutex);
    m_mutex = nullptr;
}

// Returns the buffer on each call, new or not; only newFrame tells them apart. It is set to 1 for
// a new picture and otherwise left alone, so the caller clears it beforehand.
void* CPoCaptureSourceMac::CaptureScreen(unsigned int* length, signed char* newFrame)
{
    if (!m_mutex)
        return nullptr;
    PoThread_MutexLock(m_mutex);
    void* frame = m_frameBuffer;
    if (length)
        *length = m_frameLength;
    // A frame grabbed for an earlier client size is not handed out: the
    // consumer sizes its work by the current client size.
    bool current = m_frameWidth == m_clientWidth && m_frameHeight == m_clientHeight && frame;
    PoThread_MutexUnlock(m_mutex);
    // The exchange makes sure that one grabbed picture is reported as new once only.
    if (m_newFrame.exchange(false)) {
        // A frame handed out answers the request made for it; asking again
        // would grab the next picture right away instead of at its turn.
        m_frameWanted = false;
        if (current) {
            // From here until ReleaseScreen the grab thread must not replace the buffer;
            // CreateBuffer waits on this flag.
            m_frameOut = true;
            if (newFrame)
                *newFrame = 1;
        } else if (m_frameConsumed) {
            // Nobody will consume the outdated picture, so the grabber is woken here. Otherwise it
            // would sit out its whole wait before it could rebuild the buffers for the new size.
            PoThread_EventSignal(m_frameConsumed);
        }
    }
    return frame;
}

void CPoCaptureSourceMac::RequestFrameIn(int ms)
{
    // The time is stored before the request is raised, so the grabber finds it when it wakes. A
    // request that is already pending keeps its own time. With the clock at 5000000 and ms at 8,
    // the picture is due at 5008000.
    if (ms > 0 && !m_frameWanted)
        m_wantedAfterUs = static_cast<int64_t>(PoClock_NowUs()) + static_cast<int64_t>(ms) * 1000;
    RequestFrame();
}

// Repeated requests merge into one until the grabber takes it. The flag is set under the event's
// lock, so waitWanted cannot test it, miss the change and then sleep.
void CPoCaptureSourceMac::RequestFrame()
{
    if (!m_wantedEvent || m_frameWanted)
        return;
    PoThread_EventLock(m_wantedEvent);
    m_frameWanted = true;
    pthread_cond_signal(&m_wantedEvent->cond);
    PoThread_EventUnlock(m_wantedEvent);
}

void* CPoCaptureSourceMac::CaptureExtra(unsigned int*)
{
    return nullptr;
}

// Signals no event; waitFrameReturned notices the cleared flag by polling. After this call the
// grabber may overwrite or free the buffer, so the consumer must be done with it.
void CPoCaptureSourceMac::ReleaseScreen()
{
    m_frameOut = false;
}

signed char CPoCaptureSourceMac::CaptureControl(_PO_STREAM*)
{
    return 1;
}

void CPoCaptureSourceMac::SeekRequest(float)
{
}

signed char CPoCaptureSourceMac::SetCaptureCoordinate(__PORECT_TAG* rect)
{
    if (!rect || !m_mutex)
        return 0;
    PoThread_MutexLock(m_mutex);
    bool refused = !intValue(rect->x) || !intValue(rect->y) || !intValue(rect->width) || !intValue(rect->height) ||
                   rect->x > m_screenRect.width || rect->y > m_screenRect.height || rect->width < 1 ||
                   rect->height < 1;
    if (!refused)
        m_captureRect = *rect;
    PoThread_MutexUnlock(m_mutex);
    return refused ? 0 : 1;
}

// Adds the monitor's origin, so the result is in global coordinates: a monitor at x 1920 with a
// capture x of 100 gives 2020. SetCaptureCoordinate expects the value without that origin.
__PORECT_TAG CPoCaptureSourceMac::GetCaptureCoordinate()
{
    if (!m_mutex)
        return {};
    PoThread_MutexLock(m_mutex);
    __PORECT_TAG r{static_cast<float>(static_cast<int>(m_screenRect.x) + static_cast<int>(m_captureRect.x)),
                   static_cast<float>(static_cast<int>(m_screenRect.y) + static_cast<int>(m_captureRect.y)),
                   m_captureRect.width, m_captureRect.height};
    PoThread_MutexUnlock(m_mutex);
    return r;
}

__PORECT_TAG CPoCaptureSourceMac::GetScreenCoordinate()
{
    if (!m_mutex)
        return m_screenRect;
    PoThread_MutexLock(m_mutex);
    __PORECT_TAG r = m_screenRect;
    PoThread_MutexUnlock(m_mutex);
    return r;
}

// Scale mode leaves the display's mode alone and only removes the changed mark; the other modes
// try to switch the display to the client's size. The buffers follow later, on the grab thread.
signed char CPoCaptureSourceMac::SetCaptureMode(PO_SCREENMODE mode)
{
    if (!m_mutex)
        return 0;
    PoThread_MutexLock(m_mutex);
    int current = m_currentMonitor;
    unsigned cw = static_cast<unsigned>(m_clientWidth), ch = static_cast<unsigned>(m_clientHeight);
    // Released before the switch because ChangeDisplaySettingsToSize locks the same mutex.
    PoThread_MutexUnlock(m_mutex);
    if (mode == PO_SCREENMODE_SCALE)
        ChangeDisplaySettingsToSize(current, 0, 0);
    else
        ChangeDisplaySettingsToSize(current, cw, ch);
    PoThread_MutexLock(m_mutex);
    if (mode != PO_SCREENMODE_SCALE)
        m_captureRect = {0, 0, static_cast<float>(cw), static_cast<float>(ch)};
    // Read only after the switch, which has refreshed the table, so the rectangle takes the
    // display's new bounds.
    const _PO_MONITOR_INFO& m = m_monitorInfo[m_currentMonitor];
    m_screenRect = {static_cast<float>(m.x), static_cast<float>(m.y), static_cast<float>(m.width),
                    static_cast<float>(m.height)};
    m_captureMode = mode;
    PoThread_MutexUnlock(m_mutex);
    m_rescan = true;
    m_rebuild = true;
    return 1;
}

// The given size is compared but not stored. A difference makes the grab thread read the real
// bounds from the display, which also ends the size reports that grabOnce sends.
signed char CPoCaptureSourceMac::SetScreenSize(int width, int height)
{
    if (!m_mutex)
        return 1;
    PoThread_MutexLock(m_mutex);
    bool differs = width != static_cast<int>(m_screenRect.width) || height != static_cast<int>(m_screenRect.height);
    PoThread_MutexUnlock(m_mutex);
    if (differs) {
        m_rescan = true;
        m_rebuild = true;
    }
    return 1;
}

// Records the size only. Until the grab thread has rebuilt the buffers, the frame size differs
// from the client size and CaptureScreen reports no new picture. Negative sizes are ignored.
signed char CPoCaptureSourceMac::SetClientSize(int width, int height)
{
    if (!m_mutex || width < 0 || height < 0)
        return 1;
    PoThread_MutexLock(m_mutex);
    if (width != m_clientWidth || height != m_clientHeight) {
        m_clientWidth = width;
        m_clientHeight = height;
        m_rebuild = true;
    }
    PoThread_MutexUnlock(m_mutex);
    return 1;
}

// Copies the whole table, so a non-null table needs room for PO_MAX_MONITORS records. Without a
// mutex the outputs stay untouched.
void CPoCaptureSourceMac::GetMonitorTable(_PO_MONITOR_INFO* table, int* count, int* current)
{
    if (!m_mutex)
        return;
    PoThread_MutexLock(m_mutex);
    if (table)
        memcpy(table, m_monitorInfo, sizeof m_monitorInfo);
    if (count)
        *count = m_monitorCount;
    if (current)
        *current = m_currentMonitor;
    PoThread_MutexUnlock(m_mutex);
}

// Reads the monitor table again; the caller holds the mutex.
void CPoCaptureSourceMac::rescanLocked()
{
    int n = getMonitorInfo(m_monitorInfo, nullptr, m_displayIds);
    // getMonitorInfo writes only the first n records, so a display that has gone would otherwise
    // remain in the table along with its changed mark.
    for (int i = n; i < PO_MAX_MONITORS; i++)
        m_monitorInfo[i] = _PO_MONITOR_INFO{};
    m_monitorCount = n;
    // Comparing with at least 1 keeps index 0 valid even when no display is left. With two
    // displays, a current index of 2 falls back to 0.
    if (m_currentMonitor >= std::max(n, 1))
        m_currentMonitor = 0;
}

// Run calls this on the grab thread, the same thread that draws into the buffers, so they are not
// swapped in the middle of a grab. It also resets the capture rectangle, dropping one set through
// SetCaptureCoordinate.
void CPoCaptureSourceMac::CreateBuffer()
{
    if (!m_mutex)
        return;
    // The consumer may still hold the frame buffer; it is replaced only after
    // the consumer has returned it.
    waitFrameReturned();
    PoThread_MutexLock(m_mutex);
    freeFrame(m_scaleBuffer);
    m_scaleBuffer = nullptr;
    m_scaleBufferLength = 0;
    const _PO_MONITOR_INFO& m = m_monitorInfo[m_currentMonitor];
    m_screenRect = {static_cast<float>(m.x), static_cast<float>(m.y), static_cast<float>(m.width),
                    static_cast<float>(m.height)};
    // Takes the larger of monitor and client on each axis. A 1920 x 1080 monitor and a 1280 x 1440
    // client give 1920 x 1440, a scale buffer of 11059200 bytes.
    int w = std::max(m.width, m_clientWidth), h = std::max(m.height, m_clientHeight);
    m_captureRect = {0, 0, static_cast<float>(w), static_cast<float>(h)};
    size_t scaleBytes = static_cast<size_t>(std::max(w, 0)) * static_cast<size_t>(std::max(h, 0)) * 4;
    m_scaleBuffer = allocFrame(scaleBytes);
    // A length of 0 after a failed allocation keeps grabOnce out of its scaling path.
    m_scaleBufferLength = m_scaleBuffer ? static_cast<uint32_t>(scaleBytes) : 0;
    // An unchanged client size keeps the buffer and the last picture in it; a new buffer starts
    // black.
    if (m_clientWidth != m_frameWidth || m_clientHeight != m_frameHeight || !m_frameBuffer) {
        freeFrame(m_frameBuffer);
        size_t bytes = static_cast<size_t>(m_clientWidth) * static_cast<size_t>(m_clientHeight) * 4;
        m_frameBuffer = allocFrame(bytes);
        if (m_frameBuffer)
            memset(m_frameBuffer, 0, bytes);
        m_frameLength = m_frameBuffer ? static_cast<uint32_t>(bytes) : 0;
        m_frameWidth = m_clientWidth;
        m_frameHeight = m_clientHeight;
    }
    PoThread_MutexUnlock(m_mutex);
}

// Polls once a millisecond. Testing m_running as well lets Release end the wait when the consumer
// never returns the frame.
void CPoCaptureSourceMac::waitFrameReturned()
{
    while (m_frameOut && m_running)
        PoTime_Delay(1);
}

// Marks the frame as new and waits until the consumer signals that it has
// taken it, the source stops or ms pass: true for the signal. A wake-up
// without a signal is no signal. The flag is set under the event's lock, so
// a consumer that takes the frame at once cannot signal before the wait has
// begun.
bool CPoCaptureSourceMac::waitConsumed(int ms)
{
    pthread_mutex_lock(&m_frameConsumed->mutex);
    m_newFrame = true;
    const uint64_t before = m_frameConsumed->signalCount;
    timespec deadline = deadlineIn(ms);
    while (m_running && m_frameConsumed->signalCount == before) {
        if (pthread_cond_timedwait(&m_frameConsumed->cond, &m_frameConsumed->mutex, &deadline) == ETIMEDOUT)
            break;
    }
    const bool consumed = m_frameConsumed->signalCount != before;
    pthread_mutex_unlock(&m_frameConsumed->mutex);
    return consumed;
}

// Waits until the consumer asks for a picture, at most ms: without a request
// the grabber still grabs (and watches the display's size) once in a while.
void CPoCaptureSourceMac::waitWanted(int ms)
{
    // One absolute deadline for the whole loop, so early wakeups do not stretch the wait beyond
    // ms.
    timespec deadline = deadlineIn(ms);
    PoThread_EventLock(m_wantedEvent);
    while (m_running && !m_frameWanted) {
        if (pthread_cond_timedwait(&m_wantedEvent->cond, &m_wantedEvent->mutex, &deadline) == ETIMEDOUT)
            break;
    }
    // A picture asked for ahead of time is taken at that time.
    if (int64_t after = m_wantedAfterUs.exchange(0)) {
        timespec at;
        at.tv_sec = static_cast<time_t>(after / 1000000);
        at.tv_nsec = static_cast<long>(after % 1000000) * 1000;
        int rc = 0;
        // Wakeups before the due time continue the wait; only the timeout, an error or a stop ends
        // it. A time already past times out at once.
        while (m_running && rc == 0)
            rc = pthread_cond_timedwait(&m_wantedEvent->cond, &m_wantedEvent->mutex, &at);
    }
    // Cleared before the grab begins, so a request that arrives from here on is kept for the next
    // round.
    m_frameWanted = false;
    PoThread_EventUnlock(m_wantedEvent);
}

// Copies the state under the mutex and grabs without it, so the setters are not held up by a slow
// grab. The copied pointers stay valid because the grab thread itself replaces the buffers.
void CPoCaptureSourceMac::grabOnce()
{
    // Taken before the grab, so the time spent grabbing and scaling counts toward the picture's
    // age.
    const uint64_t grabStart = PoClock_NowUs();
    DisplayService* display = Display_Get();
    PoThread_MutexLock(m_mutex);
    __PORECT_TAG screen = m_screenRect;
    __PORECT_TAG capture = m_captureRect;
    // The size the buffer was made for, not the client size, which may already have changed;
    // drawing by the latter could run past the buffer's end.
    int cW = m_frameWidth, cH = m_frameHeight;
    uint8_t* frame = m_frameBuffer;
    uint8_t* scale = m_scaleBuffer;
    size_t scaleBytes = m_scaleBufferLength;
    uint32_t displayId = m_displayIds[m_currentMonitor];
    bool haveDisplay = m_monitorCount > 0;
    PoThread_MutexUnlock(m_mutex);

    const int sW = static_cast<int>(screen.width), sH = static_cast<int>(screen.height);
    PO_CAPTURE_FIT fit;
    // When no fit can be computed, nothing is drawn and the previous picture stays in the frame.
    if (display && frame && PoCaptureFit_Compute(screen, capture, cW, cH, &fit)) {
        const size_t frameBytes = static_cast<size_t>(cW) * static_cast<size_t>(cH) * 4;
        // Byte offset of the picture's top left corner. In a frame 1280 wide, dstX 160 and dstY 2
        // give (2 * 1280 + 160) * 4 = 10880.
        uint8_t* dst = frame + (static_cast<size_t>(fit.dstY) * cW + fit.dstX) * 4;
        if (fit.direct) {
            // Black wherever the picture does not cover the frame.
            if (fit.dstW < cW || fit.dstH < cH)
                memset(frame, 0, frameBytes);
            display->Grab(fit.grabX, fit.grabY, fit.grabW, fit.grabH, dst, cW);
        } else if (scale && static_cast<size_t>(fit.grabW) * static_cast<size_t>(fit.grabH) * 4 <= scaleBytes) {
            // The frame is cleared only after a successful grab, so a failed one leaves the last
            // picture instead of a black frame.
            if (display->Grab(fit.grabX, fit.grabY, fit.grabW, fit.grabH, scale, fit.grabW) == 0) {
                memset(frame, 0, frameBytes);
                PoConvert_Scale_FullRGB(scale, dst, fit.grabW, fit.grabH, fit.dstW, fit.dstH, fit.grabW, cW);
            }
        }
    }
    PoThread_MutexLock(m_mutex);
    // Stores the rectangle this picture was really taken with; m_captureRect may have changed
    // during the grab.
    m_capturedRect = capture;
    m_grabTimeUs = grabStart;
    PoThread_MutexUnlock(m_mutex);

    // Size watch: a display that changed size is reported until the handler
    // tells the source its new size.
    if (display && haveDisplay) {
        DisplayInfo bounds;
        bool found = display->GetBounds(displayId, &bounds) == 0;
        if (found && (bounds.width != sW || bounds.height != sH)) {
            // Both sizes travel inside the pointer argument itself, which points to nothing: 1920
            // x 1080 becomes (1080 << 16) | 1920.
            uint32_t packed = (static_cast<uint32_t>(bounds.height) << 16) |
                              (static_cast<uint32_t>(bounds.width) & 0xFFFF);
            PoMessageQueue_Send(MQ_DISPLAY_CHANGED, reinterpret_cast<void*>(static_cast<uintptr_t>(packed)), nullptr,
                                0);
        }
        // The captured monitor went away: read the table again.
        if (!found) {
            m_rescan = true;
            m_rebuild = true;
        }
    }
}

// Each round waits for a request, applies pending changes, grabs one picture and offers it to the
// consumer. m_running is tested again after the steps that can block, so that a stop does not
// start another grab.
void CPoCaptureSourceMac::Run()
{
    while (m_running) {
        waitWanted(kConsumeWaitMs);
        if (!m_running)
            break;
        // The table is read before the rebuild because CreateBuffer takes the monitor's size from
        // it. Clearing each flag before the work keeps a change that arrives meanwhile for the
        // next round.
        if (m_rescan.exchange(false)) {
            PoThread_MutexLock(m_mutex);
            rescanLocked();
            PoThread_MutexUnlock(m_mutex);
        }
        if (m_rebuild.exchange(false))
            CreateBuffer();
        if (!m_running)
            break;
        grabOnce();
        bool frameReady;
        PoThread_MutexLock(m_mutex);
        frameReady = m_frameBuffer != nullptr && m_frameWidth > 0 && m_frameHeight > 0;
        PoThread_MutexUnlock(m_mutex);
        if (!frameReady) {
            // Nothing to hand out (no buffer yet); try again shortly.
            PoTime_Delay(10);
            continue;
        }
        // After a timeout the consumer may still be reading the frame, and the next grab would
        // draw over it, so the loop waits for its return.
        if (!waitConsumed(kConsumeWaitMs))
            waitFrameReturned();
    }
}
