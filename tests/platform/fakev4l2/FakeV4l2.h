#pragma once
// A fake V4L2 device layer for the capture backend: devices with a set of
// offered formats that deliver numbered test pictures at a fixed interval.
#include <cstdint>
#include <string>
#include <vector>

struct FakeV4l2Format {
    uint32_t fourcc;
    int width;
    int height;
    int stridePad = 0; // bytes added to every row
};

// How a device fails once it has delivered its pictures.
enum class FakeV4l2Failure {
    Unplugged,  // poll: readable, error and hang-up; every ioctl: ENODEV
    ReadErrors, // poll: readable; VIDIOC_DQBUF: EIO
};

struct FakeV4l2Device {
    std::string path;
    std::string card;
    uint32_t caps;                     // V4L2_CAP_* of the device node
    std::vector<FakeV4l2Format> formats;
    int intervalMs = 33;
    int failAfter = -1;                // pictures an open node delivers before it fails; -1 never
    FakeV4l2Failure failure = FakeV4l2Failure::Unplugged;
};

// Replaces the backend's system calls with the fake devices (in list order).
void FakeV4l2_Install(const std::vector<FakeV4l2Device>& devices);
void FakeV4l2_Uninstall();
// A device that captures: UYVY and YUYV at 640 x 480.
FakeV4l2Device FakeV4l2_Camera(const std::string& path, const std::string& card);
// Pictures handed out so far (all devices).
int FakeV4l2_FramesDelivered();
// poll and ioctl calls answered with the failure so far (all devices).
int FakeV4l2_FailedCalls();
// Byte of the test picture number `frame` at row y, byte x of the row: what
// the fake device writes (padding bytes are 0xEE).
uint8_t FakeV4l2_PatternByte(int frame, int x, int y);
