#pragma once
#include <cstdint>
#include <sys/socket.h>

// Blocking TCP helpers on BSD sockets: open with a time limit, send a whole
// buffer, receive, close abortively, and the socket-option setters.

// Address and port in network order. An address of 0 or 0xFFFFFFFF asks for
// a socket listening on all interfaces at the port.
struct PONET_IP {
    uint32_t ip;
    uint16_t port;
};

struct PONET_TCP_SOCKET {
    int fd;
    uint32_t ip;     // as given, network order
    uint16_t port;   // as given, network order
    int bListen;     // 1 listening (non-blocking), 0 connected
};

// A listening socket (backlog 128, non-blocking) or one connected within
// timeoutMs; NULL on any failure, with nothing left open.
PONET_TCP_SOCKET* PoNet_TcpOpen(const PONET_IP* address, int timeoutMs);
// Abortive close and free; NULL is ignored.
void PoNet_TcpClose(PONET_TCP_SOCKET* socket);
// Bytes sent: the whole length, or less after a failure; -1 for NULL arguments.
int PoNet_TcpSend(PONET_TCP_SOCKET* socket, const void* data, int length);
// One receive: bytes received, 0 when the peer has closed, -1 on error or
// time-out (and for NULL arguments). Repeated only when a signal interrupted it.
int PoNet_TcpRecv(PONET_TCP_SOCKET* socket, void* buffer, int size);
// 0 when connected within timeoutMs (the socket is blocking again), else -1.
// The caller closes the socket after a failure (each socket is closed once).
int PoNet_TcpConnectNonblocking(int fd, const sockaddr* address, unsigned addressLength, int timeoutMs);

// Option setters: a failure is reported and the caller goes on. Address reuse
// sets SO_REUSEADDR only: SO_REUSEPORT would let another process share the port.
void PoNet_TcpSetNonblocking(int fd, int on);
void PoNet_TcpSetRecvTimeout(int fd, int ms);
void PoNet_TcpSetSendTimeout(int fd, int ms);
void PoNet_TcpSetAddressReuse(int fd);
void PoNet_TcpSetRecvBufSize(int fd, int bytes);
void PoNet_TcpSetSendBufSize(int fd, int bytes);
void PoNet_TcpSetNodelay(int fd);

// Polling rounds of 10 ms that a connect with this limit waits: T/10 + 1
// below 1000 ms, T/10 - 99 from 1000 ms on, so 5000 ms wait about 4 s; at
// least one round.
int PoNet_TcpConnectRounds(int timeoutMs);
