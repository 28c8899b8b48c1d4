#pragma once
#include <atomic>
#include <cstdint>

// Millisecond clocks. Both read the monotonic clock, so a step of the wall
// clock moves neither. Compare two readings by their 32-bit difference.

// Milliseconds since the first call in this process (the first call gives 0).
uint32_t getTick();

// Milliseconds since system start; the same clock in every program.
uint32_t GetTickCount();

// Milliseconds of the monotonic clock, 64-bit, for deadlines that must not wrap.
uint64_t PoClock_NowMs();
// The same clock in microseconds, for timing work within a frame.
uint64_t PoClock_NowUs();

// Signed distance from `earlier` to `later` of two 32-bit tick readings; safe
// across the 2^32 wrap and against reading the two ticks in either order.
inline int32_t PoClock_TickDiff(uint32_t later, uint32_t earlier)
{
    return static_cast<int32_t>(later - earlier);
}

// A millisecond clock that tests may replace: PoClock_NowMs until Set.
class PoClockOverride {
public:
    uint64_t NowMs() const
    {
        uint64_t (*clock)() = m_clock.load();
        return clock ? clock() : PoClock_NowMs();
    }
    // NULL restores PoClock_NowMs.
    void Set(uint64_t (*clock)()) { m_clock.store(clock); }

private:
    std::atomic<uint64_t (*)()> m_clock{nullptr};
};
