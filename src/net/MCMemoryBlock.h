#pragma once
#include <cstdint>

// A pool of equal blocks taken in one allocation, so the per-packet path of the
// transport allocates nothing from the heap. When the pool has no free block
// the heap is used instead; mc_free tells the two apart by address.
// Not locked: each pool is used by one thread at a time.
struct MCMemoryBlock {
    int nBlockCount;
    int nBlockSize;  // multiple of 4
    int nLastIndex;  // last block handed out; -1 for a new pool
    uint8_t* pMemory;
    uint8_t* pUsage;  // per block: 0 free, else the length in blocks of its run
};

// Both sizes are raised to the next multiple of 4. NULL on bad sizes or when
// the memory cannot be had.
MCMemoryBlock* mc_init_alloc(int totalSize, int blockSize);
void* mc_alloc(MCMemoryBlock* pool);
// A run of contiguous blocks for size bytes (size / nBlockSize + 1 blocks);
// above 255 blocks, or with no free run, a heap block of size bytes.
void* mc_alloc_size(int size, MCMemoryBlock* pool);
// Releases what mc_alloc or mc_alloc_size returned; NULL is ignored.
void mc_free(void* p, MCMemoryBlock* pool);
void mc_free_alloc(MCMemoryBlock* pool);

// 1 when p lies inside the pool's memory.
int mc_is_pool_block(const MCMemoryBlock* pool, const void* p);
