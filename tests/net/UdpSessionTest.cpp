// Connected endpoints on loopback: time-outs on the injected clock, urgent
// messages, the lost window, report rates and the release.
#include "TransportFixtures.h"

#include "PoNetCommand.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Names of this process's threads that belong to the transport.
std::multiset<std::string> transportThreads()
{
    // A multiset, because the server and the client run threads of the same name and each must
    // count.
    std::multiset<std::string> names;
    // Linux keeps one directory here per thread of the process, and its comm file holds the
    // thread's name.
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return names;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        // A thread can end between the listing and this open. The name then stays empty and
        // matches neither prefix below.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        // rfind from position 0 is a starts-with test; other threads of the process are left out.
        if (name.rfind("UDP ", 0) == 0 || name.rfind("TCP ", 0) == 0)
            names.insert(name);
    }
    closedir(dir);
    return names;
}

class Session : public ::testing::Test {
protected:
    void SetUp() override { TestClock_Install(); }
    void TearDown() override
    {
        // The endpoints go first because their threads read the clock; it is uninstalled once they
        // have ended.
        pair.close();
        TestClock_Uninstall();
    }
    TransportPair pair;
};

TEST_F(Session, StreamingTimeoutComesOnceAfterTenSecondsOfSilence)
{
    ASSERT_TRUE(pair.open(7));
    pair.relay->setBlackhole(true);
    // Packets already past the relay still arrive in this time, so the tick read next is the final
    // one.
    std::this_thread::sleep_for(50ms);
    uint32_t last = pair.server->nLastReceiveTick.load();
    TestClock_Set(last + 9700);
    std::this_thread::sleep_for(250ms);  // up to about 9950 ms of silence
    EXPECT_EQ(pair.serverLog.count(STREAMING_TIMEOUT), 0u);
    TestClock_Set(last + 10100);
    EXPECT_TRUE(pair.serverLog.waitForCount(STREAMING_TIMEOUT, 1, 2000));
    EXPECT_TRUE(pair.clientLog.waitForCount(STREAMING_TIMEOUT, 1, 2000));
    // Another 20 s of silence, twice the limit, must not bring a second message.
    TestClock_Advance(20000);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(pair.serverLog.count(STREAMING_TIMEOUT), 1u);
    EXPECT_EQ(pair.serverLog.countNull(STREAMING_TIMEOUT), 1u);
    EXPECT_EQ(pair.server->bStop.load(), 1);
    uint8_t byte = 0;
    // Once the time-out has stopped the endpoint, sending is refused with 0.
    EXPECT_EQ(sendToQueue(pair.server, VIDEO_FRAME, &byte, 1, 0), 0);
}

TEST_F(Session, TheIdleReportsKeepAQuietSessionAlive)
{
    ASSERT_TRUE(pair.open(8));
    // Each side reports once a second while idle: four seconds pass in steps.
    for (int i = 0; i < 12; ++i) {
        // Each pass adds 1000 ms by hand and about 120 ms of real time. Twelve passes make some
        // 13.4 s, beyond the ten-second limit, so the session survives only if reports keep
        // arriving in between. One large jump would leave them no time to do so.
        TestClock_Advance(1000);
        std::this_thread::sleep_for(120ms);
    }
    EXPECT_EQ(pair.serverLog.count(STREAMING_TIMEOUT), 0u);
    EXPECT_EQ(pair.clientLog.count(STREAMING_TIMEOUT), 0u);
}

TEST_F(Session, NothingTimesOutBeforeThePeerIsHeard)
{
    Recorder log;
    UDPSOCKET* alone = initUDPSocket(Recorder::Sink, &log, nullptr, 0, UDP_FRAGMENT_SIZE);
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(isConnected(alone), 0);
    // Six times the limit, yet the endpoint has no peer whose silence could count.
    TestClock_Advance(60000);
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(alone->bStop.load(), 0);
    // The endpoint was given a pointer to log, so it must be released before log goes out of
    // scope.
    releaseUDPSocket(alone);
}

TEST_F(Session, TicksWrappingDuringTheSessionCauseNoTimeOut)
{
    // The clock starts about 600 ms before the 32-bit tick wraps to 0, and the 1200 ms sleep below
    // carries it across.
    TestClock_Set(0xFFFFFFFFu - 600);
    ASSERT_TRUE(pair.open(9));
    std::this_thread::sleep_for(1200ms);  // the clock passes 2^32 meanwhile
    uint8_t data[3000] = {};
    ASSERT_EQ(sendToQueue(pair.server, VIDEO_FRAME, data, sizeof data, 0), 1);
    EXPECT_TRUE(pair.clientLog.waitForCount(VIDEO_FRAME, 1, 5000));
    EXPECT_EQ(pair.serverLog.count(STREAMING_TIMEOUT), 0u);
    EXPECT_EQ(pair.clientLog.count(STREAMING_TIMEOUT), 0u);
    pair.relay->setBlackhole(true);
    std::this_thread::sleep_for(50ms);  // what was already on its way has arrived
    // The sum is unsigned, so it stays right modulo 2^32 wherever the last tick lies. The time-out
    // must still work after the wrap.
    TestClock_Set(pair.server->nLastReceiveTick.load() + 10100);
    EXPECT_TRUE(pair.serverLog.waitForCount(STREAMING_TIMEOUT, 1, 2000));
}

TEST_F(Session, UrgentMessagesArriveWholeOnTheReceiveThread)
{
    ASSERT_TRUE(pair.open(10));
    std::vector<uint8_t> frame(600);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(sendUrgent(pair.server, AUDIO_FRAME, frame.data(), 600), 1);
    ASSERT_TRUE(pair.clientLog.waitForCount(AUDIO_FRAME, 1, 3000));
    Recorder::Message m = pair.clientLog.messages().back();
    EXPECT_EQ(m.data, frame);
    // The sink ran on the receiving thread itself, so a sink that blocks on an urgent message
    // holds up reception.
    EXPECT_EQ(m.thread, "UDP Receive");
    // Sent once: a lost urgent message stays lost.
    uint64_t dropped = pair.relay->stats().dropped[LossyRelay::ToClient];
    // Four 4-byte fields come first in the header, which puts the low byte of the type at offset
    // 16. The length check keeps the read inside the datagram.
    pair.relay->setFilter([](LossyRelay::Direction, const uint8_t* d, int n) { return n >= 20 && d[16] == 4; });
    sendUrgent(pair.server, AUDIO_FRAME, frame.data(), 600);
    EXPECT_TRUE(WaitUntil([&] { return pair.relay->stats().dropped[LossyRelay::ToClient] > dropped; }, 3000));
    pair.relay->setFilter(nullptr);
    // With the filter gone a resend would get through, and this gives it time to show up as a
    // second message.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(pair.clientLog.count(AUDIO_FRAME), 1u);
}

TEST_F(Session, AWholeLostWindowIsRecovered)
{
    ASSERT_TRUE(pair.open(11));
    // Every data fragment of the first full window is lost on its first
    // transmission: nothing new may follow until the tail is resent.
    std::set<int32_t> seen;
    std::mutex lock;
    pair.relay->setFilter([&](LossyRelay::Direction d, const uint8_t* p, int n) {
        if (d != LossyRelay::ToClient || n < 20 || p[16] != PACKET_TYPE_DATA)
            return false;
        int32_t sequence;
        memcpy(&sequence, p, 4);
        std::lock_guard<std::mutex> guard(lock);
        // The insertion succeeds only the first time, so a sequence's first transmission is
        // dropped and its resend passes. Later sequences fail the first comparison and never enter
        // the set.
        return sequence <= UDP_SEND_WINDOW && seen.insert(sequence).second;
    });
    // The message must have more fragments than the window, or the sender would never be held up
    // by it.
    std::vector<uint8_t> message(1500 * UDP_FRAGMENT_SIZE);
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(sendToQueue(pair.server, VIDEO_FRAME, message.data(), static_cast<int>(message.size()), 0), 1);
    bool arrived = pair.clientLog.waitForCount(VIDEO_FRAME, 1, 15000);
    pair.relay->setFilter(nullptr);  // before the state it uses goes
    ASSERT_TRUE(arrived);
    EXPECT_EQ(pair.clientLog.messages().back().data, message);
    std::lock_guard<std::mutex> guard(lock);
    // Sequences 0 to UDP_SEND_WINDOW inclusive are one more than the window's value.
    EXPECT_EQ(seen.size(), static_cast<size_t>(UDP_SEND_WINDOW + 1));
}

TEST_F(Session, ReportsComeOncePerIdleSecondAndAtMostEvery51Ms)
{
    ASSERT_TRUE(pair.open(12));
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> reports;
    pair.relay->setFilter([&](LossyRelay::Direction d, const uint8_t* p, int n) {
        if (d == LossyRelay::ToServer && n >= 20 && p[16] == PACKET_TYPE_ACK) {
            std::lock_guard<std::mutex> guard(lock);
            reports.push_back(std::chrono::steady_clock::now());
        }
        // Returning false lets every datagram pass: this filter only takes times.
        return false;
    });
    // Idle: the injected clock moves 1.2 s per step, so each step holds one report.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(150ms);
        TestClock_Advance(1200);
    }
    std::this_thread::sleep_for(150ms);
    {
        std::lock_guard<std::mutex> guard(lock);
        // Three steps of 1200 ms should give about three reports; one either way allows for the
        // timing of the threads.
        EXPECT_GE(reports.size(), 2u);
        EXPECT_LE(reports.size(), 4u);
        reports.clear();
    }
    // Steady traffic: never two reports within 51 ms.
    std::vector<uint8_t> frame(20000, 1);
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 600ms) {
        sendToQueue(pair.server, VIDEO_FRAME, frame.data(), static_cast<int>(frame.size()), 0);
        std::this_thread::sleep_for(5ms);
    }
    // The measured time is used rather than 600 ms, as the last pass may run over while
    // sendToQueue waits for room.
    auto elapsed = std::chrono::steady_clock::now() - start;
    pair.relay->setFilter(nullptr);  // before the state it uses goes
    // Counted as they pass the relay, where the threads' scheduling blurs the
    // single gaps: their number is what the 51 ms bound limits.
    EXPECT_GE(reports.size(), 5u);
    // 600 ms gives 600 / 51 = 11, so at most 13 reports; the 2 covers the edges of the measured
    // span.
    EXPECT_LE(static_cast<int64_t>(reports.size()), elapsed / 51ms + 2);
}

TEST_F(Session, ReleaseIsPromptAndLeavesNoThreadBehind)
{
    // Taken before opening, so the final comparison ignores transport threads that were running
    // already.
    std::multiset<std::string> before = transportThreads();
    ASSERT_TRUE(pair.open(13, true));
    EXPECT_EQ(transportThreads().size(), before.size() + 7);  // 3 + 3 UDP threads, "TCP Accept"
    std::atomic<bool> stop{false};
    UDPSOCKET* server = pair.server;
    // The test releases this endpoint itself, so the pair must not keep the pointer for the close
    // in TearDown.
    pair.server = nullptr;
    std::thread sender([&] {
        // Frames this large keep the send buffer filled, so that the stop is likely to meet a
        // sender waiting for room.
        std::vector<uint8_t> frame(500000, 2);
        while (!stop.load() && sendToQueue(server, VIDEO_FRAME, frame.data(), 500000, 0) == 1) {
        }
    });
    std::this_thread::sleep_for(200ms);
    auto start = std::chrono::steady_clock::now();
    // The flag is set before the endpoint is stopped, and the sender is joined before the release,
    // because it uses the endpoint until its loop ends.
    stop.store(true);
    disableUDPSocket(server);  // the sender leaves its room wait
    sender.join();
    releaseUDPSocket(server);
    releaseUDPSocket(pair.client);
    pair.client = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(transportThreads(), before);
}

// A raw socket as the client, talking straight to the server port.
struct RawPeer {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    RawPeer()
    {
        // Port 0 lets the system choose a free one, so several raw peers can exist side by side.
        sockaddr_in sa = Loopback(0);
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ~RawPeer() { close(fd); }
    void send(const std::vector<uint8_t>& d, uint16_t port)
    {
        sockaddr_in to = Loopback(port);
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // The next datagram of the given type within the time: its source port, or 0.
    int receiveFrom(uint16_t type, int timeoutMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // Waiting in 50 ms slices lets the loop look at the deadline again even if nothing
            // arrives.
            if (poll(&p, 1, 50) <= 0)
                continue;
            uint8_t buffer[2048];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            // Datagrams of another type, or shorter than the header, are read and thrown away, and
            // the wait goes on.
            if (n >= 20 && buffer[16] == type)
                return ntohs(from.sin_port);
        }
        return 0;
    }
};

TEST_F(Session, AStrayDatagramOnTheOtherSocketDoesNotMoveTheSession)
{
    Recorder log;
    UDPSOCKET* server = initUDPSocket(Recorder::Sink, &log, nullptr, 0, UDP_FRAGMENT_SIZE);
    ASSERT_NE(server, nullptr);
    int port = setListenEphemeral(server, 0);
    ASSERT_GT(port, 0);
    RawPeer client;
    std::vector<uint8_t> ping(48, 0);
    ping[0] = 0x00;
    ping[1] = 0x20;  // HOLEPUNCHING_PING
    // The PING must come first: it makes this socket the peer, and data from anyone else would not
    // count.
    client.send(ping, static_cast<uint16_t>(port));
    client.send(Datagram(0, 1, 0, 1, PACKET_TYPE_DATA, VIDEO_FRAME, {5}), static_cast<uint16_t>(port));
    ASSERT_TRUE(log.waitForCount(VIDEO_FRAME, 1, 3000));
    // The source port shows which socket the server answers from, here the listening one.
    ASSERT_EQ(client.receiveFrom(PACKET_TYPE_ACK, 3000), port);
    // Someone else pokes the endpoint's own socket.
    RawPeer stranger;
    // This goes to the endpoint's own local port, not to the listening port the client uses.
    stranger.send(std::vector<uint8_t>(30, 1), static_cast<uint16_t>(UDPSocket_GetLocalPort(server)));
    std::this_thread::sleep_for(100ms);
    uint8_t byte = 1;
    ASSERT_EQ(sendToQueue(server, VIDEO_FRAME, &byte, 1, 0), 1);
    // The data must still reach the first client and still come from the listening port.
    EXPECT_EQ(client.receiveFrom(PACKET_TYPE_DATA, 3000), port);
    EXPECT_EQ(getClientAddr(server), htonl(INADDR_LOOPBACK));
    releaseUDPSocket(server);
}

TEST_F(Session, TheServerPortIsBoundOnce)
{
    Recorder log;
    UDPSOCKET* first = initUDPSocket(Recorder::Sink, &log, nullptr, 0, UDP_FRAGMENT_SIZE);
    UDPSOCKET* second = initUDPSocket(Recorder::Sink, &log, nullptr, 0, UDP_FRAGMENT_SIZE);
    ASSERT_TRUE(first && second);
    int port = setListenEphemeral(first, 1);
    ASSERT_GT(port, 0);
    // While the first endpoint holds the port, both the endpoint's bind and the plain TCP check
    // fail with -1.
    EXPECT_EQ(setListen(second, port, port), -1);
    EXPECT_EQ(testListenTcp(port), -1);
    EXPECT_EQ(second->pTcpSocket.load(), nullptr);
    releaseUDPSocket(second);
    releaseUDPSocket(first);
    // Releasing the first endpoint must also have closed its TCP listener, or the port would still
    // test as taken.
    EXPECT_EQ(testListenTcp(port), 0);
}

} // namespace
