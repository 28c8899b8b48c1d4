#pragma once

// The message sink of every network endpoint: (command, data, length, user).
// The data is valid only during the call; the sink may decrypt it in place
// (the buffer always holds at least 128 bytes from its start). The result is
// ignored. End reports come with NULL data and length 0.
typedef int (*PONET_CALLBACK)(unsigned short command, void* data, int length, void* user);

// The hub client's packet handler, handed every datagram of the endpoint's
// sockets that is not a transport packet: (endpoint, packet, length, viaTcp).
// The packet holds length received bytes; viaTcp is 0 for a UDP arrival.
typedef int (*PONET_PROTOCOL_HANDLER)(void* endpoint, char* packet, int length, int viaTcp);
