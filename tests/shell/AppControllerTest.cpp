// The status-bar controller without the server core: menu texts and icon
// in each state, the user's switch with its question, sleep and wake, the
// change handlers and the installer check.
#include "AppController.h"
#include "MessageQueueHandler.h"
#include "PoAgentApp.h"
#include "PoConf.h"
#include "PoNetCommand.h"
#include "PoNet_Utils.h"
#include "PoNotificationCenter.h"
#include "PoShellLink.h"
#include "ShellTestApp.h"
#include "Updater.h"
#include "PrefUpdateCheck.h"
#include "support/PublicAddressService.h"
#include "support/Subprocess.h"
#include "support/TempPreferences.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Guards g_seen, which the observer fills and the tests read, possibly on different threads.
std::mutex g_seenLock;
std::vector<std::pair<std::string, std::string>> g_seen;

void record(const char* name, const char* text, void*)
{
    std::lock_guard<std::mutex> lock(g_seenLock);
    g_seen.emplace_back(name, text ? text : "");
}

bool gateOpen()
{
    return true;
}

class AppControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ShellTestApp();
        PO_SHELL_LINK link{};
        link.createSecurityCode = gateOpen;
        PoShell_SetLink(link);
        m_observer = PoNotification_AddObserver(nullptr, record, nullptr);
        // No update check from these start-ups; one test asks for its own.
        PoConf_WriteInt("AutoUpdateCheck", 0);
        // Nor any router search: a port change would start one on this
        // machine's real network.
        g_bAutoPortforward = 0;
        m_controller.buildMenu();
        setServing(true);
        m_controller.finishStartUp();
    }
    void TearDown() override
    {
        PoNotification_RemoveObserver(m_observer);
        std::lock_guard<std::mutex> lock(g_seenLock);
        g_seen.clear();
    }

    // Keeps the two flags opposite to each other, as the tests expect them from the controller. It
    // touches only the flags: the menu and icon follow after updateServingState.
    static void setServing(bool on)
    {
        g_bStreamerStarted = on ? 1 : 0;
        g_bServerStreamingOff = on ? 0 : 1;
    }

    // Separators appear as "-", so one comparison covers the items, their order and their
    // grouping.
    std::vector<std::string> menuTexts() const
    {
        std::vector<std::string> out;
        for (QAction* action : m_controller.menu()->actions())
            out.push_back(action->isSeparator() ? "-" : action->text().toStdString());
        return out;
    }

    // Answers the question the next action asks, and reports its text.
    std::string answerNextQuestion(const char* button)
    {
        // The question is a modal box that blocks the action asking it, so the answer has to be
        // arranged beforehand: a timer fires inside the box's own event loop. The text arrives
        // through m_lastAsked, and the return value stays empty. Shared ownership keeps the string
        // alive for the timer after this function has returned.
        auto asked = std::make_shared<std::string>();
        std::string which = button;
        auto timer = new QTimer;
        QObject::connect(timer, &QTimer::timeout, [timer, asked, which] {
            // Until the box is up there is nothing to answer, and the timer simply tries again 10
            // ms later.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            *asked = box->text().toStdString();
            EXPECT_EQ(box->defaultButton() ? box->defaultButton()->text().toStdString() : "", "OK");
            // The text and the default button are read before this, because the click closes the
            // box.
            for (QAbstractButton* b : box->buttons())
                if (b->text().toStdString() == which)
                    b->click();
            // Stopping here makes each call answer exactly one question.
            timer->stop();
            timer->deleteLater();
        });
        timer->start(10);
        m_lastAsked = asked;
        return {};
    }

    std::string posted(const std::string& name)
    {
        PoNotification_Flush();
        std::lock_guard<std::mutex> lock(g_seenLock);
        // Walks backwards because older entries stay in the list; tests that repeat an action need
        // the latest answer.
        for (auto it = g_seen.rbegin(); it != g_seen.rend(); ++it)
            if (it->first == name)
                return it->second.empty() ? "<none>" : it->second;
        return "";
    }

    // Members are built in this order: Qt's application has to exist before the controller, and
    // the temporary preferences must be in place before it can read any.
    QApplication& m_app = ShellTestApp();  // before the controller
    CTempPreferences m_prefs;
    AppController m_controller;
    std::shared_ptr<std::string> m_lastAsked;
    int m_observer = -1;
};

TEST_F(AppControllerTest, MenuHasThePartsItemsAndTitleAndIconFollowTheState)
{
    EXPECT_EQ(menuTexts(), (std::vector<std::string>{"Turn off RavlonMac", "Preference", "-", "RavlonMac website",
                                                     "About RavlonMac", "-", "Quit RavlonMac"}));
    EXPECT_EQ(m_controller.menu()->title().toStdString(), "Main Menu");
    EXPECT_EQ(m_controller.statusImageName().toStdString(), PO_ICON_ON);
    setServing(false);
    // The flags alone change nothing on screen; this call carries them over to the menu and the
    // icon.
    m_controller.updateServingState();
    EXPECT_EQ(menuTexts().front(), "Turn on RavlonMac");
    EXPECT_EQ(m_controller.statusImageName().toStdString(), PO_ICON_OFF);
}

TEST_F(AppControllerTest, UntilStartUpHasFinishedTheSwitchReadsTurnOnAndWaits)
{
    // The serving state a settings load leaves, whichever it is: before the
    // end of start-up the item reads "Turn on", is disabled and does nothing,
    // and the icon is grey.
    for (bool servingOff : {false, true}) {
        AppController starting;
        setServing(!servingOff);
        starting.buildMenu();
        QAction* item = starting.menu()->actions().front();
        EXPECT_EQ(item->text().toStdString(), "Turn on RavlonMac") << servingOff;
        EXPECT_FALSE(item->isEnabled());
        EXPECT_EQ(starting.statusImageName().toStdString(), PO_ICON_OFF);
        m_lastAsked.reset();
        starting.doStreamerStartStop();
        EXPECT_EQ(m_lastAsked, nullptr);  // no question
        EXPECT_EQ(g_bServerStreamingOff.load(), servingOff ? 1 : 0);
        EXPECT_EQ(PoConf_ReadInt("InitialStatus", -7), -7);
        // A sleep and wake meanwhile do not show serving either.
        starting.updateServingState();
        EXPECT_EQ(starting.statusImageName().toStdString(), PO_ICON_OFF);

        starting.finishStartUp();
        EXPECT_TRUE(item->isEnabled());
        EXPECT_EQ(item->text().toStdString(), servingOff ? "Turn on RavlonMac" : "Turn off RavlonMac");
        EXPECT_EQ(starting.statusImageName().toStdString(), servingOff ? PO_ICON_OFF : PO_ICON_ON);
        EXPECT_EQ(g_bStreamerStarted.load(), servingOff ? 0 : 1);
    }
}

TEST_F(AppControllerTest, StartUpHandsTheAutomaticUpdateSettingToTheUpdater)
{
    CUpdater& updater = CUpdater::sharedUpdater();
    EXPECT_FALSE(updater.automaticallyChecksForUpdates());  // the fixture's start-up had 0
    CPublicAddressService updates("99.0\n");
    PoConf_WriteString(PO_SETTING_UPDATE_CHECK_ADDRESS, ("http://" + updates.hostSetting() + "/version.txt").c_str());
    QString announced;
    updater.setNotice([&](const QString& text) { announced = text; });

    // No setting: checks are on, and the first one asks at once; it speaks
    // because the page names a newer version.
    PoConf_Remove("AutoUpdateCheck");
    {
        AppController starting;
        starting.buildMenu();
        starting.finishStartUp();
    }
    EXPECT_TRUE(updater.automaticallyChecksForUpdates());
    EXPECT_TRUE(updater.automaticCheckScheduled());
    ASSERT_TRUE(ShellWaitFor([&] { return !announced.isEmpty(); }, 15000));
    EXPECT_EQ(announced, "A newer version (99.0) is available.");
    EXPECT_EQ(updates.lastRequestLine(), "GET /version.txt HTTP/1.1");
    // One check; the web client may send its request again on a new
    // connection when one breaks before the answer.
    EXPECT_EQ(updater.automaticChecks(), 1);
    EXPECT_GE(updates.requests(), 1);
    // The next one a day later.
    EXPECT_GT(updater.msUntilAutomaticCheck(), CUpdater::kIntervalMs - 60000);

    // The low byte of the setting decides.
    struct Case {
        int stored;
        bool on;
    } cases[] = {{0, false}, {1, true}, {256, false}, {0x101, true}, {0, false}};
    for (const Case& c : cases) {
        PoConf_WriteInt("AutoUpdateCheck", c.stored);
        AppController starting;
        starting.buildMenu();
        starting.finishStartUp();
        EXPECT_EQ(updater.automaticallyChecksForUpdates(), c.on) << c.stored;
        EXPECT_EQ(updater.automaticCheckScheduled(), c.on) << c.stored;
    }
    updater.setNotice({});
}

TEST_F(AppControllerTest, SwitchingOffAsksFirstAndStoresTheUsersChoice)
{
    // Cancel: nothing changes.
    answerNextQuestion("Cancel");
    m_controller.doStreamerStartStop();
    EXPECT_EQ(*m_lastAsked, PO_ASK_STOP);
    EXPECT_EQ(g_bStreamerStarted.load(), 1);
    // -7 is no value the setting takes, so getting it back as the default proves that nothing was
    // written.
    EXPECT_EQ(PoConf_ReadInt("InitialStatus", -7), -7);

    answerNextQuestion("OK");
    m_controller.doStreamerStartStop();
    EXPECT_EQ(g_bStreamerStarted.load(), 0);
    EXPECT_EQ(g_bServerStreamingOff.load(), 1);
    // The stored value is the reverse of the serving flag: 1 after switching off, 0 after
    // switching on.
    EXPECT_EQ(PoConf_ReadInt("InitialStatus", -7), 1);
    EXPECT_EQ(menuTexts().front(), "Turn on RavlonMac");
    EXPECT_EQ(m_controller.statusImageName().toStdString(), PO_ICON_OFF);
    EXPECT_EQ(posted("ServerStreamingOff"), "<none>");

    // Switching on asks nothing.
    m_lastAsked.reset();
    // No timer is armed for this call, so a question here would stay open and hold up the test.
    m_controller.doStreamerStartStop();
    EXPECT_EQ(g_bStreamerStarted.load(), 1);
    EXPECT_EQ(g_bServerStreamingOff.load(), 0);
    EXPECT_EQ(PoConf_ReadInt("InitialStatus", -7), 0);
    EXPECT_EQ(menuTexts().front(), "Turn off RavlonMac");
    EXPECT_EQ(posted("ServerStreamingOn"), "<none>");
}

TEST_F(AppControllerTest, WakeRestoresServingAsItWasBeforeTheSleepAndLeavesTheSettingAlone)
{
    PoConf_WriteInt("InitialStatus", 0);
    // The stored setting says 0, serving, in both rounds. In the second round serving was off
    // before the sleep, so a wake that went by the setting would wrongly turn it on.
    for (bool servingBefore : {true, false}) {
        setServing(servingBefore);
        m_controller.updateServingState();
        m_controller.systemWillSleep();
        // The power work is finished before the flags are read. The menu catches up through the
        // event loop, which is why it is waited for separately.
        m_controller.drainPowerWork();
        EXPECT_EQ(g_bStreamerStarted.load(), 0);
        EXPECT_EQ(g_bServerStreamingOff.load(), 1);
        // The menu follows the sleep as well.
        EXPECT_TRUE(ShellWaitFor([&] { return menuTexts().front() == "Turn on RavlonMac"; }));
        m_controller.systemHasPoweredOn();
        m_controller.drainPowerWork();
        EXPECT_EQ(g_bStreamerStarted.load(), servingBefore ? 1 : 0) << servingBefore;
        EXPECT_EQ(g_bServerStreamingOff.load(), servingBefore ? 0 : 1) << servingBefore;
        std::string title = servingBefore ? "Turn off RavlonMac" : "Turn on RavlonMac";
        EXPECT_TRUE(ShellWaitFor([&] { return menuTexts().front() == title; })) << servingBefore;
        EXPECT_EQ(PoConf_ReadInt("InitialStatus", -7), 0);
    }
}

TEST_F(AppControllerTest, APortOutsideTheUsersRangeIsRefusedAndNothingWraps)
{
    PoConf_WriteInt("ServerPort", 2500);
    // These cover both sides of the range, text that is no number, and values too large for 16
    // bits: 65536 would wrap to 0 and 70000 to 4464, which must not slip through as ports.
    for (const char* text : {"1023", "65536", "70000", "0", "-1", "abc", ""}) {
        m_controller.changeListenPort(text);
        EXPECT_EQ(posted("ChangeListenPortDidEnd"), "\r\nThe port must be a number from 1024 to 65535.") << text;
        EXPECT_EQ(PoConf_ReadInt("ServerPort", 0), 2500) << text;
    }
    // Both ends of the range are accepted, along with a plain value between them.
    for (int port : {1024, 65535, 3100}) {
        m_controller.changeListenPort(QString::number(port));
        EXPECT_EQ(posted("ChangeListenPortDidEnd"), "\r\nPort has been successfully changed.");
        EXPECT_EQ(PoConf_ReadInt("ServerPort", 0), port);
        EXPECT_EQ(g_nServerPort.load(), port);
        // The record keeps its ports in network byte order, so they are turned back before
        // comparing.
        EXPECT_EQ(ntohs(theApp.m_serverInfo.port), port);
        EXPECT_EQ(ntohs(theApp.m_serverInfo.port2), port);
    }
}

TEST_F(AppControllerTest, ANameChangeOutsideTheHubAppliesAtOnceAndKeepsSixteenUnits)
{
    g_bHubLogged_in = 0;
    struct Case {
        const char* name;
        // The last name has 17 letters, and its final Q is cut off. The 16-letter name just fits.
        const char* stored;
    } cases[] = {{"Desk", "Desk"}, {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"}, {"ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLMNOP"}};
    for (const Case& c : cases) {
        m_controller.changeComputerName(c.name);
        EXPECT_EQ(posted("ChangeComputerNameDidEnd"), "\r\nComputer name has successfully changed.");
        char* stored = PoConf_ReadString("ComputerName", "");
        EXPECT_STREQ(stored, c.stored);
        free(stored);
        // The record holds the name as two bytes per letter, low byte first: "Desk" becomes D 0 e
        // 0 s 0 k 0, then zeros. Sixteen letters fill all 32 bytes and leave no room for a
        // terminator.
        uint8_t expected[32] = {};
        for (size_t i = 0; i < strlen(c.stored); i++)
            expected[2 * i] = static_cast<uint8_t>(c.stored[i]);
        EXPECT_EQ(memcmp(theApp.m_serverInfo.computerName, expected, sizeof expected), 0) << c.name;
    }
    // Logged in to the hub without a stream controller: the question cannot
    // go out; only the pending name is stored.
    g_bHubLogged_in = 1;
    m_controller.changeComputerName("Pending");
    EXPECT_EQ(posted("ChangeComputerNameDidEnd"), "\r\nLogin failed to HUB server");
    char* pending = PoConf_ReadString("ComputerNameTmp", "");
    EXPECT_STREQ(pending, "Pending");
    free(pending);
    // The flag is global and would otherwise still say logged in for the next test.
    g_bHubLogged_in = 0;
}

TEST_F(AppControllerTest, ASixteenUnitNameOfSeventeenBytesIsCarriedWhole)
{
    // "Wohnzimmer-Büro1": 16 UTF-16 units, 17 bytes of UTF-8. The records
    // keep 16 units (32 bytes, then the zero word); the settings keep the
    // UTF-8 text, which has no byte field anywhere.
    const QString name = QString::fromUtf8("Wohnzimmer-B\xC3\xBCro1");
    uint8_t expected[34] = {};
    for (int i = 0; i < name.size(); i++) {
        expected[2 * i] = static_cast<uint8_t>(name[i].unicode() & 0xFF);
        expected[2 * i + 1] = static_cast<uint8_t>(name[i].unicode() >> 8);
    }
    auto check = [&](const char* where) {
        EXPECT_EQ(memcmp(theApp.m_serverInfo.computerName, expected, 32), 0) << where;
        EXPECT_EQ(theApp.m_serverInfo.reserved66[0] | theApp.m_serverInfo.reserved66[1], 0) << where;
        char* stored = PoConf_ReadString("ComputerName", "");
        EXPECT_STREQ(stored, "Wohnzimmer-B\xC3\xBCro1") << where;
        free(stored);
        // What the next start puts into the record.
        uint8_t* loaded = PoConf_GetComputerName();
        ASSERT_NE(loaded, nullptr) << where;
        EXPECT_EQ(memcmp(loaded, expected, sizeof expected), 0) << where;
        free(loaded);
    };

    g_bHubLogged_in = 0;
    m_controller.changeComputerName(name);
    EXPECT_EQ(posted("ChangeComputerNameDidEnd"), "\r\nComputer name has successfully changed.");
    check("applied at once");

    // Through the hub: the pending name is kept whole, and the hub's yes
    // puts it into the record.
    m_controller.changeComputerName("Other");
    g_bHubLogged_in = 1;
    m_controller.changeComputerName(name);
    char* pending = PoConf_ReadString("ComputerNameTmp", "");
    EXPECT_STREQ(pending, "Wohnzimmer-B\xC3\xBCro1");
    free(pending);
    message_queue_handler(MQ_HUB_REPLY, reinterpret_cast<void*>(uintptr_t{SERVER_FIND_ACK}), nullptr);
    check("confirmed by the hub");
    g_bHubLogged_in = 0;
}

TEST_F(AppControllerTest, ASecurityCodeChangeKeepsSixteenBytes)
{
    // Nineteen characters go in and the first sixteen remain, both in the running program and in
    // the preferences.
    m_controller.changeSecurityCode("0123456789abcdefXYZ");
    EXPECT_EQ(posted("ChangeSecurityCodeDidEnd"), "\r\nSecurity code has been successfully changed.");
    char code[PO_SECURITY_CODE_MAX + 1];
    PoAgent_GetSecurityCode(code);
    EXPECT_STREQ(code, "0123456789abcdef");
    char* stored = PoConf_ReadString("SecurityCode", "");
    EXPECT_STREQ(stored, "0123456789abcdef");
    free(stored);
}

TEST(InstallerCheck, AnswersYesForOneOrMoreMatchingProcesses)
{
    // A made-up process folder stands in for /proc, so the answers don't depend on what the
    // machine is running.
    CTempDir proc;
    auto add = [&](const std::string& pid, const std::string& cmdline) {
        mkdir((proc / pid).c_str(), 0700);
        std::ofstream(proc / pid + "/cmdline") << cmdline;
    };
    // The arguments are separated by a zero byte, so the length is given explicitly: 10 + 1 + 6 =
    // 17. Without it the string would end after /sbin/init.
    add("1", std::string("/sbin/init\0splash", 17));
    add("self", "Installer.app");  // not a process folder
    EXPECT_EQ(isInstallerRunning(proc.path().c_str()), 0);
    add("20", std::string("/Applications/Installer.app/run\0--quiet", 39));
    EXPECT_EQ(isInstallerRunning(proc.path().c_str()), 1);
    add("21", std::string("python3\0Installer-app", 21));
    EXPECT_EQ(isInstallerRunning(proc.path().c_str()), 1);  // two count as running too
    // Nine more matches, pids 30 to 38, still give 1: the result is a yes or no and not a count.
    for (int i = 0; i < 9; i++)
        add(std::to_string(30 + i), "Installer.app");
    EXPECT_EQ(isInstallerRunning(proc.path().c_str()), 1);
    // A folder that can't be read counts as no installer running.
    EXPECT_EQ(isInstallerRunning((proc / "missing").c_str()), 0);
    // This machine runs no installer.
    EXPECT_EQ(isInstallerRunning(), 0);
}

} // namespace
