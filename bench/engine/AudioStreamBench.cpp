// The desktop audio stream on a private PulseAudio server with a tone
// playing: the time from a captured block's arrival to the send of the
// frame it completes (median, 99th percentile), the frames per second, and
// the process's CPU time per second of sound sent.
#include "PoAudioStream.h"

#include "PoClock.h"
#include "support/PulseServer.h"
#include "support/SoundTools.h"
#include "support/Subprocess.h"
#include "support/WaitFor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <time.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the capture callback, the send hook and the benchmark loop; lock guards the byte total
// and both lists. Entry k of sends is taken as the departure of frame k, so both lists must start
// empty with each new stream.
struct Timing {
    std::mutex lock;
    CPoStream* stream = nullptr;
    uint64_t capturedBytes = 0;
    std::vector<std::pair<uint64_t, Clock::time_point>> blocks; // bytes up to the block's end, arrival
    std::vector<Clock::time_point> sends;
};
Timing g_timing;

int onBlock(const char* data, unsigned length, void*)
{
    {
        // The lock is dropped before OnCaptured, because onSend takes the same non-recursive mutex
        // and would deadlock if called from within it. The arrival time is noted first, so the
        // latency includes OnCaptured's own work.
        std::lock_guard<std::mutex> l(g_timing.lock);
        g_timing.capturedBytes += length;
        g_timing.blocks.emplace_back(g_timing.capturedBytes, Clock::now());
    }
    return g_timing.stream->OnCaptured(data, length);
}

// Sends nothing: it notes the time and reports 0 to the caller.
int onSend(void*, unsigned short, void*, int)
{
    std::lock_guard<std::mutex> l(g_timing.lock);
    g_timing.sends.push_back(Clock::now());
    return 0;
}

// Counts the CPU time of all threads of this process, so work on the stream's own threads is
// included.
double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void BM_AudioCaptureToSend(benchmark::State& state)
{
    CPulseServer server;
    if (!server.Start()) {
        state.SkipWithError("no pulseaudio");
        return;
    }
    CTempDir dir;
    std::string tone = dir / "tone.wav";
    Support_WriteToneWav(tone, 1000, 60, 0.5);
    pid_t player = Support_PlayFile(tone);
    PO_AUDIO_LINKS links{};
    links.sendUrgent = onSend;
    PoAudio_SetLinks(links);
    static int endpoint;
    const int seconds = int(state.range(0));
    for (auto _ : state) {
        CPoStream stream;
        g_timing.stream = &stream;
        if (!stream.Initialize(&endpoint, onBlock, nullptr, nullptr, 0)) {
            state.SkipWithError("no capture");
            break;
        }
        stream.StartAudioStreaming(false);
        // The first blocks come a moment after the start: measure from there.
        Support_WaitFor([] {
            std::lock_guard<std::mutex> l(g_timing.lock);
            return !g_timing.sends.empty();
        }, 20000);
        size_t firstSend;
        {
            // Sends up to here belong to the start-up and are left out of the results.
            std::lock_guard<std::mutex> l(g_timing.lock);
            firstSend = g_timing.sends.size();
        }
        double cpu0 = cpuSeconds();
        auto until = Clock::now() + std::chrono::seconds(seconds);
        // Simply waits out the measured time; the timeout is 5 s longer, so the condition ends the
        // wait.
        Support_WaitFor([&] { return Clock::now() >= until; }, (seconds + 5) * 1000);
        double cpu = cpuSeconds() - cpu0;
        stream.Release();

        std::lock_guard<std::mutex> l(g_timing.lock);
        std::vector<double> latencies;
        size_t b = 0;
        // Pairing starts at frame 0 even though early frames are not reported, since byte
        // positions count from the stream's start. Frame k is complete at byte (k + 1) *
        // kFrameBytes, and the first block whose running total reaches that completed it. With
        // blocks of half a frame, send 0 pairs with block 1 and send 1 with block 3. The ends only
        // grow, so b never moves back.
        for (size_t k = 0; k < g_timing.sends.size(); ++k) {
            uint64_t end = uint64_t(k + 1) * CPoStream::kFrameBytes;
            while (b < g_timing.blocks.size() && g_timing.blocks[b].first < end)
                ++b;
            if (b == g_timing.blocks.size())
                break;
            if (k >= firstSend)
                latencies.push_back(
                    std::chrono::duration<double, std::milli>(g_timing.sends[k] - g_timing.blocks[b].second).count());
        }
        std::sort(latencies.begin(), latencies.end());
        double frames = double(g_timing.sends.size() - firstSend);
        if (!latencies.empty()) {
            state.counters["latency_median_ms"] = latencies[latencies.size() / 2];
            // With 500 latencies this is sorted index 495.
            state.counters["latency_p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
        }
        state.counters["frames_per_s"] = frames / seconds;
        // Each frame counts as 0.02 s of sound: 500 frames are 10 s, so 0.1 s of CPU gives 10 ms
        // per second.
        state.counters["cpu_ms_per_sound_s"] = frames > 0 ? cpu * 1000.0 / (frames * 0.02) : 0;
        g_timing.blocks.clear();
        g_timing.sends.clear();
        g_timing.capturedBytes = 0;
    }
    PoAudio_SetLinks(PO_AUDIO_LINKS{});
    Support_Stop(player);
}

} // namespace

BENCHMARK(BM_AudioCaptureToSend)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
