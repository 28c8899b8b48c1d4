#pragma once
#include <memory>

#include "PoNatpmp.h"
#include "PortMapping.h"

enum POUPNP_STATE {
    UPNP_STATE_IDLE = 0,
    UPNP_STATE_ERROR = 1,
    UPNP_STATE_DISCOVER = 2,
    UPNP_STATE_MAP = 3,
    UPNP_STATE_UNMAP = 4,
};

// Asked before every discovery and request: false cuts the pulse short.
typedef bool (*POUPNP_REQUEST_GATE)(void* context);

// The UPnP mapper (TCP and UDP).
struct POUPNP {
    bool discovered;
    std::unique_ptr<CUpnpGateway> gateway;  // the discovered gateway's URLs
    int mappedPort;                         // -1 for none
    char lanaddr[16];                       // this computer towards the gateway
    int mapped;
    int state;
    POUPNP_REQUEST_GATE gate;               // NULL: always allowed
    void* gateContext;
};

// The description of the mappings: "Ravlon Mac at <port>".
constexpr const char* PO_UPNP_DESCRIPTION_FORMAT = "%s at %d";
constexpr const char* PO_UPNP_DESCRIPTION_NAME = "Ravlon Mac";

// Results of the double-NAT test.
constexpr int PO_UPNP_SINGLE_NAT = 0;   // the gateway's external address is the public one
constexpr int PO_UPNP_DOUBLE_NAT = -1;  // both are addresses, and they differ
constexpr int PO_UPNP_NO_ANSWER = -2;   // no gateway, no usable address: nothing is known

// State 2, mapped port -1.
POUPNP* PoUpnp_Init();
// One step.
TraversalStatus PoUpnp_Pulse(POUPNP* upnp, int port, int enabled, int checkMapping);
// Frees the gateway's URLs and the mapper; NULL is ignored.
void PoUpnp_Close(POUPNP* upnp);
// Compares the gateway's external IPv4 address with publicIp (dotted text).
int PoUpnp_CheckDoubleNat(const char* publicIp);

// Tests: the discovery wait per search type (2000 ms).
void PoUpnp_SetDiscoveryWaitMs(int ms);
