#pragma once
#include <cstdint>
#include <memory>

#include "PortMapping.h"

// What a mapper and the port-forwarding handle report.
enum TraversalStatus {
    TRAVERSAL_ERROR = 0,
    TRAVERSAL_UNMAPPED = 1,
    TRAVERSAL_UNMAPPING = 2,
    TRAVERSAL_MAPPING = 3,
    TRAVERSAL_MAPPED = 4,
};

enum PONATPMP_STATE {
    NATPMP_STATE_IDLE = 0,
    NATPMP_STATE_ERROR = 1,
    NATPMP_STATE_DISCOVER = 2,
    NATPMP_STATE_RECV_PUBADDR = 3,
    NATPMP_STATE_SEND_MAP = 4,
    NATPMP_STATE_RECV_MAP = 5,
    NATPMP_STATE_SEND_UNMAP = 6,
    NATPMP_STATE_RECV_UNMAP = 7,
};

// The NAT-PMP mapper (TCP only). Times are seconds of the monotonic clock.
struct PONATPMP {
    bool hasDiscovered;
    bool mapped;
    uint16_t publicPort;
    uint16_t privatePort;
    uint64_t renewTime;
    uint64_t commandTime;  // no new request before it
    int state;
    std::unique_ptr<CNatpmpGateway> natpmp;
};

// State 2, ports 0, no socket.
PONATPMP* PoNatpmp_Init();
// One step; writes *publicPort when idle.
TraversalStatus PoNatpmp_Pulse(PONATPMP* natpmp, unsigned short privatePort, bool enabled, unsigned short* publicPort);
// Closes the socket and frees; NULL is ignored.
void PoNatpmp_Close(PONATPMP* natpmp);

// Tests: the clock the mapper reads (seconds; NULL restores the monotonic
// clock), and its wait after a request (8 s).
typedef uint64_t (*PONATPMP_CLOCK)();
void PoNatpmp_SetClock(PONATPMP_CLOCK clock);
void PoNatpmp_SetCommandDelay(int seconds);
