/*
 * Puts a plain handle-based interface over the UDP endpoint, its TCP side, the hub client and the
 * broadcast socket. PoNetwork_Init creates the endpoint and starts it as a server, which registers
 * with the hub, or as a client, which asks for the server list; later calls check the handle and
 * pass the work on. A handle is cast without a check of its type, so it must come from
 * PoNetwork_Init and not be used after PoNetwork_Release.
 */
#include "PoNet.h"

#include "PoNetCommand.h"
#include "PoNet_Rendezvous.h"
#include "PoNet_TcpSocket.h"
#include "PoNet_UdpSocket.h"
#include "PoTime.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kNotifyDelayMs = 100;

UDPSOCKET* endpointOf(void* handle)
{
    return static_cast<UDPSOCKET*>(handle);
}

}  // namespace

void* PoNetwork_Init(POSERVERINFO_TAG* info, const char* hubHost, int hubPort, int serverMode, int listenPort,
                     PONET_CALLBACK callback, void* user)
{
    // Every endpoint hands its hub and hole-punching datagrams to the hub client.
    UDPSocket_SetDefaultProtocolHandler(PoRendezvous_ProtocolHandle);
    UDPSOCKET* endpoint = initUDPSocket(callback, user, hubHost, hubPort, UDP_FRAGMENT_SIZE);
    if (!endpoint)
        return nullptr;
    if (serverMode) {
        UDPSocket_SetAuthTimeout(endpoint, UDP_AUTH_TIMEOUT_MS);
        // With info NULL the record the endpoint already holds is used. This call also starts the
        // thread that repeats the registration.
        PoRendezvous_ServerRegister(endpoint, info);
        // A port that is taken still leaves the hub and the endpoint's own socket.
        if (listenPort > 0)
            setListen(endpoint, listenPort, listenPort);
    } else if (info) {
        // Passes a view of the first 34 bytes of info, not a copy. A client without info gets an
        // endpoint but asks for no list.
        PoRendezvous_ServerList(endpoint, PoServerInfo_Account(info));
    }
    return endpoint;
}

int PoNetwork_SendData(void* handle, unsigned short command, void* data, int length, int threshold)
{
    UDPSOCKET* endpoint = endpointOf(handle);
    // Data for an endpoint that isn't connected is dropped, not kept for later.
    if (!endpoint || !isConnected(endpoint))
        return 0;
    return sendToQueue(endpoint, command, data, length, threshold);
}

int PoNetwork_SendUrgentData(void* handle, unsigned short command, void* data, int length)
{
    UDPSOCKET* endpoint = endpointOf(handle);
    if (endpoint && isConnected(endpoint))
        sendUrgent(endpoint, command, data, length);
    // The result is 0 whether or not anything was sent, so it tells the caller nothing.
    return 0;
}

void PoNetwork_Release(void* handle, int notify)
{
    UDPSOCKET* endpoint = endpointOf(handle);
    if (!endpoint)
        return;
    if (notify) {
        PoNetwork_SendData(endpoint, STREAMING_END, nullptr, 0, 0);
        // STREAMING_END is only queued, so this gives it time to leave before the endpoint goes.
        // The caller is held for the 100 ms even when no peer is connected.
        PoTime_Delay(kNotifyDelayMs);
    }
    // Needs a live endpoint, so it must come before the release.
    PoRendezvous_AbortExchanges(endpoint);
    releaseUDPSocket(endpoint);
}

void PoNetwork_Disable(void* handle)
{
    if (handle)
        disableUDPSocket(endpointOf(handle));
}

int PoNetwork_Authenticate(void* handle, const PONET_ORIGIN* origin)
{
    return handle ? UDPSocket_Authenticate(endpointOf(handle), origin) : 0;
}

void PoNetwork_ReleaseTcpIfUDPConnected(void* handle)
{
    if (handle)
        releaseTCPSocketIfUDPConnected(endpointOf(handle));
}

uint32_t PoNet_GetClientAddr(void* handle)
{
    return handle ? getClientAddr(endpointOf(handle)) : 0;
}

int PoNet_SendPing(void* handle)
{
    // A null handle gives -1 here, unlike the send calls above, which give 0.
    return handle ? PoRendezvous_SendCommand(endpointOf(handle), HOLEPUNCHING_PING, nullptr, 0, 1) : -1;
}

int PoNet_SendPong(void* handle)
{
    return handle ? PoRendezvous_SendCommand(endpointOf(handle), HOLEPUNCHING_PONG, nullptr, 0, 1) : -1;
}

BRDSOCKET* PoNet_BroadcastInit(PONET_CALLBACK callback, void* user)
{
    return initBRDSocket(callback, user);
}

void PoNet_BroadcastRelease(BRDSOCKET* brd)
{
    if (brd)
        releaseBRDSocket(brd);
}

int PoNet_SendBroadcastReply(const PO_NET_CMD_BROADCAST_HEADER* head, const void* data, int length)
{
    if (!head)
        return -1;
    return sendBroadcastReply(head->replyAddress, head->replyPort, data, length);
}

int PoNet_IsPortAvailable(int port)
{
    return testListenTcp(port);
}

void PoNet_CloseSocket(int socket)
{
    // Zero counts as no socket, just like a negative value, so descriptor 0 is not closed here.
    if (socket <= 0)
        return;
    // Ends the connection and wakes a thread blocked on the socket, which close alone does not
    // promise.
    shutdown(socket, SHUT_RDWR);
    close(socket);
}
