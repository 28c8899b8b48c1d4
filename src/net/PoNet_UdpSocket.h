#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>

#include "PacketBuffer.h"
#include "PoNetCallback.h"
#include "PoNetOrigin.h"
#include "PoNet_TcpSocket.h"
#include "PoThread.h"
#include "hub/PoHubRecords.h"

// The reliable-UDP endpoint: one client, messages of up to 1 959 020 bytes
// cut into 980-byte fragments, acknowledged by missed-packet reports and
// resent; urgent messages unfragmented and sent once. It also carries the hub
// client's datagrams on its own socket, keeps the TCP fallback listening on
// the server port, and ends the session after 10 s without a datagram from
// the peer.

constexpr int UDP_FRAGMENT_SIZE = PACKET_FRAGMENT_SIZE;
constexpr int UDP_SLOT_COUNT = PACKET_SLOT_COUNT;
// New data goes no further than this many sequences beyond the oldest
// unacknowledged one.
constexpr int UDP_SEND_WINDOW = 1200;
constexpr int UDP_RECEIVE_BUFFER = 1028;
constexpr int UDP_STREAMING_TIMEOUT_MS = 10000;
constexpr int UDP_REPORT_MIN_MS = 51;
constexpr int UDP_REPORT_IDLE_MS = 1000;
// With packets unacknowledged and no report for this long, the sender probes.
constexpr int UDP_PROBE_MS = 100;
// Messages of 1 to 127 bytes with a command below 0xFF00 go out as 128 bytes.
constexpr int UDP_PAD_LENGTH = 128;
constexpr uint16_t UDP_LAN_PORT = 4951;

// Before AUTH, on an endpoint with an AUTH limit, every client gets a small
// transport state of its own (its receive window, send ring and reports),
// so that no client's datagrams reach another's state; the endpoint's own
// rings go to the one that passes AUTH, the others are dropped then.
constexpr int UDP_PREAUTH_CLIENTS = 8;        // at most this many at once
constexpr int UDP_PREAUTH_PER_ADDRESS = 2;    // of them from one IPv4 address (a new one takes its oldest's place)
constexpr int UDP_PREAUTH_RECEIVE_SLOTS = 32; // its receive window in fragments
constexpr int UDP_PREAUTH_SEND_SLOTS = 16;
constexpr int UDP_PREAUTH_COMMAND_SLOTS = 8;
// Until a client has acknowledged data of ours it is sent each packet at
// most this many times, and, until it passes AUTH, never more bytes than
// this many times the bytes that came from it.
constexpr int UDP_PREAUTH_COPIES = 3;
constexpr int UDP_PREAUTH_AMPLIFICATION = 3;

struct UDP_PREAUTH_CLIENT;

struct UDPSOCKET {
    POSERVERINFO_TAG serverInfo;          // first: the hub client copies the record in
    std::atomic<int32_t> bStop;           // every thread of the endpoint ends when 1
    std::atomic<int> nActiveSocket;       // transport packets leave from it
    int nSocket;                          // own socket (ephemeral port)
    std::atomic<int> nListenSocket;       // bound to the server port; -1 until setListen
    std::atomic<TCPSOCKET*> pTcpSocket;   // NULL when none
    // Addresses as the system stores them (network order). Read and write them
    // through the UDPSocket_ accessors: several threads use them.
    sockaddr_in peerAddr;
    sockaddr_in peerPrivateAddr;
    sockaddr_in hubAddr;
    _PO_THREAD* hSendThread;
    _PO_THREAD* hReceiveThread;
    std::atomic<_PO_THREAD*> hRegisterThread; // the hub client's; joined at release
    _PO_THREAD* hProcessThread;
    _PO_THREAD_EVENT* hReceiveEvent;
    _PO_THREAD_EVENT* hSendEvent;
    _PO_THREAD_MUTEX* hSendMutex;         // reliable senders, and their writes to the TCP fallback
    PACKETBUFFER* pReceiveBuffer;
    PACKETBUFFER* pSendBuffer;
    PACKETBUFFER* pCommandBuffer;         // reports and urgent packets
    void* pUser;
    std::atomic<uint32_t> nLastReceiveTick; // 0: the peer has not been heard
    uint32_t nLastReportTick;
    std::atomic<int32_t> nReceivedSinceReport;
    PONET_CALLBACK pfnCallback;

    // The hub client's handler for datagrams that are not transport packets.
    std::atomic<PONET_PROTOCOL_HANDLER> pfnProtocolHandle;
    // Inactivity limit in ms (UDP_STREAMING_TIMEOUT_MS).
    int nTimeout;
    std::mutex addrLock;                  // the three addresses
    _PO_THREAD_MUTEX* hCommandMutex;      // urgent senders (command ring or TCP urgent queue) and reports
    _PO_THREAD_MUTEX* hSendRingMutex;     // a send-ring slot while it is read or refilled
    _PO_THREAD_EVENT* hRoomEvent;         // the peer acknowledged: the send ring has room
    std::atomic<int32_t> bReceivePending, bSendPending, bRoomPending;
    std::atomic<uint32_t> nResendDueTick; // when resends marked by the last report fall due
    std::atomic<uint32_t> nLastReportReceivedTick; // the peer's last report
    uint32_t nLastProbeTick;              // the send thread's last tail probe
    std::atomic<int32_t> bResendDue;
    int nWakeFd;                          // eventfd: wakes the receive thread's poll
    TCPSOCKET* pRetiredTcpSocket;         // stopped fallback, freed at release
    std::atomic<int32_t> nHubJobs;        // hub exchanges that still use the endpoint
    std::atomic<int32_t> bReleasing;      // releaseUDPSocket has begun
    char szHubHost[256];                  // as given; the hub client resolves it again per command
    // The transport whose client passed AUTH (PONET_VIA_UDP or _TCP), 0 none.
    std::atomic<int32_t> nAuthenticated;
    // A client not authenticated this many ms after its first contact ends
    // the endpoint with STREAMING_TIMEOUT; 0: no limit.
    std::atomic<int> nAuthTimeout;
    // Clients before AUTH have their own states (UDP_PREAUTH_CLIENT), under
    // gateLock; set with the AUTH limit.
    std::atomic<int32_t> bGated;
    std::mutex gateLock;
    UDP_PREAUTH_CLIENT* pPreAuth[UDP_PREAUTH_CLIENTS];
};

// What the server's endpoints allow a client before AUTH.
constexpr int UDP_AUTH_TIMEOUT_MS = 10000;

// Creates the endpoint and starts "UDP Send", "UDP Receive" and "UDP Process".
// NULL on failure.
UDPSOCKET* initUDPSocket(PONET_CALLBACK callback, void* user, const char* hubHost, int hubPort, int fragmentSize);
// Binds the listening UDP socket and opens the TCP fallback on the ports
// (a port <= 0 skips that half): 1, or -1 when the UDP socket fails.
int setListen(UDPSOCKET* endpoint, int udpPort, int tcpPort);
// The same on a free port picked by the system, with the TCP fallback on the
// same number when withTcp: the port, or -1.
int setListenEphemeral(UDPSOCKET* endpoint, int withTcp);
// Queues a reliable message: 1 queued, 0 not (NULL or stopped endpoint).
// Commands below 0xFF00 are encrypted: a message of 128 bytes or more in the
// caller's buffer, a shorter one in a 128-byte copy.
int sendToQueue(UDPSOCKET* endpoint, unsigned short command, void* data, int length, int threshold);
// Sends a message once, unfragmented (at most one pool block): 1 always.
int sendUrgent(UDPSOCKET* endpoint, unsigned short command, void* data, int length);
// 0 when at most threshold sent packets are unacknowledged, 1 when the
// timeout passed or the endpoint stopped first.
int flushQueue(UDPSOCKET* endpoint, unsigned timeoutMs, int threshold);
// 0 nobody heard, 1 the peer has been heard, 2 the first time a connected TCP
// client is found.
int isConnected(UDPSOCKET* endpoint);
// The client's IPv4 address in network order, 0 for NULL.
uint32_t getClientAddr(UDPSOCKET* endpoint);
// Every thread of the endpoint and of its TCP fallback ends; the endpoint
// stays allocated until released.
void disableUDPSocket(UDPSOCKET* endpoint);
// Drops the TCP fallback when the peer was heard over UDP and no TCP client
// is connected.
void releaseTCPSocketIfUDPConnected(UDPSOCKET* endpoint);
// The client that the origin names passes AUTH, if it is still the one the
// endpoint serves: 1, and from now on no TCP client is accepted (a UDP
// client) or the UDP side stays stopped (a TCP client); 0 when the endpoint
// has been handed over to another transport or client meanwhile. The check
// and the hand-over to a TCP client exclude each other under the fallback's
// state lock.
int UDPSocket_Authenticate(UDPSOCKET* endpoint, const PONET_ORIGIN* origin);
// The limit for a client to pass AUTH after its first contact (UDP and TCP),
// in ms; 0 (the default) means none. Set it before setListen. With a limit,
// every client before AUTH has its own state (UDP_PREAUTH_CLIENTS, and the
// TCP fallback's TCP_PREAUTH_CLIENTS), the endpoint's goes to the one that
// passes AUTH, a client's session end before AUTH ends only its own state,
// and one whose limit runs out waits before it may come again
// (PoNetBackoff.h).
void UDPSocket_SetAuthTimeout(UDPSOCKET* endpoint, int ms);
// Stops and frees everything; NULL is ignored.
void releaseUDPSocket(UDPSOCKET* endpoint);
// Queues a missed-packet report when one is due (the process thread).
void SendPacketAck(UDPSOCKET* endpoint);

// For the hub client.
// Process-wide handler given to every new endpoint (the hub client sets it
// once at start-up); an endpoint's own one can be changed later.
void UDPSocket_SetDefaultProtocolHandler(PONET_PROTOCOL_HANDLER handler);
void UDPSocket_SetProtocolHandler(UDPSOCKET* endpoint, PONET_PROTOCOL_HANDLER handler);
void UDPSocket_GetPeerAddr(UDPSOCKET* endpoint, sockaddr_in* out);
void UDPSocket_SetPeerAddr(UDPSOCKET* endpoint, const sockaddr_in* addr);
void UDPSocket_GetPeerPrivateAddr(UDPSOCKET* endpoint, sockaddr_in* out);
void UDPSocket_SetPeerPrivateAddr(UDPSOCKET* endpoint, const sockaddr_in* addr);
void UDPSocket_GetHubAddr(UDPSOCKET* endpoint, sockaddr_in* out);
// The hub host name the endpoint was opened with ("" for NULL).
const char* UDPSocket_GetHubHost(const UDPSOCKET* endpoint);
void UDPSocket_SetHubAddr(UDPSOCKET* endpoint, const sockaddr_in* addr);
// Marks the peer as heard now (a hole-punching pong); 1 when it had not
// been heard before.
int UDPSocket_MarkPeerHeard(UDPSOCKET* endpoint);
int UDPSocket_IsPeerHeard(UDPSOCKET* endpoint);
// A hub exchange that keeps using the endpoint after the call that started
// it: begin returns 0 (and counts nothing) once the release has begun; release
// waits until every begun exchange has ended.
int UDPSocket_BeginHubJob(UDPSOCKET* endpoint);
void UDPSocket_EndHubJob(UDPSOCKET* endpoint);

// How many clients hold a state before AUTH (for tests).
int UDPSocket_CountPreAuth(UDPSOCKET* endpoint);

// Ports in host order: the own socket's, the listening socket's (0 when none).
int UDPSocket_GetLocalPort(UDPSOCKET* endpoint);
int UDPSocket_GetListenPort(UDPSOCKET* endpoint);

// The receive path of one datagram read from socket fd, sender from
// (the receive thread's work, apart from the socket read).
void UDPSocket_HandleDatagram(UDPSOCKET* endpoint, int fd, uint8_t* datagram, int length, const sockaddr_in* from);

// Creation flag for tests and fuzzing: no threads are started; the caller
// drives the receive path and UDPSocket_ProcessStep itself.
constexpr int UDP_SOCKET_NO_THREADS = 1;
UDPSOCKET* initUDPSocketEx(PONET_CALLBACK callback, void* user, const char* hubHost, int hubPort, int fragmentSize,
                           int flags);
// One round of the process thread after a fragment arrived: the report when
// due, then every complete message to the sink (before AUTH on an endpoint
// with an AUTH limit, those of every client's state). 1 when the endpoint
// stopped.
int UDPSocket_ProcessStep(UDPSOCKET* endpoint, uint8_t** buffer, int* bufferSize);
