// Framesmith on a generated 1080p movie (30 frames a second), encoding at
// 1024 x 576 (the movie's picture size after the width limit, so nothing is
// scaled): frames published per second and the helper's CPU time per frame.
// At rate 1 the movie's clock paces the helper; at rate 4 it must drop what
// it cannot encode in time, which shows the most it sustains.
//
// BM_MovieStream1080pTo1024x576 plays the same movie through the real
// RavlonMac to the test client (over TCP on loopback): frames the client
// receives per second, and the CPU time per frame of the server and of the
// helper it started, to set against Framesmith alone.
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "HelperHarness.h"
#include "PoNetCommand.h"
#include "PoUtils.h"
#include "TestClient.h"
#include "e2e/RavlonMacProcess.h"
#include "support/WaitFor.h"
#include "support/Xvfb.h"

#include <arpa/inet.h>
#include <cstring>
#include <memory>

namespace {

using namespace helpertest;
using namespace std::chrono_literals;

CTempDir& movieDir()
{
    // One directory for the whole run, since the server benchmark also names it as the server's
    // multimedia folder.
    static CTempDir dir;
    return dir;
}

const std::string& movie()
{
    static std::string path = movieDir().path() + "/bench1080.mp4";
    // A static initialiser runs once, so the costly movie is made at the first call and reused by
    // every later benchmark.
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
        if (pid <= 0 || !reader.Open(pid, 5s) || reader.WaitState(15s) != 1) {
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
        double cpu0 = Support_CpuSeconds(pid);
        auto t0 = std::chrono::steady_clock::now();
        auto window = std::chrono::duration<double>(4.0 / rate);
        while (std::chrono::steady_clock::now() - t0 < window && reader.Next(&f, 2s))
            ++frames;
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = Support_CpuSeconds(pid) - cpu0;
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

// The pid in the server's "[FramesmithLauncher] helper N started" line.
pid_t helperOf(const CRavlonMacProcess& server)
{
    const std::string mark = "[FramesmithLauncher] helper ";
    std::string log = server.Log();
    size_t at = log.find(mark);
    // atoi stops at the blank after the number. Without the line the result is 0, for which
    // cpuSeconds finds no process and returns 0.
    return at == std::string::npos ? 0 : pid_t(atoi(log.c_str() + at + mark.size()));
}

void BM_MovieStream1080pTo1024x576(benchmark::State& state)
{
    const float rate = float(state.range(0));
    const char* code = "bench-movie-code";
    EnterPrivateIpc();
    const std::string& path = movie();
    for (auto _ : state) {
        XvfbServer display;
        CRavlonMacProcess server;
        int port = Support_FreeLoopbackPort();
        server.Prepare(port, code);
        server.SetStringArray("MultimediaFoldersName", {movieDir().path()});
        server.SetStringArray("MultimediaFoldersNameLength", {std::to_string(movieDir().path().size() + 1)});
        if (!display.Start(640, 480) || (server.SetDisplay(display.Name()), !server.Start()) ||
            !server.WaitForLog("RavlonMac build:", 10000)) {
            state.SkipWithError("server did not start");
            break;
        }
        std::unique_ptr<CTestClient> client;
        bool linked = Support_WaitFor(
            [&] {
                client = std::make_unique<CTestClient>();
                return client->ConnectTcp(htonl(INADDR_LOOPBACK), uint16_t(port), 1000) && client->OpenSession(1000);
            },
            10000);
        PO_STREAMING_START_REPLY reply{};
        std::string name = path.substr(path.rfind('/'));
        if (!linked || client->Authenticate(code, 5000) != 1 ||
            !client->StartMovie(0, name, 0, 1024, 576, &reply, 30000) || reply.result != 1) {
            state.SkipWithError("movie did not start");
            break;
        }
        pid_t helper = helperOf(server);
        TestClientMessage frame;
        if (rate != 1.0f) {
            client->Control(PO_CHANNEL_MOVIE, 4, rate);
            client->WaitFor(VIDEO_FRAME, 5000, &frame);
        }
        for (int i = 0; i < 10; ++i) // past the start-up
            client->WaitFor(VIDEO_FRAME, 2000, &frame);
        client->Take();
        int frames = 0;
        double server0 = Support_CpuSeconds(server.Pid()), helper0 = Support_CpuSeconds(helper);
        auto t0 = std::chrono::steady_clock::now();
        auto window = std::chrono::duration<double>(4.0 / rate);
        while (std::chrono::steady_clock::now() - t0 < window && client->WaitFor(VIDEO_FRAME, 2000, &frame))
            ++frames;
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double serverCpu = Support_CpuSeconds(server.Pid()) - server0, helperCpu = Support_CpuSeconds(helper) - helper0;
        PO_MEDIA_FRAME_HEADER header{};
        if (frame.data.size() >= sizeof header)
            memcpy(&header, frame.data.data(), sizeof header);
        state.SetIterationTime(seconds);
        state.counters["fps"] = frames / seconds;
        state.counters["server_cpu_ms_per_frame"] = frames ? 1000.0 * serverCpu / frames : 0;
        state.counters["helper_cpu_ms_per_frame"] = frames ? 1000.0 * helperCpu / frames : 0;
        state.counters["cpu_ms_per_frame"] = frames ? 1000.0 * (serverCpu + helperCpu) / frames : 0;
        state.counters["width"] = header.pictureWidth;
        state.counters["height"] = header.pictureHeight;
        client->Stop(PO_CHANNEL_MOVIE);
        server.WaitForLog("ended, exit status", 20000);
        client->End();
    }
}
BENCHMARK(BM_MovieStream1080pTo1024x576)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
