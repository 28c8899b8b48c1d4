#pragma once

// The message sink of the network side: every message that the transport,
// the LAN discovery responder and the hub client receive goes to it as
// (command, payload, length, user pointer). The result is ignored.
typedef int (*PONET_CALLBACK)(unsigned short command, void* data, int length, void* user);
