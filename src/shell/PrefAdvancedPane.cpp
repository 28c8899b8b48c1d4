/*
 * Checks a typed listen port, asks before restarting and posts the change, with the
 * port-forwarding switch placed below. setListenPort runs PrefPort_Check, then a question sheet,
 * then a waiting sheet, and only then posts PO_NOTIFY_CHANGE_LISTEN_PORT. The result comes back
 * through changeListenPortDidEnd, which rewrites the sheet's text. The pane keeps no port of its
 * own: it fills the field from g_nServerPort.
 */
#include "PrefAdvancedPane.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "PoAgentApp.h"
#include "PoNet.h"
#include "PoNotificationCenter.h"
#include "PortForwardingSwitch.h"
#include "PrefLinks.h"
#include "PrefNotifications.h"

namespace {

constexpr int kPortMin = 1024;
constexpr int kPortMax = 65535;
constexpr int kLanDiscoveryPort = 4951;

// Tries the port by binding a UDP socket to it and closing it at once, so the answer holds only
// for that moment. Failing to get a socket counts as busy. The cast to 16 bits needs a port in
// range, which PrefPort_Check makes sure of before it asks.
bool udpPortFree(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return free;
}

} // namespace

int PrefPort_IsFree(int port)
{
    return PoNet_IsPortAvailable(port) == 0 && udpPortFree(port) ? 0 : -1;
}

PrefPortCheck PrefPort_Check(const QString& text)
{
    if (text.isEmpty())
        return {false, 0, QObject::tr("Port is required."), false};
    long long value = 0;
    for (QChar c : text) {
        // Signs, spaces and non-ASCII digits fail here too, so the text is not trimmed for the
        // user.
        if (c < '0' || c > '9')
            return {false, 0, QString::asprintf("port number is invalid.\r\nchange port number from %d to %d.", kPortMin, kPortMax), true};
        // Capping at INT_MAX on each digit keeps a long text from overflowing: 99999999999 ends as
        // 2147483647 and is then refused as too big. Leading zeros add nothing, so 05000 gives
        // 5000.
        value = std::min<long long>(value * 10 + (c.unicode() - '0'), INT_MAX);
    }
    int v = static_cast<int>(value);
    // 4951 lies inside the allowed range, so the range tests below would let it through.
    if (v == kLanDiscoveryPort)
        return {false, 0, QString::asprintf("The selected port %d is in use. Please select another port.", v), true};
    if (v > kPortMax)
        return {false, 0, QString::asprintf("port number %d is too big.\r\nchange port number from %d to %d.", v, kPortMin, kPortMax), true};
    if (v < kPortMin)
        return {false, 0, QString::asprintf("port number %d is too small.\r\nchange port number from %d to %d.", v, kPortMin, kPortMax), true};
    // Comes last, so sockets are opened only for a number that passed the other rules. A busy port
    // leaves the typed text in the field.
    if (PrefPort_IsFree(v) != 0)
        return {false, 0, QStringLiteral("\r\nPort is busy."), false};
    return {true, v, QString(), false};
}

PrefAdvancedPane::PrefAdvancedPane(PrefSheetHost* sheets, std::function<QString()> publicAddress, QWidget* parent)
    : QWidget(parent), m_sheets(sheets)
{
    auto* portBox = new QGroupBox(tr("Port Number"), this);
    auto* desc = new QLabel(tr("Specify \"Port Number\" to use from Ravlon client to connect into this server.\r\n"
                               "Be aware that if you change the default port number then you will need create manual "
                               "connection profile to access into this server.").replace("\r\n", "\n"),
                            portBox);
    desc->setWordWrap(true);
    m_port = new QLineEdit(QString::number(g_nServerPort.load()), portBox);
    m_apply = new QPushButton(tr("Apply"), portBox);
    m_help = new QPushButton(tr("Help"), portBox);
    auto* row = new QHBoxLayout;
    row->addWidget(m_port, 1);
    row->addWidget(m_apply);
    row->addWidget(m_help);
    auto* form = new QFormLayout;
    form->addRow(tr("Port Number :"), row);
    auto* portLayout = new QVBoxLayout(portBox);
    portLayout->addWidget(desc);
    portLayout->addLayout(form);

    m_forwarding = new PortForwardingSwitch(sheets, std::move(publicAddress), this);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(portBox);
    layout->addWidget(m_forwarding);
    layout->addStretch(1);

    connect(m_apply, &QPushButton::clicked, this, &PrefAdvancedPane::setListenPort);
    connect(m_help, &QPushButton::clicked, this, &PrefAdvancedPane::setListenPortToDefault);
}

void PrefAdvancedPane::enableUI(bool enable)
{
    m_port->setEnabled(enable);
    m_apply->setEnabled(enable);
    m_help->setEnabled(enable);
    m_forwarding->enableUI(enable);
}

void PrefAdvancedPane::setListenPort()
{
    PrefPortCheck check = PrefPort_Check(m_port->text());
    if (!check.ok) {
        m_sheets->showAlert(check.message);
        if (check.clearField)
            m_port->clear();
        return;
    }
    QString text = m_port->text();
    // The text is captured by value because the field may hold something else by the time the
    // question is answered.
    m_sheets->showQuestion(tr("Restart remote session to effect changes, Do you want to restart now?"), [this, text](bool yes) {
        if (!yes)
            return;
        // The sheet goes up before the post, so there is one to rewrite when the result arrives.
        m_sheets->showWaitingAlert(tr("\r\nRestarting RavlonMac - Please wait a moment."));
        PoNotification_Post(PO_NOTIFY_CHANGE_LISTEN_PORT, text.toUtf8().constData());
    });
}

// Bound to the Help button: it opens the FAQ page and changes neither the port nor its field.
void PrefAdvancedPane::setListenPortToDefault()
{
    PrefLinks_Open(PrefLinks_Faq());
}

void PrefAdvancedPane::changeListenPortDidEnd(const QString& text)
{
    QTimer::singleShot(kConfirmDelayMs, this, [this, text] {
        // Reads g_nServerPort again, so the field shows the program's current value whatever was
        // typed. The pane is the timer's context, so the call is dropped if the pane is destroyed
        // first.
        m_port->setText(QString::number(g_nServerPort.load()));
        m_sheets->changeAlertMsg(text);
    });
}
