#include "PoAgentPending.h"

namespace pending {

void StopLeftoverHelper()
{
}

PortForwardResult StartPortForwarding(const char*, uint16_t)
{
    return PORT_FORWARD_NOT_BUILT;
}

void StopPortForwarding(POPORT*)
{
}

} // namespace pending
