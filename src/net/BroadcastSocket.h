#pragma once
#include <atomic>
#include <cstdint>

#include "PoNetCallback.h"
#include "PoThread.h"

// LAN discovery responder: clients broadcast a request to UDP port 4951; the
// thread "Broadcast Receive" hands each BROADCAST request to the message
// sink, marked with its source (PoNet_CurrentOrigin), and the answer goes
// back with sendBroadcastReply to the requester, at the port that the request
// names (PoNet_BroadcastAdmit).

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

// Replies to one source address: PO_BROADCAST_REPLY_BURST at once, then one
// each PO_BROADCAST_REPLY_INTERVAL_MS. A client that asks a few times in a row
// and then about once a second is answered every time; a flood, or requests
// in a forged source's name, get no more than that (149 bytes a second).
constexpr int PO_BROADCAST_REPLY_BURST = 5;
constexpr int64_t PO_BROADCAST_REPLY_INTERVAL_MS = 1000;

// A deciphered BROADCAST request (its PO_NET_CMD_BROADCAST_HEADER first) that
// came from source (IPv4, network order): 1 when it is to be answered, its
// reply address then set to source, so that the reply goes to the requester
// alone (at the port the request names); 0 when source is unknown (0) or has
// had its replies for now.
int PoNet_BroadcastAdmit(void* request, int length, uint32_t source);

// Tests: the port the next responders bind (PO_BROADCAST_PORT by default).
void PoNet_BroadcastSetPort(int port);
// Tests: the clock of the reply bound in ms (PoClock_NowMs); NULL restores it.
// Either way every source starts afresh.
void PoNet_BroadcastSetClock(uint64_t (*clock)());
