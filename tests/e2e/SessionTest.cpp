// The real RavlonMac and the test client on loopback, over UDP and over TCP:
// session set-up, the security code, replayed and early commands, a client
// that vanishes.
#include "RavlonMacProcess.h"
#include "ServedClient.h"
#include "TestClient.h"

#include "PoCrypt.h"
#include "PoNetCommand.h"
#include "PoNet_Tcp.h"
#include "PoUtils.h"
#include "support/LossyRelay.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <memory>

namespace {

constexpr const char* kCode = "e2e-code-1234";
constexpr const char* kMasterKey = "Test master key of 32 characters";
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

enum class Wire { Udp, Tcp };

std::string wireName(const ::testing::TestParamInfo<Wire>& info)
{
    return info.param == Wire::Udp ? "Udp" : "Tcp";
}

class Session : public ::testing::TestWithParam<Wire> {
protected:
    void SetUp() override
    {
        m_port = m_server.StartServing(kCode, kMasterKey);
        ASSERT_NE(m_port, 0) << m_server.Log();
    }

    void TearDown() override
    {
        if (HasFailure())
            fprintf(stderr, "RavlonMac's log:\n%s\n", m_server.Log().c_str());
    }

    // A new client that the server's current endpoint answers: retried until
    // the first exchange gets its reply (the server may still be opening the
    // endpoint). The exchange is a SESSION, or whatever probe does.
    std::unique_ptr<CTestClient> connect(int deadlineMs = 10000,
                                         const std::function<bool(CTestClient&)>& probe = nullptr)
    {
        return E2E_ConnectClient(m_port, GetParam() == Wire::Udp, deadlineMs, probe);
    }

    static void startNoChannel(CTestClient& client, int channel) { E2E_StartNoChannel(client, channel); }

    static bool startReplyFor(CTestClient& client, int channel, int timeoutMs)
    {
        return E2E_StartReplyFor(client, channel, timeoutMs);
    }

    CRavlonMacProcess m_server;
    int m_port = 0;
};

} // namespace

TEST_P(Session, RightCodeIsAcceptedAndAWrongOneRefused)
{
    auto client = connect();
    ASSERT_NE(client, nullptr);
    int replies = 0;
    // The right session key, a wrong code: a readable refusal, twice.
    EXPECT_EQ(client->Authenticate("wrong-code-999", kCode, 5000, &replies), 0);
    EXPECT_EQ(replies, 2);
    // A key made from a wrong code: the refusal does not even decrypt.
    EXPECT_NE(client->Authenticate("wrong-code-999", "wrong-code-999", 5000, &replies), 1);
    EXPECT_EQ(replies, 2);
    // The client may try again on the same session.
    EXPECT_EQ(client->Authenticate(kCode, kCode, 5000, &replies), 1);
    EXPECT_EQ(replies, 2);

    // Authenticated: commands act now.
    startNoChannel(*client, 5);
    EXPECT_TRUE(startReplyFor(*client, 5, 5000));
    // A client size that would size buffers of gigabytes: the failure reply.
    PO_STREAMING_START_REPLY reply;
    ASSERT_TRUE(client->StartStream(PO_CHANNEL_DESKTOP, 100000, 100000, &reply, 5000));
    EXPECT_EQ(+reply.channel, PO_CHANNEL_DESKTOP);
    EXPECT_EQ(+reply.result, 0);
    EXPECT_EQ(+reply.width, 0);

    if (GetParam() == Wire::Udp) {
        // A client authenticated by UDP: the TCP fallback is gone, so nobody
        // takes the session over by TCP.
        PONET_IP address{kLoopback, htons(static_cast<uint16_t>(m_port))};
        PONET_TCP_SOCKET* intruder = PoNet_TcpOpen(&address, 1000);
        EXPECT_EQ(intruder, nullptr);
        PoNet_TcpClose(intruder);
    }
}

// AUTH and STREAMING_START right behind it, without waiting for the
// AUTH_REPLY: the start counts as the authenticated client's.
TEST_P(Session, AuthAndAStartBackToBackAreServed)
{
    auto client = connect();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->SendAuth(kCode, kCode));
    startNoChannel(*client, 5);
    TestClientMessage reply;
    ASSERT_TRUE(client->WaitFor(AUTH_REPLY, 5000, &reply));
    ASSERT_GE(reply.data.size(), 4u);
    int32_t result;
    memcpy(&result, reply.data.data(), sizeof result);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(startReplyFor(*client, 5, 5000));
}

TEST_P(Session, ReplayedAuthAndEarlyCommandsChangeNothing)
{
    auto first = connect();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->Authenticate(kCode, 5000), 1);
    first->End();  // the session ends; the server opens a fresh endpoint

    // An attacker with the captured AUTH on the next endpoint. The key of the
    // first session is still in force on both sides, so sending the same AUTH
    // without deriving a key puts exactly the captured bytes on the wire, and
    // the server decrypts them to the right code: refused all the same, as no
    // SESSION came on this endpoint (the refusal is readable with that key).
    int result = -1, replies = 0;
    auto attacker = connect(15000, [&](CTestClient& c) {
        result = c.Authenticate(kCode, nullptr, 1000, &replies);
        return result != -1;
    });
    ASSERT_NE(attacker, nullptr);
    first.reset();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(replies, 2);

    // After a SESSION of its own the captured bytes decrypt to garbage.
    ASSERT_TRUE(attacker->OpenSession(5000));
    EXPECT_NE(attacker->Authenticate(kCode, nullptr, 5000, &replies), 1);
    EXPECT_EQ(replies, 2);

    // Not authenticated: commands before AUTH are dropped.
    startNoChannel(*attacker, 5);
    int32_t stop = 0;
    attacker->Send(STREAMING_STOP, &stop, sizeof(stop));
    attacker->Send(DEVICES);
    float pointer[2] = {10.0f, 20.0f};
    attacker->Send(MOUSE_MOVE, pointer, sizeof(pointer));

    // A proper AUTH, then a start that is answered: an early command that had
    // reached the dispatcher would have been answered before it.
    ASSERT_EQ(attacker->Authenticate(kCode, kCode, 5000, &replies), 1);
    startNoChannel(*attacker, 6);
    EXPECT_TRUE(startReplyFor(*attacker, 6, 5000));
    EXPECT_EQ(attacker->Count(DEVICES_REPLY), 0u);
    EXPECT_EQ(attacker->Count(STREAMING_START_REPLY), 1u);
}

TEST_P(Session, VanishedClientIsTimedOutAndTheNextOneServed)
{
    auto first = connect();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->Authenticate(kCode, 5000), 1);
    first->Freeze();  // no datagram, no keep-alive from now on

    // After ten silent seconds the server ends the session and serves again.
    auto next = connect(18000);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->Authenticate(kCode, 5000), 1);
    startNoChannel(*next, 5);
    EXPECT_TRUE(startReplyFor(*next, 5, 5000));
}

TEST_P(Session, ClientThatClosesIsReplacedAtOnce)
{
    auto first = connect();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->Authenticate(kCode, 5000), 1);
    first->Send(SESSIONLOGOUT);
    first->Flush(2000);
    first->Vanish();
    auto next = connect(8000);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->Authenticate(kCode, 5000), 1);
}

INSTANTIATE_TEST_SUITE_P(Loopback, Session, ::testing::Values(Wire::Udp, Wire::Tcp), wireName);

// Over a link that loses a tenth of the datagrams each way (and reorders
// some), clients still set up their sessions, before AUTH as after it: the
// few copies a client gets before it has acknowledged anything suffice.
TEST(SessionOverLoss, ClientsSetUpAndAreServedThroughALossyLink)
{
    CRavlonMacProcess server;
    int port = server.StartServing(kCode, kMasterKey);
    ASSERT_NE(port, 0) << server.Log();
    LossyRelay relay(static_cast<uint16_t>(port), 4242);
    ASSERT_TRUE(relay.ok());
    LossyRelay::Impairment lossy;
    lossy.drop = 0.1;
    lossy.reorder = 0.05;
    lossy.reorderMs = 20;
    relay.setImpairment(lossy);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        auto client = E2E_ConnectClient(relay.clientPort(), true, 20000);
        ASSERT_NE(client, nullptr) << server.Log();
        int result = -1;
        for (int attempt = 0; attempt < 3 && result != 1; ++attempt)
            result = client->Authenticate(kCode, 5000);
        ASSERT_EQ(result, 1);
        E2E_StartNoChannel(*client, 5);
        EXPECT_TRUE(E2E_StartReplyFor(*client, 5, 10000));
        client->End();
        client->Flush(3000);
    }
    // The link did lose datagrams (a tenth each way; with few of them one
    // direction alone can come through whole).
    LossyRelay::Stats stats = relay.stats();
    EXPECT_GT(stats.dropped[LossyRelay::ToServer] + stats.dropped[LossyRelay::ToClient], 0u)
        << stats.received[LossyRelay::ToServer] << " to the server, " << stats.received[LossyRelay::ToClient]
        << " to the client";
}
