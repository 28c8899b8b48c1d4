#include "PoAuthGuard.h"

#include "PoClock.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// More addresses than this: the one quiet longest is forgotten.
constexpr size_t kTableSize = 256;
// An address without a failure for this long starts afresh.
constexpr int64_t kForgetMs = PO_AUTH_BLOCK_MAX_MS;

struct Entry {
    uint32_t address;
    int failures;          // within the current window
    uint64_t windowStart;
    uint64_t blockedUntil; // 0: not blocked
    // Outlives an expired block, which is what makes the next one longer.
    int64_t nextBlockMs;
    uint64_t lastFailure;
};

std::mutex g_lock;
std::vector<Entry> g_table;
PoClockOverride g_clock;

uint64_t now()
{
    return g_clock.NowMs();
}

// Call with g_lock held; the pointer is invalid once the table grows or shrinks.
Entry* find(uint32_t address)
{
    for (Entry& e : g_table)
        if (e.address == address)
            return &e;
    return nullptr;
}

} // namespace

bool PoAuthGuard_IsBlocked(uint32_t address)
{
    std::lock_guard<std::mutex> lock(g_lock);
    const Entry* e = find(address);
    return e && e->blockedUntil != 0 && now() < e->blockedUntil;
}

void PoAuthGuard_NoteFailure(uint32_t address)
{
    std::lock_guard<std::mutex> lock(g_lock);
    uint64_t t = now();
    Entry* e = find(address);
    // A long quiet spell outside a block also takes the block length back to 10000 ms.
    if (e && t - e->lastFailure > static_cast<uint64_t>(kForgetMs) && (e->blockedUntil == 0 || t >= e->blockedUntil)) {
        *e = Entry{address, 0, t, 0, PO_AUTH_BLOCK_MS, t};
    }
    if (!e) {
        if (g_table.size() >= kTableSize) {
            auto quiet = std::min_element(g_table.begin(), g_table.end(), [](const Entry& a, const Entry& b) {
                return a.lastFailure < b.lastFailure;
            });
            g_table.erase(quiet);
        }
        g_table.push_back(Entry{address, 0, t, 0, PO_AUTH_BLOCK_MS, t});
        e = &g_table.back();
    }
    // Updated even during a block, so continued attempts keep the entry from being forgotten.
    e->lastFailure = t;
    if (e->blockedUntil != 0 && t < e->blockedUntil)
        return;  // refused unseen: does not count
    // The window is fixed, not sliding: after failures at 0 and 50000 ms, one at 61000 counts as
    // the first again.
    if (t - e->windowStart > static_cast<uint64_t>(PO_AUTH_WINDOW_MS) || e->blockedUntil != 0) {
        e->windowStart = t;
        e->failures = 0;
        e->blockedUntil = 0;
    }
    if (++e->failures < PO_AUTH_FAILURES_MAX)
        return;
    // A fifth failure at 4000 blocks until 14000. Later blocks last 20000, 40000 and so on up to
    // 2560000, then 3600000.
    e->blockedUntil = t + static_cast<uint64_t>(e->nextBlockMs);
    e->nextBlockMs = std::min(e->nextBlockMs * 2, PO_AUTH_BLOCK_MAX_MS);
    e->failures = 0;
}

void PoAuthGuard_NoteSuccess(uint32_t address)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_table.erase(std::remove_if(g_table.begin(), g_table.end(), [address](const Entry& e) { return e.address == address; }),
                  g_table.end());
}

void PoAuthGuard_Reset()
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_table.clear();
}

void PoAuthGuard_SetClock(uint64_t (*clock)())
{
    g_clock.Set(clock);
}
