#include "PoMessageQueue.h"

#include "PoQueue.h"
#include "PoThread.h"
#include "PoUtils.h"

#include <atomic>
#include <cstdlib>
#include <new>

struct _POMESSAGE_QUEUE {
    PO_QUEUE* ring = nullptr;
    _PO_THREAD_MUTEX* mutex = nullptr; // serialises the posting threads
    _PO_THREAD_EVENT* event = nullptr; // guards `posted` changes and `running`; wakes the thread
    void* payload = nullptr;           // reused from message to message; only grows
    int32_t payloadSize = 0;
    uint64_t handled = 0;              // delivery thread only
    std::atomic<uint64_t> posted{0};   // raised under mutex and the event's lock
    POMESSAGE_QUEUE_HANDLER handler = nullptr;
    bool running = true;               // under the event's lock
};

namespace {

std::atomic<_POMESSAGE_QUEUE*> g_queue{nullptr};
_PO_THREAD* g_thread = nullptr;
std::atomic<void* (*)(size_t)> g_allocate{nullptr};
thread_local uint64_t t_delivering = 0;
// The last message number of the queues released so far.
uint64_t g_lastNumber = 0;

void* allocatePayload(size_t size)
{
    void* (*allocate)(size_t) = g_allocate.load();
    return allocate ? allocate(size) : malloc(size);
}

// Returns the payload, or NULL for a message without one. *ok is false when
// the message must be dropped (its payload could not be held); its bytes are
// consumed all the same, so the next record starts where it should.
void* PoMessageQueue_Dequeue(_POMESSAGE_QUEUE* q, POMESSAGE_QUEUE_DATA* record, bool* ok)
{
    *ok = false;
    if (q->handled == q->posted.load(std::memory_order_acquire))
        return nullptr;
    if (!PoQueue_ReadData(q->ring, record, sizeof *record))
        return nullptr; // cannot happen: posted is raised after the bytes are in
    *ok = true;
    if (record->length <= 0) {
        q->handled++;
        return nullptr;
    }
    if (q->payloadSize < record->length) {
        void* bigger = allocatePayload(static_cast<size_t>(record->length));
        if (!bigger) {
            PoQueue_SkipData(q->ring, record->length);
            q->handled++;
            *ok = false;
            return nullptr;
        }
        free(q->payload);
        q->payload = bigger;
        q->payloadSize = record->length;
    }
    PoQueue_ReadData(q->ring, q->payload, record->length);
    q->handled++;
    return q->payload;
}

void drain(_POMESSAGE_QUEUE* q)
{
    POMESSAGE_QUEUE_DATA record;
    while (q->handled != q->posted.load(std::memory_order_acquire)) {
        bool ok;
        void* payload = PoMessageQueue_Dequeue(q, &record, &ok);
        if (!ok)
            continue;
        void* data = record.length > 0 ? payload : record.data;
        t_delivering = q->handled;
        if (q->handler)
            q->handler(record.id, record.param, data);
        t_delivering = 0;
    }
}

void handleMessageQueue(void* arg)
{
    _POMESSAGE_QUEUE* q = static_cast<_POMESSAGE_QUEUE*>(arg);
    for (;;) {
        // The pending check and the wait happen under the event's lock, and
        // posters raise `posted` under the same lock: a message posted while
        // this thread is busy elsewhere is seen at once, not after a time-out.
        PoThread_EventLock(q->event);
        if (q->running && q->handled == q->posted.load(std::memory_order_acquire))
            PoThread_EventWaitLocked(q->event, 1000);
        const bool running = q->running;
        PoThread_EventUnlock(q->event);
        drain(q);
        if (!running)
            break;
    }
}

void freeQueue(_POMESSAGE_QUEUE* q)
{
    PoQueue_Release(q->ring);
    PoThread_MutexFree(q->mutex);
    PoThread_EventFree(q->event);
    free(q->payload);
    delete q;
}

} // namespace

void PoMessageQueue_Init(POMESSAGE_QUEUE_HANDLER handler)
{
    if (g_queue.load())
        return;
    _POMESSAGE_QUEUE* q = new (std::nothrow) _POMESSAGE_QUEUE;
    if (!q)
        return;
    q->ring = PoQueue_Init(PO_MESSAGE_QUEUE_RING_SIZE);
    q->payload = malloc(1024);
    q->payloadSize = q->payload ? 1024 : 0;
    q->mutex = PoThread_MutexCreate();
    q->event = PoThread_EventCreate();
    q->handler = handler;
    q->handled = g_lastNumber;
    q->posted = g_lastNumber;
    if (!q->ring || !q->mutex || !q->event) {
        freeQueue(q);
        return;
    }
    g_queue.store(q);
    g_thread = PoThread_Create(handleMessageQueue, q, "PoMessageQueue");
    if (!g_thread) {
        // Posts would never be delivered. The record stays allocated: a
        // thread that was slow to start may still use it.
        g_queue.store(nullptr);
    }
}

int PoMessageQueue_Send(uint32_t id, void* param, void* data, int length)
{
    _POMESSAGE_QUEUE* q = g_queue.load();
    if (!q)
        return -1;
    if (length > 0 && !data)
        return -1;
    POMESSAGE_QUEUE_DATA record{id, param, data, length > 0 ? length : 0};
    const int payload = length > 0 ? length : 0;
    PoThread_MutexLock(q->mutex);
    if (payload > PO_MESSAGE_QUEUE_RING_SIZE ||
        PoQueue_GetFreeSize(q->ring) < payload + static_cast<int>(sizeof record)) {
        PoThread_MutexUnlock(q->mutex);
        return -1;
    }
    PoQueue_WriteData(q->ring, &record, sizeof record);
    PoQueue_WriteData(q->ring, data, payload);
    PoThread_EventLock(q->event);
    q->posted.fetch_add(1, std::memory_order_release);
    PoThread_EventUnlock(q->event);
    PoThread_MutexUnlock(q->mutex);
    PoThread_EventSignal(q->event);
    return 0;
}

uint64_t PoMessageQueue_PostedCount()
{
    _POMESSAGE_QUEUE* q = g_queue.load();
    return q ? q->posted.load(std::memory_order_acquire) : 0;
}

uint64_t PoMessageQueue_DeliveringNumber()
{
    return t_delivering;
}

void PoMessageQueue_Release()
{
    _POMESSAGE_QUEUE* q = g_queue.exchange(nullptr);
    if (!q)
        return;
    PoThread_EventLock(q->event);
    q->running = false;
    PoThread_EventUnlock(q->event);
    PoThread_EventSignal(q->event);
    PoThread_Wait(g_thread, 0);
    g_thread = nullptr;
    g_lastNumber = q->posted.load();
    freeQueue(q);
}

void PoMessageQueue_SetPayloadAllocator(void* (*allocate)(size_t size))
{
    g_allocate.store(allocate);
}
