#include "AppController.h"

#include "AboutWindow.h"
#include "DisplaySleepWatch.h"
#include "DlgStreamer.h"
#include "MainThreadInbox.h"
#include "Markers.h"
#include "MessageQueueHandler.h"
#include "PoAgentApp.h"
#include "PoAgentSettings.h"
#include "PoMediaPath.h"
#include "PoConf.h"
#include "PoHub_PortChecker.h"
#include "PoMessageQueue.h"
#include "PoNet.h"
#include "PoNetCommand.h"
#include "PoNet_Rendezvous.h"
#include "PoNet_Utils.h"
#include "PoNotificationCenter.h"
#include "PoShellLink.h"
#include "PoUtils.h"
#include "Power.h"
#include "PrefNotifications.h"
#include "PreferenceWindowController.h"
#include "SerialWorker.h"
#include "SystemLog.h"
#include "TrayBubble.h"
#include "Updater.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

// 1 while serving, 0 while off. Atomic because both the main thread and the jobs of the power
// worker change it.
std::atomic<uint8_t> g_bStreamerStarted{1};

namespace {

constexpr const char* kTitle = "RavlonMac";
// How long quit waits for the queue's thread to leave the stream controller.
constexpr int kQuitWaitMs = 5000;

// The notifications the controller observes.
constexpr const char* kChangeComputerName = PO_NOTIFY_CHANGE_COMPUTER_NAME;
constexpr const char* kChangeListenPort = PO_NOTIFY_CHANGE_LISTEN_PORT;
constexpr const char* kChangeSecurityCode = PO_NOTIFY_CHANGE_SECURITY_CODE;
constexpr const char* kShowMainWindow = PO_NOTIFY_SHOW_MAIN_WINDOW;
// Not a notification: the sleep and wake bodies changed the serving state.
constexpr const char* kServingChanged = "";
// And the ones it posts.
constexpr const char* kChangeComputerNameDidEnd = PO_NOTIFY_CHANGE_COMPUTER_NAME_DID_END;
constexpr const char* kChangeListenPortDidEnd = PO_NOTIFY_CHANGE_LISTEN_PORT_DID_END;
constexpr const char* kChangeSecurityCodeDidEnd = PO_NOTIFY_CHANGE_SECURITY_CODE_DID_END;
constexpr const char* kServerStreamingOff = PO_NOTIFY_SERVER_STREAMING_OFF;
constexpr const char* kServerStreamingOn = PO_NOTIFY_SERVER_STREAMING_ON;

// The status images, drawn: a round badge, blue while serving, grey off.
QIcon statusImage(const char* name, int size = 16)
{
    // Any name but PO_ICON_OFF gives the blue badge, which includes the question image of
    // askQuestion().
    bool on = strcmp(name, PO_ICON_OFF) != 0;
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(on ? QColor(0x1e, 0x78, 0xe6) : QColor(0x8c, 0x8c, 0x8c));
    painter.drawEllipse(QRectF(0.5, 0.5, size - 1.0, size - 1.0));
    painter.setPen(Qt::white);
    QFont font;
    font.setBold(true);
    // The letter takes three quarters of the badge: 12 pixels at size 16, 96 at size 128.
    font.setPixelSize(size * 3 / 4);
    painter.setFont(font);
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, "R");
    painter.end();
    return QIcon(pixmap);
}

void postTrayStarted()
{
    // The kind travels as a number inside the pointer argument, so there is nothing to free and
    // the receiver must not dereference it.
    PoMessageQueue_Send(MQ_TRAY_MESSAGE, reinterpret_cast<void*>(static_cast<intptr_t>(TRAY_KIND_STARTED)), nullptr, 0);
}

void postStreamingEnd(CDlgStreamer* controller)
{
    // The endpoint is disabled before the end command is posted. Both the menu's turn-off and the
    // sleep job come through here.
    if (controller->HasEndpoint())
        controller->DisableEndpoint();
    controller->PostCommand(MQ_NETWORK_COMMAND, reinterpret_cast<void*>(uintptr_t{STREAMING_END}), nullptr, 0);
}

// Carries the find data into sendFind() and its result back out. It lives on the caller's stack,
// so it serves only a callback that runs before UseEndpoint() returns.
struct FindRequest {
    POSERVERFINDINFO_TAG* find;
    int sent;
};

void sendFind(void* endpoint, void* context)
{
    auto* request = static_cast<FindRequest*>(context);
    request->sent = PoRendezvous_ServerFind(endpoint, request->find);
}

// The observers run on the notification centre's thread: they hand the
// notification to the main thread.
void observe(const char* name, const char* text, void* context)
{
    static_cast<AppController*>(context)->handOver(name, text);
}

void powerWillSleep(void* context)
{
    // The context is the controller that awakeFromNib() registered, so it has to outlive the power
    // handler.
    static_cast<AppController*>(context)->systemWillSleep();
}

void powerHasPoweredOn(void* context)
{
    static_cast<AppController*>(context)->systemHasPoweredOn();
}

// The process's command line with its arguments joined by spaces.
std::string commandLine(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[4096];
    ssize_t n;
    // The size is tested before each append, so the text can pass 65536 by less than one buffer.
    // Zero and negative read results both end the loop.
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536)
        text.append(buffer, static_cast<size_t>(n));
    close(fd);
    for (char& c : text)
        if (c == 0)
            c = ' ';
    return text;
}

bool matchesInstaller(const std::string& text)
{
    // Looks for "Installer", one character of any kind, then "app". "Installer.app" matches: the
    // name starts at 0, position 9 is skipped and "app" is compared at 10. The length test keeps
    // that comparison inside the text, and the search goes on past a hit with another ending, such
    // as "Installer.log".
    for (size_t at = text.find("Installer"); at != std::string::npos; at = text.find("Installer", at + 1))
        if (at + 9 + 1 + 3 <= text.size() && text.compare(at + 10, 3, "app") == 0)
            return true;
    return false;
}

} // namespace

// Scans the entries of procRoot that begin with a digit, which are the processes on Linux. A root
// that cannot be opened counts as no installer, and a process that ends during the scan yields an
// empty text that does not match.
int isInstallerRunning(const char* procRoot)
{
    DIR* dir = opendir(procRoot);
    if (dir == nullptr)
        return 0;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] < '0' || name[0] > '9')
            continue;
        if (matchesInstaller(commandLine(std::string(procRoot) + "/" + name + "/cmdline")))
            count++;
    }
    closedir(dir);
    return count > 0 ? 1 : 0;
}

AppController::AppController()
    : m_powerWorker(std::make_unique<CSerialWorker>("Power Work")), m_inbox(new CMainThreadInbox(this))
{
}

AppController::~AppController()
{
    // Observers and power jobs both reach m_inbox through handOver(), so they are ended first and
    // the inbox is deleted last.
    for (int id : m_observers)
        if (id > 0)
            PoNotification_RemoveObserver(id);
    if (m_powerWorker)
        m_powerWorker->Stop();
    PoPower_Uninit();
    delete m_bubble;
    delete m_statusItem;
    delete m_menu;
    delete m_inbox;
}

void AppController::registerObservers()
{
    const char* names[] = {kChangeComputerName,           kChangeListenPort,          kChangeSecurityCode,
                           PO_NOTIFY_UPDATE_TRAY_MESSAGE, PO_NOTIFY_CLOSE_TRAY_MESSAGE, PO_NOTIFY_UPDATE_TRAY_COORDINATE,
                           kShowMainWindow};
    // Only empty slots are filled, so a repeated call adds no second observer and retries those
    // that failed. m_observers needs a slot for each name in the list.
    for (size_t i = 0; i < std::size(names); i++)
        if (m_observers[i] <= 0)
            m_observers[i] = PoNotification_AddObserver(names[i], observe, this);
}

// Called from the notification centre's thread and from the power worker. Name and text are copied
// before posting, because the lambda runs later, when the caller's pointers may be gone. A null
// text becomes an empty one.
void AppController::handOver(const char* name, const char* text)
{
    std::string which = name;
    QString value = text != nullptr ? QString::fromUtf8(text) : QString();
    m_inbox->post([this, which, value] { deliver(which, value); });
}

// Main-thread end of handOver(), so the bodies called here may touch widgets. A name that matches
// none of the branches is dropped.
void AppController::deliver(const std::string& which, const QString& text)
{
    if (which == kChangeComputerName)
        changeComputerName(text);
    else if (which == kChangeListenPort)
        changeListenPort(text);
    else if (which == kChangeSecurityCode)
        changeSecurityCode(text);
    else if (which == PO_NOTIFY_UPDATE_TRAY_MESSAGE)
        showTrayMessage(text);
    else if (which == PO_NOTIFY_CLOSE_TRAY_MESSAGE)
        closeTrayWindow();
    else if (which == PO_NOTIFY_UPDATE_TRAY_COORDINATE)
        updateTrayCoordinate();
    else if (which == kShowMainWindow)
        showPreferenceWindow();
    else if (which == kServingChanged)
        updateServingState();
}

void AppController::awakeFromNib()
{
    // While an installer runs, look again in a second; nothing else starts.
    if (isInstallerRunning() == 1) {
        // The whole method runs again, so the steps below must not have begun yet; returning here
        // also leaves both markers in place.
        QTimer::singleShot(1000, this, [this] { awakeFromNib(); });
        return;
    }
    registerObservers();
    if (m_statusItem == nullptr) {
        m_statusItem = new QSystemTrayIcon;
        m_statusItem->setToolTip(kTitle);
        setStatusImage(PO_ICON_OFF);
        // A left click opens the menu too, at the icon.
        QObject::connect(m_statusItem, &QSystemTrayIcon::activated, this,
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             // Only a plain click is handled, since the context click is served by
                             // setContextMenu(). Where the tray reports no icon geometry the menu
                             // opens at the cursor.
                             if (reason != QSystemTrayIcon::Trigger || m_menu == nullptr)
                                 return;
                             QRect icon = iconRect();
                             m_menu->popup(icon.isValid() ? icon.bottomLeft() : QCursor::pos());
                         });
    }
    buildMenu();
    m_statusItem->show();
    if (!m_displayWatch)
        m_displayWatch = std::make_unique<CDisplaySleepWatch>();
    // The callbacks post to m_powerWorker, which exists since the constructor.
    PoPower_Init(PO_POWER_HANDLER{powerWillSleep, powerHasPoweredOn, this});
    startAgent();
    PoMarker_Remove(PO_MARKER_INSTALLER);
    // The service's check() starts nothing while the quit marker exists, so removing it lets the
    // service relaunch the program again.
    PoMarker_Remove(PO_MARKER_QUIT);
}

void AppController::buildMenu()
{
    // Built once; later changes of the on/off text go through updateServingState(), which also
    // corrects the initial "turn off" label at the end of this method.
    if (m_menu != nullptr)
        return;
    m_menu = new QMenu("Main Menu");
    m_onOffItem = m_menu->addAction(PO_MENU_TURN_OFF, this, [this] { doStreamerStartStop(); });
    m_menu->addAction(PO_MENU_PREFERENCE, this, [this] { showPreferenceWindow(); });
    m_menu->addSeparator();
    m_menu->addAction(PO_MENU_WEBSITE, this, [this] { showHomepage(); });
    m_menu->addAction(PO_MENU_ABOUT, this, [this] { showAboutWindow(); });
    m_menu->addSeparator();
    m_menu->addAction(PO_MENU_QUIT, this, [this] { doStreamerTerminate(); });
    if (m_statusItem != nullptr)
        m_statusItem->setContextMenu(m_menu);
    updateServingState();
}

void AppController::startAgent()
{
    theApp.InitInstance();
    LoadMediaPath();
    finishStartUp();
}

void AppController::finishStartUp()
{
    m_startedUp = true;
    g_bStreamerStarted = g_bServerStreamingOff ? 0 : 1;
    updateServingState();
    int autoUpdate = theApp.MyGetProfileInt("Option", "AutoUpdateCheck", 1);
    CUpdater::sharedUpdater().setAutomaticallyChecksForUpdates((autoUpdate & 0xFF) != 0);
}

void AppController::setStatusImage(const char* name)
{
    m_imageName = name;
    if (m_statusItem != nullptr)
        m_statusItem->setIcon(statusImage(name));
}

void AppController::updateServingState()
{
    // Until start-up has finished nothing serves yet, and the switch waits.
    bool on = m_startedUp && g_bStreamerStarted.load() != 0;
    if (m_onOffItem != nullptr) {
        m_onOffItem->setText(on ? PO_MENU_TURN_OFF : PO_MENU_TURN_ON);
        m_onOffItem->setEnabled(m_startedUp);
    }
    setStatusImage(on ? PO_ICON_ON : PO_ICON_OFF);
}

bool AppController::askQuestion(const char* text)
{
    QMessageBox box(QMessageBox::Warning, kTitle, text);
    QPushButton* ok = box.addButton("OK", QMessageBox::AcceptRole);
    box.addButton("Cancel", QMessageBox::RejectRole);
    box.setDefaultButton(ok);
    box.setIconPixmap(statusImage(PO_ICON_QUESTION, 128).pixmap(64, 64));
    // exec() blocks this method but keeps handling events, so other slots can run while the
    // question is open.
    box.exec();
    // Only the OK button counts as consent; Cancel, Escape and closing the box all give false.
    return box.clickedButton() == static_cast<QAbstractButton*>(ok);
}

// Stores a choice made in the menu. "InitialStatus" is inverted: on writes 0, off writes 1. Sleep
// and wake set the flags themselves and leave the setting alone. Callers run this before they
// touch the stream controller, so a reset already finds the new state.
void AppController::recordUserChoice(bool on)
{
    g_bStreamerStarted = on ? 1 : 0;
    updateServingState();
    theApp.MyWriteProfileInt("Option", "InitialStatus", on ? 0 : 1);
    g_bServerStreamingOff = on ? 0 : 1;
}

void AppController::doStreamerStartStop()
{
    if (!m_startedUp)
        return;
    if (g_bStreamerStarted.load() == 1) {
        if (!askQuestion(PO_ASK_STOP))
            return;
        recordUserChoice(false);
        if (CDlgStreamer* controller = theApp.m_pStreamer)
            postStreamingEnd(controller);
        PoNotification_Post(kServerStreamingOff, nullptr);
        return;
    }
    if (!OSX_CreateSecurityCode())
        return;
    recordUserChoice(true);
    if (CDlgStreamer* controller = theApp.m_pStreamer)
        controller->ResetNetwork();
    PoNotification_Post(kServerStreamingOn, nullptr);
    postTrayStarted();
}

void AppController::quitServing()
{
    g_bServerStreamingOff = 1;
    // Nothing of sleep or wake runs any more, and nothing the responders,
    // the checkers or the queue's thread do can reach the stream controller
    // once it is gone.
    m_powerWorker->Stop();
    m_displayWatch.reset();
    PoNet_BroadcastRelease(g_hBRDSocket.exchange(nullptr));
    PoHub_PortCheckerRelease();
    PoNet_IPCheckerClose();
    // A channel start that waits for the helper gives up, so that the
    // queue's thread leaves the controller soon.
    if (CDlgStreamer* controller = theApp.m_pStreamer)
        controller->CallOffStarts();
    bool idle = true;
    CDlgStreamer* controller = MessageQueueHandler_TakeController(kQuitWaitMs, &idle);
    if (controller != nullptr && idle) {
        controller->PostNcDestroy();
        g_cStreamer = nullptr;
    } else if (controller != nullptr) {
        // Still in use on the queue's thread: the controller and the queue
        // stay as they are, and end with the process.
        SystemLog_Write("[AppController] quit: the stream controller is still in use and is left to the process's end");
    }
    theApp.ExitInstance();
    if (idle)
        PoMessageQueue_Release();
}

void AppController::doStreamerTerminate()
{
    // m_quitting is set only after consent, so a cancelled question can be asked again while a
    // confirmed quit runs once.
    if (m_quitting || !askQuestion(PO_ASK_QUIT))
        return;
    m_quitting = true;
    quitServing();
    // Has to exist before the process ends: the service's check() would otherwise find no program
    // and start it again.
    PoMarker_Create(PO_MARKER_QUIT);
    applicationWillTerminate();
    QCoreApplication::quit();
}

void AppController::applicationWillTerminate()
{
    SystemLog_Write("ENTERING... AppController applicationWillTerminate");
    // The destructor calls PoPower_Uninit() as well, so that function has to accept a second call.
    PoPower_Uninit();
}

void AppController::showPreferenceWindow()
{
    // When there is no security code and none gets made, the settings window stays closed.
    if (!OSX_CreateSecurityCode())
        return;
    PreferenceWindow_Show();
}

void AppController::showHomepage()
{
    char* address = PoSettings_ReadString(PO_SETTING_HOME_PAGE);
    // The address is copied into the URL before it is freed. A null setting gives an empty URL,
    // which is not valid, so nothing opens.
    QUrl url(QString::fromUtf8(address != nullptr ? address : ""));
    PoUtils_Free(address);
    if (url.isValid() && (url.scheme() == "https" || url.scheme() == "http"))
        QDesktopServices::openUrl(url);
}

void AppController::showAboutWindow()
{
    AboutWindow_Show();
}

void AppController::restartStreamer()
{
    if (theApp.m_pStreamer != nullptr)
        theApp.RestartStreamer();
}

// Cuts the name to 16 UTF-16 units and then takes one of two ways. When logged in to the hub, the
// name is kept as "ComputerNameTmp" and sent with a find request, and only a failure is reported
// from here. Otherwise it is stored and put into the server information at once, and success is
// reported.
void AppController::changeComputerName(const QString& name)
{
    // Room for 16 units of two bytes plus a zero unit as terminator.
    uint8_t units[34] = {};
    QString cut = name.left(16);
    for (int i = 0; i < cut.size(); i++) {
        // Low byte first, whatever the machine's byte order: U+20AC is stored as AC 20.
        units[2 * i] = static_cast<uint8_t>(cut[i].unicode() & 0xFF);
        units[2 * i + 1] = static_cast<uint8_t>(cut[i].unicode() >> 8);
    }
    // A surrogate pair cut in half leaves no lone high half behind.
    if (cut.size() == 16 && cut[15].isHighSurrogate())
        units[30] = units[31] = 0;
    POSERVERFINDINFO_TAG find;
    {
        // The lock covers only the copy out of m_serverInfo; the request itself is sent later
        // without it.
        std::lock_guard<std::mutex> lock(PoAgent_ServerInfoLock());
        PoServerFindInfo_Init(&find, &theApp.m_serverInfo, units);
    }
    std::u16string text;
    // The text is rebuilt from the bytes, so the stored setting equals the name that is sent,
    // without a removed surrogate half. It ends at the first zero unit.
    for (int i = 0; i < 16 && (units[2 * i] | units[2 * i + 1]); i++)
        text += static_cast<char16_t>(units[2 * i] | (units[2 * i + 1] << 8));
    QByteArray utf8 = QString::fromStdU16String(text).toUtf8();

    if (g_bHubLogged_in == 1) {
        theApp.MyWriteProfileString("Option", "ComputerNameTmp", utf8.constData());
        FindRequest request{&find, 0};
        CDlgStreamer* controller = theApp.m_pStreamer;
        // sent starts at 0, so a missing controller, an endpoint that could not be used and a
        // failed send all end in the same message.
        if (controller == nullptr || !controller->UseEndpoint(sendFind, &request) || request.sent != 1)
            PoNotification_Post(kChangeComputerNameDidEnd, "\r\nLogin failed to HUB server");
        return;
    }
    theApp.MyWriteProfileString("Option", "ComputerName", utf8.constData());
    {
        std::lock_guard<std::mutex> lock(PoAgent_ServerInfoLock());
        PoServerInfo_SetComputerName(&theApp.m_serverInfo, units);
    }
    PoNotification_Post(kChangeComputerNameDidEnd, "\r\nComputer name has successfully changed.");
}

void AppController::changeListenPort(const QString& text)
{
    bool ok = false;
    int port = text.trimmed().toInt(&ok);
    // The range is tested before the casts to uint16_t, which would turn 70000 into 4464. Spaces
    // around the number are accepted, but "80x" fails in toInt().
    if (!ok || port < PO_USER_PORT_MIN || port > PO_USER_PORT_MAX) {
        PoNotification_Post(kChangeListenPortDidEnd, "\r\nThe port must be a number from 1024 to 65535.");
        return;
    }
    // Setting, global and server information all get the new port before the stream ends and the
    // streamer restarts, so the restart does not meet the old value.
    theApp.MyWriteProfileInt("Option", "ServerPort", port);
    g_nServerPort = static_cast<uint16_t>(port);
    {
        std::lock_guard<std::mutex> lock(PoAgent_ServerInfoLock());
        PoServerInfo_SetPort(&theApp.m_serverInfo, static_cast<uint16_t>(port));
    }
    if (CDlgStreamer* controller = theApp.m_pStreamer)
        controller->EndStream();
    restartStreamer();
    // The forwarding for the old port closes; one for the new port is made
    // and enabled.
    if (g_bAutoPortforward != 0)
        PoAgent_StartPortForwarding();
    PoNotification_Post(kChangeListenPortDidEnd, "\r\nPort has been successfully changed.");
}

void AppController::changeSecurityCode(const QString& code)
{
    QByteArray utf8 = code.toUtf8();
    PoAgent_SetSecurityCode(utf8.constData());
    char stored[PO_SECURITY_CODE_MAX + 1];
    // The code is read back from the agent, so the setting holds what the agent accepted and not
    // the raw input.
    PoAgent_GetSecurityCode(stored);
    theApp.MyWriteProfileString("Option", "SecurityCode", stored);
    memset(stored, 0, sizeof stored);
    utf8.fill(0);
    PoNotification_Post(kChangeSecurityCodeDidEnd, "\r\nSecurity code has been successfully changed.");
}

QRect AppController::screenRect() const
{
    QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen a fixed area is returned, so the bubble still gets a rectangle to be placed
    // in.
    return screen != nullptr ? screen->geometry() : QRect(0, 0, 1024, 768);
}

QRect AppController::iconRect() const
{
    return m_statusItem != nullptr ? m_statusItem->geometry() : QRect();
}

void AppController::showTrayMessage(const QString& text)
{
    // Created at the first message and reused afterwards; closing it does not delete it here.
    if (m_bubble == nullptr)
        m_bubble = new CTrayBubble;
    m_bubble->ShowText(text, screenRect(), iconRect());
}

void AppController::closeTrayWindow()
{
    if (m_bubble != nullptr)
        m_bubble->CloseBubble();
}

void AppController::updateTrayCoordinate()
{
    // Shows the same text again with fresh screen and icon positions. The test for an open bubble
    // keeps a mere move of the icon from bringing back a closed one.
    if (m_bubble != nullptr && m_bubble->IsOpen())
        showTrayMessage(m_bubble->Text());
}

// Only queues the work and returns. The job remembers whether serving was on, and a second sleep
// without a wake finds 0 in the flag and leaves that memory untouched.
void AppController::systemWillSleep()
{
    m_powerWorker->Post([this] {
        // Serving after the wake is what it was before the sleep; the
        // setting keeps the user's choice.
        if (g_bStreamerStarted.exchange(0) != 0)
            m_servingBeforeSleep = true;
        g_bServerStreamingOff = 1;
        if (CDlgStreamer* controller = theApp.m_pStreamer) {
            postStreamingEnd(controller);
            // The sleep waits until the endpoint is closed: with serving off
            // a reset only releases it, after any reset under way.
            controller->ResetNetwork();
        }
        PoNotification_Post(kServerStreamingOff, nullptr);
        handOver(kServingChanged, nullptr);
        // Stays last and outside the controller test: it reports the work as done, so it must
        // follow the reset and also be reached when there is no controller.
        PoPower_SleepWorkDone();
    });
}

void AppController::systemHasPoweredOn()
{
    m_powerWorker->Post([this] {
        // Reading and clearing in one step makes a repeated wake do nothing. Serving that the user
        // had turned off before the sleep was not remembered, so it stays off.
        if (!m_servingBeforeSleep.exchange(false))
            return;
        // Both flags change before the reset, because a reset with serving off would only release
        // the endpoint.
        g_bStreamerStarted = 1;
        g_bServerStreamingOff = 0;
        if (CDlgStreamer* controller = theApp.m_pStreamer)
            controller->ResetNetwork();
        PoNotification_Post(kServerStreamingOn, nullptr);
        postTrayStarted();
        handOver(kServingChanged, nullptr);
    });
}

void AppController::drainPowerWork()
{
    m_powerWorker->Drain();
}
