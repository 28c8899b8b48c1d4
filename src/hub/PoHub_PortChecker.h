#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>

#include "PoThread.h"

// Hub reachability checker: finds out whether UDP datagrams from the hub
// reach this computer. It sends SERVER_ALIVE from a socket of its own about
// every 30 s and counts any datagram that comes back from the hub, on its
// socket or (through the hub client) on the endpoint's. While something came
// within the last 60 s hub commands go by UDP, otherwise through a TCP
// exchange. A hub host that does not resolve is no hub: nothing is sent and
// nothing counts as an answer.

struct PORT_CHECKER {
    std::atomic<int32_t> running;
    int socket;
    _PO_THREAD* hSenderThread;    // "Hub UDP Port Checker(sender)"
    _PO_THREAD* hReceiverThread;  // "Hub UDP Port Checker(receiver)"
    // The hub's address and port (network order); the sender re-resolves it.
    std::mutex hubLock;
    sockaddr_in hubAddr;
    std::atomic<uint32_t> nLastReceive;  // tick of the last datagram from the hub
    std::atomic<uint32_t> nLastSend;     // tick of the last SERVER_ALIVE sent; 0 none or failed
    std::atomic<int32_t> bUdpReachable;  // measured verdict
    std::atomic<int32_t> bForce;
    std::atomic<int32_t> nForcedValue;
    char szHubHost[256];
};

// The process's checker and the lock that guards replacing it and every use
// of it outside its own threads. The mutex exists from program start.
extern PORT_CHECKER* g_hPortChecker;
extern _PO_THREAD_MUTEX* const g_hPortCheckerReleaseMutex;

// NULL on failure.
PORT_CHECKER* PoHub_PortCheckerInit(const char* hubHost, int hubPort);
// Stops the threads and frees the checker; NULL is ignored.
void PoHub_PortCheckerClose(PORT_CHECKER* checker);
// Overrides the verdict (force 1: report value) or returns to the measured
// one (force 0). NULL means the process's checker; without one nothing happens.
void PoHub_PortCheckUpdateForce(void* checker, int force, int value);
// Under g_hPortCheckerReleaseMutex: closes the process's checker and puts a
// new one for the host in its place (NULL when creation failed).
void PoHub_PortCheckerReplace(const char* hubHost, int hubPort);
// Under the same lock: closes the process's checker and leaves none.
void PoHub_PortCheckerRelease();

// The verdict the hub client reads: the forced one while forced, else the
// measured one. 1: UDP from the hub arrives.
int PoHub_PortCheckerVerdict(const PORT_CHECKER* checker);
// A datagram from the hub (or the peer) reached the endpoint's socket.
void PoHub_PortCheckerNoteReceive(PORT_CHECKER* checker);

// Intervals of the hub client's background work, in ms. Tests shorten them;
// the product runs with the defaults.
struct PO_HUB_TIMING {
    int aliveIntervalMs = 30000;     // SERVER_ALIVE when more than this passed since the last
    int reachableWindowMs = 60000;   // UDP counts as reaching us while the hub was heard within this
    int checkerPassMs = 1000;        // the checker's sender pass
    int registerIntervalMs = 30000;  // SERVER_REGISTER of the register thread
    int registerStepMs = 1000;       // its sleep step
};
void PoHub_SetTiming(const PO_HUB_TIMING* timing);  // NULL restores the defaults
PO_HUB_TIMING PoHub_GetTiming();
