#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "PoNatpmp.h"
#include "PoTimeout.h"
#include "PoUpnp.h"

// The port-forwarding handle: both mappers and the "port mapper thread" that
// pulses them. Created and replaced by its owners, never reused.
struct POPORT {
    std::atomic<uint8_t> enabled;
    std::atomic<uint8_t> shuttingDown;
    uint8_t checkMapping;               // the timer thread's own
    std::atomic<uint16_t> publicPort;   // NAT-PMP's external port
    uint16_t privatePort;
    std::atomic<int> natpmpStatus;      // TraversalStatus
    std::atomic<int> upnpStatus;
    std::atomic<POUPNP*> upnp;          // from the first pulse to the stop
    std::atomic<PONATPMP*> natpmp;
    _PO_TIMEOUT_THREAD* timer;          // under timerLock
    std::mutex timerLock;
    // Discoveries and requests may start only before this time (monotonic
    // ms): stopping cuts a running pulse short and bounds the removal.
    std::atomic<uint64_t> requestsUntilMs;
};

// A handle for the port; both statuses unmapped, no thread. NULL on failure.
POPORT* PoPort_Init(unsigned short privatePort);
// On: the timer, first pulse after 1 s. Off: stops and unmaps. NULL is ignored.
void PoPort_TraversalEnable(POPORT* port, bool on);
// Stops, unmaps once and frees; NULL is ignored.
void PoPort_Close(POPORT* port);

// Timer callback and one pulse of both mappers (the UPnP status).
int onTimer(void* handle);
int natPulse(POPORT* port, bool checkMapping);
// Stops the timer, unmaps once, closes both mappers.
void stop_forwarding(POPORT* port);

// Tests: the timer's intervals in ms (first 1000, mapped 1200000, error
// 60000, otherwise 333000), and the time the removal may take when stopping
// (5000). Values <= 0 restore the default.
struct PO_PORT_TIMING {
    int firstMs;
    int mappedMs;
    int errorMs;
    int otherMs;
    int removalBudgetMs;
};
void PoPort_SetTiming(const PO_PORT_TIMING& timing);
PO_PORT_TIMING PoPort_GetTiming();
