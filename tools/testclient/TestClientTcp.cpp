// The TCP link of the test client: every message is the 20-byte transport
// header (type 0, the command, the payload length) and the payload; a
// keep-alive (type 5) goes out after 2 s without sending.
#include "TestClient.h"

#include "PoClock.h"
#include "PoCrypt.h"
#include "PoNetCommand.h"
#include "PoNet_Tcp.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace {

#pragma pack(push, 1)
// Packed to 4 * 4 + 2 * 2 = 20 bytes, because it is copied to and from the stream as it lies in
// memory, in host byte order.
struct Header {
    int32_t nSequence;
    int32_t nTotalLength;
    int32_t nOffset;
    int32_t nLength;
    uint16_t wType;
    uint16_t wCommand;
};
#pragma pack(pop)
static_assert(sizeof(Header) == 20);

constexpr uint16_t kTypeData = 0;
constexpr uint16_t kTypeKeepAlive = 5;
constexpr int kKeepAliveMs = 2000;
// 8,388,608 bytes; a header that announces more ends the receive loop before memory is set aside
// for it.
constexpr int32_t kLargestMessage = 8 << 20;

// The payload as a transport puts it on the wire.
std::vector<uint8_t> encrypted(uint16_t command, const void* data, int length)
{
    std::vector<uint8_t> out;
    if (data != nullptr && length > 0)
        out.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    if (command < PO_NET_COMMAND_PLAIN_FIRST && !out.empty()) {
        // A 5-byte payload grows to 128 bytes with zeros, and the header then announces 128. An
        // empty payload stays empty and is not encrypted.
        if (out.size() < PO_CRYPT_SPAN_MAX)
            out.resize(PO_CRYPT_SPAN_MAX, 0);
        PoNet_EncryptPacket(command, out.data(), static_cast<int>(out.size()), out.data());
    }
    return out;
}

// Two threads share the socket with the caller: one receives, one sends keep-alives. m_closed
// means Close was called here, while m_ended is also set when reading or writing fails.
class CTcpLink : public CTestClientLink {
public:
    CTcpLink(CTestClient* client, PONET_TCP_SOCKET* socket) : m_client(client), m_socket(socket)
    {
        // Set before the keeper starts, which would otherwise see 0 and send a keep-alive at once.
        m_lastSend = PoClock_NowMs();
        m_receiver = std::thread([this] { receive(); });
        m_keeper = std::thread([this] { keepAlive(); });
    }

    ~CTcpLink() override { Close(); }

    bool Send(uint16_t command, const void* data, int length) override
    {
        std::vector<uint8_t> payload = encrypted(command, data, length);
        Header header{0, static_cast<int32_t>(payload.size()), 0, 0, kTypeData, command};
        return write(header, payload);
    }

    bool SendUrgent(uint16_t command, const void* data, int length) override { return Send(command, data, length); }

    void Close() override
    {
        // Only the first call shuts down and frees the socket, so the destructor may call Close
        // again.
        bool wasOpen = !m_closed.exchange(true);
        if (wasOpen)
            shutdown(m_socket->fd, SHUT_RDWR);
        // Both threads use the socket and must be gone before it is freed. For the same reason
        // Close must not run on the receive thread, that is, from within Deliver: it would join
        // itself.
        if (m_receiver.joinable())
            m_receiver.join();
        if (m_keeper.joinable())
            m_keeper.join();
        if (wasOpen)
            PoNet_TcpClose(m_socket);
        m_ended = true;
    }

    bool Ended() const override { return m_ended.load(); }

    // Only writing stops; the receive thread goes on delivering.
    void Freeze() override { m_frozen = true; }

    // Writes are complete when Send returns.
    void Flush(int) override {}

private:
    bool write(const Header& header, const std::vector<uint8_t>& payload)
    {
        // Keeps a keep-alive from landing in the middle of a message.
        std::lock_guard<std::mutex> lock(m_sendLock);
        if (m_closed || m_ended || m_frozen)
            return false;
        std::vector<uint8_t> bytes(sizeof(header) + payload.size());
        memcpy(bytes.data(), &header, sizeof(header));
        if (!payload.empty())
            memcpy(bytes.data() + sizeof(header), payload.data(), payload.size());
        bool ok = PoNet_TcpSend(m_socket, bytes.data(), static_cast<int>(bytes.size())) ==
                  static_cast<int>(bytes.size());
        m_lastSend = PoClock_NowMs();
        // After a partial write the peer can no longer find the next header, so the link counts as
        // ended.
        if (!ok)
            m_ended = true;
        return ok;
    }

    bool readAll(void* buffer, size_t length)
    {
        auto* p = static_cast<uint8_t*>(buffer);
        while (length > 0) {
            if (m_closed)
                return false;
            pollfd pfd{m_socket->fd, POLLIN, 0};
            // Waits in steps of 100 ms so that m_closed is noticed on a silent connection.
            int ready = poll(&pfd, 1, 100);
            if (ready == 0)
                continue;
            if (ready < 0)
                return false;
            // TCP may hand over a part, so the loop goes on until length is used up. 0 means the
            // peer has closed.
            ssize_t n = recv(m_socket->fd, p, length, 0);
            if (n <= 0)
                return false;
            p += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }

    void receive()
    {
        std::vector<uint8_t> payload;
        for (;;) {
            Header header;
            if (!readAll(&header, sizeof(header)))
                break;
            if (header.nTotalLength < 0 || header.nTotalLength > kLargestMessage)
                break;
            payload.resize(static_cast<size_t>(header.nTotalLength));
            if (!payload.empty() && !readAll(payload.data(), payload.size()))
                break;
            // Skipped only after the payload was read, so that the next read starts at a header.
            if (header.wType == kTypeKeepAlive || header.wCommand == 0)
                continue;
            m_client->Deliver(header.wCommand, payload.data(), static_cast<int>(payload.size()));
        }
        // Also lets the keeper thread leave its loop.
        m_ended = true;
    }

    void keepAlive()
    {
        while (!m_closed && !m_ended) {
            // Each write moves m_lastSend, so only silence counts. With checks every 50 ms, a
            // keep-alive goes out about 2000 to 2050 ms after the last write.
            if (PoClock_NowMs() - m_lastSend.load() >= static_cast<uint64_t>(kKeepAliveMs))
                write(Header{-1, 0, 0, 0, kTypeKeepAlive, 0}, {});
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    CTestClient* m_client;
    PONET_TCP_SOCKET* m_socket;
    std::mutex m_sendLock;
    std::atomic<uint64_t> m_lastSend{0};
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_frozen{false};
    std::thread m_receiver;
    std::thread m_keeper;
};

} // namespace

std::unique_ptr<CTestClientLink> TestClient_OpenTcp(CTestClient* client, uint32_t ip, uint16_t port, int timeoutMs)
{
    if (ip == 0 || ip == 0xFFFFFFFF)
        return nullptr;
    // ip is already in network order; only the port is converted.
    PONET_IP address{ip, htons(port)};
    PONET_TCP_SOCKET* socket = PoNet_TcpOpen(&address, timeoutMs);
    if (socket == nullptr)
        return nullptr;
    // The link takes over the socket and frees it in Close.
    return std::make_unique<CTcpLink>(client, socket);
}
