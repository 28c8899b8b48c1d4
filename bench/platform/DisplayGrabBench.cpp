// Grab of a whole 1920x1080 Xvfb screen per frame: MIT-SHM against XGetImage.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "Display.h"
#include "support/Xvfb.h"

namespace {

// Started once; stopped when the program ends.
XvfbServer* server()
{
    static XvfbServer x;
    // The initialiser of this static runs the lambda once, at the first call; x is declared above
    // it and so already exists.
    static bool started = [] {
        if (!x.Start(1920, 1080)) {
            fprintf(stderr, "cannot start Xvfb\n");
            return false;
        }
        // Draws a known pattern, so that the grabs copy a filled screen.
        std::vector<uint32_t> pattern(1920 * 1080);
        for (int y = 0; y < 1080; y++)
            for (int i = 0; i < 1920; i++)
                pattern[static_cast<size_t>(y) * 1920 + i] = XvfbPatternPixel(i, y);
        x.Draw(0, 0, 1920, 1080, pattern.data());
        return true;
    }();
    (void)started;
    return &x;
}

void grab(benchmark::State& state, bool shm)
{
    XvfbServer* x = server();
    // The connection is opened before the loop; the benchmarks time the grabs alone and differ in
    // the shm flag.
    auto display = Display_OpenX11(x->Name().c_str(), shm);
    if (!display) {
        state.SkipWithError("no display");
        return;
    }
    std::vector<uint32_t> frame(1920 * 1080);
    for (auto _ : state) {
        if (display->Grab(0, 0, 1920, 1080, reinterpret_cast<uint8_t*>(frame.data()), 1920) != 0) {
            state.SkipWithError("grab failed");
            return;
        }
        benchmark::DoNotOptimize(frame.data());
    }
    // One grab is 1920 * 1080 * 4 = 8294400 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1920 * 1080 * 4);
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Grab1080p_XShm(benchmark::State& state)
{
    grab(state, true);
}
void BM_Grab1080p_XGetImage(benchmark::State& state)
{
    grab(state, false);
}

// Wall time is used because the X server works in another process, whose share this process's CPU
// time would miss.
BENCHMARK(BM_Grab1080p_XShm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Grab1080p_XGetImage)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
