// LAN discovery against the real RavlonMac, each case in a network of its
// own (the responder's port 4951 is fixed): the 149-byte reply byte for byte,
// no reply while a session is authenticated, the reply only to the requester
// (never to an address the request names), on the server port only while
// discovery is on, and a flood from one source answered a bounded number of
// times.
#include "RavlonMacProcess.h"
#include "TestClient.h"

#include "BroadcastSocket.h"
#include "PoCrypt.h"
#include "PoNetCommand.h"
#include "support/NetNamespace.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char* kCode = "e2e-lan-code-1";
constexpr const char* kMasterKey = "Another 32-character master key!";
constexpr const char* kLanAddress = "10.99.0.2";  // the namespace's one network interface

uint32_t address(const char* dotted)
{
    return inet_addr(dotted);
}

std::string hex(const uint8_t* p, size_t n)
{
    std::ostringstream s;
    for (size_t i = 0; i < n; ++i)
        s << std::hex << (p[i] < 16 ? "0" : "") << int(p[i]) << (i % 16 == 15 ? "\n" : " ");
    return s.str();
}

// A UDP socket bound to ip and port (0: any free one); *bound gets its port.
int udpOn(uint32_t ip, uint16_t port = 0, uint16_t* bound = nullptr)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = htons(port);
    socklen_t length = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    if (bound)
        *bound = ntohs(a.sin_port);
    return fd;
}

struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

class LanDiscovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_network.Private())
            GTEST_SKIP() << "no private network namespace here";
        ASSERT_EQ(PoCrypt_SetMasterKey(kMasterKey), 0);
        // One network interface besides loopback: the server's local address.
        ASSERT_EQ(RunProgram({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"}), 0);
        ASSERT_EQ(RunProgram({"ip", "link", "set", "lan0", "address", "02:00:00:00:00:a0"}), 0);
        ASSERT_EQ(RunProgram({"ip", "addr", "add", std::string(kLanAddress) + "/24", "dev", "lan0"}), 0);
        ASSERT_EQ(RunProgram({"ip", "link", "set", "lan0", "up"}), 0);
        ASSERT_EQ(RunProgram({"ip", "link", "set", "lan1", "up"}), 0);
    }

    void TearDown() override
    {
        if (HasFailure() && m_server)
            fprintf(stderr, "RavlonMac's log:\n%s\n", m_server->Log().c_str());
    }

    // A server past its first start with LAN discovery on or off; with it on,
    // once its responder answers.
    void Start(int showInLan)
    {
        m_server = std::make_unique<CRavlonMacProcess>();
        m_port = Support_FreeLoopbackPort();
        m_server->Prepare(m_port, kCode);
        m_server->SetInt("ShowInLan", showInLan);
        m_server->SetString("MasterKey", kMasterKey);
        m_server->SetString("RendevousUserId", "alice");
        m_server->SetString("RendevousUserPw", "hub-secret");
        m_server->SetString("ComputerName", "LanBox");
        ASSERT_TRUE(m_server->Start() && m_server->WaitForLog("RavlonMac build:", 10000)) << m_server->Log();
        POSERVERINFO_TAG record;
        if (showInLan != 0) {
            ASSERT_TRUE(Support_WaitFor([&] { return TestClient_Discover(kLoopback, 4951, 500, &record) == 0; }, 10000))
                << "no BROADCAST_REPLY";
        }
    }

    // A client of the server port, its session open.
    std::unique_ptr<CTestClient> Connect(bool tcp)
    {
        std::unique_ptr<CTestClient> client;
        bool ok = Support_WaitFor(
            [&] {
                client = std::make_unique<CTestClient>();
                bool linked = tcp ? client->ConnectTcp(kLoopback, static_cast<uint16_t>(m_port), 2000)
                                  : client->ConnectUdp(kLoopback, static_cast<uint16_t>(m_port));
                return linked && client->OpenSession(1000);
            },
            15000);
        return ok ? std::move(client) : nullptr;
    }

    const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
    CPrivateNetwork m_network{"udp-4951"};
    std::unique_ptr<CRavlonMacProcess> m_server;
    int m_port = 0;
};

} // namespace

TEST_F(LanDiscovery, ReplyIsTheRecordUnderTheMasterKeyAndPausesDuringASession)
{
    Start(1);
    POSERVERINFO_TAG record;
    std::vector<uint8_t> wire;
    ASSERT_TRUE(Support_WaitFor([&] { return TestClient_Discover(kLoopback, 4951, 500, &record, &wire) == 0; }, 10000));

    // The record: no hub password, the network interface's hardware and
    // local address, the listen port, bytes 103 to 106 clear.
    uint8_t expected[129] = {};
    memcpy(expected, "alice", 5);
    const char* name = "LanBox";
    for (int i = 0; name[i] != 0; ++i)
        expected[34 + 2 * i] = static_cast<uint8_t>(name[i]);
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0xa0};
    memcpy(expected + 68, mac, 6);
    expected[75] = 0x42;
    expected[79] = 10;
    const uint32_t local = address(kLanAddress);
    memcpy(expected + 83, &local, 4);
    memcpy(expected + 87, &local, 4);
    uint16_t p = htons(static_cast<uint16_t>(m_port));
    memcpy(expected + 91, &p, 2);
    memcpy(expected + 93, &p, 2);
    double version = 1.0;
    memcpy(expected + 107, &version, 8);
    EXPECT_EQ(memcmp(&record, expected, sizeof(expected)), 0)
        << "record:\n" << hex(reinterpret_cast<uint8_t*>(&record), 129) << "expected:\n" << hex(expected, 129);
    ASSERT_EQ(wire.size(), 149u);
    EXPECT_NE(memcmp(wire.data() + 20, expected, 128), 0) << "the first 128 bytes went out in clear";
    EXPECT_EQ(wire[148], expected[128]) << "the last byte is not the record's, in clear";

    // While a session is authenticated nobody is answered.
    auto client = Connect(false);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Authenticate(kCode, 5000), 1);
    EXPECT_NE(TestClient_Discover(kLoopback, 4951, 1500, &record), 0) << "answered during an authenticated session";
    client->End();
    client->Flush(2000);
    EXPECT_TRUE(Support_WaitFor([&] { return TestClient_Discover(kLoopback, 4951, 500, &record) == 0; }, 10000))
        << "not answered after the session";
}

// A request names 127.0.0.3 (a third host) at port q: the reply goes to the
// requester 127.0.0.2 at port q, and nothing reaches the third host; a port
// of the requester's own that it names gets the reply.
TEST_F(LanDiscovery, TheReplyGoesOnlyToTheRequesterAtThePortItNames)
{
    Start(1);
    const uint32_t requesterIp = address("127.0.0.2"), thirdIp = address("127.0.0.3");
    uint16_t q = 0, own = 0, from = 0;
    Fd third{udpOn(thirdIp, 0, &q)};
    ASSERT_GE(third.fd, 0);
    Fd requesterAtQ{udpOn(requesterIp, q)};
    Fd requesterOwn{udpOn(requesterIp, 0, &own)};
    Fd requester{udpOn(requesterIp, 0, &from)};
    ASSERT_GE(requesterAtQ.fd, 0);
    ASSERT_GE(requesterOwn.fd, 0);
    ASSERT_GE(requester.fd, 0);

    ASSERT_TRUE(TestClient_SendDiscoveryRequest(requester.fd, kLoopback, 4951, thirdIp, q));
    POSERVERINFO_TAG record;
    EXPECT_EQ(TestClient_ReadDiscoveryReply(requesterAtQ.fd, 10000, &record), 0)
        << "no reply at the requester's address and the port it named";
    ASSERT_TRUE(TestClient_SendDiscoveryRequest(requester.fd, kLoopback, 4951, requesterIp, own));
    EXPECT_EQ(TestClient_ReadDiscoveryReply(requesterOwn.fd, 10000, &record), 0) << "no reply at the port it named";
    // Both requests are answered by now; nothing went anywhere else.
    EXPECT_NE(TestClient_ReadDiscoveryReply(third.fd, 500, &record), 0) << "the third host got the reply";
    EXPECT_NE(TestClient_ReadDiscoveryReply(requester.fd, 0, &record), 0) << "the source port got a reply";
}

// BROADCAST on the server port, before AUTH, over either transport: answered
// (to the requester) while discovery is on, not at all while it is off.
TEST_F(LanDiscovery, OnTheServerPortOnlyWhileDiscoveryIsOn)
{
    for (int showInLan : {1, 0}) {
        for (bool tcp : {false, true}) {
            SCOPED_TRACE(std::string(tcp ? "TCP" : "UDP") + ", ShowInLan " + std::to_string(showInLan));
            Start(showInLan);
            // The request names a third host, which listens at the same port.
            uint16_t replyPort = 0;
            Fd replies{udpOn(kLoopback, 0, &replyPort)};
            Fd third{udpOn(address("127.0.0.9"), replyPort)};
            ASSERT_GE(replies.fd, 0);
            ASSERT_GE(third.fd, 0);
            auto client = Connect(tcp);
            ASSERT_NE(client, nullptr);
            PO_NET_CMD_BROADCAST_HEADER head{address("127.0.0.9"), replyPort};
            ASSERT_TRUE(client->Send(BROADCAST, &head, sizeof head));
            POSERVERINFO_TAG record;
            if (showInLan != 0) {
                EXPECT_EQ(TestClient_ReadDiscoveryReply(replies.fd, 10000, &record), 0) << "the requester got no reply";
                EXPECT_NE(TestClient_ReadDiscoveryReply(third.fd, 0, &record), 0) << "the third host got the reply";
                continue;
            }
            // The AUTH after it is answered once the request has been taken in;
            // a reply would follow within moments.
            EXPECT_EQ(client->Authenticate(kCode, 5000), 1);
            EXPECT_NE(TestClient_ReadDiscoveryReply(replies.fd, 1500, &record), 0) << "answered with discovery off";
            EXPECT_NE(TestClient_ReadDiscoveryReply(third.fd, 0, &record), 0) << "answered with discovery off";
            EXPECT_NE(TestClient_Discover(kLoopback, 4951, 200, &record), 0) << "a responder with discovery off";
        }
    }
}

// Hundreds of requests from one source get a burst of replies and then about
// one a second; another source is answered meanwhile.
TEST_F(LanDiscovery, AFloodFromOneSourceGetsABoundedNumberOfReplies)
{
    Start(1);
    const uint32_t flooderIp = address("127.0.0.2");
    uint16_t flooderPort = 0;
    Fd flooder{udpOn(flooderIp, 0, &flooderPort)};
    ASSERT_GE(flooder.fd, 0);
    auto start = std::chrono::steady_clock::now();
    constexpr int kRequests = 400;
    for (int i = 0; i < kRequests; ++i)
        ASSERT_TRUE(TestClient_SendDiscoveryRequest(flooder.fd, kLoopback, 4951, flooderIp, flooderPort));

    // The flood may fill the responder's socket, which then drops what comes
    // next: the other source asks again, as a client does.
    uint16_t otherPort = 0;
    Fd other{udpOn(address("127.0.0.4"), 0, &otherPort)};
    POSERVERINFO_TAG record;
    EXPECT_TRUE(Support_WaitFor(
        [&] {
            return TestClient_SendDiscoveryRequest(other.fd, kLoopback, 4951, address("127.0.0.4"), otherPort) &&
                   TestClient_ReadDiscoveryReply(other.fd, 500, &record) == 0;
        },
        15000))
        << "another source is not answered";

    // Replies until two quiet seconds; the bound counts from the first
    // request to the last reply.
    int replies = 0;
    auto last = start;
    while (TestClient_ReadDiscoveryReply(flooder.fd, 2000, &record) == 0) {
        ++replies;
        last = std::chrono::steady_clock::now();
    }
    auto spanMs = std::chrono::duration_cast<std::chrono::milliseconds>(last - start).count();
    int bound = PO_BROADCAST_REPLY_BURST + static_cast<int>(spanMs / PO_BROADCAST_REPLY_INTERVAL_MS) + 1;
    RecordProperty("replies", replies);
    RecordProperty("spanMs", static_cast<int>(spanMs));
    EXPECT_GE(replies, 1);
    EXPECT_LE(replies, bound) << kRequests << " requests within " << spanMs << " ms";
}
