#include "PoNetOrigin.h"

namespace {

thread_local PONET_ORIGIN t_origin;

} // namespace

PONET_ORIGIN PoNet_CurrentOrigin()
{
    return t_origin;
}

bool PoNet_SameOrigin(const PONET_ORIGIN& a, const PONET_ORIGIN& b)
{
    return a.link == b.link && a.transport == b.transport && a.address == b.address && a.port == b.port &&
           a.serial == b.serial;
}

PoNetOriginScope::PoNetOriginScope(const PONET_ORIGIN& origin) : m_saved(t_origin)
{
    t_origin = origin;
}

PoNetOriginScope::~PoNetOriginScope()
{
    t_origin = m_saved;
}
