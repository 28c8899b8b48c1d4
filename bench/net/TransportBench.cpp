// Goodput of the reliable-UDP transport on loopback through the lossy relay
// (0, 1 and 5 % loss), as a ratio to a plain TCP socket pair moving the same
// messages with the same framing in the same run, and the CPU time each
// spends per megabyte (the relay's own thread left out).
//
// Workloads: "frames", video-frame sized messages of 1 to 200 KB; "mixed",
// 1 byte to 1.9 MB as the transport tests use.
#include "TransportFixtures.h"

#include "PoNetCommand.h"
#include "PoNet_TcpSocket.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <netinet/tcp.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

// 25165824 bytes of payload per transfer.
constexpr int64_t kWorkloadBytes = 24 * 1024 * 1024;
constexpr int kTimeoutMs = 120000;

std::vector<int> workload(int kind)
{
    // Sizes are spread evenly over their logarithm, so small messages are as common as large ones:
    // half of the "frames" sizes are expected below sqrt(1000 * 200000), about 14100 bytes. The
    // fixed seed yields the same list at each call, so TCP and UDP move identical messages.
    int smallest = kind == 0 ? 1000 : 1;
    int largest = kind == 0 ? 200000 : 1900000;
    std::mt19937 random(2024);
    std::uniform_real_distribution<double> exponent(std::log(static_cast<double>(smallest)),
                                                    std::log(static_cast<double>(largest)));
    std::vector<int> sizes;
    int64_t total = 0;
    // Stops at the first message that reaches the target, so the total may exceed it by less than
    // one message.
    while (total < kWorkloadBytes) {
        sizes.push_back(static_cast<int>(std::exp(exponent(random))));
        total += sizes.back();
    }
    return sizes;
}

// Payload bytes alone; headers are left out, which makes the resulting rates goodput.
int64_t bytesOf(const std::vector<int>& sizes)
{
    int64_t total = 0;
    for (int s : sizes)
        total += s;
    return total;
}

double processCpuSeconds()
{
    // Counts the threads of this process together, so sender and receiver are both included.
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// complete starts as false, so a run that returns early counts as failed.
struct Run {
    double seconds = 0;
    double cpuSeconds = 0;
    bool complete = false;
};

using Clock = std::chrono::steady_clock;

int countMessage(void* context, unsigned short, uint8_t*, int)
{
    // Runs on the reader thread while the main thread sends, hence the atomic counter.
    static_cast<std::atomic<size_t>*>(context)->fetch_add(1);
    return 0;
}

// A plain TCP connection on loopback, header and payload per message.
Run runTcp(const std::vector<int>& sizes)
{
    Run run;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Loopback(0);
    socklen_t length = sizeof sa;
    bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(listener, 1);
    // The socket was bound to port 0; this fetches the port the kernel chose, which connect needs.
    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &length);
    int sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Succeeds before accept is called, because the kernel completes the handshake into the listen
    // backlog.
    if (connect(sender, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return run;
    int receiver = accept(listener, nullptr, nullptr);
    int one = 1;
    // Without this, Nagle's algorithm could hold back the tail of a message until earlier data is
    // acknowledged, and slow the TCP side.
    setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::atomic<size_t> received{0};
    double cpu0 = processCpuSeconds();
    auto start = Clock::now();
    // Reading must go on alongside sending: 24 MB do not fit the socket buffers, and send would
    // block for good.
    std::thread reader([&] {
        TCP_MESSAGE_READER r;
        TcpReader_Init(&r);
        std::vector<uint8_t> chunk(64 * 1024);
        while (received.load() < sizes.size()) {
            ssize_t n = recv(receiver, chunk.data(), chunk.size(), 0);
            if (n <= 0)
                break;
            // One recv may bring part of a message or several; the reader keeps its state between
            // calls and reports messages through countMessage.
            TcpReader_Feed(&r, chunk.data(), static_cast<int>(n), countMessage, &received);
        }
        TcpReader_Free(&r);
    });
    std::vector<uint8_t> buffer;
    for (int size : sizes) {
        // Header and payload share one buffer, so a message needs no separate send for its header.
        buffer.assign(PACKET_HEADER_SIZE + static_cast<size_t>(size), 0x5A);
        PACKET_HEADER header{0, size, 0, 0, 0, VIDEO_FRAME};
        PacketHeader_Write(&header, buffer.data());
        size_t sent = 0;
        // send may take less than it was given; the loop goes on from where it stopped.
        while (sent < buffer.size()) {
            ssize_t n = send(sender, buffer.data() + sent, buffer.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
    }
    // The clock stops when the last message has been received, not when it was handed to the
    // socket.
    reader.join();
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpuSeconds = processCpuSeconds() - cpu0;
    run.complete = received.load() == sizes.size();
    close(sender);
    close(receiver);
    close(listener);
    return run;
}

// The transport from server to client through the relay.
Run runUdp(const std::vector<int>& sizes, double drop)
{
    Run run;
    TransportPair pair;
    if (!pair.open(99))
        return run;
    LossyRelay::Impairment im;
    im.drop = drop;
    pair.relay->setImpairment(im);
    std::atomic<size_t> received{0};
    pair.clientLog.setHook([&](unsigned short, const uint8_t*, int) { received.fetch_add(1); });
    // The relay's own CPU time is taken off at both ends. If the process goes from 5.0 to 8.0 s
    // and the relay from 1.0 to 1.5 s, the run is charged 8.0 - 1.5 - 4.0 = 2.5 s.
    double cpu0 = processCpuSeconds() - pair.relay->cpuSeconds();
    auto start = Clock::now();
    // 2097152 bytes, enough for the largest message of 1900000; it is filled once and sent from
    // again and again.
    std::vector<uint8_t> buffer(2 * 1024 * 1024, 0x5A);
    for (int size : sizes)
        sendToQueue(pair.server, VIDEO_FRAME, buffer.data(), size, 0);
    // After 120 s without the full count the run is reported as incomplete.
    run.complete = WaitUntil([&] { return received.load() == sizes.size(); }, kTimeoutMs);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpuSeconds = processCpuSeconds() - pair.relay->cpuSeconds() - cpu0;
    // The hook refers to received, which is destroyed before pair; it has to be removed before
    // this function returns.
    pair.clientLog.setHook(nullptr);
    return run;
}

// The TCP pair's goodput per workload, measured once in this run.
double tcpGoodput(int kind)
{
    static std::map<int, double> cached;
    auto it = cached.find(kind);
    if (it != cached.end())
        return it->second;
    std::vector<int> sizes = workload(kind);
    double best = 0;
    // The best of three complete runs is the yardstick, which evens out a disturbed run. If none
    // completes it stays 0, and the ratio is reported as 0.
    for (int i = 0; i < 3; ++i) {
        Run r = runTcp(sizes);
        if (r.complete && r.seconds > 0)
            best = std::max(best, static_cast<double>(bytesOf(sizes)) / r.seconds);
    }
    cached[kind] = best;
    return best;
}

// Runs the transfer once per iteration; its goodput in bytes per second, or
// -1 after an incomplete transfer (the state then carries the error).
template <typename Transfer>
double measure(benchmark::State& state, const std::vector<int>& sizes, Transfer transfer, const char* failure)
{
    int64_t bytes = 0;
    double seconds = 0, cpu = 0;
    for (auto _ : state) {
        Run r = transfer();
        if (!r.complete) {
            state.SkipWithError(failure);
            return -1;
        }
        // Only the transfer's own time counts; opening sockets or the transport pair is left out.
        state.SetIterationTime(r.seconds);
        bytes += bytesOf(sizes);
        seconds += r.seconds;
        cpu += r.cpuSeconds;
    }
    // A megabyte is 1048576 bytes here, so 50331648 bytes in 2 s are reported as 24 MB/s.
    double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.SetBytesProcessed(bytes);
    state.counters["goodput_MBps"] = seconds > 0 ? mb / seconds : 0;
    state.counters["cpu_ms_per_MB"] = mb > 0 ? 1000.0 * cpu / mb : 0;
    return seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
}

void BM_TcpSocketPair(benchmark::State& state)
{
    int kind = static_cast<int>(state.range(0));
    std::vector<int> sizes = workload(kind);
    measure(state, sizes, [&] { return runTcp(sizes); }, "the TCP pair did not deliver every message");
    state.SetLabel(kind == 0 ? "frames" : "mixed");
}

void BM_UdpTransport(benchmark::State& state)
{
    int kind = static_cast<int>(state.range(0));
    // The loss argument is in percent: 5 becomes a drop rate of 0.05.
    double drop = static_cast<double>(state.range(1)) / 100.0;
    std::vector<int> sizes = workload(kind);
    // Measured before the timed loop, so the TCP runs do not count towards this benchmark.
    double tcp = tcpGoodput(kind);
    double goodput = measure(state, sizes, [&] { return runUdp(sizes, drop); },
                             "the transport did not deliver every message");
    // A failed transfer returns -1 and is shown as ratio 0.
    state.counters["ratio_to_tcp"] = tcp > 0 && goodput > 0 ? goodput / tcp : 0;
    state.SetLabel(std::string(kind == 0 ? "frames" : "mixed") + ", loss " + std::to_string(state.range(1)) + "%");
}

} // namespace

BENCHMARK(BM_TcpSocketPair)->ArgName("workload")->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UdpTransport)
    ->ArgNames({"workload", "loss"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({0, 5})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({1, 5})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
