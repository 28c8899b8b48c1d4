// The TCP fallback: one accepted client, messages framed by the 20-byte
// header, two byte queues drained by "TCP Send", keep-alives and the
// inactivity limit of "TCP Timeout".
#include "PoNet_TcpSocket.h"

#include "PacketBuffer.h"
#include "PoCrypt.h"
#include "PoNetCommand.h"
#include "PoNetBackoff.h"
#include "PoNetOrigin.h"
#include "PoNet_Tcp.h"
#include "PoNet_Utils.h"
#include "PoNet_Wake.h"
#include "PoTime.h"
#include "PoUtils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kPollMs = 500;
constexpr int kSendWaitMs = 500;
constexpr int kTimeoutStepMs = 100;
constexpr int kQueueWaitMs = 10;
constexpr int kReaderMinBuffer = 512;
constexpr int kSenderMinBuffer = 4096;
constexpr int kReceiveChunk = 64 * 1024;
// "TCP Accept" looks at the clients before AUTH (limits, keep-alives) this often.
constexpr int kGateStepMs = 100;

uint32_t now()
{
    return PacketBuffer_Now();
}

// The handler is empty on purpose: with any handler installed, a write to a closed peer returns
// EPIPE and the process goes on. Unlike SIG_IGN, a handler is not inherited through exec.
void signal_handler(int) {}

// The disposition is process-wide, so call_once installs it a single time however many records are
// created, also from several threads at once.
void ignoreSigpipe()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action{};
        action.sa_handler = signal_handler;
        sigemptyset(&action.sa_mask);
        sigaction(SIGPIPE, &action, nullptr);
    });
}

// The first reason wins: the exchange succeeds only while nEndReason is 0. After a logout, the
// receive error that follows when the client closes leaves SESSIONLOGOUT in place, and that is
// what "TCP Timeout" reports.
void setEndReason(TCPSOCKET* tcp, int32_t reason)
{
    int32_t none = 0;
    tcp->nEndReason.compare_exchange_strong(none, reason);
}

// send may take only part of the data, so the loop advances until nothing is left. After false,
// part of a message may already be on the wire, so the stream cannot be used for another one.
bool sendAll(int fd, const uint8_t* data, int length)
{
    while (length > 0) {
        ssize_t sent = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        length -= static_cast<int>(sent);
    }
    return true;
}

// Grows to twice the need, so that slowly rising lengths do not reallocate each time: 5000 needed
// with 4096 present gives 10000. On failure the old buffer and size are untouched and the caller
// still has to free the buffer.
bool growBuffer(uint8_t*& buffer, int& size, int needed)
{
    if (needed <= size)
        return true;
    // Above half of INT32_MAX, doubling would overflow the int, so exactly the needed size is
    // taken.
    int grown = needed > INT32_MAX / 2 ? needed : 2 * needed;
    auto* bigger = static_cast<uint8_t*>(realloc(buffer, static_cast<size_t>(grown)));
    if (!bigger)
        return false;
    buffer = bigger;
    size = grown;
    return true;
}

void writeHeader(uint8_t out[PACKET_HEADER_SIZE], int32_t sequence, int32_t total, uint16_t type, uint16_t command)
{
    PACKET_HEADER header{sequence, total, 0, 0, type, command};
    PacketHeader_Write(&header, out);
}

// What the sink is told about a client: the fallback, the client's address
// and which connection it is.
PONET_ORIGIN originOfClient(const TCPSOCKET* tcp, const TCPCLIENT* client)
{
    PONET_ORIGIN origin;
    origin.link = tcp;
    origin.transport = PONET_VIA_TCP;
    origin.address = client->addr.sin_addr.s_addr;
    origin.port = client->addr.sin_port;
    origin.serial = client->serial;
    return origin;
}

// The client the session runs over.
PONET_ORIGIN originOf(const TCPSOCKET* tcp)
{
    const TCPCLIENT* client = tcp->pClient.load();
    if (client)
        return originOfClient(tcp, client);
    PONET_ORIGIN origin;
    origin.link = tcp;
    origin.transport = PONET_VIA_TCP;
    return origin;
}

// ---- "TCP Receive"

int onMessage(void* context, unsigned short command, uint8_t* payload, int length)
{
    auto* tcp = static_cast<TCPSOCKET*>(context);
    if (tcp->bConnected.load() != 1)
        return 1;  // ended meanwhile: dropped
    // Done before the command is looked at, so keep-alives also hold off the inactivity limit.
    // Bytes of an incomplete message do not count.
    tcp->nLastReceiveTick.store(now());
    if (command == 0)
        return 0;  // keep-alive
    if (command == SESSIONLOGOUT) {
        // Only the reason is recorded here. The sink hears of the logout from "TCP Timeout", which
        // also clears bConnected.
        setEndReason(tcp, SESSIONLOGOUT);
        return 1;
    }
    if (tcp->pfnCallback) {
        PoNetOriginScope scope(originOf(tcp));
        tcp->pfnCallback(command, payload, length, tcp->pUser);
    }
    return 0;
}

// Reads the connection of the client the session runs over, going on with
// what its reader holds already.
void receiveThread(void* arg)
{
    auto* tcp = static_cast<TCPSOCKET*>(arg);
    TCP_MESSAGE_READER& reader = tcp->pClient.load()->reader;
    auto* chunk = static_cast<uint8_t*>(malloc(kReceiveChunk));
    if (!chunk) {
        setEndReason(tcp, STREAMING_ERROR);
        return;
    }
    int fd = tcp->nSocket.load();
    while (tcp->bConnected.load() == 1) {
        pollfd pfd{fd, POLLIN, 0};
        int ready = poll(&pfd, 1, kPollMs);
        if (tcp->bConnected.load() != 1)
            break;
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        ssize_t got = ready < 0 ? -1 : recv(fd, chunk, kReceiveChunk, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            setEndReason(tcp, STREAMING_ERROR);  // failed, or the client closed
            break;
        }
        int rc = TcpReader_Feed(&reader, chunk, static_cast<int>(got), onMessage, tcp);
        if (rc < 0)
            setEndReason(tcp, STREAMING_ERROR);  // a length no message has: framing is lost
        if (rc != 0)
            break;
    }
    free(chunk);
}

// ---- "TCP Send"

struct Sender {
    TCPSOCKET* tcp;
    int fd;
    uint8_t* buffer;
    int size;
};

// Takes one whole message off the queue into the buffer: its length, 0 when
// the queue does not hold a whole one, -1 without memory.
int takeMessage(Sender& s, PO_QUEUE* queue)
{
    uint8_t head[PACKET_HEADER_SIZE];
    if (PoQueue_GetFilledSize(queue) < PACKET_HEADER_SIZE || !PoQueue_PeekData(queue, head, PACKET_HEADER_SIZE))
        return 0;
    PACKET_HEADER header;
    PacketHeader_Read(head, PACKET_HEADER_SIZE, &header);
    int length = PACKET_HEADER_SIZE + header.nTotalLength;
    if (PoQueue_GetFilledSize(queue) < length)
        return 0;
    if (!growBuffer(s.buffer, s.size, length))
        return -1;
    PoQueue_ReadData(queue, s.buffer, length);
    return length;
}

// A successful send moves nLastSendTick, which puts off the next keep-alive. The failure text is a
// format that receives the inactivity limit.
bool sendTaken(Sender& s, int length, const char* failure)
{
    if (!sendAll(s.fd, s.buffer, length)) {
        PoNet_ReportNumber(failure, s.tcp->nTimeout);
        setEndReason(s.tcp, STREAMING_ERROR);
        return false;
    }
    s.tcp->nLastSendTick.store(now());
    return true;
}

// The only consumer of both queues. Each round empties the urgent queue and then sends at most one
// reliable message, so an urgent message waits for no more than the reliable one already being
// sent.
void sendThread(void* arg)
{
    auto* tcp = static_cast<TCPSOCKET*>(arg);
    Sender s{tcp, tcp->nSocket.load(), static_cast<uint8_t*>(malloc(kSenderMinBuffer)), kSenderMinBuffer};
    bool ok = s.buffer != nullptr;
    while (ok && tcp->bConnected.load() == 1) {
        // Urgent messages first, all of them.
        int length;
        // A length of 0 ends the loop with ok still true; -1 (no memory) makes ok false without
        // trying to send.
        while (ok && tcp->bConnected.load() == 1 && (length = takeMessage(s, tcp->pUrgentQueue)) != 0)
            ok = length > 0 && sendTaken(s, length, "[TcpSendThread] failed to send in urgentQueue. (timeout:%d ms)");
        if (!ok || tcp->bConnected.load() != 1)
            break;
        length = takeMessage(s, tcp->pSendQueue);
        if (length != 0) {
            ok = length > 0 && sendTaken(s, length, "[TcpSendThread] failed to send in sendQueue. (timeout:%d ms)");
            continue;
        }
        // Reached only when neither queue gave a whole message. If a reliable header is already
        // queued, its payload is about to follow and will break the silence itself, so no
        // keep-alive is sent.
        if (PoQueue_GetFilledSize(tcp->pSendQueue) < PACKET_HEADER_SIZE &&
            PoClock_TickDiff(now(), tcp->nLastSendTick.load()) >= TCP_KEEPALIVE_MS) {
            PACKETINFO keepAlive;
            createCommand(&keepAlive, PACKET_TYPE_KEEPALIVE);
            uint8_t head[PACKET_HEADER_SIZE];
            PacketInfo_Serialize(&keepAlive, head, sizeof head);
            if (!sendAll(s.fd, head, sizeof head)) {
                PoNet_ReportNumber("[TcpSendThread] failed to send KEEPALIVE command. (timeout:%d ms)", tcp->nTimeout);
                setEndReason(tcp, STREAMING_ERROR);
                break;
            }
            tcp->nLastSendTick.store(now());
        }
        // sendData signals this event after queuing a message. The time limit is needed as well,
        // because the keep-alive check above must be repeated while nobody queues anything.
        PoNet_WaitEvent(tcp->hSendEvent, tcp->bSendPending, kSendWaitMs);
    }
    // Failed sends have already set the reason, so this matters when memory ran out, for the first
    // buffer or while growing it.
    if (!ok)
        setEndReason(tcp, STREAMING_ERROR);
    free(s.buffer);
}

// ---- "TCP Timeout"

void timeoutThread(void* arg)
{
    auto* tcp = static_cast<TCPSOCKET*>(arg);
    while (tcp->bConnected.load() == 1) {
        PoTime_Delay(kTimeoutStepMs);
        int32_t reason = tcp->nEndReason.load();
        int32_t report = 0;
        if (reason == SESSIONLOGOUT)
            report = SESSIONLOGOUT;
        else if (reason == STREAMING_ERROR)
            report = STREAMING_ERROR;
        else if (PoClock_TickDiff(now(), tcp->nLastReceiveTick.load()) > tcp->nTimeout)
            report = STREAMING_TIMEOUT;
        if (report == 0)
            continue;
        int32_t connected = 1;
        if (tcp->bConnected.compare_exchange_strong(connected, 0)) {
            PoNet_WakeEvent(tcp->hSendEvent, tcp->bSendPending);
            if (tcp->pfnCallback) {
                PoNetOriginScope scope(originOf(tcp));
                tcp->pfnCallback(static_cast<unsigned short>(report), nullptr, 0, tcp->pUser);
            }
        }
        break;
    }
}

// ---- "TCP Accept" and the clients before AUTH

void closeAbortive(int fd)
{
    if (fd > 0) {
        PoNet_SetLingerOff(fd);
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
}

void freeClient(TCPCLIENT* client)
{
    if (!client)
        return;
    TcpReader_Free(&client->reader);
    delete client;
}

void closeClient(TCPCLIENT* client)
{
    if (!client)
        return;
    closeAbortive(client->fd);
    freeClient(client);
}

TCPCLIENT* newClient(TCPSOCKET* tcp, int fd, const sockaddr_in& addr, int maxMessage)
{
    auto* client = new (std::nothrow) TCPCLIENT{};
    if (!client)
        return nullptr;
    if (TcpReader_Init(&client->reader) < 0) {
        delete client;
        return nullptr;
    }
    client->reader.nMaxMessage = maxMessage;
    client->fd = fd;
    client->addr = addr;
    client->serial = ++tcp->nNextSerial;
    client->acceptTick = client->lastReceiveTick = client->lastSendTick = now();
    return client;
}

// Under hStateMutex: the client before AUTH that the origin names.
TCPCLIENT** pendingSlot(TCPSOCKET* tcp, const PONET_ORIGIN& origin)
{
    for (TCPCLIENT*& client : tcp->pPending) {
        if (client && client->serial == origin.serial && client->addr.sin_addr.s_addr == origin.address &&
            client->addr.sin_port == origin.port)
            return &client;
    }
    return nullptr;
}

// Under hStateMutex: writes what the client's replies left, as far as the
// socket takes it now.
void flushPending(TCPCLIENT* client)
{
    while (client->outLength > 0 && !client->closing) {
        ssize_t sent = send(client->fd, client->out, static_cast<size_t>(client->outLength), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            client->outLength -= static_cast<int>(sent);
            memmove(client->out, client->out + sent, static_cast<size_t>(client->outLength));
            client->lastSendTick = now();
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            break;
        } else {
            client->closing = true;
        }
    }
}

// Under hStateMutex: one framed message for a client before AUTH.
bool writePending(TCPCLIENT* client, int32_t sequence, uint16_t type, unsigned short command, const void* data,
                  int length)
{
    if (client->closing || length < 0 || client->outLength + PACKET_HEADER_SIZE + length > TCP_PREAUTH_OUTPUT)
        return false;
    writeHeader(client->out + client->outLength, sequence, length, type, command);
    if (length > 0)
        memcpy(client->out + client->outLength + PACKET_HEADER_SIZE, data, static_cast<size_t>(length));
    client->outLength += PACKET_HEADER_SIZE + length;
    flushPending(client);
    return true;
}

// Under hStateMutex: the session goes over to the client (its queues given):
// the UDP side of the endpoint stops for good and "TCP Send" and "TCP
// Timeout" start. false, and nothing changed, when the fallback or its
// endpoint has been stopped meanwhile.
bool takeClient(TCPSOCKET* tcp, TCPCLIENT* client, PO_QUEUE* sendQueue, PO_QUEUE* urgentQueue, bool authenticated)
{
    bool stopped = tcp->bClosing.load() != 0 || (tcp->pStopFlag && tcp->pStopFlag->load() != 0);
    if (stopped || !sendQueue || !urgentQueue || client->closing)
        return false;
    // From here the threads write and read it blocking; what the client's
    // replies before AUTH left goes first.
    int flags = fcntl(client->fd, F_GETFL);
    if (flags >= 0)
        fcntl(client->fd, F_SETFL, flags & ~O_NONBLOCK);
    if (client->outLength > 0 && !sendAll(client->fd, client->out, client->outLength))
        return false;
    client->outLength = 0;
    client->reader.nMaxMessage = TCP_MAX_MESSAGE;
    tcp->clientAddr = client->addr;
    tcp->pSendQueue = sendQueue;
    tcp->pUrgentQueue = urgentQueue;
    tcp->nSocket.store(client->fd);
    // From here the UDP side of the endpoint stops for good.
    if (tcp->pStopFlag)
        tcp->pStopFlag->store(1);
    tcp->nLastReceiveTick.store(now());
    tcp->nLastSendTick.store(now());
    tcp->nAcceptTick.store(client->acceptTick);
    tcp->bAuthenticated.store(authenticated ? 1 : 0);
    tcp->pClient.store(client);
    tcp->bConnected.store(1);
    tcp->hSendThread = PoThread_Create(sendThread, tcp, "TCP Send");
    tcp->hTimeoutThread = PoThread_Create(timeoutThread, tcp, "TCP Timeout");
    if (!tcp->hSendThread)
        setEndReason(tcp, STREAMING_ERROR);
    // Without "TCP Timeout" nobody would report the end: the caller does, once
    // it has let go of the state lock.
    if (!tcp->hTimeoutThread)
        tcp->bConnected.store(0);
    return true;
}

// The session over a client that takeClient could not give its timeout
// thread ends at once.
void reportIfUnwatched(TCPSOCKET* tcp)
{
    if (tcp->hTimeoutThread || !tcp->pfnCallback)
        return;
    PoNetOriginScope scope(originOf(tcp));
    tcp->pfnCallback(STREAMING_ERROR, nullptr, 0, tcp->pUser);
}

// "TCP Accept" lets go of the client the session has gone over to: its
// reading goes on in "TCP Receive".
void handOver(TCPSOCKET* tcp)
{
    tcp->hReceiveThread = PoThread_Create(receiveThread, tcp, "TCP Receive");
    if (!tcp->hReceiveThread)
        setEndReason(tcp, STREAMING_ERROR);
}

struct Feeding {
    TCPSOCKET* tcp;
    TCPCLIENT* client;
};

// A message of a client before AUTH: to the sink with its origin; its own
// session end closes only its connection.
int pendingMessage(void* context, unsigned short command, uint8_t* payload, int length)
{
    auto* f = static_cast<Feeding*>(context);
    if (f->tcp->pClient.load() == f->client)
        return onMessage(f->tcp, command, payload, length);  // it has just passed AUTH
    f->client->lastReceiveTick = now();
    if (command == 0)
        return 0;  // keep-alive
    if (PoNet_EndsSession(command)) {
        f->client->closing = true;
        return 1;
    }
    if (f->tcp->pfnCallback) {
        PoNetOriginScope scope(originOfClient(f->tcp, f->client));
        f->tcp->pfnCallback(command, payload, length, f->tcp->pUser);
    }
    return 0;
}

// Reads what a client before AUTH sent, and writes what waits for it.
void serviceClient(TCPSOCKET* tcp, TCPCLIENT* client, short revents, uint8_t* chunk)
{
    if (revents & POLLOUT) {
        PoThread_MutexLock(tcp->hStateMutex);
        flushPending(client);
        PoThread_MutexUnlock(tcp->hStateMutex);
    }
    if (!(revents & (POLLIN | POLLHUP | POLLERR)))
        return;
    ssize_t got = recv(client->fd, chunk, kReceiveChunk, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    int rc = -1;
    if (got > 0) {
        Feeding f{tcp, client};
        rc = TcpReader_Feed(&client->reader, chunk, static_cast<int>(got), pendingMessage, &f);
    }
    if (rc == 0)
        return;
    // Closed, failed, a length no message has, or a session end. Before AUTH
    // that ends only this connection.
    if (tcp->pClient.load() != client)
        client->closing = true;
    else if (rc < 0)
        setEndReason(tcp, STREAMING_ERROR);
}

// Limits and keep-alives of the clients before AUTH; the ended ones go.
void checkClients(TCPSOCKET* tcp)
{
    uint32_t tick = now();
    int limit = tcp->nAuthTimeout.load();
    PoThread_MutexLock(tcp->hStateMutex);
    for (TCPCLIENT*& client : tcp->pPending) {
        if (!client)
            continue;
        bool overdue = limit > 0 && PoClock_TickDiff(tick, client->acceptTick) > limit;
        if (overdue)
            PoNetBackoff_NoteOverdue(originOfClient(tcp, client));
        if (overdue || client->closing || PoClock_TickDiff(tick, client->lastReceiveTick) > tcp->nTimeout) {
            closeClient(client);
            client = nullptr;
            continue;
        }
        if (client->outLength == 0 && PoClock_TickDiff(tick, client->lastSendTick) >= TCP_KEEPALIVE_MS)
            writePending(client, -1, PACKET_TYPE_KEEPALIVE, 0, nullptr, 0);
    }
    PoThread_MutexUnlock(tcp->hStateMutex);
}

// Takes on a connection before AUTH, unless its address waits, has its
// share or the table is full.
void admitClient(TCPSOCKET* tcp, int fd, const sockaddr_in& addr)
{
    PONET_ORIGIN origin;
    origin.link = tcp;
    origin.transport = PONET_VIA_TCP;
    origin.address = addr.sin_addr.s_addr;
    origin.port = addr.sin_port;
    TCPCLIENT* client = PoNetBackoff_IsBarred(origin) ? nullptr : newClient(tcp, fd, addr, TCP_PREAUTH_MESSAGE_MAX);
    bool taken = false;
    PoThread_MutexLock(tcp->hStateMutex);
    // Nobody else's place is taken: a full table waits for a client to go.
    // Only an address that holds its share already makes room by dropping its
    // own oldest connection.
    int sameAddress = 0;
    TCPCLIENT** empty = nullptr;
    TCPCLIENT** oldest = nullptr;
    for (TCPCLIENT*& c : tcp->pPending) {
        if (!c) {
            empty = empty ? empty : &c;
        } else if (c->addr.sin_addr.s_addr == addr.sin_addr.s_addr) {
            ++sameAddress;
            if (!oldest || PoClock_TickDiff((*oldest)->acceptTick, c->acceptTick) > 0)
                oldest = &c;
        }
    }
    if (client && tcp->bClosing.load() == 0) {
        if (sameAddress >= TCP_PREAUTH_PER_ADDRESS) {
            closeClient(*oldest);
            *oldest = nullptr;
            empty = oldest;
        }
        if (empty) {
            *empty = client;
            taken = true;
        }
    }
    PoThread_MutexUnlock(tcp->hStateMutex);
    if (!taken) {
        freeClient(client);
        closeAbortive(fd);
    }
}

// Without an AUTH limit the first client accepted carries the session at once.
void takeFirstClient(TCPSOCKET* tcp, int fd, const sockaddr_in& addr)
{
    TCPCLIENT* client = newClient(tcp, fd, addr, TCP_MAX_MESSAGE);
    PO_QUEUE* sendQueue = PoQueue_Init(TCP_QUEUE_SIZE);
    PO_QUEUE* urgentQueue = PoQueue_Init(TCP_QUEUE_SIZE);
    PoThread_MutexLock(tcp->hStateMutex);
    bool taken = client && takeClient(tcp, client, sendQueue, urgentQueue, false);
    PoThread_MutexUnlock(tcp->hStateMutex);
    if (taken) {
        reportIfUnwatched(tcp);
        return;
    }
    PoQueue_Release(sendQueue);
    PoQueue_Release(urgentQueue);
    freeClient(client);
    closeAbortive(fd);
}

// Accepts what waits on the listener: false when the listener has gone.
bool acceptClients(TCPSOCKET* tcp, int listen, bool gated)
{
    for (;;) {
        sockaddr_in addr{};
        socklen_t length = sizeof addr;
        int fd = accept4(listen, reinterpret_cast<sockaddr*>(&addr), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        PoNet_TcpSetSendBufSize(fd, TCP_SOCKET_BUFFER);
        PoNet_TcpSetRecvBufSize(fd, TCP_SOCKET_BUFFER);
        PoNet_TcpSetNodelay(fd);
        if (!gated) {
            takeFirstClient(tcp, fd, addr);
            return false;  // one client in the fallback's lifetime
        }
        admitClient(tcp, fd, addr);
    }
}

void acceptThread(void* arg)
{
    auto* tcp = static_cast<TCPSOCKET*>(arg);
    int listen = tcp->nListenSocket.load();
    bool gated = tcp->nAuthTimeout.load() > 0;
    auto* chunk = static_cast<uint8_t*>(malloc(kReceiveChunk));
    while (chunk && tcp->bClosing.load() == 0 && !tcp->pClient.load()) {
        pollfd fds[1 + TCP_PREAUTH_CLIENTS];
        TCPCLIENT* clients[1 + TCP_PREAUTH_CLIENTS] = {};
        int count = 0;
        fds[count++] = {listen, POLLIN, 0};
        PoThread_MutexLock(tcp->hStateMutex);
        for (TCPCLIENT* client : tcp->pPending) {
            if (client) {
                clients[count] = client;
                fds[count++] = {client->fd, static_cast<short>(POLLIN | (client->outLength > 0 ? POLLOUT : 0)), 0};
            }
        }
        PoThread_MutexUnlock(tcp->hStateMutex);
        int ready = poll(fds, static_cast<nfds_t>(count), kGateStepMs);
        if (tcp->bClosing.load() != 0)
            break;
        if (ready < 0 && errno != EINTR)
            break;
        // Without an AUTH limit it ends after the first client; with one, when
        // the listener has been shut down.
        bool listening = ready <= 0 || !fds[0].revents || acceptClients(tcp, listen, gated);
        for (int i = 1; ready > 0 && i < count; ++i) {
            if (fds[i].revents)
                serviceClient(tcp, clients[i], fds[i].revents, chunk);
        }
        if (tcp->pClient.load()) {
            handOver(tcp);
            break;
        }
        if (!listening)
            break;
        checkClients(tcp);
    }
    free(chunk);
    // Nobody else is taken on: the clients before AUTH are closed.
    PoThread_MutexLock(tcp->hStateMutex);
    for (TCPCLIENT*& client : tcp->pPending) {
        closeClient(client);
        client = nullptr;
    }
    PoThread_MutexUnlock(tcp->hStateMutex);
}

} // namespace

TCPSOCKET* initTCPSocket(PONET_CALLBACK callback, void* user, std::atomic<int32_t>* stopFlag)
{
    ignoreSigpipe();
    auto* tcp = new (std::nothrow) TCPSOCKET{};
    if (!tcp) {
        PoUtils_StrErrorPrint("[initTCPSocket] can't allocate to TCPSOCKET struct.");
        return nullptr;
    }
    // The record starts zeroed, but 0 is a valid descriptor number, so "no socket" has to be
    // stored as -1.
    tcp->nListenSocket.store(-1);
    tcp->nSocket.store(-1);
    tcp->nTimeout = TCP_TIMEOUT_MS;
    tcp->pStopFlag = stopFlag;
    tcp->pUser = user;
    tcp->pfnCallback = callback;
    tcp->hSendEvent = PoThread_EventCreate();
    tcp->hStateMutex = PoThread_MutexCreate();
    if (!tcp->hSendEvent || !tcp->hStateMutex) {
        PoUtils_StrErrorPrint("[initTCPSocket] can't allocate to TCPSOCKET struct.");
        // releaseTcpSocket copes with a half-built record: it frees only the handle that exists
        // and skips stopping, which needs both.
        releaseTcpSocket(tcp);
        return nullptr;
    }
    return tcp;
}

int setListenTcp(TCPSOCKET* tcp, int port)
{
    if (!tcp || tcp->nListenSocket.load() >= 0)
        return -1;
    // Non-blocking: "TCP Accept" takes what waits and goes back to its poll.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        PoUtils_StrErrorPrint("[setListenTcp] can't create tcp socket.");
        return -1;
    }
    PoNet_TcpSetSendBufSize(fd, TCP_SOCKET_BUFFER);
    PoNet_TcpSetRecvBufSize(fd, TCP_SOCKET_BUFFER);
    PoNet_TcpSetNodelay(fd);
    PoNet_TcpSetAddressReuse(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        PoNet_ReportNumber("[setListenTcp] failed socket bind at TCP port:%d).", port);
        close(fd);
        return -1;
    }
    if (listen(fd, 0) < 0) {
        PoNet_ReportNumber("[setListenTcp] failed socket listen at TCP port:%d).", port);
        close(fd);
        return -1;
    }
    socklen_t length = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    tcp->nPort = ntohs(sa.sin_port);
    tcp->nListenSocket.store(fd);
    tcp->hAcceptThread = PoThread_Create(acceptThread, tcp, "TCP Accept");
    if (!tcp->hAcceptThread) {
        tcp->nListenSocket.store(-1);
        close(fd);
        return -1;
    }
    return 0;
}

// Only queues the message; "TCP Send" does the sending, so 1 does not mean that the client has
// received it. An urgent message never waits, while a reliable one may block the caller until the
// queue has drained. The function takes no lock, so callers must not write to the same queue at
// the same time.
int sendData(TCPSOCKET* tcp, unsigned short command, const void* data, int length, int queue, int threshold)
{
    if (!tcp || length < 0 || (length > 0 && !data) || tcp->bConnected.load() != 1)
        return 0;
    // Longer than a queue can ever hold: it could never be written.
    if (length > TCP_QUEUE_SIZE - 1 - PACKET_HEADER_SIZE)
        return 0;
    uint8_t head[PACKET_HEADER_SIZE];
    writeHeader(head, 0, length, 0, command);
    int needed = PACKET_HEADER_SIZE + length;
    auto put = [&](PO_QUEUE* q) {
        // One writer at a time: with room for both, the header and the payload go in together.
        if (PoQueue_GetFreeSize(q) < needed)
            return 0;
        PoQueue_WriteData(q, head, PACKET_HEADER_SIZE);
        if (length > 0)
            PoQueue_WriteData(q, data, length);
        PoNet_WakeEvent(tcp->hSendEvent, tcp->bSendPending);
        return 1;
    };
    if (queue == TCP_QUEUE_URGENT)
        return put(tcp->pUrgentQueue);
    // Worked out in 64 bits so that a large threshold cannot overflow: 100 gives 102400 bytes, and
    // 0 or less gives the default of 2046976.
    int64_t limit = threshold > 0 ? static_cast<int64_t>(threshold) * 1024 : TCP_DEFAULT_QUEUE_LIMIT;
    // Only what is already queued is compared, so this message may carry the queue above the
    // limit. The wait has no time limit of its own; it ends when the sender has drained enough or
    // bConnected is cleared.
    while (PoQueue_GetFilledSize(tcp->pSendQueue) > limit && tcp->bConnected.load() == 1) {
        PoNet_WakeEvent(tcp->hSendEvent, tcp->bSendPending);
        PoTime_Delay(kQueueWaitMs);
    }
    // Being under the limit does not guarantee room: a large message or a high threshold can still
    // leave too little space for header and payload together.
    while (PoQueue_GetFreeSize(tcp->pSendQueue) < needed && tcp->bConnected.load() == 1) {
        PoNet_WakeEvent(tcp->hSendEvent, tcp->bSendPending);
        PoTime_Delay(kQueueWaitMs);
    }
    put(tcp->pSendQueue);  // lost when the connection has ended meanwhile without room
    return 1;
}

int flushQueueTCP(TCPSOCKET* tcp, unsigned timeoutMs, int threshold)
{
    if (!tcp || tcp->bConnected.load() != 1)
        return 0;
    uint32_t start = now();
    auto going = [&] {
        return PoClock_TickDiff(now(), start) < static_cast<int64_t>(timeoutMs) &&
               !(tcp->pStopFlag && tcp->pStopFlag->load() != 0);
    };
    while (going() && PoQueue_GetFilledSize(tcp->pUrgentQueue) > 0) {
        PoNet_WakeEvent(tcp->hSendEvent, tcp->bSendPending);
        PoTime_Delay(kQueueWaitMs);
    }
    // Unlike in sendData, a threshold of 0 is taken as 0 bytes and not as the default.
    int64_t limit = static_cast<int64_t>(threshold) * 1024;
    while (going() && PoQueue_GetFilledSize(tcp->pSendQueue) > limit) {
        PoNet_WakeEvent(tcp->hSendEvent, tcp->bSendPending);
        PoTime_Delay(kQueueWaitMs);
    }
    return 0;
}

// Does not wait for the threads, and leaves sockets and queues in place. The wake lets the sender
// notice the end without sitting out its wait.
void disableTcpSocket(TCPSOCKET* tcp)
{
    if (!tcp)
        return;
    PoThread_MutexLock(tcp->hStateMutex);
    tcp->bClosing.store(1);
    tcp->bConnected.store(0);
    PoThread_MutexUnlock(tcp->hStateMutex);
    PoNet_WakeEvent(tcp->hSendEvent, tcp->bSendPending);
}

void stopTcpSocket(TCPSOCKET* tcp)
{
    if (!tcp)
        return;
    disableTcpSocket(tcp);
    // Shut down first (this ends a pending accept and a blocked read or
    // send), join, and only then close, so no descriptor is reused under a thread.
    int listen = tcp->nListenSocket.load();
    int fd = tcp->nSocket.load();
    for (int s : {fd, listen}) {
        if (s > 0) {
            PoNet_SetLingerOff(s);
            shutdown(s, SHUT_RDWR);
        }
    }
    // Joined before the others, because this thread creates them and stores their handles; after
    // the join those handles no longer change.
    PoNet_JoinThread(tcp->hAcceptThread);
    fd = tcp->nSocket.load();  // the accept may have published one before it ended
    if (fd > 0) {
        PoNet_SetLingerOff(fd);
        shutdown(fd, SHUT_RDWR);
    }
    PoNet_JoinThread(tcp->hReceiveThread);
    PoNet_JoinThread(tcp->hSendThread);
    PoNet_JoinThread(tcp->hTimeoutThread);
    for (int s : {fd, listen}) {
        if (s > 0)
            close(s);
    }
    tcp->nSocket.store(-1);
    tcp->nListenSocket.store(-1);
}

void releaseTcpSocket(TCPSOCKET* tcp)
{
    if (!tcp)
        return;
    if (tcp->hStateMutex && tcp->hSendEvent)
        stopTcpSocket(tcp);
    for (TCPCLIENT*& client : tcp->pPending) {
        closeClient(client);
        client = nullptr;
    }
    freeClient(tcp->pClient.exchange(nullptr));
    PoQueue_Release(tcp->pSendQueue);
    PoQueue_Release(tcp->pUrgentQueue);
    if (tcp->hSendEvent)
        PoThread_EventFree(tcp->hSendEvent);
    if (tcp->hStateMutex)
        PoThread_MutexFree(tcp->hStateMutex);
    delete tcp;
}

// Tries bind and listen on a socket of its own and closes it again, so the answer holds only for
// that moment. SO_REUSEADDR is not set here, which makes the test stricter than setListenTcp about
// connections lingering on the port.
int testListenTcp(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        PoUtils_StrErrorPrint("[testListenTcp] can't create tcp socket.");
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    int result = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        PoNet_ReportNumber("[testListenTcp] failed socket bind at TCP port:%d).", port);
        result = -1;
    } else if (listen(fd, 0) < 0) {
        PoNet_ReportNumber("[testListenTcp] failed socket listen at TCP port:%d).", port);
        result = -1;
    }
    close(fd);
    return result;
}

int TcpSocket_Refuse(TCPSOCKET* tcp)
{
    if (!tcp)
        return 1;
    PoThread_MutexLock(tcp->hStateMutex);
    bool carries = tcp->pClient.load() != nullptr;
    if (!carries)
        tcp->bClosing.store(1);
    PoThread_MutexUnlock(tcp->hStateMutex);
    return carries ? 0 : 1;
}

int TcpSocket_Authenticate(TCPSOCKET* tcp, const PONET_ORIGIN& origin)
{
    if (!tcp || origin.link != tcp)
        return 0;
    bool first = tcp->pClient.load() == nullptr;
    PO_QUEUE* sendQueue = first ? PoQueue_Init(TCP_QUEUE_SIZE) : nullptr;
    PO_QUEUE* urgentQueue = first ? PoQueue_Init(TCP_QUEUE_SIZE) : nullptr;
    int result = 0;
    bool taken = false;
    PoThread_MutexLock(tcp->hStateMutex);
    if (TCPCLIENT* client = tcp->pClient.load()) {
        result = client->serial == origin.serial && tcp->bConnected.load() == 1 ? 1 : 0;
        if (result)
            tcp->bAuthenticated.store(1);
    } else if (TCPCLIENT** slot = pendingSlot(tcp, origin)) {
        TCPCLIENT* client = *slot;
        if (takeClient(tcp, client, sendQueue, urgentQueue, true)) {
            *slot = nullptr;
            sendQueue = urgentQueue = nullptr;
            result = 1;
            taken = true;
        }
    }
    PoThread_MutexUnlock(tcp->hStateMutex);
    PoQueue_Release(sendQueue);
    PoQueue_Release(urgentQueue);
    if (taken) {
        reportIfUnwatched(tcp);
        PoNetBackoff_NoteAuthenticated(origin);
    }
    return result;
}

bool TcpSocket_HoldsPending(TCPSOCKET* tcp, const PONET_ORIGIN& origin)
{
    if (!tcp)
        return false;
    PoThread_MutexLock(tcp->hStateMutex);
    TCPCLIENT** slot = pendingSlot(tcp, origin);
    bool holds = slot && !(*slot)->closing;
    PoThread_MutexUnlock(tcp->hStateMutex);
    return holds;
}

int TcpSocket_SendPending(TCPSOCKET* tcp, const PONET_ORIGIN& origin, unsigned short command, const void* data,
                          int length)
{
    if (!tcp || length < 0 || (length > 0 && !data))
        return 0;
    PoThread_MutexLock(tcp->hStateMutex);
    TCPCLIENT** slot = pendingSlot(tcp, origin);
    bool written = slot && writePending(*slot, 0, 0, command, data, length);
    PoThread_MutexUnlock(tcp->hStateMutex);
    return written ? 1 : 0;
}

int TcpSocket_CountPending(TCPSOCKET* tcp)
{
    if (!tcp)
        return 0;
    PoThread_MutexLock(tcp->hStateMutex);
    int count = 0;
    for (const TCPCLIENT* client : tcp->pPending)
        count += client != nullptr;
    PoThread_MutexUnlock(tcp->hStateMutex);
    return count;
}

int TcpSocket_GetPort(const TCPSOCKET* tcp)
{
    // nPort is not reset, so the listener decides whether it still counts: after stopTcpSocket the
    // result is 0.
    return tcp && tcp->nListenSocket.load() >= 0 ? tcp->nPort : 0;
}

// ---- Message reader

int TcpReader_Init(TCP_MESSAGE_READER* reader)
{
    if (!reader)
        return -1;
    *reader = TCP_MESSAGE_READER{};
    reader->nTotalLength = -1;
    reader->nMaxMessage = TCP_MAX_MESSAGE;
    reader->pBuffer = static_cast<uint8_t*>(calloc(1, kReaderMinBuffer));
    reader->nBufferSize = reader->pBuffer ? kReaderMinBuffer : 0;
    return reader->pBuffer ? 0 : -1;
}

void TcpReader_Free(TCP_MESSAGE_READER* reader)
{
    if (!reader)
        return;
    free(reader->pBuffer);
    // Clearing the pointer makes a second free harmless and lets TcpReader_Feed refuse the reader
    // with -1.
    reader->pBuffer = nullptr;
    reader->nBufferSize = 0;
}

int TcpReader_Feed(TCP_MESSAGE_READER* reader, const uint8_t* data, int length, TCP_MESSAGE_HANDLER handler,
                   void* context)
{
    if (!reader || !reader->pBuffer || (length > 0 && !data))
        return -1;
    while (length > 0) {
        if (reader->nTotalLength < 0) {
            int take = std::min(length, PACKET_HEADER_SIZE - reader->nHeaderBytes);
            memcpy(reader->header + reader->nHeaderBytes, data, static_cast<size_t>(take));
            reader->nHeaderBytes += take;
            data += take;
            length -= take;
            if (reader->nHeaderBytes < PACKET_HEADER_SIZE)
                return 0;
            PACKET_HEADER header;
            PacketHeader_Read(reader->header, PACKET_HEADER_SIZE, &header);
            if (header.nTotalLength < 0 || header.nTotalLength > std::min(reader->nMaxMessage, TCP_MAX_MESSAGE))
                return -1;
            // The sink may decrypt up to 128 bytes in place: keep those beyond a short message clear.
            int needed = std::max(header.nTotalLength, PO_CRYPT_SPAN_MAX);
            if (!growBuffer(reader->pBuffer, reader->nBufferSize, needed))
                return -1;
            reader->nTotalLength = header.nTotalLength;
            reader->wCommand = header.wCommand;
            reader->nPayloadBytes = 0;
        }
        int take = std::min(length, reader->nTotalLength - reader->nPayloadBytes);
        if (take > 0) {
            memcpy(reader->pBuffer + reader->nPayloadBytes, data, static_cast<size_t>(take));
            reader->nPayloadBytes += take;
            data += take;
            length -= take;
        }
        if (reader->nPayloadBytes < reader->nTotalLength)
            return 0;
        int total = reader->nTotalLength;
        memset(reader->pBuffer + total, 0, static_cast<size_t>(std::max(PO_CRYPT_SPAN_MAX - total, 0)));
        reader->nTotalLength = -1;
        reader->nHeaderBytes = 0;
        if (handler && handler(context, reader->wCommand, reader->pBuffer, total) != 0)
            return 1;
    }
    return 0;
}
