#pragma once
#include "PoAgentApp.h"

// Start-up's calls into modules that are not in the build yet. Each entry
// names the call it stands for; until its module lands it does nothing and
// its result says so, so start-up never acts on an invented outcome. When a
// module lands, its entry here is replaced by the real call.
namespace pending {

// KillFramesmith: ends a helper left from an earlier run.
void StopLeftoverHelper();

enum PortForwardResult {
    PORT_FORWARD_STARTED,     // PoUpnp_CheckDoubleNat >= 0, PoPort_Init and enable done
    PORT_FORWARD_DOUBLE_NAT,  // the gateway's external address is another one
    PORT_FORWARD_NOT_BUILT,   // no port forwarding module: nothing was checked
};
// PoUpnp_CheckDoubleNat(publicIp); when it passes, replace g_hPortforwarding
// with PoPort_Init(port) and PoPort_TraversalEnable(.., true).
PortForwardResult StartPortForwarding(const char* publicIp, uint16_t port);
// PoPort_Close.
void StopPortForwarding(POPORT* forwarding);

} // namespace pending
