#pragma once
#include <QGroupBox>
#include <QString>
#include <QTimer>

#include "PrefSheet.h"

class QLineEdit;
class QPushButton;

// The "Use HUB" box of the General pane: the hub account, hub use on and
// off, and account creation. A command waits for the hub's reply up to 5 s
// by UDP, then once more by TCP; the waits are main-thread timers. The
// login button always shows whether hub use is on.
class HubAccountControls : public QGroupBox {
    Q_OBJECT
public:
    HubAccountControls(PrefSheetHost* sheets, QWidget* parent);

    void enableUI(bool enable);
    // ShowHubReply, ShowHubReplyWithNoDelay, HubLoginSuccess,
    // HubRegisterSuccess, HubLoginFail (main thread).
    void handleNotification(const QString& name, const QString& text);

    void doHubLogin();
    void doHubRegister();

    QLineEdit* userIdField() const { return m_userId; }
    QLineEdit* passwordField() const { return m_password; }
    QPushButton* loginButton() const { return m_login; }
    QPushButton* registerButton() const { return m_register; }
    // A command is waiting for its reply.
    bool isWaiting() const { return m_attempt != 0; }

    static constexpr int kReplyWaitMs = 5000;
    static constexpr int kReplyDelayMs = 1000;

private:
    enum Command { LOGIN, REGISTER };
    bool doHubCommon();
    void startAttempts(Command command);
    void sendCommand();
    void attemptTimedOut();
    void endAttempts();
    void doHubLogout();
    // Button text and enabling from the hub state that holds now.
    void refresh();

    PrefSheetHost* m_sheets;
    QLineEdit* m_userId;
    QLineEdit* m_password;
    QPushButton* m_login;
    QPushButton* m_register;
    bool m_servingOn = true;
    Command m_command = LOGIN;
    int m_attempt = 0;  // 0 none, 1 by the measured choice, 2 forced to TCP
    QTimer m_replyWait;
};
