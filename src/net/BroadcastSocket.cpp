#include "BroadcastSocket.h"

#include "PacketBuffer.h"
#include "PoClock.h"
#include "PoCrypt.h"
#include "PoNetCommand.h"
#include "PoNetOrigin.h"
#include "PoNet_Utils.h"
#include "PoSourceRate.h"
#include "PoTime.h"
#include "PoUtils.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace {

std::atomic<int> g_broadcastPort{PO_BROADCAST_PORT};

// More sources than this at once (a flood in forged names) are not answered.
constexpr size_t kReplySources = 256;
CPoSourceRate g_replies(PO_BROADCAST_REPLY_BURST, PO_BROADCAST_REPLY_INTERVAL_MS, kReplySources);
std::atomic<uint64_t (*)()> g_clock{nullptr};

constexpr int kPauseStepMs = 100;
constexpr int kWaitMs = 500;

bool paused()
{
    return g_bIsStreaming.load() != 0 || g_bServerStreamingOff.load() == 1;
}

void closeSocket(int fd)
{
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
}

// Thread "Broadcast Receive".
void receiveThread(void* arg)
{
    auto* brd = static_cast<BRDSOCKET*>(arg);
    // Room for a whole datagram, plus the span that deciphering may touch past
    // a short payload; zeroed before each read so no old bytes show through.
    uint8_t buffer[PO_BROADCAST_DATAGRAM_MAX + PO_CRYPT_SPAN_MAX];
    while (!brd->bStop.load()) {
        // Paused while a session is authenticated or serving is off; requests
        // wait unread in the socket meanwhile.
        if (paused()) {
            PoTime_Delay(kPauseStepMs);
            continue;
        }
        pollfd pfd{brd->nSocket, POLLIN, 0};
        if (poll(&pfd, 1, kWaitMs) <= 0 || brd->bStop.load())
            continue;
        memset(buffer, 0, sizeof buffer);
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(brd->nSocket, buffer, PO_BROADCAST_DATAGRAM_MAX, 0, reinterpret_cast<sockaddr*>(&from),
                             &fromLength);
        if (n <= 0 || from.sin_family != AF_INET)
            continue;
        PACKET_HEADER header;
        if (PacketHeader_Read(buffer, static_cast<int>(n), &header) != 0 || header.wType != PACKET_TYPE_BROADCAST)
            continue;
        // Only discovery requests act here; anything else that claims this
        // path (a hub acknowledgement, say) is dropped.
        if (header.wCommand != BROADCAST)
            continue;
        int received = static_cast<int>(n) - PACKET_HEADER_SIZE;
        if (header.nTotalLength < 0 || header.nTotalLength > received)
            continue;
        // Not a client transport; the source is where the reply goes.
        PONET_ORIGIN origin;
        origin.link = brd;
        origin.address = from.sin_addr.s_addr;
        origin.port = from.sin_port;
        PoNetOriginScope scope(origin);
        brd->pfnCallback(header.wCommand, buffer + PACKET_HEADER_SIZE, header.nTotalLength, brd->pUser);
    }
}

}  // namespace

void PoNet_BroadcastSetPort(int port)
{
    g_broadcastPort = port;
}

void PoNet_BroadcastSetClock(uint64_t (*clock)())
{
    g_clock = clock;
    g_replies.Reset();
}

int PoNet_BroadcastAdmit(void* request, int length, uint32_t source)
{
    if (!request || length < static_cast<int>(sizeof(PO_NET_CMD_BROADCAST_HEADER)) || source == 0)
        return 0;
    uint64_t (*clock)() = g_clock.load();
    if (!g_replies.Take(source, clock ? clock() : PoClock_NowMs()))
        return 0;
    // The reply address the request names is not taken: a reply there would
    // go to whomever a sender names.
    memcpy(static_cast<uint8_t*>(request) + offsetof(PO_NET_CMD_BROADCAST_HEADER, replyAddress), &source,
           sizeof source);
    return 1;
}

BRDSOCKET* initBRDSocket(PONET_CALLBACK callback, void* user)
{
    if (!callback)
        return nullptr;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        PoUtils_StrErrorPrint("[initBRDSocket] failed to create udp socket.");
        return nullptr;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(g_broadcastPort.load()));
    int on = 1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        PoUtils_StrErrorPrint("[initBRDSocket] failed socket bind.");
        close(fd);
        return nullptr;
    }
    auto* brd = new (std::nothrow) BRDSOCKET();
    if (!brd) {
        close(fd);
        return nullptr;
    }
    brd->nSocket = fd;
    brd->pUser = user;
    brd->pfnCallback = callback;
    brd->hThread = PoThread_Create(receiveThread, brd, "Broadcast Receive");
    if (!brd->hThread) {
        close(fd);
        delete brd;
        return nullptr;
    }
    return brd;
}

void releaseBRDSocket(BRDSOCKET* brd)
{
    if (!brd)
        return;
    brd->bStop = 1;
    // Wakes a waiting poll; the descriptor is closed only after the thread has
    // ended, so it cannot read from a reused one.
    shutdown(brd->nSocket, SHUT_RDWR);
    PoThread_Wait(brd->hThread, 0);
    close(brd->nSocket);
    delete brd;
}

int sendBroadcastReply(uint32_t replyAddress, uint16_t replyPort, const void* data, int length)
{
    if (length < 0 || length > PO_BROADCAST_PAYLOAD_MAX || (length > 0 && !data))
        return -1;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        PoUtils_StrErrorPrint("[sendBroadcastReply] failed to create udp socket.");
        return -1;
    }
    // The span enciphered may reach one byte past a short payload; the zeroed
    // buffer holds it.
    uint8_t buffer[PO_BROADCAST_DATAGRAM_MAX + PO_CRYPT_SPAN_MAX] = {};
    PACKET_HEADER header{};
    header.nSequence = -1;
    header.nTotalLength = length;
    header.nOffset = 0;
    header.nLength = length;
    header.wType = PACKET_TYPE_BROADCAST;
    header.wCommand = BROADCAST_REPLY;
    PacketHeader_Write(&header, buffer);
    uint8_t* payload = buffer + PACKET_HEADER_SIZE;
    if (length > 0)
        memcpy(payload, data, static_cast<size_t>(length));
    PoNet_EncryptPacket(BROADCAST_REPLY, payload, length, payload);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = replyAddress;
    to.sin_port = htons(replyPort);
    size_t size = static_cast<size_t>(PACKET_HEADER_SIZE + length);
    ssize_t sent = sendto(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    closeSocket(fd);
    if (sent != static_cast<ssize_t>(size)) {
        PoUtils_StrErrorPrint("[sendBroadcastReply] failed to send.");
        return -1;
    }
    return 0;
}
