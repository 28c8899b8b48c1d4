#include "CaptureDevice.h"
#include "CaptureDeviceV4L2.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

int sysOpen(const char* path, int flags)
{
    // O_CLOEXEC keeps the device from staying open in programs this process starts.
    return ::open(path, flags | O_CLOEXEC);
}

int sysIoctl(int fd, unsigned long request, void* arg)
{
    int rc;
    // A signal can interrupt the call before it has done its work, so it is repeated until it
    // gives a real result.
    do {
        rc = ::ioctl(fd, request, arg);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

std::vector<std::string> sysListNodes()
{
    std::vector<std::pair<int, std::string>> nodes;
    if (DIR* dir = opendir("/dev")) {
        while (dirent* e = readdir(dir)) {
            const char* n = e->d_name;
            // Takes "video" followed by digits alone: video0 passes, while "video" and "video0a"
            // do not.
            if (strncmp(n, "video", 5) != 0 || !n[5] || strspn(n + 5, "0123456789") != strlen(n + 5))
                continue;
            // The number is kept beside the path so that sorting puts video2 before video10, which
            // sorting by name would reverse.
            nodes.emplace_back(atoi(n + 5), std::string("/dev/") + n);
        }
        closedir(dir);
    }
    std::sort(nodes.begin(), nodes.end());
    std::vector<std::string> out;
    for (auto& n : nodes)
        out.push_back(n.second);
    return out;
}

const V4l2Io kSystemIo = {sysOpen, ::close, sysIoctl, ::mmap, ::munmap, ::poll, sysListNodes};
// Read again at each call, so a replacement also reaches devices that are already open. Only the
// pointer is kept, so the table must stay alive while it is installed.
std::atomic<const V4l2Io*> g_io{&kSystemIo};

const V4l2Io& io()
{
    return *g_io.load();
}

struct Device {
    std::string path;
    std::string name;
};

// Every node that captures video by streaming, in node order.
std::vector<Device> listDevices()
{
    std::vector<Device> out;
    for (const std::string& path : io().listNodes()) {
        // A node that cannot be opened takes no place in the list, so an index need not equal the
        // number in the node's name.
        int fd = io().open(path.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0)
            continue;
        v4l2_capability cap{};
        if (io().ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
            // capabilities covers the whole physical device, device_caps just this node. Using the
            // latter where it exists leaves out a camera's extra nodes that carry no pictures,
            // such as metadata.
            uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
            if ((caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING))
                out.push_back({path, std::string(reinterpret_cast<const char*>(cap.card),
                                                 strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card))});
        }
        io().close(fd);
    }
    return out;
}

// Also the list of formats Open accepts, since AV_PIX_FMT_NONE makes it reject the driver's offer.
// A new format with more than one plane needs its sizes in Open and its plane pointers in Deliver
// as well.
AVPixelFormat avFormatOf(uint32_t v4l2)
{
    switch (v4l2) {
    case V4L2_PIX_FMT_UYVY: return AV_PIX_FMT_UYVY422;
    case V4L2_PIX_FMT_YUYV: return AV_PIX_FMT_YUYV422;
    case V4L2_PIX_FMT_YVYU: return AV_PIX_FMT_YVYU422;
    case V4L2_PIX_FMT_YUV420: return AV_PIX_FMT_YUV420P;
    case V4L2_PIX_FMT_NV12: return AV_PIX_FMT_NV12;
    case V4L2_PIX_FMT_RGB24: return AV_PIX_FMT_RGB24;
    case V4L2_PIX_FMT_BGR24: return AV_PIX_FMT_BGR24;
    case V4L2_PIX_FMT_GREY: return AV_PIX_FMT_GRAY8;
    default: return AV_PIX_FMT_NONE;
    }
}

struct SwsFreer {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

class CaptureDeviceV4L2 final : public CaptureDevice {
public:
    CaptureDeviceV4L2(int width, int height, CaptureDeviceCallback callback, void* context)
        : width_(width), height_(height), callback_(callback), context_(context)
    {
    }

    ~CaptureDeviceV4L2() override
    {
        // The thread reads the mapped buffers, so it must have ended before they are unmapped.
        // This also cleans up after an Open that failed halfway: buffers_ holds just what was
        // mapped, and fd_ is -1 if nothing was opened.
        Stop();
        for (auto& b : buffers_)
            io().munmap(b.start, b.length);
        if (fd_ >= 0)
            io().close(fd_);
    }

    bool Open(const std::string& path)
    {
        fd_ = io().open(path.c_str(), O_RDWR | O_NONBLOCK);
        if (fd_ < 0)
            return false;
        // Ask for the picture as wanted; take what the driver offers instead
        // when it can be converted.
        for (uint32_t want : {V4L2_PIX_FMT_UYVY, V4L2_PIX_FMT_YUYV}) {
            v4l2_format f{};
            f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            f.fmt.pix.width = uint32_t(width_);
            f.fmt.pix.height = uint32_t(height_);
            f.fmt.pix.pixelformat = want;
            f.fmt.pix.field = V4L2_FIELD_NONE;
            // The driver may change size and format and still report success, so f is read back
            // below instead of being taken as granted.
            if (io().ioctl(fd_, VIDIOC_S_FMT, &f) != 0)
                continue;
            // The limit of 8192 keeps the row sizes computed below small: at most 8192 * 3 = 24576
            // bytes of pixels.
            if (avFormatOf(f.fmt.pix.pixelformat) != AV_PIX_FMT_NONE && f.fmt.pix.width > 0 &&
                f.fmt.pix.height > 0 && f.fmt.pix.width <= 8192 && f.fmt.pix.height <= 8192) {
                format_ = f.fmt.pix;
                break;
            }
        }
        // format_ starts zeroed, so a width of 0 means that neither request led to a usable
        // format.
        if (format_.width == 0)
            return false;
        AVPixelFormat src = avFormatOf(format_.pixelformat);
        // The bytes of pixels in one row, for the first plane where there are several. A width of
        // 640 gives 1920 for RGB, 1280 for packed 4:2:2 and 640 for grey or planar formats.
        int minStride = int(format_.width) * (src == AV_PIX_FMT_RGB24 || src == AV_PIX_FMT_BGR24 ? 3
                                              : src == AV_PIX_FMT_UYVY422 || src == AV_PIX_FMT_YUYV422 ||
                                                      src == AV_PIX_FMT_YVYU422
                                                  ? 2
                                                  : 1);
        // A stride too small for a row of pixels is replaced by that of rows without padding.
        if (int(format_.bytesperline) < minStride)
            format_.bytesperline = uint32_t(minStride);
        size_t h = format_.height;
        bool planar = format_.pixelformat == V4L2_PIX_FMT_YUV420 || format_.pixelformat == V4L2_PIX_FMT_NV12;
        // Planar 4:2:0 adds half the luma size for chroma: 640 * 480 * 3 / 2 = 460800. In a packed
        // format the last row may lack its padding: YUYV at 640x480 with a stride of 1344 needs
        // 1344 * 479 + 1280 = 645056 bytes.
        frameBytes_ = planar ? size_t(format_.bytesperline) * h * 3 / 2
                             : size_t(format_.bytesperline) * (h - 1) + size_t(minStride);
        // Padded rows do not prevent the direct path, because the callback is given the driver's
        // stride.
        direct_ = format_.pixelformat == V4L2_PIX_FMT_UYVY && int(format_.width) == width_ &&
                  int(format_.height) == height_;
        if (!direct_) {
            sws_.reset(sws_getContext(int(format_.width), int(format_.height), src, width_, height_,
                                      AV_PIX_FMT_UYVY422, SWS_BILINEAR, nullptr, nullptr, nullptr));
            if (!sws_)
                return false;
            converted_.assign(size_t(width_) * 2 * size_t(height_), 0);
        }
        v4l2_requestbuffers req{};
        req.count = 4;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        // The driver may grant another number than the four asked for. At least two are needed, so
        // that one can fill while the other is being read.
        if (io().ioctl(fd_, VIDIOC_REQBUFS, &req) != 0 || req.count < 2)
            return false;
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            if (io().ioctl(fd_, VIDIOC_QUERYBUF, &b) != 0)
                return false;
            void* p = io().mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
            if (p == MAP_FAILED)
                return false;
            // Deliver reads up to frameBytes_ from a buffer, so a smaller one is refused. It is
            // unmapped here because the destructor knows only the entries of buffers_.
            if (b.length < frameBytes_) {
                io().munmap(p, b.length);
                return false;
            }
            buffers_.push_back({p, b.length});
        }
        return true;
    }

    int Width() const override { return width_; }
    int Height() const override { return height_; }

    int Start() override
    {
        std::lock_guard<std::mutex> lock(control_);
        if (failed_)
            return -1;
        if (thread_.joinable())
            return 0;
        for (uint32_t i = 0; i < buffers_.size(); ++i) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            if (io().ioctl(fd_, VIDIOC_QBUF, &b) != 0)
                return -1;
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (io().ioctl(fd_, VIDIOC_STREAMON, &type) != 0)
            return -1;
        stop_ = false;
        thread_ = std::thread([this] { Run(); });
        return 0;
    }

    void Stop() override
    {
        // Keeps Start and Stop from overlapping. The callback must not call Stop, since the
        // capture thread would then wait for itself.
        std::lock_guard<std::mutex> lock(control_);
        if (!thread_.joinable())
            return;
        stop_ = true;
        thread_.join();
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        io().ioctl(fd_, VIDIOC_STREAMOFF, &type); // also returns every buffer to the application
    }

    bool Failed() const override { return failed_; }

private:
    void Deliver(const uint8_t* data, size_t used)
    {
        // A count of zero passes and the buffer is read as a whole picture, which its length
        // allows after the check in Open.
        if (used && used < frameBytes_)
            return; // a short buffer holds no whole picture
        if (direct_) {
            callback_(context_, data, int(format_.bytesperline));
            return;
        }
        const uint8_t* src[4] = {data, nullptr, nullptr, nullptr};
        int srcStride[4] = {int(format_.bytesperline), 0, 0, 0};
        // The U and V planes follow the luma, each a quarter of its size. At 640x480 with a stride
        // of 640, U starts at 307200 and V at 384000, with rows of 320 bytes.
        if (format_.pixelformat == V4L2_PIX_FMT_YUV420) {
            size_t y = size_t(format_.bytesperline) * format_.height;
            src[1] = data + y;
            src[2] = data + y + y / 4;
            srcStride[1] = srcStride[2] = int(format_.bytesperline / 2);
        } else if (format_.pixelformat == V4L2_PIX_FMT_NV12) {
            // NV12 has one chroma plane with U and V interleaved, so its rows are as long as the
            // luma rows.
            src[1] = data + size_t(format_.bytesperline) * format_.height;
            srcStride[1] = int(format_.bytesperline);
        }
        uint8_t* dst[4] = {converted_.data(), nullptr, nullptr, nullptr};
        int dstStride[4] = {width_ * 2, 0, 0, 0};
        // Each picture overwrites converted_, which is allocated once in Open.
        sws_scale(sws_.get(), src, srcStride, 0, int(format_.height), dst, dstStride);
        callback_(context_, converted_.data(), width_ * 2);
    }

    // Takes pictures until stopped. An error of the device (gone, or failing
    // to hand out or take back a buffer) ends it for good: the loop ends
    // rather than ask again at once.
    void Run()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            int rc = io().poll(&p, 1, 100);
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
                break;
            if (rc == 0 || !(p.revents & POLLIN))
                continue;
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            if (io().ioctl(fd_, VIDIOC_DQBUF, &b) != 0) {
                if (errno == EAGAIN)
                    continue;
                break;
            }
            if (b.index < buffers_.size() && !(b.flags & V4L2_BUF_FLAG_ERROR) &&
                b.bytesused <= buffers_[b.index].length)
                Deliver(static_cast<const uint8_t*>(buffers_[b.index].start), b.bytesused);
            if (io().ioctl(fd_, VIDIOC_QBUF, &b) != 0)
                break;
        }
        if (!stop_)
            failed_ = true;
    }

    struct Mapped {
        void* start;
        size_t length;
    };

    const int width_;
    const int height_;
    CaptureDeviceCallback callback_;
    void* context_;
    int fd_ = -1;
    v4l2_pix_format format_{};
    size_t frameBytes_ = 0; // bytes of one whole picture
    bool direct_ = false;
    std::unique_ptr<SwsContext, SwsFreer> sws_;
    std::vector<uint8_t> converted_;
    std::vector<Mapped> buffers_;
    std::mutex control_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

} // namespace

void CaptureDeviceV4L2_SetIo(const V4l2Io* replacement)
{
    g_io.store(replacement ? replacement : &kSystemIo);
}

int CaptureDevice_Count()
{
    return int(listDevices().size());
}

int CaptureDevice_GetName(int index, char* name, size_t size)
{
    std::vector<Device> devices = listDevices();
    if (index < 0 || size_t(index) >= devices.size())
        return -1;
    const std::string& n = devices[size_t(index)].name;
    if (name && size) {
        // With size 8 a name of 20 bytes is cut to 7 plus the zero, and 7 is returned. Without a
        // buffer the full length is returned instead.
        size_t len = std::min(n.size(), size - 1);
        memcpy(name, n.data(), len);
        name[len] = 0;
        return int(len);
    }
    return int(n.size());
}

std::unique_ptr<CaptureDevice> CaptureDevice_Open(int index, int width, int height, CaptureDeviceCallback callback,
                                                  void* context)
{
    if (!callback || width <= 0 || height <= 0 || width > 8192 || height > 8192)
        return nullptr;
    // The list is built anew on each call, so an index from an earlier call fits only while the
    // set of devices stays the same.
    std::vector<Device> devices = listDevices();
    if (index < 0 || size_t(index) >= devices.size())
        return nullptr;
    auto device = std::make_unique<CaptureDeviceV4L2>(width, height, callback, context);
    // On failure the destructor releases whatever Open had acquired.
    if (!device->Open(devices[size_t(index)].path))
        return nullptr;
    return device;
}
