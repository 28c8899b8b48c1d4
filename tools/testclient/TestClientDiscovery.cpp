// LAN discovery as a client does it: a BROADCAST request to port 4951 that
// names where the reply goes, and the 149-byte BROADCAST_REPLY.
#include "TestClient.h"

#include "PacketBuffer.h"
#include "PoCrypt.h"
#include "PoNetCommand.h"

#include <arpa/inet.h>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

bool TestClient_SendDiscoveryRequest(int fd, uint32_t target, uint16_t targetPort, uint32_t replyAddress,
                                     uint16_t replyPort)
{
    // The payload goes under the master key, padded to 128 bytes as a
    // client's transport pads it.
    uint8_t payload[PO_CRYPT_SPAN_MAX] = {};
    memcpy(payload, &replyAddress, 4);
    memcpy(payload + 4, &replyPort, 2);
    PoNet_EncryptPacket(BROADCAST, payload, sizeof(payload), payload);
    PACKET_HEADER header{-1, static_cast<int32_t>(sizeof(payload)), 0, static_cast<int32_t>(sizeof(payload)),
                         PACKET_TYPE_BROADCAST, BROADCAST};
    uint8_t request[PACKET_HEADER_SIZE + sizeof(payload)];
    PacketHeader_Write(&header, request);
    memcpy(request + PACKET_HEADER_SIZE, payload, sizeof(payload));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = target;
    to.sin_port = htons(targetPort);
    return sendto(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(sizeof(request));
}

int TestClient_ReadDiscoveryReply(int fd, int timeoutMs, POSERVERINFO_TAG* out, std::vector<uint8_t>* wire)
{
    uint8_t reply[1024];
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) != 1)
        return -1;
    ssize_t got = recv(fd, reply, sizeof(reply), 0);
    if (got != PACKET_HEADER_SIZE + static_cast<ssize_t>(sizeof(POSERVERINFO_TAG)))
        return -1;
    if (wire != nullptr)
        wire->assign(reply, reply + got);
    PACKET_HEADER h;
    if (PacketHeader_Read(reply, static_cast<int>(got), &h) != 0 || h.wType != PACKET_TYPE_BROADCAST ||
        h.wCommand != BROADCAST_REPLY || h.nTotalLength != static_cast<int32_t>(sizeof(POSERVERINFO_TAG)))
        return -1;
    uint8_t* record = reply + PACKET_HEADER_SIZE;
    PoNet_DecryptPacket(BROADCAST_REPLY, record, sizeof(POSERVERINFO_TAG), record);
    if (out != nullptr)
        memcpy(out, record, sizeof(*out));
    return 0;
}

int TestClient_Discover(uint32_t target, uint16_t targetPort, int timeoutMs, POSERVERINFO_TAG* out,
                        std::vector<uint8_t>* wire)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(local);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0) {
        close(fd);
        return -1;
    }
    // The request names this socket.
    int result = -1;
    if (TestClient_SendDiscoveryRequest(fd, target, targetPort, local.sin_addr.s_addr, ntohs(local.sin_port)))
        result = TestClient_ReadDiscoveryReply(fd, timeoutMs, out, wire);
    close(fd);
    return result;
}
