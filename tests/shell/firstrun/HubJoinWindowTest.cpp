// The hub join window against the loopback test hub, through the real chain:
// the stream controller's endpoint sends, the hub's replies come back as
// MQ_HUB_REPLY to the message-queue handler, whose notifications drive the
// window.
#include "FirstRunQt.h"
#include "HubJoinWindow.h"

#include "DlgStreamer.h"
#include "MessageQueueHandler.h"
#include "PoAgentApp.h"
#include "PoHub_PortChecker.h"
#include "PoMessageQueue.h"
#include "PoNet.h"
#include "PoNetCommand.h"
#include "PoNet_Rendezvous.h"
#include "PoNotificationCenter.h"
#include "PoUtils.h"
#include "TestHub.h"
#include "support/WaitFor.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstring>
#include <string>

namespace {

using firstrun::Settings;
using firstrun::WaitWithEvents;

// The hub of the running test, for the endpoint's open link, a lambda without captures that cannot
// reach the fixture. Set in SetUp and cleared in TearDown once the hub has stopped.
testhub::CTestHub* g_hub = nullptr;

// What NetworkCallback does with the hub's acknowledgements.
int hubSink(unsigned short command, void* data, int length, void*)
{
    // A reply must carry at least the 4 bytes of its result code, which are copied out below.
    // Anything shorter, or not from the hub, is dropped.
    if (PoRendezvous_IsHubReply() != 1 || length < 4 || data == nullptr)
        return 0;
    if (command != USER_REGISTER_ACK && command != USER_LOGIN_ACK && command != SERVER_FIND_ACK)
        return 0;
    int32_t result;
    // Copied bytewise, since the data need not be aligned for an int32_t.
    memcpy(&result, data, 4);
    // Both pointer arguments carry plain numbers, the command and the signed result, so there is
    // no memory behind them to keep or free.
    PoMessageQueue_Send(MQ_HUB_REPLY, reinterpret_cast<void*>(static_cast<uintptr_t>(command)),
                        reinterpret_cast<void*>(static_cast<intptr_t>(result)), 0);
    return 0;
}

std::string setting(const char* key)
{
    // The text read belongs to the caller, so it is copied before it is freed. A key that is not
    // set reads as "".
    char* text = PoConf_ReadString(key, "");
    std::string out = text;
    PoUtils_Free(text);
    return out;
}

int checkerVerdict()
{
    // The lock covers the null test and both reads, so the checker cannot be released or replaced
    // between them. Without a checker the answer is -1.
    PoThread_MutexLock(g_hPortCheckerReleaseMutex);
    int v = g_hPortChecker ? PoHub_PortCheckerVerdict(g_hPortChecker) : -1;
    int forced = g_hPortChecker ? g_hPortChecker->bForce.load() : -1;
    PoThread_MutexUnlock(g_hPortCheckerReleaseMutex);
    return forced == 1 ? 10 + v : v;  // 10 or 11 while forced
}

class HubJoin : public ::testing::Test {
protected:
    void SetUp() override
    {
        firstrun::App();
        // The hub comes first because the port checker and the endpoint below both need its port.
        ASSERT_EQ(m_hub.Start(), 0);
        g_hub = &m_hub;
        // The hub is asked about every 200 ms, and counts as reaching us for
        // a minute after its last answer.
        PO_HUB_TIMING timing;
        timing.aliveIntervalMs = 200;
        timing.checkerPassMs = 20;
        PoHub_SetTiming(&timing);
        g_bServerStreamingOff = 0;
        g_bIsStreaming = 0;
        g_bHubLogin = 0;
        g_bHubLogged_in = 0;
        PoHub_PortCheckerReplace("127.0.0.1", m_hub.Port());
        // Tests start from a measured verdict of 1 and compare with it again at their end, so the
        // checker must have reached the hub first.
        ASSERT_TRUE(WaitWithEvents([] { return checkerVerdict() == 1; }, 10000));

        PoServerInfo_Clear(&theApp.m_serverInfo);
        // Two bytes per letter, low byte first. The rest of the array is zero and ends the name.
        uint8_t name[34] = {'M', 0, 'a', 0, 'c', 0};
        PoServerInfo_SetComputerName(&theApp.m_serverInfo, name);
        PO_STREAMER_LINKS links{};
        links.network.open = [](PO_STREAMER_SINK, void*) {
            return PoNetwork_Init(&theApp.m_serverInfo, "127.0.0.1", g_hub->Port(), 1, 0, hubSink, nullptr);
        };
        links.network.release = PoNetwork_Release;
        links.network.disable = PoNetwork_Disable;
        // The links must be in place before Create, which opens the endpoint through them.
        // HasEndpoint below confirms that it did.
        DlgStreamer_SetLinks(links);
        PoMessageQueue_Init(message_queue_handler);
        theApp.m_pStreamer = new CDlgStreamer();
        ASSERT_TRUE(theApp.m_pStreamer.load()->Create());
        ASSERT_TRUE(theApp.m_pStreamer.load()->HasEndpoint());
        // Forgets what arrived during set-up, so the counts in a test cover only its own packets.
        m_hub.ClearPackets();
    }

    void TearDown() override
    {
        // The window goes first, while the streamer and the message queue it works with still
        // exist.
        delete m_window;
        m_window = nullptr;
        PoMessageQueue_Release();
        theApp.m_pStreamer.load()->PostNcDestroy();
        theApp.m_pStreamer = nullptr;
        // A registration by TCP may still be running. It gets time to end before the port checker
        // and the hub go away.
        Support_WaitFor([] { return g_bIsTcpRegisterWorking.load() == 0; });
        PoHub_PortCheckerRelease();
        m_hub.Stop();
        g_hub = nullptr;
        // Delivers the notifications still waiting, so none of them reaches the window of the next
        // test.
        PoNotification_Flush();
        DlgStreamer_SetLinks(PO_STREAMER_LINKS{});
        PoHub_SetTiming(nullptr);
        g_bHubLogin = 0;
        g_bHubLogged_in = 0;
        PoServerInfo_Clear(&theApp.m_serverInfo);
        theApp.m_bFirstStart = 0;
    }

    // The fixture owns the window and deletes it in TearDown, so a test opens at most one.
    HubSettingWindowController* Open()
    {
        m_window = new HubSettingWindowController;
        m_window->prepare();
        m_window->show();
        return m_window;
    }

    // Goes through the button rather than calling the window, so the field checks and the disabled
    // states are tested too.
    void Join(const char* id, const char* pw)
    {
        m_window->idField()->setText(QString::fromUtf8(id));
        m_window->passwordField()->setText(QString::fromUtf8(pw));
        QTest::mouseClick(m_window->joinButton(), Qt::LeftButton);
    }

    // Waits until the window closed (joined) or a result sheet with OK is up.
    bool Settled(int ms)
    {
        // Both ends are accepted, so a test that expects a refusal need not wait out the whole
        // time. False means neither came in time, and callers must then check which of the two it
        // was.
        return WaitWithEvents(
            [&] { return m_window->isHidden() || (!m_window->waiting() && m_window->sheetButton()->isVisible()); },
            ms);
    }

    testhub::CTestHub m_hub;
    Settings m_settings;
    HubSettingWindowController* m_window = nullptr;
};

TEST_F(HubJoin, JoinRegistersTheAccountStoresItAndCloses)
{
    Open();
    EXPECT_EQ(g_bHubSetting.load(), 1);
    EXPECT_EQ(m_window->windowTitle(), QString("Join HUB"));
    firstrun::SavePicture(m_window, "hub_join_window.png");
    // Both texts are exactly 16 bytes, the longest the window accepts, so this also shows that
    // nothing is cut off on the way to the settings, the server info or the hub.
    const char* id = "sixteen-chars-id";
    const char* pw = "sixteen-chars-pw";
    Join(id, pw);
    EXPECT_TRUE(m_window->waiting());
    EXPECT_EQ(m_window->sheetText(), QString("\r\nRegeistering - Please wait a moment."));
    EXPECT_FALSE(m_window->idField()->isEnabled());
    firstrun::SavePicture(m_window, "hub_join_window_waiting.png");
    // A second Join while the hub is asked starts nothing.
    QTest::keyClick(m_window->passwordField(), Qt::Key_Return);

    // The success text is shown for a while before the window closes by itself, so the two are
    // waited for in turn and the picture is taken in between.
    ASSERT_TRUE(WaitWithEvents([&] { return m_window->sheetText().contains("registered"); }, 8000));
    EXPECT_EQ(m_window->sheetText(), QString("\r\nSuccessfully registered."));
    firstrun::SavePicture(m_window, "hub_join_window_joined.png");
    ASSERT_TRUE(WaitWithEvents([&] { return m_window->isHidden(); }, 5000));
    EXPECT_EQ(m_window->result(), QDialog::Accepted);
    EXPECT_EQ(g_bHubSetting.load(), 0);
    EXPECT_EQ(g_bHubLogin.load(), 1);
    EXPECT_EQ(g_bHubLogged_in.load(), 1);
    EXPECT_EQ(PoConf_ReadInt("UseHub", -1), 1);
    EXPECT_EQ(setting("RendevousUserId"), id);
    EXPECT_EQ(setting("RendevousUserPw"), pw);
    // The password reads back through the settings but must not stand in the preference file: it
    // belongs in the secrets file.
    EXPECT_EQ(m_settings.PlistText().find(pw), std::string::npos);
    EXPECT_STREQ(theApp.m_serverInfo.userId, id);
    EXPECT_STREQ(theApp.m_serverInfo.userPw, pw);
    EXPECT_TRUE(m_hub.HasAccount(id));
    EXPECT_EQ(m_hub.Password(id), pw);
    // One registration in all: the Return key pressed during the wait sent no second one.
    EXPECT_EQ(m_hub.Count(USER_REGISTER), 1);
    EXPECT_EQ(m_hub.Count(USER_LOGIN), 0);
    EXPECT_EQ(checkerVerdict(), 1);  // the first attempt answered: no TCP override
}

TEST_F(HubJoin, AnExistingAccountIsJoinedOnlyWhenItsPasswordLogsIn)
{
    // The account exists before the window asks, so registering is refused and the window goes on
    // to a login with the same name and password. Each attempt therefore costs one USER_REGISTER
    // and one USER_LOGIN, and two attempts give two of each.
    m_hub.AddAccount("alice", "right-password");
    Open();
    Join("alice", "wrong-password");
    ASSERT_TRUE(Settled(12000));
    EXPECT_FALSE(m_window->isHidden());
    EXPECT_EQ(m_window->sheetText(), QString("\r\nPassword do not match."));
    EXPECT_EQ(g_bHubLogged_in.load(), 0);
    EXPECT_EQ(setting("RendevousUserPw"), "");  // the refused password is forgotten
    EXPECT_EQ(m_hub.Count(USER_REGISTER), 1);
    EXPECT_EQ(m_hub.Count(USER_LOGIN), 1);

    QTest::mouseClick(m_window->sheetButton(), Qt::LeftButton);
    // The window stays open after a refusal, and closing the sheet gives the form back for the
    // second attempt.
    EXPECT_FALSE(m_window->sheetShown());
    Join("alice", "right-password");
    ASSERT_TRUE(WaitWithEvents([&] { return m_window->isHidden(); }, 12000)) << m_window->sheetText().toStdString();
    EXPECT_EQ(m_window->result(), QDialog::Accepted);
    EXPECT_EQ(m_window->sheetText(), QString("\r\nSuccessfully logged in."));
    EXPECT_EQ(g_bHubLogged_in.load(), 1);
    EXPECT_EQ(PoConf_ReadInt("UseHub", -1), 1);
    EXPECT_EQ(setting("RendevousUserId"), "alice");
    EXPECT_EQ(setting("RendevousUserPw"), "right-password");
    EXPECT_EQ(m_hub.Password("alice"), "right-password");
    EXPECT_EQ(m_hub.Count(USER_REGISTER), 2);  // one per attempt
    EXPECT_EQ(m_hub.Count(USER_LOGIN), 2);
}

TEST_F(HubJoin, NoAnswerByUdpFallsOverToTcp)
{
    m_hub.SetUdpReplies(false);  // the hub hears us but its datagrams never come
    Open();
    Join("bob", "bob-password");
    // The last argument picks the transport, 0 for UDP and 1 for TCP, here and in the counts
    // below. This wait proves that the datagram did arrive and only the answer is missing.
    ASSERT_TRUE(m_hub.WaitFor(USER_REGISTER, 1, 3000, 0));
    ASSERT_TRUE(WaitWithEvents([&] { return m_window->isHidden(); }, 15000)) << m_window->sheetText().toStdString();
    EXPECT_EQ(m_window->result(), QDialog::Accepted);
    // The datagram reached the hub, which made the account, so the same
    // command by TCP finds it: the login then goes by TCP straight away.
    EXPECT_EQ(m_hub.Count(USER_REGISTER, 0), 1);
    EXPECT_EQ(m_hub.Count(USER_REGISTER, 1), 1);
    EXPECT_EQ(m_hub.Count(USER_LOGIN, 0), 0);
    EXPECT_EQ(m_hub.Count(USER_LOGIN, 1), 1);
    EXPECT_EQ(m_window->sheetText(), QString("\r\nSuccessfully logged in."));
    EXPECT_EQ(m_hub.Password("bob"), "bob-password");
    EXPECT_EQ(g_bHubLogged_in.load(), 1);
    // A TCP override left on would read as 10 or 11 here.
    EXPECT_EQ(checkerVerdict(), 1);  // back to the measured verdict
}

TEST_F(HubJoin, NoHubAnswerAtAllFailsWithTheTextAndKeepsHubUseOn)
{
    // Stopped after SetUp has measured the verdict, so the window still takes the hub for
    // reachable and tries both transports.
    m_hub.Stop();
    Open();
    Join("carol", "carol-password");
    uint64_t started = PoClock_NowMs();
    ASSERT_TRUE(Settled(20000));
    // Slightly less than the full 10 s is asked for, because the clock is read only after the
    // click.
    EXPECT_GE(PoClock_NowMs() - started, 9000u);  // two waits of 5 s
    EXPECT_FALSE(m_window->isHidden());
    EXPECT_EQ(m_window->sheetText(), QString("\r\nLogin failed to HUB server"));
    firstrun::SavePicture(m_window, "hub_join_window_failed.png");
    EXPECT_EQ(g_bHubLogged_in.load(), 0);
    // The wish to use the hub and the state of being logged in are kept apart: the failure clears
    // only the second, so a later login remains possible.
    EXPECT_EQ(g_bHubLogin.load(), 1);
    EXPECT_EQ(PoConf_ReadInt("UseHub", -1), 1);
    EXPECT_EQ(checkerVerdict(), 1);
    // OK: the form is usable again.
    QTest::mouseClick(m_window->sheetButton(), Qt::LeftButton);
    EXPECT_FALSE(m_window->sheetShown());
    EXPECT_TRUE(m_window->joinButton()->isEnabled());
}

TEST_F(HubJoin, FailedChecksSendNothingAndEmptyTheirField)
{
    struct Case {
        const char* id;
        const char* pw;
        const char* message;
        // Whether the check itself empties the field. A refused text that is too long is removed,
        // while the other field keeps what was typed.
        bool idEmptied, pwEmptied;
    };
    const Case cases[] = {
        {"", "pw", "ID is required.", false, false},
        {"seventeen-chars-x", "pw", "User ID is too long (max 16 character).", true, false},
        {"fifteen-chars-x\xC3\xA9", "pw", "User ID is too long (max 16 character).", true, false},  // 17 bytes
        {"dave", "", "User password is required.", false, false},
        {"dave", "seventeen-chars-x", "User password is too long (max 16 character).", false, true},
    };
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Join(c.id, c.pw);
        EXPECT_FALSE(m_window->waiting());
        EXPECT_TRUE(m_window->sheetShown());
        EXPECT_EQ(m_window->sheetText(), QString(c.message));
        // A field is also empty when the case left it so, hence the second half of the condition.
        EXPECT_EQ(m_window->idField()->text().isEmpty(), c.idEmptied || !*c.id);
        EXPECT_EQ(m_window->passwordField()->text().isEmpty(), c.pwEmptied || !*c.pw);
        // Closes the sheet by key, so the next case starts from a usable form.
        QTest::keyClick(m_window, Qt::Key_Return);  // OK
        EXPECT_FALSE(m_window->sheetShown());
    }
    // Gives a packet sent by mistake time to reach the hub before the count is taken as zero.
    PoTime_Delay(300);
    QCoreApplication::processEvents();
    EXPECT_EQ(m_hub.Count(USER_REGISTER), 0);
    EXPECT_TRUE(Settings::Absent("UseHub"));
    EXPECT_EQ(setting("RendevousUserId"), "");
    EXPECT_EQ(g_bHubLogin.load(), 0);
}

TEST_F(HubJoin, SkipStoresNothingAndTheWindowShowsOnlyOnAFirstStart)
{
    theApp.m_bFirstStart = 0;
    bool shown = false;
    // The timer fires inside the modal loop if one is started, otherwise in processEvents below.
    // That call must stay: it uses up the timer before the second half opens a window the timer
    // would see.
    QTimer::singleShot(0, [&] { shown = QApplication::activeModalWidget() != nullptr; });
    HubJoinWindow_Run();
    QCoreApplication::processEvents();
    EXPECT_FALSE(shown);

    theApp.m_bFirstStart = 1;
    // HubJoinWindow_Run returns only when the window closes, so the window has to be worked from a
    // timer set beforehand.
    QTimer::singleShot(0, [&] {
        auto* window = dynamic_cast<HubSettingWindowController*>(QApplication::activeModalWidget());
        ASSERT_NE(window, nullptr);
        shown = true;
        EXPECT_EQ(g_bHubSetting.load(), 1);
        // Filled in before Skip, so the empty settings below show that typed text is thrown away
        // and not just that there was none.
        window->idField()->setText("erin");
        window->passwordField()->setText("erin-password");
        QTest::mouseClick(window->skipButton(), Qt::LeftButton);
    });
    HubJoinWindow_Run();
    EXPECT_TRUE(shown);
    EXPECT_EQ(g_bHubSetting.load(), 0);
    PoTime_Delay(300);
    EXPECT_EQ(m_hub.Count(USER_REGISTER), 0);
    EXPECT_TRUE(Settings::Absent("UseHub"));
    EXPECT_EQ(setting("RendevousUserId"), "");
    EXPECT_EQ(setting("RendevousUserPw"), "");
    EXPECT_EQ(theApp.m_serverInfo.userId[0], 0);
}

} // namespace
