#include "FakeV4l2.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <linux/videodev2.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <thread>

#include "CaptureDeviceV4L2.h"

namespace {

struct OpenNode {
    const FakeV4l2Device* device = nullptr;
    FakeV4l2Format format{};
    int stride = 0;
    size_t imageSize = 0;
    std::vector<std::vector<uint8_t>> buffers;
    std::deque<uint32_t> queued;
    bool streaming = false;
    int frames = 0; // pictures this node delivered
    // Earliest time at which the next picture may be taken.
    std::chrono::steady_clock::time_point next;

    bool failed() const { return device->failAfter >= 0 && frames >= device->failAfter; }
};

std::mutex mu;
std::vector<FakeV4l2Device> devices;
std::map<int, OpenNode> nodes;
int nextFd = 1000;
int delivered = 0;
int failedCalls = 0;

// Formats other than RGB24, BGR24 and GREY count as 2 bytes, which fits the packed YUV ones such
// as UYVY.
int bytesPerPixel(uint32_t fourcc)
{
    return fourcc == V4L2_PIX_FMT_RGB24 || fourcc == V4L2_PIX_FMT_BGR24 ? 3 : fourcc == V4L2_PIX_FMT_GREY ? 1 : 2;
}

int fail(int e)
{
    errno = e;
    return -1;
}

int fakeOpen(const char* path, int)
{
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& d : devices) {
        if (d.path == path) {
            int fd = nextFd++;
            nodes[fd].device = &d;
            return fd;
        }
    }
    return fail(ENOENT);
}

int fakeClose(int fd)
{
    std::lock_guard<std::mutex> lock(mu);
    return nodes.erase(fd) ? 0 : fail(EBADF);
}

// Like a real driver, answers with a format it has instead of refusing. The first entry with the
// wanted fourcc is taken, and a later one replaces it only if its size matches exactly; an unknown
// fourcc gets the first entry. With FakeV4l2_Camera, a request for YUYV 1280 x 720 returns YUYV
// 640 x 480, with a stride of 640 * 2 + 0 = 1280 and an image size of 614400.
int setFormat(OpenNode& n, v4l2_format* f)
{
    const auto& formats = n.device->formats;
    if (formats.empty())
        return fail(EINVAL);
    const FakeV4l2Format* pick = nullptr;
    for (const auto& c : formats)
        if (c.fourcc == f->fmt.pix.pixelformat && (!pick || (c.width == int(f->fmt.pix.width) &&
                                                             c.height == int(f->fmt.pix.height))))
            pick = &c;
    if (!pick)
        pick = &formats.front();
    n.format = *pick;
    n.stride = pick->width * bytesPerPixel(pick->fourcc) + pick->stridePad;
    n.imageSize = size_t(n.stride) * size_t(pick->height);
    f->fmt.pix.pixelformat = pick->fourcc;
    f->fmt.pix.width = uint32_t(pick->width);
    f->fmt.pix.height = uint32_t(pick->height);
    f->fmt.pix.bytesperline = uint32_t(n.stride);
    f->fmt.pix.sizeimage = uint32_t(n.imageSize);
    f->fmt.pix.field = V4L2_FIELD_NONE;
    return 0;
}

// Padding gets 0xEE instead of the pattern, so a reader that takes the width for the stride picks
// up wrong bytes from the second row on.
void fillPicture(OpenNode& n, uint8_t* p, int frame)
{
    int rowBytes = n.format.width * bytesPerPixel(n.format.fourcc);
    for (int y = 0; y < n.format.height; ++y)
        for (int x = 0; x < n.stride; ++x)
            p[size_t(y) * size_t(n.stride) + size_t(x)] = x < rowBytes ? FakeV4l2_PatternByte(frame, x, y) : 0xEE;
}

int fakeIoctl(int fd, unsigned long request, void* arg)
{
    std::lock_guard<std::mutex> lock(mu);
    auto it = nodes.find(fd);
    if (it == nodes.end())
        return fail(EBADF);
    OpenNode& n = it->second;
    if (n.failed()) {
        if (n.device->failure == FakeV4l2Failure::Unplugged) {
            ++failedCalls;
            return fail(ENODEV);
        }
        if (request == VIDIOC_DQBUF) {
            ++failedCalls;
            return fail(EIO);
        }
    }
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        memset(cap, 0, sizeof *cap);
        strncpy(reinterpret_cast<char*>(cap->driver), "fake", sizeof cap->driver - 1);
        strncpy(reinterpret_cast<char*>(cap->card), n.device->card.c_str(), sizeof cap->card - 1);
        cap->capabilities = n.device->caps | V4L2_CAP_DEVICE_CAPS;
        cap->device_caps = n.device->caps;
        return 0;
    }
    case VIDIOC_S_FMT:
        return setFormat(n, static_cast<v4l2_format*>(arg));
    case VIDIOC_REQBUFS: {
        auto* req = static_cast<v4l2_requestbuffers*>(arg);
        if (req->memory != V4L2_MEMORY_MMAP || n.imageSize == 0)
            return fail(EINVAL);
        req->count = std::min<uint32_t>(req->count, 4);
        n.buffers.assign(req->count, std::vector<uint8_t>(n.imageSize));
        return 0;
    }
    case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= n.buffers.size())
            return fail(EINVAL);
        b->length = uint32_t(n.imageSize);
        b->m.offset = b->index * 0x1000000u;
        return 0;
    }
    case VIDIOC_QBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= n.buffers.size())
            return fail(EINVAL);
        n.queued.push_back(b->index);
        return 0;
    }
    case VIDIOC_DQBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (!n.streaming || n.queued.empty() || std::chrono::steady_clock::now() < n.next)
            return fail(EAGAIN);
        uint32_t index = n.queued.front();
        n.queued.pop_front();
        fillPicture(n, n.buffers[index].data(), delivered);
        ++delivered;
        ++n.frames;
        n.next = std::chrono::steady_clock::now() + std::chrono::milliseconds(n.device->intervalMs);
        b->index = index;
        b->bytesused = uint32_t(n.imageSize);
        b->flags = 0;
        return 0;
    }
    case VIDIOC_STREAMON:
        n.streaming = true;
        n.next = std::chrono::steady_clock::now();
        return 0;
    case VIDIOC_STREAMOFF:
        n.streaming = false;
        n.queued.clear();
        return 0;
    default:
        return fail(ENOTTY);
    }
}

void* fakeMmap(void*, size_t length, int, int, int fd, off_t offset)
{
    std::lock_guard<std::mutex> lock(mu);
    auto it = nodes.find(fd);
    size_t index = size_t(offset) / 0x1000000u;
    if (it == nodes.end() || index >= it->second.buffers.size() || length > it->second.buffers[index].size())
        return MAP_FAILED;
    return it->second.buffers[index].data();
}

// Nothing to undo: the mapping was a pointer into the node's own buffer, which goes with the node.
int fakeMunmap(void*, size_t)
{
    return 0;
}

int fakePoll(pollfd* fds, nfds_t count, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu);
            int ready = 0;
            for (nfds_t i = 0; i < count; ++i) {
                fds[i].revents = 0;
                auto it = nodes.find(fds[i].fd);
                if (it == nodes.end()) {
                    fds[i].revents = POLLNVAL;
                    ++ready;
                } else if (it->second.failed()) {
                    fds[i].revents = it->second.device->failure == FakeV4l2Failure::Unplugged
                                         ? short(POLLIN | POLLERR | POLLHUP)
                                         : short(POLLIN);
                    ++failedCalls;
                    ++ready;
                } else if (it->second.streaming && !it->second.queued.empty() &&
                           std::chrono::steady_clock::now() >= it->second.next) {
                    fds[i].revents = POLLIN;
                    ++ready;
                }
            }
            if (ready)
                return ready;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<std::string> fakeListNodes()
{
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const auto& d : devices)
        out.push_back(d.path);
    return out;
}

const V4l2Io kFakeIo = {fakeOpen, fakeClose, fakeIoctl, fakeMmap, fakeMunmap, fakePoll, fakeListNodes};

} // namespace

uint8_t FakeV4l2_PatternByte(int frame, int x, int y)
{
    // Wraps at 256: frame 1, x 10, y 2 gives 30 + 14 + 11 = 55, while x 100 in row 0 of frame 0
    // gives 300, stored as 44.
    return uint8_t(x * 3 + y * 7 + frame * 11);
}

void FakeV4l2_Install(const std::vector<FakeV4l2Device>& list)
{
    {
        std::lock_guard<std::mutex> lock(mu);
        devices = list;
        nodes.clear();
        delivered = 0;
        failedCalls = 0;
    }
    CaptureDeviceV4L2_SetIo(&kFakeIo);
}

void FakeV4l2_Uninstall()
{
    CaptureDeviceV4L2_SetIo(nullptr);
    std::lock_guard<std::mutex> lock(mu);
    // The picture count stays, so a test can still read it afterwards; the next install sets it to
    // 0.
    devices.clear();
    nodes.clear();
}

FakeV4l2Device FakeV4l2_Camera(const std::string& path, const std::string& card)
{
    return {path, card, V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING,
            {{V4L2_PIX_FMT_UYVY, 640, 480}, {V4L2_PIX_FMT_YUYV, 640, 480}}, 33};
}

int FakeV4l2_FramesDelivered()
{
    std::lock_guard<std::mutex> lock(mu);
    return delivered;
}

int FakeV4l2_FailedCalls()
{
    std::lock_guard<std::mutex> lock(mu);
    return failedCalls;
}
