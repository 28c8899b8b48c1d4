#pragma once
// The system calls the V4L2 capture backend makes, replaceable by a fake
// device layer in tests (no capture device exists on a build machine).
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <vector>

struct V4l2Io {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void* addr, size_t length);
    int (*poll)(pollfd* fds, nfds_t count, int timeoutMs);
    // Device nodes to probe, in list order (/dev/video0, /dev/video1, ...).
    std::vector<std::string> (*listNodes)();
};

// NULL restores the system calls.
void CaptureDeviceV4L2_SetIo(const V4l2Io* io);
