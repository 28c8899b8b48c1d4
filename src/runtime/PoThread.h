#pragma once
#include <atomic>
#include <cstdint>
#include <pthread.h>

typedef void (*PO_THREAD_PROC)(void* arg);

enum PO_THREAD_FLAG { PO_THREAD_FLAG_JOINABLE = 0, PO_THREAD_FLAG_DETACHED = 1 };

// Accepted and ignored.
enum PO_THREAD_PRIORITY {
    PO_THREAD_PRIORITY_LOWEST = 0,
    PO_THREAD_PRIORITY_LOW = 1,
    PO_THREAD_PRIORITY_NORMAL = 2,
    PO_THREAD_PRIORITY_HIGH = 3,
    PO_THREAD_PRIORITY_HIGHEST = 4,
};

struct _PO_THREAD {
    pthread_t handle;
    char name[64];
    PO_THREAD_PROC func;
    void* arg;
    int32_t flags;
    std::atomic<int32_t> running;
    // Set once the entry is about to run; the start wait reads it, so a thread
    // that ends before its creator looks is still seen as started.
    std::atomic<int32_t> started;
};

struct _PO_THREAD_MUTEX {
    pthread_mutex_t mutex;
};

struct _PO_THREAD_EVENT {
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    // PoThread_EventSignal calls so far, counted under the mutex: a waiter
    // that notes it before waiting tells a signal from a spurious wake-up.
    uint64_t signalCount = 0;
};

// What PoThread_Wait does when a thread still runs 15 000 ms after the wait
// began. Without an action the wait gives up and returns 0 (the service);
// RavlonMac installs KillPoAgent.
typedef void (*PO_THREAD_WAIT_LIMIT_ACTION)(const char* threadName);
void PoThread_SetWaitLimitAction(PO_THREAD_WAIT_LIMIT_ACTION action);

// Diagnostic build: when on, every operation writes its texts to stderr.
void PoThread_SetDiagnostics(int on);

// Wait limit in ms (15 000). Tests may shorten it.
void PoThread_SetWaitLimitMs(int ms);

_PO_THREAD* PoThread_Create(PO_THREAD_PROC func, void* arg, const char* name);
void PoThread_CreateEx(PO_THREAD_PROC func, void* arg, const char* name);
// PoThread_CreateEx that tells whether the thread exists: 0, or -1 (nothing runs).
int PoThread_CreateDetached(PO_THREAD_PROC func, void* arg, const char* name);
int PoThread_Wait(_PO_THREAD* thread, int ms);
int PoThread_Cancel(_PO_THREAD* thread);
_PO_THREAD* PoThread_GetSelf();
int PoThread_SetPriority(_PO_THREAD* thread, int priority);
int PoThread_SetSelfPriority(int priority);

_PO_THREAD_MUTEX* PoThread_MutexCreate();
int PoThread_MutexLock(_PO_THREAD_MUTEX* mutex);
int PoThread_MutexTryLock(_PO_THREAD_MUTEX* mutex);
int PoThread_MutexUnlock(_PO_THREAD_MUTEX* mutex);
void PoThread_MutexFree(_PO_THREAD_MUTEX* mutex);

_PO_THREAD_EVENT* PoThread_EventCreate();
int PoThread_EventSignal(_PO_THREAD_EVENT* event);
int PoThread_EventWait(_PO_THREAD_EVENT* event, int ms);
// For users that keep their own state under the event's lock (no lost
// wake-up): lock, check the state, wait while it says "nothing to do", unlock.
// The waker changes the state under the same lock and then signals.
int PoThread_EventLock(_PO_THREAD_EVENT* event);
int PoThread_EventUnlock(_PO_THREAD_EVENT* event);
// Caller holds the event's lock; same results as PoThread_EventWait.
int PoThread_EventWaitLocked(_PO_THREAD_EVENT* event, int ms);
void PoThread_EventFree(_PO_THREAD_EVENT* event);

// Worker pool (no program uses it).
struct _PO_THREAD_POOL;
_PO_THREAD_POOL* PoThreadPool_Create();
int PoThread_PoolLaunch(_PO_THREAD_POOL* pool, PO_THREAD_PROC func, void* arg);
void PoThread_PoolFree(_PO_THREAD_POOL* pool);
