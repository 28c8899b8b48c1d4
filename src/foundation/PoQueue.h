#pragma once
#include <atomic>
#include <cstdint>

// Byte ring for one producer thread and one consumer thread, without a lock.
// Every write and read is all-or-nothing. One byte of the storage always stays
// unused, so a queue of size n holds at most n - 1 bytes.
//
// The counters are 64-bit: positions (counter mod size) stay continuous for
// every size, also after more than 4 GiB have passed through one ring.
struct PO_QUEUE {
    int32_t size;
    std::atomic<uint64_t> written; // bytes ever written since creation or the last flush
    std::atomic<uint64_t> read;    // bytes ever read since creation or the last flush
    uint8_t* storage;
};

// A zeroed ring of size bytes; NULL when size < 2 or memory runs out.
PO_QUEUE* PoQueue_Init(int size);
// Frees the storage, then the record; NULL is ignored.
void PoQueue_Release(PO_QUEUE* queue);
// Empties the ring and zeroes its storage; only while no other thread uses it.
int PoQueue_Flush(PO_QUEUE* queue);

int PoQueue_GetFilledSize(PO_QUEUE* queue);
int PoQueue_GetFreeSize(PO_QUEUE* queue);

// 1 when n bytes were copied (peek leaves them buffered), 0 when fewer are buffered.
int PoQueue_PeekData(PO_QUEUE* queue, void* dst, int n);
int PoQueue_ReadData(PO_QUEUE* queue, void* dst, int n);
// Drops the next n buffered bytes: 1, or 0 when fewer are buffered.
int PoQueue_SkipData(PO_QUEUE* queue, int n);
// 1 when all n bytes were stored, 0 (and nothing stored) when there is no room.
int PoQueue_WriteData(PO_QUEUE* queue, const void* src, int n);
