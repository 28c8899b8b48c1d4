/*
 * Watches the machine's address on a background thread, reports a change through a callback and
 * refreshes g_bIsInternetAvailable from a name lookup. Init closes any earlier checker, stores its
 * arguments and starts the thread; Close clears the running flag, wakes the thread and waits for
 * it. Timing and address source are atomics, so they can change while the thread runs.
 */
#include "PoClock.h"
#include "PoConf.h"
#include "PoNet_Utils.h"
#include "PoThread.h"
#include "PoUtils.h"

#include <mutex>
#include <string>

namespace {

struct Checker {
    std::mutex lock;  // Init and Close
    _PO_THREAD* thread = nullptr;
    _PO_THREAD_EVENT* wake = nullptr;
    std::atomic<uint8_t> running{0};
    std::atomic<uint64_t> lastCheckMs{0};
    uint32_t lastIp = 0;  // the checker thread's own while it runs
    PONET_IPCHANGE_CALLBACK callback = nullptr;
    void* data = nullptr;
    std::string host;
    std::atomic<PONET_ADDRESS_SOURCE> source{nullptr};
    std::atomic<int> intervalMs{1000};
    std::atomic<int> pollMs{100};
};

Checker& checker()
{
    static Checker c;
    return c;
}

uint32_t currentAddress(Checker& c)
{
    PONET_ADDRESS_SOURCE source = c.source.load();
    return source ? source() : PoNet_GetLocalIpAddress();
}

void checkerThread(void* arg)
{
    auto& c = *static_cast<Checker*>(arg);
    while (c.running.load()) {
        // Streaming suspends both the lookup and the address comparison.
        if (g_bIsStreaming.load() == 0) {
            uint64_t elapsed = PoClock_NowMs() - c.lastCheckMs.load();
            if (elapsed > static_cast<uint64_t>(c.intervalMs.load())) {
                g_bIsInternetAvailable.store(static_cast<int32_t>(PoNet_GetIPfromDomain(c.host.c_str())));
                uint32_t ip = currentAddress(c);
                if (ip != c.lastIp) {
                    // The callback runs on the checker thread, so a slow one delays the next
                    // check. It gets the old address first, then the new one.
                    c.callback(c.lastIp, ip, c.data);
                    c.lastIp = ip;
                }
                // Stored after the work, so the interval runs from the end of one check to the
                // start of the next.
                c.lastCheckMs.store(PoClock_NowMs());
            }
        }
        // Waiting on the event instead of sleeping lets Close end the thread without sitting out
        // the poll time.
        PoThread_EventWait(c.wake, c.pollMs.load());
    }
}

} // namespace

void PoNet_IPCheckerClose()
{
    Checker& c = checker();
    std::lock_guard<std::mutex> hold(c.lock);
    c.running.store(0);
    if (c.thread) {
        PoThread_EventSignal(c.wake);
        PoThread_Wait(c.thread, 0);
        c.thread = nullptr;
    }
    // Init calls Close first, so this also restarts the interval: the first check comes after a
    // full interval, not at once.
    c.lastCheckMs.store(PoClock_NowMs());
    c.lastIp = 0;
    c.callback = nullptr;
    c.data = nullptr;
}

int PoNet_IPCheckerInit(uint32_t ip, PONET_IPCHANGE_CALLBACK callback, void* data)
{
    // Must come before the lock below, because Close takes the same mutex. It runs even for a null
    // callback, so a refused Init still stops the earlier checker.
    PoNet_IPCheckerClose();
    if (!callback)
        return -1;
    char* host = PoConf_ReadString(PO_NET_REACHABILITY_HOST_KEY, PO_NET_REACHABILITY_HOST_DEFAULT);
    Checker& c = checker();
    std::lock_guard<std::mutex> hold(c.lock);
    c.host = host ? host : PO_NET_REACHABILITY_HOST_DEFAULT;
    PoUtils_Free(host);
    c.lastIp = ip;
    c.callback = callback;
    c.data = data;
    // The event survives Close and is reused by the next Init.
    if (!c.wake)
        c.wake = PoThread_EventCreate();
    // Set before the thread starts, so a Close right after Init is never missed.
    c.running.store(1);
    c.thread = PoThread_Create(checkerThread, &c, "IP Change Checker");
    if (!c.thread) {
        c.running.store(0);
        return -1;
    }
    return 0;
}

void PoNet_IPCheckerSetAddressSource(PONET_ADDRESS_SOURCE source)
{
    checker().source.store(source);
}

void PoNet_IPCheckerSetTiming(int intervalMs, int pollMs)
{
    checker().intervalMs.store(intervalMs > 0 ? intervalMs : 1000);
    checker().pollMs.store(pollMs > 0 ? pollMs : 100);
}
