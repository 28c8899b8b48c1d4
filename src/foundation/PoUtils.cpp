/*
 * Thin wrappers over the C allocator and errno, plus names for the channel types.
 */
#include "PoUtils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

void* PoUtils_Malloc(size_t size)
{
    return size == 0 ? nullptr : malloc(size);
}

void* PoUtils_Malloc0(size_t size)
{
    return size == 0 ? nullptr : calloc(1, size);
}

void PoUtils_Free(void* p)
{
    free(p);
}

int PoGetLastError()
{
    return errno;
}

const char* PoUtils_StrErrorPrint(const char* /*message*/)
{
    thread_local char text[128];
    int err = errno;
    // This form of strerror_r returns the text's address, which need not be `text`. The buffer is
    // per thread, and a later call there may overwrite it.
    const char* s = strerror_r(err, text, sizeof text);
    return s;
}

const char* PoUtils_GetChannelTypeName(int type)
{
    static const char* const names[PO_CHANNEL_COUNT] = {"DESKTOP", "MOVIE", "TV", "CAMERA & TV", "HDTV"};
    return (type >= 0 && type < PO_CHANNEL_COUNT) ? names[type] : "UNKNOWN";
}
