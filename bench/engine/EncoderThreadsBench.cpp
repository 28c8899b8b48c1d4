// What the desktop encoder's thread count costs and gives: the same pictures
// encoded in real time (30 frames a second, on four processors as the
// desktop stream benchmark runs the server, or on all of them) by the desktop
// tuning, with the tuning the encoder derives for the processor count (on
// four: 3 threads, cpu-used 13) or
// with 1, 2 or 8 threads (libvpx takes the thread count only when the
// encoder is created), cpu-used by the rule (16 - threads) or fixed at 13.
// Screens: the synthetic desktop scrolling sideways by `step` pixels a frame
// (4 a steady scroll, 16 a fast one) or still (0). Reported per run:
//   cpu_ms_frame   process CPU (all encoder threads) per frame, the picture
//                  preparation taken out
//   enc_ms_med     wall time of one encoding call, median
//   bytes_frame    encoded bytes per frame
//   psnr_db        PSNR of the decoded frames against the encoded ones
//                  (all three planes)
//   threads_seen   threads of the process while encoding
#include "PoCodec.h"
#include "PoCodecTuning.h"
#include "PoConvert.h"
#include "support/DesktopImage.h"

#include <benchmark/benchmark.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <utility>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace {

constexpr int kFps = 30;
constexpr int kWarmUp = 15;
constexpr int kMeasured = 150;
constexpr int kKbps = 2000; // the server's default "EncBitRate"

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double processCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

int threadCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Frame `i` of the screen: a w x h window on a desktop twice as wide, moved
// by step pixels a frame.
class Screen {
public:
    Screen(int w, int h, int step) : m_w(w), m_h(h), m_step(step), m_frame(size_t(w) * h * 4)
    {
        PoConvert_Init();
        testsupport::desktopImage(m_desktop, 2 * w, h, 0);
    }
    void Yv12(int i, std::vector<uint8_t>& out)
    {
        size_t offset = size_t(i) * size_t(m_step) % size_t(m_w);
        for (int y = 0; y < m_h; y++)
            memcpy(&m_frame[size_t(y) * m_w * 4], &m_desktop[(size_t(y) * 2 * m_w + offset) * 4], size_t(m_w) * 4);
        out.resize(size_t(m_w) * m_h * 3 / 2);
        PoConvert_RGBAtoYV12(m_frame.data(), out.data(), m_w, m_h);
    }

private:
    int m_w, m_h, m_step;
    std::vector<uint8_t> m_desktop, m_frame;
};

// Squared error of a decoded picture against the YV12 frame (Y, V, U).
double squaredError(const vpx_image_t* img, const std::vector<uint8_t>& yv12, int w, int h)
{
    const uint8_t* planes[3] = {yv12.data(), yv12.data() + size_t(w) * h * 5 / 4, yv12.data() + size_t(w) * h};
    double sum = 0;
    for (int p = 0; p < 3; p++) {
        int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
        for (int y = 0; y < ph; y++) {
            const uint8_t* a = img->planes[p] + size_t(y) * size_t(img->stride[p]);
            const uint8_t* b = planes[p] + size_t(y) * pw;
            for (int x = 0; x < pw; x++) {
                double d = double(a[x]) - double(b[x]);
                sum += d * d;
            }
        }
    }
    return sum;
}

void EncoderThreads(benchmark::State& state)
{
    const int w = int(state.range(0)), h = int(state.range(1)), step = int(state.range(2));
    const int threads = int(state.range(3)), cpuUsed = int(state.range(4));
    // cores 0: every processor this process may use.
    cpu_set_t all, some;
    sched_getaffinity(0, sizeof all, &all);
    const int cores = state.range(5) > 0 ? std::min(int(state.range(5)), CPU_COUNT(&all)) : CPU_COUNT(&all);
    CPU_ZERO(&some);
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < cores; c++)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &some);
            taken++;
        }
    sched_setaffinity(0, sizeof some, &some);

    for (auto _ : state) {
        _PoCodecVideoConfig cfg{w, h, 300, kKbps, 2, 0};
        po_codec::VideoTuning tuning = po_codec::videoTuning(cores, 0, kKbps, w, h);
        if (threads > 0) {
            int third;
            PoCodec_VideoEncoderMultithreadParamGet(threads, &tuning.threads, &tuning.tokenPartitions, &third);
            tuning.cpuUsed = cpuUsed > 0 ? cpuUsed : po_codec::cpuUsed(0, threads, kKbps, w, h);
        }
        void* enc = po_codec::openVideoEncoder(&cfg, tuning);
        if (!enc) {
            state.SkipWithError("encoder");
            break;
        }
        Screen screen(w, h, step);
        std::vector<uint8_t> yv12;
        std::vector<std::vector<uint8_t>> packets;
        std::vector<double> encodeMs;
        const size_t n = size_t(w) * h;
        double prepare = 0, cpu0 = 0, cpu1 = 0;
        int seen = 0;
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < kWarmUp + kMeasured; i++) {
            if (i == kWarmUp) {
                cpu0 = processCpuSeconds();
                prepare = 0;
            }
            double t0 = threadCpuSeconds();
            screen.Yv12(i, yv12);
            prepare += threadCpuSeconds() - t0;
            PoCodecBuffer in{yv12.data(), yv12.data(), yv12.data() + n * 5 / 4, yv12.data() + n, int32_t(n * 3 / 2),
                             int32_t(n), int32_t(n / 4), int32_t(n / 4), PO_CODEC_FORMAT_YV12, 3};
            PoCodecBuffer out{};
            auto e0 = std::chrono::steady_clock::now();
            int r = PoCodec_VideoEncode(enc, &in, &out, i == 0);
            auto e1 = std::chrono::steady_clock::now();
            if (r < 0 || !out.data) {
                state.SkipWithError("encode");
                break;
            }
            packets.emplace_back(out.data, out.data + out.length);
            if (i >= kWarmUp)
                encodeMs.push_back(std::chrono::duration<double, std::milli>(e1 - e0).count());
            if (i == kWarmUp + kMeasured / 2)
                seen = threadCount();
            next += std::chrono::nanoseconds(1000000000 / kFps);
            auto now = std::chrono::steady_clock::now();
            if (next > now)
                std::this_thread::sleep_until(next);
            else
                next = now;
        }
        cpu1 = processCpuSeconds();
        PoCodec_VideoEncoderRelease(enc);
        if (packets.size() != size_t(kWarmUp + kMeasured))
            break;

        // Picture quality of the measured frames, decoded in order.
        vpx_codec_ctx_t dec;
        if (vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), nullptr, 0) != VPX_CODEC_OK) {
            state.SkipWithError("decoder");
            break;
        }
        double squared = 0;
        size_t bytes = 0;
        for (size_t i = 0; i < packets.size(); i++) {
            vpx_codec_decode(&dec, packets[i].data(), unsigned(packets[i].size()), nullptr, 0);
            vpx_codec_iter_t it = nullptr;
            vpx_image_t* img = vpx_codec_get_frame(&dec, &it);
            if (i < size_t(kWarmUp))
                continue;
            bytes += packets[i].size();
            screen.Yv12(int(i), yv12);
            if (img)
                squared += squaredError(img, yv12, w, h);
        }
        vpx_codec_destroy(&dec);
        const double samples = double(kMeasured) * double(n) * 1.5;
        const double mse = squared / samples;
        std::sort(encodeMs.begin(), encodeMs.end());
        state.SetIterationTime(double(kMeasured) / kFps);
        state.counters["cpu_ms_frame"] = (cpu1 - cpu0 - prepare) * 1000 / kMeasured;
        state.counters["enc_ms_med"] = encodeMs.empty() ? 0 : encodeMs[encodeMs.size() / 2];
        state.counters["bytes_frame"] = double(bytes) / kMeasured;
        state.counters["psnr_db"] = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
        state.counters["threads_seen"] = seen;
    }
    sched_setaffinity(0, sizeof all, &all);
}

void Screens(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"w", "h", "step", "threads", "cpu_used", "cores"});
    const int screens[][3] = {{1280, 720, 4}, {1920, 1080, 4}, {1280, 720, 16}, {1920, 1080, 16}, {1280, 720, 0},
                              {1920, 1080, 0}};
    // Threads 0: the tuning derived for four processors (3 threads,
    // cpu-used 13); cpu_used 0: the rule's 16 - threads.
    for (const auto& s : screens)
        for (const auto& tc : {std::pair{0, 0}, std::pair{1, 0}, std::pair{1, 13}, std::pair{2, 0}, std::pair{8, 0}})
            b->Args({s[0], s[1], s[2], tc.first, tc.second, 4});
    // The still screen on every processor (the rule then takes up to 7
    // threads and a lower cpu-used).
    b->Args({1920, 1080, 0, 0, 0, 0});
    b->Args({1920, 1080, 0, 1, 0, 0});
}

BENCHMARK(EncoderThreads)->Apply(Screens)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
