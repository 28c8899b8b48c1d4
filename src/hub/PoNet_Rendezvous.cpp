#include "PoNet_Rendezvous.h"

#include "PoCrypt.h"
#include "PoHub_PortChecker.h"
#include "PoNetCommand.h"
#include "PoNet_UdpSocket.h"
#include "PoNet_Utils.h"
#include "PoUtils.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Depth of hub-reply deliveries on this thread.
thread_local int t_hubReplyDepth = 0;

int32_t readI32(const uint8_t* p)
{
    int32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Numbers of a hub text: hexadecimal, separated by blanks, read within size
// bytes and up to the first zero byte. The count of numbers read before the
// text ended or stopped making sense (at most max).
int parseHexNumbers(const uint8_t* text, int size, uint32_t* out, int max)
{
    int count = 0;
    int i = 0;
    while (count < max) {
        while (i < size && text[i] == ' ')
            ++i;
        int digits = 0;
        uint32_t value = 0;
        while (i < size && text[i] != 0) {
            int c = text[i];
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0)
                break;
            if (++digits > 8)
                return count;
            value = value << 4 | static_cast<uint32_t>(d);
            ++i;
        }
        if (digits == 0)
            return count;
        out[count++] = value;
        if (i < size && text[i] != ' ')
            break;
    }
    return count;
}

// An address from two raw socket-address values; false when either is zero
// or the port does not fit.
bool addressFrom(uint32_t ip, uint32_t port, sockaddr_in* out)
{
    if (ip == 0 || port == 0 || port > 0xFFFF)
        return false;
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_addr.s_addr = ip;
    out->sin_port = static_cast<uint16_t>(port);
    return true;
}

void sendToPeer(UDPSOCKET* endpoint, int command)
{
    PoRendezvous_SendCommand(endpoint, command, nullptr, 0, 1);
}

void deliver(UDPSOCKET* endpoint, unsigned short command, void* data, int length)
{
    if (!endpoint->pfnCallback)
        return;
    ++t_hubReplyDepth;
    endpoint->pfnCallback(command, data, length, endpoint->pUser);
    --t_hubReplyDepth;
}

bool accountOk(const POUSERINFO_TAG* account)
{
    return account && validateHubAccount(account->userId, account->userPw);
}

int accountCommand(void* endpoint, int command, void* record, int size, const POUSERINFO_TAG* account)
{
    if (!endpoint || !accountOk(account))
        return 0;
    return PoRendezvous_SendCommand(static_cast<UDPSOCKET*>(endpoint), command, record, size, 0) >= 0 ? 1 : 0;
}

}  // namespace

int PoRendezvous_PacketLength(const void* payload, int size)
{
    if (!payload || size <= 0)
        return PORENDEZVOUS_OVERHEAD;
    return (size < PORENDEZVOUS_PADDED ? PORENDEZVOUS_PADDED : size) + PORENDEZVOUS_OVERHEAD;
}

int PoRendezvous_BuildPacket(int command, const void* payload, int size, void* out, int outSize)
{
    int total = PoRendezvous_PacketLength(payload, size);
    if (!out || outSize < total)
        return -1;
    auto* bytes = static_cast<uint8_t*>(out);
    memset(bytes, 0, static_cast<size_t>(total));
    PORENDEZVOUS_HEADER header{command, total - PORENDEZVOUS_OVERHEAD, 0};
    memcpy(bytes, &header, sizeof header);
    if (header.length > 0) {
        uint8_t* body = bytes + PORENDEZVOUS_HEADER_SIZE;
        memcpy(body, payload, static_cast<size_t>(size));
        PoNet_EncryptPacket(static_cast<unsigned short>(command), body, header.length, body);
    }
    return total;
}

int PoRendezvous_UdpSendCommand(int socket, const sockaddr_in* to, int command, const void* payload, int size)
{
    if (socket <= 0 || !to || to->sin_addr.s_addr == 0 || to->sin_port == 0)
        return -1;
    if (payload && size > PORENDEZVOUS_UDP_PAYLOAD_MAX)
        return -1;
    std::vector<uint8_t> packet(static_cast<size_t>(PoRendezvous_PacketLength(payload, size)));
    int total = PoRendezvous_BuildPacket(command, payload, size, packet.data(), static_cast<int>(packet.size()));
    ssize_t sent = sendto(socket, packet.data(), static_cast<size_t>(total), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(to), sizeof *to);
    if (sent != total) {
        char text[96];
        snprintf(text, sizeof text, "[UDP:%s] failed to send command.", PoNet_GetProtocolStr(command));
        PoUtils_StrErrorPrint("[PoNet_UdpSend] failed to send udp command.");
        PoUtils_StrErrorPrint(text);
        return -1;
    }
    return 0;
}

int PoRendezvous_SendCommand(UDPSOCKET* endpoint, int command, void* payload, int size, int toPeer)
{
    if (!endpoint)
        return -1;
    if (size < 0 || (size > 0 && !payload))
        return -1;
    sockaddr_in to{};
    if (toPeer) {
        UDPSocket_GetPeerAddr(endpoint, &to);
    } else {
        // The hub's address is looked up again for every command; the port
        // stays as the endpoint was opened.
        UDPSocket_GetHubAddr(endpoint, &to);
        to.sin_addr.s_addr = PoNet_GetIPfromDomain(UDPSocket_GetHubHost(endpoint));
        UDPSocket_SetHubAddr(endpoint, &to);
    }
    // A hub host that does not resolve, or a peer not yet known: nobody to talk to.
    if (to.sin_addr.s_addr == 0 || to.sin_port == 0)
        return -1;

    // Hole punching is UDP by nature: what goes to the peer never takes the
    // hub's TCP path, whose reply would be taken as the hub's.
    bool udp = toPeer != 0;
    if (!udp) {
        PoThread_MutexLock(g_hPortCheckerReleaseMutex);
        udp = g_hPortChecker && PoHub_PortCheckerVerdict(g_hPortChecker) == 1;
        PoThread_MutexUnlock(g_hPortCheckerReleaseMutex);
    }
    if (udp)
        return PoRendezvous_UdpSendCommand(endpoint->nSocket, &to, command, payload, size);

    // UDP from the hub does not arrive (or there is no checker): one TCP exchange.
    if (!UDPSocket_BeginHubJob(endpoint))
        return -1;
    auto* job = static_cast<HUB_TCP_JOB*>(calloc(1, sizeof(HUB_TCP_JOB)));
    void* copy = size > 0 ? malloc(static_cast<size_t>(size)) : nullptr;
    if (!job || (size > 0 && !copy)) {
        free(job);
        free(copy);
        UDPSocket_EndHubJob(endpoint);
        return -1;
    }
    if (copy)
        memcpy(copy, payload, static_cast<size_t>(size));
    *job = HUB_TCP_JOB{endpoint, command, copy, size, toPeer};
    if (PoThread_CreateDetached(TcpHubSendThread, job, "TCP HUB Sender (DETACH)") != 0) {
        free(copy);
        free(job);
        UDPSocket_EndHubJob(endpoint);
        return -1;
    }
    return 0;
}

int PoRendezvous_AckOf(int command)
{
    switch (command) {
    case SERVER_ALIVE:
    case SERVER_REGISTER:
    case SERVER_REQUEST:
    case SERVER_LIST:
    case SERVER_FIND:
    case SERVER_DELETE:
    case USER_LOGIN:
    case USER_REGISTER:
        return command + 1;
    default:
        return 0;
    }
}

int PoRendezvous_IsHubReply()
{
    return t_hubReplyDepth > 0 ? 1 : 0;
}

int validateHubAccount(const char* userId, const char* userPw)
{
    if (!userId || !userPw)
        return 0;
    size_t id = strnlen(userId, PO_HUB_TEXT_FIELD);
    size_t pw = strnlen(userPw, PO_HUB_TEXT_FIELD);
    return id >= 1 && id <= PO_HUB_TEXT_MAX && pw >= 1 && pw <= PO_HUB_TEXT_MAX ? 1 : 0;
}

int PoRendezvous_UserRegister(void* endpoint, POUSERINFO_TAG* account)
{
    return accountCommand(endpoint, USER_REGISTER, account, sizeof *account, account);
}

int PoRendezvous_UserLogin(void* endpoint, POUSERINFO_TAG* account)
{
    return accountCommand(endpoint, USER_LOGIN, account, sizeof *account, account);
}

int PoRendezvous_ServerList(void* endpoint, POUSERINFO_TAG* account)
{
    return accountCommand(endpoint, SERVER_LIST, account, sizeof *account, account);
}

int PoRendezvous_ServerFind(void* endpoint, POSERVERFINDINFO_TAG* request)
{
    return accountCommand(endpoint, SERVER_FIND, request, sizeof *request,
                          reinterpret_cast<const POUSERINFO_TAG*>(request));
}

int PoRendezvous_ProtocolHandle(void* handle, char* packet, int length, int viaTcp)
{
    if (!packet || !handle)
        return -1;
    auto* endpoint = static_cast<UDPSOCKET*>(handle);
    if (g_bServerStreamingOff.load() == 1)
        return 0;
    // Only what was received is read: a packet without its header is dropped,
    // and a payload length beyond the bytes received is cut to them.
    if (length < PORENDEZVOUS_HEADER_SIZE)
        return 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(packet);
    PORENDEZVOUS_HEADER header{readI32(bytes), readI32(bytes + 4), readI32(bytes + 8)};
    if (header.length < 0)
        return 0;

    int command = header.command;
    // Only the hub's own datagrams tell whether UDP from the hub arrives;
    // pings and pongs come from the peer.
    if (!viaTcp && command != HOLEPUNCHING_PING && command != HOLEPUNCHING_PONG) {
        PoThread_MutexLock(g_hPortCheckerReleaseMutex);
        PoHub_PortCheckerNoteReceive(g_hPortChecker);
        PoThread_MutexUnlock(g_hPortCheckerReleaseMutex);
    }

    int received = length - PORENDEZVOUS_HEADER_SIZE;
    int size = header.length < received ? header.length : received;
    // A private copy with room for the span that deciphering may touch.
    std::vector<uint8_t> payload(static_cast<size_t>(size) + PO_CRYPT_SPAN_MAX + 16, 0);
    memcpy(payload.data(), bytes + PORENDEZVOUS_HEADER_SIZE, static_cast<size_t>(size));
    if (command == HOLEPUNCHING_PING || command == HOLEPUNCHING_PONG || command == HOLEPUNCHING_PING_REQUEST ||
        command == SERVER_LIST_ACK)
        PoNet_DecryptPacket(static_cast<unsigned short>(command), payload.data(), size, payload.data());

    bool streaming = g_bIsStreaming.load() == 1;
    switch (command) {
    case HOLEPUNCHING_PING:
        // The receive thread has made the sender the peer.
        if (streaming)
            break;
        sendToPeer(endpoint, HOLEPUNCHING_PONG);
        if (!UDPSocket_IsPeerHeard(endpoint))
            sendToPeer(endpoint, HOLEPUNCHING_PING);
        break;
    case HOLEPUNCHING_PONG:
        if (streaming)
            break;
        if (!UDPSocket_IsPeerHeard(endpoint))
            sendToPeer(endpoint, HOLEPUNCHING_PING);
        UDPSocket_MarkPeerHeard(endpoint);
        break;
    case HOLEPUNCHING_PING_REQUEST: {
        uint32_t v[2];
        sockaddr_in peer;
        if (streaming || parseHexNumbers(payload.data(), size, v, 2) != 2 || !addressFrom(v[0], v[1], &peer))
            break;
        UDPSocket_SetPeerAddr(endpoint, &peer);
        sendToPeer(endpoint, HOLEPUNCHING_PING);
        break;
    }
    case SERVER_REQUEST_ACK: {
        // While a session is authenticated the peer stays where it is.
        uint32_t v[4];
        sockaddr_in peer, priv;
        if (streaming || parseHexNumbers(payload.data(), size, v, 4) != 4 || !addressFrom(v[0], v[1], &peer) ||
            !addressFrom(v[2], v[3], &priv))
            break;
        UDPSocket_SetPeerAddr(endpoint, &peer);
        UDPSocket_SetPeerPrivateAddr(endpoint, &priv);
        sendToPeer(endpoint, HOLEPUNCHING_PING);
        break;
    }
    case SERVER_LIST_ACK: {
        if (header.result != PORENDEZVOUS_OK)
            break;
        int entries = viaTcp ? size / static_cast<int>(sizeof(POSERVERINFO_TAG))
                             : (size >= static_cast<int>(sizeof(POSERVERINFO_TAG)) ? 1 : 0);
        for (int i = 0; i < entries; ++i) {
            uint8_t entry[PORENDEZVOUS_LIST_ENTRY_SIZE] = {};
            memcpy(entry + 12, payload.data() + i * sizeof(POSERVERINFO_TAG), sizeof(POSERVERINFO_TAG));
            deliver(endpoint, SERVER_LIST_ACK, entry, PORENDEZVOUS_LIST_ENTRY_SIZE);
        }
        break;
    }
    case SERVER_FIND_ACK:
    case USER_LOGIN_ACK:
    case USER_REGISTER_ACK: {
        // The sink may decipher in place: the result sits in a zeroed 128-byte buffer.
        int32_t result[PO_CRYPT_SPAN_MAX / sizeof(int32_t)] = {header.result};
        deliver(endpoint, static_cast<unsigned short>(command), result, sizeof result[0]);
        break;
    }
    default:
        // SERVER_ALIVE_ACK, SERVER_REGISTER_ACK, SERVER_DELETE_ACK and requests.
        break;
    }
    return 0;
}
