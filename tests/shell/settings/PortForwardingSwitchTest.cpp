// The port-forwarding switch against miniupnpd in network namespaces.
#include <QCheckBox>
#include <QDesktopServices>
#include <QPushButton>
#include <algorithm>

#include "PortForwardingSwitch.h"
#include "SettingsFixture.h"
#include "UrlRecorder.h"
#include "support/TestRouter.h"

namespace {

constexpr int kPort = 2650;

// The router is started by each test, not in SetUp, because the tests need different options. A
// test then builds a switch with makeSwitch, clicks it and looks at the router's own list of
// mappings.
class PortForwardingTest : public SettingsTest {
protected:
    // False has two meanings. With no router available m_skipped holds the reason and the test is
    // skipped; if entering the LAN fails, the failure is already recorded and m_skipped stays
    // empty.
    bool startRouter(const CTestRouter::Options& options = {})
    {
        m_router = std::make_unique<CTestRouter>(options);
        if (m_router->unavailable()) {
            m_skipped = m_router->failure();
            return false;
        }
        if (std::string why = m_router->EnterLanOrWhy(); !why.empty()) {
            ADD_FAILURE() << why;
            return false;
        }
        // Replaces the 2500 set by the base SetUp, and must be done before a switch is clicked,
        // since mapped() looks for this port.
        g_nServerPort = kPort;
        return true;
    }
    void TearDown() override
    {
        // The switch holds a pointer to the window, so it goes before the base destroys that
        // window. The router goes last, so that stopping the forwarding can still reach it.
        m_switch.reset();
        PoAgent_StopPortForwarding();
        SettingsTest::TearDown();
        m_router.reset();
    }
    // A switch on the window whose public-address lookup gave publicAddress.
    PortForwardingSwitch* makeSwitch(const QString& publicAddress)
    {
        // open() destroys the previous window, so a test that calls this again must reset m_switch
        // first.
        PreferenceWindowController* window = open();
        m_switch = std::make_unique<PortForwardingSwitch>(window, [publicAddress] { return publicAddress; }, window);
        return m_switch.get();
    }
    // Clicks the box and waits for the worker; the sheet's final text.
    QString click(PortForwardingSwitch* box)
    {
        // The signal is connected before the click, so a quick finish can't be missed.
        bool done = false;
        QMetaObject::Connection c = QObject::connect(box, &PortForwardingSwitch::finished, [&] { done = true; });
        box->checkBox()->click();
        EXPECT_TRUE(m_window->currentSheet() != nullptr && m_window->currentSheet()->isBusy());
        EXPECT_FALSE(m_window->currentSheet()->okButton()->isVisible());
        // EXPECT rather than ASSERT, which can't be used in a function that returns a value; after
        // a timeout the disconnect below still runs.
        EXPECT_TRUE(Settings_WaitFor([&] { return done; }, 30000));
        // The lambda refers to the local done, so it must not stay connected once this function
        // returns.
        QObject::disconnect(c);
        return Settings_SheetText(m_window.get());
    }
    bool mapped(const char* protocol) const
    {
        // The whole entry has to match: protocol, outer port, LAN address, inner port and
        // description. For TCP it starts with "TCP 2650 " and ends with ":2650 'RavlonMac at
        // 2650'".
        std::string mapping = std::string(protocol) + " " + std::to_string(kPort) + " " + CTestRouter::kLanAddress + ":" +
                              std::to_string(kPort) + " 'RavlonMac at " + std::to_string(kPort) + "'";
        std::vector<std::string> all = m_router->Mappings();
        return std::find(all.begin(), all.end(), mapping) != all.end();
    }

    std::unique_ptr<CTestRouter> m_router;
    std::unique_ptr<PortForwardingSwitch> m_switch;
    std::string m_skipped;
};

} // namespace

// A macro because both the skip and the return have to leave the test body itself; from a helper
// function they would leave only the helper.
#define START_ROUTER(options)                                        \
    if (!startRouter(options)) {                                     \
        if (!m_skipped.empty())                                      \
            GTEST_SKIP() << "no test router here: " << m_skipped;    \
        return;                                                      \
    }

TEST_F(PortForwardingTest, FoundThenSwitchedOff)
{
    START_ROUTER(CTestRouter::Options{});
    PortForwardingSwitch* box = makeSwitch("1.2.3.4");
    EXPECT_EQ(click(box), "Port forwarding settings were configured.");
    EXPECT_TRUE(mapped("TCP"));
    EXPECT_TRUE(mapped("UDP"));
    EXPECT_TRUE(box->checkBox()->isChecked());
    EXPECT_EQ(g_bAutoPortforward.load(), 1);
    EXPECT_EQ(PoConf_ReadInt("AutoPortforward", -5), 1);
    EXPECT_NE(g_hPortforwarding.load(), nullptr);
    m_window->currentSheet()->okButton()->click();

    // The box is checked now, so the same click takes the other direction and removes both
    // mappings.
    EXPECT_EQ(click(box), "Port forwarding settings has been deleted.");
    EXPECT_FALSE(mapped("TCP"));
    EXPECT_FALSE(mapped("UDP"));
    EXPECT_FALSE(box->checkBox()->isChecked());
    EXPECT_EQ(PoConf_ReadInt("AutoPortforward", -5), 0);
    EXPECT_EQ(g_hPortforwarding.load(), nullptr);
}

TEST_F(PortForwardingTest, AnotherHostsMappingIsLeftAlone)
{
    CTestRouter::Options options;
    options.secureMode = false;
    START_ROUTER(options);
    m_router->Upnpc({"-a", "10.77.0.9", std::to_string(kPort), std::to_string(kPort), "TCP"});
    // Set before the switch is built, so that the click switches forwarding off.
    g_bAutoPortforward = 1;
    PortForwardingSwitch* box = makeSwitch("1.2.3.4");
    EXPECT_EQ(click(box), "Port forwarding settings has been deleted.");
    std::vector<std::string> all = m_router->Mappings();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const std::string& m) { return m.find("10.77.0.9") != std::string::npos; }));
}

TEST_F(PortForwardingTest, DoubleNatAndAnUnknownPublicAddress)
{
    START_ROUTER(CTestRouter::Options{});
    CUrlRecorder urls;
    PortForwardingSwitch* box = makeSwitch("5.6.7.8");
    EXPECT_EQ(click(box), "Possible double NAT detected. Must be set manually.");
    EXPECT_EQ(m_window->currentSheet()->informativeText(), "For more information, press the help button.");
    EXPECT_TRUE(m_window->currentSheet()->okButton()->isVisible());
    ASSERT_TRUE(m_window->currentSheet()->helpButton()->isVisible());
    EXPECT_FALSE(box->checkBox()->isChecked());
    EXPECT_EQ(PoConf_ReadInt("AutoPortforward", -5), 0);
    EXPECT_FALSE(mapped("TCP"));
    m_window->currentSheet()->helpButton()->click();
    EXPECT_EQ(urls.opened(), QStringList({"http://www.example.com/kr/faq.php#double_nat_portforward"}));

    // A lookup that failed says nothing about a second NAT.
    m_switch.reset();
    // A null string stands for the failed lookup; forwarding is then set up as usual.
    box = makeSwitch(QString());
    EXPECT_EQ(click(box), "Port forwarding settings were configured.");
    EXPECT_TRUE(mapped("TCP"));
}

TEST_F(PortForwardingTest, NoDeviceEitherWay)
{
    CTestRouter::Options options;
    options.daemon = false;
    START_ROUTER(options);
    // Runs the click once as switching on and once as switching off. Both must end unchecked, with
    // 0 stored and no handle.
    for (int wasOn : {0, 1}) {
        g_bAutoPortforward = wasOn;
        PortForwardingSwitch* box = makeSwitch("1.2.3.4");
        EXPECT_EQ(click(box), "No UPnP or NAT-PMP compatible device was found.");
        EXPECT_FALSE(box->checkBox()->isChecked());
        EXPECT_EQ(PoConf_ReadInt("AutoPortforward", -5), 0);
        EXPECT_EQ(g_hPortforwarding.load(), nullptr);
        // The next pass opens a new window, which destroys the one this switch points to.
        m_switch.reset();
    }
}

TEST_F(PortForwardingTest, NatpmpWhereUpnpFindsNothing)
{
    CTestRouter::Options options;
    // Leaves NAT-PMP as the only way to a mapping, so the lease found below must have come through
    // it.
    options.upnp = false;
    START_ROUTER(options);
    PortForwardingSwitch* box = makeSwitch("1.2.3.4");
    EXPECT_EQ(click(box), "Port forwarding settings were configured.");
    EXPECT_NE(m_router->Leases().find("TCP:" + std::to_string(kPort) + ":10.77.0.2:" + std::to_string(kPort)), std::string::npos);
    m_window->currentSheet()->okButton()->click();
    EXPECT_EQ(click(box), "Port forwarding settings has been deleted.");
    EXPECT_FALSE(box->checkBox()->isChecked());
}
