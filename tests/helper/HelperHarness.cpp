/*
 * Starts helper processes and plays the engine's side against them. Spawn hands the child one end
 * of a socket pair and files the other by pid; Reader::Open takes that end out, reads the segment
 * id from it and attaches. Next copies frames out of the segment, and Stop writes the quit request
 * and detaches, after which WaitExit reaps the child. The movie makers produce the input clips,
 * and Vp8Decoder shows whether the copied data is decodable.
 */
#include "HelperHarness.h"

#include "support/SharedSegments.h"
#include "support/TestMedia.h"

#include <csignal>
#include <map>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

namespace helpertest {

using namespace std::chrono_literals;

bool EnterPrivateIpc()
{
    // Children started later inherit the namespace, so the helper and the test see the same
    // segments.
    return unshare(CLONE_NEWIPC) == 0;
}

bool SegmentExists()
{
    return Support_UserHasSegments(geteuid());
}

namespace {

// Our end of each spawned helper's id socket, by pid.
std::mutex g_idLock;
// An entry stays until Reader::Open takes it out.
std::map<pid_t, int> g_idSockets;

int takeIdSocket(pid_t helper)
{
    std::lock_guard<std::mutex> lock(g_idLock);
    auto it = g_idSockets.find(helper);
    if (it == g_idSockets.end())
        return -1;
    // The caller now owns the descriptor and closes it. A second call for the same pid gets -1.
    int fd = it->second;
    g_idSockets.erase(it);
    return fd;
}

} // namespace

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    int ends[2];
    // Close-on-exec keeps these ends out of other children; a stray copy of the helper's end would
    // hold back the end of file.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return -1;
    SpawnOptions options;
    options.stderrFd = STDERR_FILENO;
    options.env = env;
    options.env.push_back(std::string(SHARED_STREAM_ID_FD_ENV) + "=3");
    options.passFd = ends[1];
    pid_t pid = Support_Spawn(argv, options);
    // With our copy gone, the helper's closing or exiting is seen as end of file, so Open need not
    // sit out its limit.
    close(ends[1]);
    if (pid <= 0) {
        close(ends[0]);
        return pid;
    }
    std::lock_guard<std::mutex> lock(g_idLock);
    g_idSockets[pid] = ends[0];
    return pid;
}

int WaitExit(pid_t pid, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // A death by signal stays distinct from an exit with the same number: a helper that
        // catches SIGTERM and exits 15 gives 15, one killed by it gives 128 + 15 = 143.
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            // After SIGKILL the blocking wait is short, and it leaves no zombie behind.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
}

bool MakeMovie(const std::string& path, int width, int height, int seconds, int fps)
{
    return Support_MakeMovie(path, width, height, seconds, fps);
}

bool MakeDarkThenBrightMovie(const std::string& path, int seconds, int darkSeconds)
{
    std::string out;
    // The backslashes keep the filter parser from splitting the expression at its commas. Luma 16
    // and 235 are black and white in limited-range video, and chroma 128 is colourless.
    return Support_Run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "nullsrc=s=320x240:r=15,geq=lum='if(lt(T\\," + std::to_string(darkSeconds) +
                            ")\\,16\\,235)':cb=128:cr=128",
                        "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-g", "30",
                        "-pix_fmt", "yuv420p", path},
                       &out, 60000) == 0;
}

bool MakeNoiseMovie(const std::string& path, int seconds)
{
    std::string out;
    return Support_Run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "nullsrc=s=1024x576:r=2,geq=lum='if(mod(N\\,2)\\,128\\,random(1)*255)':"
                        "cb='if(mod(N\\,2)\\,128\\,random(2)*255)':cr=128",
                        "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-crf", "8",
                        "-pix_fmt", "yuv420p", path},
                       &out, 60000) == 0;
}

Reader::~Reader()
{
    Close();
}

bool Reader::Open(pid_t helper, std::chrono::milliseconds limit)
{
    // Works once per spawned helper. Close the reader before opening it again, since the old
    // handle is overwritten here.
    int fd = takeIdSocket(helper);
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    int id = -1;
    // A hang-up also wakes the poll; the read then finds no id and gives -1, so Open fails without
    // waiting longer.
    if (poll(&p, 1, int(limit.count())) == 1)
        id = SharedStream_ReadAnnouncedId(fd);
    close(fd);
    handle_ = id >= 0 ? OpenSharedMemoryFrom(helper, id) : nullptr;
    header_ = handle_ ? GetSharedStreamMemory(handle_) : nullptr;
    return handle_ != nullptr;
}

void Reader::Close()
{
    if (handle_)
        CloseSharedMemory(handle_);
    // Clearing both makes a second call harmless, as when the destructor runs after Stop.
    handle_ = nullptr;
    header_ = nullptr;
}

int Reader::WaitState(std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    int state;
    // On time-out this returns 0, which callers can tell from running (1) and failed (-1).
    while ((state = SharedStream_Load(header_->state)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return state;
}

bool Reader::Next(Frame* frame, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    SharedFrameSlot* slot;
    // The slot is looked for before the clock, so a frame already waiting is returned even with a
    // limit of 0.
    while (!(slot = GetReadFrame(handle_))) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    frame->time = slot->time;
    frame->position = slot->position;
    frame->loaded = slot->loaded;
    frame->width = slot->width;
    frame->height = slot->height;
    // The length lies in memory another process writes, so it is read once and that copy is
    // checked. A length out of range yields a frame with empty data, which is still released.
    int length = slot->length;
    if (length < 0 || length > SHARED_FRAME_MAX_DATA)
        length = 0;
    frame->data.assign(slot->data, slot->data + length);
    // Only after the copy: releasing advances the read count, and the writer may then refill the
    // slot.
    ReleaseReadFrame(handle_);
    return true;
}

void Reader::Stop()
{
    SharedStream_Store(header_->mediaTimeBase, 0u);
    SharedStream_Store(header_->quit, 1);
    SharedStream_Store(header_->state, 0);
    // Written last, as in Request, when the other fields already hold their values.
    SharedStream_Store(header_->commandPending, 1);
    Close();
}

Vp8Decoder::Vp8Decoder() : ctx_(new vpx_codec_ctx_t{})
{
    vpx_codec_dec_init(static_cast<vpx_codec_ctx_t*>(ctx_), vpx_codec_vp8_dx(), nullptr, 0);
}

Vp8Decoder::~Vp8Decoder()
{
    vpx_codec_destroy(static_cast<vpx_codec_ctx_t*>(ctx_));
    delete static_cast<vpx_codec_ctx_t*>(ctx_);
}

bool Vp8Decoder::Decode(const std::vector<uint8_t>& data, int* width, int* height, double* meanLuma)
{
    auto* ctx = static_cast<vpx_codec_ctx_t*>(ctx_);
    // The context carries reference pictures from call to call, so frames must be passed in stream
    // order, beginning with a key frame.
    if (data.empty() || vpx_codec_decode(ctx, data.data(), unsigned(data.size()), nullptr, 0) != VPX_CODEC_OK)
        return false;
    vpx_codec_iter_t iter = nullptr;
    vpx_image_t* img = vpx_codec_get_frame(ctx, &iter);
    if (!img)
        return false;
    *width = int(img->d_w);
    *height = int(img->d_h);
    if (meanLuma) {
        uint64_t sum = 0;
        // Rows lie a stride apart, which can exceed the picture width; only the visible d_w pixels
        // of each row are summed.
        for (unsigned y = 0; y < img->d_h; ++y)
            for (unsigned x = 0; x < img->d_w; ++x)
                sum += img->planes[VPX_PLANE_Y][size_t(y) * size_t(img->stride[VPX_PLANE_Y]) + x];
        *meanLuma = img->d_w && img->d_h ? double(sum) / (double(img->d_w) * img->d_h) : 0;
    }
    return true;
}

} // namespace helpertest
