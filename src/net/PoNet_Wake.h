#pragma once
#include <atomic>
#include <cstdint>

#include <cstdio>

#include "PoThread.h"
#include "PoUtils.h"

// An event with a pending flag kept under the event's lock, so a wake that
// comes before the wait is not lost (a bare signal without a waiter is).

inline void PoNet_WakeEvent(_PO_THREAD_EVENT* event, std::atomic<int32_t>& pending)
{
    PoThread_EventLock(event);
    pending.store(1, std::memory_order_relaxed);
    PoThread_EventUnlock(event);
    PoThread_EventSignal(event);
}

// Waits up to ms (at least 1): 0 when woken, 1 when the time ran out.
inline int PoNet_WaitEvent(_PO_THREAD_EVENT* event, std::atomic<int32_t>& pending, int ms)
{
    PoThread_EventLock(event);
    if (pending.load(std::memory_order_relaxed) == 0)
        PoThread_EventWaitLocked(event, ms < 1 ? 1 : ms);
    int woken = pending.exchange(0, std::memory_order_relaxed);
    PoThread_EventUnlock(event);
    return woken ? 0 : 1;
}

// Joins a thread that was started (NULL is skipped) and forgets the handle.
inline void PoNet_JoinThread(_PO_THREAD*& thread)
{
    if (thread)
        PoThread_Wait(thread, 0);
    thread = nullptr;
}

// A failure text with one number in it, to the error reporter.
inline void PoNet_ReportNumber(const char* format, int number)
{
    char message[128];
    snprintf(message, sizeof message, format, number);
    PoUtils_StrErrorPrint(message);
}
