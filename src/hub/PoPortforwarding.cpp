/*
 * Keeps a private port mapped on the router by pulsing a NAT-PMP and a UPnP client from a timer
 * thread. Enabling starts the timer, whose callback runs natPulse and picks the next delay from
 * the two statuses. Disabling and closing both go through stop_forwarding, which ends the timer
 * first, then runs one last inactive pulse and closes the clients. The deadline requestsUntilMs is
 * shared by all of this and gates the UPnP requests.
 */
#include "PoPortforwarding.h"

#include "PoClock.h"
#include "PoNet_Utils.h"

#include <algorithm>
#include <limits>
#include <new>

namespace {

constexpr PO_PORT_TIMING kDefaultTiming{1000, 1200000, 60000, 333000, 5000};
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

std::mutex g_timingLock;
PO_PORT_TIMING g_timing = kDefaultTiming;

PO_PORT_TIMING timing()
{
    std::lock_guard<std::mutex> lock(g_timingLock);
    return g_timing;
}

bool requestAllowed(void* context)
{
    // A deadline of 0 refuses every request and kNoLimit lets them through; stop_forwarding moves
    // between these values.
    return PoClock_NowMs() < static_cast<POPORT*>(context)->requestsUntilMs.load();
}

_PO_TIMEOUT_THREAD* currentTimer(POPORT* port)
{
    std::lock_guard<std::mutex> lock(port->timerLock);
    return port->timer;
}

} // namespace

void PoPort_SetTiming(const PO_PORT_TIMING& t)
{
    std::lock_guard<std::mutex> lock(g_timingLock);
    g_timing.firstMs = t.firstMs > 0 ? t.firstMs : kDefaultTiming.firstMs;
    g_timing.mappedMs = t.mappedMs > 0 ? t.mappedMs : kDefaultTiming.mappedMs;
    g_timing.errorMs = t.errorMs > 0 ? t.errorMs : kDefaultTiming.errorMs;
    g_timing.otherMs = t.otherMs > 0 ? t.otherMs : kDefaultTiming.otherMs;
    g_timing.removalBudgetMs = t.removalBudgetMs > 0 ? t.removalBudgetMs : kDefaultTiming.removalBudgetMs;
}

PO_PORT_TIMING PoPort_GetTiming()
{
    return timing();
}

POPORT* PoPort_Init(unsigned short privatePort)
{
    POPORT* port = new (std::nothrow) POPORT{};
    if (port == nullptr)
        return nullptr;
    port->privatePort = privatePort;
    port->natpmpStatus = TRAVERSAL_UNMAPPED;
    port->upnpStatus = TRAVERSAL_UNMAPPED;
    port->requestsUntilMs = kNoLimit;
    return port;
}

void PoPort_TraversalEnable(POPORT* port, bool on)
{
    if (port == nullptr)
        return;
    // Cleared before stop_forwarding runs, because its last natPulse must see the port as
    // inactive.
    port->enabled = on ? 1 : 0;
    if (!on) {
        stop_forwarding(port);
        return;
    }
    std::lock_guard<std::mutex> lock(port->timerLock);
    // Enabling twice keeps the running timer, so a port has at most one.
    if (port->timer == nullptr)
        port->timer = PoTimeoutThread_New("port mapper thread", timing().firstMs, onTimer, port);
}

void PoPort_Close(POPORT* port)
{
    if (port == nullptr)
        return;
    port->shuttingDown = 1;
    stop_forwarding(port);
    delete port;
}

int onTimer(void* handle)
{
    POPORT* port = static_cast<POPORT*>(handle);
    if (port == nullptr)
        return -1;
    _PO_TIMEOUT_THREAD* timer = currentTimer(port);
    if (timer == nullptr)
        return -1;
    // While streaming, the pulse is skipped and the interval stays as last set.
    if (g_bIsStreaming.load() != 0 || g_bServerStreamingOff.load() == 1)
        return 0;
    natPulse(port, port->checkMapping != 0);
    port->checkMapping = 0;

    const PO_PORT_TIMING t = timing();
    // The larger enum value wins, so the order of TraversalStatus decides which client sets the
    // delay.
    int status = std::max(port->natpmpStatus.load(), port->upnpStatus.load());
    int interval = t.otherMs;
    if (status == TRAVERSAL_MAPPED) {
        // The next pulse then asks UPnP to check the mapping. With the defaults it comes after
        // 1200000 ms (20 minutes), against 60 s after an error.
        port->checkMapping = 1;
        interval = t.mappedMs;
    } else if (status == TRAVERSAL_ERROR) {
        interval = t.errorMs;
    }
    PoTimeoutThread_SetInterval(timer, interval);
    return 0;
}

int natPulse(POPORT* port, bool checkMapping)
{
    if (port == nullptr)
        return TRAVERSAL_ERROR;
    const bool active = port->enabled != 0 && port->shuttingDown == 0;
    if (port->natpmp == nullptr)
        port->natpmp = PoNatpmp_Init();
    if (port->upnp == nullptr)
        port->upnp = PoUpnp_Init();
    if (POUPNP* upnp = port->upnp.load()) {
        upnp->gate = requestAllowed;
        upnp->gateContext = port;
    }

    unsigned short publicPort = 0;
    TraversalStatus natpmp = PoNatpmp_Pulse(port->natpmp, port->privatePort, active, &publicPort);
    // Stored only when mapped, so a failed pulse leaves the last known public port in place.
    if (natpmp == TRAVERSAL_MAPPED)
        port->publicPort = publicPort;
    port->natpmpStatus = natpmp;

    TraversalStatus upnp = PoUpnp_Pulse(port->upnp, port->privatePort, active ? 1 : 0, checkMapping ? 1 : 0);
    port->upnpStatus = upnp;
    // Only the UPnP result is returned; onTimer reads both statuses from the port instead.
    return upnp;
}

void stop_forwarding(POPORT* port)
{
    if (port == nullptr)
        return;
    // A pulse in progress asks nothing more; the removal below gets a budget
    // of its own, so stopping ends within the library's bounded calls.
    port->requestsUntilMs = 0;
    _PO_TIMEOUT_THREAD* timer;
    {
        std::lock_guard<std::mutex> lock(port->timerLock);
        timer = port->timer;
        port->timer = nullptr;
    }
    // Freed outside timerLock, since onTimer takes that lock through currentTimer.
    PoTimeoutThread_Free(timer);

    if (port->natpmp != nullptr || port->upnp != nullptr) {
        // With the default budget, a stop at 10000 ms lets UPnP requests start until 15000 ms.
        port->requestsUntilMs = PoClock_NowMs() + static_cast<uint64_t>(timing().removalBudgetMs);
        natPulse(port, false);
    }
    PoNatpmp_Close(port->natpmp.exchange(nullptr));
    port->natpmpStatus = TRAVERSAL_UNMAPPED;
    PoUpnp_Close(port->upnp.exchange(nullptr));
    port->upnpStatus = TRAVERSAL_UNMAPPED;
    // Lifts the limit again, so a later enable can make requests.
    port->requestsUntilMs = kNoLimit;
}
