// The window itself and its General pane.
#include <QAction>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolBar>
#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

#include "AudioDriverWindow.h"
#include "BroadcastSocket.h"
#include "HubAccountControls.h"
#include "Markers.h"
#include "PoNet.h"
#include "PoUtils.h"
#include "PrefGeneralPane.h"
#include "PrefNotifications.h"
#include "SettingsFixture.h"
#include "support/NetNamespace.h"
#include "support/PulseServer.h"

namespace {

// Writes the name into the record as 16-bit units, low byte first: "O" (0x4F) becomes the bytes 4F
// 00. At most 16 units are written, which fills bytes 0 to 31, and a name of full length gets no
// terminating zero. Readers must therefore stop at 16 units as well as at a zero.
void setRecordName(const char16_t* name)
{
    // Cleared first so that a short name is followed by zero units and not by the rest of a longer
    // one.
    memset(theApp.m_serverInfo.computerName, 0, sizeof(theApp.m_serverInfo.computerName));
    for (size_t i = 0; name[i] != 0 && i < 16; i++) {
        theApp.m_serverInfo.computerName[2 * i] = static_cast<uint8_t>(name[i] & 0xFF);
        theApp.m_serverInfo.computerName[2 * i + 1] = static_cast<uint8_t>(name[i] >> 8);
    }
}

} // namespace

TEST_F(SettingsTest, ToolBarPanesAndTheRememberedPane)
{
    PreferenceWindowController* window = open();
    QStringList labels;
    for (QAction* action : window->toolBar()->actions()) {
        labels << action->text();
        EXPECT_TRUE(action->isCheckable());
        EXPECT_FALSE(action->icon().isNull());
    }
    EXPECT_EQ(labels, QStringList({"General", "Advanced", "Multimedia", "About"}));
    // No remembered pane: General.
    EXPECT_EQ(window->selectedIdentifier(), "TOOLBAR_GENERAL");
    EXPECT_EQ(window->windowTitle(), "General");

    // Index 3 is About, by the label order just checked. Triggering the action takes the same path
    // as a click on the tool bar.
    window->toolBar()->actions()[3]->trigger();
    EXPECT_EQ(window->selectedIdentifier(), "TOOLBAR_INFO");
    EXPECT_EQ(window->windowTitle(), "About");
    QRect frame = window->geometry();
    window->setPrefView("TOOLBAR_INFO");  // the pane already shown: nothing moves
    EXPECT_EQ(window->geometry(), frame);

    // Escape closes; a new start opens on About again.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // sendEvent delivers at once and does not take ownership, so the event can live on the stack
    // and the window can be checked on the next line.
    QCoreApplication::sendEvent(window, &escape);
    EXPECT_FALSE(window->isVisible());
    closeWindow();
    m_prefs.reopen();
    window = open();
    EXPECT_EQ(window->selectedIdentifier(), "TOOLBAR_INFO");
    EXPECT_EQ(window->windowTitle(), "About");

    // Anything else stored means General.
    PoConf_WriteString("SelectedPrefView", "TOOLBAR_NONSENSE");
    // The odd value is written while the About pane is still showing. If closing stored the
    // current pane again, the next window would open on About and the check below would fail.
    closeWindow();
    window = open();
    EXPECT_EQ(window->selectedIdentifier(), "TOOLBAR_GENERAL");
}

TEST_F(SettingsTest, GeneralPaneTextsAndPicture)
{
    // The name and the code are put in place before open(), because the pane fills its fields when
    // the window is created.
    setRecordName(u"Office");
    PoConf_WriteString("SecurityCode", "secret-code-1");
    PreferenceWindowController* window = open();
    PrefGeneralPane* pane = window->generalPane();
    EXPECT_EQ(pane->computerNameField()->text(), "Office");  // no trailing zero units
    EXPECT_EQ(pane->computerNameApplyButton()->text(), "Apply");
    EXPECT_EQ(pane->showInLanButton()->text(), "Allow this computer to be automatically discovered");
    EXPECT_EQ(pane->autoMuteButton()->text(), "Automatically redirect the all sound to Ravlon when remotely connecting");
    EXPECT_EQ(pane->autoStartButton()->text(), "Automatically start with computer power on");
    // This test stores none of the three switches, so these are their starting states: discovery
    // off, sound redirection and automatic start on. The click tests further down depend on them,
    // since a first click only reverses the state.
    EXPECT_FALSE(pane->showInLanButton()->isChecked());
    EXPECT_TRUE(pane->autoMuteButton()->isChecked());
    EXPECT_TRUE(pane->autoStartButton()->isChecked());
    EXPECT_EQ(pane->securityCodeField()->text(), "secret-code-1");
    EXPECT_EQ(pane->securityCodeField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(pane->hubControls()->passwordField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(pane->hubControls()->title(), "Use HUB");
    EXPECT_EQ(pane->hubControls()->loginButton()->text(), "Use");
    EXPECT_EQ(pane->hubControls()->registerButton()->text(), "Create ID");
    window->resize(window->sizeHint());
    Settings_Spin(50);
    Settings_SavePicture(window, "pane-general");
}

TEST_F(SettingsTest, ComputerNameChecksAndResult)
{
    answer(PO_NOTIFY_CHANGE_COMPUTER_NAME, PO_NOTIFY_CHANGE_COMPUTER_NAME_DID_END, "\r\nComputer name has successfully changed.");
    PreferenceWindowController* window = open();
    PrefGeneralPane* pane = window->generalPane();

    // Counted in UTF-16 units: the name travels as 16 of them, so the bytes
    // it takes as UTF-8 do not matter.
    struct Case {
        QString text;
        const char* alert;  // NULL: accepted and posted
    } cases[] = {
        {"", "Computer name field is empty."},
        {"abcdefghijklmnopq", "Computer name is too long (max 16 character)."},
        {QString::fromUtf8("Wohnzimmer-B\xC3\xBCro12"), "Computer name is too long (max 16 character)."},  // 17 units
        {QString::fromUtf8("abcdefghijklmno\xF0\x9F\x98\x80"), "Computer name is too long (max 16 character)."},  // 15 + 2 units
        {"abcdefghijklmnop", nullptr},
        {QString::fromUtf8("Wohnzimmer-B\xC3\xBCro1"), nullptr},  // 16 units, 17 bytes
        {QString::fromUtf8("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"), nullptr},  // 6 units, 18 bytes
    };
    for (const Case& c : cases) {
        std::string posted = "ChangeComputerName|" + c.text.toStdString();
        pane->computerNameField()->setText(c.text);
        pane->setComputerName();
        if (c.alert != nullptr) {
            EXPECT_EQ(Settings_SheetText(window), c.alert) << posted;
            EXPECT_TRUE(pane->computerNameField()->text().isEmpty()) << posted;
            EXPECT_FALSE(wasPosted(posted)) << posted;
            window->currentSheet()->okButton()->click();
            continue;
        }
        EXPECT_EQ(Settings_SheetText(window), "\r\nApplying - Please wait a moment.") << posted;
        EXPECT_TRUE(window->currentSheet()->isBusy());
        EXPECT_FALSE(window->currentSheet()->okButton()->isVisible());
        ASSERT_TRUE(Settings_WaitFor([&] { return Settings_SheetText(window) == "\r\nComputer name has successfully changed."; }))
            << posted;
        EXPECT_TRUE(wasPosted(posted)) << posted;
        EXPECT_TRUE(window->currentSheet()->okButton()->isVisible());
        EXPECT_EQ(pane->computerNameField()->text(), c.text);
        window->currentSheet()->okButton()->click();
    }
}

TEST_F(SettingsTest, ComputerNameQuestionEndsWhenTheHubIsSilent)
{
    // Nobody answers: after 10 s the failure, and the waiting name is gone.
    PoConf_WriteString("ComputerNameTmp", "Pending");
    PreferenceWindowController* window = open();
    PrefGeneralPane* pane = window->generalPane();
    pane->computerNameField()->setText("Pending");
    pane->setComputerName();
    // Runs the event loop until two seconds before the limit, to show that the pane does not give
    // up early.
    Settings_Spin(PrefGeneralPane::kNameQuestionTimeoutMs - 2000);
    EXPECT_EQ(Settings_SheetText(window), "\r\nApplying - Please wait a moment.");
    // About two seconds are left by now. The wait of up to 10 seconds only allows for a slow
    // machine.
    ASSERT_TRUE(Settings_WaitFor([&] { return Settings_SheetText(window) == "\r\nLogin failed to HUB server"; }, 10000));
    // A waiting name was stored at the start, so a null here shows that the time-out removed it.
    EXPECT_EQ(PoConf_GetComputerNameTmp(), nullptr);
    // A late answer does not overwrite the result.
    PoNotification_Post(PO_NOTIFY_CHANGE_COMPUTER_NAME_DID_END, "\r\nComputer name has successfully changed.");
    // The late answer needs time to be delivered. Without this pause the check below would pass
    // before the answer had arrived.
    Settings_Spin(1500);
    EXPECT_EQ(Settings_SheetText(window), "\r\nLogin failed to HUB server");
}

TEST_F(SettingsTest, SecurityCodeChecks)
{
    answer(PO_NOTIFY_CHANGE_SECURITY_CODE, PO_NOTIFY_CHANGE_SECURITY_CODE_DID_END, "\r\nSecurity code has been successfully changed.");
    PreferenceWindowController* window = open();
    PrefGeneralPane* pane = window->generalPane();
    // Lengths 7 and 17 lie just outside the allowed range, 8 and 16 just inside. The refusals come
    // from the pane itself, the success text from the answer set up above.
    struct Case {
        const char* code;
        const char* result;
    } cases[] = {
        {"", "Security Code field is empty."},
        {"1234567", "Security code is too short."},
        {"12345678", "\r\nSecurity code has been successfully changed."},
        {"1234567890123456", "\r\nSecurity code has been successfully changed."},
        {"12345678901234567", "Security code is too long (max 16 character)."},
    };
    for (const Case& c : cases) {
        pane->securityCodeField()->setText(c.code);
        pane->setSecurityCode();
        ASSERT_TRUE(Settings_WaitFor([&] { return Settings_SheetText(window) == c.result; })) << c.code;
        // The success text begins with a carriage return and the refusals do not, so the first
        // character tells which kind of row this is. "1234567" must be cleared and never posted,
        // while "12345678" stays in the field and is posted.
        bool accepted = c.result[0] == '\r';
        EXPECT_EQ(pane->securityCodeField()->text().isEmpty(), !accepted) << c.code;
        // Each row has its own code, so a post left over from an earlier row cannot satisfy this
        // check.
        EXPECT_EQ(wasPosted(std::string("ChangeSecurityCode|") + c.code), accepted) << c.code;
        window->currentSheet()->okButton()->click();
    }
}

TEST_F(SettingsTest, StartWithComputerMarker)
{
    PreferenceWindowController* window = open();
    PrefGeneralPane* pane = window->generalPane();
    PoMarker_Remove(PO_MARKER_NO_AUTO_START);
    pane->autoStartButton()->click();
    EXPECT_EQ(PoConf_ReadInt("AutoStartAtWindowStart", -5), 0);
    EXPECT_EQ(g_bAutoStart.load(), 0);
    EXPECT_EQ(PoMarker_Exists(PO_MARKER_NO_AUTO_START), 1);
    EXPECT_FALSE(pane->autoStartButton()->isChecked());
    pane->autoStartButton()->click();
    EXPECT_EQ(PoConf_ReadInt("AutoStartAtWindowStart", -5), 1);
    EXPECT_EQ(PoMarker_Exists(PO_MARKER_NO_AUTO_START), 0);
}

TEST_F(SettingsTest, SoundRedirectionSwitchedOnChecksTheLoopbackAndAsks)
{
    unsetenv("PULSE_SERVER");
    enum Answer { NONE, NO, YES };
    struct Case {
        bool monitor;   // the sound server's default output has one
        Answer answer;  // to the install question
        bool on;        // sound redirection afterwards
    } cases[] = {
        {true, NONE, true},    // found: no question, it stays on
        {false, NO, false},    // "No" switches it off again
        {false, YES, false},   // "Yes": the check window says what to install, and its failure switches it off
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("monitor ") + (c.monitor ? "yes" : "no") + ", answer " + std::to_string(c.answer));
        CPulseServer pulse(c.monitor);
        if (!pulse.Start())
            GTEST_SKIP() << "no PulseAudio server could be started";
        g_bAutoMute = 0;
        PreferenceWindowController* window = open();
        PrefGeneralPane* pane = window->generalPane();
        ASSERT_FALSE(pane->autoMuteButton()->isChecked());

        pane->autoMuteButton()->click();
        EXPECT_TRUE(pane->autoMuteButton()->isChecked());
        EXPECT_EQ(PoConf_ReadInt("AutoMute", -5), 1);
        EXPECT_EQ(g_bAutoMute.load(), 1);
        // The check's answer is on its way once its thread has ended.
        ASSERT_TRUE(AudioDriverWindow_WaitForChecks(10000));
        Settings_Spin(1);
        const QString question = "The required plugin is not installed properly. Would you like to install?";
        if (c.answer == NONE) {
            EXPECT_EQ(Settings_SheetText(window), "<none>");
        } else {
            ASSERT_EQ(Settings_SheetText(window), question);
            PrefSheet* sheet = window->currentSheet();
            ASSERT_NE(sheet->yesButton(), nullptr);
            EXPECT_EQ(sheet->yesButton()->text(), "Yes");
            EXPECT_EQ(sheet->noButton()->text(), "No");
            QString checkMessage;
            if (c.answer == YES) {
                // The check window runs modally: read it once its check has
                // ended, then press its button.
                auto* timer = new QTimer;
                QObject::connect(timer, &QTimer::timeout, [timer, &checkMessage] {
                    auto* check = dynamic_cast<AudioDriverWindowController*>(QApplication::activeModalWidget());
                    if (check == nullptr || check->checking())
                        return;
                    checkMessage = check->message();
                    timer->stop();
                    timer->deleteLater();
                    check->button()->click();
                });
                timer->start(10);
                sheet->yesButton()->click();
                EXPECT_TRUE(checkMessage.contains("pulseaudio")) << checkMessage.toStdString();
            } else {
                sheet->noButton()->click();
            }
        }
        ASSERT_TRUE(Settings_WaitFor([&] { return pane->autoMuteButton()->isChecked() == c.on; }));
        EXPECT_EQ(PoConf_ReadInt("AutoMute", -5), c.on ? 1 : 0);
        EXPECT_EQ(g_bAutoMute.load(), c.on ? 1 : 0);
        EXPECT_TRUE(AudioDriverWindow_WaitForChecks(10000));  // before the server goes

        // Switching it off asks nothing.
        if (c.on) {
            pane->autoMuteButton()->click();
            EXPECT_EQ(PoConf_ReadInt("AutoMute", -5), 0);
            EXPECT_FALSE(pane->autoMuteButton()->isChecked());
            EXPECT_EQ(Settings_SheetText(window), "<none>");
        }
        closeWindow();
    }
}

TEST_F(SettingsTest, LanDiscoverySwitchesTheResponder)
{
    CPrivateNetwork network("udp-4951");  // the responder's port is fixed
    PreferenceWindowController* window = open();
    PrefGeneralPane* pane = window->generalPane();
    pane->showInLanButton()->click();
    EXPECT_EQ(PoConf_ReadInt("ShowInLan", -5), 1);
    EXPECT_EQ(g_bShowInLan.load(), 1);
    EXPECT_NE(g_hBRDSocket.load(), nullptr);
    pane->showInLanButton()->click();
    EXPECT_EQ(PoConf_ReadInt("ShowInLan", -5), 0);
    EXPECT_EQ(g_hBRDSocket.load(), nullptr);
}

TEST_F(SettingsTest, LanDiscoveryWhileItsPortIsTakenSaysSoAndStaysOff)
{
    // The fixed port is held in a network of this test's own, so no other
    // test on the machine meets it.
    CPrivateNetwork network("udp-4951");
    int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(PO_BROADCAST_PORT);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    PreferenceWindowController* window = open();
    PrefGeneralPane* pane = window->generalPane();
    pane->showInLanButton()->click();
    EXPECT_EQ(Settings_SheetText(window),
              "Port 4951 is in use by another program, so this computer cannot be automatically discovered.");
    EXPECT_FALSE(pane->showInLanButton()->isChecked());
    EXPECT_EQ(PoConf_ReadInt("ShowInLan", -5), 0);
    EXPECT_EQ(g_bShowInLan.load(), 0);
    EXPECT_EQ(g_hBRDSocket.load(), nullptr);
    window->currentSheet()->okButton()->click();

    // Free again: the next click switches it on, without a word.
    close(holder);
    pane->showInLanButton()->click();
    EXPECT_TRUE(pane->showInLanButton()->isChecked());
    EXPECT_EQ(PoConf_ReadInt("ShowInLan", -5), 1);
    EXPECT_EQ(g_bShowInLan.load(), 1);
    EXPECT_NE(g_hBRDSocket.load(), nullptr);
    EXPECT_EQ(Settings_SheetText(window), "<none>");
    pane->showInLanButton()->click();
    EXPECT_EQ(g_hBRDSocket.load(), nullptr);
    closeWindow();
}

TEST_F(SettingsTest, LanDiscoveryOnWithoutItsResponderShowsOffAndTheNextClickStartsIt)
{
    // "ShowInLan" 1, but at start another program held the port.
    CPrivateNetwork network("udp-4951");
    ASSERT_EQ(PoConf_WriteInt("ShowInLan", 1), 1);
    g_bShowInLan = 1;
    PoNet_BroadcastRelease(g_hBRDSocket.exchange(nullptr));

    PreferenceWindowController* window = open();
    PrefGeneralPane* pane = window->generalPane();
    EXPECT_FALSE(pane->showInLanButton()->isChecked()) << "no responder answers";
    pane->showInLanButton()->click();
    EXPECT_TRUE(pane->showInLanButton()->isChecked());
    EXPECT_NE(g_hBRDSocket.load(), nullptr);
    EXPECT_EQ(PoConf_ReadInt("ShowInLan", -5), 1);
    pane->showInLanButton()->click();
    EXPECT_FALSE(pane->showInLanButton()->isChecked());
    EXPECT_EQ(g_hBRDSocket.load(), nullptr);
    EXPECT_EQ(PoConf_ReadInt("ShowInLan", -5), 0);
    closeWindow();
}

TEST_F(SettingsTest, ServingOffFromAnotherThreadDisablesControls)
{
    PreferenceWindowController* window = open();
    PrefGeneralPane* general = window->generalPane();
    HubAccountControls* hub = general->hubControls();
    std::thread([] { PoNotification_Post(PO_NOTIFY_SERVER_STREAMING_OFF, nullptr); }).join();
    // Only one control is waited for. The others are then checked at once, so they must all be
    // disabled while the same notification is handled.
    ASSERT_TRUE(Settings_WaitFor([&] { return !general->computerNameField()->isEnabled(); }));
    // The element type is spelled out because the list mixes pointers to different widget classes,
    // from which no common type could be deduced.
    for (QWidget* w : std::initializer_list<QWidget*>{general->computerNameApplyButton(), general->showInLanButton(),
                                                      general->autoMuteButton(), general->autoStartButton(),
                                                      general->securityCodeField(), hub->userIdField(), hub->passwordField(),
                                                      hub->loginButton(), hub->registerButton()})
        EXPECT_FALSE(w->isEnabled());
    Settings_SavePicture(window, "pane-general-serving-off");

    // Set before the notification is posted, so that the flag is already on when the pane handles
    // it. The login button must come back, since it is also the way to turn hub use off again, but
    // the ID, password and register controls stay disabled.
    g_bHubLogin = 1;  // hub use on: the account stays locked
    std::thread([] { PoNotification_Post(PO_NOTIFY_SERVER_STREAMING_ON, nullptr); }).join();
    ASSERT_TRUE(Settings_WaitFor([&] { return general->computerNameField()->isEnabled(); }));
    EXPECT_TRUE(hub->loginButton()->isEnabled());
    EXPECT_FALSE(hub->userIdField()->isEnabled());
    EXPECT_FALSE(hub->passwordField()->isEnabled());
    EXPECT_FALSE(hub->registerButton()->isEnabled());
}

TEST_F(SettingsTest, AddressFieldsAgainstTheLookupService)
{
    // The address text is an allocated buffer, so it is copied into the QString before it is
    // freed. The copy is the expected value in all the blocks below.
    char* localText = PoNet_GetIpAddressString(PoNet_GetLocalIpAddress());
    QString local = QString::fromLatin1(localText);
    PoUtils_Free(localText);
    {
        CHttpStub stub(CHttpStub::ANSWER, "203.0.113.7\n");
        // The host must be stored before open(), because the lookup starts with the window. The
        // stub's body ends with a line end, which must not show up in the field.
        PoConf_WriteString(PO_SETTING_PUBLIC_ADDRESS_HOST, stub.hostSetting().c_str());
        PrefGeneralPane* pane = open()->generalPane();
        ASSERT_TRUE(Settings_WaitFor([&] { return pane->publicAddressField()->text() == "203.0.113.7"; }));
        EXPECT_EQ(pane->publicAddressLookup(), "203.0.113.7");
        EXPECT_EQ(pane->privateAddressField()->text(), local);
        // The window is closed before the stub goes out of scope, so no lookup is left talking to
        // a server that has gone.
        closeWindow();
    }
    for (const char* body : {"", "<html>not an address</html>"}) {
        CHttpStub stub(CHttpStub::ANSWER, body);
        PoConf_WriteString(PO_SETTING_PUBLIC_ADDRESS_HOST, stub.hostSetting().c_str());
        PrefGeneralPane* pane = open()->generalPane();
        bool ended = false;
        // Connected after open(), which works because the lookup ends through the event loop and
        // that runs only in the wait below. The lambda writes to a local variable, so the window
        // is closed before the loop pass ends.
        QObject::connect(pane, &PrefGeneralPane::publicAddressLookupEnded, [&] { ended = true; });
        ASSERT_TRUE(Settings_WaitFor([&] { return ended; }));
        // Without a usable answer the field falls back to the local address. The lookup result
        // stays empty, so other code can tell a real public address from the fallback.
        EXPECT_EQ(pane->publicAddressField()->text(), local);
        EXPECT_TRUE(pane->publicAddressLookup().isEmpty());  // never taken for an address
        closeWindow();
    }
    {
        // A stall ends at the limit; the window stays usable meanwhile.
        CHttpStub stub(CHttpStub::STALL, "");
        PoConf_WriteString(PO_SETTING_PUBLIC_ADDRESS_HOST, stub.hostSetting().c_str());
        PrefGeneralPane* pane = open()->generalPane();
        bool ended = false;
        QObject::connect(pane, &PrefGeneralPane::publicAddressLookupEnded, [&] { ended = true; });
        // Waits until the request has reached the stub, so that the time measured next is a real
        // stall and not a slow start.
        ASSERT_TRUE(Settings_WaitFor([&] { return stub.requests() > 0; }));
        Settings_Spin(PrefGeneralPane::kPublicAddressTimeoutMs - 2000);
        EXPECT_FALSE(ended);
        // The limit is about two seconds away, so eight seconds leave room for a slow machine.
        ASSERT_TRUE(Settings_WaitFor([&] { return ended; }, 8000));
        EXPECT_EQ(pane->publicAddressField()->text(), local);
        EXPECT_TRUE(pane->publicAddressLookup().isEmpty());
        closeWindow();
    }
    {
        // Turned off before open(), so both fields show the message from the start and not an
        // address that is replaced later.
        g_bIsInternetAvailable = 0;
        PrefGeneralPane* pane = open()->generalPane();
        EXPECT_EQ(pane->publicAddressField()->text(), "Network connection is down.");
        EXPECT_EQ(pane->privateAddressField()->text(), "Network connection is down.");
        // The network is back: the next ChangeIPAddressDidEnd refreshes.
        g_bIsInternetAvailable = 1;
        // Setting the flag alone changes nothing on screen. The pane reads it again when this
        // notification arrives, so the flag has to be set first.
        PoNotification_Post(PO_NOTIFY_CHANGE_IP_ADDRESS_DID_END, nullptr);
        ASSERT_TRUE(Settings_WaitFor([&] { return pane->privateAddressField()->text() == local; }));
    }
}
