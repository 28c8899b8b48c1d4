/*
 * Keeps the hub account in the settings box, the shared server record and the profile in step, and
 * carries login and account-creation commands to the hub. A click passes from validation
 * (doHubCommon) through the global hub-use flag to startAttempts, which sends through the
 * streamer's endpoint and arms a timer. The wait ends either in handleNotification or in
 * attemptTimedOut. m_attempt is the state they share: while it is not 0, further login and
 * register clicks are ignored. The server record is touched here only under its lock, and senders
 * work on copies.
 */
#include "HubAccountControls.h"

#include <cstring>

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "DlgStreamer.h"
#include "PoAgentApp.h"
#include "PoConf.h"
#include "PoHub_PortChecker.h"
#include "PoNet_Rendezvous.h"
#include "PoNet_Utils.h"
#include "PoNotificationCenter.h"
#include "PoTextRules.h"
#include "PoUtils.h"

namespace {

const char* const kApplying = "\r\nApplying - Please wait a moment.";
const char* const kRegistering = "\r\nRegeistering - Please wait a moment.";
const char* const kHubFailed = "\r\nLogin failed to HUB server";
const char* const kLoggedOut = "\r\nSuccessfully logged out.";

QString storedText(const char* key)
{
    // A null result counts as an empty text. QString::fromUtf8 makes its own copy, so the buffer
    // can be freed before returning.
    char* stored = PoConf_ReadString(key, "");
    QString text = QString::fromUtf8(stored != nullptr ? stored : "");
    PoUtils_Free(stored);
    return text;
}

// The record's account (its first 34 bytes), read under the record's lock.
POUSERINFO_TAG account()
{
    // The copy is taken from the very start of the record, so the account fields must stay first
    // there and in the same layout. The lock ends with this function; the senders below do not
    // hold it during network work.
    POUSERINFO_TAG copy;
    std::lock_guard<std::mutex> hold(PoAgent_ServerInfoLock());
    memcpy(&copy, &theApp.m_serverInfo, sizeof(copy));
    return copy;
}

void sendLogin(void* endpoint, void*)
{
    POUSERINFO_TAG copy = account();
    PoRendezvous_UserLogin(endpoint, &copy);
}

void sendRegister(void* endpoint, void*)
{
    POUSERINFO_TAG copy = account();
    PoRendezvous_UserRegister(endpoint, &copy);
}

void sendServerRegister(void* endpoint, void*)
{
    // The inner scope releases the lock before the send, which works on the copy alone.
    POSERVERINFO_TAG copy;
    {
        std::lock_guard<std::mutex> hold(PoAgent_ServerInfoLock());
        copy = theApp.m_serverInfo;
    }
    PoRendezvous_ServerRegister(static_cast<UDPSOCKET*>(endpoint), &copy);
}

// Fills a fixed field of PO_HUB_TEXT_FIELD bytes. Zeroing first removes the rest of a longer
// earlier text, and copying at most one byte less than the field keeps a final zero: a 3-byte id
// written over a 10-byte one leaves nothing of the old id behind.
void copyField(char* to, const QByteArray& text)
{
    memset(to, 0, PO_HUB_TEXT_FIELD);
    memcpy(to, text.constData(), std::min<size_t>(text.size(), PO_HUB_TEXT_FIELD - 1));
}

} // namespace

HubAccountControls::HubAccountControls(PrefSheetHost* sheets, QWidget* parent)
    : QGroupBox(tr("Use HUB"), parent), m_sheets(sheets)
{
    auto* desc = new QLabel(tr("To use Ravlon HUB, you can search and access your computers more easily with secure connection"), this);
    desc->setWordWrap(true);
    m_userId = new QLineEdit(storedText("RendevousUserId"), this);
    m_password = new QLineEdit(storedText("RendevousUserPw"), this);
    m_password->setEchoMode(QLineEdit::Password);
    m_login = new QPushButton(this);
    m_register = new QPushButton(tr("Create ID"), this);

    auto* form = new QFormLayout;
    form->addRow(tr("User ID :"), m_userId);
    form->addRow(tr("Password :"), m_password);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_login);
    buttons->addWidget(m_register);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(desc);
    layout->addLayout(form);
    layout->addLayout(buttons);

    connect(m_login, &QPushButton::clicked, this, &HubAccountControls::doHubLogin);
    connect(m_register, &QPushButton::clicked, this, &HubAccountControls::doHubRegister);
    m_replyWait.setSingleShot(true);
    connect(&m_replyWait, &QTimer::timeout, this, &HubAccountControls::attemptTimedOut);
    // The login button was made without a text; this gives it one and sets the enabling to match
    // the current hub state.
    refresh();
}

void HubAccountControls::enableUI(bool enable)
{
    // Kept as a member because later refreshes, for example after a hub reply, must still respect
    // it.
    m_servingOn = enable;
    refresh();
}

// Account fields and account creation are open only while hub use is off, so the account cannot be
// edited under a running login. With serving on and hub use on, only the login button works,
// reading "Not use"; with serving off all four controls are disabled.
void HubAccountControls::refresh()
{
    bool hubOn = g_bHubLogin != 0;
    m_login->setText(hubOn ? tr("Not use") : tr("Use"));
    m_login->setEnabled(m_servingOn);
    m_userId->setEnabled(m_servingOn && !hubOn);
    m_password->setEnabled(m_servingOn && !hubOn);
    m_register->setEnabled(m_servingOn && !hubOn);
}

// Checks both texts before storing either, so a refused password leaves the record and the profile
// as they were. A refused text clears only its own field. Returns true when the record is ready
// for the senders to copy.
bool HubAccountControls::doHubCommon()
{
    QByteArray id = m_userId->text().toUtf8();
    PoTextVerdict idVerdict = PoText_Check(id.constData(), 1, 16);
    if (idVerdict != PO_TEXT_OK) {
        m_sheets->showAlert(idVerdict == PO_TEXT_EMPTY ? tr("ID is required.") : tr("User ID is too long (max 16 character)."));
        m_userId->clear();
        return false;
    }
    QByteArray pw = m_password->text().toUtf8();
    PoTextVerdict pwVerdict = PoText_Check(pw.constData(), 1, 16);
    if (pwVerdict != PO_TEXT_OK) {
        m_sheets->showAlert(pwVerdict == PO_TEXT_EMPTY ? tr("User password is required.")
                                                       : tr("User password is too long (max 16 character)."));
        m_password->clear();
        return false;
    }
    {
        // Both fields change under one lock, so account() cannot pick up a new id with an old
        // password.
        std::lock_guard<std::mutex> hold(PoAgent_ServerInfoLock());
        copyField(theApp.m_serverInfo.userId, id);
        copyField(theApp.m_serverInfo.userPw, pw);
    }
    theApp.MyWriteProfileString("Option", "RendevousUserId", id.constData());
    theApp.MyWriteProfileString("Option", "RendevousUserPw", pw.constData());
    return true;
}

// Works as a switch on g_bHubLogin: off to on validates and starts a login, on to off logs out
// without waiting for an answer.
void HubAccountControls::doHubLogin()
{
    if (isWaiting())
        return;
    if (g_bHubLogin == 0) {
        if (!doHubCommon())
            return;
        // Set before the hub has answered, so refresh locks the fields during the wait; a
        // HubLoginFail notice sets it back to 0.
        g_bHubLogin = 1;
        theApp.MyWriteProfileInt("Option", "UseHub", 1);
        refresh();
        m_sheets->showWaitingAlert(tr(kApplying));
        startAttempts(LOGIN);
        return;
    }
    g_bHubLogin = 0;
    theApp.MyWriteProfileInt("Option", "UseHub", 0);
    m_sheets->showWaitingAlert(tr(kApplying));
    // Runs once control is back in the event loop, after the steps below have cleared the password
    // and handed over the record.
    QTimer::singleShot(0, this, &HubAccountControls::doHubLogout);
    m_password->clear();
    theApp.MyWriteProfileString("Option", "RendevousUserPw", "");
    {
        // Must come before UseEndpoint, because sendServerRegister copies the record as it finds
        // it.
        std::lock_guard<std::mutex> hold(PoAgent_ServerInfoLock());
        memset(theApp.m_serverInfo.userPw, 0, sizeof(theApp.m_serverInfo.userPw));
    }
    // The record now carries no password: registering it tells the hub.
    if (CDlgStreamer* streamer = theApp.m_pStreamer.load())
        streamer->UseEndpoint(sendServerRegister, nullptr);
}

void HubAccountControls::doHubRegister()
{
    // The wait is tested first, so a click during a running command neither validates nor rewrites
    // the record.
    if (isWaiting() || !doHubCommon())
        return;
    g_bHubLogin = 1;
    theApp.MyWriteProfileInt("Option", "UseHub", 1);
    refresh();
    m_sheets->showWaitingAlert(tr(kRegistering));
    startAttempts(REGISTER);
}

void HubAccountControls::doHubLogout()
{
    g_bHubLogin = 0;
    g_bHubLogged_in = 0;
    theApp.MyWriteProfileInt("Option", "UseHub", 0);
    PoNotification_Post(PO_NOTIFY_SHOW_HUB_REPLY, kLoggedOut);
    refresh();
}

void HubAccountControls::startAttempts(Command command)
{
    m_command = command;
    m_attempt = 1;
    sendCommand();
}

void HubAccountControls::sendCommand()
{
    // Started before the send, so the attempt also runs out when there is no streamer and nothing
    // was sent.
    m_replyWait.start(kReplyWaitMs);
    if (CDlgStreamer* streamer = theApp.m_pStreamer.load())
        streamer->UseEndpoint(m_command == LOGIN ? sendLogin : sendRegister, nullptr);
}

// With no answer at all, the first attempt ends after 5000 ms, the second is sent with TCP forced,
// and the failure text appears after about 10 s.
void HubAccountControls::attemptTimedOut()
{
    if (m_attempt == 1) {
        // The answer may not come back by UDP: ask once more over TCP.
        m_attempt = 2;
        PoHub_PortCheckUpdateForce(nullptr, 1, 0);
        sendCommand();
        return;
    }
    endAttempts();
    m_sheets->changeAlertMsg(tr(kHubFailed));
    refresh();
}

void HubAccountControls::endAttempts()
{
    m_replyWait.stop();
    // Only the second attempt turned the TCP force on, so only then is it lifted. m_attempt has to
    // be read here before it is reset below.
    if (m_attempt == 2)
        PoHub_PortCheckUpdateForce(nullptr, 0, 0);
    m_attempt = 0;
}

// Only the two reply notices end the wait; the success and failure notices change the hub state
// and leave the timer to the reply.
void HubAccountControls::handleNotification(const QString& name, const QString& text)
{
    if (name == PO_NOTIFY_SHOW_HUB_REPLY || name == PO_NOTIFY_SHOW_HUB_REPLY_WITH_NO_DELAY) {
        endAttempts();
        int delay = name == PO_NOTIFY_SHOW_HUB_REPLY ? kReplyDelayMs : 0;
        // The text is captured by value because it is used after this call returns; with this
        // object as context, the timer does not fire once the box is destroyed.
        QTimer::singleShot(delay, this, [this, text] { m_sheets->changeAlertMsg(text); });
    } else if (name == PO_NOTIFY_HUB_LOGIN_SUCCESS || name == PO_NOTIFY_HUB_REGISTER_SUCCESS) {
        // Confirmed by the hub: hub use holds.
        g_bHubLogin = 1;
        refresh();
    } else if (name == PO_NOTIFY_HUB_LOGIN_FAIL) {
        // An id the hub refuses clears both fields, a wrong password keeps the id. Other reasons
        // clear nothing, but hub use is still switched off below.
        if (text == "UserNotFound" || text == "UserAlreadyExist") {
            m_userId->clear();
            m_password->clear();
        } else if (text == "UserPwInvalid") {
            m_password->clear();
        }
        g_bHubLogin = 0;
        g_bHubLogged_in = 0;
        theApp.MyWriteProfileInt("Option", "UseHub", 0);
        refresh();
    }
}
