#include "PoThread.h"

#include "PoClock.h"
#include "PoDebugLog.h"
#include "PoTime.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<int> g_diagnostics{0};
// Read again at each poll in PoThread_Wait, so a change also affects waits already under way.
std::atomic<int> g_waitLimitMs{15000};
std::atomic<PO_THREAD_WAIT_LIMIT_ACTION> g_waitLimitAction{nullptr};

// The arguments are evaluated only while diagnostics are on, so they must have no side effects the
// program relies on.
#define PO_LOG(...)                         \
    do {                                    \
        if (g_diagnostics.load())           \
            DEBUGLOG_OSX(__VA_ARGS__);      \
    } while (0)

// Returns from the calling function when the condition fails; ret is left empty in functions that
// return void.
#define PO_CHECK(cond, ret)                  \
    do {                                     \
        if (!(cond)) {                       \
            PO_LOG("'%s' FAILED.", #cond);   \
            return ret;                      \
        }                                    \
    } while (0)

void* thread_wrapper(void* p)
{
    _PO_THREAD* t = static_cast<_PO_THREAD*>(p);
    // The kernel keeps 15 bytes of a thread name; the record keeps it whole.
    char kernelName[16] = {};
    // The zeroed 16-byte buffer keeps the cut name terminated: "PoThread_Pool[12]" shows up as
    // "PoThread_Pool[1".
    memcpy(kernelName, t->name, strnlen(t->name, 15));
    pthread_setname_np(pthread_self(), kernelName);

    PO_LOG("'%s' thread is created.(id=%d)", t->name, static_cast<int>(getpid()));
    const bool detached = (t->flags & PO_THREAD_FLAG_DETACHED) != 0;
    PO_THREAD_PROC func = t->func;
    void* arg = t->arg;
    // Set before started, so that a creator that sees started also sees running. Otherwise
    // PoThread_Wait could skip its polling, and with it the time limit, and block in the join.
    t->running.store(1, std::memory_order_release);
    t->started.store(1, std::memory_order_release);
    func(arg);
    if (detached) {
        PO_LOG("'%s' thread is terminated.(id=%d)", t->name, static_cast<int>(getpid()));
        delete t;
    } else {
        PO_LOG("'%s' thread is terminated.(id=%d)", t->name, static_cast<int>(getpid()));
        // The last access to the record: once running is 0, PoThread_Wait may join this thread and
        // delete it.
        t->running.store(0, std::memory_order_release);
    }
    return nullptr;
}

// *created (when given) tells whether the system thread exists.
_PO_THREAD* createThread(PO_THREAD_PROC func, int flag, void* arg, const char* name, bool* created)
{
    if (created)
        *created = false;
    if (!func) {
        PO_LOG("'%s' FAILED.", "func != NULL");
        return nullptr;
    }
    _PO_THREAD* t = new (std::nothrow) _PO_THREAD;
    if (!t)
        return nullptr;
    // Filled in completely before pthread_create, since the new thread may read the record at
    // once.
    t->func = func;
    t->arg = arg;
    snprintf(t->name, sizeof t->name, "%s", name ? name : "unknown");
    t->flags = flag;
    t->running.store(0);
    t->started.store(0);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, (flag & PO_THREAD_FLAG_DETACHED) ? PTHREAD_CREATE_DETACHED
                                                                         : PTHREAD_CREATE_JOINABLE);
    pthread_t handle;
    int rc = pthread_create(&handle, &attr, thread_wrapper, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // The thread never existed: nothing else can use the record.
        PO_LOG("[_PoThread_CreateEx] failed to spawn thread '%s'.", t->name);
        delete t;
        return nullptr;
    }
    // A detached start returns null just like a failure, so success is reported here. It must not
    // be read from the record, which the thread may already have deleted.
    if (created)
        *created = true;
    if (flag & PO_THREAD_FLAG_DETACHED)
        return nullptr; // the record belongs to the thread now
    t->handle = handle;
    // Waits until the thread has really begun, giving up after about 5000 delays. The record is
    // then kept, because the thread may still start and use it.
    for (int i = 0; t->started.load(std::memory_order_acquire) == 0; ++i) {
        if (i > 5000) {
            char line[83];
            memset(line, '@', 82);
            line[82] = 0;
            PO_LOG("%s", line);
            PO_LOG("[_PoThread_CreateEx] failed to spawn thread '%s'.", t->name);
            PO_LOG("%s", line);
            return nullptr;
        }
        PoTime_Delay(1);
    }
    return t;
}

} // namespace

void PoThread_SetWaitLimitAction(PO_THREAD_WAIT_LIMIT_ACTION action) { g_waitLimitAction.store(action); }
void PoThread_SetDiagnostics(int on) { g_diagnostics.store(on); }
void PoThread_SetWaitLimitMs(int ms) { g_waitLimitMs.store(ms); }

_PO_THREAD* PoThread_Create(PO_THREAD_PROC func, void* arg, const char* name)
{
    return createThread(func, PO_THREAD_FLAG_JOINABLE, arg, name, nullptr);
}

void PoThread_CreateEx(PO_THREAD_PROC func, void* arg, const char* name)
{
    createThread(func, PO_THREAD_FLAG_DETACHED, arg, name, nullptr);
}

int PoThread_CreateDetached(PO_THREAD_PROC func, void* arg, const char* name)
{
    bool started = false;
    createThread(func, PO_THREAD_FLAG_DETACHED, arg, name, &started);
    return started ? 0 : -1;
}

// Polls the running flag rather than joining directly, because a join has no time limit. After a
// normal end the record is deleted and the pointer must not be used again.
int PoThread_Wait(_PO_THREAD* thread, int /*ms*/)
{
    PO_CHECK(thread != NULL, -1);
    if (thread->flags & PO_THREAD_FLAG_DETACHED)
        return 0;
    PO_LOG("*********************************[START '%s' THREAD WAIT]*********************************************",
           thread->name);
    const uint64_t start = PoClock_NowMs();
    int64_t elapsed = 0;
    while (thread->running.load(std::memory_order_acquire) == 1) {
        PO_LOG("'%s' thread is running. waiting...", thread->name);
        PoTime_Delay(100);
        elapsed = static_cast<int64_t>(PoClock_NowMs() - start);
        // Past the limit the action is called and the wait is given up, still with 0. The record
        // is neither joined nor freed, since the thread is still using it.
        if (elapsed > g_waitLimitMs.load()) {
            if (PO_THREAD_WAIT_LIMIT_ACTION action = g_waitLimitAction.load())
                action(thread->name);
            return 0;
        }
    }
    PO_LOG("*********************************[END   '%s' THREAD WAIT (%d ms)]*********************************************",
           thread->name, static_cast<int>(elapsed));
    // The thread may still be returning from its wrapper; joining first makes sure it is gone
    // before its record is.
    pthread_join(thread->handle, nullptr);
    delete thread;
    return 0;
}

// The handle ends up detached, so the record must not be passed to PoThread_Wait afterwards. By
// default a cancel takes effect only when the thread reaches a cancellation point.
int PoThread_Cancel(_PO_THREAD* thread)
{
    PO_CHECK(thread != NULL, -1);
    PO_LOG("'%s' thread is cancel.", thread->name);
    pthread_cancel(thread->handle);
    if (!(thread->flags & PO_THREAD_FLAG_DETACHED))
        pthread_detach(thread->handle);
    // The record is given up, not freed: the cancelled thread may still read it.
    return 0;
}

// Builds a new record at each call, not the one the thread was created with. The caller owns it
// and must delete it.
_PO_THREAD* PoThread_GetSelf()
{
    _PO_THREAD* t = new (std::nothrow) _PO_THREAD;
    if (!t)
        return nullptr;
    t->handle = pthread_self();
    t->name[0] = 0;
    t->func = nullptr;
    t->arg = nullptr;
    t->flags = 0;
    t->running.store(0);
    t->started.store(1);
    return t;
}

// Does nothing and accepts null, so PoThread_SetSelfPriority needs no check when its record could
// not be allocated.
int PoThread_SetPriority(_PO_THREAD*, int) { return 0; }

int PoThread_SetSelfPriority(int priority)
{
    _PO_THREAD* self = PoThread_GetSelf();
    PoThread_SetPriority(self, priority);
    delete self;
    return 0;
}

// Made with default attributes: a thread that holds the mutex must not lock it again.
_PO_THREAD_MUTEX* PoThread_MutexCreate()
{
    _PO_THREAD_MUTEX* m = new (std::nothrow) _PO_THREAD_MUTEX;
    if (!m)
        return nullptr;
    pthread_mutex_init(&m->mutex, nullptr);
    return m;
}

int PoThread_MutexLock(_PO_THREAD_MUTEX* mutex)
{
    PO_CHECK(mutex != NULL, -1);
    if (pthread_mutex_lock(&mutex->mutex) != 0) {
        PO_LOG("can't lock mutex");
        return -1;
    }
    return 0;
}

// -1 also means that the mutex is simply held at the moment.
int PoThread_MutexTryLock(_PO_THREAD_MUTEX* mutex)
{
    PO_CHECK(mutex != NULL, -1);
    if (pthread_mutex_trylock(&mutex->mutex) != 0) {
        PO_LOG("can't lock mutex");
        return -1;
    }
    return 0;
}

int PoThread_MutexUnlock(_PO_THREAD_MUTEX* mutex)
{
    PO_CHECK(mutex != NULL, -1);
    if (pthread_mutex_unlock(&mutex->mutex) != 0) {
        PO_LOG("can't unlock mutex");
        return -1;
    }
    return 0;
}

void PoThread_MutexFree(_PO_THREAD_MUTEX* mutex)
{
    if (!mutex) {
        PO_LOG("'%s' FAILED.", "mutex != NULL");
        return;
    }
    // Unlock whether or not the caller holds it: take it first if it is free,
    // since unlocking an unheld mutex is undefined.
    pthread_mutex_trylock(&mutex->mutex);
    pthread_mutex_unlock(&mutex->mutex);
    pthread_mutex_destroy(&mutex->mutex);
    delete mutex;
}

_PO_THREAD_EVENT* PoThread_EventCreate()
{
    _PO_THREAD_EVENT* e = new (std::nothrow) _PO_THREAD_EVENT;
    if (!e)
        return nullptr;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must match the clock that waitLocked builds its deadlines from; against the default wall
    // clock they would be meaningless.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&e->cond, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_init(&e->mutex, nullptr);
    return e;
}

int PoThread_EventSignal(_PO_THREAD_EVENT* event)
{
    PO_CHECK(event != NULL, -1);
    pthread_mutex_lock(&event->mutex);
    event->signalCount++;
    int rc = pthread_cond_signal(&event->cond);
    pthread_mutex_unlock(&event->mutex);
    return rc;
}

namespace {

// The event's condition runs on the monotonic clock, so a step of the wall
// clock neither shortens nor stretches a wait.
int waitLocked(_PO_THREAD_EVENT* event, int ms)
{
    // 0 means no limit.
    if (ms == 0)
        return pthread_cond_wait(&event->cond, &event->mutex);
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The sum is split so that tv_nsec stays below one second: 900000000 ns plus 250 ms gives
    // 1150000000, that is one more second and 150000000 ns. A negative ms is read as unsigned, so
    // -1 waits about 49.7 days.
    int64_t ns = deadline.tv_nsec + static_cast<int64_t>(static_cast<unsigned>(ms)) * 1000000;
    deadline.tv_sec += static_cast<time_t>(ns / 1000000000);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000);
    return pthread_cond_timedwait(&event->cond, &event->mutex, &deadline);
}

} // namespace

// Returns 0 when woken, which may happen without a signal, or ETIMEDOUT. A signal sent before this
// call is missed; where that matters, lock the event, test the condition and use
// PoThread_EventWaitLocked.
int PoThread_EventWait(_PO_THREAD_EVENT* event, int ms)
{
    PO_CHECK(event != NULL, -1);
    pthread_mutex_lock(&event->mutex);
    int rc = waitLocked(event, ms);
    pthread_mutex_unlock(&event->mutex);
    return rc;
}

int PoThread_EventLock(_PO_THREAD_EVENT* event)
{
    PO_CHECK(event != NULL, -1);
    return pthread_mutex_lock(&event->mutex) == 0 ? 0 : -1;
}

int PoThread_EventUnlock(_PO_THREAD_EVENT* event)
{
    PO_CHECK(event != NULL, -1);
    return pthread_mutex_unlock(&event->mutex) == 0 ? 0 : -1;
}

// The caller must hold the event's mutex. It is released during the wait and held again on return,
// after a timeout too.
int PoThread_EventWaitLocked(_PO_THREAD_EVENT* event, int ms)
{
    PO_CHECK(event != NULL, -1);
    return waitLocked(event, ms);
}

void PoThread_EventFree(_PO_THREAD_EVENT* event)
{
    if (!event) {
        PO_LOG("'%s' FAILED.", "event != NULL");
        return;
    }
    PoThread_EventSignal(event);
    if (pthread_cond_destroy(&event->cond) != 0)
        PO_LOG("can't destroy cond");
    pthread_mutex_destroy(&event->mutex);
    delete event;
}

// Worker pool.

struct PoPoolWorker {
    std::atomic<PO_THREAD_PROC> func{nullptr};
    std::atomic<void*> arg{nullptr};
    _PO_THREAD* thread = nullptr;
    _PO_THREAD_POOL* pool = nullptr;
    int index = 0;
    std::atomic<int> flags{0}; // bit 0 busy, bit 1 started
};

// The mutex guards the worker list and used, the number of busy workers. Workers are added but not
// removed until the pool is freed.
struct _PO_THREAD_POOL {
    std::vector<PoPoolWorker*> workers;
    _PO_THREAD_MUTEX* mutex = nullptr;
    int used = 0;
    std::atomic<int> running{1};
};

static void PoThread_PoolExecute(void* p)
{
    PoPoolWorker* w = static_cast<PoPoolWorker*>(p);
    // Tells PoThread_PoolLaunch that the worker has reached its loop.
    w->flags.fetch_or(2);
    while (w->pool->running.load()) {
        PO_THREAD_PROC f = w->func.load();
        if (f && (w->flags.load() & 1)) {
            // Runs without the pool's mutex, so other tasks can be launched meanwhile, even by
            // this one.
            f(w->arg.load());
            // The count and the busy bit change together under the mutex, so that a launch never
            // sees one without the other.
            PoThread_MutexLock(w->pool->mutex);
            w->func.store(nullptr);
            w->pool->used--;
            w->flags.fetch_and(~1);
            PoThread_MutexUnlock(w->pool->mutex);
        } else {
            PoTime_Delay(1);
        }
    }
}

// Starts no threads; the first launch does.
_PO_THREAD_POOL* PoThreadPool_Create()
{
    _PO_THREAD_POOL* pool = new (std::nothrow) _PO_THREAD_POOL;
    if (!pool)
        return nullptr;
    pool->mutex = PoThread_MutexCreate();
    return pool;
}

int PoThread_PoolLaunch(_PO_THREAD_POOL* pool, PO_THREAD_PROC func, void* arg)
{
    PO_CHECK(pool != NULL, -1);
    PoThread_MutexLock(pool->mutex);
    // Grows only when no worker is counted free: the first launch creates workers 0 to 3, and a
    // launch with these four busy adds 4 to 7.
    if (pool->used >= static_cast<int>(pool->workers.size())) {
        for (int i = 0; i < 4; ++i) {
            PoPoolWorker* w = new PoPoolWorker;
            w->pool = pool;
            w->index = static_cast<int>(pool->workers.size());
            char name[32];
            snprintf(name, sizeof name, "PoThread_Pool[%d]", w->index);
            pool->workers.push_back(w);
            w->thread = PoThread_Create(PoThread_PoolExecute, w, name);
            // Skipped when the thread could not be created, as nobody would ever set the bit. Such
            // a worker stays in the list but is passed over below.
            while (!(w->flags.load() & 2) && w->thread)
                PoTime_Delay(1);
        }
    }
    int rc = -1;
    for (PoPoolWorker* w : pool->workers) {
        if (!(w->flags.load() & 1) && w->thread) {
            pool->used++;
            // The busy bit comes last: a worker that sees it also sees the new function and
            // argument.
            w->arg.store(arg);
            w->func.store(func);
            w->flags.fetch_or(1);
            rc = 0;
            break;
        }
    }
    if (rc != 0)
        PO_LOG("it's a bug... 'pool->used' is invalid.");
    PoThread_MutexUnlock(pool->mutex);
    return rc;
}

// Workers finish the task they are running and then leave their loop; a task handed over but not
// yet picked up is dropped. Nothing may launch on the pool any more.
void PoThread_PoolFree(_PO_THREAD_POOL* pool)
{
    PO_CHECK(pool != NULL, );
    pool->running.store(0);
    for (PoPoolWorker* w : pool->workers) {
        // Also deletes the thread's record, so only the worker itself is left to free.
        PoThread_Wait(w->thread, 0);
        delete w;
    }
    PoThread_MutexFree(pool->mutex);
    delete pool;
}
