#pragma once
#include <atomic>
#include <cstdint>

#include "PoNetCallback.h"
#include "PoThread.h"

// LAN discovery responder: clients broadcast a request to UDP port 4951; the
// thread "Broadcast Receive" hands each BROADCAST request to the message
// sink, and the answer goes back with sendBroadcastReply to the address and
// port that the request names.

constexpr int PO_BROADCAST_PORT = 4951;
// Largest discovery datagram read, and the most payload a reply carries.
constexpr int PO_BROADCAST_DATAGRAM_MAX = 1024;
constexpr int PO_BROADCAST_PAYLOAD_MAX = PO_BROADCAST_DATAGRAM_MAX - 20;

#pragma pack(push, 1)
// Start of a BROADCAST request's payload, once deciphered.
struct PO_NET_CMD_BROADCAST_HEADER {
    uint32_t replyAddress;  // IPv4, network order
    uint16_t replyPort;     // host (little-endian) order
};
#pragma pack(pop)
static_assert(sizeof(PO_NET_CMD_BROADCAST_HEADER) == 6);

struct BRDSOCKET {
    std::atomic<int32_t> bStop;
    int nSocket;  // bound to port 4951
    void* pUser;
    _PO_THREAD* hThread;
    PONET_CALLBACK pfnCallback;
};

// NULL when the socket cannot be created, bound to the port or switched to
// broadcast reception, or the thread cannot start.
BRDSOCKET* initBRDSocket(PONET_CALLBACK callback, void* user);
// Stops the thread (promptly, also while it is paused) and frees the responder.
void releaseBRDSocket(BRDSOCKET* brd);
// One reply datagram from a new socket: the 20-byte header (type 7,
// BROADCAST_REPLY) and the data, its first 128 bytes enciphered with the
// master key. 0 sent; -1 when no socket could be made, the length is outside
// 0 to 1004, or the send failed.
int sendBroadcastReply(uint32_t replyAddress, uint16_t replyPort, const void* data, int length);

// Tests: the port the next responders bind (PO_BROADCAST_PORT by default).
void PoNet_BroadcastSetPort(int port);
