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
// Stands still at tick; only Advance and Set move it.
void TestClock_Freeze(uint32_t tick);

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
// 127.0.0.host:port
sockaddr_in LoopbackAt(int host, uint16_t port);
bool SameAddress(const sockaddr_in& a, const sockaddr_in& b);
// A hub-format packet (12-byte header, no payload, 36-byte trailer) sent from fd.
void SendHubPacket(int fd, const sockaddr_in& to, uint32_t command);
// The hole-punching part of the hub client: PING gets PONG (and PING while the
// peer is unheard); PONG marks the peer heard.
int TestHolePunch_Handle(void* endpoint, char* packet, int length, int viaTcp);

// A transport datagram: the 20-byte header, then payload (zero bytes when
// payload is empty and length > 0).
std::vector<uint8_t> Datagram(int32_t sequence, int32_t total, int32_t offset, int32_t length, uint16_t type,
                              uint16_t command, const std::vector<uint8_t>& payload = {});
// A missed-packet report datagram.
std::vector<uint8_t> ReportDatagram(int32_t nextExpected, int32_t highest, const std::vector<int32_t>& missing,
                                    uint16_t command = 0);

// An endpoint without threads: the test feeds datagrams and runs the
// process step itself. Its peer is 127.0.0.1:40001 unless changed.
struct OfflineEndpoint {
    Recorder log;
    UDPSOCKET* ep = nullptr;
    sockaddr_in peer = Loopback(40001);
    uint8_t* buffer = nullptr;
    int size = 512;
    OfflineEndpoint();
    ~OfflineEndpoint();
    void feed(const std::vector<uint8_t>& datagram, const sockaddr_in& from);
    void feed(const std::vector<uint8_t>& datagram) { feed(datagram, peer); }
    int process();
};

// Counts the packets a protocol handler gets (all endpoints of the process).
int CountingHub_Handle(void* endpoint, char* packet, int length, int viaTcp);
std::vector<std::vector<uint8_t>> CountingHub_Packets();
void CountingHub_Reset();

// A client speaking the TCP fallback's framing over a plain socket, from
// 127.0.0.fromHost.
struct TcpClient {
    int fd = -1;
    struct Message {
        PACKET_HEADER header;
        std::vector<uint8_t> payload;
    };

    bool connect(int port, int receiveBuffer = 0, int fromHost = 1);
    ~TcpClient();
    void sendBytes(const std::vector<uint8_t>& bytes);
    static std::vector<uint8_t> frame(uint16_t command, const std::vector<uint8_t>& payload, uint16_t type = 0);
    void sendMessage(uint16_t command, const std::vector<uint8_t>& payload) { sendBytes(frame(command, payload)); }
    bool readExactly(uint8_t* out, size_t n, int timeoutMs);
    // The next message, keep-alives included.
    bool read(Message* m, int timeoutMs);
    // The next message that is not a keep-alive.
    bool readData(Message* m, int timeoutMs);
    // Whether the server has closed the connection within timeoutMs (what
    // arrives meanwhile is read and dropped).
    bool closedByServer(int timeoutMs);
};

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
