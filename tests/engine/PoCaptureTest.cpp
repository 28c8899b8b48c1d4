#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "PoCapture.h"
#include "PoConvert.h"
#include "PoProtocol.h"

namespace {

// Virtual milliseconds: a delay advances the clock at once, so pacing is
// checked exactly and without waiting.
struct VirtualClock {
    std::atomic<uint32_t> now{1000};
    std::atomic<int> delays{0};
    std::atomic<int> tenMsDelays{0};
    static uint32_t tick(void* c) { return static_cast<VirtualClock*>(c)->now.load(); }
    static void delay(void* c, int ms)
    {
        auto* self = static_cast<VirtualClock*>(c);
        self->now += static_cast<uint32_t>(ms > 0 ? ms : 1);
        self->delays++;
        if (ms == 10)
            self->tenMsDelays++;
        // Keeps the loop from spinning through virtual hours while the test
        // thread sleeps.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    PO_CAPTURE_CLOCK clock() { return {tick, delay, this}; }
};

// A source with a new 4 x 4 frame at every poll (or never).
class FakeSource : public CPoCaptureSource {
public:
    explicit FakeSource(bool frames = true) : m_frames(frames) {}
    signed char Init(_PO_STREAM*, int w, int h) override
    {
        m_clientWidth = w;
        m_clientHeight = h;
        m_pixels.assign(static_cast<size_t>(w) * h * 4, 7);
        m_frameBuffer = m_pixels.data();
        m_screenRect = {10, 20, 1440, 900};
        return m_initResult;
    }
    void Release() override { released++; }
    void* CaptureScreen(unsigned int* length, signed char* newFrame) override
    {
        polls++;
        if (!m_frames)
            return nullptr;
        if (length)
            *length = static_cast<unsigned>(m_pixels.size());
        if (m_grabClock) {
            // A grabber that takes its time after being asked.
            std::lock_guard<std::mutex> lock(m_requestMutex);
            if (!m_asked || m_grabClock->now.load() < m_readyAt)
                return m_frameBuffer;
            m_asked = false;
            m_grabbedAt->push_back(m_readyAt);
        }
        if (newFrame)
            *newFrame = 1;
        return m_frameBuffer;
    }
    void RequestFrame() override { RequestFrameIn(0); }
    void RequestFrameIn(int after) override
    {
        if (!m_grabClock)
            return;
        std::lock_guard<std::mutex> lock(m_requestMutex);
        if (m_asked)
            return;
        m_asked = true;
        uint32_t ms = m_grabPattern.empty() ? 0 : m_grabPattern[m_requests++ % m_grabPattern.size()];
        m_readyAt = m_grabClock->now.load() + static_cast<uint32_t>(after > 0 ? after : 0) + ms;
    }
    void* CaptureExtra(unsigned int*) override { return nullptr; }
    void ReleaseScreen() override { releases++; }
    signed char CaptureControl(_PO_STREAM*) override { return 7; }
    void SeekRequest(float) override {}
    signed char SetCaptureCoordinate(__PORECT_TAG*) override { return 1; }
    __PORECT_TAG GetCaptureCoordinate() override { return m_captureRect; }
    __PORECT_TAG GetScreenCoordinate() override { return m_screenRect; }
    signed char SetCaptureMode(PO_SCREENMODE) override { return 1; }
    signed char SetScreenSize(int, int) override { return 1; }
    signed char SetClientSize(int, int) override { return 1; }

    bool m_frames;
    signed char m_initResult = 1;
    std::vector<uint8_t> m_pixels;
    std::atomic<int> polls{0}, releases{0}, released{0};
    VirtualClock* m_grabClock = nullptr;
    std::vector<uint32_t> m_grabPattern; // how long each grab takes, in turn
    size_t m_requests = 0;
    std::mutex m_requestMutex;
    bool m_asked = false;
    uint32_t m_readyAt = 0;
    std::vector<uint32_t>* m_grabbedAt = nullptr; // when each handed-out picture was ready
};

FakeSource* g_nextSource = nullptr;
CPoCaptureSource* takeNextSource(int, int)
{
    CPoCaptureSource* s = g_nextSource;
    g_nextSource = nullptr;
    return s;
}

struct Calls {
    std::mutex mutex;
    std::vector<uint32_t> ticks;
    std::vector<int> channels;
    std::vector<tagSIZE> sizes;
    std::vector<unsigned> formats;
    VirtualClock* clock = nullptr;
    uint32_t workMs = 0; // virtual time each frame takes (conversion, encoding)
    std::atomic<signed char> result{1};
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ticks.size();
    }
};

signed char recordFrame(_PO_STREAM* stream, unsigned format, unsigned, __PORECT_TAG*, __PORECT_TAG* screen,
                        tagSIZE* size, unsigned length, void* data, void* user, float, float, float, void*, unsigned,
                        void*)
{
    auto* calls = static_cast<Calls*>(user);
    std::lock_guard<std::mutex> lock(calls->mutex);
    int channel;
    memcpy(&channel, stream, 4);
    calls->channels.push_back(channel);
    calls->ticks.push_back(calls->clock ? calls->clock->now.load() : 0);
    calls->sizes.push_back(*size);
    calls->formats.push_back(format);
    EXPECT_NE(data, nullptr);
    EXPECT_EQ(length, static_cast<unsigned>(size->cx * size->cy * 4));
    EXPECT_EQ(screen->x, 10);
    if (calls->clock)
        calls->clock->now += calls->workMs;
    return calls->result;
}

std::vector<uint8_t> streamOf(int channel, int receivedCount = 0)
{
    std::vector<uint8_t> s(sizeof(_PO_STREAM), 0);
    auto* stream = reinterpret_cast<_PO_STREAM*>(s.data());
    stream->channel = channel;
    stream->controlType = receivedCount;
    return s;
}

bool waitFor(const std::function<bool()>& done, int ms = 5000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

class CaptureThread : public ::testing::Test {
protected:
    void SetUp() override { PoCapture_SetScreenSourceFactory(takeNextSource); }
    void TearDown() override
    {
        PoCapture_SetScreenSourceFactory(nullptr);
        PoCapture_SetDeviceSourceFactory(nullptr);
        delete g_nextSource;
        g_nextSource = nullptr;
    }

    // Starts a desktop capture at `rate` on a fake source and a virtual clock.
    void start(unsigned rate, int channel = 0)
    {
        m_source = new FakeSource();
        g_nextSource = m_source;
        m_calls.clock = &m_clock;
        PO_CAPTURE_CLOCK clock = m_clock.clock();
        m_capture.SetClock(&clock);
        std::vector<uint8_t> stream = streamOf(channel);
        ASSERT_EQ(m_capture.Init(reinterpret_cast<_PO_STREAM*>(stream.data()), 4, 4, rate, recordFrame, &m_calls, 1,
                                 0),
                  1);
    }

    VirtualClock m_clock;
    Calls m_calls;
    FakeSource* m_source = nullptr;
    CPoCapture m_capture;
};

TEST_F(CaptureThread, DesktopFramesArePacedByTheRate)
{
    start(30);
    ASSERT_TRUE(waitFor([&] { return m_calls.count() >= 20; }));
    m_capture.Release();
    std::lock_guard<std::mutex> lock(m_calls.mutex);
    for (size_t i = 1; i < m_calls.ticks.size(); i++)
        EXPECT_EQ(m_calls.ticks[i] - m_calls.ticks[i - 1], 33u) << i;
    EXPECT_EQ(m_calls.formats[0], PO_FOURCC_RGBA);
    EXPECT_EQ(m_calls.sizes[0].cx, 4);
    EXPECT_EQ(m_calls.channels[0], 0);
}

// A desktop capture at 30 frames a second on a virtual clock, from a source
// that grabs only when asked and takes the given times (in turn) to do so.
// When each frame went to the callback, and when its picture was ready.
struct OnRequestRun {
    std::vector<uint32_t> ticks, grabbedAt;
};

OnRequestRun runOnRequest(std::vector<uint32_t> grabTimes, size_t frames, uint32_t workMs = 0)
{
    OnRequestRun run;
    PoCapture_SetScreenSourceFactory(takeNextSource);
    VirtualClock clock;
    Calls calls;
    calls.clock = &clock;
    calls.workMs = workMs;
    auto* source = new FakeSource();
    source->m_grabClock = &clock;
    source->m_grabPattern = std::move(grabTimes);
    source->m_grabbedAt = &run.grabbedAt;
    g_nextSource = source;
    CPoCapture capture;
    PO_CAPTURE_CLOCK c = clock.clock();
    capture.SetClock(&c);
    std::vector<uint8_t> stream = streamOf(0);
    EXPECT_EQ(capture.Init(reinterpret_cast<_PO_STREAM*>(stream.data()), 4, 4, 30, recordFrame, &calls, 1, 0), 1);
    EXPECT_TRUE(waitFor([&] { return calls.count() >= frames; }));
    capture.Release();
    PoCapture_SetScreenSourceFactory(nullptr);
    std::lock_guard<std::mutex> lock(calls.mutex);
    run.ticks = calls.ticks;
    EXPECT_EQ(run.grabbedAt.size(), run.ticks.size());
    run.grabbedAt.resize(run.ticks.size());
    return run;
}

// The picture is asked for shortly before the frame's turn, so it is at most
// a grab's time old when it goes to the callback, and the frames keep their
// pace.
TEST(CaptureOnRequest, ThePictureIsTakenJustBeforeItsTurn)
{
    for (uint32_t grabMs : {0u, 3u, 12u}) {
        SCOPED_TRACE(testing::Message() << "grab " << grabMs << " ms");
        OnRequestRun run = runOnRequest({grabMs}, 80);
        int late = 0;
        for (size_t i = 1; i < run.ticks.size(); i++) {
            uint32_t period = run.ticks[i] - run.ticks[i - 1];
            EXPECT_GE(period, 33u) << i;
            late += period > 33;
            // After the first frames the picture is ready within 1 ms of its turn.
            if (i >= 2) {
                EXPECT_LE(run.ticks[i] - run.grabbedAt[i], 1u) << i;
            }
        }
        // Once the lead is learnt, a turn is missed only while probing for a
        // shorter one, once in 30 frames.
        EXPECT_LE(late, 2 + static_cast<int>(run.ticks.size()) / 30);
    }
}

// Grabs that take from 2 to 12 ms: the lead covers the slow ones, and a
// picture that is ready early waits for its turn, so that no two frames go
// out less than an interval apart and the frames keep their rate.
TEST(CaptureOnRequest, APictureReadyEarlyWaitsForItsTurnAndTheRateHolds)
{
    OnRequestRun run = runOnRequest({2, 12, 4, 12, 3}, 90);
    const size_t warm = 5, n = run.ticks.size();
    ASSERT_GT(n, warm + 30);
    int late = 0;
    for (size_t i = 1; i < n; i++) {
        uint32_t period = run.ticks[i] - run.ticks[i - 1];
        EXPECT_GE(period, 33u) << i;
        if (i < warm)
            continue;
        // Never older than the lead, which covers the slowest grab.
        EXPECT_LE(run.ticks[i] - run.grabbedAt[i], 12u) << i;
        late += period > 33 + 12 + 1;
    }
    // Turns are kept: over the run the frames come every 33 ms on average,
    // a turn missed only while the lead is probed.
    double average = double(run.ticks[n - 1] - run.ticks[warm]) / double(n - 1 - warm);
    EXPECT_NEAR(average, 33.0, 1.0);
    EXPECT_LE(late, 2 + static_cast<int>(n) / 30);
}

// Frames that take 50 ms at 30 a second: the next picture is grabbed while
// the frame before it is worked on, so they follow each other every 50 ms,
// not every 50 ms plus a grab; and it is grabbed late in that work, so that
// it is no older than a grab when its turn comes.
TEST(CaptureOnRequest, FramesSlowerThanTheirIntervalOverlapTheNextGrab)
{
    OnRequestRun run = runOnRequest({10}, 40, 50);
    ASSERT_GT(run.ticks.size(), 10u);
    for (size_t i = 4; i < run.ticks.size(); i++) {
        EXPECT_LE(run.ticks[i] - run.ticks[i - 1], 51u) << i;
        EXPECT_LE(run.ticks[i] - run.grabbedAt[i], 2u) << i;
    }
}

TEST_F(CaptureThread, RateZeroDoesNotPace)
{
    start(0);
    ASSERT_TRUE(waitFor([&] { return m_calls.count() >= 20; }));
    m_capture.Release();
    std::lock_guard<std::mutex> lock(m_calls.mutex);
    // Only the loop's 1 ms breather lies between two frames.
    for (size_t i = 1; i < m_calls.ticks.size(); i++)
        EXPECT_EQ(m_calls.ticks[i] - m_calls.ticks[i - 1], 1u) << i;
}

TEST_F(CaptureThread, ARateChangeTakesEffectAtTheNextFrame)
{
    start(10);
    ASSERT_TRUE(waitFor([&] { return m_calls.count() >= 3; }));
    EXPECT_EQ(m_capture.SetCaptureRate(50), 1);
    size_t from = m_calls.count() + 2;
    ASSERT_TRUE(waitFor([&] { return m_calls.count() >= from + 5; }));
    m_capture.Release();
    std::lock_guard<std::mutex> lock(m_calls.mutex);
    EXPECT_EQ(m_calls.ticks[1] - m_calls.ticks[0], 100u);
    for (size_t i = from + 1; i < m_calls.ticks.size(); i++)
        EXPECT_EQ(m_calls.ticks[i] - m_calls.ticks[i - 1], 20u) << i;
}

TEST_F(CaptureThread, OnlyFramesThatWentOutAreCounted)
{
    m_calls.result = 0;
    start(0);
    ASSERT_TRUE(waitFor([&] { return m_calls.count() >= 10; }));
    EXPECT_EQ(m_capture.m_deliveredCount.load(), 0);
    m_calls.result = 2;
    size_t seen = m_calls.count();
    ASSERT_TRUE(waitFor([&] { return m_calls.count() >= seen + 10; }));
    EXPECT_EQ(m_capture.m_deliveredCount.load(), 0);
    m_calls.result = 1;
    ASSERT_TRUE(waitFor([&] { return m_capture.m_deliveredCount.load() >= 10; }));
    m_capture.Release();
}

TEST(CaptureAutoFps, WorkedValues)
{
    struct Case {
        uint32_t rate;
        int lag;
        uint32_t expected;
        bool changed;
    } cases[] = {
        {30, 5, 29, true},  {30, 9, 27, true},   {30, 15, 24, true}, {3, 12, 1, true},
        {30, 1, 31, true},  {30, 0, 31, true},   {30, 2, 31, true},  {34, 0, 35, true},
        {35, 0, 35, false}, {40, 0, 40, false},  {40, 5, 1, true},   {30, 3, 30, false},
        {30, 4, 30, false}, {30, -1, 30, false}, {1, 5, 1, true},    {2, 200, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " lag " << c.lag);
        CPoCapture capture;
        capture.m_captureRate = c.rate;
        capture.m_deliveredCount = 100;
        capture.ControlAutoFPS(100 - c.lag);
        EXPECT_EQ(capture.m_captureRate.load(), c.expected);
        EXPECT_EQ(capture.m_rateChanged.load(), c.changed);
    }
}

TEST(CaptureAutoFps, ControlOfTheDesktopReadsTheReceivedCount)
{
    CPoCapture capture;
    capture.m_captureRate = 30;
    capture.m_deliveredCount = 100;
    std::vector<uint8_t> request = streamOf(0, 95);
    EXPECT_EQ(capture.Control(reinterpret_cast<_PO_STREAM*>(request.data())), 1);
    EXPECT_EQ(capture.m_captureRate.load(), 29u);
    request = streamOf(0, 100);
    EXPECT_EQ(capture.Control(reinterpret_cast<_PO_STREAM*>(request.data())), 1);
    EXPECT_EQ(capture.m_captureRate.load(), 30u);
    request = streamOf(0, 130);   // more received than sent: no change
    EXPECT_EQ(capture.Control(reinterpret_cast<_PO_STREAM*>(request.data())), 1);
    EXPECT_EQ(capture.m_captureRate.load(), 30u);
    // Other channels go to the source; without one the answer is 0.
    request = streamOf(1);
    EXPECT_EQ(capture.Control(reinterpret_cast<_PO_STREAM*>(request.data())), 0);
}

TEST(CaptureWithoutSource, ForwardersRefuseAndReportZero)
{
    CPoCapture capture;
    std::vector<uint8_t> stream = streamOf(1);
    // No device source is installed: the start fails.
    EXPECT_EQ(capture.Init(reinterpret_cast<_PO_STREAM*>(stream.data()), 640, 480, 100, recordFrame, nullptr, 1, 0),
              0);
    __PORECT_TAG r{0, 0, 10, 10};
    EXPECT_EQ(capture.SetCaptureRate(20), 0);
    EXPECT_EQ(capture.SetCaptureCoordinate(&r), 0);
    EXPECT_EQ(capture.SetCaptureMode(PO_SCREENMODE_NATIVE), 0);
    tagSIZE s = capture.GetScreenSize();
    EXPECT_EQ(s.cx, 0);
    EXPECT_EQ(s.cy, 0);
    __PORECT_TAG c = capture.GetCaptureCoordinate();
    EXPECT_EQ(c.width, 0);
    capture.SetClientSize(10, 10);
    capture.SetScreenSize(10, 10);
    capture.Release();
    capture.Release();
    // A NULL callback is refused before anything is made.
    CPoCapture other;
    EXPECT_EQ(other.Init(reinterpret_cast<_PO_STREAM*>(stream.data()), 640, 480, 30, nullptr, nullptr, 1, 0), 0);
    other.Release();
}

TEST_F(CaptureThread, ASourceThatFailsToStartIsReleasedAndDeleted)
{
    auto* source = new FakeSource();
    source->m_initResult = 0;
    g_nextSource = source;
    std::vector<uint8_t> stream = streamOf(0);
    EXPECT_EQ(m_capture.Init(reinterpret_cast<_PO_STREAM*>(stream.data()), 4, 4, 30, recordFrame, &m_calls, 1, 0), 0);
    EXPECT_EQ(m_capture.m_source, nullptr);
    m_capture.Release();
}

TEST_F(CaptureThread, ChannelFiveAndAboveGetAScreenSource)
{
    start(30, 5);
    EXPECT_EQ(m_capture.m_sourceKind, 3);
    tagSIZE screen = m_capture.GetScreenSize();
    EXPECT_EQ(screen.cx, 1440);
    EXPECT_EQ(screen.cy, 900);
    tagSIZE size = m_capture.GetCaptureSize();
    EXPECT_EQ(size.cx, 4);
    ASSERT_TRUE(waitFor([&] { return m_calls.count() >= 1; }));
    m_capture.Release();
    std::lock_guard<std::mutex> lock(m_calls.mutex);
    EXPECT_EQ(m_calls.channels[0], 5);
}

TEST_F(CaptureThread, DeviceChannelWithoutFramesPollsEveryTenMilliseconds)
{
    auto* source = new FakeSource(false);
    static FakeSource* device;
    device = source;
    PoCapture_SetDeviceSourceFactory([](int channel, int) -> CPoCaptureSource* {
        return channel == 2 ? device : nullptr;
    });
    PO_CAPTURE_CLOCK clock = m_clock.clock();
    m_capture.SetClock(&clock);
    std::vector<uint8_t> stream = streamOf(2);
    ASSERT_EQ(m_capture.Init(reinterpret_cast<_PO_STREAM*>(stream.data()), 640, 480, 100, recordFrame, &m_calls, 1, 0),
              1);
    EXPECT_EQ(m_capture.m_sourceKind, 5);
    ASSERT_TRUE(waitFor([&] { return source->polls.load() >= 50; }));
    EXPECT_EQ(m_capture.Control(reinterpret_cast<_PO_STREAM*>(stream.data())), 7);
    m_capture.Release();
    EXPECT_EQ(m_calls.count(), 0u);
    EXPECT_GE(m_clock.tenMsDelays.load(), 49);
    EXPECT_EQ(m_clock.delays.load(), m_clock.tenMsDelays.load());
}

} // namespace
