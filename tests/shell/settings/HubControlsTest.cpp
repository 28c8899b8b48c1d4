// The hub box against the test hub, with the engine serving in-process and
// the shell's message-queue handler turning replies into notifications.
#include <QLineEdit>
#include <QPushButton>
#include <cstring>

#include "DlgStreamer.h"
#include "DlgStreamerLinks.h"
#include "HubAccountControls.h"
#include "MessageQueueHandler.h"
#include "PoHub_PortChecker.h"
#include "PoMessageQueue.h"
#include "PoNetCommand.h"
#include "PoSessionIntake.h"
#include "PoShellLink.h"
#include "PrefGeneralPane.h"
#include "SettingsFixture.h"
#include "TestHub.h"
#include "support/FreePort.h"

// The server record as the handlers leave it, read under its lock.
POSERVERINFO_TAG serverRecord()
{
    // The return value is copied before the guard is destroyed, so the caller gets one whole
    // snapshot and can compare its fields without holding the lock.
    std::lock_guard<std::mutex> hold(PoAgent_ServerInfoLock());
    return theApp.m_serverInfo;
}

class HubControlsTest : public SettingsTest {
protected:
    void SetUp() override
    {
        SettingsTest::SetUp();
        ASSERT_EQ(m_hub.Start(), 0);
        PoConf_WriteString("HubHost", "127.0.0.1");
        PoConf_WriteInt("HubPort", m_hub.Port());
        PoConf_WriteString("ReachabilityHost", "127.0.0.1");  // no name lookups
        PoConf_WriteInt("FirstStartAfterInstall", 0);
        PoConf_WriteInt("InitialStatus", 0);
        PoConf_WriteString("SecurityCode", "secret12");
        PoConf_WriteInt("ServerPort", Support_FreeLoopbackPort());
        PoConf_WriteInt("ShowInLan", 0);
        PoConf_WriteInt("AutoPortforward", 0);
        PoConf_WriteInt("UseHub", 0);
        PoConf_WriteString("ComputerName", "Desk");
        PO_SHELL_LINK link = PoShell_GetLink();
        link.messageQueueHandler = message_queue_handler;
        PoShell_SetLink(link);
        ASSERT_EQ(theApp.InitInstance(), 1);
        ASSERT_NE(theApp.m_pStreamer, nullptr);
        ASSERT_TRUE(Settings_WaitFor([] { return theApp.m_pStreamer.load()->HasEndpoint(); }));
        m_win = open();
        m_box = m_win->generalPane()->hubControls();
    }
    void TearDown() override
    {
        SettingsTest::TearDown();
        if (theApp.m_pStreamer != nullptr) {
            theApp.ExitInstance();
            PoNet_IPCheckerClose();
            PoMessageQueue_Release();
            theApp.m_pStreamer.load()->PostNcDestroy();
            theApp.m_pStreamer = nullptr;
        }
        PoHub_PortCheckerRelease();
        PoIntake_SetTarget(PO_INTAKE_TARGET{});
        DlgStreamer_SetLinks(PO_STREAMER_LINKS{});
        m_hub.Stop();
    }
    void enter(const char* id, const char* pw)
    {
        m_box->userIdField()->setText(id);
        m_box->passwordField()->setText(pw);
    }
    bool sheetSays(const char* text, int ms = 10000)
    {
        return Settings_WaitFor([&] { return Settings_SheetText(m_win) == text; }, ms);
    }
    void dismiss() { m_win->currentSheet()->okButton()->click(); }

    testhub::CTestHub m_hub;
    // Borrowed from the fixture's m_window, as m_box is from the window's pane; neither is deleted
    // here.
    PreferenceWindowController* m_win = nullptr;
    HubAccountControls* m_box = nullptr;
};

TEST_F(HubControlsTest, AccountChecksComeBeforeAnything)
{
    // The alert clears only the field it complains about. The long strings have 17 characters, one
    // over the limit of 16.
    struct Case {
        const char* id;
        const char* pw;
        const char* alert;
        bool idCleared, pwCleared;
    } cases[] = {
        {"", "pw", "ID is required.", true, false},
        {"abcdefghijklmnopq", "pw", "User ID is too long (max 16 character).", true, false},
        {"alice", "", "User password is required.", false, true},
        {"alice", "abcdefghijklmnopq", "User password is too long (max 16 character).", false, true},
    };
    for (const Case& c : cases) {
        enter(c.id, c.pw);
        m_box->loginButton()->click();
        // No wait is needed: the alert is up by the time click() returns.
        EXPECT_EQ(Settings_SheetText(m_win), c.alert);
        // A field is expected empty if it was cleared or had nothing in it to begin with. In the
        // second row the id is cleared, while "pw" must still be there.
        EXPECT_EQ(m_box->userIdField()->text().isEmpty(), c.idCleared || c.id[0] == 0) << c.alert;
        EXPECT_EQ(m_box->passwordField()->text().isEmpty(), c.pwCleared || c.pw[0] == 0) << c.alert;
        EXPECT_EQ(g_bHubLogin.load(), 0);
        dismiss();
    }
    // Gives a login sent by mistake time to arrive before the count is taken.
    Settings_Spin(200);
    EXPECT_EQ(m_hub.Count(USER_LOGIN), 0);
}

TEST_F(HubControlsTest, UseThenNotUse)
{
    // Both strings have exactly 16 characters, the longest the box accepts, so a buffer one
    // character short would show up in the comparisons below.
    m_hub.AddAccount("alice16charsxxxx", "pw16charsxxxxxxx");
    enter("alice16charsxxxx", "pw16charsxxxxxxx");
    m_box->loginButton()->click();
    EXPECT_EQ(Settings_SheetText(m_win), "\r\nApplying - Please wait a moment.");
    ASSERT_TRUE(sheetSays("\r\nSuccessfully logged in."));
    EXPECT_EQ(m_box->loginButton()->text(), "Not use");
    EXPECT_FALSE(m_box->userIdField()->isEnabled());
    EXPECT_FALSE(m_box->registerButton()->isEnabled());
    // The fallback -5 is neither 0 nor 1, so a key that was never written fails the check too.
    EXPECT_EQ(PoConf_ReadInt("UseHub", -5), 1);
    EXPECT_STREQ(serverRecord().userId, "alice16charsxxxx");
    EXPECT_EQ(m_hub.Count(USER_LOGIN, 1), 0);  // answered by UDP: no TCP attempt
    dismiss();

    // Drops the login traffic, so that Packets() below holds only what arrived from here on.
    m_hub.ClearPackets();
    m_box->loginButton()->click();
    ASSERT_TRUE(sheetSays("\r\nSuccessfully logged out."));
    EXPECT_EQ(m_box->loginButton()->text(), "Use");
    EXPECT_TRUE(m_box->userIdField()->isEnabled());
    EXPECT_EQ(m_box->userIdField()->text(), "alice16charsxxxx");
    EXPECT_TRUE(m_box->passwordField()->text().isEmpty());
    EXPECT_EQ(PoConf_ReadInt("UseHub", -5), 0);
    char* stored = PoConf_ReadString("RendevousUserPw", "");
    EXPECT_STREQ(stored, "");
    PoUtils_Free(stored);
    // The record keeps the id and an all-zero password; the hub client
    // sends no registration for an account without a password, so none
    // with the old one reaches the hub afterwards.
    POSERVERINFO_TAG now = serverRecord();
    EXPECT_STREQ(now.userId, "alice16charsxxxx");
    // Checks the whole array, not just the first byte, so the tail of the old password can't stay
    // behind a terminator.
    for (char c : now.userPw)
        EXPECT_EQ(c, 0);
    Settings_Spin(1000);
    for (const testhub::Packet& p : m_hub.Packets()) {
        // The comparison reads payload bytes 17 to 32; the size check keeps it inside the packet,
        // and shorter payloads are passed over.
        if (p.command == SERVER_REGISTER && p.payload.size() >= 34) {
            EXPECT_NE(memcmp(p.payload.data() + 17, "pw16charsxxxxxxx", 16), 0);
        }
    }
}

TEST_F(HubControlsTest, CreateWithAKnownIdIsRefused)
{
    m_hub.AddAccount("bob", "first");
    enter("bob", "second");
    m_box->registerButton()->click();
    EXPECT_EQ(Settings_SheetText(m_win), "\r\nRegeistering - Please wait a moment.");
    ASSERT_TRUE(sheetSays("\r\nID already registered. please use another ID."));
    // Unlike the input checks, a refusal by the hub empties both fields.
    EXPECT_TRUE(m_box->userIdField()->text().isEmpty());
    EXPECT_TRUE(m_box->passwordField()->text().isEmpty());
    EXPECT_EQ(m_box->loginButton()->text(), "Use");
    EXPECT_EQ(g_bHubLogin.load(), 0);
    EXPECT_EQ(PoConf_ReadInt("UseHub", -5), 0);
    dismiss();

    // The same box must take a new id right after the refusal. Registering also puts the account
    // to use, so no separate login follows.
    enter("carol", "pass");
    m_box->registerButton()->click();
    ASSERT_TRUE(sheetSays("\r\nSuccessfully registered."));
    EXPECT_TRUE(m_hub.HasAccount("carol"));
    EXPECT_EQ(m_box->loginButton()->text(), "Not use");
}

TEST_F(HubControlsTest, SilentUdpFallsOverToTcp)
{
    m_hub.AddAccount("dave", "pw");
    m_hub.SetUdpReplies(false);
    enter("dave", "pw");
    m_box->loginButton()->click();
    // The last argument picks the transport: 0 for UDP, 1 for TCP, as in Count.
    ASSERT_TRUE(m_hub.WaitFor(USER_LOGIN, 1, 5000, 0));
    // Stops two seconds short of the reply wait, when the box must still be waiting on UDP and no
    // TCP login may have gone out.
    Settings_Spin(HubAccountControls::kReplyWaitMs - 2000);
    EXPECT_EQ(m_hub.Count(USER_LOGIN, 1), 0);
    EXPECT_EQ(Settings_SheetText(m_win), "\r\nApplying - Please wait a moment.");
    ASSERT_TRUE(sheetSays("\r\nSuccessfully logged in.", 15000));
    EXPECT_GE(m_hub.Count(USER_LOGIN, 1), 1);
    EXPECT_FALSE(m_box->isWaiting());
    EXPECT_EQ(m_box->loginButton()->text(), "Not use");
}

TEST_F(HubControlsTest, NoAnswerAtAllEndsWithTheFailureText)
{
    m_hub.Stop();
    enter("erin", "pw");
    m_box->loginButton()->click();
    // The limit covers two full reply waits, one for UDP and one for TCP, plus eight seconds of
    // slack.
    ASSERT_TRUE(sheetSays("\r\nLogin failed to HUB server", 2 * HubAccountControls::kReplyWaitMs + 8000));
    // Hub use stays on (the next start logs in again), and the box says so.
    EXPECT_EQ(g_bHubLogin.load(), 1);
    EXPECT_EQ(m_box->loginButton()->text(), "Not use");
    EXPECT_TRUE(m_win->currentSheet()->okButton()->isVisible());
}
