/*
 * Closes the given handle but leaves g_hPortforwarding alone; the caller clears it.
 */
#include "PoAgentPending.h"

#include "PoPortforwarding.h"

namespace pending {

void StopPortForwarding(POPORT* forwarding)
{
    PoPort_Close(forwarding);
}

} // namespace pending
