// The pulse's order of requests with gateways of the test's own: stopping
// cuts a running pulse short, and released URLs are never used.
#include "PoPortforwarding.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// Shared between the test and the gateway, so the counts can still be read after PoPort_Close. The
// fields are atomic because the timer's thread changes them while the test polls them. With
// releaseAdd at its default of true, an add does not block.
struct GatewayLog {
    std::atomic<int> discoveries{0};
    std::atomic<int> adds{0};
    std::atomic<int> deletes{0};
    std::atomic<int> usedReleased{0};  // requests made without URLs
    std::atomic<bool> inAdd{false};
    std::atomic<bool> releaseAdd{true};
    std::atomic<bool> findGateway{true};
};

// A gateway reduced to one piece of state, whether it has URLs. Discover sets it, Release clears
// it, and every other request passes through request(), which refuses and counts calls made
// without URLs.
class CFakeGateway final : public CUpnpGateway {
public:
    explicit CFakeGateway(std::shared_ptr<GatewayLog> log) : m_log(std::move(log)) {}
    bool Discover(int, std::string* lan) override
    {
        ++m_log->discoveries;
        // The result overwrites the old state, so a failed discovery also drops URLs found
        // earlier.
        m_urls = m_log->findGateway.load();
        *lan = "10.77.0.2";
        return m_urls;
    }
    void Release() override { m_urls = false; }
    bool HasControlUrl() const override { return m_urls; }
    int ExternalAddress(std::string*) override { return request() ? 0 : -1; }
    int AddMapping(int, PORTMAP_PROTOCOL, const char*, const char*) override
    {
        if (!request())
            return -1;
        // The add is counted before it blocks, so a test that sees inAdd can rely on the count. It
        // then holds the calling thread until releaseAdd is set.
        ++m_log->adds;
        m_log->inAdd = true;
        while (!m_log->releaseAdd.load())
            std::this_thread::yield();
        m_log->inAdd = false;
        return 0;
    }
    int DeleteMapping(int, PORTMAP_PROTOCOL) override
    {
        if (!request())
            return -1;
        ++m_log->deletes;
        return 0;
    }
    // The reported client is the address Discover gave as our own, so the mapper takes each
    // mapping for its own and may delete it.
    int GetMapping(int port, PORTMAP_PROTOCOL, std::string* client, int* internalPort) override
    {
        if (!request())
            return -1;
        *client = "10.77.0.2";
        *internalPort = port;
        return 1;
    }

private:
    bool request()
    {
        if (!m_urls)
            ++m_log->usedReleased;
        return m_urls;
    }
    std::shared_ptr<GatewayLog> m_log;
    bool m_urls = false;
};

// A NAT-PMP gateway that cannot be opened: that mapper stays in error and
// nothing leaves the machine.
class CNoNatpmp final : public CNatpmpGateway {
public:
    int Open() override { return -1; }
    int SendPublicAddressRequest() override { return -1; }
    int SendMappingRequest(PORTMAP_PROTOCOL, uint16_t, uint16_t, uint32_t) override { return -1; }
    int ReadResponse(NATPMP_ANSWER*) override { return -1; }
};

// The fakes are installed while forwarding is still disabled, so the first pulse finds them in
// place. Enabling the port first would let a pulse create real mappers.
POPORT* portWithFakes(const std::shared_ptr<GatewayLog>& log)
{
    POPORT* port = PoPort_Init(2600);
    POUPNP* upnp = PoUpnp_Init();
    upnp->gateway = std::make_unique<CFakeGateway>(log);
    port->upnp = upnp;
    PONATPMP* natpmp = PoNatpmp_Init();
    natpmp->natpmp = std::make_unique<CNoNatpmp>();
    port->natpmp = natpmp;
    return port;
}

} // namespace

TEST(PortPulse, StoppingCutsARunningPulseShortAndStillRemovesWhatItMapped)
{
    auto log = std::make_shared<GatewayLog>();
    log->releaseAdd = false;
    PoTimeoutThread_SetPollMs(5);
    PoPort_SetTiming({5, 0, 0, 0, 0});
    POPORT* port = portWithFakes(log);
    PoPort_TraversalEnable(port, true);
    ASSERT_TRUE(Support_WaitFor([&] { return log->inAdd.load(); }));  // the TCP add hangs

    std::atomic<bool> closed{false};
    // Closing waits for the running pulse, and that pulse waits for releaseAdd, which this thread
    // sets. Called directly here, PoPort_Close would never return.
    std::thread closer([&] {
        PoPort_Close(port);
        closed = true;
    });
    // Zero here is the sign that the close has told the pulse to stop. Releasing the add earlier
    // could let the UDP add start.
    ASSERT_TRUE(Support_WaitFor([&] { return port->requestsUntilMs.load() == 0; }));
    EXPECT_FALSE(closed.load());
    log->releaseAdd = true;
    closer.join();

    EXPECT_EQ(log->adds.load(), 1) << "the UDP add was not started";
    // Two deletes against one counted add: the removal covers both protocols although the pulse
    // was cut after TCP.
    EXPECT_EQ(log->deletes.load(), 2) << "what the pulse mapped is removed";
    EXPECT_EQ(log->usedReleased.load(), 0);
    // No fixture restores these process-wide settings, so the test does it itself.
    PoTimeoutThread_SetPollMs(1000);
    PoPort_SetTiming({});
}

TEST(PortPulse, AFailedDiscoveryAsksNothingWithTheOldUrls)
{
    auto log = std::make_shared<GatewayLog>();
    POPORT* port = portWithFakes(log);
    port->enabled = 1;
    EXPECT_EQ(natPulse(port, false), TRAVERSAL_MAPPED);
    EXPECT_EQ(log->adds.load(), 2);

    log->findGateway = false;
    // The second pulse runs discovery again, and this time it fails. The mapped flag stays at 1,
    // yet neither this pulse nor the close may send a request, which leaves two discoveries and no
    // deletes.
    EXPECT_EQ(natPulse(port, true), TRAVERSAL_ERROR) << "no check without a gateway";
    EXPECT_EQ(port->upnp.load()->mapped, 1);
    port->enabled = 0;
    PoPort_Close(port);  // the mapper is in error: nothing is asked
    EXPECT_EQ(log->deletes.load(), 0);
    EXPECT_EQ(log->usedReleased.load(), 0);
    EXPECT_EQ(log->discoveries.load(), 2);
}
