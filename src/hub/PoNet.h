#pragma once
#include <cstdint>

#include "BroadcastSocket.h"
#include "PoHubRecords.h"
#include "PoNetCallback.h"
#include "PoNetOrigin.h"

// The network endpoint facade: the rest of the program reaches the network
// through these functions and holds the endpoint as an opaque handle (a
// transport endpoint). It opens one endpoint on the server port and registers
// it at the hub, sends reliable and urgent messages, disables and releases
// the endpoint, starts and stops the LAN discovery responder and sends its
// replies, sends the hole-punching ping and pong, and tests whether a port is
// free. It lives beside the hub client because opening a server endpoint
// registers it at the hub.

// Opens an endpoint. Server mode (non-zero): registers the record at the hub
// and listens for clients on listenPort (UDP and TCP, when > 0; a port that
// is taken leaves the endpoint reachable through its own socket only).
// A server endpoint ends itself (STREAMING_TIMEOUT) when its client has not
// passed AUTH 10 s after its first contact.
// Client mode: asks the hub for the account's servers. NULL on failure.
void* PoNetwork_Init(POSERVERINFO_TAG* info, const char* hubHost, int hubPort, int serverMode, int listenPort,
                     PONET_CALLBACK callback, void* user);
// 1 queued, 0 not (NULL handle, or no client heard or connected yet).
int PoNetwork_SendData(void* handle, unsigned short command, void* data, int length, int threshold);
// Sent once when a client is heard or connected; returns 0 in every case.
int PoNetwork_SendUrgentData(void* handle, unsigned short command, void* data, int length);
// NULL is ignored. With notify, STREAMING_END goes to the client first and the
// release follows 100 ms later. The handle is invalid afterwards.
void PoNetwork_Release(void* handle, int notify);
// NULL is ignored. Every thread of the endpoint ends; the handle stays valid
// until released.
void PoNetwork_Disable(void* handle);
// The client that origin names passes AUTH on the endpoint: 1, or 0 when the
// endpoint serves another transport or client by now (see
// UDPSocket_Authenticate). 0 for NULL.
int PoNetwork_Authenticate(void* handle, const PONET_ORIGIN* origin);
// NULL is ignored. Drops the TCP fallback once a client is heard over UDP.
void PoNetwork_ReleaseTcpIfUDPConnected(void* handle);
// The client's IPv4 address in network order; 0 for NULL.
uint32_t PoNet_GetClientAddr(void* handle);
// HOLEPUNCHING_PING or HOLEPUNCHING_PONG to the peer: the send's result, -1 for NULL.
int PoNet_SendPing(void* handle);
int PoNet_SendPong(void* handle);

BRDSOCKET* PoNet_BroadcastInit(PONET_CALLBACK callback, void* user);
void PoNet_BroadcastRelease(BRDSOCKET* brd);
// The reply to a discovery request, to the address and port its head names:
// 0 sent, -1 failed (also for a NULL head).
int PoNet_SendBroadcastReply(const PO_NET_CMD_BROADCAST_HEADER* head, const void* data, int length);

// 0 when a TCP socket can listen on the port, -1 otherwise.
int PoNet_IsPortAvailable(int port);
// Shuts down and closes a descriptor above 0; others are left alone.
void PoNet_CloseSocket(int socket);
