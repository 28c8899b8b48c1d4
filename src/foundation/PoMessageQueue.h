#pragma once
#include <cstddef>
#include <cstdint>

// The process-wide message queue: any thread posts, the one "PoMessageQueue"
// thread delivers every message, in posting order, to one handler.

enum MQ_MESSAGE_ID : uint32_t {
    MQ_DISPLAY_CHANGED = 126,     // param: width (low 16 bits) | height << 16
    MQ_HUB_REPLY = 1485,          // param: hub reply command; data: result code as the value
    MQ_NETWORK_COMMAND = 1487,    // param: client command code; data: payload
    MQ_TRAY_MESSAGE = 1491,       // param: TRAY_KIND; data: dotted IPv4 text for kinds 1 and 3
    MQ_CLOSE_TRAY_MESSAGE = 1492,
};

enum TRAY_KIND {
    TRAY_KIND_STARTED = 0,
    TRAY_KIND_REMOTE_CONTROLLED = 1,
    TRAY_KIND_NETWORK_DOWN = 2,
    TRAY_KIND_IP_CHANGED = 3,
};

// The handler is not told the length. A payload pointer is valid only during
// the call. The result is ignored.
typedef int (*POMESSAGE_QUEUE_HANDLER)(uint32_t id, void* param, void* data);

// One message in the ring, followed by `length` payload bytes when length > 0.
struct POMESSAGE_QUEUE_DATA {
    uint32_t id;
    void* param;
    void* data;
    int32_t length;
};

constexpr int PO_MESSAGE_QUEUE_RING_SIZE = 1024 * 1024;

// Creates the queue and starts its "PoMessageQueue" thread. A second call
// while the queue exists does nothing.
void PoMessageQueue_Init(POMESSAGE_QUEUE_HANDLER handler);

// Posts a message: 0, or -1 when the ring lacks room (nothing is posted), the
// queue does not exist, or the arguments are invalid. With length > 0 the
// bytes of data are copied and the caller may reuse its buffer at once; with
// length <= 0 only the pointer value of data travels.
int PoMessageQueue_Send(uint32_t id, void* param, void* data, int length);

// Messages are numbered in posting order, from 1 and never twice in one
// process (a queue made after a release goes on from the last number).
// PostedCount is the number of the last one posted (0 without a queue);
// DeliveringNumber, on the
// "PoMessageQueue" thread during a handler call, the number of the message
// being delivered, and 0 anywhere else. A handler tells by them whether a
// message was posted before some event on another thread.
uint64_t PoMessageQueue_PostedCount();
uint64_t PoMessageQueue_DeliveringNumber();

// Stops the thread after it has delivered what was posted, and frees the
// queue. The program never calls it (the queue lives as long as the process);
// tests do, so that each starts from a fresh queue. Nobody may post meanwhile.
void PoMessageQueue_Release();

// Tests: replaces the allocator of the payload buffer (NULL restores malloc),
// to show that a failed allocation drops only that one message.
void PoMessageQueue_SetPayloadAllocator(void* (*allocate)(size_t size));
