// Remote input end to end inside the process: client commands posted as the
// session intake posts them, through the stream controller's dispatcher and
// the input handlers, onto Xvfb; what arrives is checked from a second X
// client (a window that records its events, pointer and key queries).
#include <gtest/gtest.h>

#include <X11/X.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <cstring>

#include "Display.h"
#include "DlgStreamerInput.h"
#include "Input.h"
#include "PoAgentApp.h"
#include "PoCaptureFit.h"
#include "PoConf.h"
#include "PoSessionIntake.h"
#include "StreamerHarness.h"
#include "support/ConfigHome.h"
#include "support/WaitFor.h"
#include "support/XInputRecorder.h"
#include "support/Xvfb.h"

using namespace streamer_test;

namespace {

using Event = XInputRecorder::Event;

constexpr int kScreenW = 1024, kScreenH = 768;

PO_NET_CMD_INPUTKEY inputKey(uint16_t type, uint16_t key, uint16_t mods = 0, uint16_t finalChar = 0)
{
    return PO_NET_CMD_INPUTKEY{type, key, finalChar, mods};
}

// Gives every slave pointer of the server libinput's natural-scrolling
// property with value on, as libinput's X driver does for its devices
// (Xvfb's devices have no such driver: any client may add the property).
bool SetNaturalScrolling(const std::string& server, bool on)
{
    ::Display* dpy = XOpenDisplay(server.c_str());
    if (!dpy)
        return false;
    Atom natural = XInternAtom(dpy, "libinput Natural Scrolling Enabled", False);
    int count = 0, set = 0;
    XIDeviceInfo* devices = XIQueryDevice(dpy, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
        if (devices[i].use != XISlavePointer)
            continue;
        unsigned char value = on ? 1 : 0;
        XIChangeProperty(dpy, devices[i].deviceid, natural, XA_INTEGER, 8, PropModeReplace, &value, 1);
        ++set;
    }
    XIFreeDeviceInfo(devices);
    XSync(dpy, False);
    XCloseDisplay(dpy);
    return set > 0;
}

class RemoteInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        PoConf_Reset();
        g_bIsNetworkRelease = 0;
        g_bServerStreamingOff = 0;
        ASSERT_TRUE(m_x.Start(kScreenW, kScreenH));
        Display_SetServerName(m_x.Name().c_str());
        ASSERT_TRUE(m_rec.Start(m_x.Name(), 0, 0, kScreenW, kScreenH));
        PoInput_SetHandlers(PoInput_Handlers());
        m_fixture.Create();
    }
    void TearDown() override
    {
        m_fixture.Destroy();
        m_rec.Stop();
        PoIntake_SetTarget(PO_INTAKE_TARGET{});
        g_bIsStreaming = 0;
        Display_SetServerName(nullptr);
        Input_Get();   // this thread's input connection goes while the server runs
        m_x.Stop();
        PoConf_Reset();
    }

    void StartDesktop(int w, int h)
    {
        size_t before = m_net.Count(STREAMING_START_REPLY);
        PO_STREAMING_START_REQUEST r = StartRequest(PO_CHANNEL_DESKTOP, w, h);
        Post(STREAMING_START, &r, sizeof r);
        ASSERT_TRUE(m_net.WaitCount(STREAMING_START_REPLY, before + 1));
        ASSERT_EQ(ReplyOf(m_net.Of(STREAMING_START_REPLY).back()).result, 1u);
    }
    void StopDesktop()
    {
        int32_t channel = PO_CHANNEL_DESKTOP;
        Post(STREAMING_STOP, &channel, sizeof channel);
    }

    void Pointer(uint16_t command, int x, int y)
    {
        PostValue(command, (static_cast<uint32_t>(x) << 16) + (static_cast<uint32_t>(y) & 0xFFFF));
    }
    void Key(uint16_t command, PO_NET_CMD_INPUTKEY key) { Post(command, &key, sizeof key); }
    void Char(uint16_t ch) { Key(KEY_CHAR, inputKey(0, ch)); }

    // Waits until everything posted so far has been replayed: a marker
    // character posted last has arrived, and the recorder has read all
    // before it. The marker's presses are then forgotten.
    void Drain()
    {
        size_t before = m_rec.Events().size();
        Char(']');
        ASSERT_TRUE(Support_WaitFor(
            [&] {
                std::vector<Event> events = m_rec.Events();
                for (size_t i = before; i < events.size(); i++)
                    if (events[i].type == KeyRelease && events[i].keysym == XK_bracketright)
                        return true;
                return false;
            },
            10000));
        m_rec.Sync();
        std::vector<Event> events = m_rec.Events();
        m_rec.Clear();
        m_marker.assign(events.begin(), events.end());
    }

    // Events of a type, the marker's excluded.
    std::vector<Event> Of(int type)
    {
        std::vector<Event> out;
        for (const Event& e : m_marker)
            if (e.type == type && e.keysym != XK_bracketright)
                out.push_back(e);
        return out;
    }
    std::vector<uint32_t> PressedKeysyms()
    {
        std::vector<uint32_t> out;
        for (const Event& e : Of(KeyPress))
            out.push_back(e.keysym);
        return out;
    }
    std::string Text()
    {
        std::string out;
        for (const Event& e : Of(KeyPress))
            if (e.ch >= 0x20 && e.ch != 0x7F)
                out += XInputRecorder_Utf8(e.ch);
        return out;
    }
    bool PointerAt(int x, int y)
    {
        return Support_WaitFor([&] {
            int px = -1, py = -1;
            return m_rec.Pointer(&px, &py, nullptr) && px == x && py == y;
        });
    }
    unsigned PointerMask()
    {
        int x, y;
        unsigned mask = 0;
        m_rec.Pointer(&x, &y, &mask);
        return mask;
    }

    ScopedConfigHome m_home;
    XvfbServer m_x;
    XInputRecorder m_rec;
    FakeNetwork m_net;
    StreamerFixture m_fixture{m_net};
    std::vector<Event> m_marker;
};

TEST_F(RemoteInput, MovesClicksAndTheRightButtonLandWhereTheClientPointed)
{
    StartDesktop(kScreenW, kScreenH);   // the frame is the screen 1:1
    Pointer(MOUSE_MOVE, 100, 200);
    ASSERT_TRUE(PointerAt(100, 200));
    Pointer(MOUSE_L_DOWN, 300, 310);
    Pointer(MOUSE_MOVE, 350, 360);   // a drag
    Pointer(MOUSE_L_UP, 350, 360);
    Pointer(MOUSE_R_DOWN, 400, 100);
    Pointer(MOUSE_R_UP, 400, 100);
    Drain();
    std::vector<Event> presses = Of(ButtonPress), releases = Of(ButtonRelease);
    ASSERT_EQ(presses.size(), 2u);
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(presses[0].detail, 1u);
    EXPECT_EQ(presses[0].x, 300);
    EXPECT_EQ(presses[0].y, 310);
    EXPECT_EQ(releases[0].detail, 1u);
    EXPECT_EQ(releases[0].x, 350);
    EXPECT_EQ(presses[1].detail, 3u);
    EXPECT_EQ(presses[1].x, 400);
    EXPECT_EQ(presses[1].y, 100);
    EXPECT_EQ(releases[1].detail, 3u);
    bool dragged = false;
    for (const Event& e : Of(MotionNotify))
        dragged = dragged || (e.x == 350 && e.y == 360 && (e.state & Button1Mask));
    EXPECT_TRUE(dragged);
    EXPECT_EQ(PointerMask() & (Button1Mask | Button3Mask), 0u);
}

TEST_F(RemoteInput, DoubleClicksArriveAsTwoQuickClicks)
{
    StartDesktop(kScreenW, kScreenH);
    Pointer(MOUSE_DBLCLICK, 50, 60);
    Drain();
    std::vector<Event> presses = Of(ButtonPress), releases = Of(ButtonRelease);
    ASSERT_EQ(presses.size(), 2u);
    ASSERT_EQ(releases.size(), 2u);
    for (const Event& e : presses) {
        EXPECT_EQ(e.detail, 1u);
        EXPECT_EQ(e.x, 50);
        EXPECT_EQ(e.y, 60);
    }
    EXPECT_LT(presses[1].time - presses[0].time, 250u);

    // The client's own double click: the second press stays down until its
    // button-up, so the double click can drag.
    Pointer(MOUSE_L_DOWN, 70, 80);
    Pointer(MOUSE_L_UP, 70, 80);
    Pointer(MOUSE_L_DOWN, 70, 80);
    Drain();
    EXPECT_EQ(Of(ButtonPress).size(), 2u);
    EXPECT_EQ(Of(ButtonRelease).size(), 1u);
    EXPECT_TRUE(PointerMask() & Button1Mask);
    Pointer(MOUSE_L_UP, 90, 80);
    Drain();
    ASSERT_EQ(Of(ButtonRelease).size(), 1u);
    EXPECT_EQ(Of(ButtonRelease)[0].x, 90);
}

TEST_F(RemoteInput, WheelScrollsBothWaysAndFollowsTheDesktopsNaturalScrolling)
{
    StartDesktop(kScreenW, kScreenH);
    auto buttons = [&] {
        std::vector<unsigned> out;
        for (const Event& e : Of(ButtonPress))
            out.push_back(e.detail);
        return out;
    };
    PostValue(MOUSE_WHEEL, 3);
    PostValue(MOUSE_WHEEL, static_cast<uint32_t>(-3));
    PostValue(MOUSE_WHEEL, 120);
    Drain();
    // Without natural scrolling the client's positive delta scrolls down.
    EXPECT_EQ(buttons(), (std::vector<unsigned>{5, 4, 5, 5, 5}));

    // Natural scrolling is the pointer devices' libinput setting, read when
    // the desktop starts.
    ASSERT_TRUE(SetNaturalScrolling(m_x.Name(), true));
    PostValue(MOUSE_WHEEL, 3);
    Drain();
    EXPECT_EQ(buttons(), (std::vector<unsigned>{5})) << "not before the next start";
    StopDesktop();
    StartDesktop(kScreenW, kScreenH);
    PostValue(MOUSE_WHEEL, 3);
    PostValue(MOUSE_WHEEL, static_cast<uint32_t>(-3));
    Drain();
    EXPECT_EQ(buttons(), (std::vector<unsigned>{4, 5}));

    ASSERT_TRUE(SetNaturalScrolling(m_x.Name(), false));
    StopDesktop();
    StartDesktop(kScreenW, kScreenH);
    PostValue(MOUSE_WHEEL, static_cast<uint32_t>(-3));
    PostValue(MOUSE_WHEEL, 3);
    Drain();
    EXPECT_EQ(buttons(), (std::vector<unsigned>{4, 5}));
}

TEST_F(RemoteInput, KeysGoDownAndUpWithTheClientsModifiers)
{
    Key(KEY_DOWN, inputKey(1, 'A'));
    Drain();
    ASSERT_EQ(PressedKeysyms(), std::vector<uint32_t>{XK_a});
    unsigned a = Of(KeyPress)[0].detail;
    EXPECT_TRUE(m_rec.KeyIsDown(a));
    EXPECT_TRUE(Of(KeyRelease).empty());
    Key(KEY_UP, inputKey(1, 'A'));
    Drain();
    EXPECT_FALSE(m_rec.KeyIsDown(a));

    // Return with Shift, then released with it.
    Key(KEY_DOWN, inputKey(1, 13, PO_INPUT_MOD_SHIFT));
    Drain();
    std::vector<Event> presses = Of(KeyPress);
    ASSERT_GE(presses.size(), 2u);
    EXPECT_EQ(presses[0].keysym, static_cast<uint32_t>(XK_Shift_L));
    EXPECT_EQ(presses[1].keysym, static_cast<uint32_t>(XK_Return));
    EXPECT_TRUE(presses[1].state & ShiftMask);
    Key(KEY_UP, inputKey(1, 13, PO_INPUT_MOD_SHIFT));
    Key(KEY_DOWN, inputKey(1, '7'));
    Key(KEY_UP, inputKey(1, '7'));
    Drain();
    presses = Of(KeyPress);
    ASSERT_EQ(presses.size(), 1u);
    EXPECT_EQ(presses[0].keysym, static_cast<uint32_t>(XK_7));
    EXPECT_FALSE(presses[0].state & ShiftMask);   // Shift went up with Return

    // Command is this desktop's Control key.
    Key(KEY_DOWN, inputKey(1, 'C', PO_INPUT_MOD_COMMAND));
    Key(KEY_UP, inputKey(1, 'C', PO_INPUT_MOD_COMMAND));
    Drain();
    presses = Of(KeyPress);
    ASSERT_EQ(PressedKeysyms(), (std::vector<uint32_t>{XK_Control_L, XK_c}));
    EXPECT_TRUE(presses[1].state & ControlMask);
    EXPECT_EQ(g_bCmd.load(), 0);
}

TEST_F(RemoteInput, VirtualKeysWithoutAKeyPostNothing)
{
    for (uint16_t vk : {0, 1, 93, 144, 183, 200, 255, 0xFFFF}) {
        Key(KEY_DOWN, inputKey(1, vk));
        Key(KEY_UP, inputKey(1, vk));
        Key(KEY_CHAR, inputKey(1, vk));
    }
    Drain();
    EXPECT_TRUE(Of(KeyPress).empty());
    EXPECT_TRUE(Of(KeyRelease).empty());
    // Letters and digits type themselves, also through KEY_CHAR.
    Key(KEY_CHAR, inputKey(1, 'Q'));
    Key(KEY_CHAR, inputKey(1, '4'));
    Key(KEY_CHAR, inputKey(1, 8));
    Drain();
    EXPECT_EQ(PressedKeysyms(), (std::vector<uint32_t>{XK_q, XK_4, XK_BackSpace}));
}

TEST_F(RemoteInput, ForceQuitShortcutLeavesNoModifierHeld)
{
    Key(KEY_DOWN, inputKey(1, 27, PO_INPUT_MOD_COMMAND2 | PO_INPUT_MOD_OPTION));
    Drain();
    std::vector<Event> presses = Of(KeyPress);
    ASSERT_EQ(PressedKeysyms(), (std::vector<uint32_t>{XK_Control_L, XK_Alt_L, XK_Escape}));
    EXPECT_EQ(presses[2].state & (ControlMask | Mod1Mask), static_cast<unsigned>(ControlMask | Mod1Mask));
    EXPECT_EQ(Of(KeyRelease).size(), 3u);
    EXPECT_EQ(g_bCmd.load(), 0);
    EXPECT_EQ(g_bAlt.load(), 0);
}

TEST_F(RemoteInput, KeyCharTypesAsciiAccentedAndCharactersOutsideTheMap)
{
    // ASCII, accented Latin, a sign and CJK that the US map lacks, and a
    // character beyond the basic plane sent as its two UTF-16 halves.
    // U+0161 is looked up whole, not by its low byte (which is 'a').
    EXPECT_EQ(PoInput_GetKeycodeForChar(0x0161), 0xFFFF);
    EXPECT_NE(PoInput_GetKeycodeForChar('a'), 0xFFFF);
    EXPECT_EQ(PoInput_GetKeycodeForChar('A'), 0xFFFF);   // needs Shift
    for (uint16_t ch : {u'h', u'I', u'!', u'\u00e9', u'\u00c5', u'\u0161', u'\u20ac', u'\u6f22', u'\xd83d', u'\xde00'})
        Char(ch);
    Drain();
    EXPECT_EQ(Text(), "hI!\u00e9\u00c5\u0161\u20ac\u6f22\U0001F600");

    // With Command held: Control-v.
    Key(KEY_CHAR, inputKey(0, 'v', PO_INPUT_MOD_COMMAND));
    Drain();
    std::vector<Event> presses = Of(KeyPress);
    ASSERT_EQ(PressedKeysyms(), (std::vector<uint32_t>{XK_Control_L, XK_v}));
    EXPECT_TRUE(presses[1].state & ControlMask);
    EXPECT_EQ(g_bCmd.load(), 0);
}

TEST_F(RemoteInput, CompositionStepsReplaceTheirPreviousForm)
{
    Key(KEY_CHAR, inputKey(0, 'x'));        // a new character: remembered
    Key(KEY_CHAR, inputKey(2, 'y'));        // changed: erase, type the new form
    Key(KEY_CHAR, inputKey(3, ' ', 0, 'z')); // finished as z: erase y, z, then the key
    Key(KEY_CHAR, inputKey(0, 'k'));
    Key(KEY_CHAR, inputKey(3, '.', 0, 'k')); // finished as what was typed: only the key
    Drain();
    EXPECT_EQ(PressedKeysyms(), (std::vector<uint32_t>{XK_x, XK_BackSpace, XK_y, XK_BackSpace, XK_z, XK_space, XK_k,
                                                       XK_period}));
}

TEST_F(RemoteInput, ResetReleasesHeldKeysModifiersAndButtons)
{
    StartDesktop(kScreenW, kScreenH);
    Key(KEY_DOWN, inputKey(1, 'B', PO_INPUT_MOD_SHIFT | PO_INPUT_MOD_COMMAND));
    Pointer(MOUSE_L_DOWN, 20, 30);
    Pointer(MOUSE_R_DOWN, 20, 30);
    Drain();
    std::vector<Event> presses = Of(KeyPress);
    std::vector<uint32_t> held = PressedKeysyms();
    ASSERT_GE(held.size(), 3u);
    EXPECT_EQ(std::vector<uint32_t>(held.begin(), held.begin() + 3),
              (std::vector<uint32_t>{XK_Control_L, XK_Shift_L, XK_B}));   // b with Shift held
    for (const Event& e : presses)
        EXPECT_TRUE(m_rec.KeyIsDown(e.detail));
    EXPECT_TRUE(PointerMask() & Button1Mask);
    // As after an accepted AUTH: on another thread than the dispatcher's.
    std::thread([] { PoInput_GetHandlers().reset(); }).join();
    for (const Event& e : presses)
        EXPECT_FALSE(m_rec.KeyIsDown(e.detail)) << e.keysym;
    EXPECT_EQ(PointerMask() & (Button1Mask | Button3Mask), 0u);
    EXPECT_EQ(g_bShift.load(), 0);
    EXPECT_EQ(g_bCmd.load(), 0);
    EXPECT_EQ(g_bMouse1Clicked.load(), 0);
}

TEST_F(RemoteInput, PointerMapsThroughTheFitOfAnotherShape)
{
    // Half size, same shape: the client's centre is the screen's.
    StartDesktop(512, 384);
    Pointer(MOUSE_MOVE, 256, 192);
    Drain();
    int x = 0, y = 0;
    ASSERT_TRUE(m_rec.Pointer(&x, &y, nullptr));
    EXPECT_NEAR(x, 512, 2);
    EXPECT_NEAR(y, 384, 2);

    // A capture rectangle taller than the client's shape: the picture is
    // fitted by height and centred, with black bands left and right.
    PO_SCREEN_COORDINATE rect{PO_CHANNEL_DESKTOP, {100, 50, 300, 600}};
    Post(SCREEN_COORDINATE, &rect, sizeof rect);
    Pointer(MOUSE_MOVE, 256, 192);        // the picture's centre
    Drain();
    ASSERT_TRUE(m_rec.Pointer(&x, &y, nullptr));
    EXPECT_NEAR(x, 250, 2);
    EXPECT_NEAR(y, 350, 2);
    Pointer(MOUSE_MOVE, 160, 0);          // its top-left corner
    Drain();
    ASSERT_TRUE(m_rec.Pointer(&x, &y, nullptr));
    EXPECT_NEAR(x, 100, 2);
    EXPECT_NEAR(y, 50, 2);
    Pointer(MOUSE_MOVE, 10, 383);         // the black band: the picture's edge
    Drain();
    ASSERT_TRUE(m_rec.Pointer(&x, &y, nullptr));
    EXPECT_NEAR(x, 100, 2);
    EXPECT_NEAR(y, 649, 2);
    Pointer(MOUSE_MOVE, 0xFFFB, 100);     // -5 as the intake packs it
    Drain();
    ASSERT_TRUE(m_rec.Pointer(&x, &y, nullptr));
    EXPECT_NEAR(x, 100, 2);
}

TEST_F(RemoteInput, PointerCommandsWithoutADesktopStreamAreIgnored)
{
    Pointer(MOUSE_MOVE, 500, 500);
    Pointer(MOUSE_L_DOWN, 500, 500);
    Pointer(MOUSE_L_UP, 500, 500);
    Drain();
    EXPECT_TRUE(Of(ButtonPress).empty());
    EXPECT_TRUE(Of(MotionNotify).empty());
}

// The session intake drops input that comes before AUTH: nothing moves,
// clicks or types; after authentication the same commands act.
TEST_F(RemoteInput, InputBeforeAuthenticationDoesNothing)
{
    StartDesktop(kScreenW, kScreenH);
    Pointer(MOUSE_MOVE, 10, 10);
    ASSERT_TRUE(PointerAt(10, 10));
    Drain();
    PO_INTAKE_TARGET target{};
    target.controller = []() -> void* { return g_cStreamer.load(); };
    target.endpoint = [](void* c) { return static_cast<CDlgStreamer*>(c)->GetEndpoint(); };
    PoIntake_SetTarget(target);
    auto deliver = [](uint16_t command, const void* payload, int length) {
        std::vector<uint8_t> bytes(static_cast<const uint8_t*>(payload), static_cast<const uint8_t*>(payload) + length);
        NetworkCallback(command, bytes.data(), length, nullptr);
    };
    float point[2] = {500, 400};
    PO_NET_CMD_INPUTKEY key = inputKey(1, 'Q');
    g_bIsStreaming = 0;
    for (uint16_t command : {MOUSE_MOVE, MOUSE_L_DOWN, MOUSE_L_UP, MOUSE_R_DOWN, MOUSE_DBLCLICK, MOUSE_WHEEL})
        deliver(command, point, sizeof point);
    for (uint16_t command : {KEY_DOWN, KEY_CHAR, KEY_UP})
        deliver(command, &key, sizeof key);
    Drain();
    EXPECT_TRUE(Of(ButtonPress).empty());
    EXPECT_TRUE(Of(MotionNotify).empty());
    EXPECT_TRUE(Of(KeyPress).empty());
    int x = 0, y = 0;
    ASSERT_TRUE(m_rec.Pointer(&x, &y, nullptr));
    EXPECT_EQ(x, 10);
    EXPECT_EQ(y, 10);

    g_bIsStreaming = 1;   // as an accepted AUTH leaves it
    deliver(MOUSE_MOVE, point, sizeof point);
    EXPECT_TRUE(PointerAt(500, 400));
}

// The screen source on Xvfb with a pattern that names each pixel: for a
// capture rectangle of another shape than the client's, the frame pixel
// at a client point shows the desktop pixel that the point maps to.
TEST(RemoteInputPicture, TheFrameShowsThePixelTheClickLandsOn)
{
    XvfbServer x;
    ASSERT_TRUE(x.Start(1280, 1024));
    Display_SetServerName(x.Name().c_str());
    std::vector<uint32_t> pattern(1280 * 1024);
    for (int py = 0; py < 1024; py++)
        for (int px = 0; px < 1280; px++)
            pattern[static_cast<size_t>(py) * 1280 + px] = XvfbPatternPixel(px, py);
    ASSERT_TRUE(x.Draw(0, 0, 1280, 1024, pattern.data()));

    struct {
        int cW, cH;
        __PORECT_TAG rect;
    } cases[] = {{480, 320, {100, 100, 400, 900}}, {640, 360, {200, 40, 500, 500}}, {320, 480, {0, 0, 1000, 300}}};
    for (const auto& c : cases) {
        CPoCaptureSourceMac source;
        ASSERT_EQ(source.Init(nullptr, c.cW, c.cH), 1);
        __PORECT_TAG rect = c.rect;
        ASSERT_EQ(source.SetCaptureCoordinate(&rect), 1);
        std::vector<uint32_t> frame;
        ASSERT_TRUE(Support_WaitFor([&] {
            signed char fresh = 0;
            unsigned length = 0;
            source.RequestFrame();
            void* data = source.CaptureScreen(&length, &fresh);
            bool ok = false;
            if (fresh) {
                PoThread_MutexLock(source.m_mutex);
                __PORECT_TAG got = source.m_capturedRect;
                PoThread_MutexUnlock(source.m_mutex);
                ok = got.x == rect.x && got.width == rect.width && length == unsigned(c.cW * c.cH * 4);
                if (ok)
                    frame.assign(static_cast<uint32_t*>(data), static_cast<uint32_t*>(data) + length / 4);
                PoThread_EventSignal(source.m_frameConsumed);
                source.ReleaseScreen();
            }
            return ok;
        }));
        for (int cy = 3; cy < c.cH; cy += c.cH / 7) {
            for (int cx = 3; cx < c.cW; cx += c.cW / 9) {
                int dx, dy;
                ASSERT_TRUE(DlgStreamer_MapClientPoint(&source, cx, cy, &dx, &dy));
                uint32_t shown = frame[static_cast<size_t>(cy) * c.cW + cx];
                if ((shown & 0xFFFFFF) == 0)
                    continue;   // a black band; the table test covers where those go
                // The pattern carries x / 4 in red and y / 4 in green (to
                // 1024); the scaler darkens a little.
                int red = static_cast<int>((shown >> 16) & 0xFF), green = static_cast<int>((shown >> 8) & 0xFF);
                int wantRed = (dx / 4) & 0xFF, wantGreen = (dy / 4) & 0xFF;
                EXPECT_NEAR(red, wantRed, 1 + wantRed / 40) << cx << "," << cy << " -> " << dx << "," << dy;
                EXPECT_NEAR(green, wantGreen, 1 + wantGreen / 40) << cx << "," << cy << " -> " << dx << "," << dy;
            }
        }
        source.Release();
    }
    Display_SetServerName(nullptr);
}

} // namespace
