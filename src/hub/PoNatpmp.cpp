/*
 * Keeps one TCP port mapping on a NAT-PMP gateway, as a state machine that advances when the
 * caller pulses it. A request is sent in one state and its answer read in the next, and since the
 * states are tested from top to bottom, one pulse can pass through several. commandTime spaces the
 * requests and renewTime starts a renewal. The mapper itself has no lock, so pulses and the close
 * must not overlap.
 */
#include "PoNatpmp.h"

#include "PoClock.h"

#include <atomic>
#include <new>

namespace {

constexpr uint32_t kLifetimeSeconds = 3600;

uint64_t monotonicSeconds()
{
    return PoClock_NowMs() / 1000;
}

std::atomic<PONATPMP_CLOCK> g_clock{monotonicSeconds};
std::atomic<int> g_commandDelay{8};

} // namespace

void PoNatpmp_SetClock(PONATPMP_CLOCK clock)
{
    g_clock.store(clock != nullptr ? clock : monotonicSeconds);
}

void PoNatpmp_SetCommandDelay(int seconds)
{
    // A negative value restores the default of 8.
    g_commandDelay.store(seconds >= 0 ? seconds : 8);
}

PONATPMP* PoNatpmp_Init()
{
    PONATPMP* natpmp = new (std::nothrow) PONATPMP{};
    if (natpmp != nullptr)
        natpmp->state = NATPMP_STATE_DISCOVER;
    return natpmp;
}

TraversalStatus PoNatpmp_Pulse(PONATPMP* n, unsigned short privatePort, bool enabled, unsigned short* publicPort)
{
    if (n == nullptr)
        return TRAVERSAL_ERROR;
    const uint64_t now = g_clock.load()();
    const uint64_t delay = static_cast<uint64_t>(g_commandDelay.load());

    // Discovery is tried once per mapper: no later step returns to this state.
    if (enabled && n->state == NATPMP_STATE_DISCOVER) {
        if (!n->natpmp)
            n->natpmp = PortMapping_NewNatpmp();
        bool sent = n->natpmp && n->natpmp->Open() == 0 && n->natpmp->SendPublicAddressRequest() == 0;
        n->state = sent ? NATPMP_STATE_RECV_PUBADDR : NATPMP_STATE_ERROR;
        n->commandTime = now + delay;
        n->hasDiscovered = true;
    }

    NATPMP_ANSWER answer{};
    // With a delay of 8, a request sent at second 100 has its answer read from 108 on. A read of 0
    // leaves the state as it is for the next pulse.
    if (n->state == NATPMP_STATE_RECV_PUBADDR && now >= n->commandTime) {
        int read = n->natpmp->ReadResponse(&answer);
        if (read > 0)
            n->state = NATPMP_STATE_IDLE;
        else if (read < 0)
            n->state = NATPMP_STATE_ERROR;
    }

    // A changed port is handled as removal first: going from 5000 to 6000 unmaps 5000, and the
    // idle state then maps 6000.
    if ((n->state == NATPMP_STATE_IDLE || n->state == NATPMP_STATE_ERROR) && n->mapped
        && (!enabled || privatePort != n->privatePort))
        n->state = NATPMP_STATE_SEND_UNMAP;

    if (n->state == NATPMP_STATE_SEND_UNMAP && now >= n->commandTime) {
        // In NAT-PMP a lifetime of 0 asks the gateway to delete the mapping.
        bool sent = n->natpmp && n->natpmp->SendMappingRequest(PORTMAP_TCP, n->privatePort, n->publicPort, 0) == 0;
        n->state = sent ? NATPMP_STATE_RECV_UNMAP : NATPMP_STATE_ERROR;
        n->commandTime = now + delay;
    }

    if (n->state == NATPMP_STATE_RECV_UNMAP) {
        int read = n->natpmp->ReadResponse(&answer);
        if (read < 0) {
            n->state = NATPMP_STATE_ERROR;
            return TRAVERSAL_ERROR;
        }
        // An answer about another port is passed over, and the wait goes on.
        if (read > 0 && answer.kind == NATPMP_ANSWER::MAPPING && answer.privatePort == n->privatePort) {
            n->privatePort = 0;
            n->publicPort = 0;
            n->mapped = false;
            n->state = NATPMP_STATE_IDLE;
        }
    }

    if (n->state == NATPMP_STATE_IDLE
        && ((enabled && !n->mapped && n->hasDiscovered) || (n->mapped && now >= n->renewTime)))
        n->state = NATPMP_STATE_SEND_MAP;

    if (n->state == NATPMP_STATE_SEND_MAP && now >= n->commandTime) {
        // The gateway object exists here, because idle is reached only after discovery has opened
        // it.
        bool sent = n->natpmp->SendMappingRequest(PORTMAP_TCP, privatePort, privatePort, kLifetimeSeconds) == 0;
        n->state = sent ? NATPMP_STATE_RECV_MAP : NATPMP_STATE_ERROR;
        n->commandTime = now + delay;
    }

    if (n->state == NATPMP_STATE_RECV_MAP) {
        int read = n->natpmp->ReadResponse(&answer);
        if (read < 0) {
            n->state = NATPMP_STATE_ERROR;
            return TRAVERSAL_ERROR;
        }
        if (read > 0 && answer.kind == NATPMP_ANSWER::MAPPING) {
            n->state = NATPMP_STATE_IDLE;
            n->mapped = true;
            // Renews at half the granted lifetime: 3600 seconds granted at 1000 gives 2800. The
            // ports are taken from the answer, as the gateway may grant a different public port
            // than the one asked for.
            n->renewTime = now + answer.lifetime / 2;
            n->privatePort = answer.privatePort;
            n->publicPort = answer.publicPort;
        }
    }

    switch (n->state) {
    case NATPMP_STATE_IDLE:
        if (publicPort != nullptr)
            *publicPort = n->publicPort;
        return n->mapped ? TRAVERSAL_MAPPED : TRAVERSAL_UNMAPPED;
    case NATPMP_STATE_ERROR:
        return TRAVERSAL_ERROR;
    case NATPMP_STATE_DISCOVER:
        return TRAVERSAL_UNMAPPED;
    case NATPMP_STATE_SEND_UNMAP:
    case NATPMP_STATE_RECV_UNMAP:
        return TRAVERSAL_UNMAPPING;
    // A renewal passes through here too, so an existing mapping reports TRAVERSAL_MAPPING until
    // the answer is in.
    default:
        return TRAVERSAL_MAPPING;
    }
}

void PoNatpmp_Close(PONATPMP* natpmp)
{
    // To have the mapping removed, pulse with enabled false until TRAVERSAL_UNMAPPED comes back
    // before closing.
    delete natpmp;  // the gateway's destructor closes the socket
}
