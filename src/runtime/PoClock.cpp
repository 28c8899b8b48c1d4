#include "PoClock.h"

#include <atomic>
#include <ctime>

uint64_t PoClock_NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t PoClock_NowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint32_t GetTickCount()
{
    return static_cast<uint32_t>(PoClock_NowMs());
}

uint32_t getTick()
{
    // 0 means "not started"; the start is stored as now + 1 so a start at 0 ms still counts.
    static std::atomic<uint64_t> start{0};
    uint64_t now = PoClock_NowMs();
    uint64_t expected = 0;
    if (start.compare_exchange_strong(expected, now + 1))
        return 0;
    return static_cast<uint32_t>(now + 1 - expected);
}
