// The desktop stream of the real RavlonMac on a private Xvfb showing a
// full-screen animated picture (a desktop scrolling sideways by `step` pixels
// per 1/30 s, redrawn 60 times a second: 4 is a steady scroll, 16 a fast one
// whose moves the real-time encoder's motion search does not follow, 0 a
// still screen drawn once), watched by the test client over UDP at the
// screen's size. The server runs on four processors. Reported per run:
//   fps            frames the client received per second
//   bytes_frame    VIDEO_FRAME bytes per frame
//   cpu_s_frame    server CPU seconds (user + system) per frame
//   c2s_med_ms, c2s_p99_ms   the server's grab-to-send time per frame: from
//                  the moment the screen source took the picture to the
//                  frame's hand-over to the transport ("FrameTimingLog")
//   enc_med_ms, enc_p99_ms   the VP8 encoding time per frame, part of it
//   to_cb_med_ms, to_cb_p99_ms   from the grab to the frame callback's start
//   send_p99_ms    from the end of encoding to the hand-over
//   key_frames     key frames among the frames measured
// Then, on the same screen and the same four processors, the peer pipeline
// `ffmpeg -f x11grab` encoding VP8 with libvpx at the desktop tuning's
// real-time settings (threads and cpu-used as the server derives them for
// four processors, maximum quantizer 32, the server's default bitrate,
// variable bitrate, no lag) at the frame rate the client received:
//   peer_fps, peer_bytes_frame, peer_cpu_s_frame   the same measures
//   cpu_ratio, bytes_ratio   ours / peer per frame (below 1: ours is cheaper)
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PoNetCommand.h"
#include "PoProtocol.h"
#include "PoCodecTuning.h"
#include "PoUtils.h"
#include "TestClient.h"
#include "e2e/RavlonMacProcess.h"
#include "support/DesktopImage.h"
#include "support/FreePort.h"
#include "support/Subprocess.h"
#include "support/WaitFor.h"
#include "support/Xvfb.h"

namespace {

const char* const kCode = "bench-stream-code";
const int kServerCores = 4;
const int kWarmUpMs = 3000;
const int kMeasureMs = 10000;
const int kServerKbps = 2000; // the server's default "EncBitRate"

// Redraws the whole screen 60 times a second from its own connection, as a
// display refreshing at 60 Hz would show a scroll: a desktop picture twice
// the screen's width, shown from an offset that moves by step / 2 pixels each
// time (step pixels per 1/30 s). The picture lives in memory shared with the
// X server, so that drawing takes little of the server's time.
class Animator {
public:
    bool Start(const std::string& display, int w, int h, int step)
    {
        m_dpy = XOpenDisplay(display.c_str());
        if (!m_dpy || !XShmQueryExtension(m_dpy))
            return false;
        int screen = DefaultScreen(m_dpy);
        m_image = XShmCreateImage(m_dpy, DefaultVisual(m_dpy, screen), 24, ZPixmap, nullptr, &m_shm,
                                  static_cast<unsigned>(2 * w), static_cast<unsigned>(h));
        if (!m_image)
            return false;
        size_t bytes = static_cast<size_t>(m_image->bytes_per_line) * static_cast<size_t>(h);
        m_shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (m_shm.shmid < 0)
            return false;
        m_shm.shmaddr = static_cast<char*>(shmat(m_shm.shmid, nullptr, 0));
        shmctl(m_shm.shmid, IPC_RMID, nullptr);
        if (m_shm.shmaddr == reinterpret_cast<char*>(-1)) {
            m_shm.shmaddr = nullptr;
            return false;
        }
        m_image->data = m_shm.shmaddr;
        m_shm.readOnly = True;
        if (!XShmAttach(m_dpy, &m_shm))
            return false;
        XSync(m_dpy, False);
        m_attached = true;
        std::vector<uint8_t> picture;
        testsupport::desktopImage(picture, w, h, 0);
        for (int y = 0; y < h; y++)
            for (int copy = 0; copy < 2; copy++)
                memcpy(m_image->data + static_cast<size_t>(y) * m_image->bytes_per_line +
                           static_cast<size_t>(copy) * w * 4,
                       &picture[static_cast<size_t>(y) * w * 4], static_cast<size_t>(w) * 4);
        m_w = w;
        m_h = h;
        m_step = step;
        m_running = true;
        m_thread = std::thread([this] { run(); });
        return true;
    }
    void Stop()
    {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
        if (m_attached)
            XShmDetach(m_dpy, &m_shm);
        m_attached = false;
        if (m_image) {
            m_image->data = nullptr; // the segment is ours
            XDestroyImage(m_image);
            m_image = nullptr;
        }
        if (m_shm.shmaddr)
            shmdt(m_shm.shmaddr);
        m_shm.shmaddr = nullptr;
        if (m_dpy)
            XCloseDisplay(m_dpy);
        m_dpy = nullptr;
    }
    ~Animator() { Stop(); }

private:
    void run()
    {
        Window root = DefaultRootWindow(m_dpy);
        GC gc = XCreateGC(m_dpy, root, 0, nullptr);
        const auto period = std::chrono::nanoseconds(1000000000 / 60);
        auto next = std::chrono::steady_clock::now();
        for (long frame = 0; m_running; frame++) {
            int offset = static_cast<int>((frame * m_step / 2) % m_w);
            if (frame == 0 || m_step != 0) {
                XShmPutImage(m_dpy, root, gc, m_image, offset, 0, 0, 0, static_cast<unsigned>(m_w),
                             static_cast<unsigned>(m_h), False);
                XSync(m_dpy, False);
            }
            next += period;
            std::this_thread::sleep_until(next);
        }
        XFreeGC(m_dpy, gc);
    }

    Display* m_dpy = nullptr;
    XImage* m_image = nullptr;
    XShmSegmentInfo m_shm{};
    bool m_attached = false;
    int m_w = 0, m_h = 0, m_step = 16;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
};

// The frame timing lines of the log, after the first skip ones.
std::vector<std::string> timingLines(const std::string& log, size_t skip)
{
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line))
        if (line.find("grab to send ") != std::string::npos && n++ >= skip)
            out.push_back(line);
    return out;
}

// The value after marker in each line that has it.
std::vector<double> field(const std::vector<std::string>& lines, const char* marker)
{
    std::vector<double> out;
    for (const std::string& line : lines) {
        size_t at = line.find(marker);
        if (at != std::string::npos)
            out.push_back(std::atof(line.c_str() + at + strlen(marker)));
    }
    return out;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// The last "frame=N" of ffmpeg's progress file, -1 before the first.
long progressFrames(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    long frames = -1;
    while (std::getline(in, line))
        if (line.rfind("frame=", 0) == 0)
            frames = std::atol(line.c_str() + 6);
    return frames;
}

// Sizes of the frames of an IVF file, in order.
std::vector<size_t> ivfFrameSizes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<size_t> sizes;
    unsigned char header[32];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header))
        return sizes;
    size_t headerBytes = size_t(header[6]) | size_t(header[7]) << 8;
    in.seekg(std::streamoff(headerBytes));
    unsigned char frame[12];
    while (in.read(reinterpret_cast<char*>(frame), sizeof frame)) {
        size_t n = size_t(frame[0]) | size_t(frame[1]) << 8 | size_t(frame[2]) << 16 | size_t(frame[3]) << 24;
        sizes.push_back(n);
        in.seekg(std::streamoff(n), std::ios::cur);
    }
    return sizes;
}

struct PeerResult {
    double fps = 0, bytesPerFrame = 0, cpuPerFrame = 0;
};

// ffmpeg grabbing and encoding the screen for the warm-up and the measured
// time, on the processors of this thread's affinity at the time of the call.
bool runPeer(const std::string& display, int w, int h, int fps, int cores, PeerResult* result)
{
    const int threads = po_codec::encoderThreads(cores);
    const int cpuUsed = po_codec::cpuUsed(0, threads, kServerKbps, w, h);
    CTempDir dir;
    const std::string video = dir / "peer.ivf", progress = dir / "progress";
    const std::vector<std::string> argv = {
        "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0",
        "-framerate", std::to_string(fps), "-video_size", std::to_string(w) + "x" + std::to_string(h), "-i",
        display, "-t", std::to_string((kWarmUpMs + kMeasureMs) / 1000 + 10), "-pix_fmt", "yuv420p", "-c:v",
        "libvpx", "-deadline", "realtime", "-cpu-used", std::to_string(cpuUsed), "-threads",
        std::to_string(threads), "-b:v", std::to_string(kServerKbps) + "k", "-qmax", "32", "-g", "9999",
        "-keyint_min", "0", "-lag-in-frames", "0", "-auto-alt-ref", "0", "-progress", progress, "-stats_period",
        "0.5", "-f", "ivf", "-y", video};
    pid_t pid = Support_Spawn(argv);
    if (pid < 0)
        return false;
    bool started = Support_WaitFor([&] { return progressFrames(progress) > 0; }, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(kWarmUpMs));
    long frame0 = progressFrames(progress);
    double cpu0 = Support_CpuSeconds(pid);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(kMeasureMs));
    long frame1 = progressFrames(progress);
    double cpu1 = Support_CpuSeconds(pid);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Support_Stop(pid, 5000); // ffmpeg ends the file on SIGTERM
    std::vector<size_t> sizes = ivfFrameSizes(video);
    if (!started || frame1 <= frame0 || sizes.size() < size_t(frame1))
        return false;
    size_t bytes = 0;
    for (long i = frame0; i < frame1; i++)
        bytes += sizes[size_t(i)];
    const double frames = double(frame1 - frame0);
    result->fps = frames / seconds;
    result->bytesPerFrame = double(bytes) / frames;
    result->cpuPerFrame = (cpu1 - cpu0) / frames;
    return true;
}

void DesktopStream(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const int step = static_cast<int>(state.range(2));
    // Four processors for the server, the others for Xvfb, the animation and
    // the client, so that they do not take the server's time.
    cpu_set_t all, four, rest;
    sched_getaffinity(0, sizeof all, &all);
    CPU_ZERO(&four);
    CPU_ZERO(&rest);
    for (int c = 0, taken = 0; c < CPU_SETSIZE; c++) {
        if (!CPU_ISSET(c, &all))
            continue;
        if (taken++ < kServerCores)
            CPU_SET(c, &four);
        else
            CPU_SET(c, &rest);
    }
    if (CPU_COUNT(&rest) == 0)
        rest = all;
    sched_setaffinity(0, sizeof rest, &rest);
    for (auto _ : state) {
        XvfbServer x;
        if (!x.Start(w, h)) {
            state.SkipWithError("no Xvfb");
            return;
        }
        Animator animator;
        if (!animator.Start(x.Name(), w, h, step)) {
            state.SkipWithError("no animation");
            return;
        }

        // The server inherits this process's confinement at its start.
        CRavlonMacProcess server;
        int port = Support_FreeLoopbackPort();
        server.Prepare(port, kCode);
        server.SetDisplay(x.Name());
        server.SetInt("FrameTimingLog", 1);
        sched_setaffinity(0, sizeof four, &four);
        bool started = server.Start();
        sched_setaffinity(0, sizeof rest, &rest);
        if (!started) {
            state.SkipWithError("no server");
            return;
        }

        std::unique_ptr<CTestClient> client;
        bool session = Support_WaitFor(
            [&] {
                client = std::make_unique<CTestClient>();
                return client->ConnectUdp(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port)) &&
                       client->OpenSession(500);
            },
            10000);
        PO_STREAMING_START_REPLY reply{};
        if (!session || client->Authenticate(kCode, 5000) != 1 ||
            !client->StartStream(PO_CHANNEL_DESKTOP, static_cast<uint32_t>(w), static_cast<uint32_t>(h), &reply,
                                 10000) ||
            reply.result != 1) {
            state.SkipWithError("no stream");
            return;
        }

        // The client reports what it received twice a second, as a phone
        // client does; the server adapts its frame rate to it.
        size_t frames = 0, bytes = 0;
        auto receive = [&](int ms, bool count) {
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            auto report = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() < end) {
                TestClientMessage m;
                if (client->WaitFor(VIDEO_FRAME, 100, &m) && count) {
                    frames++;
                    bytes += m.data.size();
                }
                if (std::chrono::steady_clock::now() - report > std::chrono::milliseconds(500)) {
                    _PO_STREAM control{};
                    control.channel = PO_CHANNEL_DESKTOP;
                    control.controlType = static_cast<int32_t>(client->Count(VIDEO_FRAME));
                    client->Send(STREAMING_CONTROL, &control, PO_STREAM_FIXED_SIZE);
                    report = std::chrono::steady_clock::now();
                }
            }
        };
        receive(kWarmUpMs, false);
        const size_t warmUpFrames = timingLines(server.Log(), 0).size();
        double cpuBefore = Support_CpuSeconds(server.Pid());
        auto t0 = std::chrono::steady_clock::now();
        receive(kMeasureMs, true);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = Support_CpuSeconds(server.Pid()) - cpuBefore;
        const std::vector<std::string> lines = timingLines(server.Log(), warmUpFrames);
        std::vector<double> c2s = field(lines, "grab to send ");
        std::vector<double> encode = field(lines, "encode ");
        std::vector<double> toCallback = field(lines, "to callback ");
        std::vector<double> send = field(lines, ", send ");
        size_t keys = field(lines, ", key").size();
        client->End();
        server.Signal(SIGKILL, 10000);

        // The peer on the same screen, processors and frame rate.
        const double fps = double(frames) / seconds;
        PeerResult peer;
        sched_setaffinity(0, sizeof four, &four);
        bool peerRan = runPeer(x.Name(), w, h, std::max(1, int(fps + 0.5)), CPU_COUNT(&four), &peer);
        sched_setaffinity(0, sizeof rest, &rest);
        animator.Stop();
        if (!peerRan) {
            state.SkipWithError("no ffmpeg");
            return;
        }

        state.SetIterationTime(seconds);
        state.counters["fps"] = double(frames) / seconds;
        state.counters["bytes_frame"] = frames ? double(bytes) / double(frames) : 0;
        state.counters["cpu_s_frame"] = frames ? cpu / double(frames) : 0;
        state.counters["c2s_med_ms"] = percentile(c2s, 0.5);
        state.counters["c2s_p99_ms"] = percentile(c2s, 0.99);
        state.counters["enc_med_ms"] = percentile(encode, 0.5);
        state.counters["enc_p99_ms"] = percentile(encode, 0.99);
        state.counters["to_cb_med_ms"] = percentile(toCallback, 0.5);
        state.counters["to_cb_p99_ms"] = percentile(toCallback, 0.99);
        state.counters["send_p99_ms"] = percentile(send, 0.99);
        state.counters["key_frames"] = double(keys);
        state.counters["server_cores"] = kServerCores;
        state.counters["peer_fps"] = peer.fps;
        state.counters["peer_bytes_frame"] = peer.bytesPerFrame;
        state.counters["peer_cpu_s_frame"] = peer.cpuPerFrame;
        const double cpuFrame = frames ? cpu / double(frames) : 0;
        const double bytesFrame = frames ? double(bytes) / double(frames) : 0;
        state.counters["cpu_ratio"] = peer.cpuPerFrame > 0 ? cpuFrame / peer.cpuPerFrame : 0;
        state.counters["bytes_ratio"] = peer.bytesPerFrame > 0 ? bytesFrame / peer.bytesPerFrame : 0;
    }
    sched_setaffinity(0, sizeof all, &all);
}

BENCHMARK(DesktopStream)
    ->ArgNames({"w", "h", "step"})
    ->Args({1280, 720, 4})
    ->Args({1920, 1080, 4})
    ->Args({1280, 720, 16})
    ->Args({1920, 1080, 16})
    ->Args({1280, 720, 0})
    ->Args({1920, 1080, 0})
    ->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);

} // namespace
