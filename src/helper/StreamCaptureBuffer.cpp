/*
 * Passes pictures from one producer thread to one consumer thread through preallocated slots,
 * without a lock. PutVideoFrame copies a picture into the slot at writeCount and then raises that
 * counter; GetVideoFrame hands out the slot at readCount without copying. Each side advances its
 * own counter with release and reads the other's with acquire, so a slot's contents are visible
 * before its count is.
 */
#include "StreamCaptureBuffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

VideoFrameHandle* InitVideoFrameHandle(int slotSize, int slotCount, int rowBytes)
{
    if (slotSize <= 0 || slotCount < 2 || rowBytes < 0 || rowBytes > slotSize)
        return nullptr;
    auto* ring = new (std::nothrow) VideoFrameHandle{};
    if (!ring)
        return nullptr;
    ring->slotSize = slotSize;
    ring->slotCount = slotCount;
    ring->rowBytes = rowBytes ? rowBytes : slotSize;
    // Zeroed, so that ReleaseVideoFrameHandle can free a partly filled ring: the slots not yet
    // reached hold null.
    ring->slots = static_cast<VideoFrameSlot*>(calloc(size_t(slotCount), sizeof(VideoFrameSlot)));
    bool ok = ring->slots != nullptr;
    for (int i = 0; ok && i < slotCount; ++i) {
        // 64-byte aligned, so the vector converters read whole lines.
        ring->slots[i].data = static_cast<uint8_t*>(aligned_alloc(64, (size_t(slotSize) + 63) & ~size_t(63)));
        ok = ring->slots[i].data != nullptr;
    }
    if (!ok) {
        ReleaseVideoFrameHandle(ring);
        return nullptr;
    }
    return ring;
}

int PutVideoFrame(VideoFrameHandle* ring, const void* picture, int stride, float time, float position,
                  float loaded)
{
    if (!ring || !picture || stride < 0)
        return -1;
    int32_t write = ring->writeCount.load(std::memory_order_relaxed);
    int32_t read = ring->readCount.load(std::memory_order_acquire);
    // With 4 slots, write 6 and read 3, three pictures wait. The next slot would be 6 % 4 = 2, the
    // one the consumer took last (2 % 4) and may still be reading, so the picture is dropped.
    if (int32_t(uint32_t(write) - uint32_t(read)) >= ring->slotCount - 1)
        return 0;
    VideoFrameSlot& slot = ring->slots[uint32_t(write) % uint32_t(ring->slotCount)];
    const int rowBytes = ring->rowBytes;
    const int rows = ring->slotSize / rowBytes;
    const auto* src = static_cast<const uint8_t*>(picture);
    if (stride == 0 || stride == rowBytes) {
        memcpy(slot.data, src, size_t(rows) * size_t(rowBytes));
    } else {
        // A source row shorter than the slot's fills just its beginning; a longer one loses its
        // padding.
        const int n = stride < rowBytes ? stride : rowBytes;
        for (int r = 0; r < rows; ++r)
            memcpy(slot.data + size_t(r) * size_t(rowBytes), src + size_t(r) * size_t(stride), size_t(n));
    }
    slot.time = time;
    slot.position = position;
    slot.loaded = loaded;
    ring->writeCount.store(int32_t(uint32_t(write) + 1), std::memory_order_release);
    return 1;
}

uint8_t* GetVideoFrame(VideoFrameHandle* ring, float* time, float* position, float* loaded)
{
    if (!ring)
        return nullptr;
    int32_t read = ring->readCount.load(std::memory_order_relaxed);
    int32_t write = ring->writeCount.load(std::memory_order_acquire);
    if (int32_t(uint32_t(write) - uint32_t(read)) <= 0)
        return nullptr;
    VideoFrameSlot& slot = ring->slots[uint32_t(read) % uint32_t(ring->slotCount)];
    if (time)
        *time = slot.time;
    if (position)
        *position = slot.position;
    if (loaded)
        *loaded = slot.loaded;
    ring->readCount.store(int32_t(uint32_t(read) + 1), std::memory_order_release);
    return slot.data;
}

void ResetVideoFrameHandle(VideoFrameHandle* ring)
{
    // Moves the consumer's counter, so it belongs on the consumer thread.
    if (ring)
        ring->readCount.store(ring->writeCount.load(std::memory_order_acquire), std::memory_order_release);
}

void ReleaseVideoFrameHandle(VideoFrameHandle* ring)
{
    if (!ring)
        return;
    if (ring->slots) {
        for (int i = 0; i < ring->slotCount; ++i)
            free(ring->slots[i].data);
        free(ring->slots);
    }
    delete ring;
}
