#pragma once
#include <atomic>
#include <cstdint>

#include "PoThread.h"

// A callback run periodically on a named, detached thread of its own. The
// thread looks once per poll (1000 ms) whether the interval has passed since
// the previous call began; a non-zero result of the callback ends it. Time is
// the monotonic clock, so a step of the wall clock fires nothing.
typedef int (*PO_TIMEOUT_CALLBACK)(void* data);

struct _PO_TIMEOUT_THREAD {
    PO_TIMEOUT_CALLBACK callback;
    void* data;
    std::atomic<int32_t> interval;   // ms, read as unsigned
    uint64_t lastCallMs;             // monotonic; the thread's own
    std::atomic<int32_t> runRequest; // written by the owner
    std::atomic<int32_t> finished;   // written by the thread, its last touch of the record
    std::atomic<int32_t> ownerGone;  // Free was called on the timer's own thread
    std::atomic<pthread_t> thread;   // the timer thread, once it runs
    _PO_THREAD_EVENT* wake;          // ends a poll early when the owner stops the timer
};

// NULL when interval <= 0, callback is NULL, or the thread cannot start.
_PO_TIMEOUT_THREAD* PoTimeoutThread_New(const char* name, int interval, PO_TIMEOUT_CALLBACK callback, void* data);
// Takes effect at the next poll, measured from the start of the previous
// call; may be called from the callback. 0, or -1 for NULL.
int PoTimeoutThread_SetInterval(_PO_TIMEOUT_THREAD* thread, int interval);
// Stops the timer and frees it once its thread has left (at once when the
// thread sleeps; after the current call otherwise). The callback is not
// called again. Called from within the callback, it stops the timer and the
// thread frees the record itself. NULL is ignored.
void PoTimeoutThread_Free(_PO_TIMEOUT_THREAD* thread);

// Tests: the poll period (1000 ms).
void PoTimeoutThread_SetPollMs(int ms);
