#include "SharedStream.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PoDebugLog.h"

namespace {

int g_detachChecks = 10;
int g_detachStepMs = 1000;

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
    int id = shmget(IPC_PRIVATE, size_t(size), IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) {
        DEBUGLOG_OSX("[SharedStream:CreateSharedMemory] Failed to shmget (%s)", strerror(errno));
        return nullptr;
    }
    void* base = shmat(id, nullptr, 0);
    if (base == reinterpret_cast<void*>(-1)) {
        DEBUGLOG_OSX("[SharedStream:CreateSharedMemory] Failed to MapViewOfFile (%s)", strerror(errno));
        shmctl(id, IPC_RMID, nullptr);
        return nullptr;
    }
    auto* handle = static_cast<SharedStreamHandle*>(calloc(1, sizeof(SharedStreamHandle)));
    if (!handle) {
        shmdt(base);
        shmctl(id, IPC_RMID, nullptr);
        return nullptr;
    }
    handle->shmid = id;
    handle->owner = 1;
    handle->size = size;
    handle->base = static_cast<uint8_t*>(base);
    auto* words = reinterpret_cast<uint32_t*>(base);
    for (size_t i = 0; i < sizeof(SharedStreamHeader) / 4; ++i)
        SharedStream_Store(words[i], 0u);
    SharedStream_Store(reinterpret_cast<SharedStreamHeader*>(base)->slotCount, SHARED_STREAM_SLOT_COUNT);
    return handle;
}

void SharedStream_AnnounceId(const SharedStreamHandle* handle)
{
    const char* name = getenv(SHARED_STREAM_ID_FD_ENV);
    char* end = nullptr;
    long fd = name ? strtol(name, &end, 10) : -1;
    struct stat st{};
    // Only the socket the engine handed over: never a descriptor that the
    // variable names by accident.
    if (!name || end == name || *end || fd < 3 || fd > INT_MAX || fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        if (handle)
            DEBUGLOG_OSX("[SharedStream:CreateSharedMemory] segment %d", handle->shmid);
        return;
    }
    if (handle) {
        char line[24];
        int n = snprintf(line, sizeof line, "%d\n", handle->shmid);
        for (int sent = 0; sent < n;) {
            ssize_t r = send(int(fd), line + sent, size_t(n - sent), MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            sent += int(r);
        }
    }
    close(int(fd));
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

int SharedStream_ReadAnnouncedId(int fd)
{
    char line[24];
    size_t got = 0;
    while (got < sizeof line - 1) {
        ssize_t r = read(fd, line + got, sizeof line - 1 - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += size_t(r);
        if (memchr(line, '\n', got))
            break;
    }
    line[got] = 0;
    char* end = nullptr;
    long id = strtol(line, &end, 10);
    if (end == line || *end != '\n' || id < 0 || id > INT_MAX)
        return -1;
    return int(id);
}

namespace {

// Why segment `ds` is not one that process `creator` of this user made, or
// NULL when it is.
const char* notOwnSegment(const shmid_ds& ds, pid_t creator)
{
    if (ds.shm_perm.uid != geteuid() || ds.shm_perm.cuid != geteuid())
        return "owned by another user";
    if (ds.shm_cpid != creator)
        return "not created by the helper";
    return nullptr;
}

} // namespace

void SharedStream_RemoveSegment(int shmid, pid_t creator)
{
    shmid_ds ds{};
    if (shmid >= 0 && creator > 0 && shmctl(shmid, IPC_STAT, &ds) == 0 && !notOwnSegment(ds, creator))
        shmctl(shmid, IPC_RMID, nullptr); // processes still attached keep it until they detach
}

SharedStreamHandle* OpenSharedMemoryFrom(pid_t creator, int shmid)
{
    if (creator <= 0 || shmid < 0)
        return nullptr;
    shmid_ds ds{};
    const char* why = nullptr;
    if (shmctl(shmid, IPC_STAT, &ds) != 0)
        why = strerror(errno);
    else if (!(why = notOwnSegment(ds, creator)) && ds.shm_segsz < size_t(SHARED_STREAM_SIZE))
        why = "too small";
    else if (!why && (ds.shm_perm.mode & 0777) != 0600)
        why = "mode is not 0600";
    if (why) {
        DEBUGLOG_OSX("[SharedStream:OpenSharedMemory] Failed to OpenFileMappingW (segment %d %s)", shmid, why);
        return nullptr;
    }
    DEBUGLOG_OSX("[SharedStream:OpenSharedMemory] OpenFileMappingW Success (hFile :%d)", shmid);
    void* base = shmat(shmid, nullptr, 0);
    if (base == reinterpret_cast<void*>(-1)) {
        DEBUGLOG_OSX("[SharedStream:OpenSharedMemory] Failed to MapViewOfFile (Err:%d)", errno);
        return nullptr;
    }
    auto* handle = static_cast<SharedStreamHandle*>(calloc(1, sizeof(SharedStreamHandle)));
    if (!handle) {
        shmdt(base);
        return nullptr;
    }
    handle->shmid = shmid;
    handle->base = static_cast<uint8_t*>(base);
    return handle;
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
