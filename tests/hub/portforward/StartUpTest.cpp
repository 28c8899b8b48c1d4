// Start-up's automatic port forwarding: the public address against the
// gateway's external one, then the mapper, on a test router.
#include "RouterFixture.h"

#include "PoAgentApp.h"
#include "PoAgentSettings.h"
#include "PoClock.h"
#include "PoConf.h"
#include "support/ConfigHome.h"
#include "support/PublicAddressService.h"
#include "support/WaitFor.h"

namespace {

// Adds the agent's global settings to the router fixture. Forwarding is stopped before the base
// class destroys the router, so the mappings can still be removed from it.
class StartUpTest : public RouterTest {
protected:
    void SetUp() override
    {
        PoConf_Reset();
        g_bAutoPortforward = 1;
        g_nServerPort = kPort;
    }
    void TearDown() override
    {
        PoAgent_StopPortForwarding();
        PoConf_Reset();
        RouterTest::TearDown();
    }
    // One pass of the checker with the service answering body: its time in ms.
    uint64_t check(const std::string& body)
    {
        CPublicAddressService service(body);
        // The lookup is pointed at the local service, which lives until this function returns.
        // That suffices because the checker runs to its end on this thread.
        PoConf_WriteString(PO_SETTING_PUBLIC_ADDRESS_HOST, service.hostSetting().c_str());
        uint64_t start = PoClock_NowMs();
        autoPortforwardChecker(nullptr);
        return PoClock_NowMs() - start;
    }

    // As a member it exists before SetUp and until after TearDown, so both configuration resets
    // happen within its lifetime.
    ScopedConfigHome m_home;
};

} // namespace

TEST_F(StartUpTest, TheOnlyNatGetsTheMapperAndItsMappings)
{
    if (!startRouter())
        return;
    PoPort_SetTiming({20, 0, 0, 0, 0});
    // The newline must be gone before the comparison, since PoUpnp_CheckDoubleNat gives no answer
    // for an address with trailing space.
    check("1.2.3.4\n");
    POPORT* forwarding = g_hPortforwarding.load();
    ASSERT_NE(forwarding, nullptr);
    EXPECT_EQ(forwarding->privatePort, kPort);
    EXPECT_EQ(g_bAutoPortforward.load(), 1);
    // 7 is the fallback passed in, and neither on nor off, so getting it back shows that the key
    // is absent.
    EXPECT_EQ(PoConf_ReadInt("AutoPortforward", 7), 7) << "nothing written";
    EXPECT_TRUE(Support_WaitFor([&] {
        return hasMapping(ours("TCP", ravlonDescription())) && hasMapping(ours("UDP", ravlonDescription()));
    }, 30000));

    // Stopping removes them.
    PoAgent_StopPortForwarding();
    EXPECT_EQ(g_hPortforwarding.load(), nullptr);
    EXPECT_TRUE(Support_WaitFor([&] { return m_router->Mappings().empty(); }));
}

TEST_F(StartUpTest, ADoubleNatSwitchesAutomaticForwardingOffForGood)
{
    if (!startRouter())
        return;
    check("5.6.7.8");  // the gateway says 1.2.3.4: another NAT lies in front of it
    EXPECT_EQ(g_hPortforwarding.load(), nullptr);
    // Both copies must change: the live flag for this run, and the stored 0 for later ones.
    EXPECT_EQ(g_bAutoPortforward.load(), 0);
    EXPECT_EQ(PoConf_ReadInt("AutoPortforward", 7), 0);
    EXPECT_TRUE(m_router->Mappings().empty());
}

TEST_F(StartUpTest, WithoutAnAnswerNothingIsStoredAndTheCheckIsBounded)
{
    // Each row breaks one side of the comparison: first the gateway is silent, then the public
    // address is unusable. Neither may be taken for a double NAT, so the setting stays on and
    // unwritten.
    struct Case {
        const char* what;
        bool daemon;
        const char* publicAddress;
    } cases[] = {
        {"a router that answers nothing", false, "1.2.3.4"},
        {"a public-address page that holds no address", true, "<html>busy</html>"},
    };
    for (const Case& c : cases) {
        CTestRouter::Options options;
        options.daemon = c.daemon;
        if (!startRouter(options))
            return;
        g_bAutoPortforward = 1;
        EXPECT_LT(check(c.publicAddress), 15000u) << c.what;
        EXPECT_EQ(g_hPortforwarding.load(), nullptr) << c.what;
        EXPECT_EQ(g_bAutoPortforward.load(), 1) << c.what;
        EXPECT_EQ(PoConf_ReadInt("AutoPortforward", 7), 7) << c.what;
        // The next startRouter builds its router before it replaces the old one, so without this
        // reset two would exist at once.
        m_router.reset();
    }
}

TEST_F(StartUpTest, ANewListenPortMovesTheMappings)
{
    if (!startRouter())
        return;
    PoNatpmp_SetCommandDelay(0);
    PoPort_SetTiming({20, 0, 0, 0, 0});
    PoAgent_StartPortForwarding();
    // The fixture's ours() is tied to kPort, so the expected text is built here for a port of
    // choice. Only the UDP mapping is looked at.
    auto holds = [&](int port) {
        std::string p = std::to_string(port);
        std::string target = std::string(CTestRouter::kLanAddress) + ":" + p;
        return hasMapping("UDP " + p + " " + target + " 'Ravlon Mac at " + p + "'");
    };
    ASSERT_TRUE(Support_WaitFor([&] { return holds(kPort); }, 30000));

    g_nServerPort = kPort + 1;
    PoAgent_StartPortForwarding();  // as the listen-port change does
    // Checked without waiting: the second start closes the old handle before it returns. The new
    // mappings come from the timer, so they need the wait below.
    EXPECT_FALSE(holds(kPort)) << "the old handle removed its mappings when it closed";
    EXPECT_TRUE(Support_WaitFor([&] { return holds(kPort + 1); }, 30000));
    PoAgent_StopPortForwarding();
    EXPECT_TRUE(Support_WaitFor([&] { return m_router->Mappings().empty(); }));
}
