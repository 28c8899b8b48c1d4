// A server endpoint with an AUTH limit against clients before AUTH, over
// real loopback sockets: each client's state is its own, the first to pass
// AUTH gets the endpoint, session ends and limits end only the sender's
// state, what a client is sent is bounded by what it sent, and a client
// whose limit ran out waits longer each time.
#include "TransportFixtures.h"

#include "PoCrypt.h"
#include "PoNetBackoff.h"
#include "PoNetCommand.h"
#include "support/RawUdpClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// What reaches the sink, with its origin; it answers as the session intake
// does: SESSION with a SESSION_REPLY naming the client's port, AUTH by
// letting the client pass and an AUTH_REPLY with the result.
class GateSink {
public:
    struct Seen {
        unsigned short command;
        PONET_ORIGIN origin;
        Bytes data;
        int result;  // AUTH: what UDPSocket_Authenticate answered
    };

    static int Sink(unsigned short command, void* data, int length, void* user)
    {
        auto* self = static_cast<GateSink*>(user);
        Seen seen{command, PoNet_CurrentOrigin(), {}, -1};
        if (data && length > 0)
            seen.data.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
        UDPSOCKET* server = self->server.load();
        if (data && server && command == SESSION) {
            uint8_t reply[36] = {};
            memcpy(reply, &seen.origin.port, sizeof seen.origin.port);
            sendToQueue(server, SESSION_REPLY, reply, sizeof reply, 0);
        } else if (data && server && command == AUTH) {
            seen.result = UDPSocket_Authenticate(server, &seen.origin);
            uint8_t reply[18] = {};
            memcpy(reply, &seen.result, sizeof seen.result);
            sendToQueue(server, AUTH_REPLY, reply, sizeof reply, 0);
        }
        std::lock_guard<std::mutex> lock(self->m_lock);
        self->m_seen.push_back(std::move(seen));
        return 0;
    }

    std::vector<Seen> seen()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_seen;
    }
    // Messages with the command seen so far (from the port, when given; network order).
    size_t count(unsigned short command, uint16_t port = 0)
    {
        size_t n = 0;
        for (const Seen& s : seen())
            n += s.command == command && (port == 0 || s.origin.port == port);
        return n;
    }

    std::atomic<UDPSOCKET*> server{nullptr};

private:
    std::mutex m_lock;
    std::vector<Seen> m_seen;
};

// A raw client with what these tests read from the server's answers.
class RawUdp : public RawUdpClient {
public:
    using RawUdpClient::RawUdpClient;
    void ping(int port) { Ping(port); }
    void data(int port, int32_t sequence, uint16_t command, const Bytes& payload = {})
    {
        Fragment(port, sequence, command, payload);
    }
    void send(int port, const Bytes& bytes) { Send(port, bytes); }
    uint16_t port() const { return Port(); }
    const sockaddr_in& addr() const { return Addr(); }
    int64_t sent() const { return Sent(); }
    // The next datagram within ms.
    bool next(Datagram* out, int ms) { return Next(out, ms); }
    // The next data fragment of the command within ms, decrypted; its sequence.
    bool nextData(uint16_t command, Bytes* payload, int32_t* sequence, int ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        Datagram d;
        while (std::chrono::steady_clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (!Next(&d, std::max(static_cast<int>(left.count()), 1)) || !d.transport ||
                d.type != PACKET_TYPE_DATA || d.command != command)
                continue;
            *payload = d.Payload();
            if (payload->size() >= PO_CRYPT_SPAN_MAX)
                PoNet_DecryptPacket(command, payload->data(), static_cast<int>(payload->size()), payload->data());
            *sequence = d.sequence;
            return true;
        }
        return false;
    }
    // The port the next SESSION_REPLY names, or 0 when none came within ms.
    uint16_t sessionReplyPort(int ms, int32_t* sequence = nullptr)
    {
        Bytes reply;
        int32_t s = -1;
        if (!nextData(SESSION_REPLY, &reply, &s, ms) || reply.size() < 2)
            return 0;
        if (sequence)
            *sequence = s;
        uint16_t named;
        memcpy(&named, reply.data(), sizeof named);
        return named;
    }
};

std::atomic<uint64_t> g_backoffMs{1000000};

class PreAuth : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestClock_Install();
        PoNetBackoff_Reset();
        PoNetBackoff_SetClock([] { return g_backoffMs.load(); });
        server = initUDPSocket(GateSink::Sink, &sink, nullptr, 0, UDP_FRAGMENT_SIZE);
        ASSERT_NE(server, nullptr);
        UDPSocket_SetAuthTimeout(server, UDP_AUTH_TIMEOUT_MS);
        port = setListenEphemeral(server, 1);
        ASSERT_GT(port, 0);
        sink.server = server;
    }
    void TearDown() override
    {
        releaseUDPSocket(server);
        PoNetBackoff_SetClock(nullptr);
        PoNetBackoff_Reset();
        TestClock_Uninstall();
    }
    int states() { return UDPSocket_CountPreAuth(server); }
    // Pings and waits until the endpoint holds one more state.
    void admit(RawUdp& client)
    {
        int before = states();
        client.ping(port);
        ASSERT_TRUE(WaitUntil([&] { return states() == before + 1; }, 3000));
    }
    TCPSOCKET* tcp() { return server->pTcpSocket.load(); }

    GateSink sink;
    UDPSOCKET* server = nullptr;
    int port = 0;
};

Bytes code() { return Bytes(128, 0x31); }

} // namespace

// A stranger's fragments wait in its own state: the client that comes next
// starts at sequence 0 and none of them is ever delivered as its.
TEST_F(PreAuth, AStrangersPlantedFragmentsNeverReachTheNextClient)
{
    RawUdp stranger(7), client(1);
    admit(stranger);
    for (int32_t s = 3; s <= 40; ++s)
        stranger.data(port, s, MOUSE_MOVE, Bytes(8, 0x77));
    admit(client);
    client.data(port, 0, SESSION);
    client.data(port, 1, AUTH, code());
    client.data(port, 2, STREAMING_START, Bytes(128, 0x22));
    ASSERT_TRUE(WaitUntil([&] { return sink.count(STREAMING_START) == 1; }, 5000));
    client.data(port, 3, MOUSE_MOVE, Bytes(8, 0x11));
    ASSERT_TRUE(WaitUntil([&] { return sink.count(MOUSE_MOVE) == 1; }, 5000));

    std::vector<GateSink::Seen> seen = sink.seen();
    std::vector<unsigned short> commands;
    for (const GateSink::Seen& s : seen) {
        commands.push_back(s.command);
        EXPECT_EQ(s.origin.port, client.port());
        EXPECT_EQ(s.origin.transport, PONET_VIA_UDP);
    }
    EXPECT_EQ(commands, (std::vector<unsigned short>{SESSION, AUTH, STREAMING_START, MOUSE_MOVE}));
    EXPECT_EQ(seen[1].result, 1);
    EXPECT_EQ(seen.back().data, Bytes(8, 0x11));
    EXPECT_EQ(server->nAuthenticated.load(), PONET_VIA_UDP);
    EXPECT_EQ(states(), 0);  // the stranger's state went with the AUTH
}

// What the server sent a stranger (its SESSION_REPLY, resent while it never
// acknowledges) never goes to the client that comes after it.
TEST_F(PreAuth, AStrangersReplyNeverReachesTheNextClient)
{
    RawUdp stranger(7), client(1);
    admit(stranger);
    stranger.data(port, 0, SESSION);
    EXPECT_EQ(stranger.sessionReplyPort(3000), stranger.port());
    admit(client);
    client.data(port, 0, SESSION);
    int32_t sequence = -1;
    EXPECT_EQ(client.sessionReplyPort(3000, &sequence), client.port());
    EXPECT_EQ(sequence, 0);
    Bytes reply;
    while (client.nextData(SESSION_REPLY, &reply, &sequence, 500)) {
        uint16_t named;
        memcpy(&named, reply.data(), 2);
        EXPECT_EQ(named, client.port());
    }
}

// Others pinging, as often as they like, neither take a client's place
// while it sets up nor move the peer once it has passed AUTH.
TEST_F(PreAuth, OthersPingingNeverMoveAClientInSetUp)
{
    RawUdp client(1);
    admit(client);
    client.data(port, 0, SESSION);
    ASSERT_EQ(client.sessionReplyPort(3000), client.port());
    RawUdp squatters[] = {RawUdp(5), RawUdp(5), RawUdp(6)};
    for (int round = 0; round < 20; ++round) {
        for (RawUdp& s : squatters)
            s.ping(port);
    }
    client.data(port, 1, AUTH, code());
    Bytes reply;
    int32_t sequence = -1;
    ASSERT_TRUE(client.nextData(AUTH_REPLY, &reply, &sequence, 3000));
    EXPECT_EQ(sequence, 1);
    // The sink records the call after its reply has gone out.
    ASSERT_TRUE(WaitUntil([&] { return sink.count(AUTH) == 1; }, 3000));
    EXPECT_EQ(sink.seen().back().result, 1);
    for (RawUdp& s : squatters)
        s.ping(port);
    client.data(port, 2, DEVICES, Bytes(128, 0));
    ASSERT_TRUE(WaitUntil([&] { return sink.count(DEVICES) == 1; }, 3000));
    sockaddr_in peer;
    UDPSocket_GetPeerAddr(server, &peer);
    EXPECT_TRUE(SameAddress(peer, client.addr()));
    EXPECT_EQ(states(), 0);
}

// A session end from a client before AUTH ends its own state and nothing
// else: the sink never hears of it and the endpoint serves on.
TEST_F(PreAuth, ASessionEndBeforeAuthEndsOnlyTheSendersState)
{
    struct Case {
        const char* name;
        uint16_t command;
        bool urgent;
    };
    const Case cases[] = {{"STREAMING_END", STREAMING_END, false},   {"SESSIONLOGOUT", SESSIONLOGOUT, false},
                          {"STREAMING_TIMEOUT", STREAMING_TIMEOUT, false}, {"STREAMING_ERROR", STREAMING_ERROR, false},
                          {"urgent STREAMING_END", STREAMING_END, true}, {"urgent SESSIONLOGOUT", SESSIONLOGOUT, true}};
    int host = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawUdp sender(host++);
        admit(sender);
        Bytes payload(128, 0);
        if (c.urgent)
            sender.send(port, Datagram(-1, 128, 0, 128, PACKET_TYPE_URGENT, c.command, payload));
        else
            sender.data(port, 0, c.command, payload);
        ASSERT_TRUE(WaitUntil([&] { return states() == 0; }, 3000));
        EXPECT_TRUE(sink.seen().empty());
        EXPECT_EQ(server->bStop.load(), 0);
    }
    RawUdp client(1);
    admit(client);
    client.data(port, 0, SESSION);
    EXPECT_EQ(client.sessionReplyPort(3000), client.port());
}

// A client that never acknowledges (a forged source) gets one reply for its
// PING and SESSION, and, however many bytes it sends later, no more than
// UDP_PREAUTH_COPIES copies and never more than three times its bytes.
TEST_F(PreAuth, ANeverAcknowledgingClientGetsFewCopiesAndFewBytes)
{
    RawUdp forged(9);
    admit(forged);
    forged.data(port, 0, SESSION);
    int copies = 0;
    int64_t bytes = 0;
    auto take = [&](int ms) {
        RawUdpClient::Datagram d;
        while (forged.next(&d, ms)) {
            bytes += static_cast<int64_t>(d.bytes.size());
            copies += d.transport && d.type == PACKET_TYPE_DATA && d.command == SESSION_REPLY;
        }
    };
    take(1500);
    EXPECT_EQ(copies, 1);
    EXPECT_LE(bytes, UDP_PREAUTH_AMPLIFICATION * forged.sent());
    for (int i = 0; i < 20; ++i)
        forged.send(port, Datagram(-1, 0, 0, 0, 6, 0));
    take(2000);
    EXPECT_GE(copies, 1);
    EXPECT_LE(copies, UDP_PREAUTH_COPIES);
    EXPECT_LE(bytes, UDP_PREAUTH_AMPLIFICATION * forged.sent());
}

// A client whose limit runs out before AUTH loses its state and may not
// hold one again for 10 s, then 20 s after the next time; others meanwhile
// are taken as before.
TEST_F(PreAuth, AClientWhoseLimitRunsOutWaitsLongerEachTime)
{
    RawUdp client(1);
    int marker = 20;
    // Whether a ping of the client is taken now: a new client's ping and
    // SESSION right after it, once answered, show that it has been handled.
    auto taken = [&] {
        int before = states();
        client.ping(port);
        RawUdp other(marker++);
        other.ping(port);
        other.data(port, 0, SESSION);
        EXPECT_EQ(other.sessionReplyPort(3000), other.port());
        return states() == before + 2;
    };
    auto runOut = [&] {
        TestClock_Advance(UDP_AUTH_TIMEOUT_MS + 100);
        ASSERT_TRUE(WaitUntil([&] { return states() == 0; }, 3000));
    };
    ASSERT_TRUE(taken());
    runOut();
    EXPECT_FALSE(taken());
    g_backoffMs += PONET_BACKOFF_FIRST_MS - 1;
    EXPECT_FALSE(taken());
    g_backoffMs += 1;
    ASSERT_TRUE(taken());
    runOut();
    g_backoffMs += 2 * PONET_BACKOFF_FIRST_MS - 1;
    EXPECT_FALSE(taken());
    g_backoffMs += 1;
    EXPECT_TRUE(taken());
}

// Two states per address (a third client from there takes the place of its
// oldest), eight in all; a full table takes nobody new.
TEST_F(PreAuth, EachAddressHoldsItsShareAndTheTableIsBounded)
{
    RawUdp first(1), second(1), third(1);
    admit(first);
    admit(second);
    third.ping(port);
    third.data(port, 0, SESSION);
    EXPECT_EQ(third.sessionReplyPort(3000), third.port());
    EXPECT_EQ(states(), UDP_PREAUTH_PER_ADDRESS);
    second.data(port, 0, SESSION);
    EXPECT_EQ(second.sessionReplyPort(3000), second.port());
    first.data(port, 0, SESSION);
    EXPECT_EQ(first.sessionReplyPort(300), 0);  // its place went to the third

    std::vector<std::unique_ptr<RawUdp>> others;
    for (int host = 2; states() < UDP_PREAUTH_CLIENTS; ++host) {
        others.push_back(std::make_unique<RawUdp>(host));
        admit(*others.back());
    }
    RawUdp late(30);
    late.ping(port);
    late.data(port, 0, SESSION);
    others.back()->data(port, 0, SESSION);
    EXPECT_EQ(others.back()->sessionReplyPort(3000), others.back()->port());
    EXPECT_EQ(late.sessionReplyPort(300), 0);
    EXPECT_EQ(states(), UDP_PREAUTH_CLIENTS);
}

// SESSION, AUTH and STREAMING_START back to back: the client's sequences go
// on across its AUTH in both directions, and what follows is its.
TEST_F(PreAuth, AClientPassingAuthKeepsItsSequencesInBothDirections)
{
    RawUdp client(1);
    admit(client);
    client.data(port, 0, SESSION);
    client.data(port, 1, AUTH, code());
    client.data(port, 2, STREAMING_START, Bytes(128, 0x22));
    int32_t sequence = -1;
    EXPECT_EQ(client.sessionReplyPort(3000, &sequence), client.port());
    EXPECT_EQ(sequence, 0);
    Bytes reply;
    ASSERT_TRUE(client.nextData(AUTH_REPLY, &reply, &sequence, 3000));
    EXPECT_EQ(sequence, 1);
    int32_t result;
    memcpy(&result, reply.data(), sizeof result);
    EXPECT_EQ(result, 1);
    ASSERT_TRUE(WaitUntil([&] { return sink.count(STREAMING_START) == 1; }, 3000));
    std::vector<GateSink::Seen> seen = sink.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(PoNet_SameOrigin(seen[2].origin, seen[1].origin));

    // From now on anyone may send it anything; its next fragments follow.
    Bytes frame(3000, 0x5A);
    ASSERT_EQ(sendToQueue(server, VIDEO_FRAME, frame.data(), static_cast<int>(frame.size()), 0), 1);
    std::vector<int32_t> sequences;
    Bytes fragment;
    while (sequences.size() < 3 && client.nextData(VIDEO_FRAME, &fragment, &sequence, 3000))
        sequences.push_back(sequence);
    EXPECT_EQ(sequences, (std::vector<int32_t>{2, 3, 4}));
}

// ---- The TCP fallback of the same endpoint

// TCP clients before AUTH are served side by side, and the UDP side goes on
// serving meanwhile.
TEST_F(PreAuth, TcpClientsBeforeAuthAreServedSideBySideWithUdp)
{
    TcpClient a, b;
    ASSERT_TRUE(a.connect(port, 0, 1));
    ASSERT_TRUE(b.connect(port, 0, 2));
    ASSERT_TRUE(WaitUntil([&] { return TcpSocket_CountPending(tcp()) == 2; }, 3000));
    for (TcpClient* c : {&a, &b}) {
        c->sendMessage(SESSION, {});
        TcpClient::Message m;
        ASSERT_TRUE(c->readData(&m, 3000));
        EXPECT_EQ(m.header.wCommand, SESSION_REPLY);
        ASSERT_EQ(m.payload.size(), 128u);
        PoNet_DecryptPacket(SESSION_REPLY, m.payload.data(), 128, m.payload.data());
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(c->fd, reinterpret_cast<sockaddr*>(&local), &length);
        uint16_t named;
        memcpy(&named, m.payload.data(), 2);
        EXPECT_EQ(named, local.sin_port);
    }
    EXPECT_EQ(server->bStop.load(), 0);
    EXPECT_EQ(tcp()->bConnected.load(), 0);
    RawUdp udp(3);
    admit(udp);
    udp.data(port, 0, SESSION);
    EXPECT_EQ(udp.sessionReplyPort(3000), udp.port());
    // Quiet for 2 s: a keep-alive, as to a client past AUTH.
    TestClock_Advance(TCP_KEEPALIVE_MS + 100);
    TcpClient::Message m;
    ASSERT_TRUE(a.read(&m, 3000));
    EXPECT_EQ(m.header.wType, PACKET_TYPE_KEEPALIVE);
}

// The first TCP client to pass AUTH carries the session; what it sent right
// behind its AUTH is its, the other clients are closed, and the UDP side
// stops.
TEST_F(PreAuth, TheFirstTcpClientToPassAuthCarriesTheSession)
{
    TcpClient a, b;
    ASSERT_TRUE(a.connect(port, 0, 1));
    ASSERT_TRUE(b.connect(port, 0, 2));
    RawUdp udp(3);
    admit(udp);
    ASSERT_TRUE(WaitUntil([&] { return TcpSocket_CountPending(tcp()) == 2; }, 3000));
    Bytes both = TcpClient::frame(AUTH, code());
    Bytes devices = TcpClient::frame(DEVICES, Bytes(128, 0));
    both.insert(both.end(), devices.begin(), devices.end());
    b.sendBytes(both);
    TcpClient::Message m;
    ASSERT_TRUE(b.readData(&m, 3000));
    EXPECT_EQ(m.header.wCommand, AUTH_REPLY);
    ASSERT_TRUE(WaitUntil([&] { return sink.count(DEVICES) == 1; }, 3000));
    std::vector<GateSink::Seen> seen = sink.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].result, 1);
    EXPECT_TRUE(PoNet_SameOrigin(seen[1].origin, seen[0].origin));
    EXPECT_EQ(server->nAuthenticated.load(), PONET_VIA_TCP);
    EXPECT_TRUE(a.closedByServer(3000));
    EXPECT_EQ(server->bStop.load(), 1);
    EXPECT_EQ(getClientAddr(server), LoopbackAt(2, 0).sin_addr.s_addr);
    // It may pass again; nobody else can.
    b.sendMessage(AUTH, code());
    ASSERT_TRUE(WaitUntil([&] { return sink.count(AUTH) == 2; }, 3000));
    EXPECT_EQ(sink.seen().back().result, 1);
    b.sendMessage(DEVICES, Bytes(128, 0));
    ASSERT_TRUE(WaitUntil([&] { return sink.count(DEVICES) == 2; }, 3000));
}

// A TCP client's session end or close before AUTH ends its connection only.
TEST_F(PreAuth, ATcpSessionEndBeforeAuthEndsOnlyThatConnection)
{
    for (int command : {int{SESSIONLOGOUT}, int{STREAMING_END}, int{STREAMING_TIMEOUT}, int{STREAMING_ERROR}, 0xFFFF}) {
        SCOPED_TRACE(command);
        {
            TcpClient c;
            ASSERT_TRUE(c.connect(port));
            ASSERT_TRUE(WaitUntil([&] { return TcpSocket_CountPending(tcp()) == 1; }, 3000));
            if (command == 0xFFFF)
                shutdown(c.fd, SHUT_WR);  // it closes
            else
                c.sendMessage(static_cast<uint16_t>(command), Bytes(128, 0));
            EXPECT_TRUE(c.closedByServer(3000));
            ASSERT_TRUE(WaitUntil([&] { return TcpSocket_CountPending(tcp()) == 0; }, 3000));
        }
        EXPECT_TRUE(sink.seen().empty());
        EXPECT_EQ(server->bStop.load(), 0);
    }
    TcpClient next;
    ASSERT_TRUE(next.connect(port));
    next.sendMessage(SESSION, {});
    TcpClient::Message m;
    ASSERT_TRUE(next.readData(&m, 3000));
    EXPECT_EQ(m.header.wCommand, SESSION_REPLY);
}

// A TCP client that lets the limit pass is closed, keep-alives or not, with
// nothing to the sink; its address waits before it is taken again, while
// other addresses are served.
TEST_F(PreAuth, ATcpClientPastTheLimitIsClosedAndItsAddressWaits)
{
    TcpClient c;
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(WaitUntil([&] { return TcpSocket_CountPending(tcp()) == 1; }, 3000));
    for (int i = 0; i < 3; ++i) {
        TestClock_Advance(UDP_AUTH_TIMEOUT_MS / 4);
        c.sendBytes(TcpClient::frame(0, {}, PACKET_TYPE_KEEPALIVE));
    }
    TestClock_Advance(UDP_AUTH_TIMEOUT_MS / 4 + 200);
    EXPECT_TRUE(c.closedByServer(3000));
    EXPECT_TRUE(sink.seen().empty());
    EXPECT_EQ(server->bStop.load(), 0);

    auto served = [&](int host) {
        TcpClient again;
        if (!again.connect(port, 0, host))
            return false;
        again.sendMessage(SESSION, {});
        TcpClient::Message m;
        return again.readData(&m, 1000) && m.header.wCommand == SESSION_REPLY;
    };
    EXPECT_FALSE(served(1));
    EXPECT_TRUE(served(2));
    g_backoffMs += PONET_BACKOFF_FIRST_MS;
    EXPECT_TRUE(served(1));
}

// Two TCP clients per address (a third takes the place of the oldest), four
// in all.
TEST_F(PreAuth, EachAddressHoldsItsShareOfTcpClients)
{
    TcpClient first, second, third;
    ASSERT_TRUE(first.connect(port, 0, 1));
    ASSERT_TRUE(WaitUntil([&] { return TcpSocket_CountPending(tcp()) == 1; }, 3000));
    ASSERT_TRUE(second.connect(port, 0, 1));
    ASSERT_TRUE(WaitUntil([&] { return TcpSocket_CountPending(tcp()) == 2; }, 3000));
    ASSERT_TRUE(third.connect(port, 0, 1));
    EXPECT_TRUE(first.closedByServer(3000));
    std::vector<std::unique_ptr<TcpClient>> others;
    for (int host = 2; host <= 3; ++host) {
        others.push_back(std::make_unique<TcpClient>());
        ASSERT_TRUE(others.back()->connect(port, 0, host));
    }
    ASSERT_TRUE(WaitUntil([&] { return TcpSocket_CountPending(tcp()) == TCP_PREAUTH_CLIENTS; }, 3000));
    TcpClient late;
    ASSERT_TRUE(late.connect(port, 0, 4));
    EXPECT_TRUE(late.closedByServer(3000));
    for (TcpClient* c : {&second, &third, others[0].get(), others[1].get()}) {
        c->sendMessage(SESSION, {});
        TcpClient::Message m;
        ASSERT_TRUE(c->readData(&m, 3000));
        EXPECT_EQ(m.header.wCommand, SESSION_REPLY);
    }
}
