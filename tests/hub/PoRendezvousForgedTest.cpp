// Forged and short packets change nothing: hub replies count only from the
// hub's address and port, pongs only from the recorded peer, and parsers read
// only the bytes received.

#include "HubFixture.h"
#include "PacketBuffer.h"
#include "PoTime.h"

namespace {

using namespace hubtest;

Bytes rawPacket(int32_t command, int32_t length, int32_t result, const Bytes& payload)
{
    Bytes out(12 + payload.size());
    memcpy(out.data(), &command, 4);
    memcpy(out.data() + 4, &length, 4);
    memcpy(out.data() + 8, &result, 4);
    if (!payload.empty())
        memcpy(out.data() + 12, payload.data(), payload.size());
    return out;
}

Bytes text(const std::string& t, bool terminated = true)
{
    Bytes b(t.begin(), t.end());
    if (terminated)
        b.push_back(0);
    return b;
}

std::string hexAddress(const sockaddr_in& a)
{
    return testhub::AddressText(a);
}

// A UDP socket and a TCP listener on one loopback port: a forger that pings
// the server, or a stand-in hub, waiting for TCP exchanges to come to it.
class TcpAnswerer {
public:
    TcpAnswerer()
    {
        tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(0);
        bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(tcp_, 4);
        socklen_t len = sizeof a;
        getsockname(tcp_, reinterpret_cast<sockaddr*>(&a), &len);
        addr_ = a;
        udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~TcpAnswerer()
    {
        close(tcp_);
        close(udp_);
    }
    const sockaddr_in& Addr() const { return addr_; }
    void SendTo(const sockaddr_in& to, const Bytes& bytes)
    {
        sendto(udp_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // A hub packet with this command on the UDP socket within ms.
    bool ReceiveUdp(int32_t command, int ms)
    {
        uint64_t end = PoClock_NowMs() + static_cast<uint64_t>(ms);
        Bytes b(2048);
        for (uint64_t now; (now = PoClock_NowMs()) < end;) {
            pollfd pfd{udp_, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(end - now)) != 1)
                continue;
            ssize_t n = recv(udp_, b.data(), b.size(), 0);
            int32_t c = 0;
            if (n >= 4)
                memcpy(&c, b.data(), 4);
            if (c == command)
                return true;
        }
        return false;
    }
    // Takes a connection within ms, reads the command packet's head and
    // answers it with reply: the command received, or 0 when none came.
    int32_t Answer(int ms, const Bytes& reply)
    {
        pollfd pfd{tcp_, POLLIN, 0};
        if (poll(&pfd, 1, ms) != 1)
            return 0;
        int fd = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return 0;
        uint8_t head[48] = {};
        size_t got = 0;
        while (got < sizeof head) {
            pollfd in{fd, POLLIN, 0};
            if (poll(&in, 1, 5000) != 1)
                break;
            ssize_t n = recv(fd, head + got, sizeof head - got, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        int32_t command = 0;
        memcpy(&command, head, 4);
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        // Until the server has read the reply and closed its end.
        pollfd done{fd, POLLIN, 0};
        uint8_t rest[512];
        while (poll(&done, 1, 5000) == 1 && recv(fd, rest, sizeof rest, 0) > 0) {
        }
        close(fd);
        return command;
    }

private:
    int tcp_ = -1;
    int udp_ = -1;
    sockaddr_in addr_{};
};

uint32_t CheckerLastReceive()
{
    PoThread_MutexLock(g_hPortCheckerReleaseMutex);
    uint32_t t = g_hPortChecker ? g_hPortChecker->nLastReceive.load() : 0;
    PoThread_MutexUnlock(g_hPortCheckerReleaseMutex);
    return t;
}

void SetCheckerLastReceive(uint32_t t)
{
    PoThread_MutexLock(g_hPortCheckerReleaseMutex);
    if (g_hPortChecker)
        g_hPortChecker->nLastReceive = t;
    PoThread_MutexUnlock(g_hPortCheckerReleaseMutex);
}

// Hub use off, and the hub's datagrams already on their way received: from
// here on nothing but the test moves the checker's last receive from 1.
void QuietenChecker()
{
    g_bHubLogin = 0;
    for (int pass = 0; pass < 50; ++pass) {
        SetCheckerLastReceive(1);
        PoTime_Delay(200);
        if (CheckerLastReceive() == 1)
            return;
    }
    ADD_FAILURE() << "the checker kept hearing from the hub with hub use off";
}

class ForgedTest : public HubTest {
protected:
    void SetUp() override
    {
        HubTest::SetUp();
        record = Record("alice", "pw", "Mac");
        e = Open(&record);
        ASSERT_NE(e, nullptr);
        // The hub names the peer; it is recorded but not yet heard.
        ASSERT_EQ(hub.SendPingRequest(EndpointAddr(e), peer.Addr()), 0);
        ASSERT_FALSE(peer.ReceiveCommand(HOLEPUNCHING_PING, 5000).empty());
        ASSERT_TRUE(SameAddress(Peer(e), peer.Addr()));
    }
    // A hub reply that the sink must see: everything sent before it has been handled.
    void Sync()
    {
        static int32_t marker = 100;
        ++marker;
        hub.SendTo(EndpointAddr(e), testhub::BuildPacket(USER_LOGIN_ACK, marker, nullptr, 0, false));
        ASSERT_TRUE(Support_WaitFor([&] {
            for (const Delivery& d : sink.Seen()) {
                if (d.command == USER_LOGIN_ACK && ResultOf(d) == marker)
                    return true;
            }
            return false;
        }));
    }

    POSERVERINFO_TAG record;
    UDPSOCKET* e = nullptr;
    UdpPeer peer;
    UdpPeer stranger;  // 127.0.0.1 as the hub, on another port
    UdpPeer target;    // an address forged packets try to make the peer
};

TEST_F(ForgedTest, PacketsFromOthersAndMalformedHubPacketsChangeNothing)
{
    std::string targetText = hexAddress(target.Addr());
    std::string fourNumbers = targetText + " " + targetText;
    Bytes loginFailed = testhub::BuildPacket(USER_LOGIN_ACK, PORENDEZVOUS_USER_NOT_FOUND, nullptr, 0, false);
    Bytes requestAck = testhub::BuildPacket(SERVER_REQUEST_ACK, 0, fourNumbers.c_str(), static_cast<int>(fourNumbers.size()) + 1, false);
    Bytes pingRequest = testhub::BuildPacket(HOLEPUNCHING_PING_REQUEST, 0, targetText.c_str(), static_cast<int>(targetText.size()) + 1, true);
    Bytes pong = testhub::BuildPacket(HOLEPUNCHING_PONG, 0, nullptr, 0, true);
    Bytes listAck = testhub::BuildPacket(SERVER_LIST_ACK, 0, &record, sizeof record, true);

    enum From { kStranger, kHub, kTarget };
    struct Case {
        const char* what;
        From from;
        Bytes bytes;
        bool streaming;
    } cases[] = {
        {"login failed from another port", kStranger, loginFailed, false},
        {"request ack from another port", kStranger, requestAck, false},
        {"ping request from another port", kStranger, pingRequest, false},
        {"server list from another port", kStranger, listAck, false},
        {"pong from someone not the peer", kTarget, pong, false},
        {"pong from the hub", kHub, pong, false},
        {"11 bytes", kHub, Bytes(loginFailed.begin(), loginFailed.begin() + 11), false},
        {"negative length", kHub, rawPacket(SERVER_REQUEST_ACK, -5, 0, text(fourNumbers)), false},
        {"request ack with a zero number", kHub, rawPacket(SERVER_REQUEST_ACK, 128, 0, text(targetText + " 0 1")), false},
        {"request ack with three numbers", kHub, rawPacket(SERVER_REQUEST_ACK, 128, 0, text(targetText + " 5")), false},
        {"request ack cut short by the datagram", kHub,
         rawPacket(SERVER_REQUEST_ACK, 1000, 0, text(fourNumbers.substr(0, targetText.size() + 1), false)), false},
        {"request ack with a nine-digit number", kHub, rawPacket(SERVER_REQUEST_ACK, 128, 0, text("ff" + fourNumbers)), false},
        {"ping request with one number", kHub,
         testhub::BuildPacket(HOLEPUNCHING_PING_REQUEST, 0, "7f000001", 9, true), false},
        {"request ack during a session", kHub, requestAck, true},
        {"ping request during a session", kHub, pingRequest, true},
        {"server list with a failure result", kHub, testhub::BuildPacket(SERVER_LIST_ACK, 1, &record, sizeof record, true), false},
        {"server list shorter than a record", kHub, Bytes(listAck.begin(), listAck.begin() + 100), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sink.Clear();
        g_bIsStreaming = c.streaming ? 1 : 0;
        sockaddr_in to = EndpointAddr(e);
        if (c.from == kStranger)
            stranger.SendTo(to, c.bytes);
        else if (c.from == kTarget)
            target.SendTo(to, c.bytes);
        else
            hub.SendTo(to, c.bytes);
        Sync();
        g_bIsStreaming = 0;
        auto seen = sink.Seen();
        EXPECT_EQ(seen.size(), 1u) << "delivered " << PoNet_GetProtocolStr(seen.empty() ? 0 : seen[0].command);
        EXPECT_TRUE(SameAddress(Peer(e), peer.Addr()));
        EXPECT_EQ(UDPSocket_IsPeerHeard(e), 0);
        EXPECT_TRUE(target.Receive(30).empty());
        // Each case starts from the same state, whatever the one before did.
        UDPSocket_SetPeerAddr(e, &peer.Addr());
        e->nLastReceiveTick = 0;
    }
}

TEST_F(ForgedTest, AHubAcknowledgementThroughTheClientTransportIsNoHubReply)
{
    // The peer becomes heard, then sends an urgent transport message that
    // claims to be USER_LOGIN_ACK.
    peer.SendTo(EndpointAddr(e), testhub::BuildPacket(HOLEPUNCHING_PONG, 0, nullptr, 0, true));
    ASSERT_TRUE(Support_WaitFor([&] { return UDPSocket_IsPeerHeard(e) == 1; }));
    int32_t result = PORENDEZVOUS_USER_NOT_FOUND;
    PACKET_HEADER h{-1, 4, 0, 4, PACKET_TYPE_URGENT, USER_LOGIN_ACK};
    Bytes datagram(PACKET_HEADER_SIZE + 4);
    PacketHeader_Write(&h, datagram.data());
    memcpy(datagram.data() + PACKET_HEADER_SIZE, &result, 4);
    peer.SendTo(EndpointAddr(e), datagram);
    Delivery d;
    ASSERT_TRUE(sink.WaitFor(USER_LOGIN_ACK, 1, &d));
    EXPECT_FALSE(d.hubReply);
    // The hub's own reply is marked as one.
    Sync();
    EXPECT_TRUE(sink.Seen().back().hubReply);
}

// While UDP from the hub seems blocked, a ping is still answered by UDP:
// nothing peer-directed goes through the hub's TCP path, so the pinger's
// forged "password invalid" never passes for the hub's. Neither its ping nor
// its pong counts as word from the hub.
TEST_F(ForgedTest, APingWhileUdpSeemsBlockedOpensNoHubExchange)
{
    TcpAnswerer forger;
    PoHub_PortCheckUpdateForce(nullptr, 1, 0);
    QuietenChecker();  // the checker's own socket stays quiet
    sink.Clear();
    forger.SendTo(EndpointAddr(e), testhub::BuildPacket(HOLEPUNCHING_PING, 0, nullptr, 0, true));
    Bytes forged = testhub::BuildPacket(USER_LOGIN_ACK, PORENDEZVOUS_USER_PW_INVALID, nullptr, 0, false);
    EXPECT_EQ(forger.Answer(1000, forged), 0) << "the pong went as a TCP exchange";
    EXPECT_TRUE(forger.ReceiveUdp(HOLEPUNCHING_PONG, 5000));
    forger.SendTo(EndpointAddr(e), testhub::BuildPacket(HOLEPUNCHING_PONG, 0, nullptr, 0, true));
    ASSERT_TRUE(Support_WaitFor([&] { return UDPSocket_IsPeerHeard(e) == 1; }));
    EXPECT_EQ(forger.Answer(300, forged), 0);
    EXPECT_EQ(CheckerLastReceive(), 1u);
    EXPECT_TRUE(sink.Seen().empty());
    // A datagram from the hub does count.
    Sync();
    EXPECT_NE(CheckerLastReceive(), 1u);
    EXPECT_EQ(sink.Seen().size(), 1u);
    PoHub_PortCheckUpdateForce(nullptr, 0, 0);
}

// Through a TCP exchange with the hub only the acknowledgement of the command
// sent is taken as its reply.
TEST_F(ForgedTest, ATcpExchangeTakesOnlyTheAcknowledgementOfItsCommand)
{
    TcpAnswerer standIn;  // the hub, as far as this endpoint knows
    PoHub_PortCheckUpdateForce(nullptr, 1, 0);
    g_bHubLogin = 0;  // no registrations of the register thread in between
    POSERVERINFO_TAG mine = Record("alice", "pw", "Mac");
    void* endpoint = PoNetwork_Init(&mine, "127.0.0.1", ntohs(standIn.Addr().sin_port), 1, 0, Sink::Callback, &sink);
    ASSERT_NE(endpoint, nullptr);
    sink.Clear();
    auto ack = [](int32_t command, int32_t result) { return testhub::BuildPacket(command, result, nullptr, 0, false); };
    // The registration's exchange answered as if it were a login.
    EXPECT_EQ(standIn.Answer(5000, ack(USER_LOGIN_ACK, PORENDEZVOUS_USER_PW_INVALID)), SERVER_REGISTER);
    ASSERT_TRUE(Support_WaitFor([] { return g_bIsTcpRegisterWorking.load() == 0; }));
    for (int32_t wrong : {USER_REGISTER_ACK, SERVER_FIND_ACK, SERVER_REQUEST_ACK, USER_LOGIN_ACK}) {
        SCOPED_TRACE(wrong);
        ASSERT_EQ(PoRendezvous_UserLogin(endpoint, PoServerInfo_Account(&mine)), 1);
        bool right = wrong == USER_LOGIN_ACK;
        EXPECT_EQ(standIn.Answer(5000, ack(wrong, right ? PORENDEZVOUS_OK : PORENDEZVOUS_USER_PW_INVALID)), USER_LOGIN);
        ASSERT_TRUE(Support_WaitFor([] { return g_bIsTcpRegisterWorking.load() == 0; }));
    }
    auto seen = sink.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].command, USER_LOGIN_ACK);
    EXPECT_EQ(ResultOf(seen[0]), PORENDEZVOUS_OK);
    PoNetwork_Release(endpoint, 0);
    PoHub_PortCheckUpdateForce(nullptr, 0, 0);
}

TEST_F(ForgedTest, ServingOffIgnoresEveryHubPacket)
{
    g_bServerStreamingOff = 1;
    hub.SendTo(EndpointAddr(e), testhub::BuildPacket(USER_LOGIN_ACK, 0, nullptr, 0, false));
    PoTime_Delay(200);
    EXPECT_TRUE(sink.Seen().empty());
    g_bServerStreamingOff = 0;
    Sync();
}

}  // namespace
