/*
 * Opens, uses and closes IPv4 TCP sockets through a small heap handle. PoNet_TcpOpen listens when
 * the address is 0 or all ones and otherwise connects with a bounded wait. A socket option that
 * cannot be set is only reported, while a failed bind, listen or connect releases everything and
 * returns null. Listeners are left non-blocking and connections blocking. The caller owns the
 * handle and ends it with PoNet_TcpClose.
 */
#include "PoNet_Tcp.h"

#include "PoNet_Utils.h"
#include "PoUtils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Milliseconds per poll round. PoNet_TcpConnectRounds divides by the same 10, so the two must
// change together.
constexpr int kRoundMs = 10;

void close_socket(int fd)
{
    PoNet_SetLingerOff(fd);
    if (fd > 0) {
        // shutdown ends the connection even if another descriptor still refers to the socket,
        // which close alone would not do.
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
}

void setIntOption(int fd, int level, int name, int value, const char* failure)
{
    if (setsockopt(fd, level, name, &value, sizeof value) < 0)
        PoUtils_StrErrorPrint(failure);
}

void setTimeOption(int fd, int name, int ms, const char* failure)
{
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us. A total of zero means no timeout for these socket
    // options.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv) < 0)
        PoUtils_StrErrorPrint(failure);
}

void reportPort(const char* format, int port)
{
    // format must contain exactly one %d; longer text is cut to fit the array.
    char message[128];
    snprintf(message, sizeof message, format, port);
    PoUtils_StrErrorPrint(message);
}

} // namespace

void PoNet_TcpSetNonblocking(int fd, int on)
{
    // The current flags are read first so that only O_NONBLOCK changes. A failed read gives -1,
    // which has every bit set and must not be written back.
    int flags = fcntl(fd, F_GETFL, 0);
    if (on == 1) {
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
            PoUtils_StrErrorPrint("[PoNet_TcpSetNonblocking] can't set non-blocking");
    } else {
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
            PoUtils_StrErrorPrint("[PoNet_TcpSetNonblocking] can't unset non-blocking");
    }
}

void PoNet_TcpSetRecvTimeout(int fd, int ms)
{
    setTimeOption(fd, SO_RCVTIMEO, ms, "[PoNet_TcpSetRecvTimeout] can't set SO_RCVTIMEO socket option.");
}

void PoNet_TcpSetSendTimeout(int fd, int ms)
{
    setTimeOption(fd, SO_SNDTIMEO, ms, "[PoNet_TcpSetSendTimeout] can't set SO_SNDTIMEO socket option.");
}

void PoNet_TcpSetAddressReuse(int fd)
{
    setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1, "[PoNet_TcpSetAddressReuse] can't set SO_REUSEADDR socket option.");
}

void PoNet_TcpSetRecvBufSize(int fd, int bytes)
{
    setIntOption(fd, SOL_SOCKET, SO_RCVBUF, bytes, "[PoNet_TcpSetRecvBufSize] can't set SO_RCVBUF socket option.");
}

void PoNet_TcpSetSendBufSize(int fd, int bytes)
{
    setIntOption(fd, SOL_SOCKET, SO_SNDBUF, bytes, "[PoNet_TcpSetSendBufSize] can't set SO_SNDBUF socket option.");
}

void PoNet_TcpSetNodelay(int fd)
{
    setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1, "[PoNet_TcpSetNodelay] can't set TCP_NODELAY socket option.");
}

int PoNet_TcpConnectRounds(int timeoutMs)
{
    // 500 gives 50 + 1 = 51 rounds, and 3000 gives 300 - 100 + 1 = 201. The result is at least 1,
    // so a zero or negative timeout still polls once.
    int n = timeoutMs < 1000 ? timeoutMs / 10 : timeoutMs / 10 - 100;
    return n > 0 ? n + 1 : 1;
}

// Early -1 returns leave the socket non-blocking; PoNet_TcpOpen closes it in that case, and other
// callers must not go on using it as a blocking one.
int PoNet_TcpConnectNonblocking(int fd, const sockaddr* address, unsigned addressLength, int timeoutMs)
{
    if (fd < 0 || !address)
        return -1;
    PoNet_TcpSetNonblocking(fd, 1);
    int error = 0;
    if (connect(fd, address, addressLength) < 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect. An immediate success skips
        // the wait and leaves error at 0.
        if (errno != EINPROGRESS)
            return -1;
        int rounds = PoNet_TcpConnectRounds(timeoutMs);
        bool ready = false;
        for (int i = 0; i < rounds && !ready; ++i) {
            pollfd p{fd, POLLIN | POLLOUT, 0};
            int n = poll(&p, 1, kRoundMs);
            // An interrupted poll is not a failure, but it uses up one round.
            if (n < 0 && errno != EINTR)
                return -1;
            ready = n > 0;
        }
        if (!ready)
            return -1;
        // poll also reports a refused connection as ready, so the outcome has to be read from
        // SO_ERROR, where 0 means connected.
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) {
            PoUtils_StrErrorPrint("[PoNet_ConnectNonblocking] can't get SO_ERROR socket option.");
            return -1;
        }
    }
    PoNet_TcpSetNonblocking(fd, 0);
    return error == 0 ? 0 : -1;
}

PONET_TCP_SOCKET* PoNet_TcpOpen(const PONET_IP* address, int timeoutMs)
{
    if (!address)
        return nullptr;
    auto* handle = static_cast<PONET_TCP_SOCKET*>(PoUtils_Malloc0(sizeof(PONET_TCP_SOCKET)));
    if (!handle) {
        PoUtils_StrErrorPrint("[PoNet_TcpOpen] out of memory.");
        return nullptr;
    }
    // SOCK_CLOEXEC keeps the descriptor from being inherited by a program started with exec.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        PoUtils_StrErrorPrint("[PoNet_TcpOpen] can't create tcp socket.");
        PoUtils_Free(handle);
        return nullptr;
    }
    PoNet_TcpSetNodelay(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The address record already holds the port in network order; the converted value below serves
    // only the messages.
    sa.sin_port = address->port;
    int port = ntohs(address->port);
    if (address->ip == 0 || address->ip == 0xFFFFFFFFu) {
        // Has to precede bind to have effect. It lets a restarted listener take its port while old
        // connections are still in TIME_WAIT.
        PoNet_TcpSetAddressReuse(fd);
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        const char* failure = nullptr;
        if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0)
            failure = "[PoNet_TcpOpen] failed to bind to port %d.";
        else if (listen(fd, 128) < 0)
            failure = "[PoNet_TcpOpen] failed to listen to local port %d.";
        if (failure) {
            reportPort(failure, port);
            close_socket(fd);
            PoUtils_Free(handle);
            return nullptr;
        }
        // With this, an accept that finds no pending connection returns at once instead of
        // blocking.
        PoNet_TcpSetNonblocking(fd, 1);
        handle->bListen = 1;
    } else {
        sa.sin_addr.s_addr = address->ip;
        if (PoNet_TcpConnectNonblocking(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, timeoutMs) < 0) {
            char* text = PoNet_GetIpAddressString(address->ip);
            char message[128];
            snprintf(message, sizeof message, "[PoNet_TcpOpen] can't connect to remote host(%s:%d).", text ? text : "",
                     port);
            PoUtils_StrErrorPrint(message);
            PoUtils_Free(text);
            close_socket(fd);
            PoUtils_Free(handle);
            return nullptr;
        }
        handle->bListen = 0;
    }
    handle->fd = fd;
    handle->ip = address->ip;
    handle->port = address->port;
    return handle;
}

void PoNet_TcpClose(PONET_TCP_SOCKET* socket)
{
    if (!socket)
        return;
    close_socket(socket->fd);
    PoUtils_Free(socket);
}

int PoNet_TcpSend(PONET_TCP_SOCKET* socket, const void* data, int length)
{
    if (!socket || !data)
        return -1;
    // Cleared so that a stale value is not mistaken for the cause of a short count.
    errno = 0;
    const auto* bytes = static_cast<const char*>(data);
    int total = 0;
    while (total < length) {
        // MSG_NOSIGNAL makes a send to a closed connection fail with EPIPE instead of raising
        // SIGPIPE, which ends the process by default.
        ssize_t n = send(socket->fd, bytes + total, static_cast<size_t>(length - total), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        total += static_cast<int>(n);
    }
    // A count below length means that an error or send timeout stopped the loop. The counted bytes
    // are already queued, so a retry must start after them.
    return total;
}

int PoNet_TcpRecv(PONET_TCP_SOCKET* socket, void* buffer, int size)
{
    if (!socket || !buffer)
        return -1;
    ssize_t n;
    do {
        n = recv(socket->fd, buffer, static_cast<size_t>(size > 0 ? size : 0), 0);
    } while (n < 0 && errno == EINTR);
    // For a positive size, 0 means the peer closed its side; -1 covers errors and an expired
    // receive timeout. TCP keeps no message boundaries, so a positive count may be only part of a
    // message.
    return n < 0 ? -1 : static_cast<int>(n);
}
