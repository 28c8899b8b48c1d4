// The endpoint's three threads: "UDP Receive" reads datagrams, applies the
// peer's reports and stores fragments; "UDP Process" sends the reports and
// delivers complete messages; "UDP Send" transmits reports, urgent packets
// and data.
#include "PoNet_UdpInternal.h"

#include "PoNetCommand.h"
#include "PoNet_Utils.h"
#include "PoUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace udpsocket {

namespace {

constexpr int kPollMs = 500;
constexpr int kReadBatch = 64;
constexpr int kProcessWaitMs = 50;
constexpr int kIdleWaitMs = 100;
constexpr int kSendWaitMs = 50;
// A reported packet becomes eligible 21 ms after the report that marked it.
constexpr int kResendDelayMs = 21;
// Room for the longest datagram the send thread builds: a header and one pool block.
constexpr int kDatagramSize = 2048;

uint32_t readLE32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void deliverUrgent(UDPSOCKET* endpoint, const PACKET_HEADER& header, const uint8_t* datagram, int length)
{
    int total = header.nTotalLength;
    // Only what arrived is handed on; a claim beyond it drops the packet.
    if (total < 0 || total > length - PACKET_HEADER_SIZE)
        return;
    // The sink may decrypt 128 bytes in place: give it a zero-filled copy.
    uint8_t payload[UDP_RECEIVE_BUFFER + UDP_PAD_LENGTH];
    memcpy(payload, datagram + PACKET_HEADER_SIZE, static_cast<size_t>(total));
    memset(payload + total, 0, sizeof payload - static_cast<size_t>(total));
    if (endpoint->pfnCallback) {
        PoNetOriginScope scope(peerOrigin(endpoint));
        endpoint->pfnCallback(header.wCommand, payload, total, endpoint->pUser);
    }
}

void handleTransport(UDPSOCKET* endpoint, const PACKET_HEADER& header, uint8_t* datagram, int length)
{
    uint32_t word = static_cast<uint32_t>(header.wType) | static_cast<uint32_t>(header.wCommand) << 16;
    if (word == PACKET_TYPE_ACK) {
        int applied = ProcessMissedPacket(endpoint->pSendBuffer, datagram, length);
        if (applied >= 0)
            endpoint->nLastReportReceivedTick.store(now(), std::memory_order_relaxed);
        if (applied > 0) {
            endpoint->nResendDueTick.store(now() + kResendDelayMs, std::memory_order_relaxed);
            PoNet_WakeEvent(endpoint->hRoomEvent, endpoint->bRoomPending);
            PoNet_WakeEvent(endpoint->hSendEvent, endpoint->bSendPending);
        }
    } else if (header.wType == PACKET_TYPE_URGENT) {
        deliverUrgent(endpoint, header, datagram, length);
    } else if (header.wType == PACKET_TYPE_DATA) {
        PACKETBUFFER* ring = endpoint->pReceiveBuffer;
        // The process thread is woken when it has something to do: a message
        // is complete, the first fragment since its report came (its wait then
        // ends when the report is due), or a fragment was out of range. Not
        // for every fragment, which would cost a thread switch each.
        bool wake = true;
        if (isSequenceInRange(ring, header.nSequence)) {
            bool first = endpoint->nReceivedSinceReport.fetch_add(1, std::memory_order_relaxed) == 0;
            insertDataToRead(ring, datagram, length);
            wake = first || getSizeOfPacketToProcess(ring) >= 0;
        }
        if (wake)
            PoNet_WakeEvent(endpoint->hReceiveEvent, endpoint->bReceivePending);
    }
}

// Datagrams that are not transport packets: hole punching and the hub.
// Before AUTH on an endpoint with an AUTH limit a ping is taken only from
// a client that holds a state or may be given one; the peer is then only
// where hole punching answers go.
void handleOther(UDPSOCKET* endpoint, int fd, uint8_t* datagram, int length, const sockaddr_in* from)
{
    uint32_t word = length >= 4 ? readLE32(datagram) : 0;
    bool gated = endpoint->bGated.load() != 0;
    if (length >= 4 && word == HOLEPUNCHING_PING) {
        if (g_bIsStreaming.load() == 1)
            return;
        if (gated && !gateAdmit(endpoint, fd, from, length))
            return;
        UDPSocket_SetPeerAddr(endpoint, from);
        if (!gated)
            endpoint->nActiveSocket.store(fd, std::memory_order_relaxed);
    } else if (length >= 4 && word == HOLEPUNCHING_PONG) {
        // A hole-punching reply counts only from the recorded peer.
        sockaddr_in peer;
        UDPSocket_GetPeerAddr(endpoint, &peer);
        if (!sameAddress(peer, *from))
            return;
        if (beforeAuth(endpoint) && !gateAdmit(endpoint, fd, from, length))
            return;
    } else {
        sockaddr_in hub;
        UDPSocket_GetHubAddr(endpoint, &hub);
        // Hub packets count only from the hub's address and port.
        if (hub.sin_addr.s_addr == 0 || !sameAddress(hub, *from))
            return;
    }
    if (PONET_PROTOCOL_HANDLER handler = endpoint->pfnProtocolHandle.load())
        handler(endpoint, reinterpret_cast<char*>(datagram), length, 0);
}

bool sendDatagram(UDPSOCKET* endpoint, const uint8_t* data, int length, const sockaddr_in& peer)
{
    int fd = endpoint->nActiveSocket.load(std::memory_order_relaxed);
    ssize_t sent = sendto(fd, data, static_cast<size_t>(length), 0, reinterpret_cast<const sockaddr*>(&peer),
                          sizeof peer);
    if (sent == length)
        return true;
    PoUtils_StrErrorPrint("[UdpSendThread] send error.");
    return false;
}

// A send-ring slot is read and marked under the ring's lock, and only while
// it still holds the sequence picked: an acknowledged slot may be refilled
// by a sender at any time.
bool sendDataSlot(UDPSOCKET* endpoint, PACKETINFO* slot, const sockaddr_in& peer)
{
    uint8_t datagram[kDatagramSize];
    PoThread_MutexLock(endpoint->hSendRingMutex);
    int32_t sequence = slot->nSequence.load(std::memory_order_acquire);
    int length = PacketInfo_Serialize(slot, datagram, sizeof datagram);
    PoThread_MutexUnlock(endpoint->hSendRingMutex);
    if (length < 0)
        return false;
    bool ok = sendDatagram(endpoint, datagram, length, peer);
    PoThread_MutexLock(endpoint->hSendRingMutex);
    if (slot->nSequence.load(std::memory_order_acquire) == sequence) {
        if (ok)
            setSendPacket(slot);
        else
            slot->bDone.store(0, std::memory_order_release);
    }
    PoThread_MutexUnlock(endpoint->hSendRingMutex);
    return ok;
}

// Sends everything due: reports and urgent packets first, then data within
// the window. Returns when nothing is left or a send failed.
void sendPending(UDPSOCKET* endpoint)
{
    uint8_t datagram[kDatagramSize];
    while (endpoint->bStop.load() == 0) {
        sockaddr_in peer;
        UDPSocket_GetPeerAddr(endpoint, &peer);
        if (peer.sin_port == 0)
            return;  // nobody to send to yet: the packets wait
        if (PACKETINFO* command = getCommandPacket(endpoint->pCommandBuffer)) {
            int length = PacketInfo_Serialize(command, datagram, sizeof datagram);
            if (length < 0)
                continue;
            if (!sendDatagram(endpoint, datagram, length, peer))
                return;  // a command packet has left its queue: it is not repeated
            setSendPacket(command);
            continue;
        }
        PACKETINFO* slot = getPacketToSendWithin(endpoint->pSendBuffer, UDP_SEND_WINDOW);
        if (!slot || !sendDataSlot(endpoint, slot, peer))
            return;
    }
}

// The tail rule on the sender's own clock (see tailProbeSlots).
void probeTail(UDPSOCKET* endpoint)
{
    sockaddr_in peer;
    UDPSocket_GetPeerAddr(endpoint, &peer);
    if (peer.sin_port == 0)
        return;
    PACKETINFO* slots[2];
    int n = tailProbeSlots(endpoint->pSendBuffer, now(),
                           endpoint->nLastReportReceivedTick.load(std::memory_order_relaxed), &endpoint->nLastProbeTick,
                           slots);
    for (int i = 0; i < n; ++i)
        sendDataSlot(endpoint, slots[i], peer);
}

// Up to 50 ms; while fragments wait for their report, only until it is due.
int processWaitMs(UDPSOCKET* endpoint)
{
    return reportWaitMs(now(), endpoint->nLastReportTick, endpoint->nReceivedSinceReport.load(std::memory_order_relaxed),
                        kProcessWaitMs);
}

} // namespace

bool isSessionEnd(int command)
{
    return command == STREAMING_END || command == STREAMING_TIMEOUT || command == SESSIONLOGOUT;
}

// The peer reports only after a fragment arrives, or once a second while
// idle: when the newest packets, or the report answering them, are lost, the
// sender would wait for that idle report (a second per loss). So while
// packets are unacknowledged and no report came for 100 ms, the newest and
// the oldest unacknowledged packet go again (at most every 100 ms); their
// arrival makes the peer report at once.
int tailProbeSlots(PACKETBUFFER* ring, uint32_t tick, uint32_t lastReport, uint32_t* lastProbe, PACKETINFO* out[2])
{
    int32_t base = ring->nBase.load(std::memory_order_acquire);
    if (ring->nNext.load(std::memory_order_acquire) == base || PoClock_TickDiff(tick, lastReport) <= UDP_PROBE_MS ||
        PoClock_TickDiff(tick, *lastProbe) <= UDP_PROBE_MS)
        return 0;
    *lastProbe = tick;
    // The newest packet tells the peer how far the data goes; the oldest
    // unacknowledged one is what its last report said it lacks first.
    int32_t mark = ring->nMark.load(std::memory_order_acquire);
    int n = 0;
    for (int32_t sequence : {mark, base}) {
        PACKETINFO* slot = &ring->pSlots[static_cast<uint32_t>(sequence) % static_cast<uint32_t>(ring->nSlotCount)];
        if (slot->nSequence.load(std::memory_order_acquire) == sequence && slot->bDone.load(std::memory_order_acquire) == 1 &&
            PoClock_TickDiff(tick, static_cast<uint32_t>(slot->nSendTick.load(std::memory_order_relaxed))) > UDP_PROBE_MS)
            out[n++] = slot;
        if (mark == base)
            break;
    }
    return n;
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

PONET_ORIGIN udpOrigin(UDPSOCKET* endpoint, const sockaddr_in& addr)
{
    PONET_ORIGIN origin;
    origin.link = endpoint;
    origin.transport = PONET_VIA_UDP;
    origin.address = addr.sin_addr.s_addr;
    origin.port = addr.sin_port;
    return origin;
}

PONET_ORIGIN peerOrigin(UDPSOCKET* endpoint)
{
    sockaddr_in peer;
    UDPSocket_GetPeerAddr(endpoint, &peer);
    return udpOrigin(endpoint, peer);
}

void notePeerHeard(UDPSOCKET* endpoint)
{
    endpoint->nLastReceiveTick.store(heardTick(now()));
}

namespace {

// Ends the endpoint with STREAMING_TIMEOUT to the sink (once).
void endByTimeout(UDPSOCKET* endpoint)
{
    bool first = endpoint->bStop.exchange(1) == 0;
    wakeAll(endpoint);
    if (first && endpoint->pfnCallback) {
        PoNetOriginScope scope(peerOrigin(endpoint));
        endpoint->pfnCallback(STREAMING_TIMEOUT, nullptr, 0, endpoint->pUser);
    }
}

} // namespace

void wakeReceiver(UDPSOCKET* endpoint)
{
    if (endpoint->nWakeFd >= 0) {
        uint64_t one = 1;
        ssize_t ignored = write(endpoint->nWakeFd, &one, sizeof one);
        (void)ignored;
    }
}

void wakeAll(UDPSOCKET* endpoint)
{
    wakeReceiver(endpoint);
    PoNet_WakeEvent(endpoint->hReceiveEvent, endpoint->bReceivePending);
    PoNet_WakeEvent(endpoint->hSendEvent, endpoint->bSendPending);
    PoNet_WakeEvent(endpoint->hRoomEvent, endpoint->bRoomPending);
}

bool isLive(UDPSOCKET* endpoint)
{
    if (endpoint->nLastReceiveTick.load() != 0)
        return true;
    TCPSOCKET* tcp = endpoint->pTcpSocket.load();
    return tcp && tcp->bConnected.load() == 1;
}

void receiveThread(void* arg)
{
    auto* endpoint = static_cast<UDPSOCKET*>(arg);
    uint8_t datagram[UDP_RECEIVE_BUFFER];
    while (endpoint->bStop.load() == 0) {
        pollfd fds[3] = {};
        int count = 0;
        fds[count++] = {endpoint->nSocket, POLLIN, 0};
        int listen = endpoint->nListenSocket.load();
        int listenIndex = -1;
        if (listen >= 0) {
            listenIndex = count;
            fds[count++] = {listen, POLLIN, 0};
        }
        int wakeIndex = count;
        fds[count++] = {endpoint->nWakeFd, POLLIN, 0};
        int ready = poll(fds, static_cast<nfds_t>(count), kPollMs);
        if (endpoint->bStop.load() != 0)
            break;
        if (ready <= 0)
            continue;
        if (fds[wakeIndex].revents) {
            uint64_t value;
            ssize_t ignored = read(endpoint->nWakeFd, &value, sizeof value);
            (void)ignored;
        }
        // Drain what is waiting, the listening socket first, a bounded batch each.
        int sockets[2] = {listenIndex >= 0 && fds[listenIndex].revents ? listen : -1,
                          fds[0].revents ? endpoint->nSocket : -1};
        for (int fd : sockets) {
            for (int n = 0; fd >= 0 && n < kReadBatch && endpoint->bStop.load() == 0; ++n) {
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                ssize_t got = recvfrom(fd, datagram, sizeof datagram, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (got < 0) {
                    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                        PoUtils_StrErrorPrint("[receiveThread] receive error.");
                    break;
                }
                if (got == 0)
                    break;
                if (from.sin_family == AF_INET)
                    UDPSocket_HandleDatagram(endpoint, fd, datagram, static_cast<int>(got), &from);
            }
        }
    }
}

void processThread(void* arg)
{
    auto* endpoint = static_cast<UDPSOCKET*>(arg);
    int size = 512;
    auto* buffer = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
    int gateWait = kProcessWaitMs;
    while (buffer && endpoint->bStop.load() == 0) {
        if (beforeAuth(endpoint)) {
            PoNet_WaitEvent(endpoint->hReceiveEvent, endpoint->bReceivePending, gateWait);
            if (endpoint->bStop.load() != 0)
                break;
            gateWait = gateProcess(endpoint, &buffer, &size);
            continue;
        }
        if (!isLive(endpoint)) {
            PoNet_WaitEvent(endpoint->hReceiveEvent, endpoint->bReceivePending, kIdleWaitMs);
            continue;
        }
        int timedOut = PoNet_WaitEvent(endpoint->hReceiveEvent, endpoint->bReceivePending, processWaitMs(endpoint));
        if (endpoint->bStop.load() != 0)
            break;
        if (timedOut) {
            TCPSOCKET* tcp = endpoint->pTcpSocket.load();
            if (tcp && tcp->bConnected.load() == 1)
                continue;  // the session runs over TCP: no reports, delivery or time-out here
            uint32_t last = endpoint->nLastReceiveTick.load();
            // Signed distance: a tick stored by the receive thread after this
            // thread read the clock gives a negative value, not a huge one.
            if (last != 0 && PoClock_TickDiff(now(), last) > endpoint->nTimeout) {
                endByTimeout(endpoint);
                break;
            }
        }
        if (UDPSocket_ProcessStep(endpoint, &buffer, &size))
            break;
    }
    free(buffer);
}

void sendThread(void* arg)
{
    auto* endpoint = static_cast<UDPSOCKET*>(arg);
    int waitMs = kSendWaitMs;
    while (endpoint->bStop.load() == 0) {
        PoNet_WaitEvent(endpoint->hSendEvent, endpoint->bSendPending, waitMs);
        if (endpoint->bStop.load() != 0)
            break;
        if (beforeAuth(endpoint)) {
            gateSend(endpoint);
            waitMs = kSendWaitMs;
            if (beforeAuth(endpoint))
                continue;
        }
        sendPending(endpoint);
        probeTail(endpoint);
        // Resends marked by the latest report fall due shortly: wake for them.
        int32_t left = PoClock_TickDiff(endpoint->nResendDueTick.load(std::memory_order_relaxed), now());
        waitMs = left > 0 && left < kSendWaitMs ? left + 1 : kSendWaitMs;
    }
}

} // namespace udpsocket

using namespace udpsocket;

void UDPSocket_HandleDatagram(UDPSOCKET* endpoint, int fd, uint8_t* datagram, int length, const sockaddr_in* from)
{
    if (!endpoint || !datagram || !from || length <= 0)
        return;
    // The socket read takes at most this much; a longer buffer is cut the same way.
    length = std::min(length, UDP_RECEIVE_BUFFER);
    PACKET_HEADER header;
    bool transport = PacketHeader_Read(datagram, length, &header) == 0 && header.wType >= 1 && header.wType <= 7;
    if (!transport) {
        handleOther(endpoint, fd, datagram, length, from);
        return;
    }
    if (beforeAuth(endpoint) && gateReceive(endpoint, fd, header, datagram, length, from))
        return;
    sockaddr_in peer;
    UDPSocket_GetPeerAddr(endpoint, &peer);
    if (peer.sin_port == 0 || !sameAddress(peer, *from))
        return;
    // Answers leave from the socket on which the peer is heard.
    endpoint->nActiveSocket.store(fd, std::memory_order_relaxed);
    notePeerHeard(endpoint);
    handleTransport(endpoint, header, datagram, length);
}

void SendPacketAck(UDPSOCKET* endpoint)
{
    if (!endpoint)
        return;
    uint32_t tick = now();
    if (!reportDue(tick, endpoint->nLastReportTick, endpoint->nReceivedSinceReport.load(std::memory_order_relaxed)))
        return;
    endpoint->nLastReportTick = tick;
    endpoint->nReceivedSinceReport.store(0, std::memory_order_relaxed);
    PoThread_MutexLock(endpoint->hCommandMutex);
    CalcMissedPacket(endpoint->pCommandBuffer, endpoint->pReceiveBuffer);
    PoThread_MutexUnlock(endpoint->hCommandMutex);
    PoNet_WakeEvent(endpoint->hSendEvent, endpoint->bSendPending);
}

int UDPSocket_ProcessStep(UDPSOCKET* endpoint, uint8_t** buffer, int* bufferSize)
{
    if (!endpoint || !buffer || !*buffer || !bufferSize)
        return 1;
    if (beforeAuth(endpoint)) {
        gateProcess(endpoint, buffer, bufferSize);
        if (beforeAuth(endpoint) || endpoint->bStop.load() != 0)
            return endpoint->bStop.load() != 0 ? 1 : 0;
    }
    SendPacketAck(endpoint);
    PoNetOriginScope scope(peerOrigin(endpoint));
    while (endpoint->bStop.load() == 0) {
        int total = getSizeOfPacketToProcess(endpoint->pReceiveBuffer);
        if (total < 0)
            return 0;
        if (total > *bufferSize) {
            int grown = total > INT32_MAX / 2 ? total : 2 * total;
            auto* bigger = static_cast<uint8_t*>(realloc(*buffer, static_cast<size_t>(grown)));
            if (bigger) {
                *buffer = bigger;
                *bufferSize = grown;
            }
        }
        int command = getPacketData(endpoint->pReceiveBuffer, *buffer, *bufferSize);
        if (command < 0)
            return 0;
        if (total > *bufferSize)
            continue;  // no memory for it: the message is lost, the stream goes on
        if (endpoint->pfnCallback)
            endpoint->pfnCallback(static_cast<unsigned short>(command), *buffer, total, endpoint->pUser);
        if (isSessionEnd(command)) {
            endpoint->bStop.store(1);
            wakeAll(endpoint);
            if (endpoint->pfnCallback)
                endpoint->pfnCallback(static_cast<unsigned short>(command), nullptr, 0, endpoint->pUser);
            return 1;
        }
    }
    return 1;
}
