// The real RavlonMac on loopback against clients that do not play fair: a
// TCP client that connects while a UDP client authenticates, ones that hold
// a place without ever authenticating or reconnect at once, a pinging
// squatter, a stranger's session and planted fragments, a forged source,
// and one that guesses codes.
#include "RavlonMacProcess.h"
#include "ServedClient.h"
#include "TestClient.h"

#include "PacketBuffer.h"
#include "PoNetCommand.h"
#include "PoUtils.h"
#include "PoInput.h"
#include "PoNet_UdpSocket.h"
#include "support/RawUdpClient.h"
#include "support/WaitFor.h"
#include "support/XInputRecorder.h"
#include "support/Xvfb.h"

#include <gtest/gtest.h>

#include <X11/X.h>
#include <X11/keysym.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kCode = "e2e-guard-5678";
constexpr const char* kMasterKey = "Test master key of 32 characters";
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);


// A TCP client that knows no key: it writes frames in clear and records the
// commands that come back (keep-alives aside) until the server closes. It
// connects from 127.0.0.fromHost, giving up after timeoutMs.
class RawTcpClient {
public:
    bool Connect(int port, int fromHost = 1, int timeoutMs = 2000)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>(fromHost));
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
            return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = kLoopback;
        to.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            pollfd p{m_fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            if (errno != EINPROGRESS || poll(&p, 1, timeoutMs) != 1 ||
                getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
                return false;
        }
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
        m_connected = PoClock_NowMs();
        m_reader = std::thread([this] { read(); });
        return true;
    }
    // How long the connection stood until the server closed it (0 while it stands).
    uint64_t HeldMs() const
    {
        uint64_t ended = m_endedAt.load();
        return ended ? ended - m_connected : 0;
    }
    ~RawTcpClient() { Close(); }
    void Close()
    {
        if (m_fd >= 0)
            shutdown(m_fd, SHUT_RDWR);
        if (m_reader.joinable())
            m_reader.join();
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }
    void Send(uint16_t command, const std::vector<uint8_t>& payload = {}, uint16_t type = 0)
    {
        PACKET_HEADER h{type == PACKET_TYPE_KEEPALIVE ? -1 : 0, static_cast<int32_t>(payload.size()), 0, 0, type,
                        command};
        std::vector<uint8_t> bytes(PACKET_HEADER_SIZE);
        PacketHeader_Write(&h, bytes.data());
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    void KeepAlive() { Send(0, {}, PACKET_TYPE_KEEPALIVE); }
    std::vector<uint16_t> Received()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_received;
    }
    bool Ended() const { return m_ended.load(); }

private:
    bool readAll(void* out, size_t n)
    {
        auto* p = static_cast<uint8_t*>(out);
        while (n > 0) {
            ssize_t got = recv(m_fd, p, n, 0);
            if (got <= 0)
                return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    void read()
    {
        std::vector<uint8_t> payload;
        uint8_t head[PACKET_HEADER_SIZE];
        PACKET_HEADER h;
        while (readAll(head, sizeof head) && PacketHeader_Read(head, sizeof head, &h) == 0 && h.nTotalLength >= 0 &&
               h.nTotalLength < (8 << 20)) {
            payload.resize(static_cast<size_t>(h.nTotalLength));
            if (!payload.empty() && !readAll(payload.data(), payload.size()))
                break;
            if (h.wType == PACKET_TYPE_KEEPALIVE || h.wCommand == 0)
                continue;
            std::lock_guard<std::mutex> lock(m_lock);
            m_received.push_back(h.wCommand);
        }
        m_endedAt = PoClock_NowMs();
        m_ended = true;
    }

    uint64_t m_connected = 0;
    std::atomic<uint64_t> m_endedAt{0};
    int m_fd = -1;
    std::thread m_reader;
    std::mutex m_lock;
    std::vector<uint16_t> m_received;
    std::atomic<bool> m_ended{false};
};

// Runs body on a thread of its own until the object goes (also when a test
// ends early): body returns once stop is set.
class Background {
public:
    explicit Background(std::function<void(const std::atomic<bool>& stop)> body)
        : m_thread([this, body] { body(m_stop); })
    {
    }
    ~Background()
    {
        m_stop = true;
        m_thread.join();
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class SessionSecurity : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A desktop, so that AUTH does its whole work (waking the display,
        // releasing held keys) as in real use.
        ASSERT_TRUE(m_x.Start(320, 240));
        m_port = m_server.StartServing(kCode, kMasterKey, m_x.Name());
        ASSERT_NE(m_port, 0) << m_server.Log();
    }

    void TearDown() override
    {
        if (HasFailure())
            fprintf(stderr, "RavlonMac's log:\n%s\n", m_server.Log().c_str());
    }

    std::unique_ptr<CTestClient> connect(bool udp, int deadlineMs = 10000)
    {
        return E2E_ConnectClient(m_port, udp, deadlineMs);
    }

    // A round trip through the dispatcher.
    static bool roundTrip(CTestClient& client, int channel)
    {
        E2E_StartNoChannel(client, channel);
        return E2E_StartReplyFor(client, channel, 5000);
    }

    // Pings until the endpoint answers (it may still be opening).
    bool answered(RawUdpClient& sender)
    {
        RawUdpClient::Datagram d;
        return Support_WaitFor(
            [&] {
                sender.Ping(m_port);
                return sender.Next(&d, 200);
            },
            10000);
    }

    // A new client that authenticates with the right code, makes a round
    // trip and ends its session: the ms it took to get in, or -1 when it
    // did not.
    int64_t serveOne(bool udp, int deadlineMs = 10000)
    {
        uint64_t start = PoClock_NowMs();
        auto client = connect(udp, deadlineMs);
        if (!client)
            return -1;
        int result = client->Authenticate(kCode, 5000);
        int64_t took = static_cast<int64_t>(PoClock_NowMs() - start);
        bool served = result == 1 && roundTrip(*client, 5);
        client->End();
        client->Flush(2000);
        return served ? took : -1;
    }

    XvfbServer m_x;
    CRavlonMacProcess m_server;
    int m_port = 0;
};

} // namespace

// A TCP client that connects while a UDP client's AUTH is on its way never
// receives that client's AUTH_REPLY, and its commands never act.
TEST_F(SessionSecurity, ATcpClientRacingAUdpClientsAuthNeverTakesItsSession)
{
    int udpWins = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        SCOPED_TRACE(attempt);
        auto client = connect(true);
        ASSERT_NE(client, nullptr);
        RawTcpClient intruder;
        // The intruder sets off 0 to 5 ms after the AUTH, at another moment
        // each attempt.
        std::thread racer([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(attempt % 25 * 200));
            if (intruder.Connect(m_port)) {
                intruder.Send(DEVICES);
                intruder.Send(KEY_DOWN, std::vector<uint8_t>{1, 0, 0x41, 0, 0, 0, 0, 0});
            }
        });
        int result = client->Authenticate(kCode, 1500);
        racer.join();
        if (result == 1) {
            ++udpWins;
            // Everything the server did for this session has been sent once
            // this round trip is back.
            ASSERT_TRUE(roundTrip(*client, 5));
            client->End();
            client->Flush(200);  // the server stops acknowledging once it has the end
        }
        for (uint16_t command : intruder.Received())
            ADD_FAILURE() << "the intruder received " << PoNet_GetProtocolStr(command);
        intruder.Close();
        client.reset();
    }
    // Not every attempt goes to the intruder.
    EXPECT_GT(udpWins, 0);
}

// A TCP client that never authenticates holds its place only for 10 s,
// keep-alives or not, and keeps nobody out meanwhile.
TEST_F(SessionSecurity, AnIdleTcpClientIsEndedAfterTenSecondsAndKeepsNobodyOut)
{
    RawTcpClient squatter;
    ASSERT_TRUE(Support_WaitFor([&] { return squatter.Connect(m_port, 2); }, 10000));
    uint64_t start = PoClock_NowMs();
    std::atomic<bool> stop{false};
    std::thread keeper([&] {
        while (!stop && !squatter.Ended()) {
            squatter.KeepAlive();
            PoTime_Delay(500);
        }
    });
    // While it is connected others set up sessions by UDP and TCP.
    for (bool udp : {true, false}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        EXPECT_NE(connect(udp, 3000), nullptr);
    }
    EXPECT_TRUE(Support_WaitFor([&] { return squatter.Ended(); }, 20000));
    uint64_t held = PoClock_NowMs() - start;
    stop = true;
    keeper.join();
    EXPECT_GE(held, 9000u);
    EXPECT_LT(held, 16000u);
    EXPECT_TRUE(squatter.Received().empty());
    for (bool udp : {true, false}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        EXPECT_GE(serveOne(udp, 5000), 0);
    }
}

// A TCP client that reconnects the moment it is cut off keeps no client out:
// clients by UDP and TCP are served at once while it goes on, and once its
// 10 s have run out it is not taken again straight away.
TEST_F(SessionSecurity, AReconnectingTcpSquatterKeepsNoClientOut)
{
    std::atomic<int> connections{0};
    std::mutex lock;
    std::vector<uint64_t> holds;  // how long each of its connections stood
    Background squatter([&](const std::atomic<bool>& stop) {
        while (!stop) {
            RawTcpClient c;
            if (!c.Connect(m_port, 6, 500)) {
                PoTime_Delay(20);
                continue;
            }
            ++connections;
            c.Send(SESSION);
            while (!stop && !c.Ended()) {
                c.KeepAlive();
                PoTime_Delay(50);
            }
            if (c.Ended()) {
                std::lock_guard<std::mutex> hold(lock);
                holds.push_back(c.HeldMs());
            }
        }
    });
    ASSERT_TRUE(Support_WaitFor([&] { return connections.load() > 0; }, 10000));
    for (bool udp : {true, false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        int64_t took = serveOne(udp);
        EXPECT_GE(took, 0);
        EXPECT_LT(took, 5000);
    }
    // Left alone: cut off after its 10 s, then closed at once while it waits.
    auto held = [&] {
        std::lock_guard<std::mutex> hold(lock);
        return holds;
    };
    {
        std::lock_guard<std::mutex> hold(lock);
        holds.clear();
    }
    size_t cut = 0;
    ASSERT_TRUE(Support_WaitFor(
        [&] {
            std::vector<uint64_t> h = held();
            auto it = std::find_if(h.begin(), h.end(), [](uint64_t ms) { return ms >= 9000; });
            cut = static_cast<size_t>(it - h.begin());
            return it != h.end();
        },
        20000));
    ASSERT_TRUE(Support_WaitFor([&] { return held().size() > cut + 1; }, 5000));
    EXPECT_LT(held()[cut + 1], 2000u);
}

// A sender of 20 PINGs a second keeps no client out: clients by UDP and TCP
// are served at once while it goes on.
TEST_F(SessionSecurity, APingingSquatterKeepsNoClientOut)
{
    RawUdpClient squatter(5);
    Background pinger([&](const std::atomic<bool>& stop) {
        while (!stop) {
            squatter.Ping(m_port);
            PoTime_Delay(50);
        }
    });
    for (bool udp : {true, false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        int64_t took = serveOne(udp);
        EXPECT_GE(took, 0);
        EXPECT_LT(took, 5000);
    }
}

// A stranger that sent PING and SESSION and nothing more: the next clients
// authenticate with the right code at once (its SESSION_REPLY never reaches
// them), and their address is not blocked for it.
TEST_F(SessionSecurity, AStrangersSessionLeavesTheNextClientsUnharmed)
{
    RawUdpClient stranger(7);
    RawUdpClient::Datagram d;
    ASSERT_TRUE(answered(stranger));
    stranger.Fragment(m_port, 0, SESSION);
    ASSERT_TRUE(Support_WaitFor(
        [&] { return stranger.Next(&d, 100) && d.transport && d.type == PACKET_TYPE_DATA && d.command == SESSION_REPLY; },
        5000));
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(serveOne(true), 0);
    }
}

// A SESSION from an address that never acknowledges anything (a forged
// source) gets one reply, not one every 140 ms until the limit, and no more
// bytes than a small multiple of what came from there.
TEST_F(SessionSecurity, ASessionThatIsNeverAcknowledgedGetsAFewReplies)
{
    RawUdpClient probe(8), forged(9);
    RawUdpClient::Datagram d;
    ASSERT_TRUE(answered(probe));
    forged.Ping(m_port);
    forged.Fragment(m_port, 0, SESSION);
    int replies = 0;
    int64_t fromPort = 0;
    uint64_t end = PoClock_NowMs() + UDP_AUTH_TIMEOUT_MS + 2000;  // past its limit
    while (PoClock_NowMs() < end) {
        if (!forged.Next(&d, 100))
            continue;
        if (ntohs(d.from.sin_port) == m_port)
            fromPort += static_cast<int64_t>(d.bytes.size());
        replies += d.transport && d.type == PACKET_TYPE_DATA && d.command == SESSION_REPLY;
    }
    RecordProperty("session_replies", replies);
    RecordProperty("bytes_received", static_cast<int>(forged.Received()));
    EXPECT_GE(replies, 1);
    EXPECT_LE(replies, UDP_PREAUTH_COPIES);
    // The transport's own bytes, and everything with the hole-punching answers.
    EXPECT_LE(fromPort, UDP_PREAUTH_AMPLIFICATION * forged.Sent());
    EXPECT_LE(forged.Received(), 5 * forged.Sent());
}

// Fragments planted by a stranger before a client comes (its PING, then
// complete MOUSE_MOVE, click and SCREEN_SIZE_CHANGE fragments at sequences 3
// to 40), with the client's own PING, SESSION, AUTH and STREAMING_START at 0
// to 2: none is delivered. The pointer stays, nothing is clicked, the stream
// keeps its size, and the client's own later commands act.
TEST_F(SessionSecurity, PlantedFragmentsOfAStrangerDeliverNothing)
{
    XInputRecorder recorder;
    ASSERT_TRUE(recorder.Start(m_x.Name(), 0, 0, 320, 240));
    int x0 = 0, y0 = 0;
    unsigned mask = 0;
    ASSERT_TRUE(recorder.Pointer(&x0, &y0, &mask));
    RawUdpClient stranger(7);
    ASSERT_TRUE(answered(stranger));
    int32_t sequence = 3;
    auto plant = [&](uint16_t command, const void* payload, size_t length) {
        const auto* p = static_cast<const uint8_t*>(payload);
        stranger.Fragment(m_port, sequence++, command, std::vector<uint8_t>(p, p + length));
    };
    float at[2] = {77.0f, 55.0f};
    for (int i = 0; i < 12; ++i) {
        plant(MOUSE_MOVE, at, sizeof at);
        plant(MOUSE_L_DOWN, at, sizeof at);
        plant(MOUSE_L_UP, at, sizeof at);
    }
    PO_SCREEN_SIZE_CHANGE size{PO_CHANNEL_DESKTOP, 320, 240};
    plant(SCREEN_SIZE_CHANGE, &size, sizeof size);
    plant(SCREEN_SIZE_CHANGE, &size, sizeof size);
    ASSERT_EQ(sequence, 41);

    auto client = connect(true);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Authenticate(kCode, 5000), 1);
    PO_STREAMING_START_REPLY reply;
    ASSERT_TRUE(client->StartStream(PO_CHANNEL_DESKTOP, 160, 120, &reply, 10000));
    ASSERT_EQ(+reply.result, 1);
    // The client's own marker: everything delivered before it has acted.
    PO_NET_CMD_INPUTKEY marker{0, ']', 0, 0};
    ASSERT_TRUE(client->Send(KEY_CHAR, &marker, sizeof marker));
    EXPECT_TRUE(Support_WaitFor(
        [&] {
            for (const XInputRecorder::Event& e : recorder.Events())
                if (e.type == KeyRelease && e.keysym == XK_bracketright)
                    return true;
            return false;
        },
        10000));
    ASSERT_TRUE(recorder.Sync());
    for (const XInputRecorder::Event& e : recorder.Events()) {
        EXPECT_NE(e.type, ButtonPress);
        if (e.type == MotionNotify) {  // releasing what is held at AUTH may report the pointer where it is
            EXPECT_TRUE(e.x == x0 && e.y == y0) << e.x << "," << e.y;
        }
    }
    int x = 0, y = 0;
    ASSERT_TRUE(recorder.Pointer(&x, &y, &mask));
    EXPECT_EQ(x, x0);
    EXPECT_EQ(y, y0);
    client->Take();
    for (int n = 0; n < 3; ++n) {
        TestClientMessage frame;
        ASSERT_TRUE(client->WaitFor(VIDEO_FRAME, 10000, &frame));
        ASSERT_GE(frame.data.size(), sizeof(PO_MEDIA_FRAME_HEADER));
        PO_MEDIA_FRAME_HEADER header;
        memcpy(&header, frame.data.data(), sizeof header);
        EXPECT_EQ(+header.pictureWidth, 160);
        EXPECT_EQ(+header.pictureHeight, 120);
    }
}

// Five wrong codes from one address block it for 10 s: the right code is
// refused meanwhile and accepted afterwards.
TEST_F(SessionSecurity, GuessingBlocksTheAddressForTenSeconds)
{
    auto client = connect(false);
    ASSERT_NE(client, nullptr);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(client->Authenticate("guess", kCode, 5000), 0);
    uint64_t blocked = PoClock_NowMs();
    EXPECT_EQ(client->Authenticate(kCode, 5000), 0);
    client.reset();
    // Refused until the 10 s are over (on fresh connections: an endpoint
    // without AUTH ends after 10 s as well), then accepted.
    int result = 0;
    uint64_t accepted = 0;
    ASSERT_TRUE(Support_WaitFor(
        [&] {
            client = connect(false);
            result = client ? client->Authenticate(kCode, 5000) : -1;
            accepted = PoClock_NowMs();
            if (result == 0)
                client.reset();
            PoTime_Delay(200);
            return result != 0;
        },
        30000));
    EXPECT_EQ(result, 1);
    EXPECT_GE(accepted - blocked, 9000u);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(roundTrip(*client, 5));
}
