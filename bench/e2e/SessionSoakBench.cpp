// Memory of the real RavlonMac over many short sessions: a client connects
// (UDP and TCP in turn), authenticates, streams three desktop frames and
// ends, again and again. The server's resident size is read before every
// session; reported per run (arguments: sessions, MALLOC_ARENA_MAX or 0 for
// the allocator's default):
//   rss_start_kb   before the first session
//   rss_warm_kb    before session 51 (after the warm-up)
//   rss_end_kb     after the last session
//   growth_b_per_session   (rss_end - rss_warm) per session after the warm-up
// The resident size every 25 sessions goes to the standard error stream.
// RAVLON_SOAK_LAUNCHER (words split at spaces, e.g. "heaptrack -o /tmp/soak")
// runs the server under another program; the sizes are then that one's.
// RAVLON_SOAK_SESSIONS sets another number of sessions.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include <thread>
#include <chrono>

#include "PoCaptureSource_Mac.h"
#include "PoNetCommand.h"
#include "PoProtocol.h"
#include "TestClient.h"
#include "e2e/RavlonMacProcess.h"
#include "e2e/ServedClient.h"
#include "support/FreePort.h"
#include "support/WaitFor.h"
#include "support/Xvfb.h"

namespace {

const char* const kCode = "bench-soak-code";
const int kWarmUp = 50;

// One session: connect, authenticate, start the desktop stream, three frames, end.
bool session(int port, bool tcp)
{
    std::unique_ptr<CTestClient> client = E2E_ConnectClient(port, !tcp, 15000);
    if (!client || client->Authenticate(kCode, 5000) != 1)
        return false;
    PO_STREAMING_START_REQUEST r{};
    r.clientWidth = 160;
    r.clientHeight = 120;
    r.screenMode = PO_SCREENMODE_SCALE;
    if (!client->Send(STREAMING_START, &r, PO_STREAMING_START_FIXED_SIZE) ||
        !client->WaitFor(STREAMING_START_REPLY, 10000, nullptr))
        return false;
    TestClientMessage m;
    for (int i = 0; i < 3; i++)
        if (!client->WaitFor(VIDEO_FRAME, 10000, &m))
            return false;
    return client->End();
}

void SessionSoak(benchmark::State& state)
{
    const char* count = getenv("RAVLON_SOAK_SESSIONS");
    const int sessions = count && atoi(count) > 0 ? atoi(count) : static_cast<int>(state.range(0));
    const int arenas = static_cast<int>(state.range(1));
    for (auto _ : state) {
        XvfbServer x;
        if (!x.Start(640, 480)) {
            state.SkipWithError("no Xvfb");
            return;
        }
        CRavlonMacProcess server;
        int port = Support_FreeLoopbackPort();
        server.Prepare(port, kCode);
        server.SetDisplay(x.Name());
        if (const char* launcher = getenv("RAVLON_SOAK_LAUNCHER")) {
            std::vector<std::string> words;
            std::istringstream in(launcher);
            for (std::string w; in >> w;)
                words.push_back(w);
            server.SetLauncher(words);
        }
        if (arenas > 0)
            server.AddEnvironment("MALLOC_ARENA_MAX=" + std::to_string(arenas));
        if (!server.Start() || !server.WaitForLog("RavlonMac build:", 10000)) {
            state.SkipWithError("no server");
            return;
        }
        long start = 0, warm = 0;
        for (int i = 0; i < sessions; i++) {
            long rss = Support_ResidentKb(server.Pid());
            if (i == 0)
                start = rss;
            if (i == kWarmUp)
                warm = rss;
            if (i % 25 == 0)
                fprintf(stderr, "session %d: %ld kB\n", i, rss);
            if (!session(port, i % 2 == 0)) {
                state.SkipWithError(("session " + std::to_string(i) + " failed\n" + server.Log()).c_str());
                return;
            }
        }
        // The last session's end settles before the measure.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        long end = Support_ResidentKb(server.Pid());
        fprintf(stderr, "session %d: %ld kB\n", sessions, end);
        state.counters["rss_start_kb"] = double(start);
        state.counters["rss_warm_kb"] = double(warm);
        state.counters["rss_end_kb"] = double(end);
        state.counters["growth_b_per_session"] =
            sessions > kWarmUp ? double(end - warm) * 1024.0 / double(sessions - kWarmUp) : 0;
        server.Signal(SIGTERM, 10000);
    }
}

} // namespace

BENCHMARK(SessionSoak)
    ->ArgNames({"sessions", "arenas"})
    ->Args({300, 2})
    ->Args({300, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
