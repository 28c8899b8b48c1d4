// Clients before AUTH on an endpoint with an AUTH limit. Each client that
// pings gets a small transport state of its own: its fragments, reports and
// replies never meet another client's, and its sequences start at 0 whoever
// came before. The endpoint's own rings stay untouched until a client passes
// AUTH; its state is then moved into them and every other one goes. What a
// client is sent before AUTH is bounded by what came from it.
//
// Every state is used under the endpoint's gateLock, by the receive thread
// (admission, fragments, reports), the process thread (limits, reports,
// delivery), the send thread and the senders; the sink is always called
// without it.
#include "PoNet_UdpInternal.h"

#include "PoNetBackoff.h"
#include "PoNetCommand.h"
#include "PoUtils.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <sys/socket.h>

struct UDP_PREAUTH_CLIENT {
    sockaddr_in addr;
    int fd;                          // the socket it is heard on; its answers leave from it
    uint32_t firstTick;              // its first datagram: the AUTH limit runs from here
    uint32_t lastReceiveTick;
    bool heard;                      // a transport packet or a pong came
    bool acknowledged;               // a report of its acknowledged data of ours
    int64_t received;                // bytes of every datagram from it
    int64_t sent;                    // bytes of every datagram to it
    PACKETBUFFER* receive;
    PACKETBUFFER* send;
    PACKETBUFFER* command;           // its reports
    uint32_t lastReportTick;
    int receivedSinceReport;
    uint32_t lastReportReceivedTick;
    uint32_t lastProbeTick;
};

namespace udpsocket {

namespace {

// Messages delivered in one round of the process thread.
constexpr int kDeliverMax = 64;
constexpr int kProcessWaitMs = 50;
constexpr int kDatagramSize = 2048;

sockaddr_in addressOf(const PONET_ORIGIN& origin)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = origin.address;
    a.sin_port = origin.port;
    return a;
}

// Under gateLock.
UDP_PREAUTH_CLIENT** slotOf(UDPSOCKET* endpoint, const sockaddr_in& a)
{
    for (UDP_PREAUTH_CLIENT*& c : endpoint->pPreAuth) {
        if (c && sameAddress(c->addr, a))
            return &c;
    }
    return nullptr;
}

UDP_PREAUTH_CLIENT* find(UDPSOCKET* endpoint, const sockaddr_in& a)
{
    UDP_PREAUTH_CLIENT** slot = slotOf(endpoint, a);
    return slot ? *slot : nullptr;
}

void freeClient(UDP_PREAUTH_CLIENT* c)
{
    if (!c)
        return;
    releasePacketBuffer(c->receive);
    releasePacketBuffer(c->send);
    releasePacketBuffer(c->command);
    delete c;
}

UDP_PREAUTH_CLIENT* newClient(int fragmentSize, int fd, const sockaddr_in& from, uint32_t tick)
{
    auto* c = new (std::nothrow) UDP_PREAUTH_CLIENT{};
    if (!c)
        return nullptr;
    c->receive = initPacketBuffer(UDP_PREAUTH_RECEIVE_SLOTS, fragmentSize);
    c->send = initPacketBuffer(UDP_PREAUTH_SEND_SLOTS, fragmentSize);
    c->command = initPacketBuffer(UDP_PREAUTH_COMMAND_SLOTS, fragmentSize);
    if (!c->receive || !c->send || !c->command) {
        freeClient(c);
        return nullptr;
    }
    c->addr = from;
    c->fd = fd;
    c->firstTick = tick;
    c->lastReceiveTick = tick;
    c->lastReportTick = tick;
    c->lastReportReceivedTick = tick;
    c->lastProbeTick = tick;
    return c;
}

// Sends a datagram to the client within its budget: false when it does not
// fit (nothing sent) or the send failed.
bool sendWithin(UDP_PREAUTH_CLIENT* c, const uint8_t* datagram, int length)
{
    if (c->sent + length > static_cast<int64_t>(UDP_PREAUTH_AMPLIFICATION) * c->received)
        return false;
    ssize_t sent = sendto(c->fd, datagram, static_cast<size_t>(length), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&c->addr), sizeof c->addr);
    if (sent != length) {
        PoUtils_StrErrorPrint("[UdpSendThread] send error.");
        return false;
    }
    c->sent += length;
    return true;
}

// A data packet of the client's send ring, unless it has had its copies.
bool sendData(UDP_PREAUTH_CLIENT* c, PACKETINFO* slot)
{
    if (!c->acknowledged && slot->nSendCount.load(std::memory_order_relaxed) >= UDP_PREAUTH_COPIES)
        return false;
    uint8_t datagram[kDatagramSize];
    int length = PacketInfo_Serialize(slot, datagram, sizeof datagram);
    if (length < 0 || !sendWithin(c, datagram, length))
        return false;
    setSendPacket(slot);
    return true;
}

void sendClient(UDP_PREAUTH_CLIENT* c, uint32_t tick)
{
    uint8_t datagram[kDatagramSize];
    // Reports first; one that does not fit is not repeated (the next follows).
    while (PACKETINFO* report = getCommandPacket(c->command)) {
        int length = PacketInfo_Serialize(report, datagram, sizeof datagram);
        if (length > 0 && sendWithin(c, datagram, length))
            setSendPacket(report);
    }
    int copies = c->acknowledged ? 0 : UDP_PREAUTH_COPIES;
    while (PACKETINFO* slot = getPacketToSendCapped(c->send, UDP_PREAUTH_SEND_SLOTS, copies)) {
        if (!sendData(c, slot))
            break;  // stays due until the client has sent more
    }
    PACKETINFO* probe[2];
    int n = tailProbeSlots(c->send, tick, c->lastReportReceivedTick, &c->lastProbeTick, probe);
    for (int i = 0; i < n; ++i)
        sendData(c, probe[i]);
}

// Under gateLock: a state whose limit ran out goes, and its client waits
// before it may come again.
bool expired(UDPSOCKET* endpoint, const UDP_PREAUTH_CLIENT* c, uint32_t tick)
{
    int limit = endpoint->nAuthTimeout.load();
    return limit > 0 && PoClock_TickDiff(tick, c->firstTick) > limit;
}

// Under gateLock: queues the client's report when one is due; otherwise the
// ms until it is, or kProcessWaitMs.
int reportClient(UDP_PREAUTH_CLIENT* c, uint32_t tick, bool* queued)
{
    if (!c->heard)
        return kProcessWaitMs;
    if (reportDue(tick, c->lastReportTick, c->receivedSinceReport)) {
        c->lastReportTick = tick;
        c->receivedSinceReport = 0;
        if (CalcMissedPacket(c->command, c->receive))
            *queued = true;
        return kProcessWaitMs;
    }
    return reportWaitMs(tick, c->lastReportTick, c->receivedSinceReport, kProcessWaitMs);
}

} // namespace

bool gateAdmit(UDPSOCKET* endpoint, int fd, const sockaddr_in* from, int length)
{
    std::lock_guard<std::mutex> lock(endpoint->gateLock);
    if (!beforeAuth(endpoint))
        return false;
    if (UDP_PREAUTH_CLIENT* c = find(endpoint, *from)) {
        c->fd = fd;
        c->received += length;
        return true;
    }
    if (PoNetBackoff_IsBarred(udpOrigin(endpoint, *from)))
        return false;
    // A client's place is taken by nobody else: a full table waits for a
    // state to go. Only an address that holds its share already makes room
    // by dropping its own oldest (a client trying again from a new port).
    UDP_PREAUTH_CLIENT** empty = nullptr;
    UDP_PREAUTH_CLIENT** oldest = nullptr;
    int sameAddress = 0;
    for (UDP_PREAUTH_CLIENT*& c : endpoint->pPreAuth) {
        if (!c) {
            empty = empty ? empty : &c;
        } else if (c->addr.sin_addr.s_addr == from->sin_addr.s_addr) {
            ++sameAddress;
            if (!oldest || PoClock_TickDiff((*oldest)->firstTick, c->firstTick) > 0)
                oldest = &c;
        }
    }
    if (sameAddress >= UDP_PREAUTH_PER_ADDRESS) {
        freeClient(*oldest);
        *oldest = nullptr;
        empty = oldest;
    }
    if (!empty)
        return false;
    UDP_PREAUTH_CLIENT* c = newClient(endpoint->pReceiveBuffer->nFragmentSize, fd, *from, now());
    if (!c)
        return false;
    c->received = length;
    *empty = c;
    return true;
}

bool gateReceive(UDPSOCKET* endpoint, int fd, const PACKET_HEADER& header, const uint8_t* datagram, int length,
                 const sockaddr_in* from)
{
    // The sink may decrypt 128 bytes in place: an urgent payload goes to it zero-filled.
    uint8_t urgent[UDP_RECEIVE_BUFFER + UDP_PAD_LENGTH];
    int urgentLength = -1;
    PONET_ORIGIN origin;
    bool wakeProcess = false, wakeSend = false;
    {
        std::lock_guard<std::mutex> lock(endpoint->gateLock);
        if (!beforeAuth(endpoint))
            return false;
        UDP_PREAUTH_CLIENT** slot = slotOf(endpoint, *from);
        if (!slot)
            return true;  // nobody pinged from there: dropped
        UDP_PREAUTH_CLIENT* c = *slot;
        uint32_t tick = now();
        c->fd = fd;  // answers leave from the socket on which it is heard
        c->received += length;
        c->lastReceiveTick = tick;
        c->heard = true;
        uint32_t word = static_cast<uint32_t>(header.wType) | static_cast<uint32_t>(header.wCommand) << 16;
        if (word == PACKET_TYPE_ACK) {
            int applied = ProcessMissedPacket(c->send, datagram, length);
            if (applied >= 0)
                c->lastReportReceivedTick = tick;
            if (c->send->nBase.load(std::memory_order_acquire) > 0)
                c->acknowledged = true;
            wakeSend = applied > 0;
        } else if (header.wType == PACKET_TYPE_URGENT) {
            int total = header.nTotalLength;
            if (total >= 0 && total <= length - PACKET_HEADER_SIZE) {
                if (PoNet_EndsSession(header.wCommand)) {
                    // Its own session end ends only its own state.
                    freeClient(c);
                    *slot = nullptr;
                    return true;
                }
                memcpy(urgent, datagram + PACKET_HEADER_SIZE, static_cast<size_t>(total));
                memset(urgent + total, 0, sizeof urgent - static_cast<size_t>(total));
                urgentLength = total;
                origin = udpOrigin(endpoint, c->addr);
            }
        } else if (header.wType == PACKET_TYPE_DATA) {
            wakeProcess = true;
            if (isSequenceInRange(c->receive, header.nSequence)) {
                ++c->receivedSinceReport;
                insertDataToRead(c->receive, datagram, length);
            }
        }
    }
    if (wakeSend)
        PoNet_WakeEvent(endpoint->hSendEvent, endpoint->bSendPending);
    if (wakeProcess)
        PoNet_WakeEvent(endpoint->hReceiveEvent, endpoint->bReceivePending);
    if (urgentLength >= 0 && endpoint->pfnCallback) {
        PoNetOriginScope scope(origin);
        endpoint->pfnCallback(header.wCommand, urgent, urgentLength, endpoint->pUser);
    }
    return true;
}

int gateProcess(UDPSOCKET* endpoint, uint8_t** buffer, int* bufferSize)
{
    int wait = kProcessWaitMs;
    bool wakeSend = false;
    {
        std::lock_guard<std::mutex> lock(endpoint->gateLock);
        if (!beforeAuth(endpoint))
            return 0;
        uint32_t tick = now();
        for (UDP_PREAUTH_CLIENT*& c : endpoint->pPreAuth) {
            if (!c)
                continue;
            if (expired(endpoint, c, tick)) {
                PoNetBackoff_NoteOverdue(udpOrigin(endpoint, c->addr));
                freeClient(c);
                c = nullptr;
                continue;
            }
            wait = std::min(wait, reportClient(c, tick, &wakeSend));
        }
    }
    if (wakeSend)
        PoNet_WakeEvent(endpoint->hSendEvent, endpoint->bSendPending);
    // One message per client and turn, until none is complete.
    int delivered = 0;
    for (bool any = true; any && delivered < kDeliverMax;) {
        any = false;
        for (int i = 0; i < UDP_PREAUTH_CLIENTS && delivered < kDeliverMax; ++i) {
            int total = -1, command = -1;
            PONET_ORIGIN origin;
            {
                std::lock_guard<std::mutex> lock(endpoint->gateLock);
                if (!beforeAuth(endpoint) || endpoint->bStop.load() != 0)
                    return 0;
                UDP_PREAUTH_CLIENT*& c = endpoint->pPreAuth[i];
                if (!c || (total = getSizeOfPacketToProcess(c->receive)) < 0)
                    continue;
                if (total > *bufferSize) {
                    auto* bigger = static_cast<uint8_t*>(realloc(*buffer, static_cast<size_t>(total)));
                    if (bigger) {
                        *buffer = bigger;
                        *bufferSize = total;
                    }
                }
                command = getPacketData(c->receive, *buffer, *bufferSize);
                origin = udpOrigin(endpoint, c->addr);
                if (command >= 0 && PoNet_EndsSession(command)) {
                    freeClient(c);
                    c = nullptr;
                    any = true;
                    continue;
                }
            }
            any = true;
            if (command < 0 || total > *bufferSize)
                continue;  // no memory for it: lost
            ++delivered;
            if (endpoint->pfnCallback) {
                PoNetOriginScope scope(origin);
                endpoint->pfnCallback(static_cast<unsigned short>(command), *buffer, total, endpoint->pUser);
            }
        }
    }
    return delivered >= kDeliverMax ? 1 : wait;
}

void gateSend(UDPSOCKET* endpoint)
{
    std::lock_guard<std::mutex> lock(endpoint->gateLock);
    if (!beforeAuth(endpoint))
        return;
    uint32_t tick = now();
    for (UDP_PREAUTH_CLIENT* c : endpoint->pPreAuth) {
        if (c)
            sendClient(c, tick);
    }
}

int gateQueue(UDPSOCKET* endpoint, const PONET_ORIGIN& origin, unsigned short command, const void* data, int length)
{
    std::lock_guard<std::mutex> lock(endpoint->gateLock);
    if (!beforeAuth(endpoint))
        return -1;
    if (origin.link != endpoint || origin.transport != PONET_VIA_UDP)
        return 0;
    UDP_PREAUTH_CLIENT* c = find(endpoint, addressOf(origin));
    if (!c)
        return 0;
    PACKETBUFFER* ring = c->send;
    int fragments = (length - 1) / ring->nFragmentSize + 1;
    int32_t unacked = ring->nNext.load(std::memory_order_relaxed) - ring->nBase.load(std::memory_order_acquire);
    if (ring->nSlotCount - unacked <= fragments)
        return 0;
    return insertDataToSend(ring, command, data, length) > 0 ? 1 : 0;
}

bool gateServes(UDPSOCKET* endpoint, const PONET_ORIGIN& origin)
{
    if (origin.link != endpoint || origin.transport != PONET_VIA_UDP)
        return false;
    std::lock_guard<std::mutex> lock(endpoint->gateLock);
    return beforeAuth(endpoint) && find(endpoint, addressOf(origin)) != nullptr;
}

int gatePromote(UDPSOCKET* endpoint, const PONET_ORIGIN& origin)
{
    {
        std::lock_guard<std::mutex> lock(endpoint->gateLock);
        if (!beforeAuth(endpoint)) {
            // Passed already: it counts again only for the same client.
            sockaddr_in peer;
            UDPSocket_GetPeerAddr(endpoint, &peer);
            return endpoint->nAuthenticated.load() == PONET_VIA_UDP && endpoint->bStop.load() == 0 &&
                           sameAddress(peer, addressOf(origin))
                       ? 1
                       : 0;
        }
        UDP_PREAUTH_CLIENT* c = find(endpoint, addressOf(origin));
        if (!c || endpoint->bStop.load() != 0)
            return 0;
        // No TCP client can be taken on after this; one taken on before has
        // stopped the UDP side.
        TCPSOCKET* tcp = endpoint->pTcpSocket.load();
        if (tcp && !TcpSocket_Refuse(tcp))
            return 0;
        if (!PacketBuffer_Adopt(endpoint->pReceiveBuffer, c->receive) ||
            !PacketBuffer_Adopt(endpoint->pSendBuffer, c->send))
            return 0;
        uint32_t tick = now();
        endpoint->nActiveSocket.store(c->fd, std::memory_order_relaxed);
        endpoint->nLastReportTick = c->lastReportTick;
        endpoint->nReceivedSinceReport.store(c->receivedSinceReport, std::memory_order_relaxed);
        endpoint->nLastReportReceivedTick.store(c->lastReportReceivedTick, std::memory_order_relaxed);
        endpoint->nLastProbeTick = tick;
        endpoint->nLastReceiveTick.store(heardTick(c->lastReceiveTick));
        for (UDP_PREAUTH_CLIENT*& other : endpoint->pPreAuth) {
            freeClient(other);
            other = nullptr;
        }
        // The peer is set and the endpoint marked in one step: from now on
        // no ping moves the peer (UDPSocket_SetPeerAddr).
        std::lock_guard<std::mutex> addr(endpoint->addrLock);
        endpoint->peerAddr = addressOf(origin);
        endpoint->nAuthenticated.store(PONET_VIA_UDP, std::memory_order_release);
    }
    PoNetBackoff_NoteAuthenticated(origin);
    wakeAll(endpoint);
    return 1;
}

bool gatePeerHeard(UDPSOCKET* endpoint)
{
    sockaddr_in peer;
    UDPSocket_GetPeerAddr(endpoint, &peer);
    std::lock_guard<std::mutex> lock(endpoint->gateLock);
    UDP_PREAUTH_CLIENT* c = find(endpoint, peer);
    return c && c->heard;
}

void gateMarkPeerHeard(UDPSOCKET* endpoint)
{
    sockaddr_in peer;
    UDPSocket_GetPeerAddr(endpoint, &peer);
    std::lock_guard<std::mutex> lock(endpoint->gateLock);
    if (UDP_PREAUTH_CLIENT* c = find(endpoint, peer))
        c->heard = true;
}

void gateRelease(UDPSOCKET* endpoint)
{
    std::lock_guard<std::mutex> lock(endpoint->gateLock);
    for (UDP_PREAUTH_CLIENT*& c : endpoint->pPreAuth) {
        freeClient(c);
        c = nullptr;
    }
}

} // namespace udpsocket

int UDPSocket_CountPreAuth(UDPSOCKET* endpoint)
{
    if (!endpoint)
        return 0;
    std::lock_guard<std::mutex> lock(endpoint->gateLock);
    int count = 0;
    for (const UDP_PREAUTH_CLIENT* c : endpoint->pPreAuth)
        count += c != nullptr;
    return count;
}
