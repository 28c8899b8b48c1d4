// The reliable-UDP endpoint: creation, listening, the senders' side and release.
#include "PoNet_UdpInternal.h"

#include "PoCrypt.h"
#include "PoNetCommand.h"
#include "PoNet_Utils.h"
#include "PoTime.h"
#include "PoUtils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace udpsocket;

namespace {

// Socket buffers deep enough for a whole send window in flight.
constexpr int kUdpSocketBuffer = 4 * 1024 * 1024;
// Polling step of flushQueue, and of releaseUDPSocket while it waits for hub jobs to end.
constexpr int kFlushStepMs = 10;
// Longest single wait for room. The waiting loop checks the stop flag and the ring again after
// each one, so a wake that comes too early to be seen costs 10 ms at most.
constexpr int kRoomWaitMs = 10;
constexpr int kEphemeralTries = 32;

// Copied into each endpoint when it is created: a later change reaches new endpoints only,
// existing ones need UDPSocket_SetProtocolHandler.
std::atomic<PONET_PROTOCOL_HANDLER> g_defaultProtocolHandler{nullptr};

// Rounds up: with fragments of 1000 bytes, 1000 bytes give 999 / 1000 + 1 = 1 and 1001 give 2.
// Division truncates towards zero, so an empty message gives -1 / 1000 + 1 = 1 and still takes a
// slot.
int fragmentsOf(int length, int fragmentSize)
{
    return (length - 1) / fragmentSize + 1;
}

int openUdpSocket()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int size = kUdpSocketBuffer;
    // The results are not checked: the kernel may grant less than was asked for, and the socket
    // works with smaller buffers too.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return fd;
}

// The port is in host byte order; 0 lets the kernel choose a free one, which localPort then reads
// back.
int bindAny(int fd, int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

// Host byte order. 0 stands for "no port": no socket, or the query failed.
int localPort(int fd)
{
    if (fd < 0)
        return 0;
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) < 0)
        return 0;
    return ntohs(sa.sin_port);
}

// Ends traffic but keeps the descriptor open, so its number can't be given to another file while
// threads still use it. closeSocket follows once they have ended.
void shutdownSocket(int fd)
{
    if (fd > 0)
        shutdown(fd, SHUT_RDWR);
}

void closeSocket(int fd)
{
    if (fd > 0)
        close(fd);
}

// Commands below 0xFF00 are encrypted over their first 128 bytes; a message
// of 1 to 127 bytes is padded into pad first and goes out as 128 bytes.
const void* encryptForSending(unsigned short command, void* data, int length, uint8_t (&pad)[UDP_PAD_LENGTH],
                              int* outLength)
{
    *outLength = length;
    if (command >= PO_NET_COMMAND_PLAIN_FIRST || length <= 0)
        return data;
    if (length < UDP_PAD_LENGTH) {
        // The caller's bytes stay as they are on this path. The result points into pad, so pad has
        // to live until the message has been copied into a ring or queue.
        memset(pad, 0, sizeof pad);
        memcpy(pad, data, static_cast<size_t>(length));
        PoNet_EncryptPacket(command, pad, UDP_PAD_LENGTH, pad);
        *outLength = UDP_PAD_LENGTH;
        return pad;
    }
    // Encrypted in place: the caller's buffer holds the ciphertext afterwards. The same message
    // must therefore not pass through here twice, which is why an already encrypted one travels on
    // as a separate pointer.
    PoNet_EncryptPacket(command, data, length, data);
    return data;
}

// Null data is accepted only together with length 0, an empty message.
bool badMessage(const void* data, int length)
{
    return length < 0 || (length > 0 && !data);
}

// Room for f fragments: f + 1 free slots, so a full ring never holds 2000
// unacknowledged packets (with 1999 of them a one-fragment message waits for
// two free slots); with a threshold, also at most that many unacknowledged.
bool hasRoom(const PACKETBUFFER* ring, int fragments, int threshold)
{
    // Sent but unacknowledged packets are those from nBase up to nNext. The threshold is compared
    // before the new message is added: with a threshold of 100 and 100 unacknowledged, a message
    // of 5 fragments still goes in and makes 105.
    int32_t unacked = ring->nNext.load(std::memory_order_acquire) - ring->nBase.load(std::memory_order_acquire);
    int32_t freeSlots = ring->nSlotCount - unacked;
    return freeSlots > fragments && (threshold <= 0 || unacked <= threshold);
}

// The TCP side only once a client is connected on it; a fallback that is merely listening gives
// null and the caller stays with UDP.
TCPSOCKET* connectedTcp(UDPSOCKET* endpoint)
{
    TCPSOCKET* tcp = endpoint->pTcpSocket.load();
    return tcp && tcp->bConnected.load() == 1 ? tcp : nullptr;
}

// The TCP side is handed the endpoint's own stop flag. On failure pTcpSocket stays null, so
// another attempt is possible.
int openTcpFallback(UDPSOCKET* endpoint, int port)
{
    TCPSOCKET* tcp = initTCPSocket(endpoint->pfnCallback, endpoint->pUser, &endpoint->bStop);
    if (!tcp)
        return -1;
    // Set before listening starts, so the limit is in place before the first client can connect.
    tcp->nAuthTimeout = endpoint->nAuthTimeout.load();
    if (setListenTcp(tcp, port) < 0) {
        releaseTcpSocket(tcp);
        return -1;
    }
    // Published last: other threads read this pointer without a lock and must find a socket that
    // already listens.
    endpoint->pTcpSocket.store(tcp);
    return 0;
}

// Frees memory and synchronisation objects only; the caller has joined the threads and closed the
// sockets before. The handles are tested because creation may have stopped halfway.
void freeEndpoint(UDPSOCKET* endpoint)
{
    releasePacketBuffer(endpoint->pReceiveBuffer);
    releasePacketBuffer(endpoint->pSendBuffer);
    releasePacketBuffer(endpoint->pCommandBuffer);
    if (endpoint->hReceiveEvent)
        PoThread_EventFree(endpoint->hReceiveEvent);
    if (endpoint->hSendEvent)
        PoThread_EventFree(endpoint->hSendEvent);
    if (endpoint->hRoomEvent)
        PoThread_EventFree(endpoint->hRoomEvent);
    if (endpoint->hSendMutex)
        PoThread_MutexFree(endpoint->hSendMutex);
    if (endpoint->hCommandMutex)
        PoThread_MutexFree(endpoint->hCommandMutex);
    if (endpoint->hSendRingMutex)
        PoThread_MutexFree(endpoint->hSendRingMutex);
    delete endpoint;
}

} // namespace

void UDPSocket_SetDefaultProtocolHandler(PONET_PROTOCOL_HANDLER handler)
{
    g_defaultProtocolHandler.store(handler);
}

UDPSOCKET* initUDPSocketEx(PONET_CALLBACK callback, void* user, const char* hubHost, int hubPort, int fragmentSize,
                           int flags)
{
    // A size that is out of range becomes the largest one instead of an error.
    if (fragmentSize <= 0 || fragmentSize > UDP_FRAGMENT_SIZE)
        fragmentSize = UDP_FRAGMENT_SIZE;
    auto* endpoint = new (std::nothrow) UDPSOCKET{};
    if (!endpoint) {
        PoUtils_StrErrorPrint("[initUDPSocket] can't allocate to UDPSOCKET struct.");
        return nullptr;
    }
    // 0 is a valid descriptor number, so the zeroed fields need -1 to mean "none": setListen takes
    // any value from 0 up as already listening.
    endpoint->nListenSocket.store(-1);
    endpoint->nWakeFd = -1;
    endpoint->nSocket = openUdpSocket();
    // Port 0: this socket gets whatever port is free. A fixed server port is opened separately by
    // setListen.
    if (endpoint->nSocket < 0 || bindAny(endpoint->nSocket, 0) < 0) {
        PoUtils_StrErrorPrint("[initUDPSocket] failed to create udp socket.");
        closeSocket(endpoint->nSocket);
        delete endpoint;
        return nullptr;
    }
    // Answers leave from this socket until a client is heard on another; gatePromote stores the
    // one its client used.
    endpoint->nActiveSocket.store(endpoint->nSocket);
    endpoint->hubAddr.sin_family = AF_INET;
    snprintf(endpoint->szHubHost, sizeof endpoint->szHubHost, "%s", hubHost ? hubHost : "");
    endpoint->hubAddr.sin_addr.s_addr = PoNet_GetIPfromDomain(hubHost);
    endpoint->hubAddr.sin_port = htons(static_cast<uint16_t>(hubPort));
    endpoint->peerAddr.sin_family = AF_INET;
    endpoint->peerPrivateAddr.sin_family = AF_INET;
    endpoint->pfnCallback = callback;
    endpoint->pUser = user;
    endpoint->pfnProtocolHandle.store(g_defaultProtocolHandler.load());
    endpoint->nTimeout = UDP_STREAMING_TIMEOUT_MS;
    // Reports are timed from creation. Counted from a tick of 0, the first idle report could be
    // due at once.
    endpoint->nLastReportTick = now();
    endpoint->serverInfo.ipAddress2 = PoNet_GetLocalIpAddress();
    endpoint->serverInfo.port2 = htons(UDP_LAN_PORT);

    endpoint->hSendMutex = PoThread_MutexCreate();
    endpoint->hCommandMutex = PoThread_MutexCreate();
    endpoint->hSendRingMutex = PoThread_MutexCreate();
    endpoint->pReceiveBuffer = initPacketBuffer(UDP_SLOT_COUNT, fragmentSize);
    endpoint->pSendBuffer = initPacketBuffer(UDP_SLOT_COUNT, fragmentSize);
    endpoint->pCommandBuffer = initPacketBuffer(UDP_SLOT_COUNT, fragmentSize);
    endpoint->hSendEvent = PoThread_EventCreate();
    endpoint->hReceiveEvent = PoThread_EventCreate();
    endpoint->hRoomEvent = PoThread_EventCreate();
    endpoint->nWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Everything is created first and checked once: releaseUDPSocket copes with an endpoint of
    // which only some parts exist.
    if (!endpoint->hSendMutex || !endpoint->hCommandMutex || !endpoint->hSendRingMutex ||
        !endpoint->pReceiveBuffer || !endpoint->pSendBuffer || !endpoint->pCommandBuffer || !endpoint->hSendEvent ||
        !endpoint->hReceiveEvent || !endpoint->hRoomEvent || endpoint->nWakeFd < 0) {
        releaseUDPSocket(endpoint);
        return nullptr;
    }
    // Without threads the senders still fill the rings, but nothing empties them unless the caller
    // does the threads' work.
    if (flags & UDP_SOCKET_NO_THREADS)
        return endpoint;
    // Started last, because each thread gets the endpoint at once and relies on its rings, events
    // and wake descriptor.
    endpoint->hSendThread = PoThread_Create(sendThread, endpoint, "UDP Send");
    endpoint->hReceiveThread = PoThread_Create(receiveThread, endpoint, "UDP Receive");
    endpoint->hProcessThread = PoThread_Create(processThread, endpoint, "UDP Process");
    // One or two threads may be running already, so the full release is needed here: it stops and
    // joins them before the memory goes.
    if (!endpoint->hSendThread || !endpoint->hReceiveThread || !endpoint->hProcessThread) {
        releaseUDPSocket(endpoint);
        return nullptr;
    }
    return endpoint;
}

UDPSOCKET* initUDPSocket(PONET_CALLBACK callback, void* user, const char* hubHost, int hubPort, int fragmentSize)
{
    return initUDPSocketEx(callback, user, hubHost, hubPort, fragmentSize, 0);
}

// A port of 0 or less leaves that transport alone. The result is -1 when the UDP port can't be had
// or UDP is listening already; a TCP fallback that fails to open does not change the 1.
int setListen(UDPSOCKET* endpoint, int udpPort, int tcpPort)
{
    if (!endpoint)
        return -1;
    if (udpPort > 0) {
        // Storing a second descriptor would lose the first one, which nobody would then close.
        if (endpoint->nListenSocket.load() >= 0)
            return -1;
        // No SO_REUSEPORT: the server port belongs to this endpoint alone.
        int fd = openUdpSocket();
        if (fd < 0) {
            PoUtils_StrErrorPrint("[setListen] failed to create udp listen socket.");
            return -1;
        }
        if (bindAny(fd, udpPort) < 0) {
            PoNet_ReportNumber("[setListen] failed socket bind at UDP port:%d.", udpPort);
            close(fd);
            return -1;
        }
        // Stored only once bound. The receive thread may be asleep in a poll that doesn't know
        // this socket yet, so it is woken to take it in.
        endpoint->nListenSocket.store(fd);
        wakeReceiver(endpoint);
    }
    if (tcpPort > 0 && !endpoint->pTcpSocket.load())
        openTcpFallback(endpoint, tcpPort);
    return 1;
}

// Returns the port in host byte order, or -1. With withTcp, UDP and TCP end up on the same number
// or the call fails after kEphemeralTries attempts.
int setListenEphemeral(UDPSOCKET* endpoint, int withTcp)
{
    if (!endpoint || endpoint->nListenSocket.load() >= 0)
        return -1;
    for (int attempt = 0; attempt < kEphemeralTries; ++attempt) {
        int fd = openUdpSocket();
        if (fd < 0)
            return -1;
        // The kernel picks the UDP port during the bind; only then is the number known that TCP
        // has to match.
        int port = bindAny(fd, 0) == 0 ? localPort(fd) : 0;
        if (port <= 0) {
            close(fd);
            return -1;
        }
        // The TCP fallback wants the same number; another one is tried when it is taken.
        if (withTcp && openTcpFallback(endpoint, port) < 0) {
            // Given back before the next attempt, so failed tries don't pile up open sockets.
            close(fd);
            continue;
        }
        endpoint->nListenSocket.store(fd);
        wakeReceiver(endpoint);
        return port;
    }
    return -1;
}

namespace {

// Before AUTH a reliable message goes to the client whose message the sink
// is answering on this thread (its origin), already encrypted: 1 queued, 0
// dropped, -1 the endpoint has passed AUTH meanwhile (out then holds the
// encrypted message for the endpoint's own ring).
int queueBeforeAuth(UDPSOCKET* endpoint, unsigned short command, void* data, int length,
                    uint8_t (&pad)[UDP_PAD_LENGTH], const void** out, int* outLength)
{
    // Names the client whose message is being handled on this thread. The gate sets it around each
    // call of the sink, so an answer sent from inside the callback finds its way without an
    // address parameter.
    PONET_ORIGIN origin = PoNet_CurrentOrigin();
    *out = encryptForSending(command, data, length, pad, outLength);
    // A TCP client waiting for AUTH is served by the TCP side, provided the origin belongs to this
    // endpoint's own TCP socket; an origin from elsewhere is dropped.
    if (origin.transport == PONET_VIA_TCP) {
        TCPSOCKET* tcp = endpoint->pTcpSocket.load();
        return tcp && origin.link == tcp ? TcpSocket_SendPending(tcp, origin, command, *out, *outLength) : 0;
    }
    return gateQueue(endpoint, origin, command, *out, *outLength);
}

// Waits (holding the send mutex) for room in the send ring and queues the
// message; out is the message when it has been encrypted already.
int queueReliable(UDPSOCKET* endpoint, unsigned short command, void* data, int length, int threshold,
                  uint8_t (&pad)[UDP_PAD_LENGTH], const void* out, int outLength)
{
    PACKETBUFFER* ring = endpoint->pSendBuffer;
    // The size after encryption, worked out without encrypting: 50 bytes of an encrypted command
    // count as 128. Encryption itself waits until there is room, so a message given up because of
    // a stop leaves the caller's data unchanged.
    int wireLength = out ? outLength
                         : command < PO_NET_COMMAND_PLAIN_FIRST && length > 0 && length < UDP_PAD_LENGTH ? UDP_PAD_LENGTH
                                                                                                       : length;
    int fragments = fragmentsOf(wireLength, ring->nFragmentSize);
    // A message that can never find room is refused instead of waiting forever.
    if (endpoint->bStop.load() != 0 || fragments >= ring->nSlotCount)
        return 0;
    // Blocks for as long as the peer acknowledges nothing; only room or the stop flag ends it.
    // Other reliable senders queue up behind the send mutex meanwhile, which keeps messages in
    // order.
    while (endpoint->bStop.load() == 0 && !hasRoom(ring, fragments, threshold))
        PoNet_WaitEvent(endpoint->hRoomEvent, endpoint->bRoomPending, kRoomWaitMs);
    // The loop ends for either reason, so the stop has to be told apart from room.
    if (endpoint->bStop.load() != 0)
        return 0;
    if (!out)
        out = encryptForSending(command, data, length, pad, &outLength);
    // Held for the insertion alone, never during the wait for room.
    PoThread_MutexLock(endpoint->hSendRingMutex);
    insertDataToSend(ring, command, out, outLength);
    PoThread_MutexUnlock(endpoint->hSendRingMutex);
    return 1;
}

} // namespace

// Three ways out: the connected TCP client, the waiting client's own state before AUTH, or the
// endpoint's send ring. Returns 1 when the message was handed on and 0 when it was dropped. The
// last way may block until there is room.
int sendToQueue(UDPSOCKET* endpoint, unsigned short command, void* data, int length, int threshold)
{
    if (!endpoint || badMessage(data, length))
        return 0;
    uint8_t pad[UDP_PAD_LENGTH];
    int outLength = 0;
    const void* out = nullptr;
    int result;
    PoThread_MutexLock(endpoint->hSendMutex);
    if (TCPSOCKET* tcp = connectedTcp(endpoint)) {
        out = encryptForSending(command, data, length, pad, &outLength);
        sendData(tcp, command, out, outLength, TCP_QUEUE_RELIABLE, threshold);
        result = 1;
    } else if (!beforeAuth(endpoint) ||
               (result = queueBeforeAuth(endpoint, command, data, length, pad, &out, &outLength)) < 0) {
        // Reached without an AUTH limit, after AUTH, or when AUTH was passed during the attempt
        // above. In that last case out already holds the encrypted message and is sent as it is;
        // otherwise it is null and queueReliable encrypts.
        result = queueReliable(endpoint, command, data, length, threshold, pad, out, outLength);
    }
    PoThread_MutexUnlock(endpoint->hSendMutex);
    if (result == 1)
        PoNet_WakeEvent(endpoint->hSendEvent, endpoint->bSendPending);
    return result;
}

// Returns 1 in every case, also for a bad message or one that was dropped: the result says nothing
// about delivery.
int sendUrgent(UDPSOCKET* endpoint, unsigned short command, void* data, int length)
{
    if (!endpoint || badMessage(data, length))
        return 1;
    uint8_t pad[UDP_PAD_LENGTH];
    int outLength = 0;
    // Urgent senders take only the short command lock: they never wait
    // behind a reliable sender that waits for room.
    PoThread_MutexLock(endpoint->hCommandMutex);
    if (TCPSOCKET* tcp = connectedTcp(endpoint)) {
        const void* out = encryptForSending(command, data, length, pad, &outLength);
        sendData(tcp, command, out, outLength, TCP_QUEUE_URGENT, 0);
    } else if (endpoint->bStop.load() == 0 && !beforeAuth(endpoint)) {
        // Before AUTH nobody is sent anything urgent.
        const void* out = encryptForSending(command, data, length, pad, &outLength);
        // Longer than one pool block, or no room: dropped.
        insertUrgentDataToSend(endpoint->pCommandBuffer, command, out, outLength);
    }
    PoThread_MutexUnlock(endpoint->hCommandMutex);
    PoNet_WakeEvent(endpoint->hSendEvent, endpoint->bSendPending);
    return 1;
}

// Waits until at most threshold packets are unacknowledged; with 0, until the peer has confirmed
// everything. Returns 0 when that is reached or the endpoint was stopped before the call, and 1 on
// a timeout or a stop during the wait.
int flushQueue(UDPSOCKET* endpoint, unsigned timeoutMs, int threshold)
{
    if (!endpoint)
        return 1;
    if (TCPSOCKET* tcp = connectedTcp(endpoint))
        return flushQueueTCP(tcp, timeoutMs, threshold);
    PACKETBUFFER* ring = endpoint->pSendBuffer;
    auto settled = [ring, threshold] {
        return ring->nNext.load(std::memory_order_acquire) - ring->nBase.load(std::memory_order_acquire) <=
               threshold;
    };
    if (endpoint->bStop.load() != 0 || settled())
        return 0;
    uint32_t start = now();
    int result = 1;
    // Keeps sendToQueue from adding packets, so the backlog can drain. Reliable senders are held
    // up for as long as this waits, timeoutMs at worst; urgent ones use another mutex and go on.
    PoThread_MutexLock(endpoint->hSendMutex);
    for (;;) {
        if (settled()) {
            result = 0;
            break;
        }
        // The tick difference is signed, so the limit is widened to a signed 64-bit value;
        // compared as unsigned, a negative difference would look like a huge one.
        if (endpoint->bStop.load() != 0 || PoClock_TickDiff(now(), start) >= static_cast<int64_t>(timeoutMs))
            break;
        PoTime_Delay(kFlushStepMs);
    }
    PoThread_MutexUnlock(endpoint->hSendMutex);
    return result;
}

// 0 not connected, 1 connected, 2 for the one call that first notices a TCP connection.
int isConnected(UDPSOCKET* endpoint)
{
    if (!endpoint)
        return 0;
    if (endpoint->nLastReceiveTick.load() != 0)
        return 1;
    TCPSOCKET* tcp = endpoint->pTcpSocket.load();
    if (beforeAuth(endpoint)) {
        // The client whose message the sink answers on this thread.
        PONET_ORIGIN origin = PoNet_CurrentOrigin();
        if (origin.transport == PONET_VIA_TCP ? tcp && origin.link == tcp && TcpSocket_HoldsPending(tcp, origin)
                                              : gateServes(endpoint, origin))
            return 1;
    }
    if (!tcp || tcp->bConnected.load() != 1)
        return 0;
    // Only the caller that changes 0 into a tick gets 2; others arriving at the same moment get 1.
    // heardTick keeps a real tick of 0 from being stored as "not heard", which would report the
    // connection as new again.
    uint32_t expected = 0;
    return endpoint->nLastReceiveTick.compare_exchange_strong(expected, heardTick(now())) ? 2 : 1;
}

// In network byte order, from TCP when a client is connected there, otherwise the UDP peer.
uint32_t getClientAddr(UDPSOCKET* endpoint)
{
    if (!endpoint)
        return 0;
    if (TCPSOCKET* tcp = connectedTcp(endpoint))
        return tcp->clientAddr.sin_addr.s_addr;
    sockaddr_in peer;
    UDPSocket_GetPeerAddr(endpoint, &peer);
    return peer.sin_addr.s_addr;
}

// Stops without waiting: nothing is joined or freed, so the endpoint still has to go through
// releaseUDPSocket.
void disableUDPSocket(UDPSOCKET* endpoint)
{
    if (!endpoint)
        return;
    if (TCPSOCKET* tcp = endpoint->pTcpSocket.load())
        disableTcpSocket(tcp);
    endpoint->bStop.store(1);
    wakeAll(endpoint);
}

// Drops a TCP fallback that nobody uses once the peer has been heard. A connected TCP client keeps
// its socket.
void releaseTCPSocketIfUDPConnected(UDPSOCKET* endpoint)
{
    if (!endpoint || endpoint->nLastReceiveTick.load() == 0)
        return;
    TCPSOCKET* tcp = endpoint->pTcpSocket.load();
    if (!tcp || tcp->bConnected.load() == 1)
        return;
    // sendToQueue uses the TCP pointer under this mutex, so the exchange can't fall in the middle
    // of one of its sends.
    PoThread_MutexLock(endpoint->hSendMutex);
    // When two threads get here with the same pointer, one wins the exchange and the other leaves,
    // so the socket is stopped and retired once.
    bool mine = endpoint->pTcpSocket.compare_exchange_strong(tcp, nullptr);
    PoThread_MutexUnlock(endpoint->hSendMutex);
    if (!mine)
        return;
    // Other threads may still hold the pointer for a moment: the record is
    // kept, stopped, until the endpoint goes.
    stopTcpSocket(tcp);
    endpoint->pRetiredTcpSocket = tcp;
}

// Returns 1 when the client named by origin holds the endpoint, 0 when it is unknown here or was
// beaten to it. The origin's link has to be this very endpoint or its TCP socket.
int UDPSocket_Authenticate(UDPSOCKET* endpoint, const PONET_ORIGIN* origin)
{
    if (!endpoint || !origin)
        return 0;
    TCPSOCKET* tcp = endpoint->pTcpSocket.load();
    bool gated = endpoint->bGated.load() != 0;
    if (origin->transport == PONET_VIA_UDP) {
        if (origin->link != endpoint)
            return 0;
        if (gated)
            return gatePromote(endpoint, *origin);
        // No TCP client can be taken on after this; one taken on before has
        // stopped the UDP side.
        if (tcp && !TcpSocket_Refuse(tcp))
            return 0;
        sockaddr_in peer;
        UDPSocket_GetPeerAddr(endpoint, &peer);
        // Without an AUTH limit there is no state per client, so the origin has to match the
        // current peer. The port counts too: two clients behind one router share the address and
        // differ only there.
        if (endpoint->bStop.load() != 0 || peer.sin_addr.s_addr != origin->address || peer.sin_port != origin->port)
            return 0;
        endpoint->nAuthenticated.store(PONET_VIA_UDP);
        return 1;
    }
    if (origin->transport == PONET_VIA_TCP) {
        if (!tcp || origin->link != tcp)
            return 0;
        // Excludes a UDP client passing at the same time.
        std::lock_guard<std::mutex> lock(endpoint->gateLock);
        // The UDP mark is tested first, so the TCP side is not asked to accept a client once UDP
        // has won. gatePromote sets its mark under the same lock.
        if (endpoint->nAuthenticated.load() == PONET_VIA_UDP || !TcpSocket_Authenticate(tcp, *origin))
            return 0;
        // From here beforeAuth is false and the gate's functions decline their work; the threads
        // are woken to notice it.
        endpoint->nAuthenticated.store(PONET_VIA_TCP, std::memory_order_release);
        wakeAll(endpoint);
        return 1;
    }
    return 0;
}

void UDPSocket_SetAuthTimeout(UDPSOCKET* endpoint, int ms)
{
    if (!endpoint)
        return;
    // The limit is stored before the flag, so a thread that sees the endpoint gated also finds the
    // limit; a limit of 0 would let no state expire.
    endpoint->nAuthTimeout.store(ms > 0 ? ms : 0);
    endpoint->bGated.store(ms > 0 ? 1 : 0);
    // Covers a fallback that is open already; one opened later copies the value in
    // openTcpFallback.
    if (TCPSOCKET* tcp = endpoint->pTcpSocket.load())
        tcp->nAuthTimeout = ms > 0 ? ms : 0;
}

// The order matters: raise the flags, wake and join the threads, wait for hub jobs and senders,
// and only then free what they all use. It also takes an endpoint whose creation failed halfway.
void releaseUDPSocket(UDPSOCKET* endpoint)
{
    if (!endpoint)
        return;
    // Set before nHubJobs is read below, while UDPSocket_BeginHubJob counts itself before it reads
    // this flag. Whichever comes first, either the job sees the release and withdraws or the
    // release sees the job and waits.
    endpoint->bReleasing.store(1);
    endpoint->bStop.store(1);
    if (TCPSOCKET* tcp = endpoint->pTcpSocket.load())
        disableTcpSocket(tcp);
    int listen = endpoint->nListenSocket.load();
    shutdownSocket(endpoint->nSocket);
    shutdownSocket(listen);
    // Creation may have failed before the events existed; then no thread was started and there is
    // nobody to wake.
    if (endpoint->hReceiveEvent && endpoint->hSendEvent && endpoint->hRoomEvent)
        wakeAll(endpoint);
    PoNet_JoinThread(endpoint->hSendThread);
    PoNet_JoinThread(endpoint->hReceiveThread);
    _PO_THREAD* registerThread = endpoint->hRegisterThread.exchange(nullptr);
    PoNet_JoinThread(registerThread);
    PoNet_JoinThread(endpoint->hProcessThread);
    while (endpoint->nHubJobs.load() > 0)
        PoTime_Delay(kFlushStepMs);
    // A sender still inside its critical section leaves it before anything goes.
    for (_PO_THREAD_MUTEX* mutex : {endpoint->hSendMutex, endpoint->hCommandMutex}) {
        if (mutex) {
            // Taking and leaving the mutex is only a way to wait. The stop flag is already set, so
            // a sender waiting for room or a flush in progress gives up within about one step.
            PoThread_MutexLock(mutex);
            PoThread_MutexUnlock(mutex);
        }
    }
    // After the joins, since the endpoint's threads may use the TCP socket up to their end.
    if (TCPSOCKET* tcp = endpoint->pTcpSocket.exchange(nullptr))
        releaseTcpSocket(tcp);
    if (endpoint->pRetiredTcpSocket)
        releaseTcpSocket(endpoint->pRetiredTcpSocket);
    endpoint->pRetiredTcpSocket = nullptr;
    // Needs the endpoint's gateLock, so it has to come before the endpoint itself is freed.
    gateRelease(endpoint);
    closeSocket(endpoint->nSocket);
    closeSocket(listen);
    closeSocket(endpoint->nWakeFd);
    freeEndpoint(endpoint);
}

void UDPSocket_SetProtocolHandler(UDPSOCKET* endpoint, PONET_PROTOCOL_HANDLER handler)
{
    if (endpoint)
        endpoint->pfnProtocolHandle.store(handler);
}

namespace {

// Copies under the lock, so address and port come from the same update. field refers into the
// endpoint, hence the callers test for null before they name it; without an endpoint, out is left
// unchanged.
void getAddr(UDPSOCKET* endpoint, const sockaddr_in& field, sockaddr_in* out)
{
    if (!endpoint || !out)
        return;
    std::lock_guard<std::mutex> lock(endpoint->addrLock);
    *out = field;
}

// Takes over address and port only; the family is AF_INET whatever the caller filled in.
void setAddr(UDPSOCKET* endpoint, sockaddr_in& field, const sockaddr_in* addr)
{
    if (!endpoint || !addr)
        return;
    std::lock_guard<std::mutex> lock(endpoint->addrLock);
    field.sin_family = AF_INET;
    field.sin_addr = addr->sin_addr;
    field.sin_port = addr->sin_port;
}

} // namespace

void UDPSocket_GetPeerAddr(UDPSOCKET* endpoint, sockaddr_in* out)
{
    if (endpoint)
        getAddr(endpoint, endpoint->peerAddr, out);
}

void UDPSocket_SetPeerAddr(UDPSOCKET* endpoint, const sockaddr_in* addr)
{
    if (!endpoint || !addr)
        return;
    // The test and the write share one lock with gatePromote, which sets peer and mark together,
    // so a late ping can't slip in between. setAddr can't be used here: it takes the same
    // non-recursive mutex.
    std::lock_guard<std::mutex> lock(endpoint->addrLock);
    // Once a client has passed AUTH on an endpoint with an AUTH limit, the
    // peer is that client for good.
    if (endpoint->bGated.load() != 0 && endpoint->nAuthenticated.load() != 0)
        return;
    endpoint->peerAddr.sin_family = AF_INET;
    endpoint->peerAddr.sin_addr = addr->sin_addr;
    endpoint->peerAddr.sin_port = addr->sin_port;
}

void UDPSocket_GetPeerPrivateAddr(UDPSOCKET* endpoint, sockaddr_in* out)
{
    if (endpoint)
        getAddr(endpoint, endpoint->peerPrivateAddr, out);
}

void UDPSocket_SetPeerPrivateAddr(UDPSOCKET* endpoint, const sockaddr_in* addr)
{
    if (endpoint)
        setAddr(endpoint, endpoint->peerPrivateAddr, addr);
}

void UDPSocket_GetHubAddr(UDPSOCKET* endpoint, sockaddr_in* out)
{
    if (endpoint)
        getAddr(endpoint, endpoint->hubAddr, out);
}

// Points into the endpoint and is valid only as long as that lives.
const char* UDPSocket_GetHubHost(const UDPSOCKET* endpoint)
{
    return endpoint ? endpoint->szHubHost : "";
}

void UDPSocket_SetHubAddr(UDPSOCKET* endpoint, const sockaddr_in* addr)
{
    if (endpoint)
        setAddr(endpoint, endpoint->hubAddr, addr);
}

int UDPSocket_MarkPeerHeard(UDPSOCKET* endpoint)
{
    if (!endpoint)
        return 0;
    if (beforeAuth(endpoint)) {
        // Before AUTH the peer is heard for its own state only.
        bool before = gatePeerHeard(endpoint);
        gateMarkPeerHeard(endpoint);
        return before ? 0 : 1;
    }
    // Reads the old value and stores the new one in a single step, so of several threads only one
    // is told that the peer was heard for the first time.
    uint32_t before = endpoint->nLastReceiveTick.exchange(heardTick(now()));
    wakeAll(endpoint);
    return before == 0 ? 1 : 0;
}

int UDPSocket_IsPeerHeard(UDPSOCKET* endpoint)
{
    if (endpoint && beforeAuth(endpoint))
        return gatePeerHeard(endpoint) ? 1 : 0;
    return endpoint && endpoint->nLastReceiveTick.load() != 0 ? 1 : 0;
}

// After a 1 the endpoint stays alive until the matching UDPSocket_EndHubJob, because the release
// waits for the count to reach 0. After a 0 the job must not run and no end call is due.
int UDPSocket_BeginHubJob(UDPSOCKET* endpoint)
{
    if (!endpoint)
        return 0;
    endpoint->nHubJobs.fetch_add(1);
    if (endpoint->bReleasing.load() != 0) {
        endpoint->nHubJobs.fetch_sub(1);
        return 0;
    }
    return 1;
}

void UDPSocket_EndHubJob(UDPSOCKET* endpoint)
{
    if (endpoint)
        endpoint->nHubJobs.fetch_sub(1);
}

// The port of the socket bound at creation, not the server port.
int UDPSocket_GetLocalPort(UDPSOCKET* endpoint)
{
    return endpoint ? localPort(endpoint->nSocket) : 0;
}

// 0 until a listen call has succeeded, as the descriptor is -1 until then.
int UDPSocket_GetListenPort(UDPSOCKET* endpoint)
{
    return endpoint ? localPort(endpoint->nListenSocket.load()) : 0;
}
