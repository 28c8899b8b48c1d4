#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// Bounds what one source address is given: `burst` at once, then one more
// each `intervalMs`. At most `sources` addresses are tracked; one whose
// allowance is whole again is forgotten to make room, and a new address finds
// none while every tracked one is still short, so that forgetting never gives
// an address more than its share. Addresses are IPv4 in network order; times
// in ms from any fixed start. Thread-safe.
class CPoSourceRate {
public:
    CPoSourceRate(int burst, int64_t intervalMs, size_t sources);

    // True when source may be given one more now (and counts it).
    bool Take(uint32_t source, uint64_t nowMs);
    // Forgets every address.
    void Reset();

private:
    struct Entry {
        uint32_t source;
        uint64_t wholeAt;  // when its allowance is whole again
    };
    const int64_t m_intervalMs;
    const int64_t m_spanMs;  // burst intervals
    const size_t m_sources;
    std::mutex m_lock;
    std::vector<Entry> m_entries;
};
