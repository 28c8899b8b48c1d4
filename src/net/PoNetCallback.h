#pragma once

// The message sink of the network side: every message that the transport,
// the LAN discovery responder and the hub client receive goes to it as
// (command, payload, length, user pointer). The result is ignored.
typedef int (*PONET_CALLBACK)(unsigned short command, void* data, int length, void* user);

// The hub client's packet handler, handed every datagram of a transport
// endpoint's sockets that is not a transport packet: (endpoint, packet,
// length, viaTcp). The packet holds length received bytes; viaTcp is 0 for a
// UDP arrival.
typedef int (*PONET_PROTOCOL_HANDLER)(void* endpoint, char* packet, int length, int viaTcp);
