// Remote input with the real RavlonMac serving an Xvfb desktop and the test
// client on loopback: what the client sends arrives on the desktop, as a
// second X client sees it (a window that records its events, the pointer
// and the keys held).
#include <gtest/gtest.h>

#include "RavlonMacProcess.h"
#include "TestClient.h"

#include "PoCrypt.h"
#include "PoInput.h"
#include "PoNetCommand.h"
#include "PoUtils.h"
#include "support/WaitFor.h"
#include "support/XInputRecorder.h"
#include "support/Xvfb.h"

#include <X11/X.h>
#include <X11/keysym.h>

#include <arpa/inet.h>
#include <cstring>

namespace {

constexpr const char* kCode = "e2e-input-code";
constexpr const char* kMasterKey = "Test master key of 32 characters";
// One size serves the screen, the recorder's window and the requested stream, so the tests compare
// coordinates without scaling.
constexpr int kW = 800, kH = 600;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

using Event = XInputRecorder::Event;

// Members are destroyed in reverse order, so the server process is stopped before the recorder and
// the X server it draws on go away.
class RemoteInputE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The X server comes first, since the recorder and RavlonMac are both given its display
        // name. A failed ASSERT here also keeps the test body from running.
        ASSERT_TRUE(m_x.Start(kW, kH));
        ASSERT_TRUE(m_rec.Start(m_x.Name(), 0, 0, kW, kH));
        m_port = m_server.StartServing(kCode, kMasterKey, m_x.Name());
        ASSERT_NE(m_port, 0) << m_server.Log();
        ASSERT_TRUE(Support_WaitFor(
            [&] {
                // Each try uses a new client, so nothing of a half-finished connection carries
                // over to the next.
                m_client = std::make_unique<CTestClient>();
                return m_client->ConnectTcp(kLoopback, static_cast<uint16_t>(m_port), 1000) &&
                       m_client->OpenSession(1000);
            },
            10000));
    }
    void TearDown() override
    {
        if (HasFailure())
            fprintf(stderr, "RavlonMac's log:\n%s\n", m_server.Log().c_str());
        m_client.reset();
        m_rec.Stop();
    }

    // The payload is two floats. For MOUSE_WHEEL the test puts the amount in y and leaves x at 0.
    void Point(uint16_t command, float x, float y)
    {
        float p[2] = {x, y};
        m_client->Send(command, p, sizeof p);
    }
    // The test passes type 1 with KEY_DOWN and KEY_UP, and type 0 with KEY_CHAR, where key is a
    // UTF-16 unit.
    void Key(uint16_t command, uint16_t type, uint16_t key, uint16_t mods = 0)
    {
        PO_NET_CMD_INPUTKEY k{type, key, 0, mods};
        m_client->Send(command, &k, sizeof k);
    }
    // Waits until the marker ']' sent last has arrived; the events before it.
    std::vector<Event> Drain()
    {
        // Relies on commands acting in the order sent: once the marker is through, whatever was
        // sent before it has acted too. A test must not send ']' itself, as it is filtered out
        // below.
        Key(KEY_CHAR, 0, ']');
        EXPECT_TRUE(Support_WaitFor(
            [&] {
                for (const Event& e : m_rec.Events())
                    if (e.type == KeyRelease && e.keysym == XK_bracketright)
                        return true;
                return false;
            },
            10000));
        m_rec.Sync();
        std::vector<Event> out;
        for (const Event& e : m_rec.Events())
            if (e.keysym != XK_bracketright)
                out.push_back(e);
        // Without this the next Drain would find the old marker and return too early.
        m_rec.Clear();
        return out;
    }
    // Keeps the order of arrival, which the checks by index depend on.
    static std::vector<Event> Of(const std::vector<Event>& events, int type)
    {
        std::vector<Event> out;
        for (const Event& e : events)
            if (e.type == type)
                out.push_back(e);
        return out;
    }

    XvfbServer m_x;
    XInputRecorder m_rec;
    CRavlonMacProcess m_server;
    std::unique_ptr<CTestClient> m_client;
    int m_port = 0;
};

TEST_F(RemoteInputE2E, PointerKeysAndTextFromTheClientArriveOnTheDesktop)
{
    // Before AUTH nothing acts.
    Point(MOUSE_MOVE, 321, 123);
    Point(MOUSE_L_DOWN, 321, 123);
    Key(KEY_CHAR, 0, 'q');
    ASSERT_EQ(m_client->Authenticate(kCode, 5000), 1);
    PO_STREAMING_START_REPLY reply{};
    ASSERT_TRUE(m_client->StartStream(PO_CHANNEL_DESKTOP, kW, kH, &reply, 10000));
    ASSERT_EQ(reply.result, 1u);
    // The marker is sent after AUTH and therefore acts. A click or 'q' that had got through
    // earlier would stand before it in the recording.
    std::vector<Event> early = Drain();
    EXPECT_TRUE(Of(early, ButtonPress).empty());
    EXPECT_TRUE(Of(early, KeyPress).empty());

    // Moves, a click, the right button, a double click.
    Point(MOUSE_MOVE, 100.6f, 200.2f);
    Point(MOUSE_L_DOWN, 300, 310);
    Point(MOUSE_L_UP, 300, 310);
    Point(MOUSE_R_DOWN, 400, 100);
    Point(MOUSE_R_UP, 400, 100);
    Point(MOUSE_DBLCLICK, 50, 60);
    Point(MOUSE_MOVE, 640, 480);
    std::vector<Event> pointer = Drain();
    int x = 0, y = 0;
    ASSERT_TRUE(m_rec.Pointer(&x, &y, nullptr));
    EXPECT_EQ(x, 640);
    EXPECT_EQ(y, 480);
    bool moved = false;
    // Fractions are cut off, not rounded: 100.6 arrives as 100, where rounding would give 101.
    for (const Event& e : Of(pointer, MotionNotify))
        moved = moved || (e.x == 100 && e.y == 200);
    EXPECT_TRUE(moved);
    std::vector<Event> presses = Of(pointer, ButtonPress);
    // One left click, one right click and two presses from the single MOUSE_DBLCLICK make four.
    // Button 1 is the left one and 3 the right one.
    ASSERT_EQ(presses.size(), 4u);
    EXPECT_EQ(presses[0].detail, 1u);
    EXPECT_EQ(presses[0].x, 300);
    EXPECT_EQ(presses[0].y, 310);
    EXPECT_EQ(presses[1].detail, 3u);
    EXPECT_EQ(presses[1].x, 400);
    EXPECT_EQ(presses[2].detail, 1u);
    EXPECT_EQ(presses[2].x, 50);
    EXPECT_EQ(presses[3].detail, 1u);
    EXPECT_EQ(presses[3].y, 60);
    // The double click sends its own releases; the client sent only two button-up commands.
    EXPECT_EQ(Of(pointer, ButtonRelease).size(), 4u);

    // The wheel both ways.
    Point(MOUSE_WHEEL, 0, 3);
    Point(MOUSE_WHEEL, 0, -3);
    std::vector<unsigned> wheel;
    for (const Event& e : Of(Drain(), ButtonPress))
        wheel.push_back(e.detail);
    // X reports the wheel as buttons, by convention 4 for up and 5 for down. Here +3 gives one
    // press of 5 and -3 one press of 4.
    EXPECT_EQ(wheel, (std::vector<unsigned>{5, 4}));

    // A key down and up with Shift, then text: ASCII, accented Latin and a
    // character that the keyboard map lacks.
    Key(KEY_DOWN, 1, 'K', PO_INPUT_MOD_SHIFT);
    // Starts zeroed so that the ASSERT below fails if no K arrives. Shift may record a press of
    // its own, hence the search by keysym.
    Event k{};
    for (const Event& e : Of(Drain(), KeyPress))
        if (e.keysym == XK_K)
            k = e;
    ASSERT_EQ(k.keysym, static_cast<uint32_t>(XK_K));
    // An X key event carries the modifiers as they were just before it, so Shift must have gone
    // down ahead of K.
    EXPECT_TRUE(k.state & ShiftMask);
    EXPECT_TRUE(m_rec.KeyIsDown(k.detail));
    Key(KEY_UP, 1, 'K', PO_INPUT_MOD_SHIFT);
    // Used only to wait until KEY_UP has acted; the events are not needed.
    Drain();
    EXPECT_FALSE(m_rec.KeyIsDown(k.detail));
    unsigned mask = 0;
    m_rec.Pointer(&x, &y, &mask);
    // Shift must not stay held after the key it came with is released.
    EXPECT_FALSE(mask & ShiftMask);
    m_rec.Clear();
    for (uint16_t ch : {u'O', u'k', u'!', u'\u00e9', u'\u00fc', u'\u4e2d'})
        Key(KEY_CHAR, 0, ch);
    std::string text;
    // Skips presses that yield no printable character, such as a modifier's.
    for (const Event& e : Of(Drain(), KeyPress))
        if (e.ch >= 0x20)
            text += XInputRecorder_Utf8(e.ch);
    // Comparing the whole string also proves the order, and that no character is lost or doubled.
    EXPECT_EQ(text, "Ok!\u00e9\u00fc\u4e2d");
}

} // namespace
