#include "RawUdpClient.h"

#include <arpa/inet.h>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void put32(uint8_t* p, int32_t value)
{
    auto v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

int32_t get32(const uint8_t* p)
{
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

constexpr uint32_t kPing = 0x2000;
constexpr int kHeader = 20;

} // namespace

std::vector<uint8_t> RawUdpClient::Datagram::Payload() const
{
    return bytes.size() > kHeader ? std::vector<uint8_t>(bytes.begin() + kHeader, bytes.end()) : std::vector<uint8_t>{};
}

RawUdpClient::RawUdpClient(int host)
{
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_addr.sin_family = AF_INET;
    m_addr.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>(host));
    bind(m_fd, reinterpret_cast<sockaddr*>(&m_addr), sizeof m_addr);
    socklen_t length = sizeof m_addr;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_addr), &length);
}

RawUdpClient::~RawUdpClient()
{
    if (m_fd >= 0)
        close(m_fd);
}

void RawUdpClient::Send(int port, const std::vector<uint8_t>& bytes)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
        m_sent += static_cast<int64_t>(bytes.size());
}

void RawUdpClient::Ping(int port)
{
    std::vector<uint8_t> packet(48, 0);
    put32(packet.data(), static_cast<int32_t>(kPing));
    Send(port, packet);
}

void RawUdpClient::Fragment(int port, int32_t sequence, uint16_t command, const std::vector<uint8_t>& payload)
{
    auto length = static_cast<int32_t>(payload.size());
    std::vector<uint8_t> datagram = Header(sequence, length, 0, length, 3, command);
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    Send(port, datagram);
}

std::vector<uint8_t> RawUdpClient::Header(int32_t sequence, int32_t total, int32_t offset, int32_t length,
                                          uint16_t type, uint16_t command)
{
    std::vector<uint8_t> header(kHeader);
    put32(header.data(), sequence);
    put32(header.data() + 4, total);
    put32(header.data() + 8, offset);
    put32(header.data() + 12, length);
    header[16] = static_cast<uint8_t>(type);
    header[17] = static_cast<uint8_t>(type >> 8);
    header[18] = static_cast<uint8_t>(command);
    header[19] = static_cast<uint8_t>(command >> 8);
    return header;
}

bool RawUdpClient::Next(Datagram* out, int ms)
{
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return false;
    out->bytes.assign(65536, 0);
    socklen_t length = sizeof out->from;
    ssize_t n = recvfrom(m_fd, out->bytes.data(), out->bytes.size(), 0, reinterpret_cast<sockaddr*>(&out->from),
                         &length);
    if (n <= 0)
        return false;
    out->bytes.resize(static_cast<size_t>(n));
    m_received += n;
    out->transport = n >= kHeader;
    if (out->transport) {
        const uint8_t* b = out->bytes.data();
        out->sequence = get32(b);
        out->total = get32(b + 4);
        out->type = static_cast<uint16_t>(b[16] | b[17] << 8);
        out->command = static_cast<uint16_t>(b[18] | b[19] << 8);
    }
    return true;
}
