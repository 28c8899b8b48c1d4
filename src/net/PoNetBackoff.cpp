#include "PoNetBackoff.h"

#include "PoClock.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

struct Entry {
    int transport;
    uint32_t address;
    uint16_t port;       // 0 for TCP
    int64_t nextBarMs;   // how long the next time runs out bars it
    uint64_t barredUntil;
    uint64_t lastOverdue;
};

std::mutex g_lock;
std::vector<Entry> g_table;
PoClockOverride g_clock;

uint64_t now()
{
    return g_clock.NowMs();
}

uint16_t portOf(const PONET_ORIGIN& origin)
{
    return origin.transport == PONET_VIA_TCP ? 0 : origin.port;
}

std::vector<Entry>::iterator find(const PONET_ORIGIN& origin)
{
    uint16_t port = portOf(origin);
    return std::find_if(g_table.begin(), g_table.end(), [&](const Entry& e) {
        return e.transport == origin.transport && e.address == origin.address && e.port == port;
    });
}

} // namespace

bool PoNetBackoff_IsBarred(const PONET_ORIGIN& origin)
{
    std::lock_guard<std::mutex> lock(g_lock);
    auto e = find(origin);
    return e != g_table.end() && now() < e->barredUntil;
}

void PoNetBackoff_NoteOverdue(const PONET_ORIGIN& origin)
{
    std::lock_guard<std::mutex> lock(g_lock);
    uint64_t t = now();
    auto e = find(origin);
    if (e != g_table.end() && t - e->lastOverdue > static_cast<uint64_t>(PONET_BACKOFF_FORGET_MS))
        e->nextBarMs = PONET_BACKOFF_FIRST_MS;
    if (e == g_table.end()) {
        if (g_table.size() >= static_cast<size_t>(PONET_BACKOFF_TABLE)) {
            g_table.erase(std::min_element(g_table.begin(), g_table.end(), [](const Entry& a, const Entry& b) {
                return a.lastOverdue < b.lastOverdue;
            }));
        }
        g_table.push_back(Entry{origin.transport, origin.address, portOf(origin), PONET_BACKOFF_FIRST_MS, 0, t});
        e = g_table.end() - 1;
    }
    e->lastOverdue = t;
    e->barredUntil = t + static_cast<uint64_t>(e->nextBarMs);
    e->nextBarMs = std::min(e->nextBarMs * 2, PONET_BACKOFF_MAX_MS);
}

void PoNetBackoff_NoteAuthenticated(const PONET_ORIGIN& origin)
{
    std::lock_guard<std::mutex> lock(g_lock);
    auto e = find(origin);
    if (e != g_table.end())
        g_table.erase(e);
}

void PoNetBackoff_Reset()
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_table.clear();
}

void PoNetBackoff_SetClock(uint64_t (*clock)())
{
    g_clock.Set(clock);
}
