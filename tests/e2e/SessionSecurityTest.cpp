// The real RavlonMac on loopback against clients that do not play fair: a
// TCP client that connects while a UDP client authenticates, one that holds
// the port without ever authenticating, and one that guesses codes.
#include "RavlonMacProcess.h"
#include "ServedClient.h"
#include "TestClient.h"

#include "PacketBuffer.h"
#include "PoNetCommand.h"
#include "PoUtils.h"
#include "support/WaitFor.h"
#include "support/Xvfb.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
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
// commands that come back (keep-alives aside) until the server closes.
class RawTcpClient {
public:
    bool Connect(int port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = kLoopback;
        to.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            return false;
        m_reader = std::thread([this] { read(); });
        return true;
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
        m_ended = true;
    }

    int m_fd = -1;
    std::thread m_reader;
    std::mutex m_lock;
    std::vector<uint16_t> m_received;
    std::atomic<bool> m_ended{false};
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

// A TCP client that never authenticates holds the port only for 10 s, keep-
// alives or not; a client is served right after.
TEST_F(SessionSecurity, AnIdleTcpClientIsEndedAfterTenSeconds)
{
    RawTcpClient squatter;
    ASSERT_TRUE(Support_WaitFor([&] { return squatter.Connect(m_port); }, 10000));
    uint64_t start = PoClock_NowMs();
    std::atomic<bool> stop{false};
    std::thread keeper([&] {
        while (!stop && !squatter.Ended()) {
            squatter.KeepAlive();
            PoTime_Delay(500);
        }
    });
    // While it holds the endpoint nobody else gets an answer.
    EXPECT_EQ(connect(false, 3000), nullptr);
    EXPECT_TRUE(Support_WaitFor([&] { return squatter.Ended(); }, 20000));
    uint64_t held = PoClock_NowMs() - start;
    stop = true;
    keeper.join();
    EXPECT_GE(held, 9000u);
    EXPECT_LT(held, 16000u);
    EXPECT_TRUE(squatter.Received().empty());
    for (bool udp : {true, false}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        auto client = connect(udp, 5000);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->Authenticate(kCode, 5000), 1);
        EXPECT_TRUE(roundTrip(*client, 5));
        client->End();
        client->Flush(2000);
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
