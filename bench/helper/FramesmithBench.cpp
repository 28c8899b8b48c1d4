// Framesmith on a generated 1080p movie (30 frames a second), encoding at
// 1024 x 576 (the movie's picture size after the width limit, so nothing is
// scaled): frames published per second and the helper's CPU time per frame.
// At rate 1 the movie's clock paces the helper; at rate 4 it must drop what
// it cannot encode in time, which shows the most it sustains.
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "HelperHarness.h"

namespace {

using namespace helpertest;
using namespace std::chrono_literals;

// user + system CPU seconds of a process so far.
double cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

const std::string& movie()
{
    static CTempDir dir;
    static std::string path = dir.path() + "/bench1080.mp4";
    static bool made = MakeMovie(path, 1920, 1080, 20);
    (void)made;
    return path;
}

void BM_Framesmith1080pAt1024x576(benchmark::State& state)
{
    const float rate = float(state.range(0));
    EnterPrivateIpc();
    const std::string& path = movie();
    for (auto _ : state) {
        pid_t pid = Spawn({FRAMESMITH_PATH, "-M", path, "0.000000", "1024", "576", "2000"});
        Reader reader;
        if (pid <= 0 || !reader.Open(5s) || reader.WaitState(15s) != 1) {
            state.SkipWithError("helper did not start");
            break;
        }
        Frame f;
        if (rate != 1.0f) {
            reader.Request(&SharedStreamHeader::rate, rate);
            reader.NextWhere(&f, 5s, [](const Frame& x) { return x.time == 0; });
        }
        for (int i = 0; i < 10; ++i) // past the start-up
            reader.Next(&f, 2s);
        int frames = 0, width = f.width, height = f.height;
        double cpu0 = cpuSeconds(pid);
        auto t0 = std::chrono::steady_clock::now();
        auto window = std::chrono::duration<double>(4.0 / rate);
        while (std::chrono::steady_clock::now() - t0 < window && reader.Next(&f, 2s))
            ++frames;
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = cpuSeconds(pid) - cpu0;
        state.SetIterationTime(seconds);
        state.counters["fps"] = frames / seconds;
        state.counters["cpu_ms_per_frame"] = frames ? 1000.0 * cpu / frames : 0;
        state.counters["cpu_cores"] = cpu / seconds;
        state.counters["width"] = width;
        state.counters["height"] = height;
        reader.Stop();
        WaitExit(pid, 5s);
    }
}
BENCHMARK(BM_Framesmith1080pAt1024x576)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
