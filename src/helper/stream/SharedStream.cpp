/*
 * Manages a System V shared memory segment used as a ring of four frame slots between two
 * processes. One side creates the segment and removes it at close; the other attaches only after
 * checking owner, size and mode. Frames are tracked by two running counters in the header, whose
 * difference is the number waiting and whose low two bits pick the slot. The reader calls
 * GetReadFrame, uses the slot, then calls ReleaseReadFrame.
 */
#include "SharedStream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/shm.h>
#include <unistd.h>

#include "PoDebugLog.h"

namespace {

int g_detachChecks = 10;
int g_detachStepMs = 1000;

// Why a segment of the key may not be used by this user, or NULL when it may.
const char* segmentRefusal(const shmid_ds& ds, size_t minSize)
{
    uid_t me = geteuid();
    // Both ids must match: IPC_SET can change the owner of a segment but not its recorded creator.
    if (ds.shm_perm.uid != me || ds.shm_perm.cuid != me)
        return "owned by another user";
    if (ds.shm_segsz < minSize)
        return "too small";
    return nullptr;
}

void sleepMs(int ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep puts the remaining time back into ts, so the
    // loop sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

SharedStreamHandle* handleOf(void* handle)
{
    return static_cast<SharedStreamHandle*>(handle);
}

SharedStreamHeader* headerOf(void* handle)
{
    SharedStreamHandle* h = handleOf(handle);
    return h && h->base ? reinterpret_cast<SharedStreamHeader*>(h->base) : nullptr;
}

} // namespace

void SharedStream_SetDetachWait(int checks, int stepMs)
{
    g_detachChecks = checks < 0 ? 0 : checks;
    g_detachStepMs = stepMs < 0 ? 0 : stepMs;
}

SharedStreamHandle* CreateSharedMemory(int size)
{
    if (size < SHARED_STREAM_SIZE) {
        DEBUGLOG_OSX("[SharedStream:CreateSharedMemory] Failed to shmget (size %d)", size);
        return nullptr;
    }
    bool created = true;
    // IPC_EXCL makes an existing segment fail with EEXIST, so `created` tells whether the error
    // paths below may remove the segment.
    int id = shmget(SHARED_STREAM_KEY, size_t(size), IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0 && errno == EEXIST) {
        // A segment left by an earlier helper of this user is taken over;
        // anybody else's is not touched.
        created = false;
        // Size 0 and no flags look the segment up without creating one; its real size is checked
        // from ds afterwards.
        id = shmget(SHARED_STREAM_KEY, 0, 0);
        shmid_ds ds{};
        const char* why = nullptr;
        if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0)
            why = segmentRefusal(ds, size_t(size));
        else
            why = strerror(errno);
        // openChecked refuses any mode but 0600, so a reused segment is brought to it here; the
        // bits above the permissions are kept.
        if (!why && (ds.shm_perm.mode & 0777) != 0600) {
            ds.shm_perm.mode = (ds.shm_perm.mode & ~0777u) | 0600;
            if (shmctl(id, IPC_SET, &ds) != 0)
                why = "mode cannot be set to 0600";
        }
        if (why) {
            DEBUGLOG_OSX("[SharedStream:CreateSharedMemory] Failed to shmget (existing segment %s)", why);
            return nullptr;
        }
    }
    if (id < 0) {
        DEBUGLOG_OSX("[SharedStream:CreateSharedMemory] Failed to shmget (%s)", strerror(errno));
        return nullptr;
    }
    void* base = shmat(id, nullptr, 0);
    if (base == reinterpret_cast<void*>(-1)) {
        DEBUGLOG_OSX("[SharedStream:CreateSharedMemory] Failed to MapViewOfFile (%s)", strerror(errno));
        if (created)
            shmctl(id, IPC_RMID, nullptr);
        return nullptr;
    }
    auto* handle = static_cast<SharedStreamHandle*>(calloc(1, sizeof(SharedStreamHandle)));
    if (!handle) {
        shmdt(base);
        if (created)
            shmctl(id, IPC_RMID, nullptr);
        return nullptr;
    }
    handle->shmid = id;
    handle->owner = 1;
    handle->size = size;
    handle->base = static_cast<uint8_t*>(base);
    auto* words = reinterpret_cast<uint32_t*>(base);
    // Clears 27 words (108 / 4), so counters and requests left in a reused segment don't carry
    // over. Slot contents stay as they were.
    for (size_t i = 0; i < sizeof(SharedStreamHeader) / 4; ++i)
        SharedStream_Store(words[i], 0u);
    SharedStream_Store(reinterpret_cast<SharedStreamHeader*>(base)->slotCount, SHARED_STREAM_SLOT_COUNT);
    return handle;
}

SharedFrameSlot* GetFramePtr(void* handle, int index)
{
    SharedStreamHandle* h = handleOf(handle);
    if (!h || !h->base)
        return nullptr;
    // The mask wraps a running frame number: frame 5 goes to slot 1, at 108 + 524288 = 524396. A
    // negative index also lands in 0 to 3.
    return reinterpret_cast<SharedFrameSlot*>(h->base + SHARED_STREAM_HEADER_SIZE +
                                              size_t(index & 3) * SHARED_STREAM_SLOT_SIZE);
}

void SharedStream_CloseFromSignal(SharedStreamHandle* handle)
{
    if (!handle || !handle->base)
        return;
    // Detaching comes first, since this process's own attachment would otherwise keep shm_nattch
    // above 0. The cleared base turns a second call into a no-op, so CloseSharedMemory may still
    // follow to free the handle.
    shmdt(handle->base);
    handle->base = nullptr;
    if (!handle->owner)
        return;
    // Ends early once nobody is attached or the segment can't be queried; after the last check the
    // segment is marked for removal even if others are still attached.
    for (int i = 0; i < g_detachChecks; ++i) {
        shmid_ds ds{};
        if (shmctl(handle->shmid, IPC_STAT, &ds) != 0 || ds.shm_nattch == 0)
            break;
        sleepMs(g_detachStepMs);
    }
    shmctl(handle->shmid, IPC_RMID, nullptr); // already gone: fails silently
}

void CloseSharedMemory(void* handle)
{
    SharedStreamHandle* h = handleOf(handle);
    if (!h)
        return;
    SharedStream_CloseFromSignal(h);
    free(h);
}

namespace {

// Checks the segment before attaching it; a creator of 0 skips the process check. calloc leaves
// owner at 0, so closing this handle detaches without removing the segment.
SharedStreamHandle* openChecked(pid_t creator)
{
    int id = shmget(SHARED_STREAM_KEY, 0, 0);
    if (id < 0) {
        DEBUGLOG_OSX("[SharedStream:OpenSharedMemory] Failed to OpenFileMappingW (%s)", strerror(errno));
        return nullptr;
    }
    shmid_ds ds{};
    const char* why = nullptr;
    if (shmctl(id, IPC_STAT, &ds) != 0)
        why = strerror(errno);
    else if (!(why = segmentRefusal(ds, SHARED_STREAM_SIZE)) && (ds.shm_perm.mode & 0777) != 0600)
        why = "mode is not 0600";
    else if (creator > 0 && ds.shm_cpid != creator)
        why = "not created by the helper";
    if (why) {
        DEBUGLOG_OSX("[SharedStream:OpenSharedMemory] Failed to OpenFileMappingW (segment %d %s)", id, why);
        return nullptr;
    }
    DEBUGLOG_OSX("[SharedStream:OpenSharedMemory] OpenFileMappingW Success (hFile :%d)", id);
    void* base = shmat(id, nullptr, 0);
    if (base == reinterpret_cast<void*>(-1)) {
        DEBUGLOG_OSX("[SharedStream:OpenSharedMemory] Failed to MapViewOfFile (Err:%d)", errno);
        return nullptr;
    }
    auto* handle = static_cast<SharedStreamHandle*>(calloc(1, sizeof(SharedStreamHandle)));
    if (!handle) {
        shmdt(base);
        return nullptr;
    }
    handle->shmid = id;
    handle->base = static_cast<uint8_t*>(base);
    return handle;
}

} // namespace

SharedStreamHandle* OpenSharedMemory()
{
    return openChecked(0);
}

SharedStreamHandle* OpenSharedMemoryFrom(pid_t creator)
{
    // Zero or less is refused here because openChecked would take it as "any creator".
    return creator > 0 ? openChecked(creator) : nullptr;
}

SharedStreamHeader* GetSharedStreamMemory(void* handle)
{
    return headerOf(handle);
}

SharedFrameSlot* GetReadFrame(void* handle)
{
    SharedStreamHeader* h = headerOf(handle);
    if (!h)
        return nullptr;
    int32_t read = SharedStream_Load(h->framesRead);
    // Unsigned subtraction keeps the count right when the counters wrap: written -2147483648 and
    // read 2147483647 give 1 waiting. Zero or a negative difference means nothing to read.
    uint32_t waiting = uint32_t(SharedStream_Load(h->framesWritten)) - uint32_t(read);
    if (int32_t(waiting) <= 0)
        return nullptr;
    return GetFramePtr(handle, read);
}

void ReleaseReadFrame(void* handle)
{
    if (SharedStreamHeader* h = headerOf(handle))
        SharedStream_Store(h->framesRead, SharedStream_Load(h->framesRead) + 1);
}

uint32_t GetMediaStartTime(void* handle)
{
    SharedStreamHeader* h = headerOf(handle);
    return h ? SharedStream_Load(h->mediaTimeBase) : 0;
}

void SeekRequest(void* handle, float seconds)
{
    if (SharedStreamHeader* h = headerOf(handle)) {
        // The target is stored before the flag, so whoever sees commandPending set also finds the
        // new target.
        SharedStream_Store(h->seekTarget, seconds);
        SharedStream_Store(h->commandPending, 1);
    }
}
