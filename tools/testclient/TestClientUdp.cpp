// The UDP link of the test client: a transport endpoint of the project's own
// reliable UDP, its peer set to the server port. The hole-punching ping from
// the endpoint's socket makes the server take this client as its peer; the
// server's transport then accepts the session's datagrams from it.
#include "TestClient.h"

#include "PoNetCommand.h"
#include "PoNet_UdpSocket.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>

namespace {

// A hub-format packet without payload: command, length 0, result 0, and the
// 36-byte trailer.
void sendHubPacket(int fd, const sockaddr_in& to, uint32_t command)
{
    uint8_t packet[48] = {};
    memcpy(packet, &command, sizeof(command));
    sendto(fd, packet, sizeof(packet), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

// What reaches the client's endpoint outside the transport: the server's
// PONG and PING. A PING is answered with a PONG, as a client does.
int holePunch(void* endpoint, char* packet, int length, int)
{
    if (endpoint == nullptr || packet == nullptr || length < 4)
        return -1;
    uint32_t command;
    memcpy(&command, packet, sizeof(command));
    if (command == HOLEPUNCHING_PING) {
        auto* udp = static_cast<UDPSOCKET*>(endpoint);
        sockaddr_in peer;
        UDPSocket_GetPeerAddr(udp, &peer);
        sendHubPacket(udp->nSocket, peer, HOLEPUNCHING_PONG);
    }
    return 0;
}

int sink(unsigned short command, void* data, int length, void* user)
{
    static_cast<CTestClient*>(user)->Deliver(command, static_cast<const uint8_t*>(data), data ? length : 0);
    return 0;
}

class CUdpLink : public CTestClientLink {
public:
    explicit CUdpLink(UDPSOCKET* endpoint) : m_endpoint(endpoint) {}
    ~CUdpLink() override { Close(); }

    bool Send(uint16_t command, const void* data, int length) override
    {
        // The transport encrypts a message of 128 bytes or more in the
        // caller's buffer: hand it a copy.
        std::vector<uint8_t> copy;
        if (data != nullptr && length > 0)
            copy.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
        return sendToQueue(m_endpoint, command, copy.empty() ? nullptr : copy.data(), length, 0) == 1;
    }

    bool SendUrgent(uint16_t command, const void* data, int length) override
    {
        std::vector<uint8_t> copy;
        if (data != nullptr && length > 0)
            copy.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
        sendUrgent(m_endpoint, command, copy.empty() ? nullptr : copy.data(), length);
        return true;
    }

    void Close() override
    {
        if (m_endpoint != nullptr)
            releaseUDPSocket(m_endpoint);
        m_endpoint = nullptr;
    }

    bool Ended() const override { return m_endpoint == nullptr || m_endpoint->bStop.load() != 0; }

    // The transport's reports are its keep-alives: without the endpoint
    // nothing goes out any more.
    void Freeze() override { Close(); }

    void Flush(int timeoutMs) override
    {
        if (m_endpoint != nullptr)
            flushQueue(m_endpoint, static_cast<unsigned>(timeoutMs), 0);
    }

private:
    UDPSOCKET* m_endpoint;
};

} // namespace

std::unique_ptr<CTestClientLink> TestClient_OpenUdp(CTestClient* client, uint32_t ip, uint16_t port)
{
    if (ip == 0 || ip == 0xFFFFFFFF || port == 0)
        return nullptr;
    UDPSOCKET* endpoint = initUDPSocket(sink, client, nullptr, 0, UDP_FRAGMENT_SIZE);
    if (endpoint == nullptr)
        return nullptr;
    UDPSocket_SetProtocolHandler(endpoint, holePunch);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = ip;
    server.sin_port = htons(port);
    UDPSocket_SetPeerAddr(endpoint, &server);
    // The server is known by address: count it as heard, so the transport
    // sends to it from now on.
    UDPSocket_MarkPeerHeard(endpoint);
    sendHubPacket(endpoint->nSocket, server, HOLEPUNCHING_PING);
    return std::make_unique<CUdpLink>(endpoint);
}
