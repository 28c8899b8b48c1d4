#pragma once
#include <QObject>
#include <QRect>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class QAction;
class QMenu;
class QSystemTrayIcon;
class CDisplaySleepWatch;
class CSerialWorker;
class CTrayBubble;

// The menu's on/off state: 1 while serving is on.
extern std::atomic<uint8_t> g_bStreamerStarted;

// Menu texts.
constexpr const char* PO_MENU_TURN_OFF = "Turn off RavlonMac";
constexpr const char* PO_MENU_TURN_ON = "Turn on RavlonMac";
constexpr const char* PO_MENU_PREFERENCE = "Preference";
constexpr const char* PO_MENU_WEBSITE = "RavlonMac website";
constexpr const char* PO_MENU_ABOUT = "About RavlonMac";
constexpr const char* PO_MENU_QUIT = "Quit RavlonMac";
// Status images by name.
constexpr const char* PO_ICON_ON = "icon_16x16.png";
constexpr const char* PO_ICON_OFF = "16x16_normal_gray.png";
constexpr const char* PO_ICON_QUESTION = "icon_128x128.png";
// Questions.
constexpr const char* PO_ASK_STOP =
    "If you stop this computer the remote client cannot access your system. Do you want to stop now?";
constexpr const char* PO_ASK_QUIT =
    "If you quit this computer the remote client cannot access your system. Do you want to quit RavlonMac?";

// The setting with the home page's address.
constexpr const char* PO_SETTING_HOME_PAGE = "HomePageAddress";

// A port the user may choose.
constexpr int PO_USER_PORT_MIN = 1024;
constexpr int PO_USER_PORT_MAX = 65535;

// The status-bar controller: the status icon and its menu, the message
// bubble, the change handlers of the settings, and sleep and wake. Every
// method runs on the main thread; observers on other threads hand their
// work to it through queued calls.
class CMainThreadInbox;

class AppController : public QObject {
public:
    AppController();
    ~AppController() override;

    // Start-up: waits (a timer, once a second) while an installer runs;
    // then observers, status icon and menu, power notices, startAgent, and
    // the stale markers go.
    void awakeFromNib();
    // The server core, the media folders, then finishStartUp.
    void startAgent();
    // The end of start-up: the menu and icon show the serving state (until
    // then "Turn on RavlonMac", disabled, and the grey icon), and the
    // updater gets "AutoUpdateCheck". Tests call it without a server core.
    void finishStartUp();
    bool startedUp() const { return m_startedUp; }
    void buildMenu();

    void doStreamerStartStop();
    void doStreamerTerminate();
    void showPreferenceWindow();
    void showHomepage();
    void showAboutWindow();
    void restartStreamer();

    void changeComputerName(const QString& name);
    void changeListenPort(const QString& port);
    void changeSecurityCode(const QString& code);

    // The bubble.
    void showTrayMessage(const QString& text);
    void closeTrayWindow();
    void updateTrayCoordinate();

    // Sleep and wake (from the power notices); the bodies run on one serial
    // worker. Also called by tests.
    void systemWillSleep();
    void systemHasPoweredOn();
    // Waits until the sleep and wake bodies posted so far have run.
    void drainPowerWork();

    void applicationWillTerminate();

    // The title and icon follow the serving state, whoever changed it.
    void updateServingState();

    QMenu* menu() const { return m_menu; }
    QSystemTrayIcon* statusItem() const { return m_statusItem; }
    CTrayBubble* bubble() const { return m_bubble; }
    QString statusImageName() const { return m_imageName; }
    // Asks a question with OK (default) and Cancel: true for OK.
    static bool askQuestion(const char* text);

    // The seven observers (awakeFromNib registers them).
    void registerObservers();
    // From any thread: the notification's work is done on the main thread,
    // in posting order.
    void handOver(const char* name, const char* text);

private:
    void setStatusImage(const char* name);
    // The user switched serving: flags, menu and "InitialStatus".
    void recordUserChoice(bool on);
    void quitServing();
    // The notification's work, on the main thread.
    void deliver(const std::string& which, const QString& text);
    QRect screenRect() const;
    QRect iconRect() const;

    QSystemTrayIcon* m_statusItem = nullptr;
    QMenu* m_menu = nullptr;
    QAction* m_onOffItem = nullptr;
    CTrayBubble* m_bubble = nullptr;
    std::unique_ptr<CDisplaySleepWatch> m_displayWatch;
    QString m_imageName;
    std::unique_ptr<CSerialWorker> m_powerWorker;
    int m_observers[7] = {};
    std::atomic<bool> m_servingBeforeSleep{false};
    bool m_quitting = false;
    bool m_startedUp = false;
    CMainThreadInbox* m_inbox;
};

// 1 when a process whose command line holds "Installer" followed by any one
// character and "app" runs, else 0. procRoot: the process folder to read.
int isInstallerRunning(const char* procRoot = "/proc");
