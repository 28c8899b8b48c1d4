#pragma once
// Video capture devices: one list that the engine (device names for the
// client) and the helper (opening a device by its index) share, so indices
// agree between them.
#include <cstddef>
#include <cstdint>
#include <memory>

// Called on the device's own thread with each picture: width x height pixels
// of 4:2:2 in the byte order U Y V Y, rows `stride` bytes apart. The pixels
// are valid during the call only.
typedef void (*CaptureDeviceCallback)(void* context, const uint8_t* pixels, int stride);

// Number of video capture devices.
int CaptureDevice_Count();
// The device's display name, UTF-8, cut to fit `size` bytes with the
// terminating zero. Its length, or -1 for an index outside the list.
int CaptureDevice_GetName(int index, char* name, size_t size);

class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    // Starts delivering pictures (0, or -1); a running device stays running.
    virtual int Start() = 0;
    // Stops delivering; no callback runs once it returns.
    virtual void Stop() = 0;
    // True once the device failed while it ran (unplugged, read errors): it
    // delivers nothing more, and Start does not bring it back.
    virtual bool Failed() const = 0;
};

// Opens device `index` of the list for pictures of width x height, converted
// and scaled from whatever raw format the device offers. NULL when the index
// is outside the list or the device cannot be opened.
std::unique_ptr<CaptureDevice> CaptureDevice_Open(int index, int width, int height, CaptureDeviceCallback callback,
                                                  void* context);
