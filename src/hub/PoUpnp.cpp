/*
 * Keeps one port mapped for TCP and UDP on a UPnP gateway through a state machine that
 * PoUpnp_Pulse advances. An enabled pulse looks for the gateway afresh, then removes an old
 * mapping and adds the new one as needed, so a whole change can finish in one call. State, mapped
 * port and this host's address stay in POUPNP between pulses. The double-NAT test stands apart,
 * with a gateway object of its own and no gate.
 */
#include "PoUpnp.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

std::atomic<int> g_discoveryWaitMs{2000};

bool mayRequest(const POUPNP* u)
{
    return u->gate == nullptr || u->gate(u->gateContext);
}

bool isIpv4(const std::string& text, in_addr* out)
{
    return inet_pton(AF_INET, text.c_str(), out) == 1;
}

// The address must parse as IPv4 because it becomes the target of the mappings and is later
// compared as text in pointsHere. On failure the previous lanaddr stays.
bool discover(POUPNP* u)
{
    std::string lan;
    in_addr parsed;
    if (!u->gateway->Discover(g_discoveryWaitMs.load(), &lan) || !isIpv4(lan, &parsed)) {
        u->gateway->Release();
        return false;
    }
    snprintf(u->lanaddr, sizeof(u->lanaddr), "%s", lan.c_str());
    return true;
}

// 1: the gateway maps the port to this host; 0: it maps it to nobody or to
// another host; -1: it could not be asked.
int pointsHere(POUPNP* u, PORTMAP_PROTOCOL protocol)
{
    std::string client;
    int internalPort = 0;
    int found = u->gateway->GetMapping(u->mappedPort, protocol, &client, &internalPort);
    if (found <= 0)
        return found;
    // The same port number serves outside and inside, so a mapping of this port to another
    // internal port counts as foreign.
    return client == u->lanaddr && internalPort == u->mappedPort ? 1 : 0;
}

void removeMappings(POUPNP* u)
{
    for (PORTMAP_PROTOCOL protocol : {PORTMAP_TCP, PORTMAP_UDP}) {
        // The gate is asked again because it may close while the query is running. A mapping that
        // belongs to another host, or that could not be checked, is left in place.
        if (mayRequest(u) && pointsHere(u, protocol) == 1 && mayRequest(u))
            u->gateway->DeleteMapping(u->mappedPort, protocol);
    }
}

} // namespace

void PoUpnp_SetDiscoveryWaitMs(int ms)
{
    g_discoveryWaitMs.store(ms > 0 ? ms : 2000);
}

POUPNP* PoUpnp_Init()
{
    POUPNP* u = new (std::nothrow) POUPNP{};
    if (u == nullptr)
        return nullptr;
    u->gateway = PortMapping_NewUpnp();
    if (!u->gateway) {
        delete u;
        return nullptr;
    }
    u->mappedPort = -1;
    u->state = UPNP_STATE_DISCOVER;
    return u;
}

// The order of the steps matters. Mapped on 5000 and pulsed with 6000, the state runs IDLE, UNMAP,
// IDLE, MAP, IDLE within one call, and TRAVERSAL_MAPPED comes back if the gateway accepts.
TraversalStatus PoUpnp_Pulse(POUPNP* u, int port, int enabled, int checkMapping)
{
    if (u == nullptr)
        return TRAVERSAL_ERROR;
    bool discoveredNow = false;
    // A disabled pulse skips discovery and removes the mapping through the gateway found earlier.
    if (enabled && mayRequest(u)) {
        u->gateway->Release();
        u->discovered = discover(u);
        discoveredNow = u->discovered;
        // A failed search leaves mapped and mappedPort alone, so a later pulse that finds the
        // gateway carries on from them.
        u->state = u->discovered ? UPNP_STATE_IDLE : UPNP_STATE_ERROR;
    }

    if (u->state == UPNP_STATE_IDLE && u->mapped && (!enabled || port != u->mappedPort))
        u->state = UPNP_STATE_UNMAP;

    // Only a gateway found in this pulse is asked; a mapping counts as gone
    // when the gateway says so, not when it does not answer.
    if (enabled && u->mapped && checkMapping && discoveredNow) {
        for (PORTMAP_PROTOCOL protocol : {PORTMAP_TCP, PORTMAP_UDP}) {
            if (u->mapped && mayRequest(u) && pointsHere(u, protocol) == 0)
                u->mapped = 0;
        }
    }

    // With the gate closed the state stays UNMAP and the pulse reports TRAVERSAL_UNMAPPING.
    if (u->state == UPNP_STATE_UNMAP && mayRequest(u)) {
        // Needs the old mappedPort, so it runs before the reset to -1.
        removeMappings(u);
        u->mapped = 0;
        u->state = UPNP_STATE_IDLE;
        u->mappedPort = -1;
    }

    if (u->state == UPNP_STATE_IDLE && enabled && !u->mapped)
        u->state = UPNP_STATE_MAP;

    if (u->state == UPNP_STATE_MAP) {
        bool added = false;
        bool cut = false;
        if (u->gateway->HasControlUrl()) {
            char description[64];
            snprintf(description, sizeof(description), PO_UPNP_DESCRIPTION_FORMAT, PO_UPNP_DESCRIPTION_NAME, port);
            for (PORTMAP_PROTOCOL protocol : {PORTMAP_TCP, PORTMAP_UDP}) {
                if (!mayRequest(u)) {
                    cut = true;
                    break;
                }
                // One accepted protocol is enough to count as mapped.
                if (u->gateway->AddMapping(port, protocol, u->lanaddr, description) == 0)
                    added = true;
            }
        }
        if (added) {
            u->mapped = 1;
            u->mappedPort = port;
            u->state = UPNP_STATE_IDLE;
        } else if (cut) {
            u->mappedPort = -1;
            u->state = UPNP_STATE_IDLE;  // nothing was asked; nothing to undo
        } else {
            u->mappedPort = -1;
            u->state = UPNP_STATE_ERROR;
            return TRAVERSAL_ERROR;
        }
    }

    switch (u->state) {
    case UPNP_STATE_IDLE:
        return u->mapped ? TRAVERSAL_MAPPED : TRAVERSAL_UNMAPPED;
    case UPNP_STATE_ERROR:
        return TRAVERSAL_ERROR;
    case UPNP_STATE_MAP:
        return TRAVERSAL_MAPPING;
    case UPNP_STATE_UNMAP:
        return TRAVERSAL_UNMAPPING;
    default:
        return TRAVERSAL_UNMAPPED;
    }
}

void PoUpnp_Close(POUPNP* u)
{
    if (u == nullptr)
        return;
    // No mapping is deleted here; a pulse with enabled 0 has to do that first.
    if (u->gateway)
        u->gateway->Release();
    delete u;
}

int PoUpnp_CheckDoubleNat(const char* publicIp)
{
    in_addr publicAddress;
    if (publicIp == nullptr || !isIpv4(publicIp, &publicAddress))
        return PO_UPNP_NO_ANSWER;
    std::unique_ptr<CUpnpGateway> gateway = PortMapping_NewUpnp();
    std::string lan;
    if (!gateway || !gateway->Discover(g_discoveryWaitMs.load(), &lan))
        return PO_UPNP_NO_ANSWER;
    std::string external;
    in_addr externalAddress;
    int result = PO_UPNP_NO_ANSWER;
    if (gateway->ExternalAddress(&external) == 0 && isIpv4(external, &externalAddress))
        result = externalAddress.s_addr == publicAddress.s_addr ? PO_UPNP_SINGLE_NAT : PO_UPNP_DOUBLE_NAT;
    gateway->Release();
    return result;
}
