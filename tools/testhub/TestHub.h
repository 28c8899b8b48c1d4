#pragma once
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A hub server of our own for the tests: it speaks the hub protocol on one
// loopback port, UDP and TCP, keeps accounts and server registrations in
// memory, answers with the hub's result codes and records every packet it
// receives. Packets: i32 command, i32 payload length L, i32 result, L payload
// bytes (the first 128 enciphered with the master key where the protocol
// says so), 36 zero bytes.

namespace testhub {

enum Result : int32_t {
    kOk = 0,
    kUserNotFound = 1,
    kUserAlreadyExist = 2,
    kPasswordInvalid = 3,
    kNameAlreadyExist = 6,
};

struct Packet {
    int32_t command = 0;
    int32_t length = 0;  // L as the header gives it
    int32_t result = 0;
    std::vector<uint8_t> raw;      // every byte received
    std::vector<uint8_t> payload;  // the L payload bytes, deciphered
    bool wellFormed = false;       // L fits, and the 36-byte trailer came, all zero
    bool viaTcp = false;
    sockaddr_in from{};
    uint64_t atMs = 0;  // arrival, monotonic clock
};

// A registration as the hub holds it.
struct Server {
    std::vector<uint8_t> record;  // the 129-byte server record
    sockaddr_in publicAddr{};     // where its SERVER_REGISTER came from (UDP)
    bool viaTcp = false;
};

// The bytes of a packet by the protocol's length rule: no payload gives L 0;
// 1 to 127 bytes are zero-padded to 128; from 128 on L is the size. With
// encrypt, the first bytes of the payload (at most 128) are enciphered.
std::vector<uint8_t> BuildPacket(int32_t command, int32_t result, const void* payload, int size, bool encrypt);

// The hub's texts: lower-case hexadecimal raw socket-address values.
std::string AddressText(const sockaddr_in& addr);

class CTestHub {
public:
    CTestHub() = default;
    ~CTestHub();
    CTestHub(const CTestHub&) = delete;
    CTestHub& operator=(const CTestHub&) = delete;

    // Binds UDP and TCP to 127.0.0.1 on the same port (0: a free one) and
    // starts serving: 0, or -1.
    int Start(uint16_t port = 0);
    void Stop();
    uint16_t Port() const { return port_; }

    // Accounts and registrations.
    void AddAccount(const std::string& id, const std::string& pw);
    bool HasAccount(const std::string& id);
    std::string Password(const std::string& id);
    // The registration of the account with this computer name (UTF-8 text,
    // compared as UTF-16LE); false when none.
    bool FindServer(const std::string& id, const std::string& computerName, Server* out);
    int ServerCount();

    // Knobs. With UDP replies off the hub still receives and records UDP
    // packets but answers nothing by UDP (a hub that does not reach the server).
    void SetUdpReplies(bool on) { udpReplies_ = on; }

    // What came in, in order of arrival.
    std::vector<Packet> Packets();
    int Count(int32_t command, int viaTcp = -1);
    // Waits until at least n packets of the command arrived (viaTcp as in Count).
    bool WaitFor(int32_t command, int n, int timeoutMs, int viaTcp = -1);
    void ClearPackets();

    // Sends from the hub's UDP socket (0, or -1).
    int SendTo(const sockaddr_in& to, const std::vector<uint8_t>& bytes);
    // HOLEPUNCHING_PING_REQUEST naming the peer, to a server.
    int SendPingRequest(const sockaddr_in& server, const sockaddr_in& peer);
    // SERVER_REQUEST_ACK with a peer's public and private address, to a server.
    int SendRequestAck(const sockaddr_in& server, const sockaddr_in& peerPublic, const sockaddr_in& peerPrivate);

private:
    void udpLoop();
    void tcpLoop();
    void serveTcp(int fd, const sockaddr_in& from);
    // Handles one packet; the reply packets for its sender go to replies.
    void handle(const Packet& p, std::vector<std::vector<uint8_t>>* replies);
    void record(const Packet& p);

    int udp_ = -1;
    int tcp_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<bool> udpReplies_{true};
    std::thread udpThread_;
    std::thread tcpThread_;

    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<Packet> packets_;
    std::map<std::string, std::string> accounts_;
    std::map<std::string, Server> servers_;  // by account id + the 32 name bytes
};

}  // namespace testhub
