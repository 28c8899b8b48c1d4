/*
 * Moves bytes through a fixed ring using two counters that only grow between flushes: their
 * difference is the number of buffered bytes, and each counter modulo the size is a storage
 * position. A write copies its bytes in first and then raises `written`. A read copies them out
 * through the peek and then raises `read`, which hands the space back to the writer.
 */
#include "PoQueue.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Stays right across the wrap because the counters are not reduced: with written 10 and read 7 in
// a ring of 8, 3 bytes are buffered, at positions 7, 0 and 1.
uint64_t filled(const PO_QUEUE* q, std::memory_order writtenOrder, std::memory_order readOrder)
{
    return q->written.load(writtenOrder) - q->read.load(readOrder);
}

} // namespace

PO_QUEUE* PoQueue_Init(int size)
{
    // One byte stays unused, so a ring of size 1 could hold nothing.
    if (size < 2)
        return nullptr;
    PO_QUEUE* q = new (std::nothrow) PO_QUEUE;
    if (!q)
        return nullptr;
    q->storage = static_cast<uint8_t*>(calloc(1, static_cast<size_t>(size)));
    if (!q->storage) {
        delete q;
        return nullptr;
    }
    q->size = size;
    q->written.store(0);
    q->read.store(0);
    return q;
}

void PoQueue_Release(PO_QUEUE* queue)
{
    if (!queue)
        return;
    free(queue->storage);
    delete queue;
}

int PoQueue_Flush(PO_QUEUE* queue)
{
    if (!queue)
        return -1;
    queue->written.store(0);
    queue->read.store(0);
    memset(queue->storage, 0, static_cast<size_t>(queue->size));
    return 0;
}

int PoQueue_GetFilledSize(PO_QUEUE* queue)
{
    if (!queue)
        return 0;
    return static_cast<int>(filled(queue, std::memory_order_acquire, std::memory_order_acquire));
}

int PoQueue_GetFreeSize(PO_QUEUE* queue)
{
    if (!queue)
        return 0;
    return queue->size - 1 - static_cast<int>(filled(queue, std::memory_order_acquire, std::memory_order_acquire));
}

int PoQueue_PeekData(PO_QUEUE* queue, void* dst, int n)
{
    if (!queue || n < 0 || (n > 0 && !dst))
        return 0;
    // Reader side: its own counter is stable, the writer's is acquired.
    const uint64_t r = queue->read.load(std::memory_order_relaxed);
    // The acquire pairs with the release store in PoQueue_WriteData: bytes counted here are
    // already visible in the storage.
    if (queue->written.load(std::memory_order_acquire) - r < static_cast<uint64_t>(n))
        return 0;
    const size_t size = static_cast<size_t>(queue->size);
    const size_t pos = static_cast<size_t>(r % size);
    const size_t len = static_cast<size_t>(n);
    uint8_t* out = static_cast<uint8_t*>(dst);
    if (pos + len <= size) {
        memcpy(out, queue->storage + pos, len);
    } else {
        // The range wraps: size 8, position 6 and 5 bytes give 2 from the end, then 3 from the
        // start.
        const size_t first = size - pos;
        memcpy(out, queue->storage + pos, first);
        memcpy(out + first, queue->storage, len - first);
    }
    return 1;
}

int PoQueue_ReadData(PO_QUEUE* queue, void* dst, int n)
{
    if (n == 0)
        return 1;
    if (!PoQueue_PeekData(queue, dst, n))
        return 0;
    // Raised only after the copy, since the writer may overwrite these bytes as soon as it sees
    // the new value.
    queue->read.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
    return 1;
}

int PoQueue_SkipData(PO_QUEUE* queue, int n)
{
    if (n == 0)
        return 1;
    if (!queue || n < 0)
        return 0;
    const uint64_t r = queue->read.load(std::memory_order_relaxed);
    if (queue->written.load(std::memory_order_acquire) - r < static_cast<uint64_t>(n))
        return 0;
    queue->read.store(r + static_cast<uint64_t>(n), std::memory_order_release);
    return 1;
}

int PoQueue_WriteData(PO_QUEUE* queue, const void* src, int n)
{
    // Comes before the check of src, so a message without payload may pass a null pointer here.
    if (n == 0)
        return 1;
    if (!queue || n < 0 || !src)
        return 0;
    // Writer side: its own counter is stable, the reader's is acquired so the
    // bytes it has finished copying out are not overwritten.
    const uint64_t w = queue->written.load(std::memory_order_relaxed);
    const uint64_t used = w - queue->read.load(std::memory_order_acquire);
    // With size 8 and 5 bytes used, 2 still fit and 3 are refused.
    if (static_cast<uint64_t>(queue->size) - 1 - used < static_cast<uint64_t>(n))
        return 0;
    const size_t size = static_cast<size_t>(queue->size);
    const size_t pos = static_cast<size_t>(w % size);
    const size_t len = static_cast<size_t>(n);
    const uint8_t* in = static_cast<const uint8_t*>(src);
    if (pos + len <= size) {
        memcpy(queue->storage + pos, in, len);
    } else {
        const size_t first = size - pos;
        memcpy(queue->storage + pos, in, first);
        memcpy(queue->storage, in + first, len - first);
    }
    // Publishes the bytes; raised any earlier, the reader could copy storage that is not filled
    // yet.
    queue->written.store(w + static_cast<uint64_t>(n), std::memory_order_release);
    return 1;
}
