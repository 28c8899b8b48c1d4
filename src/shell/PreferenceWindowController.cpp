#include "PreferenceWindowController.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QStackedWidget>
#include <QStyle>
#include <QToolBar>

#include "ModalWindow.h"
#include "PoConf.h"
#include "PoNet_Utils.h"
#include "PoNotificationCenter.h"
#include "PoUtils.h"
#include "PrefAboutPane.h"
#include "PrefAdvancedPane.h"
#include "PrefGeneralPane.h"
#include "PrefMultimediaPane.h"
#include "PrefNotifications.h"

namespace {

constexpr const char* kSelectedPrefView = "SelectedPrefView";

// The identifier serves as the action's data and object name and as the stored setting value, so
// after a rename a remembered choice falls back to General.
struct PaneEntry {
    const char* identifier;
    const char* label;
    const char* themeIcon;
    QStyle::StandardPixmap fallback;
};

const PaneEntry kPanes[] = {
    {"TOOLBAR_GENERAL", "General", "preferences-system", QStyle::SP_ComputerIcon},
    {"TOOLBAR_ADVANCED", "Advanced", "preferences-other", QStyle::SP_FileDialogDetailedView},
    {"TOOLBAR_MULTIMEDIA", "Multimedia", "folder", QStyle::SP_DirIcon},
    {"TOOLBAR_INFO", "About", "help-about", QStyle::SP_MessageBoxInformation},
};

// The window observes these from its creation until it is destroyed.
const char* const kObserved[] = {
    PO_NOTIFY_CHANGE_COMPUTER_NAME_DID_END,
    PO_NOTIFY_CHANGE_LISTEN_PORT_DID_END,
    PO_NOTIFY_SHOW_HUB_REPLY,
    PO_NOTIFY_SHOW_HUB_REPLY_WITH_NO_DELAY,
    PO_NOTIFY_CHANGE_SECURITY_CODE_DID_END,
    PO_NOTIFY_SERVER_STREAMING_OFF,
    PO_NOTIFY_SERVER_STREAMING_ON,
    PO_NOTIFY_HUB_LOGIN_FAIL,
    PO_NOTIFY_HUB_LOGIN_SUCCESS,
    PO_NOTIFY_HUB_REGISTER_SUCCESS,
    PO_NOTIFY_CHANGE_IP_ADDRESS_DID_END,
    PO_NOTIFY_SOUNDFLOWER_DOWNLOAD_FAIL,
};

PreferenceWindowController* g_instance = nullptr;

// From the notification centre's thread to the window's.
void forward(const char* name, const char* text, void* context)
{
    // The context is the window pointer given to PoNotification_AddObserver. Both texts are copied
    // into QStrings because the posted work may run after this call has returned, when the
    // caller's buffers may be gone.
    auto* window = static_cast<PreferenceWindowController*>(context);
    QString n = QString::fromUtf8(name);
    QString t = QString::fromUtf8(text != nullptr ? text : "");
    window->postToMainThread([window, n, t] { window->handleNotification(n, t); });
}

QIcon paneIcon(const PaneEntry& pane)
{
    return QIcon::fromTheme(pane.themeIcon, QApplication::style()->standardIcon(pane.fallback));
}

} // namespace

PreferenceWindowController::PreferenceWindowController(QWidget* parent)
    : QMainWindow(parent)
{
    setObjectName("PreferenceWindow");
    m_toolBar = new QToolBar(this);
    m_toolBar->setObjectName("Preferences Toolbar");
    m_toolBar->setMovable(false);
    m_toolBar->setFloatable(false);
    m_toolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    // With this action disabled and the context menu off, the user gets no menu entry that hides
    // the tool bar and with it the way to the other panes.
    m_toolBar->toggleViewAction()->setEnabled(false);
    setContextMenuPolicy(Qt::NoContextMenu);
    addToolBar(Qt::TopToolBarArea, m_toolBar);

    m_paneActions = new QActionGroup(this);
    m_paneActions->setExclusive(true);
    for (const PaneEntry& pane : kPanes) {
        QAction* action = m_toolBar->addAction(paneIcon(pane), tr(pane.label));
        action->setCheckable(true);
        action->setData(QString::fromUtf8(pane.identifier));
        action->setObjectName(pane.identifier);
        m_paneActions->addAction(action);
        const char* identifier = pane.identifier;
        // Qt emits triggered on user action but not on setChecked, so setPrefView can check an
        // action without calling itself again.
        connect(action, &QAction::triggered, this, [this, identifier] { setPrefView(identifier); });
    }

    m_stack = new QStackedWidget(this);
    m_general = new PrefGeneralPane(this, m_stack);
    m_advanced = new PrefAdvancedPane(this, [this] { return m_general->publicAddressLookup(); }, m_stack);
    m_multimedia = new PrefMultimediaPane(this, m_stack);
    m_about = new PrefAboutPane(this, m_stack);
    m_stack->addWidget(m_general);
    m_stack->addWidget(m_advanced);
    m_stack->addWidget(m_multimedia);
    m_stack->addWidget(m_about);
    setCentralWidget(m_stack);

    setPrefView(nullptr);
    for (const char* name : kObserved) {
        int id = PoNotification_AddObserver(name, forward, this);
        if (id > 0)
            m_observers.push_back(id);
    }
    // Notifications tell of later changes; the state at creation has to be read from the flag.
    enableUIController(g_bServerStreamingOff == 0);
}

PreferenceWindowController::~PreferenceWindowController()
{
    // After this no notification reaches the window; queued hand-overs die with it.
    for (int id : m_observers)
        PoNotification_RemoveObserver(id);
    if (g_instance == this)
        g_instance = nullptr;
}

PreferenceWindowController* PreferenceWindowController::instance()
{
    if (g_instance == nullptr)
        g_instance = new PreferenceWindowController;
    return g_instance;
}

void PreferenceWindowController::setPrefView(const char* identifier)
{
    QString id;
    if (identifier != nullptr) {
        id = QString::fromUtf8(identifier);
        PoConf_WriteString(kSelectedPrefView, identifier);
    } else {
        char* stored = PoConf_ReadString(kSelectedPrefView, "");
        id = QString::fromUtf8(stored != nullptr ? stored : "");
        PoUtils_Free(stored);
    }
    // General is the pane for an empty or unknown identifier; id is then set to match, or the loop
    // below would check no action.
    QWidget* view = m_general;
    if (id == "TOOLBAR_ADVANCED")
        view = m_advanced;
    else if (id == "TOOLBAR_INFO")
        view = m_about;
    else if (id == "TOOLBAR_MULTIMEDIA")
        view = m_multimedia;
    else
        id = "TOOLBAR_GENERAL";

    QString label;
    for (QAction* action : m_paneActions->actions()) {
        if (action->data().toString() == id) {
            action->setChecked(true);
            label = action->text();
        }
    }
    // On the first call General is already current, as the first widget added to the stack, but
    // the empty title lets the call go on and set it.
    if (m_stack->currentWidget() == view && !windowTitle().isEmpty())
        return;
    // The window keeps its width and top edge; its height follows the pane.
    QRect frame = geometry();
    // Must be computed before the switch, while the old pane is still current: hints of 300 and
    // 420 give 120, and a visible window 500 high becomes 620 high.
    int dh = view->sizeHint().height() - m_stack->currentWidget()->sizeHint().height();
    m_stack->setCurrentWidget(view);
    if (isVisible() && dh != 0)
        setGeometry(frame.x(), frame.y(), frame.width(), frame.height() + dh);
    setWindowTitle(label);
}

QString PreferenceWindowController::selectedIdentifier() const
{
    QAction* checked = m_paneActions->checkedAction();
    return checked != nullptr ? checked->data().toString() : QString();
}

void PreferenceWindowController::enableUIController(bool enable)
{
    // The multimedia pane is left out, so its buttons stay as they are when serving goes off or
    // on.
    m_general->enableUI(enable);
    m_advanced->enableUI(enable);
    m_about->enableUI(enable);
}

void PreferenceWindowController::handleNotification(const QString& name, const QString& text)
{
    if (name == PO_NOTIFY_SERVER_STREAMING_OFF)
        enableUIController(false);
    else if (name == PO_NOTIFY_SERVER_STREAMING_ON)
        enableUIController(true);
    else if (name == PO_NOTIFY_CHANGE_LISTEN_PORT_DID_END)
        m_advanced->changeListenPortDidEnd(text);
    else
        m_general->handleNotification(name, text);
}

void PreferenceWindowController::showAlert(const QString& message)
{
    showSheet(PrefSheet::ALERT, message);
}

void PreferenceWindowController::showMessageAlert(const QString& message)
{
    showSheet(PrefSheet::ALERT, message);
}

void PreferenceWindowController::showWaitingAlert(const QString& message)
{
    m_waitingAlert = showSheet(PrefSheet::WAITING, message);
}

void PreferenceWindowController::changeAlertMsg(const QString& text)
{
    // The pointer stays set while the finished sheet is still open, so a second result replaces
    // the first text in place; after its deletion a new message sheet is shown.
    if (!m_waitingAlert.isNull()) {
        m_waitingAlert->setMessage(text);
        m_waitingAlert->finish();
        return;
    }
    showMessageAlert(text);
}

void PreferenceWindowController::showQuestion(const QString& message, std::function<void(bool)> answer)
{
    PrefSheet* sheet = showSheet(PrefSheet::QUESTION, message);
    // open() returns without waiting for the user, so connecting now misses no answer. Anything
    // but ANSWER_YES gives false, including the 0 of a sheet replaced by showSheet.
    connect(sheet, &QDialog::finished, this, [answer](int result) { answer(result == PrefSheet::ANSWER_YES); });
}

PrefSheet* PreferenceWindowController::showSheet(PrefSheet::Kind kind, const QString& message)
{
    // One sheet at a time: a new one replaces what is up.
    if (!m_sheet.isNull() && m_sheet->isVisible())
        m_sheet->done(0);
    auto* sheet = new PrefSheet(this, kind, message);
    m_sheet = sheet;
    sheet->open();
    return sheet;
}

PrefSheet* PreferenceWindowController::currentSheet() const
{
    return m_sheet.data();
}

bool PreferenceWindowController::isWaitingAlertUp() const
{
    return !m_waitingAlert.isNull();
}

void PreferenceWindowController::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void PreferenceWindowController::closeEvent(QCloseEvent* event)
{
    // Ends any field editing before the window goes.
    if (QWidget* focus = focusWidget())
        focus->clearFocus();
    // The window is hidden, not deleted, as WA_DeleteOnClose is not set here; the instance and its
    // observers live on for the next show.
    QMainWindow::closeEvent(event);
}

void PreferenceWindow_Show()
{
    ShellWindow_ShowCentred(PreferenceWindowController::instance());
}
