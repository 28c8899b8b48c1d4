#pragma once
// Fixtures of the transport tests and benchmarks: a recording sink, an
// injected clock, a minimal hole-punching handler and a connected pair of
// endpoints behind a lossy relay.
#include "PoNet_UdpSocket.h"
#include "support/LossyRelay.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The transport's clock, moved by hand: real time plus an offset.
void TestClock_Install();
void TestClock_Uninstall();
void TestClock_Advance(int ms);
void TestClock_Set(uint32_t tick);  // the next readings start from tick

// Records what a sink receives. With a hook set, the hook sees each message
// instead of the record.
class Recorder {
public:
    struct Message {
        unsigned short command;
        bool nullData;
        std::vector<uint8_t> data;
        std::string thread;
    };
    using Hook = std::function<void(unsigned short, const uint8_t*, int)>;

    static int Sink(unsigned short command, void* data, int length, void* user);
    void setHook(Hook hook);
    // Waits until pred (called under the lock with the messages) holds: true, or false at the deadline.
    bool waitFor(const std::function<bool(const std::vector<Message>&)>& pred, int timeoutMs);
    bool waitForCount(unsigned short command, size_t count, int timeoutMs);
    size_t count(unsigned short command);
    size_t countNull(unsigned short command);
    std::vector<Message> messages();

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Message> m_messages;
    Hook m_hook;
};

// Polls cond every millisecond until it holds or timeoutMs passed.
bool WaitUntil(const std::function<bool()>& cond, int timeoutMs);

sockaddr_in Loopback(uint16_t port);
// A hub-format packet (12-byte header, no payload, 36-byte trailer) sent from fd.
void SendHubPacket(int fd, const sockaddr_in& to, uint32_t command);
// The hole-punching part of the hub client: PING gets PONG (and PING while the
// peer is unheard); PONG marks the peer heard.
int TestHolePunch_Handle(void* endpoint, char* packet, int length, int viaTcp);

// A server endpoint listening on an ephemeral port and a client endpoint
// talking to it through a LossyRelay, both connected by hole punching.
struct TransportPair {
    Recorder serverLog;
    Recorder clientLog;
    UDPSOCKET* server = nullptr;
    UDPSOCKET* client = nullptr;
    std::unique_ptr<LossyRelay> relay;
    int port = 0;

    // Opens both ends and connects them: true when both have heard each other.
    bool open(uint32_t seed, bool withTcp = false);
    void close();
    ~TransportPair() { close(); }
};
