// Message queue: time from PoMessageQueue_Send to the handler call, and
// messages per second through the "PoMessageQueue" thread.

#include "PoClock.h"
#include "PoMessageQueue.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

std::atomic<uint64_t> g_delivered{0};
std::atomic<int64_t> g_lastLatencyNs{0};

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The parameter carries the send time in nanoseconds.
int handler(uint32_t, void* param, void*)
{
    g_lastLatencyNs.store(nowNs() - static_cast<int64_t>(reinterpret_cast<intptr_t>(param)),
                          std::memory_order_relaxed);
    g_delivered.fetch_add(1, std::memory_order_release);
    return 0;
}

void waitDelivered(uint64_t count)
{
    while (g_delivered.load(std::memory_order_acquire) < count)
        std::this_thread::yield();
}

struct QueueScope {
    QueueScope()
    {
        g_delivered.store(0);
        PoMessageQueue_Init(handler);
    }
    ~QueueScope() { PoMessageQueue_Release(); }
};

// One message at a time, the poster waiting for its delivery: the wake-up
// path of an idle delivery thread. Arg: pause before each post in µs (0: none),
// so the delivery thread is asleep in its wait when the message comes.
void BM_PostToDeliveryLatency(benchmark::State& state)
{
    QueueScope scope;
    const auto pause = std::chrono::microseconds(state.range(0));
    std::vector<char> payload(64, 'x');
    uint64_t sent = 0;
    for (auto _ : state) {
        if (pause.count())
            std::this_thread::sleep_for(pause);
        PoMessageQueue_Send(MQ_NETWORK_COMMAND, reinterpret_cast<void*>(static_cast<intptr_t>(nowNs())),
                            payload.data(), static_cast<int>(payload.size()));
        waitDelivered(++sent);
        state.SetIterationTime(static_cast<double>(g_lastLatencyNs.load()) * 1e-9);
    }
}
BENCHMARK(BM_PostToDeliveryLatency)->Arg(0)->Arg(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Posters push as fast as the ring lets them. Args: payload bytes, posting threads.
void BM_Throughput(benchmark::State& state)
{
    QueueScope scope;
    const int bytes = static_cast<int>(state.range(0));
    const int posters = static_cast<int>(state.range(1));
    const int perPoster = 20000;
    uint64_t expected = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < posters; ++t) {
            threads.emplace_back([bytes] {
                std::vector<char> payload(static_cast<size_t>(bytes) + 1, 'p');
                for (int i = 0; i < perPoster; ++i)
                    while (PoMessageQueue_Send(MQ_NETWORK_COMMAND, reinterpret_cast<void*>(static_cast<intptr_t>(nowNs())),
                                               payload.data(), bytes) != 0)
                        std::this_thread::yield();
            });
        }
        for (auto& t : threads)
            t.join();
        expected += static_cast<uint64_t>(posters) * perPoster;
        waitDelivered(expected);
    }
    state.SetItemsProcessed(static_cast<int64_t>(expected));
    state.SetBytesProcessed(static_cast<int64_t>(expected) * bytes);
}
BENCHMARK(BM_Throughput)
    ->Args({0, 1})
    ->Args({64, 1})
    ->Args({1024, 1})
    ->Args({64, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
