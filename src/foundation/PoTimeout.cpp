/*
 * Runs a callback periodically on a detached thread and settles who frees the shared record.
 * Normally the owner clears `runRequest`, waits for `finished` and frees it. When the callback
 * itself calls Free, `ownerGone` passes that duty to the thread.
 */
#include "PoTimeout.h"

#include "PoClock.h"
#include "PoTime.h"

#include <new>

namespace {

std::atomic<int> g_pollMs{1000};

void freeRecord(_PO_TIMEOUT_THREAD* t)
{
    PoThread_EventFree(t->wake);
    delete t;
}

void PoTimeoutThread_Run(void* arg)
{
    _PO_TIMEOUT_THREAD* t = static_cast<_PO_TIMEOUT_THREAD*>(arg);
    t->lastCallMs = PoClock_NowMs();
    while (t->runRequest.load()) {
        const uint64_t elapsed = PoClock_NowMs() - t->lastCallMs;
        // Read as unsigned, a negative interval becomes a very long one: -1 gives 4294967295 ms,
        // about 49 days.
        const uint32_t interval = static_cast<uint32_t>(t->interval.load());
        if (elapsed >= interval) {
            // Taken before the call, so the callback's own running time counts towards the next
            // interval.
            t->lastCallMs = PoClock_NowMs();
            int result = t->callback(t->data);
            if (!t->runRequest.load() || result != 0)
                break;
            continue;
        }
        PoThread_EventLock(t->wake);
        // Checked again under the lock that Free holds while clearing it, so a stop cannot slip in
        // between check and wait. Polling makes calls late: an interval of 1500 with a poll of
        // 1000 fires at about 2000.
        if (t->runRequest.load())
            PoThread_EventWaitLocked(t->wake, g_pollMs.load());
        PoThread_EventUnlock(t->wake);
    }
    if (t->ownerGone.load()) {
        freeRecord(t);
        return;
    }
    t->finished.store(1);
}

} // namespace

_PO_TIMEOUT_THREAD* PoTimeoutThread_New(const char* name, int interval, PO_TIMEOUT_CALLBACK callback, void* data)
{
    if (interval <= 0 || !callback)
        return nullptr;
    _PO_TIMEOUT_THREAD* t = new (std::nothrow) _PO_TIMEOUT_THREAD{};
    if (!t)
        return nullptr;
    t->callback = callback;
    t->data = data;
    t->interval.store(interval);
    t->lastCallMs = PoClock_NowMs();
    t->runRequest.store(1);
    t->wake = PoThread_EventCreate();
    if (!t->wake) {
        delete t;
        return nullptr;
    }
    // The thread records itself first thing; New waits for nothing else.
    if (PoThread_CreateDetached(
            [](void* p) {
                // Stored before the loop, so that a Free from the very first callback recognises
                // its own thread.
                static_cast<_PO_TIMEOUT_THREAD*>(p)->thread.store(pthread_self());
                PoTimeoutThread_Run(p);
            },
            t, name) != 0) {
        freeRecord(t);
        return nullptr;
    }
    return t;
}

int PoTimeoutThread_SetInterval(_PO_TIMEOUT_THREAD* thread, int interval)
{
    if (!thread)
        return -1;
    thread->interval.store(interval);
    return 0;
}

void PoTimeoutThread_Free(_PO_TIMEOUT_THREAD* thread)
{
    if (!thread)
        return;
    PoThread_EventLock(thread->wake);
    thread->runRequest.store(0);
    PoThread_EventUnlock(thread->wake);
    // `finished` is tested first, because the id of a thread that has ended may belong to another
    // one.
    if (!thread->finished.load() && pthread_equal(thread->thread.load(), pthread_self())) {
        // On the timer's own thread: waiting would wait for ourselves.
        thread->ownerGone.store(1);
        // The record must outlive this call: the loop still reads `runRequest` after the callback
        // returns.
        return;
    }
    PoThread_EventSignal(thread->wake);
    while (!thread->finished.load())
        PoTime_Delay(1);
    freeRecord(thread);
}

void PoTimeoutThread_SetPollMs(int ms)
{
    g_pollMs.store(ms > 0 ? ms : 1);
}
