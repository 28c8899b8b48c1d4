// Forged and short packets change nothing: hub replies count only from the
// hub's address and port, pongs only from the recorded peer, and parsers read
// only the bytes received.

#include "HubFixture.h"
#include "PacketBuffer.h"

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
