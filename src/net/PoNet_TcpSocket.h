#pragma once
#include <atomic>
#include <cstdint>
#include <netinet/in.h>

#include "PoNetCallback.h"
#include "PoNetOrigin.h"
#include "PoQueue.h"
#include "PoThread.h"

// The TCP fallback of a UDP endpoint: one client in its lifetime, on the
// server port. Each message in both directions is the 20-byte PACKET_HEADER
// followed by nTotalLength payload bytes; the server sends data with type 0
// and a keep-alive (type 5) after 2 s of silence, and ends the connection
// after 10 s without a message from the client.

constexpr int TCP_QUEUE_SIZE = 5 * 1024 * 1024;
constexpr int TCP_SOCKET_BUFFER = 0x80000;
constexpr int TCP_TIMEOUT_MS = 10000;
constexpr int TCP_KEEPALIVE_MS = 2001;
// Reliable messages wait while the send queue holds more than this (1999 KiB).
constexpr int TCP_DEFAULT_QUEUE_LIMIT = 1999 * 1024;
// The longest message accepted from a client: what the UDP transport can
// carry (2000 fragments of 980 bytes). A longer or negative length ends the
// connection: the stream cannot be resynchronised.
constexpr int TCP_MAX_MESSAGE = 2000 * 980;

constexpr int TCP_QUEUE_URGENT = 0;
constexpr int TCP_QUEUE_RELIABLE = 1;

// With an AUTH limit (nAuthTimeout), clients are accepted before AUTH side by
// side, each with a small state of its own, and the session goes over to the
// first that passes AUTH (TcpSocket_Authenticate); the others are closed
// then. Before that the UDP side of the endpoint goes on serving, and a
// client's session end, close or limit ends only its own connection.
constexpr int TCP_PREAUTH_CLIENTS = 4;        // at most this many at once
constexpr int TCP_PREAUTH_PER_ADDRESS = 2;    // of them from one IPv4 address (a new one takes its oldest's place)
constexpr int TCP_PREAUTH_MESSAGE_MAX = 8192; // a longer message before AUTH ends the connection
constexpr int TCP_PREAUTH_OUTPUT = 4096;      // replies not yet written; more is dropped

// Reassembles messages from a byte stream. Parses only the bytes fed.
struct TCP_MESSAGE_READER {
    uint8_t header[20];
    int nHeaderBytes;
    int nTotalLength;   // of the message being read, -1 while its header is incomplete
    uint16_t wCommand;
    uint8_t* pBuffer;   // at least 512 bytes, grows to twice the longest message
    int nBufferSize;
    int nPayloadBytes;
    int nMaxMessage;    // longest message taken (TCP_MAX_MESSAGE unless changed)
};

// One accepted client.
struct TCPCLIENT {
    int fd;
    sockaddr_in addr;
    uint32_t serial;           // which accepted connection of the fallback (PONET_ORIGIN)
    uint32_t acceptTick;
    uint32_t lastReceiveTick;
    uint32_t lastSendTick;
    TCP_MESSAGE_READER reader; // the receiving thread's
    uint8_t out[TCP_PREAUTH_OUTPUT]; // before AUTH: replies not yet written (under hStateMutex)
    int outLength;
    std::atomic<bool> closing; // before AUTH: ended by its own session end or close
};

struct TCPSOCKET {
    std::atomic<int> nListenSocket;
    std::atomic<int> nSocket;
    std::atomic<int32_t> bConnected;
    std::atomic<int32_t> nEndReason;       // 0, SESSIONLOGOUT or STREAMING_ERROR
    std::atomic<uint32_t> nLastReceiveTick; // last complete message, or the accept
    std::atomic<uint32_t> nLastSendTick;    // last bytes sent
    std::atomic<int32_t>* pStopFlag;        // the owning UDP endpoint's bStop
    int nPort;
    int nTimeout;                           // inactivity limit, ms
    sockaddr_in clientAddr;                 // written before bConnected is set
    _PO_THREAD* hAcceptThread;
    _PO_THREAD* hReceiveThread;
    _PO_THREAD* hSendThread;
    _PO_THREAD* hTimeoutThread;
    _PO_THREAD_EVENT* hSendEvent;
    PO_QUEUE* pSendQueue;
    PO_QUEUE* pUrgentQueue;
    void* pUser;
    PONET_CALLBACK pfnCallback;

    // Set by disableTcpSocket, stopTcpSocket and TcpSocket_Refuse: no client
    // is accepted any more.
    std::atomic<int32_t> bClosing;
    // The accepted client has passed AUTH (TcpSocket_Authenticate).
    std::atomic<int32_t> bAuthenticated;
    // A client that has not passed AUTH this many ms after the accept is
    // closed, and waits before it may come again (PoNetBackoff.h); 0: no
    // limit, and the first client accepted carries the session at once.
    std::atomic<int> nAuthTimeout;
    std::atomic<uint32_t> nAcceptTick;
    // Serialises the accept's publication with closing, and guards the
    // clients before AUTH.
    _PO_THREAD_MUTEX* hStateMutex;
    std::atomic<int32_t> bSendPending; // hSendEvent has been signalled
    // Clients accepted but not yet past AUTH ("TCP Accept" adds and closes
    // them), and the one the session runs over (set once).
    TCPCLIENT* pPending[TCP_PREAUTH_CLIENTS];
    std::atomic<TCPCLIENT*> pClient;
    uint32_t nNextSerial;
};

// A listener-less record with the sink, the user pointer and the stop flag;
// SIGPIPE is ignored from the first call on. NULL on allocation failure.
TCPSOCKET* initTCPSocket(PONET_CALLBACK callback, void* user, std::atomic<int32_t>* stopFlag);
// Listens on all interfaces at port (0 picks a free port, see
// TcpSocket_GetPort) and starts "TCP Accept": 0, or -1.
int setListenTcp(TCPSOCKET* tcp, int port);
// Writes one message into the reliable (queue 1) or urgent (queue 0) queue:
// 1 written, 0 dropped (urgent without room, no connection). Threshold in
// KiB; 0 means 1999 KiB. The data is already encrypted.
int sendData(TCPSOCKET* tcp, unsigned short command, const void* data, int length, int queue, int threshold);
// Waits for the queues to drain until the timeout or the stop flag: 0.
int flushQueueTCP(TCPSOCKET* tcp, unsigned timeoutMs, int threshold);
// Ends the connection and frees everything. NULL is ignored.
void releaseTcpSocket(TCPSOCKET* tcp);
// 0 when a TCP socket can listen on the port on all interfaces, else -1.
int testListenTcp(int port);

// Marks the connection ended without a report and accepts no client any
// more; the threads end at their next check. The record stays valid.
void disableTcpSocket(TCPSOCKET* tcp);
// Ends the connection, shuts the sockets down, wakes and joins every thread,
// then closes the sockets. The record stays valid until releaseTcpSocket.
void stopTcpSocket(TCPSOCKET* tcp);
// Under the state lock: when no client carries the session, none will be
// taken on any more (those before AUTH are closed) and 1 is returned; 0 when
// one does.
int TcpSocket_Refuse(TCPSOCKET* tcp);
// The client the origin names passes AUTH: 1, and the session runs over it
// from now on (before AUTH it is taken on now, the UDP side stops and the
// other clients are closed); 0 when it is not there, or another carries the
// session.
int TcpSocket_Authenticate(TCPSOCKET* tcp, const PONET_ORIGIN& origin);
// Whether the origin names a client accepted but not yet past AUTH.
bool TcpSocket_HoldsPending(TCPSOCKET* tcp, const PONET_ORIGIN& origin);
// A message (already encrypted) for that client: 1 written (or waiting to
// be), 0 dropped.
int TcpSocket_SendPending(TCPSOCKET* tcp, const PONET_ORIGIN& origin, unsigned short command, const void* data,
                          int length);
// How many clients wait before AUTH (for tests).
int TcpSocket_CountPending(TCPSOCKET* tcp);
// The listening port (host order), or 0.
int TcpSocket_GetPort(const TCPSOCKET* tcp);

// Called for each complete message; the payload buffer holds at least 128
// bytes. A non-zero result stops the feed.
typedef int (*TCP_MESSAGE_HANDLER)(void* context, unsigned short command, uint8_t* payload, int length);
int TcpReader_Init(TCP_MESSAGE_READER* reader);
void TcpReader_Free(TCP_MESSAGE_READER* reader);
// Feeds received bytes: 0 when all were taken, 1 when the handler stopped the
// feed, -1 for a header whose length is negative or above nMaxMessage (or
// when memory runs out).
int TcpReader_Feed(TCP_MESSAGE_READER* reader, const uint8_t* data, int length, TCP_MESSAGE_HANDLER handler,
                   void* context);
