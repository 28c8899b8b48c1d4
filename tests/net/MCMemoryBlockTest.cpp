/*
 * Checks a pool of equal blocks by looking at its usage entries and last-used index after blocks
 * are taken and given back. Requests that the pool cannot serve come from the heap, and mc_free
 * takes both kinds, so it needs the pool to tell them apart. Pool blocks may still be in use when
 * mc_free_alloc runs, while heap blocks are given back first.
 */
#include "MCMemoryBlock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(MCMemoryBlock, SizesAreRaisedToMultiplesOfFour)
{
    // Both sizes are already multiples of four; 3920000 / 996 is 3935, and the 740 bytes left over
    // form no block.
    MCMemoryBlock* pool = mc_init_alloc(3920000, 996);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->nBlockSize, 996);
    EXPECT_EQ(pool->nBlockCount, 3935);
    EXPECT_EQ(pool->nLastIndex, -1);
    mc_free_alloc(pool);

    pool = mc_init_alloc(41, 9);  // 44 / 12
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->nBlockSize, 12);
    EXPECT_EQ(pool->nBlockCount, 3);
    mc_free_alloc(pool);

    EXPECT_EQ(mc_init_alloc(0, 4), nullptr);
    EXPECT_EQ(mc_init_alloc(16, 0), nullptr);
    EXPECT_EQ(mc_init_alloc(4, 16), nullptr);
}

TEST(MCMemoryBlock, FullPoolFallsBackToHeapAndFreesEachToItsOwner)
{
    MCMemoryBlock* pool = mc_init_alloc(4 * 16, 16);
    ASSERT_NE(pool, nullptr);
    std::vector<void*> blocks;
    for (int i = 0; i < 4; ++i) {
        blocks.push_back(mc_alloc(pool));
        EXPECT_EQ(mc_is_pool_block(pool, blocks.back()), 1);
        EXPECT_EQ(pool->nLastIndex, i);
    }
    void* heap = mc_alloc(pool);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(mc_is_pool_block(pool, heap), 0);
    mc_free(heap, pool);  // back to the heap (ASan checks it)
    EXPECT_EQ(pool->nLastIndex, 3);

    // A freed pool block is the next one handed out.
    mc_free(blocks[2], pool);
    EXPECT_EQ(pool->pUsage[2], 0);
    // One below the freed block, so that the next search begins with that block.
    EXPECT_EQ(pool->nLastIndex, 1);
    EXPECT_EQ(mc_alloc(pool), blocks[2]);

    mc_free(blocks[0], pool);
    EXPECT_EQ(pool->nLastIndex, 0);
    EXPECT_EQ(mc_alloc(pool), blocks[0]);  // also found when it is the last index itself

    mc_free(nullptr, pool);
    mc_free_alloc(pool);
}

TEST(MCMemoryBlock, RunsOfBlocks)
{
    MCMemoryBlock* pool = mc_init_alloc(10 * 16, 16);
    ASSERT_NE(pool, nullptr);
    // Exactly one block's size takes two blocks; 15 bytes take one.
    void* two = mc_alloc_size(16, pool);
    ASSERT_TRUE(mc_is_pool_block(pool, two));
    // A run takes size / 16 + 1 blocks, and both entries hold its length, so one mc_free on the
    // first address can clear the whole run.
    EXPECT_EQ(pool->pUsage[0], 2);
    EXPECT_EQ(pool->pUsage[1], 2);
    EXPECT_EQ(pool->nLastIndex, 1);
    void* one = mc_alloc_size(15, pool);
    EXPECT_EQ(static_cast<uint8_t*>(one), pool->pMemory + 2 * 16);
    EXPECT_EQ(pool->pUsage[2], 1);

    // A run longer than the free space goes to the heap.
    void* big = mc_alloc_size(8 * 16, pool);
    EXPECT_FALSE(mc_is_pool_block(pool, big));
    mc_free(big, pool);

    mc_free(two, pool);
    EXPECT_EQ(pool->pUsage[0], 0);
    EXPECT_EQ(pool->pUsage[1], 0);
    mc_free(one, pool);
    mc_free_alloc(pool);
}

TEST(MCMemoryBlock, SizeAbove255BlocksUsesTheHeap)
{
    MCMemoryBlock* pool = mc_init_alloc(1000 * 4, 4);
    ASSERT_NE(pool, nullptr);
    // 1021 / 4 + 1 is 256 blocks, one over the limit, although the pool has 1000 free.
    void* p = mc_alloc_size(255 * 4 + 1, pool);
    EXPECT_FALSE(mc_is_pool_block(pool, p));
    mc_free(p, pool);
    void* q = mc_alloc_size(254 * 4, pool);  // 255 blocks: still a run
    EXPECT_TRUE(mc_is_pool_block(pool, q));
    EXPECT_EQ(pool->pUsage[0], 255);
    mc_free(q, pool);
    mc_free_alloc(pool);
}

} // namespace
