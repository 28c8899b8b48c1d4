/*
 * Hands out blocks from one preallocated area, singly or as contiguous runs, and falls back to the
 * heap when no run fits. The usage byte of a block holds the length of its run, which is how
 * mc_free knows how much to release without being given a size. Searches start after nLastIndex
 * and then come round from the start. Heap blocks are not recorded, so they have to go through
 * mc_free before mc_free_alloc destroys the pool.
 */
#include "MCMemoryBlock.h"

#include "PoUtils.h"

#include <cstdlib>
#include <cstring>

namespace {

// A run's length has to fit the single usage byte.
constexpr int kMaxRun = 255;

int roundUp4(int v)
{
    return (v + 3) & ~3;
}

bool runIsFree(const MCMemoryBlock* pool, int start, int length)
{
    for (int i = start; i < start + length; ++i) {
        if (pool->pUsage[i] != 0)
            return false;
    }
    return true;
}

void* takeRun(MCMemoryBlock* pool, int start, int length)
{
    memset(pool->pUsage + start, length, static_cast<size_t>(length));
    pool->nLastIndex = start + length - 1;
    return pool->pMemory + static_cast<size_t>(start) * static_cast<size_t>(pool->nBlockSize);
}

} // namespace

MCMemoryBlock* mc_init_alloc(int totalSize, int blockSize)
{
    if (totalSize <= 0 || blockSize <= 0 || totalSize > 0x7FFFFFF0 || blockSize > 0x7FFFFFF0)
        return nullptr;
    totalSize = roundUp4(totalSize);
    blockSize = roundUp4(blockSize);
    // A remainder is left unused: 100 bytes in blocks of 24 give 4 blocks.
    int count = totalSize / blockSize;
    if (count <= 0)
        return nullptr;
    auto* pool = static_cast<MCMemoryBlock*>(PoUtils_Malloc0(sizeof(MCMemoryBlock)));
    if (!pool)
        return nullptr;
    pool->nBlockCount = count;
    pool->nBlockSize = blockSize;
    pool->nLastIndex = -1;
    pool->pMemory = static_cast<uint8_t*>(PoUtils_Malloc(static_cast<size_t>(totalSize)));
    pool->pUsage = static_cast<uint8_t*>(PoUtils_Malloc0(static_cast<size_t>(count)));
    if (!pool->pMemory || !pool->pUsage) {
        mc_free_alloc(pool);
        return nullptr;
    }
    return pool;
}

void* mc_alloc(MCMemoryBlock* pool)
{
    if (!pool)
        return nullptr;
    // From the block after the last one handed out to the end, then from the
    // start round to the last one itself (a free may have left it free).
    for (int i = pool->nLastIndex + 1; i < pool->nBlockCount; ++i) {
        if (pool->pUsage[i] == 0)
            return takeRun(pool, i, 1);
    }
    for (int i = 0; i <= pool->nLastIndex && i < pool->nBlockCount; ++i) {
        if (pool->pUsage[i] == 0)
            return takeRun(pool, i, 1);
    }
    return malloc(static_cast<size_t>(pool->nBlockSize));
}

void* mc_alloc_size(int size, MCMemoryBlock* pool)
{
    if (!pool || size < 0)
        return nullptr;
    if (size > kMaxRun * pool->nBlockSize)
        return malloc(static_cast<size_t>(size));
    // Exact multiples take a spare block: with 24-byte blocks, 23 bytes need one and 24 need two.
    int length = size / pool->nBlockSize + 1;
    // A size of exactly 255 blocks passes the test above but comes to 256 here, so it goes to the
    // heap.
    if (length <= kMaxRun) {
        for (int start = pool->nLastIndex + 1; start + length <= pool->nBlockCount; ++start) {
            if (runIsFree(pool, start, length))
                return takeRun(pool, start, length);
        }
        for (int start = 0; start + length <= pool->nBlockCount && start <= pool->nLastIndex; ++start) {
            if (runIsFree(pool, start, length))
                return takeRun(pool, start, length);
        }
    }
    // malloc(0) may return NULL, which would look like a failure.
    return malloc(size > 0 ? static_cast<size_t>(size) : 1u);
}

int mc_is_pool_block(const MCMemoryBlock* pool, const void* p)
{
    if (!pool || !p || !pool->pMemory)
        return 0;
    auto addr = reinterpret_cast<uintptr_t>(p);
    auto base = reinterpret_cast<uintptr_t>(pool->pMemory);
    auto end = base + static_cast<uintptr_t>(pool->nBlockCount) * static_cast<uintptr_t>(pool->nBlockSize);
    return addr >= base && addr < end ? 1 : 0;
}

void mc_free(void* p, MCMemoryBlock* pool)
{
    if (!p)
        return;
    if (!mc_is_pool_block(pool, p)) {
        free(p);
        return;
    }
    auto offset = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(pool->pMemory);
    int index = static_cast<int>(offset / static_cast<uintptr_t>(pool->nBlockSize));
    // p has to be the start of the run. Its blocks all hold the full length, so a pointer into the
    // middle would clear blocks past the end.
    int length = pool->pUsage[index];
    if (length > pool->nBlockCount - index)
        length = pool->nBlockCount - index;
    if (length > 0)
        memset(pool->pUsage + index, 0, static_cast<size_t>(length));
    // The next search starts at the freed block: freeing 5 sets 4. After freeing block 0 it starts
    // at 1 and reaches 0 on the way round.
    pool->nLastIndex = index > 0 ? index - 1 : 0;
}

void mc_free_alloc(MCMemoryBlock* pool)
{
    if (!pool)
        return;
    PoUtils_Free(pool->pUsage);
    PoUtils_Free(pool->pMemory);
    PoUtils_Free(pool);
}
