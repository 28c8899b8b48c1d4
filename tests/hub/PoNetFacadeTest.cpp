// The endpoint facade: open on a port, ordinary and urgent messages both
// ways, disable, release, reopen; and its small helpers.

#include "HubFixture.h"
#include "PacketBuffer.h"
#include "PoCrypt.h"
#include "support/FreePort.h"

#include <fcntl.h>

namespace {

using namespace hubtest;


struct Datagram {
    PACKET_HEADER header{};
    Bytes payload;
};

// The next transport datagram of the type, skipping reports and hub packets.
bool receiveTransport(UdpPeer& client, uint16_t type, Datagram* out, int ms = 5000)
{
    uint64_t end = PoClock_NowMs() + static_cast<uint64_t>(ms);
    while (PoClock_NowMs() < end) {
        Bytes b = client.Receive(static_cast<int>(end - PoClock_NowMs()) + 1);
        PACKET_HEADER h;
        if (PacketHeader_Read(b.data(), static_cast<int>(b.size()), &h) != 0 || h.wType != type)
            continue;
        out->header = h;
        out->payload.assign(b.begin() + PACKET_HEADER_SIZE, b.end());
        return true;
    }
    return false;
}

class FacadeTest : public HubTest {
protected:
    // Opens on the port and makes client the heard peer the way a client
    // does: PING to the server port, PONG back to where the answer came from.
    void *OpenAndConnect(uint16_t port, UdpPeer& client)
    {
        void* h = PoNetwork_Init(&record, "127.0.0.1", hub.Port(), 1, port, Sink::Callback, &sink);
        if (!h)
            return nullptr;
        client.SendTo(Loopback(port), testhub::BuildPacket(HOLEPUNCHING_PING, 0, nullptr, 0, true));
        sockaddr_in server{};
        if (client.ReceiveCommand(HOLEPUNCHING_PONG, 5000, &server).empty())
            return h;
        client.SendTo(server, testhub::BuildPacket(HOLEPUNCHING_PONG, 0, nullptr, 0, true));
        Support_WaitFor([&] { return UDPSocket_IsPeerHeard(static_cast<UDPSOCKET*>(h)) == 1; });
        // Before AUTH nothing is sent but the answers to the client's own
        // messages: the client passes it.
        PassAuth(h, client.Addr());
        return h;
    }
    POSERVERINFO_TAG record = Record("alice", "pw", "Mac");
};

TEST_F(FacadeTest, OpenSendUrgentDisableReleaseReopen)
{
    uint16_t port = static_cast<uint16_t>(Support_FreeLoopbackPort());
    ASSERT_NE(port, 0);
    void* h = PoNetwork_Init(&record, "127.0.0.1", hub.Port(), 1, port, Sink::Callback, &sink);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(PoNet_IsPortAvailable(port), -1);  // the TCP fallback listens there
    Bytes reply(36);
    for (size_t i = 0; i < reply.size(); ++i)
        reply[i] = static_cast<uint8_t>(i + 1);
    // Nobody heard yet: nothing is queued.
    EXPECT_EQ(PoNetwork_SendData(h, SESSION_REPLY, reply.data(), 36, 0), 0);
    EXPECT_EQ(PoNetwork_SendUrgentData(h, AUDIO_FRAME, reply.data(), 10), 0);
    PoNetwork_Release(h, 0);

    UdpPeer client;
    h = OpenAndConnect(port, client);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(UDPSocket_IsPeerHeard(static_cast<UDPSOCKET*>(h)), 1);
    EXPECT_EQ(PoNet_GetClientAddr(h), htonl(INADDR_LOOPBACK));

    // Ordinary: a reliable fragment, padded to 128 bytes under the master key.
    Bytes copy = reply;
    ASSERT_EQ(PoNetwork_SendData(h, SESSION_REPLY, copy.data(), 36, 0), 1);
    Datagram d;
    ASSERT_TRUE(receiveTransport(client, PACKET_TYPE_DATA, &d));
    EXPECT_EQ(d.header.wCommand, SESSION_REPLY);
    EXPECT_EQ(d.header.nSequence, 0);
    EXPECT_EQ(d.header.nTotalLength, 128);
    ASSERT_EQ(d.payload.size(), 128u);
    PoNet_DecryptPacket(SESSION_REPLY, d.payload.data(), 128, d.payload.data());
    Bytes padded = reply;
    padded.resize(128, 0);
    EXPECT_EQ(d.payload, padded);

    // Urgent: sent once, unfragmented; media commands travel in clear.
    EXPECT_EQ(PoNetwork_SendUrgentData(h, AUDIO_FRAME, reply.data(), 10), 0);
    ASSERT_TRUE(receiveTransport(client, PACKET_TYPE_URGENT, &d));
    EXPECT_EQ(d.header.wCommand, AUDIO_FRAME);
    EXPECT_EQ(d.header.nSequence, -1);
    EXPECT_EQ(d.payload, Bytes(reply.begin(), reply.begin() + 10));

    // From the client: an urgent message reaches the sink at once.
    PACKET_HEADER up{-1, 8, 0, 8, PACKET_TYPE_URGENT, MOUSE_MOVE};
    Bytes datagram(PACKET_HEADER_SIZE + 8, 0x5A);
    PacketHeader_Write(&up, datagram.data());
    client.SendTo(Loopback(port), datagram);
    Delivery got;
    ASSERT_TRUE(sink.WaitFor(MOUSE_MOVE, 1, &got));
    EXPECT_EQ(got.data, Bytes(8, 0x5A));
    EXPECT_FALSE(got.hubReply);

    // Disabled: nothing more is queued; the handle stays until released.
    PoNetwork_Disable(h);
    EXPECT_EQ(PoNetwork_SendData(h, SESSION_REPLY, reply.data(), 36, 0), 0);
    PoNetwork_Release(h, 0);
    EXPECT_EQ(PoNet_IsPortAvailable(port), 0);

    // Reopened on the same port; a release with notify ends the session at the client.
    UdpPeer again;
    h = OpenAndConnect(port, again);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(UDPSocket_IsPeerHeard(static_cast<UDPSOCKET*>(h)), 1);
    uint64_t start = PoClock_NowMs();
    PoNetwork_Release(h, 1);
    EXPECT_GE(PoClock_NowMs() - start, 100u);
    ASSERT_TRUE(receiveTransport(again, PACKET_TYPE_DATA, &d));
    EXPECT_EQ(d.header.wCommand, STREAMING_END);
    EXPECT_EQ(d.header.nTotalLength, 0);
}

TEST_F(FacadeTest, NullHandlesAndSmallHelpers)
{
    PoNetwork_Release(nullptr, 1);
    PoNetwork_Disable(nullptr);
    PoNetwork_ReleaseTcpIfUDPConnected(nullptr);
    EXPECT_EQ(PoNetwork_SendData(nullptr, SESSION_REPLY, nullptr, 0, 0), 0);
    EXPECT_EQ(PoNetwork_SendUrgentData(nullptr, AUDIO_FRAME, nullptr, 0), 0);
    EXPECT_EQ(PoNet_GetClientAddr(nullptr), 0u);
    EXPECT_EQ(PoNet_SendPing(nullptr), -1);
    EXPECT_EQ(PoNet_SendPong(nullptr), -1);
    PoNet_BroadcastRelease(nullptr);
    EXPECT_EQ(PoNet_SendBroadcastReply(nullptr, nullptr, 0), -1);

    PoNet_CloseSocket(0);
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    PoNet_CloseSocket(fd);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);

    // The broadcast reply goes where the head says.
    UdpPeer requester;
    PO_NET_CMD_BROADCAST_HEADER head{requester.Addr().sin_addr.s_addr, ntohs(requester.Addr().sin_port)};
    Bytes info(129, 0x42);
    ASSERT_EQ(PoNet_SendBroadcastReply(&head, info.data(), 129), 0);
    EXPECT_EQ(requester.Receive(2000).size(), 149u);
}

TEST_F(FacadeTest, PortTakenByAnotherProgramIsNotAvailable)
{
    int t = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(t, 1);
    socklen_t len = sizeof a;
    getsockname(t, reinterpret_cast<sockaddr*>(&a), &len);
    EXPECT_EQ(PoNet_IsPortAvailable(ntohs(a.sin_port)), -1);
    close(t);
}

}  // namespace
