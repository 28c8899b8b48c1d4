// The message bubble: the text of every tray kind, a new text in place,
// closing by message 1492, and where it hangs.
#include "AppController.h"
#include "MessageQueueHandler.h"
#include "PoMessageQueue.h"
#include "PoNotificationCenter.h"
#include "ShellTestApp.h"
#include "TrayBubble.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include <cstring>

namespace {

void trayMessage(int kind, const char* address)
{
    message_queue_handler(MQ_TRAY_MESSAGE, reinterpret_cast<void*>(static_cast<intptr_t>(kind)),
                          const_cast<char*>(address));
}

class TrayBubbleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ShellTestApp();
        m_controller.registerObservers();
    }
    void TearDown() override { PoNotification_Flush(); }

    bool bubbleShows(const QString& text)
    {
        return ShellWaitFor([&] { return m_controller.bubble() && m_controller.bubble()->IsOpen() &&
                                         m_controller.bubble()->Text() == text; });
    }

    QApplication& m_app = ShellTestApp();  // before the controller
    AppController m_controller;
};

TEST_F(TrayBubbleTest, EveryTrayKindShowsItsTextAndNewTextsReplaceItInPlace)
{
    struct Case {
        int kind;
        const char* address;
        const char* text;
    } cases[] = {
        {TRAY_KIND_STARTED, nullptr, "RavlonMac has been started."},
        {TRAY_KIND_REMOTE_CONTROLLED, "192.168.1.20", "This computer is remote controlled from\n192.168.1.20."},
        {TRAY_KIND_NETWORK_DOWN, nullptr, "Network connection is down."},
        {TRAY_KIND_IP_CHANGED, "10.0.0.7", "IP address has been changed.\n(IP address:10.0.0.7)"},
    };
    QPoint first;
    for (const Case& c : cases) {
        trayMessage(c.kind, c.address);
        ASSERT_TRUE(bubbleShows(c.text)) << c.kind;
        if (c.kind == TRAY_KIND_STARTED)
            first = m_controller.bubble()->pos();
        // The open bubble keeps its place whatever the text.
        EXPECT_EQ(m_controller.bubble()->pos(), first) << c.kind;
    }
    // Kinds that need an address do nothing without one, and unknown kinds
    // do nothing: the last text stays.
    trayMessage(TRAY_KIND_REMOTE_CONTROLLED, nullptr);
    trayMessage(7, "1.2.3.4");
    trayMessage(TRAY_KIND_STARTED, nullptr);
    ASSERT_TRUE(bubbleShows("RavlonMac has been started."));
}

TEST_F(TrayBubbleTest, MessageCloseTrayClosesItAndTheNextMessageOpensANewOne)
{
    trayMessage(TRAY_KIND_STARTED, nullptr);
    ASSERT_TRUE(bubbleShows("RavlonMac has been started."));
    message_queue_handler(MQ_CLOSE_TRAY_MESSAGE, nullptr, nullptr);
    EXPECT_TRUE(ShellWaitFor([&] { return !m_controller.bubble()->IsOpen(); }));
    // Closing or re-placing a closed bubble changes nothing.
    message_queue_handler(MQ_CLOSE_TRAY_MESSAGE, nullptr, nullptr);
    m_controller.updateTrayCoordinate();
    EXPECT_FALSE(m_controller.bubble()->IsOpen());
    trayMessage(TRAY_KIND_NETWORK_DOWN, nullptr);
    EXPECT_TRUE(bubbleShows("Network connection is down."));
    // An empty text closes it too.
    m_controller.showTrayMessage("");
    EXPECT_FALSE(m_controller.bubble()->IsOpen());
}

TEST_F(TrayBubbleTest, WithoutTrayGeometryItHangsCentredBelowTheFixedAnchor)
{
    m_controller.showTrayMessage("RavlonMac has been started.");
    ASSERT_TRUE(bubbleShows("RavlonMac has been started."));
    QRect screen = QGuiApplication::primaryScreen()->geometry();
    QRect frame = m_controller.bubble()->geometry();
    EXPECT_NEAR(frame.center().x(), screen.left() + 155, 1);
    EXPECT_EQ(frame.top(), screen.top() + 4 + 5);
    EXPECT_TRUE(m_controller.bubble()->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(m_controller.bubble()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(m_controller.bubble()->testAttribute(Qt::WA_TranslucentBackground));
}

TEST(TrayBubblePlacement, FollowsTheIconAndStaysOnTheScreen)
{
    const QRect screen(0, 0, 1280, 800);
    const QSize size(200, 40);
    struct Case {
        QRect icon;
        QPoint topLeft;
    } cases[] = {
        {QRect(), QPoint(55, 9)},                     // no geometry: the fixed anchor
        {QRect(600, 0, 22, 22), QPoint(510, 27)},     // top: centred below the icon
        {QRect(1257, 1, 22, 22), QPoint(1080, 28)},   // at the right edge: kept on the screen
        {QRect(600, 776, 22, 24), QPoint(510, 731)},  // bottom panel: above the icon
        {QRect(0, 0, 22, 22), QPoint(0, 27)},         // left edge
    };
    for (const Case& c : cases)
        EXPECT_EQ(CTrayBubble::Placement(screen, c.icon, size), c.topLeft) << c.icon.x() << "," << c.icon.y();
}

} // namespace
