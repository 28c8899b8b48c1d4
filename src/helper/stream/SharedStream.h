#pragma once
// The shared-memory frame stream between RavlonMac (the engine) and
// Framesmith (the helper): one System V segment holding a control and status
// header followed by four slots of encoded VP8 frames. Both programs link this
// module; the helper creates and removes the segment, the engine opens it,
// reads slots and writes requests.
//
// Every helper makes a private segment of its own (no key), so no other
// process can make it first, and two helpers never share one. The helper
// tells the engine that started it the segment's id on a socket that the
// engine hands it as the descriptor named by SHARED_STREAM_ID_FD_ENV.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// The environment variable that names the helper's descriptor for the id.
constexpr const char* SHARED_STREAM_ID_FD_ENV = "FRAMESMITH_SEGMENT_FD";
// The setting (in the application's preference file) that the engine writes
// and the helper reads when it opens a movie: 1 draws the subtitle file
// beside the movie into its pictures.
constexpr const char* SHARED_SETTING_EXTERNAL_SUBTITLES = "LoadExternalSubtitles";
constexpr int SHARED_STREAM_SIZE = 0x200000;       // 2 MiB
constexpr int SHARED_STREAM_SLOT_COUNT = 4;
constexpr int SHARED_STREAM_HEADER_SIZE = 108;
constexpr int SHARED_STREAM_SLOT_SIZE = 524288;     // slot stride
constexpr int SHARED_FRAME_HEAD_SIZE = 24;
// The last slot ends with the segment, 108 bytes short of a full slot; every
// slot obeys the same limit.
constexpr int SHARED_FRAME_MAX_DATA =
    SHARED_STREAM_SIZE - SHARED_STREAM_HEADER_SIZE - (SHARED_STREAM_SLOT_COUNT - 1) * SHARED_STREAM_SLOT_SIZE -
    SHARED_FRAME_HEAD_SIZE; // 524,156

// Header at offset 0. Every field is 32 bits; the two programs share it
// without locks, so access the fields through SharedStream_Load/Store.
struct SharedStreamHeader {
    uint32_t reserved0;
    int32_t framesWritten;   // helper: frames published; frame n goes to slot n & 3
    int32_t framesRead;      // engine: frames consumed
    int32_t slotCount;       // helper: 4
    uint32_t reserved1[3];
    float duration;          // helper: movie length in seconds, 0 for a device
    uint32_t mediaTimeBase;  // helper: GetTickCount of the last frame with time 0; engine clears it at stop
    int32_t commandPending;  // both: a request field has changed
    uint32_t reserved2;
    int32_t forceKeyFrame;   // helper: next frame is a key frame with time 0
    int32_t state;           // helper: 0 starting or stopped, 1 running, -1 failed
    int32_t quit;            // engine (helper on failure): the helper must stop
    int32_t pause;           // engine: 1 paused, 0 playing
    int32_t channelValue;    // engine: last TV channel; helper writes -1 at its first frame
    int32_t halfRate;        // always 0; non-zero encodes every second frame
    float seekTarget;        // engine: seconds, -1.0 when none is pending
    uint32_t reserved3;
    float rate;              // engine: playback rate, applied when above 0, then 0
    int32_t bitrate;         // engine: kbit/s, applied when above 0, then 0
    int32_t sourceWidth;     // helper
    int32_t sourceHeight;    // helper: rounded up to a multiple of 4
    int32_t encodeWidth;     // helper: multiple of 4
    int32_t encodeHeight;    // helper: multiple of 4
    int32_t requestedWidth;  // engine: applied when above 0, then 0
    int32_t requestedHeight; // engine: applied together with the width
};
static_assert(sizeof(SharedStreamHeader) == SHARED_STREAM_HEADER_SIZE);
static_assert(offsetof(SharedStreamHeader, framesWritten) == 0x04);
static_assert(offsetof(SharedStreamHeader, framesRead) == 0x08);
static_assert(offsetof(SharedStreamHeader, slotCount) == 0x0C);
static_assert(offsetof(SharedStreamHeader, duration) == 0x1C);
static_assert(offsetof(SharedStreamHeader, mediaTimeBase) == 0x20);
static_assert(offsetof(SharedStreamHeader, commandPending) == 0x24);
static_assert(offsetof(SharedStreamHeader, forceKeyFrame) == 0x2C);
static_assert(offsetof(SharedStreamHeader, state) == 0x30);
static_assert(offsetof(SharedStreamHeader, quit) == 0x34);
static_assert(offsetof(SharedStreamHeader, pause) == 0x38);
static_assert(offsetof(SharedStreamHeader, channelValue) == 0x3C);
static_assert(offsetof(SharedStreamHeader, halfRate) == 0x40);
static_assert(offsetof(SharedStreamHeader, seekTarget) == 0x44);
static_assert(offsetof(SharedStreamHeader, rate) == 0x4C);
static_assert(offsetof(SharedStreamHeader, bitrate) == 0x50);
static_assert(offsetof(SharedStreamHeader, sourceWidth) == 0x54);
static_assert(offsetof(SharedStreamHeader, sourceHeight) == 0x58);
static_assert(offsetof(SharedStreamHeader, encodeWidth) == 0x5C);
static_assert(offsetof(SharedStreamHeader, encodeHeight) == 0x60);
static_assert(offsetof(SharedStreamHeader, requestedWidth) == 0x64);
static_assert(offsetof(SharedStreamHeader, requestedHeight) == 0x68);

// Head of every slot; `length` VP8 bytes follow it.
struct SharedFrameSlot {
    float time;      // seconds since the source's time base; 0 after a reset and for a forced key frame
    float position;  // movie play position in seconds; 0 for a device
    float loaded;    // whole seconds of the movie loaded; 0 for a device
    int32_t width;
    int32_t height;
    int32_t length;  // at most SHARED_FRAME_MAX_DATA
    uint8_t data[];  // NOLINT: flexible array member, as laid out in the segment
};
static_assert(sizeof(SharedFrameSlot) == SHARED_FRAME_HEAD_SIZE);

struct SharedStreamHandle {
    int32_t shmid;
    int32_t owner;  // 1 in the creating helper: only the owner removes the segment
    int32_t size;   // size given at creation; 0 in the engine
    uint8_t* base;  // the header starts here
};

// Fields shared across processes are read and written as atomics, so the
// compiler neither tears nor caches them; a slot is filled before
// framesWritten moves (release), and read after it was seen (acquire).
template <typename T>
inline T SharedStream_Load(const T& field)
{
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}
template <typename T>
inline void SharedStream_Store(T& field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_seq_cst);
}
// Replaces the field with `value` only while it still holds `expected`, so a
// request that the engine wrote meanwhile is not wiped.
template <typename T>
inline bool SharedStream_Clear(T& field, T expected, T value)
{
    return std::atomic_ref<T>(field).compare_exchange_strong(expected, value, std::memory_order_seq_cst);
}

// Helper side. Creates a new private segment with mode 0600, zeroes the
// header and sets the slot count. NULL on failure.
SharedStreamHandle* CreateSharedMemory(int size);
// Tells the engine that started this helper the segment's id ("%d\n") on the
// descriptor that SHARED_STREAM_ID_FD_ENV names, then closes it; with NULL it
// is only closed, so the engine stops waiting. Without the variable (a helper
// started by hand) the id goes to the log only.
void SharedStream_AnnounceId(const SharedStreamHandle* handle);
// Address of slot (index & 3).
SharedFrameSlot* GetFramePtr(void* handle, int index);
// Detaches and frees the handle. The owner also waits (up to 10 checks one
// second apart) for every other process to detach, then removes the segment.
void CloseSharedMemory(void* handle);
// CloseSharedMemory without freeing the handle; only system calls and
// nanosleep, so a signal handler may call it.
void SharedStream_CloseFromSignal(SharedStreamHandle* handle);

// Engine side. The id a helper announced on `fd`: read to the end of its line
// or until the helper closed its end; -1 when none came.
int SharedStream_ReadAnnouncedId(int fd);
// Attaches segment `shmid` after checking that the calling user owns and
// created it, that its mode is 0600, that it is 2 MiB or more and that
// process `creator` (the helper this engine started) made it. NULL otherwise.
SharedStreamHandle* OpenSharedMemoryFrom(pid_t creator, int shmid);
// Removes segment `shmid` when this user's process `creator` made it (what a
// killed helper left); those still attached keep it until they detach.
void SharedStream_RemoveSegment(int shmid, pid_t creator);
SharedStreamHeader* GetSharedStreamMemory(void* handle);
// The next unread slot, or NULL.
SharedFrameSlot* GetReadFrame(void* handle);
void ReleaseReadFrame(void* handle);
uint32_t GetMediaStartTime(void* handle);
// seek target = seconds, then command pending = 1.
void SeekRequest(void* handle, float seconds);

// The owner's wait for the other side to detach: `checks` reads of the attach
// count, `stepMs` apart (10 x 1000 ms). Tests shorten the step.
void SharedStream_SetDetachWait(int checks, int stepMs);
