#pragma once
#include <cstddef>

#include "PoClock.h"
#include "PoDebugLog.h"

// Stream channels.
enum PO_CHANNEL_TYPE {
    PO_CHANNEL_DESKTOP = 0,
    PO_CHANNEL_MOVIE = 1,
    PO_CHANNEL_TV = 2,
    PO_CHANNEL_CAMERA_TV = 3,
    PO_CHANNEL_HDTV = 4,
};
constexpr int PO_CHANNEL_COUNT = 5;

// NULL for size 0.
void* PoUtils_Malloc(size_t size);
void* PoUtils_Malloc0(size_t size);
void PoUtils_Free(void* p);

int PoGetLastError();
// The system's text for the current errno; the message is built by callers and dropped.
const char* PoUtils_StrErrorPrint(const char* message);
const char* PoUtils_GetChannelTypeName(int type);
