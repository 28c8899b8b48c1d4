#include "PoAgentPending.h"

namespace pending {

void StopLeftoverHelper()
{
}

void ReplaceHubChecker(const char*, int)
{
}

void HubLogin(CDlgStreamer*, POSERVERINFO_TAG*)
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
