#pragma once
#include <QString>
#include <QWidget>
#include <functional>

#include "PrefSheet.h"

class QLineEdit;
class QPushButton;
class PortForwardingSwitch;

// The outcome of checking a listen-port text.
struct PrefPortCheck {
    bool ok;
    int port;            // the value when ok
    QString message;     // the alert when not ok
    bool clearField;     // the field is emptied with the alert
};

// The listen-port rules: ASCII digits only, 1024 to 65535, not the LAN
// discovery port 4951, and free for TCP and for UDP on every address.
PrefPortCheck PrefPort_Check(const QString& text);
// 0 when both a TCP listener and a UDP socket can take the port, else -1.
int PrefPort_IsFree(int port);

// The Advanced pane: the listen port and the port-forwarding switch.
class PrefAdvancedPane : public QWidget {
    Q_OBJECT
public:
    // publicAddress answers the last public-address lookup (empty: none).
    PrefAdvancedPane(PrefSheetHost* sheets, std::function<QString()> publicAddress, QWidget* parent);

    void enableUI(bool enable);
    void setListenPort();
    void setListenPortToDefault();
    // ChangeListenPortDidEnd (main thread).
    void changeListenPortDidEnd(const QString& text);

    QLineEdit* listenPortField() const { return m_port; }
    QPushButton* listenPortApplyButton() const { return m_apply; }
    QPushButton* listenPortHelpButton() const { return m_help; }
    PortForwardingSwitch* portForwarding() const { return m_forwarding; }

    static constexpr int kConfirmDelayMs = 1000;

private:
    PrefSheetHost* m_sheets;
    QLineEdit* m_port;
    QPushButton* m_apply;
    QPushButton* m_help;
    PortForwardingSwitch* m_forwarding;
};
