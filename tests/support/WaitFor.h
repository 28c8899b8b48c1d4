#pragma once
#include <cstdint>

#include "PoClock.h"
#include "PoTime.h"

// Polls cond every 2 ms until it holds (true) or ms have passed (false).
template <typename Cond>
bool Support_WaitFor(Cond cond, int ms = 5000)
{
    uint64_t deadline = PoClock_NowMs() + static_cast<uint64_t>(ms);
    while (!cond()) {
        if (PoClock_NowMs() > deadline)
            return false;
        PoTime_Delay(2);
    }
    return true;
}
