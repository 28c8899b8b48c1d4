// The hub client against the loopback test hub: registration and its
// keep-alive, account operations with each result code, find and delete,
// the TCP fallback, and hole punching.

#include "HubFixture.h"
#include "PoCrypt.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace {

using namespace hubtest;

std::vector<testhub::Packet> udpPackets(testhub::CTestHub& hub, int32_t command)
{
    std::vector<testhub::Packet> out;
    for (const auto& p : hub.Packets()) {
        if (p.command == command && !p.viaTcp)
            out.push_back(p);
    }
    return out;
}

// Packets sent at least intervalMs apart: arrival times jitter on a loaded
// machine, so each gap may come in somewhat short, their mean may not.
void expectSpacing(const std::vector<testhub::Packet>& packets, uint64_t intervalMs)
{
    ASSERT_GE(packets.size(), 2u);
    for (size_t i = 1; i < packets.size(); ++i)
        EXPECT_GE(packets[i].atMs - packets[i - 1].atMs, intervalMs * 2 / 3) << i;
    uint64_t span = packets.back().atMs - packets.front().atMs;
    EXPECT_GE(span, (packets.size() - 1) * (intervalMs - 5));
}

TEST_F(HubTest, RegistersTheRecordAndKeepsItAliveUntilAClientIsConnected)
{
    hub.AddAccount("alice", "pw");
    POSERVERINFO_TAG record = Record("alice", "pw", "Mac");
    UDPSOCKET* e = Open(&record);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(hub.WaitFor(SERVER_REGISTER, 4, 5000, 0));
    auto registers = udpPackets(hub, SERVER_REGISTER);
    const auto* r = reinterpret_cast<const uint8_t*>(&record);
    for (const auto& p : registers) {
        EXPECT_TRUE(p.wellFormed);
        EXPECT_EQ(p.raw.size(), 177u);
        EXPECT_EQ(p.payload, Bytes(r, r + 129));
        // Every one leaves from the endpoint's own socket.
        EXPECT_TRUE(SameAddress(p.from, EndpointAddr(e)));
    }
    // Spaced by the register interval (150 ms here, 30 s in the product).
    expectSpacing(registers, 150);
    testhub::Server server;
    ASSERT_TRUE(hub.FindServer("alice", "Mac", &server));
    EXPECT_TRUE(SameAddress(server.publicAddr, EndpointAddr(e)));

    // A client that pinged is not connected before it passes AUTH; once it
    // has, the register thread ends.
    UdpPeer client;
    client.SendTo(EndpointAddr(e), testhub::BuildPacket(HOLEPUNCHING_PING, 0, nullptr, 0, true));
    ASSERT_FALSE(client.ReceiveCommand(HOLEPUNCHING_PONG, 5000).empty());
    EXPECT_EQ(isConnected(e), 0);
    ASSERT_TRUE(PassAuth(e, client.Addr()));
    EXPECT_EQ(isConnected(e), 1);
    PoTime_Delay(100);
    int settled = hub.Count(SERVER_REGISTER);
    PoTime_Delay(600);
    EXPECT_EQ(hub.Count(SERVER_REGISTER), settled);
}

TEST_F(HubTest, WithHubUseOffOnlyTheFirstRegisterGoesAndWithoutAnAccountNone)
{
    g_bHubLogin = 0;
    PoTime_Delay(60);  // a checker pass that began before is over
    hub.ClearPackets();
    POSERVERINFO_TAG record = Record("alice", "pw", "Mac");
    ASSERT_NE(Open(&record), nullptr);
    POSERVERINFO_TAG anonymous = Record("", "", "Anon");
    ASSERT_NE(Open(&anonymous), nullptr);
    ASSERT_TRUE(hub.WaitFor(SERVER_REGISTER, 1, 3000));
    PoTime_Delay(700);
    EXPECT_EQ(hub.Count(SERVER_REGISTER), 1);
    EXPECT_EQ(hub.Count(SERVER_ALIVE), 0);  // the checker is quiet too
}

TEST_F(HubTest, CheckerSendsAliveFromItsOwnSocketAtItsInterval)
{
    POSERVERINFO_TAG record = Record("alice", "pw", "Mac");
    UDPSOCKET* e = Open(&record);
    ASSERT_TRUE(hub.WaitFor(SERVER_ALIVE, 4, 5000));
    auto alive = udpPackets(hub, SERVER_ALIVE);
    for (size_t i = 0; i < alive.size(); ++i) {
        Bytes expected(48, 0);
        expected[0] = 0x03;
        expected[1] = 0x20;
        EXPECT_EQ(alive[i].raw, expected);
        EXPECT_FALSE(SameAddress(alive[i].from, EndpointAddr(e)));
    }
    expectSpacing(alive, 150);
    EXPECT_EQ(CheckerVerdict(), 1);

    // During an authenticated session nothing goes.
    g_bIsStreaming = 1;
    PoTime_Delay(100);
    int settled = hub.Count(SERVER_ALIVE);
    PoTime_Delay(500);
    EXPECT_EQ(hub.Count(SERVER_ALIVE), settled);
}

TEST_F(HubTest, LoginAndAccountCreationGiveEachResultCode)
{
    POSERVERINFO_TAG record = Record("alice", "pw", "Mac");
    UDPSOCKET* e = Open(&record);
    ASSERT_NE(e, nullptr);
    struct Step {
        int (*call)(void*, POUSERINFO_TAG*);
        const char* id;
        const char* pw;
        unsigned short ack;
        int32_t result;
    } steps[] = {
        {PoRendezvous_UserLogin, "alice", "pw", USER_LOGIN_ACK, PORENDEZVOUS_USER_NOT_FOUND},
        {PoRendezvous_UserRegister, "alice", "pw", USER_REGISTER_ACK, PORENDEZVOUS_OK},
        {PoRendezvous_UserRegister, "alice", "other", USER_REGISTER_ACK, PORENDEZVOUS_USER_ALREADY_EXIST},
        {PoRendezvous_UserLogin, "alice", "wrong", USER_LOGIN_ACK, PORENDEZVOUS_USER_PW_INVALID},
        {PoRendezvous_UserLogin, "alice", "pw", USER_LOGIN_ACK, PORENDEZVOUS_OK},
    };
    int n[2] = {0, 0};
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(PoNet_GetProtocolStr(s.ack)) + " " + s.id + ":" + s.pw);
        POUSERINFO_TAG account;
        PoHubRecord_SetText(account.userId, s.id);
        PoHubRecord_SetText(account.userPw, s.pw);
        ASSERT_EQ(s.call(e, &account), 1);
        Delivery d;
        ASSERT_TRUE(sink.WaitFor(s.ack, ++n[s.ack == USER_REGISTER_ACK], &d));
        EXPECT_EQ(d.data.size(), 4u);
        EXPECT_EQ(ResultOf(d), s.result);
        EXPECT_TRUE(d.hubReply);
    }
    EXPECT_EQ(hub.Password("alice"), "pw");
    // Each went as a 176-byte packet carrying the 34-byte account.
    for (const auto& p : hub.Packets()) {
        if (p.command == USER_LOGIN || p.command == USER_REGISTER) {
            EXPECT_EQ(p.raw.size(), 176u);
            EXPECT_TRUE(p.wellFormed);
        }
    }
    // Accounts that are not valid are never sent.
    POUSERINFO_TAG empty;
    PoHubRecord_SetText(empty.userId, "alice");
    PoHubRecord_SetText(empty.userPw, "");
    int before = hub.Count(USER_LOGIN);
    EXPECT_EQ(PoRendezvous_UserLogin(e, &empty), 0);
    POUSERINFO_TAG longId;
    memset(longId.userId, 'x', sizeof longId.userId);
    PoHubRecord_SetText(longId.userPw, "pw");
    EXPECT_EQ(PoRendezvous_UserRegister(e, &longId), 0);
    PoTime_Delay(100);
    EXPECT_EQ(hub.Count(USER_LOGIN), before);
}

TEST_F(HubTest, FindAnswersFreeOrTakenAndDeleteRemovesTheRegistration)
{
    hub.AddAccount("alice", "pw");
    hub.AddAccount("bob", "secret");
    POSERVERINFO_TAG mine = Record("alice", "pw", "Mac");
    UDPSOCKET* e = Open(&mine);
    ASSERT_TRUE(hub.WaitFor(SERVER_REGISTER, 1, 3000));
    POSERVERINFO_TAG other = Record("bob", "secret", "Taken");
    other.macAddress[5] = 0x99;
    UDPSOCKET* bob = Open(&other);
    ASSERT_NE(bob, nullptr);
    ASSERT_TRUE(Support_WaitFor([&] { return hub.FindServer("bob", "Taken", nullptr); }));

    POSERVERFINDINFO_TAG find;
    Bytes free = ComputerName("Free");
    PoServerFindInfo_Init(&find, &mine, free.data());
    ASSERT_EQ(PoRendezvous_ServerFind(e, &find), 1);
    Delivery d;
    ASSERT_TRUE(sink.WaitFor(SERVER_FIND_ACK, 1, &d));
    EXPECT_EQ(ResultOf(d), PORENDEZVOUS_OK);
    Bytes taken = ComputerName("Taken");
    PoServerFindInfo_Init(&find, &mine, taken.data());
    ASSERT_EQ(PoRendezvous_ServerFind(e, &find), 1);
    ASSERT_TRUE(sink.WaitFor(SERVER_FIND_ACK, 2, &d));
    EXPECT_EQ(ResultOf(d), PORENDEZVOUS_NAME_ALREADY_EXIST);
    for (const auto& p : hub.Packets()) {
        if (p.command == SERVER_FIND) {
            EXPECT_EQ(p.raw.size(), 176u);  // the 75-byte request, padded
        }
    }

    // Delete: the hub drops the registration; its acknowledgement is ignored.
    Release(bob);
    Bytes name = ComputerName("Taken");
    PoServerFindInfo_Init(&find, &other, name.data());
    ASSERT_EQ(PoRendezvous_SendCommand(e, SERVER_DELETE, &find, sizeof find, 0), 0);
    ASSERT_TRUE(Support_WaitFor([&] { return !hub.FindServer("bob", "Taken", nullptr); }));
    POUSERINFO_TAG account = *PoServerInfo_Account(&mine);
    ASSERT_EQ(PoRendezvous_UserLogin(e, &account), 1);
    ASSERT_TRUE(sink.WaitFor(USER_LOGIN_ACK, 1));
    EXPECT_EQ(sink.Count(SERVER_DELETE_ACK), 0);
    EXPECT_EQ(sink.Seen().size(), 3u);  // two finds and the login
}

TEST_F(HubTest, CommandsGoByTcpWhileTheHubDoesNotReachUsOverUdp)
{
    hub.AddAccount("alice", "pw");
    hub.SetUdpReplies(false);
    POSERVERINFO_TAG record = Record("alice", "pw", "Mac");
    UDPSOCKET* e = Open(&record);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(CheckerVerdict(), 1);  // a fresh checker trusts UDP for its window
    ASSERT_TRUE(Support_WaitFor([] { return CheckerVerdict() == 0; }));

    // One exchange runs at a time: a login that meets the register thread's
    // exchange is dropped, as the windows expect, and is tried again.
    POUSERINFO_TAG account = *PoServerInfo_Account(&record);
    bool arrived = false;
    for (int attempt = 0; attempt < 10 && !arrived; ++attempt) {
        Support_WaitFor([] { return g_bIsTcpRegisterWorking.load() == 0; });
        ASSERT_EQ(PoRendezvous_UserLogin(e, &account), 1);
        arrived = hub.WaitFor(USER_LOGIN, 1, 1000, 1);
    }
    ASSERT_TRUE(arrived);
    Delivery d;
    ASSERT_TRUE(sink.WaitFor(USER_LOGIN_ACK, 1, &d));
    EXPECT_EQ(ResultOf(d), PORENDEZVOUS_OK);
    EXPECT_TRUE(d.hubReply);
    EXPECT_EQ(hub.Count(USER_LOGIN, 0), 0);
    // The registration is kept alive over TCP too.
    ASSERT_TRUE(hub.WaitFor(SERVER_REGISTER, 1, 5000, 1));
    for (const auto& p : hub.Packets()) {
        if (p.viaTcp) {
            EXPECT_TRUE(p.wellFormed);
        }
    }

    // The hub answers again: the checker hears it and commands go by UDP.
    hub.SetUdpReplies(true);
    ASSERT_TRUE(Support_WaitFor([] { return CheckerVerdict() == 1; }));
    Support_WaitFor([] { return g_bIsTcpRegisterWorking.load() == 0; });
    ASSERT_EQ(PoRendezvous_UserLogin(e, &account), 1);
    ASSERT_TRUE(hub.WaitFor(USER_LOGIN, 1, 5000, 0));
}

// Keeps the register threads from starting exchanges of their own.
void quietRegistration()
{
    PO_HUB_TIMING t = FastTiming();
    t.registerIntervalMs = 600000;
    PoHub_SetTiming(&t);
}

TEST_F(HubTest, ForcedVerdictSendsTheNextCommandByTcpAndBack)
{
    quietRegistration();
    hub.AddAccount("alice", "pw");
    POSERVERINFO_TAG record = Record("alice", "pw", "Mac");
    UDPSOCKET* e = Open(&record);
    POUSERINFO_TAG account = *PoServerInfo_Account(&record);
    PoHub_PortCheckUpdateForce(nullptr, 1, 0);
    ASSERT_EQ(PoRendezvous_UserRegister(e, &account), 1);
    ASSERT_TRUE(hub.WaitFor(USER_REGISTER, 1, 5000, 1));
    ASSERT_TRUE(sink.WaitFor(USER_REGISTER_ACK, 1));
    Support_WaitFor([] { return g_bIsTcpRegisterWorking.load() == 0; });
    PoHub_PortCheckUpdateForce(nullptr, 0, 0);
    ASSERT_EQ(PoRendezvous_UserRegister(e, &account), 1);
    ASSERT_TRUE(hub.WaitFor(USER_REGISTER, 1, 5000, 0));
    ASSERT_TRUE(sink.WaitFor(USER_REGISTER_ACK, 2));
}

TEST_F(HubTest, ServerListByTcpGivesOneEntryPer129Bytes)
{
    quietRegistration();
    hub.AddAccount("alice", "pw");
    POSERVERINFO_TAG a = Record("alice", "pw", "One");
    POSERVERINFO_TAG b = Record("alice", "pw", "Two");
    ASSERT_NE(Open(&a), nullptr);
    ASSERT_NE(Open(&b), nullptr);
    ASSERT_TRUE(Support_WaitFor([&] { return hub.ServerCount() == 2; }));
    PoHub_PortCheckUpdateForce(nullptr, 1, 0);
    // A client-mode endpoint asks for the account's servers.
    void* client = PoNetwork_Init(&a, "127.0.0.1", hub.Port(), 0, 0, Sink::Callback, &sink);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(sink.WaitFor(SERVER_LIST_ACK, 2));
    std::vector<Bytes> names;
    for (const Delivery& d : sink.Seen()) {
        if (d.command != SERVER_LIST_ACK)
            continue;
        ASSERT_EQ(d.data.size(), 177u);
        EXPECT_EQ(Bytes(d.data.begin(), d.data.begin() + 12), Bytes(12, 0));
        EXPECT_EQ(Bytes(d.data.end() - 36, d.data.end()), Bytes(36, 0));
        names.emplace_back(d.data.begin() + 12 + 34, d.data.begin() + 12 + 66);
    }
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(names[0], names[1]);
    Support_WaitFor([] { return g_bIsTcpRegisterWorking.load() == 0; });
    PoNetwork_Release(client, 0);
    PoHub_PortCheckUpdateForce(nullptr, 0, 0);
}

TEST_F(HubTest, RequestAckMakesTheClientThePeerAndPingPongMarksItHeard)
{
    hub.AddAccount("alice", "pw");
    POSERVERINFO_TAG record = Record("alice", "pw", "Mac");
    UDPSOCKET* e = Open(&record);
    ASSERT_TRUE(Support_WaitFor([&] { return hub.FindServer("alice", "Mac", nullptr); }));

    // The client asks the hub for the server, naming its private address.
    UdpPeer client;
    POSERVERFINDINFO_TAG want;
    Bytes name = ComputerName("Mac");
    PoServerFindInfo_Init(&want, &record, name.data());
    Bytes request(sizeof want + 6, 0);
    memcpy(request.data(), &want, sizeof want);
    uint32_t privIp = htonl(0x0A000001);  // 10.0.0.1, never contacted
    uint16_t privPort = htons(2500);
    memcpy(request.data() + sizeof want, &privIp, 4);
    memcpy(request.data() + sizeof want + 4, &privPort, 2);
    client.SendTo(Loopback(hub.Port()), testhub::BuildPacket(SERVER_REQUEST, 0, request.data(), static_cast<int>(request.size()), true));

    // The server pings the client's public address from its own socket.
    sockaddr_in from{};
    Bytes ping = client.ReceiveCommand(HOLEPUNCHING_PING, 5000, &from);
    ASSERT_EQ(ping.size(), 48u);
    EXPECT_TRUE(SameAddress(from, EndpointAddr(e)));
    EXPECT_TRUE(SameAddress(Peer(e), client.Addr()));
    sockaddr_in priv{};
    UDPSocket_GetPeerPrivateAddr(e, &priv);
    EXPECT_EQ(priv.sin_addr.s_addr, privIp);
    EXPECT_EQ(priv.sin_port, privPort);
    EXPECT_EQ(UDPSocket_IsPeerHeard(e), 0);

    // The client answers with a pong: the server pings once more and counts the peer as heard.
    client.SendTo(from, testhub::BuildPacket(HOLEPUNCHING_PONG, 0, nullptr, 0, true));
    ASSERT_FALSE(client.ReceiveCommand(HOLEPUNCHING_PING, 5000).empty());
    ASSERT_TRUE(Support_WaitFor([&] { return UDPSocket_IsPeerHeard(e) == 1; }));
    EXPECT_EQ(isConnected(e), 0);  // connected only once it passes AUTH

    // A ping from the peer is answered with a pong only, now that it is heard.
    client.SendTo(from, testhub::BuildPacket(HOLEPUNCHING_PING, 0, nullptr, 0, true));
    Bytes pong = client.ReceiveCommand(HOLEPUNCHING_PONG, 5000);
    ASSERT_EQ(pong.size(), 48u);
    // Nothing more from the server. The hub's own answer to the request may
    // still arrive: its thread sends it after the server's part.
    sockaddr_in src{};
    for (Bytes more; !(more = client.Receive(200, &src)).empty();) {
        int32_t command = 0;
        memcpy(&command, more.data(), std::min(more.size(), sizeof command));
        EXPECT_FALSE(SameAddress(src, from)) << "the server sent command " << command;
    }
}

TEST_F(HubTest, PingRequestAndAPingFromANewClientRecordThePeer)
{
    POSERVERINFO_TAG record = Record("alice", "pw", "Mac");
    UDPSOCKET* e = Open(&record);
    UdpPeer first;
    ASSERT_EQ(hub.SendPingRequest(EndpointAddr(e), first.Addr()), 0);
    ASSERT_FALSE(first.ReceiveCommand(HOLEPUNCHING_PING, 5000).empty());
    EXPECT_TRUE(SameAddress(Peer(e), first.Addr()));

    // A client that pings first becomes the peer and gets a pong and a ping.
    UdpPeer second;
    second.SendTo(EndpointAddr(e), testhub::BuildPacket(HOLEPUNCHING_PING, 0, nullptr, 0, true));
    ASSERT_FALSE(second.ReceiveCommand(HOLEPUNCHING_PONG, 5000).empty());
    ASSERT_FALSE(second.ReceiveCommand(HOLEPUNCHING_PING, 5000).empty());
    EXPECT_TRUE(SameAddress(Peer(e), second.Addr()));
}

TEST_F(HubTest, AHubHostThatDoesNotResolveIsNoHub)
{
    // The resolver refuses a name with a space without asking any server.
    const char* const noSuchHub = "no such hub.invalid";
    POSERVERINFO_TAG record = Record("alice", "pw", "Mac");
    UDPSOCKET* e = Open(&record, noSuchHub);
    ASSERT_NE(e, nullptr);
    POUSERINFO_TAG account = *PoServerInfo_Account(&record);
    EXPECT_EQ(PoRendezvous_SendCommand(e, USER_LOGIN, &account, sizeof account, 0), -1);
    EXPECT_EQ(PoRendezvous_UserLogin(e, &account), 0);
    sockaddr_in hubAddr{};
    UDPSocket_GetHubAddr(e, &hubAddr);
    EXPECT_EQ(hubAddr.sin_addr.s_addr, 0u);
    // Nothing from anywhere counts as the hub.
    UdpPeer stranger;
    Bytes ack = testhub::BuildPacket(USER_LOGIN_ACK, 1, nullptr, 0, false);
    stranger.SendTo(EndpointAddr(e), ack);
    hub.SendTo(EndpointAddr(e), ack);
    PoTime_Delay(200);
    EXPECT_TRUE(sink.Seen().empty());

    // The checker of a hub that does not resolve sends nothing and hears nothing.
    PORT_CHECKER* checker = PoHub_PortCheckerInit(noSuchHub, hub.Port());
    ASSERT_NE(checker, nullptr);
    PoTime_Delay(400);
    EXPECT_EQ(checker->nLastSend.load(), 0u);
    PoHub_PortCheckerClose(checker);
}

TEST_F(HubTest, OneTcpExchangeAtATimeAndAReleaseCutsItShort)
{
    // A hub that accepts TCP and never answers.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    listen(listener, 8);
    std::atomic<int> accepted{0};
    std::atomic<bool> done{false};
    std::vector<int> held;
    std::thread acceptor([&] {
        while (!done) {
            pollfd pfd{listener, POLLIN, 0};
            if (poll(&pfd, 1, 20) == 1) {
                int fd = accept(listener, nullptr, nullptr);
                if (fd >= 0) {
                    held.push_back(fd);
                    ++accepted;
                }
            }
        }
    });
    POSERVERINFO_TAG anonymous = Record("", "", "Mac");
    void* e = PoNetwork_Init(&anonymous, "127.0.0.1", ntohs(a.sin_port), 1, 0, Sink::Callback, &sink);
    ASSERT_NE(e, nullptr);
    PoHub_PortCheckUpdateForce(nullptr, 1, 0);
    POSERVERINFO_TAG record = Record("alice", "pw", "Mac");
    POUSERINFO_TAG account = *PoServerInfo_Account(&record);
    ASSERT_EQ(PoRendezvous_UserLogin(e, &account), 1);
    ASSERT_TRUE(Support_WaitFor([&] { return accepted.load() == 1; }));
    // A second command meets the running exchange and is dropped.
    ASSERT_EQ(PoRendezvous_UserRegister(e, &account), 1);
    PoTime_Delay(300);
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(g_bIsTcpRegisterWorking.load(), 1);

    uint64_t start = PoClock_NowMs();
    PoNetwork_Release(e, 0);
    EXPECT_LT(PoClock_NowMs() - start, 2000u);
    EXPECT_TRUE(Support_WaitFor([] { return g_bIsTcpRegisterWorking.load() == 0; }));
    EXPECT_TRUE(sink.Seen().empty());
    PoHub_PortCheckUpdateForce(nullptr, 0, 0);
    done = true;
    acceptor.join();
    for (int fd : held)
        close(fd);
    close(listener);
}

}  // namespace
