#pragma once
// Shared between the endpoint's set-up and its threads; not for other modules.
#include "PoNet_UdpSocket.h"
#include "PoNet_Wake.h"
#include "PoClock.h"

#include <algorithm>

namespace udpsocket {

// The transport's clock: getTick, or the one the tests installed.
inline uint32_t now()
{
    return PacketBuffer_Now();
}

// 0 means "not heard": a real tick of 0 is stored as 1.
inline uint32_t heardTick(uint32_t tick)
{
    return tick == 0 ? 1u : tick;
}

// Whether a report of the receive ring is due at tick, the last one made at
// lastReport with `fragments` stored since: at least UDP_REPORT_MIN_MS apart,
// after a fragment, or once a second while idle.
inline bool reportDue(uint32_t tick, uint32_t lastReport, int fragments)
{
    int32_t elapsed = PoClock_TickDiff(tick, lastReport);
    return elapsed >= UDP_REPORT_MIN_MS && (fragments > 0 || elapsed > UDP_REPORT_IDLE_MS);
}

// How long to wait, at most waitMs: while fragments wait for their report,
// only until it is due.
inline int reportWaitMs(uint32_t tick, uint32_t lastReport, int fragments, int waitMs)
{
    if (fragments <= 0)
        return waitMs;
    int32_t left = UDP_REPORT_MIN_MS - PoClock_TickDiff(tick, lastReport);
    return left < 1 ? 1 : std::min(left, waitMs);
}

void receiveThread(void* arg);
void processThread(void* arg);
void sendThread(void* arg);

// Wakes the receive thread's poll.
void wakeReceiver(UDPSOCKET* endpoint);
// Wakes every waiting thread of the endpoint.
void wakeAll(UDPSOCKET* endpoint);
// The peer has been heard over UDP, or a TCP client is connected.
bool isLive(UDPSOCKET* endpoint);

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b);

// The sink's view of a message from a UDP client at addr.
PONET_ORIGIN udpOrigin(UDPSOCKET* endpoint, const sockaddr_in& addr);
// The same for the peer.
PONET_ORIGIN peerOrigin(UDPSOCKET* endpoint);
// A transport packet from the peer, or its pong, came now.
void notePeerHeard(UDPSOCKET* endpoint);

// STREAMING_END, STREAMING_TIMEOUT and SESSIONLOGOUT: delivered, they stop
// the endpoint.
bool isSessionEnd(int command);
// The packets of the tail probe (see probeTail) that are due on the ring:
// their count, their slots in out. lastProbe is updated when there are any.
int tailProbeSlots(PACKETBUFFER* ring, uint32_t tick, uint32_t lastReport, uint32_t* lastProbe, PACKETINFO* out[2]);

// Clients before AUTH (PoNet_UdpGate.cpp). An endpoint is before AUTH while
// it has an AUTH limit and nobody has passed.
inline bool beforeAuth(const UDPSOCKET* endpoint)
{
    return endpoint->bGated.load() != 0 && endpoint->nAuthenticated.load(std::memory_order_acquire) == 0;
}
// A hole-punching ping or pong from a client: true when it may go on to the
// hub client (the client holds a state, or has just been given one).
bool gateAdmit(UDPSOCKET* endpoint, int fd, const sockaddr_in* from, int length);
// A transport packet before AUTH: true when it was taken (or dropped) here,
// false when the endpoint has passed AUTH meanwhile.
bool gateReceive(UDPSOCKET* endpoint, int fd, const PACKET_HEADER& header, const uint8_t* datagram, int length,
                 const sockaddr_in* from);
// The process thread's round before AUTH: states whose limit ran out go,
// reports are queued, complete messages are delivered. The time to wait
// before the next round, in ms.
int gateProcess(UDPSOCKET* endpoint, uint8_t** buffer, int* bufferSize);
// The send thread's round before AUTH: reports and data of every client
// within what it may be sent.
void gateSend(UDPSOCKET* endpoint);
// A reliable message (already encrypted) for the client the origin names: 1
// queued, 0 dropped (no such client, no room), -1 the endpoint has passed
// AUTH meanwhile.
int gateQueue(UDPSOCKET* endpoint, const PONET_ORIGIN& origin, unsigned short command, const void* data, int length);
// Whether the origin names a client that holds a state here.
bool gateServes(UDPSOCKET* endpoint, const PONET_ORIGIN& origin);
// The client passes AUTH: its state becomes the endpoint's, the others go.
// 1, or 0 when it holds none (or a TCP client has passed first).
int gatePromote(UDPSOCKET* endpoint, const PONET_ORIGIN& origin);
// Whether the hole-punching peer holds a state and has been heard; mark it heard.
bool gatePeerHeard(UDPSOCKET* endpoint);
void gateMarkPeerHeard(UDPSOCKET* endpoint);
// Frees every state (at release, the threads ended).
void gateRelease(UDPSOCKET* endpoint);

} // namespace udpsocket
