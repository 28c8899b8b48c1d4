/*
 * Forwards each source operation to its counterpart in CaptureStream.h, so that callers hold a
 * plain void* and need not know CaptureStreamHandle. No state is kept here, and results are passed
 * back unchanged.
 */
#include "StreamCapture.h"

#include "CaptureStream.h"

namespace {

// The cast is unchecked: the pointer must be one that PoCreateMediaSource or PoCreateCaptureDriver
// returned, and not null unless the called function accepts that.
CaptureStreamHandle* source(void* handle)
{
    return static_cast<CaptureStreamHandle*>(handle);
}

} // namespace

// The second argument is ignored. The handle leaves as the same pointer type that source() casts
// back to, which is what makes that cast valid.
void* PoCreateMediaSource(const char* path, bool)
{
    return CreateMediaSource(path);
}

void* PoCreateCaptureDriver(int index, bool)
{
    return CreateCaptureDriver(index);
}

int PoStartMediaDriver(void* handle)
{
    return StartMediaDriver(source(handle));
}

int PoGetMediaType(void* handle)
{
    return GetMediaType(source(handle));
}

void PoGetCaptureFields(void* handle, unsigned* width, unsigned* height, unsigned* fourCC, float* aspect)
{
    GetCaptureFields(source(handle), width, height, fourCC, aspect);
}

void* PoGetFrameBuffer(void* handle, float* time, float* position, float* loaded)
{
    return GetFrameBuffer(source(handle), time, position, loaded);
}

int PoGetSourceFailed(void* handle)
{
    return GetSourceFailed(source(handle));
}

void PoResetTimeStamp(void* handle)
{
    ResetTimeStamp(source(handle));
}

void PoPauseMedia(void* handle)
{
    PauseMedia(source(handle));
}

void PoResumeMedia(void* handle)
{
    ResumeMedia(source(handle));
}

void PoSetRate(void* handle, float rate)
{
    SetRate(source(handle), rate);
}

void PoSetCurrentPosition(void* handle, float seconds)
{
    SetCurrentPosition(source(handle), seconds);
}

void PoSeekMedia(void* handle, float seconds)
{
    SeekMedia(source(handle), seconds);
}

float PoGetCurrentPosition(void* handle)
{
    return GetCurrentPosition(source(handle));
}

float PoGetDuration(void* handle)
{
    return GetDuration(source(handle));
}

void PoReleaseMediaDriver(void* handle)
{
    ReleaseMediaDriver(source(handle));
}
