// Synthetic input on Xvfb, checked from a second X client: a window that
// records what it receives, and queries of the pointer and the keys held.
#include <gtest/gtest.h>

#include <X11/X.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>

#include <set>
#include <thread>

#include "Display.h"
#include "Input.h"
#include "X11Connection.h"
#include "support/WaitFor.h"
#include "support/XInputRecorder.h"
#include "support/Xvfb.h"

namespace {

using Event = XInputRecorder::Event;

// Drives the input service against a private Xvfb server and judges it from a second client, so a
// call that returns 0 must also show up as events or as server state. SetUp starts the server,
// names it for the service and has the recorder cover the whole screen before it asks for the
// service. Tests then inject through m_in, wait for or synchronise with the recorder, and read
// events, pointer, held keys or key symbols from m_rec.
class InputX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_x.Start(1024, 768));
        // Input_Get takes no server argument and goes by this name, so the name has to be set
        // first.
        Display_SetServerName(m_x.Name().c_str());
        ASSERT_TRUE(m_rec.Start(m_x.Name(), 0, 0, 1024, 768));
        m_in = Input_Get();
        ASSERT_NE(m_in, nullptr);
    }
    void TearDown() override
    {
        // The setting lives outside the fixture; without this the 300 ms of the spare key test
        // would carry over into later tests.
        Input_SetSpareKeyHoldMs(0);
        m_rec.Stop();
        Display_SetServerName(nullptr);
        Input_Get();   // closes this thread's connection while the server runs
        m_x.Stop();
    }

    // Keeps the recorder's order, so index 0 is the earliest event of that type since the last
    // Clear. Events arrive asynchronously: wait or Sync before indexing.
    std::vector<Event> ofType(int type)
    {
        std::vector<Event> out;
        for (const Event& e : m_rec.Events())
            if (e.type == type)
                out.push_back(e);
        return out;
    }

    // Types the text; what the recorder read from it.
    std::string typed(const std::u32string& text)
    {
        // Sync before Clear, so that events still on their way from earlier input are dropped too
        // and do not turn up in this text.
        m_rec.Sync();
        m_rec.Clear();
        // EXPECT, since ASSERT cannot be used in a function that returns a value; after a refused
        // character the rest is still typed.
        for (char32_t ch : text)
            EXPECT_EQ(m_in->TypeCharacter(ch), 0) << static_cast<uint32_t>(ch);
        m_rec.Sync();
        return m_rec.Text();
    }

    // Declared before the recorder and so destroyed after it, as the recorder is a client of this
    // server.
    XvfbServer m_x;
    XInputRecorder m_rec;
    // Not owned; it belongs to the thread that called Input_Get.
    InputService* m_in = nullptr;
};

TEST_F(InputX11Test, PointerMovesWhereAskedAndButtonsArriveThere)
{
    ASSERT_EQ(m_in->MovePointer(300, 200), 0);
    int x = 0, y = 0;
    unsigned mask = 0;
    ASSERT_TRUE(m_rec.Pointer(&x, &y, &mask));
    EXPECT_EQ(x, 300);
    EXPECT_EQ(y, 200);
    ASSERT_EQ(m_in->GetPointer(&x, &y), 0);
    EXPECT_EQ(x, 300);

    ASSERT_EQ(m_in->Button(INPUT_BUTTON_LEFT, true), 0);
    ASSERT_TRUE(m_rec.Pointer(&x, &y, &mask));
    EXPECT_TRUE(mask & Button1Mask);
    ASSERT_EQ(m_in->MovePointer(310, 220), 0);   // a drag
    ASSERT_EQ(m_in->Button(INPUT_BUTTON_LEFT, false), 0);
    ASSERT_EQ(m_in->Button(INPUT_BUTTON_RIGHT, true), 0);
    ASSERT_EQ(m_in->Button(INPUT_BUTTON_RIGHT, false), 0);
    // Refused without posting anything: the count of exactly two presses below would show a stray
    // one.
    EXPECT_EQ(m_in->Button(7, true), -1);
    // The releases come last, so once both are in, the presses and the motion before them are
    // recorded as well.
    ASSERT_TRUE(m_rec.WaitForCount(ButtonRelease, 2));

    std::vector<Event> presses = ofType(ButtonPress), releases = ofType(ButtonRelease);
    ASSERT_EQ(presses.size(), 2u);
    // detail is the X button number, 1 for left and 3 for right. The press carries the position
    // before the drag, 300,200, and the release the one after it, 310,220.
    EXPECT_EQ(presses[0].detail, 1u);
    EXPECT_EQ(presses[0].x, 300);
    EXPECT_EQ(presses[0].y, 200);
    EXPECT_EQ(presses[1].detail, 3u);
    EXPECT_EQ(releases[0].detail, 1u);
    EXPECT_EQ(releases[0].x, 310);
    EXPECT_EQ(releases[0].y, 220);
    bool dragged = false;
    for (const Event& e : ofType(MotionNotify))
        dragged = dragged || (e.x == 310 && (e.state & Button1Mask));
    EXPECT_TRUE(dragged);
}

TEST_F(InputX11Test, WheelClicksInBothDirectionsAndAxes)
{
    ASSERT_EQ(m_in->MovePointer(50, 50), 0);
    ASSERT_EQ(m_in->Wheel(2, 0), 0);
    ASSERT_EQ(m_in->Wheel(-1, 0), 0);
    ASSERT_EQ(m_in->Wheel(0, 1), 0);
    ASSERT_EQ(m_in->Wheel(0, -1), 0);
    ASSERT_EQ(m_in->Wheel(1000000, 0), 0);   // bounded
    // Each click is a press and a release. The small calls make 2 + 1 + 1 + 1 = 5 clicks, and the
    // call for 1000000 is cut to 64.
    ASSERT_TRUE(m_rec.WaitForCount(ButtonRelease, 5 + 64));
    std::vector<unsigned> buttons;
    for (const Event& e : ofType(ButtonPress))
        buttons.push_back(e.detail);
    ASSERT_EQ(buttons.size(), 5u + 64u);
    // X has no wheel events, only buttons: (2, 0) gives 4, 4; (-1, 0) gives 5; (0, 1) gives 6 and
    // (0, -1) gives 7.
    EXPECT_EQ(std::vector<unsigned>(buttons.begin(), buttons.begin() + 5),
              (std::vector<unsigned>{4, 4, 5, 6, 7}));
}

TEST_F(InputX11Test, KeysBySymbolGoDownAndUp)
{
    ASSERT_EQ(m_in->Key(XK_a, true), 0);
    ASSERT_TRUE(m_rec.WaitForCount(KeyPress, 1));
    std::vector<Event> p = ofType(KeyPress);
    EXPECT_EQ(p[0].keysym, static_cast<uint32_t>(XK_a));
    // detail is the keycode, so the server can be asked about the very key that was pressed,
    // whatever the layout.
    EXPECT_TRUE(m_rec.KeyIsDown(p[0].detail));
    ASSERT_EQ(m_in->Key(XK_a, false), 0);
    ASSERT_TRUE(m_rec.WaitForCount(KeyRelease, 1));
    EXPECT_FALSE(m_rec.KeyIsDown(p[0].detail));

    // Held Control comes with the next key, as on a keyboard.
    m_rec.Clear();
    ASSERT_EQ(m_in->Key(XK_Control_L, true), 0);
    ASSERT_EQ(m_in->Key(XK_c, true), 0);
    ASSERT_EQ(m_in->Key(XK_c, false), 0);
    ASSERT_EQ(m_in->Key(XK_Control_L, false), 0);
    ASSERT_TRUE(m_rec.WaitForCount(KeyRelease, 2));
    p = ofType(KeyPress);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1].keysym, static_cast<uint32_t>(XK_c));
    // The state of a key event holds the modifiers that were down before it, so Control is looked
    // for in the press of c and not in its own.
    EXPECT_TRUE(p[1].state & ControlMask);
}

TEST_F(InputX11Test, AKeysymWithoutAKeyIsHeldOnASpareKey)
{
    const uint32_t keysym = XK_F35;
    ASSERT_EQ(m_in->Key(keysym, true), 0);
    ASSERT_TRUE(m_rec.WaitForCount(KeyPress, 1));
    Event press = ofType(KeyPress)[0];
    EXPECT_EQ(press.keysym, keysym);
    EXPECT_TRUE(m_rec.KeyIsDown(press.detail));
    ASSERT_EQ(m_in->Key(keysym, false), 0);
    ASSERT_TRUE(m_rec.WaitForCount(KeyRelease, 1));
    // The release must hit the keycode the press used; otherwise the spare key would stay down.
    EXPECT_EQ(ofType(KeyRelease)[0].detail, press.detail);
    EXPECT_FALSE(m_rec.KeyIsDown(press.detail));
    // A release of what is not held posts nothing.
    EXPECT_EQ(m_in->Key(XK_F34, false), 0);
}

TEST_F(InputX11Test, TextArrivesWhateverKeyItNeeds)
{
    // ASCII at both levels, control characters, accented Latin, a currency
    // sign, CJK and a character beyond the basic plane.
    std::u32string text = U"aZ9!~ \tq\n\u00e9\u00c5\u20ac\u6f22\U0001F600";
    std::string expect = "aZ9!~ \tq\n\u00e9\u00c5\u20ac\u6f22\U0001F600";
    EXPECT_EQ(typed(text), expect);
    EXPECT_EQ(m_in->TypeCharacter(0x01), -1);
    EXPECT_EQ(m_in->TypeCharacter(0x85), -1);
    EXPECT_EQ(m_in->TypeCharacter(0xD800), -1);   // half a character
    // Upper case and shifted symbols come with Shift, lower case without.
    for (const Event& e : ofType(KeyPress)) {
        // Only these four are checked for Shift; for the others the record is not examined further
        // than the text.
        if (e.ch == 'Z' || e.ch == '!') {
            EXPECT_TRUE(e.state & ShiftMask) << e.ch;
        } else if (e.ch == 'a' || e.ch == '9') {
            EXPECT_FALSE(e.state & ShiftMask) << e.ch;
        }
    }
}

TEST_F(InputX11Test, HeldShiftIsLiftedForALowerCaseCharacter)
{
    ASSERT_EQ(m_in->Key(XK_Shift_L, true), 0);
    ASSERT_TRUE(m_rec.WaitForCount(KeyPress, 1));
    // Read before typed() is called, as that clears the record.
    unsigned shift = ofType(KeyPress)[0].detail;
    // Shift is down when typing starts; if it were not lifted, the a would arrive as A.
    EXPECT_EQ(typed(U"aB"), "aB");
    // Shift is held again afterwards, as the client left it.
    EXPECT_TRUE(m_rec.KeyIsDown(shift));
    ASSERT_EQ(m_in->Key(XK_Shift_L, false), 0);
    EXPECT_FALSE(m_rec.KeyIsDown(shift));
}

TEST_F(InputX11Test, SpareKeysAreGivenBackAfterAMoment)
{
    Input_SetSpareKeyHoldMs(300);
    EXPECT_EQ(typed(U"\u00e9"), "\u00e9");
    std::vector<Event> p = ofType(KeyPress);
    ASSERT_EQ(p.size(), 1u);
    unsigned spare = p[0].detail;
    // Each entry of the key must be the same symbol, so the character does not depend on the level
    // that the modifiers select.
    std::vector<uint32_t> symbols = m_rec.SymbolsOf(spare);
    ASSERT_FALSE(symbols.empty());
    for (uint32_t s : symbols)
        EXPECT_EQ(s, static_cast<uint32_t>(XK_eacute));
    // The same character again reuses its key.
    EXPECT_EQ(typed(U"\u00e9"), "\u00e9");
    EXPECT_EQ(ofType(KeyPress)[0].detail, spare);
    // Given back at a later call once the moment has passed, and when the
    // keys are released.
    EXPECT_TRUE(Support_WaitFor(
        [&] {
            // The key is given back during a call and not by itself, so each round types an x
            // before it looks.
            m_in->TypeCharacter('x');
            return m_rec.SymbolsOf(spare).empty();
        },
        5000));
    EXPECT_EQ(typed(U"\u00e8"), "\u00e8");
    ASSERT_FALSE(ofType(KeyPress).empty());
    unsigned second = ofType(KeyPress)[0].detail;
    // The key must still carry its symbol here, or the empty list after ReleaseKeys would prove
    // nothing.
    EXPECT_FALSE(m_rec.SymbolsOf(second).empty());
    ASSERT_EQ(m_in->ReleaseKeys(), 0);
    EXPECT_TRUE(m_rec.SymbolsOf(second).empty());
}

TEST_F(InputX11Test, ALayoutWithThirdLevelTypesFromItsOwnKeys)
{
    // The service is connected already, so it also has to cope with a keymap that changes under
    // it.
    ASSERT_EQ(m_x.Run({"setxkbmap", "de"}), 0);
    // ä and Ä are keys of this layout, € is AltGr+e; none needs a spare key.
    EXPECT_EQ(typed(U"\u00e4\u00c4\u20ac@z"), "\u00e4\u00c4\u20ac@z");
    std::vector<Event> p = ofType(KeyPress);
    for (const Event& e : p) {
        if (e.ch == 0)
            continue;   // the modifiers
        // A key of the layout, not a spare one given the character.
        std::vector<uint32_t> symbols = m_rec.SymbolsOf(e.detail);
        // A layout key carries different symbols, such as e, E and the euro sign, while a spare
        // key repeats one. At least two distinct values tell them apart.
        EXPECT_GE(std::set<uint32_t>(symbols.begin(), symbols.end()).size(), 2u) << e.ch;
        if (e.ch == 0x20AC) {
            EXPECT_TRUE(e.state & Mod5Mask);
        }
    }
}

TEST_F(InputX11Test, ReleaseKeysLetsGoOfEverythingHeld)
{
    // One plain key, one modifier and one symbol that needs a spare key.
    ASSERT_EQ(m_in->Key(XK_b, true), 0);
    ASSERT_EQ(m_in->Key(XK_Shift_R, true), 0);
    ASSERT_EQ(m_in->Key(XK_F35, true), 0);
    ASSERT_TRUE(m_rec.WaitForCount(KeyPress, 3));
    std::vector<Event> p = ofType(KeyPress);
    for (const Event& e : p)
        EXPECT_TRUE(m_rec.KeyIsDown(e.detail));
    // From another thread, as after a session's authentication.
    std::thread([] { ASSERT_EQ(Input_Get()->ReleaseKeys(), 0); }).join();
    // Pressed through this thread's service and released through another's, so the record of held
    // keys cannot be confined to one thread.
    for (const Event& e : p)
        EXPECT_FALSE(m_rec.KeyIsDown(e.detail)) << e.detail;
}

TEST_F(InputX11Test, KeycodeForCharacterOnlyWithoutModifiers)
{
    unsigned a = m_in->KeycodeForCharacter('a');
    EXPECT_NE(a, 0u);
    // A needs Shift and U+6F22 has no key here. Both give 0, as pressing a bare keycode could not
    // produce them.
    EXPECT_EQ(m_in->KeycodeForCharacter('A'), 0u);
    EXPECT_EQ(m_in->KeycodeForCharacter(0x6F22), 0u);
    ASSERT_EQ(m_in->Keycode(a, true), 0);
    ASSERT_EQ(m_in->Keycode(a, false), 0);
    ASSERT_TRUE(m_rec.WaitForCount(KeyRelease, 1));
    EXPECT_EQ(ofType(KeyPress)[0].ch, static_cast<uint32_t>('a'));
}

TEST_F(InputX11Test, WakeDisplayEndsTheScreenSaver)
{
    ::Display* dpy = nullptr;
    int eventBase, errorBase;
    {
        // Opening and the extension query touch state that X libraries share between connections,
        // so both run under the set-up lock, which ends with this block.
        X11SetupLock lock;
        dpy = X11_OpenServer(m_x.Name().c_str());
        ASSERT_NE(dpy, nullptr);
        ASSERT_TRUE(XScreenSaverQueryExtension(dpy, &eventBase, &errorBase));
    }
    auto saverOn = [dpy] {
        XScreenSaverInfo info{};
        XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), &info);
        return info.state == ScreenSaverOn;
    };
    XForceScreenSaver(dpy, ScreenSaverActive);
    // Sends the buffered request and waits until the server has handled it.
    XSync(dpy, False);
    EXPECT_TRUE(saverOn());
    m_in->WakeDisplay();
    // The wake-up goes over another connection, so its effect is polled for instead of expected at
    // once.
    EXPECT_TRUE(Support_WaitFor([&] { return !saverOn(); }, 2000));
    X11_CloseServer(dpy);
}

} // namespace
