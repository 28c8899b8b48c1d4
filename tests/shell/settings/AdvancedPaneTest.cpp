#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "PortForwardingSwitch.h"
#include "PrefAdvancedPane.h"
#include "support/FreePort.h"
#include "PrefNotifications.h"
#include "SettingsFixture.h"
#include "UrlRecorder.h"
#include "support/NetNamespace.h"

namespace {

// A socket of the type holding a free loopback-independent port; its port.
int holdPort(int type, int* fd)
{
    *fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves the port at 0, which asks the system to pick a free one in bind.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Binding to all local addresses makes the port busy whichever of them a later check tries.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof(address);
    bind(*fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // Only a stream socket can listen. For a datagram socket, bind alone takes the port.
    if (type == SOCK_STREAM)
        listen(*fd, 1);
    // The port chosen by the system is known only after bind, so it is read back from the socket.
    // It comes in network byte order.
    getsockname(*fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}


} // namespace

TEST_F(SettingsTest, ListenPortTable)
{
    CPrivateNetwork network("tcp-udp-1024-65535");  // the table's ports 1024 and 65535 must be free
    int tcpFd = -1, udpFd = -1;
    int tcpBusy = holdPort(SOCK_STREAM, &tcpFd);
    int udpBusy = holdPort(SOCK_DGRAM, &udpFd);
    struct Case {
        QString text;
        QString message;  // empty: accepted
        bool cleared;
    } cases[] = {
        {"", "Port is required.", false},
        {"1023", "port number 1023 is too small.\r\nchange port number from 1024 to 65535.", true},
        {"65536", "port number 65536 is too big.\r\nchange port number from 1024 to 65535.", true},
        {"99999999999999", "port number 2147483647 is too big.\r\nchange port number from 1024 to 65535.", true},
        {" 2501", "port number is invalid.\r\nchange port number from 1024 to 65535.", true},
        {"25a1", "port number is invalid.\r\nchange port number from 1024 to 65535.", true},
        {"-2501", "port number is invalid.\r\nchange port number from 1024 to 65535.", true},
        {QString::fromUtf8("\xD9\xA2\xD9\xA5"), "port number is invalid.\r\nchange port number from 1024 to 65535.", true},
        {"4951", "The selected port 4951 is in use. Please select another port.", true},
        {QString::number(tcpBusy), "\r\nPort is busy.", false},
        {QString::number(udpBusy), "\r\nPort is busy.", false},
        {"1024", "", false},
        {"65535", "", false},
    };
    PreferenceWindowController* window = open();
    PrefAdvancedPane* pane = window->advancedPane();
    for (const Case& c : cases) {
        PrefPortCheck check = PrefPort_Check(c.text);
        EXPECT_EQ(check.ok, c.message.isEmpty()) << c.text.toStdString();
        EXPECT_EQ(check.message, c.message) << c.text.toStdString();
        if (c.message.isEmpty())
            continue;
        pane->listenPortField()->setText(c.text);
        pane->setListenPort();
        EXPECT_EQ(Settings_SheetText(window), c.message);
        EXPECT_EQ(pane->listenPortField()->text().isEmpty(), c.cleared || c.text.isEmpty()) << c.text.toStdString();
        window->currentSheet()->okButton()->click();
    }
    close(tcpFd);
    close(udpFd);
}

TEST_F(SettingsTest, ListenPortChangeAsksAndShowsTheResult)
{
    // The status-bar controller's part: the new port, then the result.
    struct Receiver {
        static void apply(const char*, const char* text, void*)
        {
            g_nServerPort = static_cast<uint16_t>(atoi(text));
            PoNotification_Post(PO_NOTIFY_CHANGE_LISTEN_PORT_DID_END, "\r\nPort has been successfully changed.");
        }
    };
    int receiver = PoNotification_AddObserver(PO_NOTIFY_CHANGE_LISTEN_PORT, Receiver::apply, nullptr);
    PreferenceWindowController* window = open();
    PrefAdvancedPane* pane = window->advancedPane();
    EXPECT_EQ(pane->listenPortField()->text(), "2500");
    QString port = QString::number(Support_FreeLoopbackPort());

    pane->listenPortField()->setText(port);
    pane->setListenPort();
    EXPECT_EQ(Settings_SheetText(window), "Restart remote session to effect changes, Do you want to restart now?");
    window->currentSheet()->noButton()->click();
    Settings_Spin(50);
    EXPECT_EQ(g_nServerPort.load(), 2500);
    EXPECT_EQ(pane->listenPortField()->text(), port);
    EXPECT_FALSE(wasPosted("ChangeListenPort|" + port.toStdString()));

    pane->setListenPort();
    window->currentSheet()->yesButton()->click();
    EXPECT_EQ(Settings_SheetText(window), "\r\nRestarting RavlonMac - Please wait a moment.");
    ASSERT_TRUE(Settings_WaitFor([&] { return Settings_SheetText(window) == "\r\nPort has been successfully changed."; }));
    EXPECT_EQ(QString::number(g_nServerPort.load()), port);
    EXPECT_EQ(pane->listenPortField()->text(), port);
    EXPECT_TRUE(window->currentSheet()->okButton()->isVisible());
    PoNotification_RemoveObserver(receiver);
}

TEST_F(SettingsTest, AdvancedPaneTextsHelpAndPicture)
{
    CUrlRecorder urls;
    PreferenceWindowController* window = open();
    window->setPrefView("TOOLBAR_ADVANCED");
    PrefAdvancedPane* pane = window->advancedPane();
    EXPECT_EQ(pane->listenPortApplyButton()->text(), "Apply");
    EXPECT_EQ(pane->listenPortHelpButton()->text(), "Help");
    PortForwardingSwitch* forwarding = pane->portForwarding();
    EXPECT_EQ(forwarding->title(), "Enable Remote Access (3G,4G)");
    EXPECT_EQ(forwarding->checkBox()->text(), "Automatically configure port forwarding");
    EXPECT_EQ(forwarding->descriptionLabel()->text(),
              "This option will enable  to access your PC over the internet using 3G/4G.\nIf you failed to setup up, then click \"Help\" button.");
    pane->listenPortHelpButton()->click();
    EXPECT_EQ(urls.opened(), QStringList({"http://www.example.com/en/faq.php"}));
    EXPECT_EQ(g_nServerPort.load(), 2500);

    // Posts from a second thread, as widgets may only be touched on the main one. The join
    // guarantees that the post has been made, but the controls change only when the main loop
    // handles it.
    std::thread([] { PoNotification_Post(PO_NOTIFY_SERVER_STREAMING_OFF, nullptr); }).join();
    ASSERT_TRUE(Settings_WaitFor([&] { return !pane->listenPortField()->isEnabled(); }));
    EXPECT_FALSE(pane->listenPortApplyButton()->isEnabled());
    EXPECT_FALSE(forwarding->checkBox()->isEnabled());
    PoNotification_Post(PO_NOTIFY_SERVER_STREAMING_ON, nullptr);
    ASSERT_TRUE(Settings_WaitFor([&] { return pane->listenPortField()->isEnabled(); }));
    window->resize(window->sizeHint());
    Settings_Spin(50);
    Settings_SavePicture(window, "pane-advanced");
}
