/*
 * Runs the join dialog as a small state machine driven by buttons, a timer and hub notices.
 * m_phase names the command being asked, m_attempt and m_forced tell whether it already goes by
 * TCP, and m_closing shuts out input and notices once the window is on its way out. Notices come
 * in on another thread and are queued to hubNotificationOnMain, so the state changes on the main
 * thread. The window object is reused, so prepare() must run before each showing to undo what
 * done() left behind.
 */
#include "HubJoinWindow.h"
#include "PoTextRules.h"

#include "DlgStreamer.h"
#include "MessageQueueHandler.h"
#include "ModalWindow.h"
#include "PoAgentApp.h"
#include "PoHubRecords.h"
#include "PoHub_PortChecker.h"
#include "PoNetCommand.h"
#include "PoNet_Rendezvous.h"
#include "PoNotificationCenter.h"
#include "PoUtils.h"

#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstring>

namespace {

// Created by HubJoinWindow_Run when first needed and reused after that; the destructor clears it
// so that no stale pointer remains.
HubSettingWindowController* g_pHubSettingWindow = nullptr;

// The reply's text is shown 1 s after the reply; a joined window stays a
// little longer, so that text is seen.
constexpr int kReplyTextDelayMs = 1000;
constexpr int kCloseAfterJoinMs = 1500;

// Filters by content before anything is queued to the main thread. A notice handled in
// hubNotificationOnMain must also be listed here, or it never gets there.
bool observed(const char* name)
{
    for (const char* n : {PO_NOTIFY_SHOW_HUB_REPLY, PO_NOTIFY_SHOW_HUB_REPLY_WITH_NO_DELAY, PO_NOTIFY_HUB_LOGIN_SUCCESS,
                          PO_NOTIFY_HUB_REGISTER_SUCCESS, PO_NOTIFY_HUB_LOGIN_FAIL})
        if (strcmp(name, n) == 0)
            return true;
    return false;
}

// On the notification centre's thread: the work goes to the main thread,
// without waiting.
void onNotification(const char* name, const char* text, void* context)
{
    if (!observed(name))
        return;
    auto* window = static_cast<HubSettingWindowController*>(context);
    // Name and text are copied into strings the queued call owns, since it may run after this
    // callback has returned and the pointers are no longer valid. A null text becomes an empty
    // one.
    QString n = QString::fromUtf8(name);
    QString t = text ? QString::fromUtf8(text) : QString();
    QMetaObject::invokeMethod(
        window, [window, n, t] { window->hubNotificationOnMain(n, t); }, Qt::QueuedConnection);
}

void sendThrough(void* endpoint, void* context)
{
    // The context is the address of a local in sendCommand, so this must run before that method
    // returns.
    int command = *static_cast<int*>(context);
    POUSERINFO_TAG* account = PoServerInfo_Account(&theApp.m_serverInfo);
    int sent = command == USER_REGISTER ? PoRendezvous_UserRegister(endpoint, account)
                                        : PoRendezvous_UserLogin(endpoint, account);
    // A failed send is only logged: the reply timer is what leads to the second attempt or to the
    // failure text.
    if (sent != 1)
        PoUtils_StrErrorPrint("[HubJoinWindow] the account command was not sent.");
}

// The shown text: results begin with "\r\n", a line break for the label.
QString displayText(const QString& text)
{
    // For example "\r\nLogin failed to HUB server" loses the "\r" here and the leading "\n" in
    // trimmed(), while line breaks inside the text stay.
    QString shown = text;
    shown.remove(QLatin1Char('\r'));
    return shown.trimmed();
}

} // namespace

HubSettingWindowController::HubSettingWindowController(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(tr("Join HUB"));
    setModal(true);

    fWindowLabel = new QLabel(tr("Ravlon Server is now ready."));
    fBox = new QGroupBox(tr("Join HUB"));
    fBoxDescLabel = new QLabel(
        tr("To use Ravlon HUB, you can search and access your computers more easily with secure connection"));
    fBoxDescLabel->setWordWrap(true);
    fIDLabel = new QLabel(tr("User ID :"));
    fPWLabel = new QLabel(tr("Password :"));
    fIDField = new QLineEdit;
    fPWField = new QLineEdit;
    fPWField->setEchoMode(QLineEdit::Password);
    fRegisterButton = new QPushButton(tr("Join"));
    fBoxDescLabel2 = new QLabel(tr("*HUB information can be changed under [Settings] menu."));
    fSkipButton = new QPushButton(tr("Skip"));
    // Return is handled in keyPressEvent, where its meaning depends on the sheet; a default button
    // would take it first.
    for (QPushButton* b : {fRegisterButton, fSkipButton}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }

    auto* grid = new QGridLayout;
    grid->addWidget(fIDLabel, 0, 0);
    grid->addWidget(fIDField, 0, 1);
    grid->addWidget(fPWLabel, 1, 0);
    grid->addWidget(fPWField, 1, 1);
    grid->addWidget(fRegisterButton, 1, 2);
    auto* boxLayout = new QVBoxLayout(fBox);
    boxLayout->addWidget(fBoxDescLabel);
    boxLayout->addLayout(grid);

    // The form is one widget, so showSheet and closeSheet can block or free all its controls with
    // a single call.
    m_form = new QWidget;
    auto* formLayout = new QVBoxLayout(m_form);
    formLayout->setContentsMargins(0, 0, 0, 0);
    formLayout->addWidget(fWindowLabel);
    formLayout->addWidget(fBox);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(fBoxDescLabel2, 1);
    bottom->addWidget(fSkipButton);
    formLayout->addLayout(bottom);

    // The sheet: a message, a progress bar while the hub is asked, OK after.
    auto* sheet = new QFrame;
    sheet->setFrameShape(QFrame::StyledPanel);
    m_sheet = sheet;
    m_sheetLabel = new QLabel;
    m_sheetLabel->setWordWrap(true);
    m_pWaitingProgressIndic = new QProgressBar;
    // An equal minimum and maximum of 0 makes Qt show a busy bar, as the length of the wait is not
    // known.
    m_pWaitingProgressIndic->setRange(0, 0);
    m_pWaitingProgressIndic->setTextVisible(false);
    m_sheetOk = new QPushButton(tr("OK"));
    m_sheetOk->setAutoDefault(false);
    auto* sheetLayout = new QVBoxLayout(sheet);
    sheetLayout->addWidget(m_sheetLabel);
    sheetLayout->addWidget(m_pWaitingProgressIndic);
    auto* okRow = new QHBoxLayout;
    okRow->addStretch(1);
    okRow->addWidget(m_sheetOk);
    sheetLayout->addLayout(okRow);
    m_sheet->hide();

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_sheet);
    layout->addWidget(m_form);
    setFixedWidth(480);

    // One shot per attempt: startAttempts and attemptTimedOut each start it again for the next
    // wait.
    m_replyTimer.setSingleShot(true);
    m_replyTimer.setInterval(PO_HUB_JOIN_REPLY_WAIT_MS);
    connect(&m_replyTimer, &QTimer::timeout, this, [this] { attemptTimedOut(); });
    connect(fRegisterButton, &QPushButton::clicked, this, [this] { registerButtonClicked(); });
    connect(fSkipButton, &QPushButton::clicked, this, [this] { skipButtonClicked(); });
    connect(m_sheetOk, &QPushButton::clicked, this, [this] { closeSheet(); });

    // Registered last, when all the widgets and timer connections that a notice may use exist.
    m_observer = PoNotification_AddObserver(nullptr, onNotification, this);
}

HubSettingWindowController::~HubSettingWindowController()
{
    // From here on no notification reaches this window; queued ones die with it.
    PoNotification_RemoveObserver(m_observer);
    // A window destroyed in the middle of a TCP attempt must not leave the force switched on for
    // the rest of the program.
    endForce();
    if (g_pHubSettingWindow == this)
        g_pHubSettingWindow = nullptr;
    g_bHubSetting = 0;
}

// Brings a new or reused window to its starting state: stored account in the fields, no command,
// no sheet, all controls enabled.
void HubSettingWindowController::prepare()
{
    char* id = theApp.MyGetProfileString("Option", "RendevousUserId", "");
    char* pw = theApp.MyGetProfileString("Option", "RendevousUserPw", "");
    fIDField->setText(QString::fromUtf8(id));
    fPWField->setText(QString::fromUtf8(pw));
    // The password is overwritten before its buffer goes back to the heap; strlen has to be taken
    // while the text is still there.
    memset(pw, 0, strlen(pw));
    PoUtils_Free(id);
    PoUtils_Free(pw);
    // done() leaves this set. Without the reset a second showing would ignore both the Join button
    // and the hub's notices.
    m_closing = false;
    m_phase = PHASE_IDLE;
    m_sheet->hide();
    m_form->setEnabled(true);
    fIDField->setEnabled(true);
    fPWField->setEnabled(true);
    fRegisterButton->setEnabled(true);
    g_bHubSetting = 1;
}

bool HubSettingWindowController::sheetShown() const
{
    // isHidden looks at the sheet's own setting; isVisible would also be false whenever the window
    // itself is not on screen.
    return !m_sheet->isHidden();
}

// Returns true for a text of acceptable length. Otherwise it empties the field and puts the
// matching message on a sheet with OK, which the user must close before trying again.
bool HubSettingWindowController::validateField(QLineEdit* field, const char* emptyMessage, const char* longMessage)
{
    const char* failure = nullptr;
    switch (PoText_Check(field->text().toUtf8().constData(), 1, PO_HUB_TEXT_MAX)) {
    case PO_TEXT_OK:
        break;
    case PO_TEXT_EMPTY:
    case PO_TEXT_TOO_SHORT:
        failure = emptyMessage;
        break;
    case PO_TEXT_TOO_LONG:
        failure = longMessage;  // kept and sent as 16 bytes of UTF-8
        break;
    }
    if (!failure)
        return true;
    field->clear();
    showSheet(tr(failure), false);
    return false;
}

bool HubSettingWindowController::doHubCommon()
{
    // Stops at the first bad field, so one click raises at most one sheet, and nothing is stored
    // until both fields pass.
    if (!validateField(fIDField, "ID is required.", "User ID is too long (max 16 character)."))
        return false;
    if (!validateField(fPWField, "User password is required.", "User password is too long (max 16 character)."))
        return false;
    QByteArray id = fIDField->text().toUtf8();
    QByteArray pw = fPWField->text().toUtf8();
    PoServerInfo_SetAccount(&theApp.m_serverInfo, id.constData(), pw.constData());
    theApp.MyWriteProfileString("Option", "RendevousUserId", id.constData());
    theApp.MyWriteProfileString("Option", "RendevousUserPw", pw.constData());
    memset(pw.data(), 0, static_cast<size_t>(pw.size()));
    return true;
}

void HubSettingWindowController::registerButtonClicked()
{
    // One attempt at a time; nothing while a sheet is up or the window closes.
    if (m_phase != PHASE_IDLE || m_closing || sheetShown())
        return;
    if (!doHubCommon())
        return;
    g_bHubLogin = 1;
    theApp.MyWriteProfileInt("Option", "UseHub", 1);
    // Shown before the command goes out, so the form is already blocked while the hub is asked.
    showSheet(tr("\r\nRegeistering - Please wait a moment."), true);
    startAttempts(PHASE_REGISTERING);
}

void HubSettingWindowController::skipButtonClicked()
{
    reject();
}

void HubSettingWindowController::startAttempts(Phase phase)
{
    // A login after a register that was answered by TCP goes by TCP at once.
    m_phase = phase;
    // Starting at 1 means there is no further retry. If registering times out at 5 s and the TCP
    // answer at 6 s says the account exists, the login goes out at once by TCP and gives up at 11
    // s, with no second 5 s wait.
    m_attempt = m_forced ? 1 : 0;
    sendCommand();
    m_replyTimer.start();
}

// Sends the command that belongs to the current phase, so m_phase must be set first. Without a
// streamer or endpoint it only logs, and the running timer brings the attempt to its end.
void HubSettingWindowController::sendCommand()
{
    int command = m_phase == PHASE_REGISTERING ? USER_REGISTER : USER_LOGIN;
    CDlgStreamer* controller = theApp.m_pStreamer;
    if (controller == nullptr || !controller->UseEndpoint(sendThrough, &command))
        PoUtils_StrErrorPrint("[HubJoinWindow] no network endpoint: nothing was sent.");
}

void HubSettingWindowController::attemptTimedOut()
{
    if (m_phase == PHASE_IDLE || m_closing)
        return;
    if (m_attempt == 0) {
        // The same command once more, by TCP to the hub port.
        m_attempt = 1;
        // The force is switched on before the resend, which has to go out under it; m_forced
        // remembers that this window owes the matching release.
        PoHub_PortCheckUpdateForce(nullptr, 1, 0);
        m_forced = true;
        sendCommand();
        m_replyTimer.start();
        return;
    }
    endForce();
    // Has to be idle before the message appears, because closeSheet refuses OK while a command is
    // running.
    m_phase = PHASE_IDLE;
    changeAlertMsg(tr("\r\nLogin failed to HUB server"));
}

// Releases the force only if this window set it, and only once, so the many ways an attempt can
// end may each call it without checking.
void HubSettingWindowController::endForce()
{
    if (!m_forced)
        return;
    m_forced = false;
    PoHub_PortCheckUpdateForce(nullptr, 0, 0);
}

// Puts the sheet over the blocked form with either the busy bar or the OK button, never both. The
// raw text is kept for sheetText(), and the window is resized because the sheet changes its
// height.
void HubSettingWindowController::showSheet(const QString& text, bool waiting)
{
    m_sheetText = text;
    m_sheetLabel->setText(displayText(text));
    m_pWaitingProgressIndic->setVisible(waiting);
    m_sheetOk->setVisible(!waiting);
    m_form->setEnabled(false);
    m_sheet->show();
    adjustSize();
}

void HubSettingWindowController::changeAlertMsg(const QString& text)
{
    showSheet(text, false);
}

void HubSettingWindowController::closeSheet()
{
    if (m_phase != PHASE_IDLE)
        return;  // the hub is still being asked
    m_sheet->hide();
    m_form->setEnabled(true);
    adjustSize();
}

// Common end of a successful register or login: stops the wait, marks the hub as logged in and
// closes the dialog with Accepted after 1500 ms.
void HubSettingWindowController::joined()
{
    m_replyTimer.stop();
    endForce();
    m_phase = PHASE_IDLE;
    g_bHubLogged_in = 1;
    // Disabled one by one because the user may press OK before the window closes: closeSheet
    // enables the form again, but controls disabled themselves stay so.
    fIDField->setEnabled(false);
    fPWField->setEnabled(false);
    fRegisterButton->setEnabled(false);
    m_closing = true;  // later replies change nothing
    QTimer::singleShot(kCloseAfterJoinMs, this, [this] { done(QDialog::Accepted); });
}

void HubSettingWindowController::hubNotificationOnMain(const QString& name, const QString& text)
{
    if (m_closing || isHidden())
        return;
    const QByteArray n = name.toUtf8();
    // Stops the timer but keeps the phase: this notice carries only text, and the success or
    // failure notice still decides the outcome.
    if (n == PO_NOTIFY_SHOW_HUB_REPLY) {
        if (m_phase != PHASE_IDLE)
            m_replyTimer.stop();
        QTimer::singleShot(kReplyTextDelayMs, this, [this, text] {
            // The user may have skipped during the delay; a hidden window must not raise a sheet.
            if (!isHidden())
                changeAlertMsg(text);
        });
    } else if (n == PO_NOTIFY_SHOW_HUB_REPLY_WITH_NO_DELAY) {
        // Unlike the delayed reply, this one ends the attempt outright, so a success notice that
        // follows finds no phase to complete.
        m_replyTimer.stop();
        endForce();
        m_phase = PHASE_IDLE;
        changeAlertMsg(text);
    } else if (n == PO_NOTIFY_HUB_REGISTER_SUCCESS) {
        // Counts only for the command now running; a register success that arrives during the
        // login phase changes nothing.
        if (m_phase == PHASE_REGISTERING)
            joined();
    } else if (n == PO_NOTIFY_HUB_LOGIN_SUCCESS) {
        if (m_phase == PHASE_LOGGING_IN)
            joined();
    } else if (n == PO_NOTIFY_HUB_LOGIN_FAIL) {
        if (m_phase == PHASE_IDLE)
            return;
        m_replyTimer.stop();
        // Tested before endForce, so a TCP force already on carries over to the login. The login
        // uses the account stored by doHubCommon, and only its success leads to joined().
        if (m_phase == PHASE_REGISTERING && text == QLatin1String("UserAlreadyExist")) {
            // The account exists: joined only when its password logs in.
            startAttempts(PHASE_LOGGING_IN);
            return;
        }
        endForce();
        m_phase = PHASE_IDLE;  // the reply's text follows from ShowHubReply
    }
}

void HubSettingWindowController::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Return presses whichever button is in reach: OK on a sheet, Join otherwise. During a
        // wait closeSheet does nothing, so the key has no effect.
        if (sheetShown())
            closeSheet();
        else
            registerButtonClicked();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);  // Escape skips, as the close button does
}

// Skip, Escape, the close button and a finished join all end here. The timer, the TCP force and
// the phase are cleared before QDialog::done hides the window, and m_closing stays set until the
// next prepare().
void HubSettingWindowController::done(int result)
{
    m_closing = true;
    m_replyTimer.stop();
    endForce();
    m_phase = PHASE_IDLE;
    g_bHubSetting = 0;
    QDialog::done(result);
}

void HubJoinWindow_Run()
{
    if (theApp.m_bFirstStart == 0)
        return;
    if (g_pHubSettingWindow == nullptr)
        g_pHubSettingWindow = new HubSettingWindowController;
    // Needed on each run, before the modal loop starts, since it loads the fields and makes a
    // reused window accept input again.
    g_pHubSettingWindow->prepare();
    ModalWindow_Run(g_pHubSettingWindow);
}
