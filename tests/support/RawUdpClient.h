#pragma once
// A client that puts the transport's datagrams on the wire by hand, from a
// plain UDP socket on 127.0.0.host (an ephemeral port): hole-punching pings,
// data fragments, reports or anything else, and takes what comes back. For
// tests that play an attacker (a stranger, a squatter, a forged source).
#include <cstdint>
#include <netinet/in.h>
#include <vector>

class RawUdpClient {
public:
    struct Datagram {
        std::vector<uint8_t> bytes;
        sockaddr_in from{};
        bool transport = false;  // 20 bytes or more: the header fields below
        int32_t sequence = 0;
        int32_t total = 0;
        uint16_t type = 0;
        uint16_t command = 0;
        // The bytes after the header.
        std::vector<uint8_t> Payload() const;
    };

    explicit RawUdpClient(int host);
    ~RawUdpClient();
    RawUdpClient(const RawUdpClient&) = delete;
    RawUdpClient& operator=(const RawUdpClient&) = delete;

    const sockaddr_in& Addr() const { return m_addr; }
    uint16_t Port() const { return m_addr.sin_port; }  // network order

    // To the loopback port (host order).
    void Send(int port, const std::vector<uint8_t>& bytes);
    // HOLEPUNCHING_PING in the hub's 48-byte format.
    void Ping(int port);
    // A whole message as one data fragment.
    void Fragment(int port, int32_t sequence, uint16_t command, const std::vector<uint8_t>& payload = {});
    // The 20-byte transport header, little-endian.
    static std::vector<uint8_t> Header(int32_t sequence, int32_t total, int32_t offset, int32_t length, uint16_t type,
                                       uint16_t command);

    // The next datagram within ms: false when none came.
    bool Next(Datagram* out, int ms);
    // Bytes sent and received so far.
    int64_t Sent() const { return m_sent; }
    int64_t Received() const { return m_received; }

private:
    int m_fd = -1;
    sockaddr_in m_addr{};
    int64_t m_sent = 0;
    int64_t m_received = 0;
};
