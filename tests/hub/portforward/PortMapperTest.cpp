// The mappers and the port-forwarding handle against miniupnpd.
#include "RouterFixture.h"

#include "PoClock.h"
#include "PoNet_Utils.h"
#include "support/WaitFor.h"

#include <atomic>
#include <regex>

namespace {

// Time for the NAT-PMP mapper, moved only by the test. The start value of 1000 is what the first
// deadline of 1008 is computed from.
std::atomic<uint64_t> g_fakeSeconds{1000};
uint64_t fakeClock()
{
    return g_fakeSeconds.load();
}

// The expiry (seconds of the wall clock) of the router's lease for the TCP
// port, or 0.
long long tcpLeaseExpiry(const CTestRouter& router)
{
    std::smatch m;
    std::string leases = router.Leases();
    std::regex line("TCP:" + std::to_string(kPort) + ":10\\.77\\.0\\.2:" + std::to_string(kPort) + ":([0-9]+):");
    return std::regex_search(leases, m, line) ? std::stoll(m[1]) : 0;
}

// Pulses until the mapper reports want, at most ms.
bool natpmpReaches(PONATPMP* n, TraversalStatus want, bool enabled, int ms = 10000)
{
    return Support_WaitFor(
        [&] {
            unsigned short publicPort = 0;
            return PoNatpmp_Pulse(n, kPort, enabled, &publicPort) == want;
        },
        ms);
}

} // namespace

TEST_F(RouterTest, NatpmpMapsTcpForAnHourAndRenewsAtHalfTime)
{
    CTestRouter::Options options;
    options.upnp = false;
    if (!startRouter(options))
        return;
    // Two clocks run in this test: the mapper's deadlines follow the fake one, while the router's
    // leases expire by the real one. Moving the fake clock therefore never ages a lease.
    PoNatpmp_SetClock(fakeClock);
    PONATPMP* n = PoNatpmp_Init();
    unsigned short publicPort = 0;

    // The public-address request, then nothing until its command time.
    EXPECT_EQ(PoNatpmp_Pulse(n, kPort, true, &publicPort), TRAVERSAL_MAPPING);
    // The first pulse sends at 1000 and sets the next command time to 1008. The second pulse finds
    // the clock unmoved, so the state must not change.
    EXPECT_EQ(n->state, NATPMP_STATE_RECV_PUBADDR);
    EXPECT_EQ(n->commandTime, 1008u);
    EXPECT_EQ(PoNatpmp_Pulse(n, kPort, true, &publicPort), TRAVERSAL_MAPPING);
    EXPECT_EQ(n->state, NATPMP_STATE_RECV_PUBADDR);

    // This reaches 1008, the time from which the mapping request may be sent.
    g_fakeSeconds += 8;
    ASSERT_TRUE(natpmpReaches(n, TRAVERSAL_MAPPED, true));
    EXPECT_TRUE(n->mapped);
    EXPECT_EQ(n->privatePort, kPort);
    EXPECT_EQ(n->publicPort, kPort);
    // Half of the 3600-second lifetime: mapped at 1008, renewed from 2808.
    EXPECT_EQ(n->renewTime, g_fakeSeconds.load() + 1800);
    PoNatpmp_Pulse(n, kPort, true, &publicPort);
    EXPECT_EQ(publicPort, kPort);
    long long expiry = tcpLeaseExpiry(*m_router);
    long long now = time(nullptr);
    // The lease was granted a moment before now was read, so its expiry may lie a little under a
    // full hour ahead; five seconds of slack allow for that.
    EXPECT_GE(expiry, now + 3595) << m_router->Leases();
    EXPECT_LE(expiry, now + 3600);
    EXPECT_NE(m_router->NftRules().find("dport " + std::to_string(kPort) + " dnat ip to 10.77.0.2:"), std::string::npos);

    // Before half the lifetime nothing is sent; after it the same mapping is
    // asked for again, and the router's lease starts over.
    g_fakeSeconds += 1799;
    EXPECT_EQ(PoNatpmp_Pulse(n, kPort, true, &publicPort), TRAVERSAL_MAPPED);
    // Expiries are whole seconds of the real clock. Renewing within the second of the first grant
    // would give an equal expiry, and the later check for a greater one would fail.
    ASSERT_TRUE(Support_WaitFor([&] { return time(nullptr) > expiry - 3600; }, 3000));
    // The fake clock now stands at 2808, exactly the renewal time, and the request moves the
    // command time to 2816.
    g_fakeSeconds += 1;
    EXPECT_NE(PoNatpmp_Pulse(n, kPort, true, &publicPort), TRAVERSAL_ERROR);
    EXPECT_EQ(n->commandTime, g_fakeSeconds.load() + 8) << "the renewal was sent";
    ASSERT_TRUE(natpmpReaches(n, TRAVERSAL_MAPPED, true));
    EXPECT_GT(tcpLeaseExpiry(*m_router), expiry);
    EXPECT_EQ(n->renewTime, g_fakeSeconds.load() + 1800);

    // Disabled: the lifetime-0 request removes it.
    g_fakeSeconds += 8;
    ASSERT_TRUE(natpmpReaches(n, TRAVERSAL_UNMAPPED, false));
    EXPECT_FALSE(n->mapped);
    EXPECT_TRUE(Support_WaitFor([&] { return tcpLeaseExpiry(*m_router) == 0; })) << m_router->Leases();
    PoNatpmp_Close(n);
}

TEST_F(RouterTest, UpnpMapsTcpAndUdpChecksThemAndRemovesOnlyItsOwn)
{
    CTestRouter::Options options;
    options.natpmp = false;
    options.secureMode = false;  // so the test can map the port to another host
    if (!startRouter(options))
        return;
    POUPNP* u = PoUpnp_Init();
    // A single UPnP pulse discovers the gateway and adds both mappings before it returns, so no
    // waiting loop is needed as with NAT-PMP.
    ASSERT_EQ(PoUpnp_Pulse(u, kPort, 1, 0), TRAVERSAL_MAPPED);
    EXPECT_STREQ(u->lanaddr, CTestRouter::kLanAddress);
    EXPECT_EQ(u->mappedPort, kPort);
    EXPECT_TRUE(hasMapping(ours("TCP", ravlonDescription())));
    EXPECT_TRUE(hasMapping(ours("UDP", ravlonDescription())));
    std::string rules = m_router->NftRules();
    // The rules name the protocol by its IP number: 0x6 is TCP and 0x11 is UDP.
    EXPECT_NE(rules.find("0x6 th dport " + std::to_string(kPort) + " dnat ip to 10.77.0.2:2600"), std::string::npos)
        << rules;
    EXPECT_NE(rules.find("0x11 th dport " + std::to_string(kPort) + " dnat ip to 10.77.0.2:2600"), std::string::npos);

    // The UDP mapping removed behind its back: the check notices, and the same
    // pulse maps both again.
    m_router->Upnpc({"-d", std::to_string(kPort), "UDP"});
    ASSERT_FALSE(hasMapping(ours("UDP", ravlonDescription())));
    EXPECT_EQ(PoUpnp_Pulse(u, kPort, 1, 0), TRAVERSAL_MAPPED);  // no check asked
    EXPECT_FALSE(hasMapping(ours("UDP", ravlonDescription())));
    EXPECT_EQ(PoUpnp_Pulse(u, kPort, 1, 1), TRAVERSAL_MAPPED);
    EXPECT_TRUE(hasMapping(ours("UDP", ravlonDescription())));

    // Another host took the UDP port: the removal leaves that mapping alone.
    m_router->Upnpc({"-d", std::to_string(kPort), "UDP"});
    m_router->Upnpc({"-e", "other", "-a", "10.77.0.9", std::to_string(kPort), std::to_string(kPort), "UDP"});
    // What remains is our TCP mapping and the other host's UDP mapping on the same port. Removal
    // must tell them apart by more than port and protocol.
    ASSERT_EQ(m_router->Mappings().size(), 2u);
    EXPECT_EQ(PoUpnp_Pulse(u, kPort, 0, 0), TRAVERSAL_UNMAPPED);
    EXPECT_EQ(u->mappedPort, -1);
    std::vector<std::string> left = m_router->Mappings();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], "UDP 2600 10.77.0.9:2600 'other'");
    PoUpnp_Close(u);
}

TEST_F(RouterTest, AMappingFailureIsAnErrorRetriedAtTheNextPulse)
{
    CTestRouter::Options options;
    options.natpmp = false;
    if (!startRouter(options))
        return;
    POUPNP* u = PoUpnp_Init();
    // Port 80 lies outside the router's allowed range: both adds fail.
    EXPECT_EQ(PoUpnp_Pulse(u, 80, 1, 0), TRAVERSAL_ERROR);
    EXPECT_EQ(u->state, UPNP_STATE_ERROR);
    EXPECT_EQ(u->mappedPort, -1);
    EXPECT_TRUE(m_router->Mappings().empty());
    // The same handle recovers without being closed or reset. The NAT-PMP mapper differs: its
    // error is final.
    EXPECT_EQ(PoUpnp_Pulse(u, kPort, 1, 0), TRAVERSAL_MAPPED);
    PoUpnp_Close(u);
}

TEST_F(RouterTest, DoubleNatTestComparesTheGatewaysAddress)
{
    if (!startRouter())
        return;
    // The test router's external address is 1.2.3.4. Text that is not exactly an address, even one
    // with a trailing space, must give no answer and not a double NAT, because start-up switches
    // forwarding off for good on the latter.
    struct Case {
        const char* publicIp;
        int want;
    } cases[] = {
        {"1.2.3.4", PO_UPNP_SINGLE_NAT},
        {"5.6.7.8", PO_UPNP_DOUBLE_NAT},
        {"1.2.3.4 ", PO_UPNP_NO_ANSWER},
        {"", PO_UPNP_NO_ANSWER},
        {nullptr, PO_UPNP_NO_ANSWER},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PoUpnp_CheckDoubleNat(c.publicIp), c.want) << (c.publicIp ? c.publicIp : "NULL");
}

TEST_F(RouterTest, TimerMapsBothWaysRestoresAMappingAndRemovesAtClose)
{
    if (!startRouter())
        return;
    // Without this the eight seconds between NAT-PMP commands would pass in real time.
    PoNatpmp_SetCommandDelay(0);
    PoPort_SetTiming({20, 200, 100, 100, 0});
    POPORT* port = PoPort_Init(kPort);
    PoPort_TraversalEnable(port, true);

    // Both mappers work on the same port from the timer, and each has its own status, so both must
    // report success before the mappings are examined.
    ASSERT_TRUE(Support_WaitFor([&] {
        return port->upnpStatus == TRAVERSAL_MAPPED && port->natpmpStatus == TRAVERSAL_MAPPED;
    }, 30000)) << port->upnpStatus << " " << port->natpmpStatus;
    EXPECT_EQ(port->publicPort.load(), kPort);
    EXPECT_TRUE(Support_WaitFor([&] { return hasMapping(ours("UDP", ravlonDescription())); }));
    EXPECT_GT(tcpLeaseExpiry(*m_router), 0);

    m_router->Upnpc({"-d", std::to_string(kPort), "UDP"});
    EXPECT_TRUE(Support_WaitFor([&] { return hasMapping(ours("UDP", ravlonDescription())); }, 30000))
        << "the periodic check restores the mapping";

    uint64_t start = PoClock_NowMs();
    PoPort_Close(port);
    EXPECT_LT(PoClock_NowMs() - start, 15000u);
    EXPECT_TRUE(Support_WaitFor([&] { return m_router->Mappings().empty(); }))
        << "left: " << m_router->Mappings().size();
    // The list of mappings and the packet rules are separate views of the router, so an empty list
    // alone would not show that forwarding has stopped.
    EXPECT_EQ(m_router->NftRules().find("dnat"), std::string::npos);
}

TEST_F(RouterTest, NoPulseDuringASessionOrWhileServingIsOff)
{
    if (!startRouter())
        return;
    PoPort_SetTiming({20, 200, 100, 100, 0});
    // Either flag alone must hold the pulses back. It is set before the handle exists, so even the
    // first tick sees it.
    for (std::atomic<int32_t>* flag : {&g_bIsStreaming, &g_bServerStreamingOff}) {
        flag->store(1);
        POPORT* port = PoPort_Init(kPort);
        PoPort_TraversalEnable(port, true);
        PoTime_Delay(1000);  // some fifty ticks, none of which pulses
        // The UPnP mapper is created by a pulse, so a null pointer shows that none has run.
        EXPECT_EQ(port->upnp.load(), nullptr);
        EXPECT_EQ(port->upnpStatus, TRAVERSAL_UNMAPPED);
        EXPECT_TRUE(m_router->Mappings().empty());
        // The same handle takes up work once the flag clears. Clearing it also keeps it from
        // affecting the next round.
        flag->store(0);
        EXPECT_TRUE(Support_WaitFor([&] { return port->upnpStatus == TRAVERSAL_MAPPED; }, 30000));
        EXPECT_FALSE(m_router->Mappings().empty());
        PoPort_Close(port);
        EXPECT_TRUE(Support_WaitFor([&] { return m_router->Mappings().empty(); }));
    }
}

TEST_F(RouterTest, ARouterThatAnswersNothingGivesBoundedErrors)
{
    CTestRouter::Options options;
    options.daemon = false;
    if (!startRouter(options))
        return;
    PoNatpmp_SetCommandDelay(0);
    POPORT* port = PoPort_Init(kPort);
    // The field is set directly and natPulse called by hand, so the pulse runs on the test's own
    // thread and its duration can be measured.
    port->enabled = 1;
    uint64_t start = PoClock_NowMs();
    EXPECT_EQ(natPulse(port, false), TRAVERSAL_ERROR);
    EXPECT_LT(PoClock_NowMs() - start, 12000u) << "discovery is bounded";
    EXPECT_EQ(PoUpnp_CheckDoubleNat("1.2.3.4"), PO_UPNP_NO_ANSWER);

    // The NAT-PMP request is refused at once; an error stays final.
    start = PoClock_NowMs();
    EXPECT_TRUE(Support_WaitFor([&] {
        natPulse(port, false);
        return port->natpmpStatus == TRAVERSAL_ERROR;
    }, 30000));
    PoPort_Close(port);

    // Closing while a pulse waits for discovery returns once discovery ends.
    PoPort_SetTiming({10, 0, 0, 0, 0});
    port = PoPort_Init(kPort);
    PoPort_TraversalEnable(port, true);
    // The pointer appears once a pulse has begun, so the close below meets one that is under way.
    // Its bound is the same as for a lone discovery.
    EXPECT_TRUE(Support_WaitFor([&] { return port->upnp != nullptr; }));
    start = PoClock_NowMs();
    PoPort_Close(port);
    EXPECT_LT(PoClock_NowMs() - start, 12000u);
}
