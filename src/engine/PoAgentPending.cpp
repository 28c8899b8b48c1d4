#include "PoAgentPending.h"

namespace pending {

void StopLeftoverHelper()
{
}

} // namespace pending
