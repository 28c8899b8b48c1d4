// The desktop stream of the real RavlonMac on a private Xvfb showing a
// full-screen animated picture (a desktop scrolling sideways by `step` pixels
// per 1/30 s, redrawn 60 times a second: 4 is a steady scroll, 16 a fast one
// whose moves the real-time encoder's motion search does not follow), watched
// by the test client over UDP at the screen's size. The server runs on four processors. Reported per run:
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
#include "PoUtils.h"
#include "TestClient.h"
#include "e2e/RavlonMacProcess.h"
#include "support/DesktopImage.h"
#include "support/FreePort.h"
#include "support/WaitFor.h"
#include "support/Xvfb.h"

namespace {

const char* const kCode = "bench-stream-code";
const int kServerCores = 4;
const int kWarmUpMs = 3000;
const int kMeasureMs = 10000;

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
            XShmPutImage(m_dpy, root, gc, m_image, offset, 0, 0, 0, static_cast<unsigned>(m_w),
                         static_cast<unsigned>(m_h), False);
            XSync(m_dpy, False);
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

double cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; i++) // state .. cmajflt
        fields >> skip;
    unsigned long utime = 0, stime = 0;
    fields >> utime >> stime;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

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
        double cpuBefore = cpuSeconds(server.Pid());
        auto t0 = std::chrono::steady_clock::now();
        receive(kMeasureMs, true);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = cpuSeconds(server.Pid()) - cpuBefore;
        const std::vector<std::string> lines = timingLines(server.Log(), warmUpFrames);
        std::vector<double> c2s = field(lines, "grab to send ");
        std::vector<double> encode = field(lines, "encode ");
        std::vector<double> toCallback = field(lines, "to callback ");
        std::vector<double> send = field(lines, ", send ");
        size_t keys = field(lines, ", key").size();
        client->End();
        animator.Stop();
        server.Signal(SIGKILL, 10000);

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
    }
    sched_setaffinity(0, sizeof all, &all);
}

BENCHMARK(DesktopStream)
    ->ArgNames({"w", "h", "step"})
    ->Args({1280, 720, 4})
    ->Args({1920, 1080, 4})
    ->Args({1280, 720, 16})
    ->Args({1920, 1080, 16})->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);

} // namespace
