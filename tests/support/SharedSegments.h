#pragma once
// The System V shared-memory segments that the calling process can see (those
// of its IPC namespace).
#include <cstddef>
#include <sys/types.h>
#include <vector>

struct SupportSegment {
    int id = -1;
    key_t key = 0;
    unsigned mode = 0;     // with SHM_DEST (01000) once removed: it lasts until the last detach
    size_t size = 0;
    pid_t creator = 0;
    int attached = 0;
    uid_t uid = 0;
};

std::vector<SupportSegment> Support_SharedSegments();
// Whether a segment of user `uid` exists that has not been removed.
bool Support_UserHasSegments(uid_t uid);
