#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "DisplayPosts.h"
#include "PoCaptureSource_Mac.h"
#include "PoConvert.h"
#include "support/FakeDisplay.h"
#include "support/WaitFor.h"
#include "support/Xvfb.h"

namespace {

// Copies the rectangle under the source's own mutex, since a grab may replace it while the test is
// reading.
__PORECT_TAG capturedRect(CPoCaptureSourceMac& s)
{
    PoThread_MutexLock(s.m_mutex);
    __PORECT_TAG r = s.m_capturedRect;
    PoThread_MutexUnlock(s.m_mutex);
    return r;
}

// Exact comparison works for these floats because the rectangles compared hold whole pixel
// numbers.
bool sameRect(const __PORECT_TAG& a, const __PORECT_TAG& b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Plays the consumer (asks, polls, signals): takes frames until `ready` accepts one and copies it.
bool takeFrame(CPoCaptureSourceMac& s, std::vector<uint32_t>* out, const std::function<bool(unsigned)>& ready,
               int ms = 5000)
{
    // A steady clock, so that setting the system time cannot shorten or stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        signed char fresh = 0;
        unsigned length = 0;
        // Asked anew in each round, as a round may end without a fresh frame or with one that is
        // refused.
        s.RequestFrame();
        void* frame = s.CaptureScreen(&length, &fresh);
        if (fresh) {
            // The predicate runs before the frame is given back, so that capturedRect still
            // belongs to the frame being judged.
            bool ok = ready(length);
            if (ok && out) {
                // The length is in bytes, with four to a pixel.
                out->resize(length / 4);
                memcpy(out->data(), frame, length);
            }
            // Refused frames are signalled and released too; otherwise the source would not learn
            // that it can deliver the next one.
            PoThread_EventSignal(s.m_frameConsumed);
            s.ReleaseScreen();
            if (ok)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool takeFrameOf(CPoCaptureSourceMac& s, std::vector<uint32_t>* out, __PORECT_TAG rect, int cW, int cH)
{
    // Both conditions are needed: the rectangle says nothing about a new client size, and the
    // length nothing about a new rectangle. For 480 x 320 the length is 614400 bytes.
    return takeFrame(s, out, [&](unsigned length) {
        return sameRect(capturedRect(s), rect) && length == static_cast<unsigned>(cW * cH * 4);
    });
}

// The picture of the Xvfb desktop: the pattern inside the screen, black outside.
uint32_t desktop(int x, int y, int sW, int sH)
{
    // Matters for rectangles that leave the screen: with 720 x 450 at (1000, 700) on 1440 x 900,
    // columns from 440 and rows from 200 on are black.
    return x >= 0 && y >= 0 && x < sW && y < sH ? XvfbPatternPixel(x, y) : 0;
}

// A set-up together with the geometry it must give. The src and dst values are written out by
// hand, so the test does not repeat the source's own calculation.
struct GeometryCase {
    const char* what;
    int cW, cH;
    bool setRect;
    __PORECT_TAG rect;       // capture rectangle asked for (setRect) or expected after set-up
    bool direct;
    int srcX, srcY, srcW, srcH;  // desktop area in the frame
    int dstX, dstY, dstW, dstH;  // where it lands (direct: dstW, dstH = srcW, srcH)
};

// Starts from an all-black frame and places the desktop area in it, so bands and margins are
// compared as well.
std::vector<uint32_t> expectedFrame(const GeometryCase& c, int sW, int sH)
{
    std::vector<uint32_t> frame(static_cast<size_t>(c.cW) * c.cH, 0);
    std::vector<uint32_t> area(static_cast<size_t>(c.srcW) * c.srcH);
    for (int y = 0; y < c.srcH; y++)
        for (int x = 0; x < c.srcW; x++)
            area[static_cast<size_t>(y) * c.srcW + x] = desktop(c.srcX + x, c.srcY + y, sW, sH);
    // First pixel of the picture within the frame. With dstY 10 and a width of 480 that is pixel
    // 4800.
    uint32_t* at = frame.data() + static_cast<size_t>(c.dstY) * c.cW + c.dstX;
    if (c.direct) {
        // Copied row by row, because the area's rows are srcW long and the frame's rows cW.
        for (int y = 0; y < c.srcH; y++)
            memcpy(at + static_cast<size_t>(y) * c.cW, area.data() + static_cast<size_t>(y) * c.srcW,
                   static_cast<size_t>(c.srcW) * 4);
    } else {
        // Uses the engine's scaler, so a difference points to the geometry or the grab and not to
        // rounding. The last argument is the frame's full width, which lets the picture land
        // between side bands.
        PoConvert_Scale_FullRGB(reinterpret_cast<uint8_t*>(area.data()), reinterpret_cast<uint8_t*>(at), c.srcW,
                                c.srcH, c.dstW, c.dstH, c.srcW, c.cW);
    }
    return frame;
}

class ScreenSourceXvfb : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_x.Start(1440, 900));
        // Must come before a source's Init, which opens the display by this name.
        Display_SetServerName(m_x.Name().c_str());
        std::vector<uint32_t> pattern(1440 * 900);
        for (int y = 0; y < 900; y++)
            for (int x = 0; x < 1440; x++)
                pattern[static_cast<size_t>(y) * 1440 + x] = XvfbPatternPixel(x, y);
        // The pattern colours pixels by position, so a shifted or wrongly scaled picture shows up
        // in the comparison.
        ASSERT_TRUE(m_x.Draw(0, 0, 1440, 900, pattern.data()));
    }
    // Runs before the members are destroyed, so the name is withdrawn while the server still
    // exists.
    void TearDown() override { Display_SetServerName(nullptr); }

    XvfbServer m_x;
    DisplayPosts m_posts;
};

TEST_F(ScreenSourceXvfb, PictureFitsTheClientFrame)
{
    // The first case by numbers: 1440 to 480 is a third, 900 becomes 300, and (320 - 300) / 2
    // leaves bands of 10. The 400 x 900 rectangle is limited by height: 400 x 320 / 900 gives 142,
    // and (480 - 142) / 2 gives 169. The strip in the last case stays at the top and is not
    // centred.
    const GeometryCase cases[] = {
        {"narrower client: scaled, black bands above and below", 480, 320, false, {0, 0, 1440, 900}, false,
         0, 0, 1440, 900, 0, 10, 480, 300},
        {"equal size: 1:1", 1440, 900, false, {0, 0, 1440, 900}, true, 0, 0, 1440, 900, 0, 0, 1440, 900},
        {"larger client: 1:1 centred in black", 2048, 1536, false, {0, 0, 2048, 1536}, true,
         0, 0, 1440, 900, 304, 318, 1440, 900},
        {"portrait client", 320, 480, false, {0, 0, 1440, 900}, false, 0, 0, 1440, 900, 0, 140, 320, 200},
        {"capture rectangle scaled", 480, 320, true, {100, 100, 720, 450}, false,
         100, 100, 720, 450, 0, 10, 480, 300},
        {"capture rectangle taller than the client's shape", 480, 320, true, {0, 0, 400, 900}, false,
         0, 0, 400, 900, 169, 0, 142, 320},
        {"capture rectangle of the client's size: 1:1", 720, 450, true, {100, 100, 720, 450}, true,
         100, 100, 720, 450, 0, 0, 720, 450},
        {"capture rectangle partly off the screen", 480, 320, true, {1000, 700, 720, 450}, false,
         1000, 700, 720, 450, 0, 10, 480, 300},
        {"1:1 strip narrower than the frame: the rest is black", 480, 320, true, {0, 0, 480, 200}, true,
         0, 0, 480, 200, 0, 0, 480, 200},
    };
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new source for each case, so no rectangle or size carries over from the one before.
        CPoCaptureSourceMac source;
        ASSERT_EQ(source.Init(nullptr, c.cW, c.cH), 1);
        __PORECT_TAG rect = c.rect;
        // Without setRect the rectangle is only the expected default, the larger of screen and
        // client on each side.
        if (c.setRect) {
            ASSERT_EQ(source.SetCaptureCoordinate(&rect), 1);
        }
        std::vector<uint32_t> frame;
        ASSERT_TRUE(takeFrameOf(source, &frame, c.rect, c.cW, c.cH));
        std::vector<uint32_t> want = expectedFrame(c, 1440, 900);
        size_t bad = 0, first = 0;
        for (size_t i = 0; i < want.size(); i++) {
            // The top byte is masked out, as only the colour counts. All differences are counted,
            // but only the first position is kept for the message.
            if ((frame[i] & 0xFFFFFF) != (want[i] & 0xFFFFFF) && bad++ == 0)
                first = i;
        }
        EXPECT_EQ(bad, 0u) << "first difference at x " << first % c.cW << " y " << first / c.cW << ": got "
                           << std::hex << (frame[first] & 0xFFFFFF) << " want " << (want[first] & 0xFFFFFF);
        // The screen starts at (0, 0), so global and screen-relative coordinates agree here.
        __PORECT_TAG global = source.GetCaptureCoordinate();
        EXPECT_EQ(global.x, c.rect.x);
        EXPECT_EQ(global.width, c.rect.width);
        __PORECT_TAG screen = source.GetScreenCoordinate();
        EXPECT_EQ(screen.width, 1440);
        EXPECT_EQ(screen.height, 900);
        source.Release();
    }
}

TEST_F(ScreenSourceXvfb, RefusedCaptureRectanglesChangeNothing)
{
    CPoCaptureSourceMac source;
    ASSERT_EQ(source.Init(nullptr, 480, 320), 1);
    __PORECT_TAG before = source.GetCaptureCoordinate();
    // One starts right of the screen, one below it, one has no width, and one has a height of less
    // than a pixel.
    for (__PORECT_TAG r : {__PORECT_TAG{1441, 0, 100, 100}, __PORECT_TAG{0, 901, 100, 100},
                           __PORECT_TAG{0, 0, 0, 100}, __PORECT_TAG{0, 0, 100, 0.5f}}) {
        EXPECT_EQ(source.SetCaptureCoordinate(&r), 0);
        EXPECT_TRUE(sameRect(source.GetCaptureCoordinate(), before));
    }
    EXPECT_EQ(source.SetCaptureCoordinate(nullptr), 0);
    source.Release();
}

TEST_F(ScreenSourceXvfb, LargerClientSizeTakesEffectAtTheNextGrab)
{
    CPoCaptureSourceMac source;
    ASSERT_EQ(source.Init(nullptr, 480, 320), 1);
    ASSERT_TRUE(takeFrameOf(source, nullptr, {0, 0, 1440, 900}, 480, 320));
    EXPECT_EQ(source.SetClientSize(1600, 1000), 1);
    // No frame of the old size is handed out once the size changed.
    std::vector<unsigned> lengths;
    // The predicate notes every fresh frame it is offered. A single entry therefore means that the
    // very first frame already had the new length.
    ASSERT_TRUE(takeFrame(source, nullptr, [&](unsigned length) {
        lengths.push_back(length);
        return length == 1600u * 1000 * 4;
    }));
    EXPECT_EQ(lengths.size(), 1u);
    source.Release();
}

TEST_F(ScreenSourceXvfb, DisplaySizeChangeIsPostedUntilTheSourceIsTold)
{
    // The server must know the mode before SetOutputMode can select it.
    ASSERT_TRUE(m_x.AddMode(1024, 768));
    CPoCaptureSourceMac source;
    ASSERT_EQ(source.Init(nullptr, 480, 320), 1);
    ASSERT_TRUE(takeFrameOf(source, nullptr, {0, 0, 1440, 900}, 480, 320));
    ASSERT_TRUE(m_x.SetOutputMode(1024, 768));
    uint32_t changed = DisplayPosts::Pack(1024, 768);
    // Every grab posts while the source still has the old size.
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(takeFrame(source, nullptr, [](unsigned) { return true; }));
    ASSERT_TRUE(m_posts.WaitFor(changed));
    size_t posted = 0;
    for (uint32_t p : m_posts.Params())
        posted += p == changed;
    // Two and not three, since the first of the three frames may have been grabbed before the
    // display changed.
    EXPECT_GE(posted, 2u);

    EXPECT_EQ(source.SetScreenSize(1024, 768), 1);
    // No rectangle was set, so the default one follows the new screen size.
    ASSERT_TRUE(takeFrameOf(source, nullptr, {0, 0, 1024, 768}, 480, 320));
    EXPECT_EQ(source.GetScreenCoordinate().width, 1024);
    // Cleared only after a frame of the new size has arrived, so posts from earlier grabs are not
    // counted against the source.
    m_posts.Clear();
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(takeFrame(source, nullptr, [](unsigned) { return true; }));
    EXPECT_TRUE(m_posts.Params().empty());
    source.Release();
}

TEST_F(ScreenSourceXvfb, NativeModeSwitchesTheDisplayAndStopSwitchesItBack)
{
    ASSERT_TRUE(m_x.AddMode(1024, 768));
    CPoCaptureSourceMac source;
    ASSERT_EQ(source.Init(nullptr, 1024, 768), 1);
    // Native mode switches the display to the client's size, which is why the source was set up
    // with 1024 x 768.
    EXPECT_EQ(source.SetCaptureMode(PO_SCREENMODE_NATIVE), 1);
    EXPECT_TRUE(m_posts.WaitFor(DisplayPosts::Pack(1024, 768)));
    int w[8], h[8];
    // Zero means success; the arrays have one entry per monitor.
    ASSERT_EQ(getCurrentResolution(w, h), 0);
    EXPECT_EQ(w[0], 1024);
    _PO_MONITOR_INFO table[8];
    int count = 0;
    source.GetMonitorTable(table, &count, nullptr);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(table[0].changed, 1);
    EXPECT_EQ(table[0].width, 1024);
    // The 1:1 picture of the switched display (a mode switch clears the
    // screen: paint it again, and skip a frame grabbed before).
    std::vector<uint32_t> pattern(1024 * 768);
    for (int y = 0; y < 768; y++)
        for (int x = 0; x < 1024; x++)
            pattern[static_cast<size_t>(y) * 1024 + x] = XvfbPatternPixel(x, y);
    ASSERT_TRUE(m_x.Draw(0, 0, 1024, 768, pattern.data()));
    ASSERT_TRUE(takeFrame(source, nullptr, [](unsigned) { return true; }));
    std::vector<uint32_t> frame;
    ASSERT_TRUE(takeFrameOf(source, &frame, {0, 0, 1024, 768}, 1024, 768));
    // Row 100, column 1000: one pixel far from the corner is enough to show a wrong offset or
    // stride.
    EXPECT_EQ(frame[100 * 1024 + 1000] & 0xFFFFFF, XvfbPatternPixel(1000, 100));

    // Back to scaling only clears the mark; the stop switches back.
    EXPECT_EQ(source.SetCaptureMode(PO_SCREENMODE_SCALE), 1);
    // Both output pointers may be null when only the table is wanted.
    source.GetMonitorTable(table, nullptr, nullptr);
    EXPECT_EQ(table[0].changed, 0);
    ASSERT_EQ(getCurrentResolution(w, h), 0);
    EXPECT_EQ(w[0], 1024);
    source.Release();
    ASSERT_EQ(getCurrentResolution(w, h), 0);
    EXPECT_EQ(w[0], 1440);
    EXPECT_EQ(h[0], 900);
}

TEST(ScreenSource, InitFailsWithoutADisplayServer)
{
    Display_SetServerName(":999999");
    CPoCaptureSourceMac source;
    EXPECT_EQ(source.Init(nullptr, 480, 320), 0);
    // Release must also cope with a source whose Init failed.
    source.Release();
    Display_SetServerName(nullptr);
}

class ScreenSourceFake : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two monitors side by side, the second starting at x 1440. Both offer 800 x 600, so
        // native mode can switch either of them.
        m_fake.AddDisplay(1, 0, 0, 1440, 900, "main", {{1440, 900}, {800, 600}});
        m_fake.AddDisplay(2, 1440, 0, 1280, 1024, "side", {{1280, 1024}, {800, 600}});
        Display_SetOverride(&m_fake);
    }
    void TearDown() override { Display_SetOverride(nullptr); }
    FakeDisplayService m_fake;
    DisplayPosts m_posts;
};

TEST_F(ScreenSourceFake, ChangeMonitorCapturesTheOtherMonitor)
{
    CPoCaptureSourceMac source;
    ASSERT_EQ(source.Init(nullptr, 640, 512), 1);
    // Monitors are chosen by index from 0, not by the ids 1 and 2 given to the fake, so 2 is
    // already out of range.
    EXPECT_EQ(source.ChangeMonitor(2), 0);
    EXPECT_EQ(source.ChangeMonitor(-1), 0);
    EXPECT_EQ(source.ChangeMonitor(1), 1);
    // Its bounds from the next grab on; 1280 x 1024 halves exactly into 640 x 512.
    std::vector<uint32_t> frame;
    // The captured rectangle is relative to its monitor and starts at 0, while the global
    // coordinates checked below start at 1440.
    ASSERT_TRUE(takeFrameOf(source, &frame, {0, 0, 1280, 1024}, 640, 512));
    __PORECT_TAG screen = source.GetScreenCoordinate();
    EXPECT_EQ(screen.x, 1440);
    EXPECT_EQ(screen.width, 1280);
    __PORECT_TAG global = source.GetCaptureCoordinate();
    EXPECT_EQ(global.x, 1440);
    // Averages of pixels of the second monitor only.
    uint32_t p = frame[0] & 0xFFFFFF;
    // The low 12 bits of the fake's pixels carry the desktop x. Averaging columns of the second
    // monitor cannot give less than 1440, whereas the first monitor ends at 1439.
    EXPECT_GE(p & 0xFFF, 1440u);
    EXPECT_TRUE(m_fake.Switches().empty());
    source.Release();
}

TEST_F(ScreenSourceFake, EveryMonitorTheSourceSwitchedIsSwitchedBackAtStop)
{
    CPoCaptureSourceMac source;
    ASSERT_EQ(source.Init(nullptr, 800, 600), 1);
    ASSERT_EQ(source.SetCaptureMode(PO_SCREENMODE_NATIVE), 1);
    // Already marked: no second switch.
    ASSERT_EQ(source.SetCaptureMode(PO_SCREENMODE_NATIVE), 1);
    ASSERT_EQ(source.ChangeMonitor(1), 1);
    // One switch from the first native call and one from ChangeMonitor; the repeated native call
    // adds none.
    ASSERT_EQ(m_fake.Switches().size(), 2u);
    EXPECT_EQ(m_fake.Current(1).width, 800);
    EXPECT_EQ(m_fake.Current(2).width, 800);
    _PO_MONITOR_INFO table[8];
    int current = -1;
    source.GetMonitorTable(table, nullptr, &current);
    EXPECT_EQ(current, 1);
    EXPECT_EQ(table[0].changed, 0);   // the monitor it left lost its mark
    EXPECT_EQ(table[1].changed, 1);
    ASSERT_TRUE(takeFrameOf(source, nullptr, {0, 0, 800, 600}, 800, 600));

    // A size of 0 x 0 only clears the mark.
    source.ChangeDisplaySettingsToSize(1, 0, 0);
    source.GetMonitorTable(table, nullptr, nullptr);
    EXPECT_EQ(table[1].changed, 0);
    EXPECT_EQ(m_fake.Current(2).width, 800);   // clearing the mark does not switch back

    // By now neither monitor is marked, yet both must return to their old modes. What was switched
    // therefore has to be remembered apart from the marks.
    source.Release();
    EXPECT_EQ(m_fake.Current(1).width, 1440);
    EXPECT_EQ(m_fake.Current(1).height, 900);
    EXPECT_EQ(m_fake.Current(2).width, 1280);
    EXPECT_EQ(m_fake.Current(2).height, 1024);
    EXPECT_TRUE(m_posts.WaitFor(DisplayPosts::Pack(1280, 1024)));
}

TEST_F(ScreenSourceFake, ChangeMonitorIsRefusedWithOneMonitor)
{
    m_fake.RemoveDisplay(2);
    CPoCaptureSourceMac source;
    ASSERT_EQ(source.Init(nullptr, 640, 400), 1);
    // Even the index of the monitor being captured is refused when there is no other to change to.
    EXPECT_EQ(source.ChangeMonitor(0), 0);
    EXPECT_EQ(source.ChangeMonitor(1), 0);
    source.Release();
}

// A client's capture rectangle with a value that no int can hold is
// refused whole: the rectangle before it stays, and the grabs go on with it.
TEST_F(ScreenSourceFake, CaptureRectanglesWithValuesNoIntHoldsAreRefused)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const __PORECT_TAG good{100, 100, 720, 450};
    const struct {
        const char* what;
        __PORECT_TAG rect;
    } cases[] = {
        {"x NaN", {nan, 100, 720, 450}},
        {"y NaN", {100, nan, 720, 450}},
        {"width NaN", {100, 100, nan, 450}},
        {"height NaN", {100, 100, 720, nan}},
        {"x minus infinity", {-inf, 100, 720, 450}},
        {"y minus infinity", {100, -inf, 720, 450}},
        {"width infinite", {100, 100, inf, 450}},
        {"height infinite", {100, 100, 720, inf}},
        {"x below the int range", {-3e9f, 100, 720, 450}},
        {"y below the int range", {100, -1e30f, 720, 450}},
        {"width above the int range", {100, 100, 2147483648.0f, 450}},
        {"height above the int range", {100, 100, 720, 3e9f}},
    };
    CPoCaptureSourceMac source;
    ASSERT_EQ(source.Init(nullptr, 480, 320), 1);
    __PORECT_TAG set = good;
    ASSERT_EQ(source.SetCaptureCoordinate(&set), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        __PORECT_TAG rect = c.rect;
        EXPECT_EQ(source.SetCaptureCoordinate(&rect), 0);
        EXPECT_TRUE(sameRect(source.GetCaptureCoordinate(), good));
    }
    EXPECT_TRUE(takeFrameOf(source, nullptr, good, 480, 320));
    source.Release();
}

// The grabber waits for the consumer's signal, not for any wake-up: while the
// frame handed out is still being read, wake-ups without that signal (the
// spurious wake-ups a condition may have, injected here) grab nothing into
// it, although the next picture is wanted already.
TEST_F(ScreenSourceFake, AWakeUpWithoutTheConsumersSignalGrabsNothing)
{
    CPoCaptureSourceMac source;
    ASSERT_EQ(source.Init(nullptr, 480, 320), 1);
    // A frame handed out and kept, as by a consumer still converting it.
    ASSERT_TRUE(Support_WaitFor(
        [&] {
            signed char fresh = 0;
            unsigned length = 0;
            source.RequestFrame();
            source.CaptureScreen(&length, &fresh);
            return fresh == 1;
        },
        10000));
    const int grabs = m_fake.Grabs();
    source.RequestFrame();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
        _PO_THREAD_EVENT* consumed = source.m_frameConsumed;
        pthread_mutex_lock(&consumed->mutex);
        pthread_cond_broadcast(&consumed->cond);
        pthread_mutex_unlock(&consumed->mutex);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(m_fake.Grabs(), grabs);
    // Converted: the next picture may be grabbed.
    PoThread_EventSignal(source.m_frameConsumed);
    EXPECT_TRUE(Support_WaitFor([&] { return m_fake.Grabs() > grabs; }, 10000));
    source.ReleaseScreen();
    source.Release();
}

TEST_F(ScreenSourceFake, ACapturedMonitorThatVanishesFallsBackToTheFirst)
{
    CPoCaptureSourceMac source;
    ASSERT_EQ(source.Init(nullptr, 640, 512), 1);
    ASSERT_EQ(source.ChangeMonitor(1), 1);
    ASSERT_TRUE(takeFrameOf(source, nullptr, {0, 0, 1280, 1024}, 640, 512));
    m_fake.RemoveDisplay(2);
    // The source is not told of the removal; it has to notice by itself and go on with the first
    // monitor's bounds.
    ASSERT_TRUE(takeFrameOf(source, nullptr, {0, 0, 1440, 900}, 640, 512));
    EXPECT_EQ(source.GetScreenCoordinate().x, 0);
    source.Release();
}

} // namespace
