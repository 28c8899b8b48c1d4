#pragma once
// Shared between the endpoint's set-up and its threads; not for other modules.
#include "PoNet_UdpSocket.h"
#include "PoNet_Wake.h"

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

// The sink's view of a message from the UDP peer.
PONET_ORIGIN peerOrigin(UDPSOCKET* endpoint);
// A transport packet from the peer, or its pong, came now.
void notePeerHeard(UDPSOCKET* endpoint);

} // namespace udpsocket
