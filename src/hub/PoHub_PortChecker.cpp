/*
 * Measures whether UDP from the hub gets through, with two threads sharing one socket. The sender
 * looks up the hub and sends SERVER_ALIVE, the receiver stamps the tick of datagrams whose source
 * matches the hub, and the sender turns the age of that stamp into the verdict. The threads share
 * atomics, while the hub address is guarded by hubLock. Closing stops and waits for both threads
 * before the socket and the struct go away, and the process's checker is replaced here under the
 * release mutex.
 */
#include "PoHub_PortChecker.h"

#include "PoClock.h"
#include "PoNetCommand.h"
#include "PoNet_Rendezvous.h"
#include "PoNet_Utils.h"
#include "PoTime.h"
#include "PoUtils.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

PORT_CHECKER* g_hPortChecker = nullptr;
_PO_THREAD_MUTEX* const g_hPortCheckerReleaseMutex = PoThread_MutexCreate();

namespace {

constexpr int kPauseStepMs = 100;
constexpr int kStepMs = 100;
constexpr int kReceiveWaitMs = 1000;
constexpr int kDatagramMax = 1024;

// Settings are copied in and out whole under this lock, so a reader doesn't get intervals mixed
// from two settings.
std::mutex g_timingLock;
PO_HUB_TIMING g_timing;

// Hub use on, no session authenticated, serving not switched off.
bool active()
{
    return g_bHubLogin.load() != 0 && g_bIsStreaming.load() == 0 && g_bServerStreamingOff.load() != 1;
}

// Sleeps ms in short steps while the checker runs.
void sleepWhileRunning(PORT_CHECKER* checker, int ms)
{
    uint64_t end = PoClock_NowMs() + static_cast<uint64_t>(ms);
    while (checker->running.load()) {
        uint64_t now = PoClock_NowMs();
        if (now >= end)
            break;
        // A sleep of 250 ms runs as 100, 100 and 50, so closing waits for about one step and not a
        // whole pass. The check above keeps end - now from going below zero.
        PoTime_Delay(static_cast<int>(end - now < kStepMs ? end - now : kStepMs));
    }
}

sockaddr_in hubAddress(PORT_CHECKER* checker)
{
    // Hands out a copy, so the lock isn't held while the caller sends or compares.
    std::lock_guard<std::mutex> hold(checker->hubLock);
    return checker->hubAddr;
}

void resolveHub(PORT_CHECKER* checker)
{
    // The lookup can take long, so it is done before the lock is taken; meanwhile the receiver
    // goes on matching against the previous address.
    uint32_t ip = PoNet_GetIPfromDomain(checker->szHubHost);
    std::lock_guard<std::mutex> hold(checker->hubLock);
    checker->hubAddr.sin_addr.s_addr = ip;
}

// Thread "Hub UDP Port Checker(sender)".
void senderThread(void* arg)
{
    auto* checker = static_cast<PORT_CHECKER*>(arg);
    while (checker->running.load()) {
        PO_HUB_TIMING timing = PoHub_GetTiming();
        if (active()) {
            uint32_t now = getTick();
            // Unsigned subtraction survives the tick wrapping round: from 0xFFFFFF00 to 0x100
            // gives 512. A stored 0 makes the difference the tick itself, so a send is due once
            // the tick has passed the interval.
            if (now - checker->nLastSend.load() > static_cast<uint32_t>(timing.aliveIntervalMs)) {
                resolveHub(checker);
                sockaddr_in hub = hubAddress(checker);
                bool sent = PoRendezvous_UdpSendCommand(checker->socket, &hub, SERVER_ALIVE, nullptr, 0) == 0;
                // A failed send leaves 0, so the next pass tries again.
                checker->nLastSend = sent ? (now == 0 ? 1 : now) : 0;
            }
            // Reads the tick again, because resolving and sending take time and the receiver may
            // have stamped a later tick than now. Subtracting that from the older value would wrap
            // to a huge number and look like silence.
            uint32_t quiet = getTick() - checker->nLastReceive.load();
            // With the default window 59999 ms of quiet still counts as reachable and 60000 does
            // not. While the checker is inactive the last verdict stays.
            checker->bUdpReachable = quiet < static_cast<uint32_t>(timing.reachableWindowMs) ? 1 : 0;
        }
        sleepWhileRunning(checker, timing.checkerPassMs);
    }
}

// Thread "Hub UDP Port Checker(receiver)": any datagram from the hub's
// address and port counts, whatever it holds.
void receiverThread(void* arg)
{
    auto* checker = static_cast<PORT_CHECKER*>(arg);
    uint8_t buffer[kDatagramMax];
    while (checker->running.load()) {
        if (!active()) {
            PoTime_Delay(kPauseStepMs);
            continue;
        }
        pollfd pfd{checker->socket, POLLIN, 0};
        // The timeout brings the loop back at least once a second to look at running and active()
        // again.
        if (poll(&pfd, 1, kReceiveWaitMs) <= 0 || !checker->running.load())
            continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        // MSG_DONTWAIT keeps the thread from blocking if the datagram poll announced is gone by
        // now. A longer datagram is cut to the buffer, which doesn't matter as only its source is
        // used; an empty one gives 0 and is not counted.
        ssize_t n = recvfrom(checker->socket, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                             &length);
        if (n <= 0)
            continue;
        sockaddr_in hub = hubAddress(checker);
        // Both sides are in network order, so they compare without conversion. Address 0 means the
        // host did not resolve and matches nothing.
        if (hub.sin_addr.s_addr != 0 && from.sin_addr.s_addr == hub.sin_addr.s_addr && from.sin_port == hub.sin_port)
            PoHub_PortCheckerNoteReceive(checker);
    }
}

}  // namespace

void PoHub_SetTiming(const PO_HUB_TIMING* timing)
{
    std::lock_guard<std::mutex> hold(g_timingLock);
    g_timing = timing ? *timing : PO_HUB_TIMING{};
}

PO_HUB_TIMING PoHub_GetTiming()
{
    std::lock_guard<std::mutex> hold(g_timingLock);
    return g_timing;
}

PORT_CHECKER* PoHub_PortCheckerInit(const char* hubHost, int hubPort)
{
    // The parentheses zero the plain members, so the thread handles are null until set; closing
    // after a partial start depends on that.
    auto* checker = new (std::nothrow) PORT_CHECKER();
    if (!checker) {
        PoUtils_StrErrorPrint("[PoHub_PortCheckerInit] can't allocate to PORT_CHECKER struct.");
        return nullptr;
    }
    checker->socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (checker->socket < 0) {
        PoUtils_StrErrorPrint("[PoHub_PortCheckerInit] failed to create udp socket.");
        delete checker;
        return nullptr;
    }
    snprintf(checker->szHubHost, sizeof checker->szHubHost, "%s", hubHost ? hubHost : "");
    checker->hubAddr.sin_family = AF_INET;
    checker->hubAddr.sin_port = htons(static_cast<uint16_t>(hubPort));
    checker->hubAddr.sin_addr.s_addr = PoNet_GetIPfromDomain(checker->szHubHost);
    // UDP counts as working until the window has passed without an answer.
    checker->running = 1;
    checker->bUdpReachable = 1;
    checker->nLastReceive = getTick();
    // running must already be 1 here, since both loops test it first and would end at once.
    checker->hSenderThread = PoThread_Create(senderThread, checker, "Hub UDP Port Checker(sender)");
    checker->hReceiverThread = PoThread_Create(receiverThread, checker, "Hub UDP Port Checker(receiver)");
    // One thread may have started, so the normal close is used to stop it before the memory is
    // freed.
    if (!checker->hSenderThread || !checker->hReceiverThread) {
        PoHub_PortCheckerClose(checker);
        return nullptr;
    }
    return checker;
}

void PoHub_PortCheckerClose(PORT_CHECKER* checker)
{
    if (!checker)
        return;
    // Cleared before the shutdown, so that the woken receiver sees it and leaves instead of
    // polling again.
    checker->running = 0;
    // Wakes the receiver's poll; the descriptor is closed once both threads ended.
    shutdown(checker->socket, SHUT_RDWR);
    if (checker->hSenderThread)
        PoThread_Wait(checker->hSenderThread, 0);
    if (checker->hReceiverThread)
        PoThread_Wait(checker->hReceiverThread, 0);
    // Closed any earlier, the descriptor number could be reused elsewhere while a thread still
    // reads from it.
    close(checker->socket);
    delete checker;
}

void PoHub_PortCheckUpdateForce(void* checker, int force, int value)
{
    if (checker) {
        auto* c = static_cast<PORT_CHECKER*>(checker);
        // The value is stored before the flag, so a reader that sees the flag newly set also sees
        // its value.
        c->nForcedValue = value;
        c->bForce = force;
        return;
    }
    PoThread_MutexLock(g_hPortCheckerReleaseMutex);
    if (g_hPortChecker) {
        g_hPortChecker->nForcedValue = value;
        g_hPortChecker->bForce = force;
    }
    PoThread_MutexUnlock(g_hPortCheckerReleaseMutex);
}

void PoHub_PortCheckerReplace(const char* hubHost, int hubPort)
{
    PoThread_MutexLock(g_hPortCheckerReleaseMutex);
    // The lock is held through the thread waits and the new lookup, so other users wait but can't
    // meet the freed checker.
    PoHub_PortCheckerClose(g_hPortChecker);
    g_hPortChecker = PoHub_PortCheckerInit(hubHost, hubPort);
    PoThread_MutexUnlock(g_hPortCheckerReleaseMutex);
}

void PoHub_PortCheckerRelease()
{
    PoThread_MutexLock(g_hPortCheckerReleaseMutex);
    PoHub_PortCheckerClose(g_hPortChecker);
    g_hPortChecker = nullptr;
    PoThread_MutexUnlock(g_hPortCheckerReleaseMutex);
}

int PoHub_PortCheckerVerdict(const PORT_CHECKER* checker)
{
    if (!checker)
        return 0;
    // Only a force of exactly 1 overrides the measured verdict.
    return checker->bForce.load() == 1 ? checker->nForcedValue.load() : checker->bUdpReachable.load();
}

void PoHub_PortCheckerNoteReceive(PORT_CHECKER* checker)
{
    if (checker)
        checker->nLastReceive = getTick();
}
