// The hub client's TCP exchange: one command sent over a fresh connection
// and one reply read back, on a detached thread, at most one at a time.
#include "PoNet_Rendezvous.h"

#include "PoNetCommand.h"
#include "PoNet_Tcp.h"
#include "PoNet_UdpSocket.h"
#include "PoTime.h"
#include "PoUtils.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

std::atomic<int32_t> g_bIsTcpRegisterWorking{0};

namespace {

constexpr int kConnectLimitMs = 5000;
constexpr int kIoTimeoutMs = 10000;
constexpr int kRetryDelayMs = 50;
constexpr int kRetries = 201;
// A reply longer than this is refused (a server list of about 8000 entries).
constexpr int kReplyPayloadMax = 1 << 20;

// The running exchange, so that a release can cut it short.
std::mutex g_exchangeLock;
UDPSOCKET* g_exchangeEndpoint = nullptr;
int g_exchangeFd = -1;
bool g_exchangeAborted = false;

bool aborted()
{
    std::lock_guard<std::mutex> hold(g_exchangeLock);
    return g_exchangeAborted;
}

void report(const char* format, int command, int a, int b)
{
    char text[160];
    snprintf(text, sizeof text, format, PoNet_GetProtocolStr(command), a, b);
    PoUtils_StrErrorPrint(text);
}

// Sends the whole packet; a send that moves nothing is tried again.
bool sendPacket(PONET_TCP_SOCKET* socket, const HUB_TCP_JOB* job, const uint8_t* packet, int total)
{
    int done = 0;
    int last = 0;
    for (int tries = 0; done < total;) {
        last = PoNet_TcpSend(socket, packet + done, total - done);
        if (last < 0) {
            report("[TCP:%s] failed to send command.", job->command, 0, 0);
            break;
        }
        if (last == 0) {
            if (++tries >= kRetries || aborted())
                break;
            PoTime_Delay(kRetryDelayMs);
            continue;
        }
        done += last;
    }
    if (done == total)
        return true;
    report("[TCP:%s] failed to send command(toSend:%d, send: len:%d).", job->command, job->size, last);
    return false;
}

// Reads size bytes. With retryEmpty a read that gives nothing is tried again
// (the reply head); otherwise it fails at once (the payload).
bool readExactly(PONET_TCP_SOCKET* socket, uint8_t* out, int size, bool retryEmpty, const HUB_TCP_JOB* job,
                 const char* failure)
{
    int done = 0;
    int last = 0;
    for (int tries = 0; done < size;) {
        last = PoNet_TcpRecv(socket, out + done, size - done);
        if (last > 0) {
            done += last;
            continue;
        }
        if (last < 0 || !retryEmpty || ++tries >= kRetries || aborted())
            break;
        PoTime_Delay(kRetryDelayMs);
    }
    if (done == size)
        return true;
    report(failure, job->command, size - done, last);
    return false;
}

// One exchange: the reply packet in *reply, or false.
bool exchange(HUB_TCP_JOB* job, std::vector<uint8_t>* reply)
{
    sockaddr_in target{};
    if (job->toPeer)
        UDPSocket_GetPeerAddr(job->endpoint, &target);
    else
        UDPSocket_GetHubAddr(job->endpoint, &target);
    if (target.sin_addr.s_addr == 0 || target.sin_port == 0)
        return false;
    PONET_IP address{target.sin_addr.s_addr, target.sin_port};
    PONET_TCP_SOCKET* socket = PoNet_TcpOpen(&address, kConnectLimitMs);
    if (!socket)
        return false;
    {
        std::lock_guard<std::mutex> hold(g_exchangeLock);
        g_exchangeFd = socket->fd;
        if (g_exchangeAborted)
            shutdown(socket->fd, SHUT_RDWR);
    }
    PoNet_TcpSetSendTimeout(socket->fd, kIoTimeoutMs);
    PoNet_TcpSetRecvTimeout(socket->fd, kIoTimeoutMs);

    bool ok = false;
    std::vector<uint8_t> packet(static_cast<size_t>(PoRendezvous_PacketLength(job->payload, job->size)));
    int total = PoRendezvous_BuildPacket(job->command, job->payload, job->size, packet.data(),
                                         static_cast<int>(packet.size()));
    reply->assign(PORENDEZVOUS_OVERHEAD, 0);
    if (sendPacket(socket, job, packet.data(), total) &&
        readExactly(socket, reply->data(), PORENDEZVOUS_OVERHEAD, true, job,
                    "[TCP:%s] failed to receive header(toRead:%d, send: len:%d).")) {
        int32_t length;
        memcpy(&length, reply->data() + 4, sizeof length);
        if (length == 0) {
            ok = true;
        } else if (length > 0 && length <= kReplyPayloadMax) {
            reply->resize(static_cast<size_t>(length) + PORENDEZVOUS_OVERHEAD);
            ok = readExactly(socket, reply->data() + PORENDEZVOUS_OVERHEAD, length, false, job,
                             "[TCP:%s] failed to receive data(toSend:%d, send: len:%d).");
        } else {
            report("[TCP:%s] failed to receive data(toSend:%d, send: len:%d).", job->command, length, 0);
        }
    }
    {
        std::lock_guard<std::mutex> hold(g_exchangeLock);
        g_exchangeFd = -1;
    }
    PoNet_TcpClose(socket);
    return ok;
}

// A reply counts only on an exchange with the hub, and only as the
// acknowledgement of the command sent (each hub request's code + 1).
bool answers(const HUB_TCP_JOB* job, const std::vector<uint8_t>& reply)
{
    int32_t command;
    memcpy(&command, reply.data(), sizeof command);
    return !job->toPeer && command == PoRendezvous_AckOf(job->command);
}

void freeJob(HUB_TCP_JOB* job)
{
    UDPSOCKET* endpoint = job->endpoint;
    free(job->payload);
    free(job);
    UDPSocket_EndHubJob(endpoint);
}

}  // namespace

void TcpHubSendThread(void* arg)
{
    auto* job = static_cast<HUB_TCP_JOB*>(arg);
    int32_t idle = 0;
    if (!g_bIsTcpRegisterWorking.compare_exchange_strong(idle, 1)) {
        freeJob(job);  // an exchange is running: this command is dropped
        return;
    }
    {
        std::lock_guard<std::mutex> hold(g_exchangeLock);
        g_exchangeEndpoint = job->endpoint;
        g_exchangeFd = -1;
        g_exchangeAborted = false;
    }
    std::vector<uint8_t> reply;
    if (exchange(job, &reply) && !aborted() && answers(job, reply))
        PoRendezvous_ProtocolHandle(job->endpoint, reinterpret_cast<char*>(reply.data()), static_cast<int>(reply.size()), 1);
    {
        std::lock_guard<std::mutex> hold(g_exchangeLock);
        g_exchangeEndpoint = nullptr;
    }
    g_bIsTcpRegisterWorking = 0;
    freeJob(job);
}

void PoRendezvous_AbortExchanges(UDPSOCKET* endpoint)
{
    std::lock_guard<std::mutex> hold(g_exchangeLock);
    if (!endpoint || g_exchangeEndpoint != endpoint)
        return;
    g_exchangeAborted = true;
    if (g_exchangeFd >= 0)
        shutdown(g_exchangeFd, SHUT_RDWR);
}
