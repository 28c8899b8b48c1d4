// The reachability checker: trusted for its first window, silent hub makes
// it choose TCP, any datagram from the hub's address and port switches back,
// nothing moves during a session, and the override wins.

#include "HubFixture.h"

namespace {

using namespace hubtest;

class CheckerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(hub.Start(), 0);
        EnterHubScene();
    }
    void TearDown() override
    {
        PoHub_PortCheckerClose(checker);
        hub.Stop();
        LeaveHubScene();
    }
    sockaddr_in CheckerAddr()
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(checker->socket, reinterpret_cast<sockaddr*>(&a), &len);
        return Loopback(ntohs(a.sin_port));
    }
    testhub::CTestHub hub;
    PORT_CHECKER* checker = nullptr;
};

TEST_F(CheckerTest, SilenceForTheWindowChoosesTcpAndOneDatagramFromTheHubUdpAgain)
{
    hub.SetUdpReplies(false);
    checker = PoHub_PortCheckerInit("127.0.0.1", hub.Port());
    ASSERT_NE(checker, nullptr);
    EXPECT_EQ(PoHub_PortCheckerVerdict(checker), 1);
    ASSERT_TRUE(hub.WaitFor(SERVER_ALIVE, 1, 3000));
    ASSERT_TRUE(Support_WaitFor([&] { return PoHub_PortCheckerVerdict(checker) == 0; }));

    // A datagram from another sender does not count.
    UdpPeer stranger;
    stranger.SendTo(CheckerAddr(), testhub::BuildPacket(SERVER_ALIVE_ACK, 0, nullptr, 0, false));
    PoTime_Delay(150);
    EXPECT_EQ(PoHub_PortCheckerVerdict(checker), 0);

    // Anything from the hub does, whatever it holds.
    hub.SendTo(CheckerAddr(), Bytes(3, 0xEE));
    ASSERT_TRUE(Support_WaitFor([&] { return PoHub_PortCheckerVerdict(checker) == 1; }));

    // A datagram from the hub at the endpoint's socket counts as well.
    ASSERT_TRUE(Support_WaitFor([&] { return PoHub_PortCheckerVerdict(checker) == 0; }));
    PoHub_PortCheckerNoteReceive(checker);
    ASSERT_TRUE(Support_WaitFor([&] { return PoHub_PortCheckerVerdict(checker) == 1; }));
}

TEST_F(CheckerTest, DuringASessionNothingIsSentAndTheVerdictStays)
{
    hub.SetUdpReplies(false);
    checker = PoHub_PortCheckerInit("127.0.0.1", hub.Port());
    ASSERT_TRUE(hub.WaitFor(SERVER_ALIVE, 1, 3000));
    g_bIsStreaming = 1;
    PoTime_Delay(50);
    int sent = hub.Count(SERVER_ALIVE);
    PoTime_Delay(800);  // past the window: a running checker would say TCP by now
    EXPECT_EQ(hub.Count(SERVER_ALIVE), sent);
    EXPECT_EQ(PoHub_PortCheckerVerdict(checker), 1);
    g_bIsStreaming = 0;
    ASSERT_TRUE(Support_WaitFor([&] { return PoHub_PortCheckerVerdict(checker) == 0; }));
}

TEST_F(CheckerTest, OverrideWinsUntilLifted)
{
    checker = PoHub_PortCheckerInit("127.0.0.1", hub.Port());
    PoHub_PortCheckUpdateForce(checker, 1, 0);
    EXPECT_EQ(PoHub_PortCheckerVerdict(checker), 0);
    PoHub_PortCheckUpdateForce(checker, 0, 0);
    EXPECT_EQ(PoHub_PortCheckerVerdict(checker), 1);
    // Without a process checker the global override does nothing.
    PoHub_PortCheckUpdateForce(nullptr, 1, 0);
    EXPECT_EQ(PoHub_PortCheckerVerdict(checker), 1);
}

TEST_F(CheckerTest, CloseIsPromptAndReplaceSwapsTheProcessChecker)
{
    checker = PoHub_PortCheckerInit("127.0.0.1", hub.Port());
    uint64_t start = PoClock_NowMs();
    PoHub_PortCheckerClose(checker);
    checker = nullptr;
    EXPECT_LT(PoClock_NowMs() - start, 1500u);

    PoHub_PortCheckerReplace("127.0.0.1", hub.Port());
    PORT_CHECKER* first = g_hPortChecker;
    ASSERT_NE(first, nullptr);
    PoHub_PortCheckerReplace("127.0.0.1", hub.Port());
    ASSERT_NE(g_hPortChecker, nullptr);
    PoHub_PortCheckerRelease();
}

}  // namespace
