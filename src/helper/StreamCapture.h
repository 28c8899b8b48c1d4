#pragma once
// The source operations the processing loop calls; each takes the handle
// that PoCreateMediaSource or PoCreateCaptureDriver returned.

// Opens a movie file (UTF-8 path); NULL when it cannot be played.
void* PoCreateMediaSource(const char* path, bool unused);
// Opens capture device `index` of the system's list; NULL when it does not
// exist or cannot be opened.
void* PoCreateCaptureDriver(int index, bool unused);
int PoStartMediaDriver(void* handle);
// 0 movie, 1 capture device.
int PoGetMediaType(void* handle);
void PoGetCaptureFields(void* handle, unsigned* width, unsigned* height, unsigned* fourCC, float* aspect);
// The next picture, or NULL; valid until the next call or PoResetTimeStamp.
void* PoGetFrameBuffer(void* handle, float* time, float* position, float* loaded);
// 1 once the source failed for good (a capture device gone or failing):
// no picture comes any more.
int PoGetSourceFailed(void* handle);
// The next picture gets time 0; unread pictures are dropped.
void PoResetTimeStamp(void* handle);
void PoPauseMedia(void* handle);
void PoResumeMedia(void* handle);
void PoSetRate(void* handle, float rate);
void PoSetCurrentPosition(void* handle, float seconds);
// PoSetCurrentPosition and PoResetTimeStamp in one step: the next picture is
// the first of the new position, with time 0.
void PoSeekMedia(void* handle, float seconds);
float PoGetCurrentPosition(void* handle);
float PoGetDuration(void* handle);
void PoReleaseMediaDriver(void* handle);
