#pragma once
#include <QGroupBox>
#include <QPointer>
#include <QString>
#include <functional>
#include <string>
#include <thread>

#include "MainThreadInbox.h"
#include "PrefSheet.h"

class QCheckBox;
class QLabel;

// The "Enable Remote Access (3G,4G)" box: maps the listen port on the home
// router (UPnP, else NAT-PMP) and starts the periodic port mapper, or
// removes this computer's mappings and stops it. The work runs on one worker
// thread at a time behind the port-mapping sheet; everything it changes in
// the window it hands to the main thread.
class PortForwardingSwitch : public QGroupBox {
    Q_OBJECT
public:
    // publicAddress answers the last public-address lookup (empty: none).
    PortForwardingSwitch(PrefSheetHost* sheets, std::function<QString()> publicAddress, QWidget* parent);
    ~PortForwardingSwitch() override;

    void enableUI(bool enable);
    // The checkbox's action.
    void setAutoPortforwarding();

    QCheckBox* checkBox() const { return m_check; }
    QLabel* descriptionLabel() const { return m_label; }
    bool isWorking() const { return m_working; }

    // What the worker ends with.
    struct Outcome {
        QString message;
        QString informative;
        bool withHelp;
        bool on;  // forwarding on afterwards
    };
    // The worker's body: switch forwarding off (wasOn) or on for the port,
    // comparing the router's address with publicAddress (empty: unknown).
    // mapping runs (on the worker) when the mappings are about to be made.
    static Outcome Run(bool wasOn, int port, const std::string& publicAddress, const std::function<void()>& mapping);

signals:
    void finished();

private:
    PrefSheetHost* m_sheets;
    std::function<QString()> m_publicAddress;
    QCheckBox* m_check;
    QLabel* m_label;
    QPointer<PrefSheet> m_sheet;
    CMainThreadInbox m_inbox;
    std::thread m_worker;
    bool m_working = false;
};
