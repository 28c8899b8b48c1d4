#pragma once
#include "PoAgentApp.h"

// Start-up's calls into modules that are not in the build yet. Each entry
// names the call it stands for; until its module lands it does nothing and
// its result says so, so start-up never acts on an invented outcome. When a
// module lands, its entry here is replaced by the real call.
namespace pending {

// PoPort_Close, for callers not yet moved to PoAgent_StopPortForwarding /
// PoAgent_StartPortForwarding (PoAgentApp.h), which serialise replacements.
void StopPortForwarding(POPORT* forwarding);

} // namespace pending
