#pragma once
// The frame ring between a media source and the helper's processing thread:
// a few preallocated picture slots with ever-growing read and write counters.
// One producer thread and one consumer thread; at most slot count - 1
// pictures wait, so the producer never writes the slot the consumer took last.
#include <atomic>
#include <cstdint>

struct VideoFrameSlot {
    uint8_t* data;
    float position;
    float time;
    float loaded;
    uint32_t reserved;
};

struct VideoFrameHandle {
    std::atomic<int32_t> readCount;   // consumer
    std::atomic<int32_t> writeCount;  // producer
    int32_t slotSize;                 // bytes per picture
    int32_t slotCount;
    VideoFrameSlot* slots;
    int32_t rowBytes;                 // bytes of one picture row in a slot
};

// slotCount slots of slotSize bytes; pictures are rows of rowBytes (0: one
// row of slotSize). NULL on bad sizes or without memory.
VideoFrameHandle* InitVideoFrameHandle(int slotSize, int slotCount, int rowBytes = 0);
// Copies one picture into the next slot, row by row from rows `stride` bytes
// apart (0: packed); the slot keeps rowBytes per row. 1 published, 0 dropped
// because the ring is full, -1 for bad arguments.
int PutVideoFrame(VideoFrameHandle* ring, const void* picture, int stride, float time, float position,
                  float loaded);
// The oldest unread picture (valid until the next GetVideoFrame or reset) and
// its values in the outputs that are not NULL; NULL when none waits.
uint8_t* GetVideoFrame(VideoFrameHandle* ring, float* time, float* position, float* loaded);
// Discards the unread pictures.
void ResetVideoFrameHandle(VideoFrameHandle* ring);
void ReleaseVideoFrameHandle(VideoFrameHandle* ring);
