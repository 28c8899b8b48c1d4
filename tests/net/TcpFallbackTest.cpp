// The TCP fallback on the server port: framing in both directions,
// keep-alives, the 10-second limit, one client only, a whole session.
#include "TransportFixtures.h"

#include "PoClock.h"
#include "PoCrypt.h"
#include "PoNetCommand.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Gives each test a fresh endpoint listening on a port of the system's choosing with the TCP
// fallback on, a movable clock, and a log of what the endpoint delivers.
class TcpFallback : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock comes first so that ticks the server stores from its start on are on the same
        // scale as those the tests set.
        TestClock_Install();
        server = initUDPSocket(Recorder::Sink, &log, nullptr, 0, UDP_FRAGMENT_SIZE);
        ASSERT_NE(server, nullptr);
        port = setListenEphemeral(server, 1);
        ASSERT_GT(port, 0);
        ASSERT_NE(server->pTcpSocket.load(), nullptr);
    }
    void TearDown() override
    {
        // An ASSERT that ended the test early may have left a hook referring to the test's locals,
        // which are gone by now.
        log.setHook(nullptr);
        releaseUDPSocket(server);
        // The clock goes back after the release, so the server does not see time jump.
        TestClock_Uninstall();
    }
    // Connects the client and waits until the server has taken it.
    void connectClient(TcpClient& c)
    {
        // A fatal assertion here leaves this helper but not the calling test, which then runs on
        // with the failure recorded.
        ASSERT_TRUE(c.connect(port));
        ASSERT_TRUE(WaitUntil([&] { return isConnected(server) != 0; }, 3000));
    }
    // Loaded anew on each call, because the endpoint drops its fallback, and the pointer becomes
    // null, once UDP has the session.
    TCPSOCKET* tcp() { return server->pTcpSocket.load(); }

    Recorder log;
    UDPSOCKET* server = nullptr;
    int port = 0;
};

TEST_F(TcpFallback, AcceptingAClientStopsTheUdpSideForGood)
{
    EXPECT_EQ(isConnected(server), 0);
    TcpClient c;
    ASSERT_TRUE(c.connect(port));
    // Waits on bConnected and not on isConnected, whose first answer after the connection is 2 and
    // later ones 1. Polling with it would use up the 2 that is checked next.
    ASSERT_TRUE(WaitUntil([&] { return tcp()->bConnected.load() == 1; }, 3000));
    EXPECT_EQ(isConnected(server), 2);
    EXPECT_EQ(isConnected(server), 1);
    EXPECT_EQ(server->bStop.load(), 1);
    EXPECT_EQ(getClientAddr(server), htonl(INADDR_LOOPBACK));
    // The UDP threads end although the UDP socket stays open.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return server->hSendThread->running.load() == 0 && server->hReceiveThread->running.load() == 0 &&
                   server->hProcessThread->running.load() == 0;
        },
        3000));
}

TEST_F(TcpFallback, MessagesAreFramedInBothDirections)
{
    TcpClient c;
    connectClient(c);
    // Client to server, cut at odd places, with a keep-alive and a command 0 between.
    std::vector<uint8_t> stream;
    // Five messages go in and three should come out: the keep-alive and the command 0 are consumed
    // by the receiver. The empty MOUSE_MOVE behind them shows that the receiver is still in step.
    for (auto part : {TcpClient::frame(VIDEO_FRAME, {1, 2, 3}), TcpClient::frame(0, {}, PACKET_TYPE_KEEPALIVE),
                      TcpClient::frame(0, {9, 9}), TcpClient::frame(MOUSE_MOVE, {}),
                      TcpClient::frame(DIR_REQUEST, std::vector<uint8_t>(3000, 0x61))})
        stream.insert(stream.end(), part.begin(), part.end());
    // Slices of 7 bytes split headers as well as payloads, so the receiver has to put both
    // together over several reads. The last slice is cut to what is left.
    for (size_t i = 0; i < stream.size(); i += 7) {
        c.sendBytes(std::vector<uint8_t>(stream.begin() + i, stream.begin() + std::min(i + 7, stream.size())));
        // Since i grows by 7, this pauses at each 20th slice. Without the pauses the kernel could
        // merge the slices and hide the cuts from the receiver.
        if (i % 140 == 0)
            std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(log.waitFor([](const auto& all) { return all.size() >= 3; }, 3000));
    // Leaves time for a wrongly delivered fourth message to show up before the count is checked.
    std::this_thread::sleep_for(100ms);
    std::vector<Recorder::Message> got = log.messages();
    ASSERT_EQ(got.size(), 3u);  // command 0 is not delivered
    EXPECT_EQ(got[0].command, VIDEO_FRAME);
    EXPECT_EQ(got[0].data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(got[0].thread, "TCP Receive");
    EXPECT_EQ(got[1].command, MOUSE_MOVE);
    // An empty message still comes with a non-null pointer; null data marks the endpoint's own
    // reports, such as a timeout.
    EXPECT_FALSE(got[1].nullData);
    EXPECT_TRUE(got[1].data.empty());
    EXPECT_EQ(got[2].data, std::vector<uint8_t>(3000, 0x61));

    // Server to client: urgent before what waits behind it, every header as specified.
    std::vector<uint8_t> frame(70000, 0x42);
    // Three sends in a row from this thread, so the endpoint may have several waiting at once. The
    // 70000 bytes must arrive as one message, not as fragments.
    ASSERT_EQ(sendToQueue(server, VIDEO_FRAME, frame.data(), 70000, 0), 1);
    uint8_t audio[40] = {7};
    ASSERT_EQ(sendUrgent(server, AUDIO_FRAME, audio, 40), 1);
    uint8_t reply[20] = {1};
    ASSERT_EQ(sendToQueue(server, AUTH_REPLY, reply, 20, 0), 1);
    std::vector<TcpClient::Message> received;
    TcpClient::Message m;
    while (received.size() < 3 && c.readData(&m, 3000))
        received.push_back(m);
    ASSERT_EQ(received.size(), 3u);
    // The positions are noted because the urgent message may arrive at any of the three; just the
    // order of the two reliable ones is fixed.
    size_t video = 0, urgent = 0, auth = 0;
    for (size_t i = 0; i < received.size(); ++i) {
        const PACKET_HEADER& h = received[i].header;
        EXPECT_EQ(h.nSequence, 0);
        EXPECT_EQ(h.nOffset, 0);
        EXPECT_EQ(h.nLength, 0);
        EXPECT_EQ(h.wType, 0);
        if (h.wCommand == VIDEO_FRAME)
            video = i;
        if (h.wCommand == AUDIO_FRAME)
            urgent = i;
        if (h.wCommand == AUTH_REPLY)
            auth = i;
    }
    EXPECT_EQ(received[video].payload, frame);
    EXPECT_EQ(received[urgent].header.nTotalLength, 40);  // from 0xFF00: neither padded nor encrypted
    EXPECT_LT(video, auth);                                // reliable messages keep their order
    // The 20-byte reply is padded to 128 bytes and encrypted on its way, so the whole block is
    // decrypted, in place, before its first byte can be compared.
    uint8_t plain[128];
    memcpy(plain, received[auth].payload.data(), 128);
    PoNet_DecryptPacket(AUTH_REPLY, plain, 128, plain);
    EXPECT_EQ(plain[0], 1);
}

TEST_F(TcpFallback, AKeepAliveGoesOutAfterTwoSecondsOfSilence)
{
    TcpClient c;
    connectClient(c);
    TcpClient::Message m;
    // The clock runs on besides the steps: 1000 + up to 600 ms stays below 2001.
    TestClock_Advance(1000);
    // Any message would fail this, keep-alives included, since read does not skip them.
    EXPECT_FALSE(c.read(&m, 500));
    // Now at least 2000 ms of steps plus the 500 ms just waited have passed without traffic, which
    // is over the limit.
    TestClock_Advance(1000);
    ASSERT_TRUE(c.read(&m, 1500));
    // A keep-alive carries sequence -1, unlike the ordinary messages, which carry 0.
    EXPECT_EQ(m.header.nSequence, -1);
    EXPECT_EQ(m.header.nTotalLength, 0);
    EXPECT_EQ(m.header.nOffset, 0);
    EXPECT_EQ(m.header.nLength, 0);
    EXPECT_EQ(m.header.wType, PACKET_TYPE_KEEPALIVE);
    EXPECT_EQ(m.header.wCommand, 0);
    // Traffic holds the keep-alive back.
    uint8_t byte = 1;
    // Stays under the limit, so the next message read has to be the video frame and not another
    // keep-alive.
    TestClock_Advance(1500);
    sendToQueue(server, VIDEO_FRAME, &byte, 1, 0);
    ASSERT_TRUE(c.read(&m, 1500));
    EXPECT_EQ(m.header.wCommand, VIDEO_FRAME);
    // About 2500 ms after the keep-alive, yet only some 1000 after the frame. With the 500 ms read
    // that makes 1500, so silence here shows that the frame restarted the count.
    TestClock_Advance(1000);
    EXPECT_FALSE(c.read(&m, 500));
}

TEST_F(TcpFallback, TenSecondsWithoutAMessageEndTheConnectionOnce)
{
    TcpClient c;
    connectClient(c);
    TestClock_Advance(8000);
    c.sendBytes(TcpClient::frame(0, {}, PACKET_TYPE_KEEPALIVE));  // a keep-alive refreshes the timer
    // Before the keep-alive is taken in, the difference is at least 8000, so a value below 1000
    // proves that it refreshed the tick.
    ASSERT_TRUE(WaitUntil([&] { return PoClock_TickDiff(PacketBuffer_Now(), tcp()->nLastReceiveTick.load()) < 1000; }, 2000));
    uint32_t last = tcp()->nLastReceiveTick.load();
    TestClock_Set(last + 9600);  // plus the 250 ms below: still under 10 000
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(log.count(STREAMING_TIMEOUT), 0u);
    TestClock_Set(last + 10100);
    ASSERT_TRUE(log.waitForCount(STREAMING_TIMEOUT, 1, 2000));
    // Another 20 seconds, twice the limit, would bring a second report if the timer still ran for
    // the ended connection.
    TestClock_Advance(20000);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log.count(STREAMING_TIMEOUT), 1u);
    EXPECT_EQ(log.countNull(STREAMING_TIMEOUT), 1u);
    EXPECT_EQ(log.messages().back().thread, "TCP Timeout");
    uint8_t byte = 1;
    EXPECT_EQ(sendToQueue(server, VIDEO_FRAME, &byte, 1, 0), 0);  // ended, and the UDP side stays stopped
}

// One way for a connection to end: what is done to the client, and the single command the endpoint
// has to report for it.
struct EndCase {
    // Also becomes the test's suffix, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    std::function<void(TcpClient&)> act;
    unsigned short report;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of EndCase. Without
// it a failure would print the parameter's raw bytes.
void PrintTo(const EndCase& e, std::ostream* os)
{
    *os << e.name;
}

class TcpEnd : public TcpFallback, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TcpEnd, TheConnectionEndsWithOneReport)
{
    TcpClient c;
    connectClient(c);
    GetParam().act(c);
    ASSERT_TRUE(log.waitForCount(GetParam().report, 1, 3000));
    // Waiting on after the first report gives a second one the time to appear, which the exact
    // count below would catch.
    std::this_thread::sleep_for(300ms);
    std::vector<Recorder::Message> got = log.messages();
    ASSERT_EQ(got.size(), 1u);  // the logout itself is not delivered
    EXPECT_EQ(got[0].command, GetParam().report);
    EXPECT_TRUE(got[0].nullData);
    EXPECT_EQ(tcp()->bConnected.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, TcpEnd,
    ::testing::Values(EndCase{"Logout", [](TcpClient& c) { c.sendMessage(SESSIONLOGOUT, {1, 2}); }, SESSIONLOGOUT},
                      EndCase{"ClientCloses",
                              [](TcpClient& c) {
                                  close(c.fd);
                                  // The destructor would otherwise close the same number again,
                                  // which by then may belong to another descriptor of the process.
                                  c.fd = -1;
                              },
                              STREAMING_ERROR},
                      EndCase{"NegativeLength",
                              [](TcpClient& c) {
                                  std::vector<uint8_t> bad = TcpClient::frame(VIDEO_FRAME, {});
                                  // Bytes 4 to 7 hold the total length, after the 4-byte sequence.
                                  // With all bits set it reads as -1.
                                  bad[4] = bad[5] = bad[6] = bad[7] = 0xFF;
                                  c.sendBytes(bad);
                              },
                              STREAMING_ERROR},
                      EndCase{"LengthBeyondAnyMessage",
                              [](TcpClient& c) {
                                  std::vector<uint8_t> bad = TcpClient::frame(VIDEO_FRAME, {});
                                  // The smallest length over the limit. No payload follows, so the
                                  // report has to come from the header alone.
                                  int32_t huge = TCP_MAX_MESSAGE + 1;
                                  memcpy(bad.data() + 4, &huge, 4);
                                  c.sendBytes(bad);
                              },
                              STREAMING_ERROR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpFallback, OnlyTheFirstClientIsEverServed)
{
    TcpClient first, second;
    connectClient(first);
    second.connect(port);  // may complete in the backlog; it is never accepted
    // The second client sends first, so if it were served its 2 would have every chance to get
    // into the log ahead of the 1.
    second.sendMessage(VIDEO_FRAME, {2});
    first.sendMessage(VIDEO_FRAME, {1});
    ASSERT_TRUE(log.waitForCount(VIDEO_FRAME, 1, 3000));
    std::this_thread::sleep_for(300ms);
    std::vector<Recorder::Message> got = log.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, std::vector<uint8_t>{1});
}

TEST_F(TcpFallback, UrgentMessagesWithoutRoomAreDroppedReliableOnesWait)
{
    // A client with a fixed, modest buffer that does not read yet: the queues fill.
    TcpClient c;
    // Connects directly and not through connectClient, which has no way to pass the buffer size.
    ASSERT_TRUE(c.connect(port, 65536));
    ASSERT_TRUE(WaitUntil([&] { return isConnected(server) != 0; }, 3000));
    std::vector<uint8_t> big(TCP_QUEUE_SIZE, 1);
    // The 20 bytes left off are the header's four 32-bit and two 16-bit fields, so message and
    // header together come to the full queue size. The urgent send is refused with 0 instead of
    // waiting.
    EXPECT_EQ(sendData(tcp(), VIDEO_FRAME, big.data(), TCP_QUEUE_SIZE - 20, TCP_QUEUE_URGENT, 0), 0);
    std::atomic<int> queued{0};
    std::atomic<bool> stop{false};
    // Sends from its own thread, since sendToQueue is expected to block once the queue is over its
    // limit. The count then stands still until the client reads.
    std::thread sender([&] {
        std::vector<uint8_t> frame(300000, 3);
        while (!stop.load() && sendToQueue(server, VIDEO_FRAME, frame.data(), 300000, 0) == 1)
            queued.fetch_add(1);
    });
    // The send queue settles above the 1999 KiB limit plus one message, never further.
    std::this_thread::sleep_for(500ms);
    int settled = queued.load();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(queued.load(), settled);
    // A message is still taken while the fill is just under the limit, so the queue may pass it by
    // one frame: 300000 bytes plus a header of 20.
    EXPECT_LE(PoQueue_GetFilledSize(tcp()->pSendQueue), TCP_DEFAULT_QUEUE_LIMIT + 300020);
    // Reading lets it go on.
    std::atomic<int> readCount{0};
    // Ends when the connection does, or after a second without a message.
    std::thread reader([&] {
        TcpClient::Message m;
        while (c.read(&m, 1000))
            readCount++;
    });
    // A single send was blocked, so four more accepted frames show that the sender keeps going and
    // did not just finish that one.
    EXPECT_TRUE(WaitUntil([&] { return queued.load() > settled + 3; }, 5000)) ;
    stop.store(true);
    // Must come before the join: a sender still waiting for room sees the stop flag only after its
    // call returns, and disabling the endpoint is what makes it return.
    disableUDPSocket(server);
    sender.join();
    // Wakes the reader without giving up the descriptor it is using; the destructor closes it
    // after the join.
    shutdown(c.fd, SHUT_RDWR);
    reader.join();
}

TEST_F(TcpFallback, AWholeSessionRunsOverTcp)
{
    // A server-like sink: answers SESSION and AUTH, streams frames on STREAMING_START.
    std::atomic<int> frames{0};
    // Runs on the thread that delivers the message, so the replies are queued from inside the
    // endpoint's own callback.
    log.setHook([&](unsigned short command, const uint8_t*, int) {
        uint8_t reply[32] = {};
        if (command == SESSION)
            sendToQueue(server, SESSION_REPLY, reply, 32, 0);
        else if (command == AUTH)
            sendToQueue(server, AUTH_REPLY, reply, 20, 0);
        else if (command == STREAMING_START)
            frames.store(5);
    });
    TcpClient c;
    connectClient(c);
    c.sendMessage(SESSION, {});
    TcpClient::Message m;
    ASSERT_TRUE(c.readData(&m, 3000));
    EXPECT_EQ(m.header.wCommand, SESSION_REPLY);
    // The 32-byte reply arrives padded to 128 bytes.
    EXPECT_EQ(m.header.nTotalLength, 128);
    // The hook answers to the command alone, so the content of this block does not matter.
    c.sendMessage(AUTH, std::vector<uint8_t>(128, 0x31));
    ASSERT_TRUE(c.readData(&m, 3000));
    EXPECT_EQ(m.header.wCommand, AUTH_REPLY);
    c.sendMessage(STREAMING_START, std::vector<uint8_t>(128, 0));
    ASSERT_TRUE(WaitUntil([&] { return frames.load() == 5; }, 3000));
    std::vector<uint8_t> frame(50000);
    for (int i = 0; i < 5; ++i) {
        // Each frame is filled with its own number, which lets the reader below check the order
        // from the first byte.
        frame.assign(frame.size(), static_cast<uint8_t>(i));
        ASSERT_EQ(sendToQueue(server, VIDEO_FRAME, frame.data(), static_cast<int>(frame.size()), 0), 1);
        uint8_t audio[600] = {static_cast<uint8_t>(i)};
        sendUrgent(server, AUDIO_FRAME, audio, sizeof audio);
    }
    int video = 0, audio = 0;
    // Video and audio may interleave in any way, so both are counted until five of each are in. A
    // timeout ends the loop, and the counts after it then fail.
    while ((video < 5 || audio < 5) && c.readData(&m, 3000)) {
        if (m.header.wCommand == VIDEO_FRAME) {
            EXPECT_EQ(m.payload[0], video);
            ++video;
        } else if (m.header.wCommand == AUDIO_FRAME) {
            EXPECT_EQ(m.header.nTotalLength, 600);
            ++audio;
        }
    }
    EXPECT_EQ(video, 5);
    EXPECT_EQ(audio, 5);
    log.setHook(nullptr);
    c.sendMessage(SESSIONLOGOUT, {});
    ASSERT_TRUE(log.waitForCount(SESSIONLOGOUT, 1, 3000));
    auto start = std::chrono::steady_clock::now();
    releaseUDPSocket(server);
    // TearDown releases server too and must not get the pointer just released.
    server = nullptr;
    // Releasing after a logout must not sit out one of the longer timeouts.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

TEST_F(TcpFallback, AFallbackWithoutClientGoesOnceUdpHasTheSession)
{
    releaseTCPSocketIfUDPConnected(server);  // nobody heard yet: kept
    ASSERT_NE(tcp(), nullptr);
    // Stands in for the punching exchange: the endpoint now counts its UDP peer as reached, which
    // is the condition for dropping the fallback.
    UDPSocket_MarkPeerHeard(server);
    releaseTCPSocketIfUDPConnected(server);
    EXPECT_EQ(tcp(), nullptr);
    TcpClient c;
    EXPECT_FALSE(c.connect(port));
    EXPECT_EQ(testListenTcp(port), 0);
}

TEST_F(TcpFallback, ADisabledEndpointAcceptsNoClient)
{
    disableUDPSocket(server);
    TcpClient c;
    // The result is ignored, since the kernel may complete the connection by itself while the
    // endpoint never takes it on.
    c.connect(port);
    c.sendMessage(VIDEO_FRAME, {1});
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(tcp()->bConnected.load(), 0);
    EXPECT_EQ(isConnected(server), 0);
}

// Hand-over between a UDP client passing AUTH and a TCP client arriving.
class HandOver : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pair.open(16, true)); }

    // AUTH from the UDP client; hook runs on the delivering thread first
    // and the endpoint is asked whether the client still counts.
    int udpAuth(const std::function<void()>& hook)
    {
        // -1 means undecided; the endpoint answers 0 or 1.
        std::atomic<int> result{-1};
        pair.serverLog.setHook([&](unsigned short command, const uint8_t*, int) {
            if (command != AUTH)
                return;
            // Taken on the delivering thread and before the hook, so it describes the AUTH message
            // itself whatever the hook changes.
            PONET_ORIGIN origin = PoNet_CurrentOrigin();
            EXPECT_EQ(origin.transport, PONET_VIA_UDP);
            if (hook)
                hook();
            result = UDPSocket_Authenticate(pair.server, &origin);
        });
        std::vector<uint8_t> code(128, 0x31);
        EXPECT_EQ(sendToQueue(pair.client, AUTH, code.data(), 128, 0), 1);
        EXPECT_TRUE(WaitUntil([&] { return result.load() != -1; }, 5000));
        // The hook refers to result and to the caller's lambda, so it must not stay set after the
        // return.
        pair.serverLog.setHook(nullptr);
        return result.load();
    }
    TCPSOCKET* tcp() { return pair.server->pTcpSocket.load(); }

    TransportPair pair;
};

TEST_F(HandOver, ATcpClientTakenOnDuringAuthLeavesItCountingForNothing)
{
    TcpClient intruder;
    // The TCP client is taken on after the AUTH has arrived but before it is judged, the narrowest
    // point of the hand-over, held open here by the hook.
    int result = udpAuth([&] {
        ASSERT_TRUE(intruder.connect(pair.port));
        ASSERT_TRUE(WaitUntil([&] { return tcp()->bConnected.load() == 1; }, 3000));
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(pair.server->nAuthenticated.load(), 0);
    EXPECT_EQ(pair.server->bStop.load(), 1);
    // The TCP client counts only after its own AUTH, on its own transport.
    std::atomic<int> own{-1};
    pair.serverLog.setHook([&](unsigned short command, const uint8_t*, int) {
        PONET_ORIGIN origin = PoNet_CurrentOrigin();
        // Both transport and link are checked, so an AUTH still coming in from UDP cannot set the
        // result.
        if (command == AUTH && origin.transport == PONET_VIA_TCP && origin.link == tcp())
            own = UDPSocket_Authenticate(pair.server, &origin);
    });
    intruder.sendMessage(AUTH, std::vector<uint8_t>(128, 0x31));
    ASSERT_TRUE(WaitUntil([&] { return own.load() != -1; }, 3000));
    EXPECT_EQ(own.load(), 1);
    // The field holds the transport that passed, not a plain flag.
    EXPECT_EQ(pair.server->nAuthenticated.load(), PONET_VIA_TCP);
    pair.serverLog.setHook(nullptr);
}

TEST_F(HandOver, AfterUdpAuthNoTcpClientIsTakenOn)
{
    EXPECT_EQ(udpAuth(nullptr), 1);
    EXPECT_EQ(pair.server->nAuthenticated.load(), PONET_VIA_UDP);
    TcpClient intruder;
    intruder.connect(pair.port);  // may reach the listener's queue; never taken on
    intruder.sendMessage(DEVICES, {});
    releaseTCPSocketIfUDPConnected(pair.server);
    EXPECT_EQ(tcp(), nullptr);
    uint8_t byte;
    // False both when the connection is closed and when nothing comes within two seconds; either
    // way the client was not served.
    EXPECT_FALSE(intruder.readExactly(&byte, 1, 2000));
    EXPECT_EQ(pair.server->bStop.load(), 0);
    // udpAuth has removed its hook, so a delivered DEVICES would have been recorded.
    EXPECT_EQ(pair.serverLog.count(DEVICES), 0u);
    // The UDP client is still served.
    uint8_t reply[128] = {};
    ASSERT_EQ(sendToQueue(pair.server, AUTH_REPLY, reply, 128, 0), 1);
    EXPECT_TRUE(pair.clientLog.waitForCount(AUTH_REPLY, 1, 3000));
}

// The real race: the TCP client connects while the UDP client's AUTH is on
// its way. Whoever wins, the TCP client never finds the endpoint
// authenticated for the UDP client while it is served itself.
TEST(HandOverRace, TheTcpClientNeverWinsTheUdpClientsAuthentication)
{
    // A new pair for each attempt, with the attempt's number as seed, so that the two clients meet
    // at varying moments.
    for (int attempt = 0; attempt < 100; ++attempt) {
        SCOPED_TRACE(attempt);
        TransportPair pair;
        ASSERT_TRUE(pair.open(static_cast<uint32_t>(attempt), true));
        std::atomic<int> result{-1};
        std::atomic<int> fromTcp{0};
        pair.serverLog.setHook([&](unsigned short command, const uint8_t*, int) {
            // Counts whatever arrives over TCP, so the check below covers any command and not just
            // DEVICES.
            PONET_ORIGIN origin = PoNet_CurrentOrigin();
            if (origin.transport == PONET_VIA_TCP)
                fromTcp++;
            else if (command == AUTH)
                result = UDPSocket_Authenticate(pair.server, &origin);
        });
        std::vector<uint8_t> code(128, 0x31);
        TcpClient intruder;
        std::thread racer([&] {
            if (intruder.connect(pair.port))
                intruder.sendMessage(DEVICES, {});
        });
        ASSERT_EQ(sendToQueue(pair.client, AUTH, code.data(), 128, 0), 1);
        racer.join();
        // Loaded once, before the wait; the fallback is released only further down, so the pointer
        // holds while it is polled.
        TCPSOCKET* tcp = pair.server->pTcpSocket.load();
        // Settled: the AUTH was decided, or the TCP client took the endpoint
        // over before it arrived.
        ASSERT_TRUE(WaitUntil([&] { return result.load() != -1 || (tcp && tcp->bConnected.load() == 1); }, 5000));
        if (result.load() == 1) {
            releaseTCPSocketIfUDPConnected(pair.server);
            EXPECT_EQ(pair.server->pTcpSocket.load(), nullptr);
            EXPECT_EQ(pair.server->nAuthenticated.load(), PONET_VIA_UDP);
            EXPECT_EQ(fromTcp.load(), 0);
        } else {
            // The AUTH was refused or never got through, so the endpoint must not be marked as
            // authenticated over UDP.
            EXPECT_NE(pair.server->nAuthenticated.load(), PONET_VIA_UDP);
        }
        // The hook refers to result and fromTcp, which are destroyed before pair. Clearing it and
        // closing here keeps the endpoints from calling it after that.
        pair.serverLog.setHook(nullptr);
        pair.close();
    }
}

} // namespace
