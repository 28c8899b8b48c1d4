/*
 * Runs repeating timers on the thread that calls AppLoop_Run. Each round sleeps until the earliest
 * due time, collects the due timers under `mu`, then calls their procs with only `running` held.
 * Where both locks are needed, `running` is taken before `mu`; the reverse order could deadlock.
 */
#include "AppLoop.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

struct AppLoopTimer {
    int intervalMs;
    AppLoopTimerProc proc;
    void* target;
    // Next time to fire; read and moved on under `mu`.
    std::chrono::steady_clock::time_point due;
};

namespace {

using Clock = std::chrono::steady_clock;

// mu guards the timer list; running is held while a timer's proc runs, so an
// invalidation waits for it (recursive: a proc may invalidate timers).
std::mutex mu;
std::condition_variable wake;
std::recursive_mutex running;
std::vector<AppLoopTimer*> timers;
bool stopped = false;

} // namespace

AppLoopTimer* AppLoop_ScheduleTimer(int intervalMs, AppLoopTimerProc proc, void* target)
{
    if (intervalMs <= 0 || !proc)
        return nullptr;
    auto* t = new AppLoopTimer{intervalMs, proc, target, Clock::now() + std::chrono::milliseconds(intervalMs)};
    {
        std::lock_guard<std::mutex> lock(mu);
        timers.push_back(t);
    }
    wake.notify_all();
    return t;
}

void AppLoop_InvalidateTimer(AppLoopTimer* timer)
{
    if (!timer)
        return;
    std::lock_guard<std::recursive_mutex> busy(running);
    {
        std::lock_guard<std::mutex> lock(mu);
        timers.erase(std::remove(timers.begin(), timers.end(), timer), timers.end());
    }
    delete timer;
}

void AppLoop_Stop()
{
    {
        std::lock_guard<std::mutex> lock(mu);
        stopped = true;
    }
    wake.notify_all();
}

int AppLoop_Run(void (*didFinishLaunching)(void*), void* arg)
{
    if (didFinishLaunching)
        didFinishLaunching(arg);
    std::unique_lock<std::mutex> lock(mu);
    while (!stopped) {
        // Caps the sleep at 100 ms, also when no timer exists.
        Clock::time_point next = Clock::now() + std::chrono::milliseconds(100);
        for (AppLoopTimer* t : timers)
            next = std::min(next, t->due);
        wake.wait_until(lock, next);
        if (stopped)
            break;
        // Released so that procs can schedule and invalidate timers, which takes `mu`.
        lock.unlock();
        {
            std::lock_guard<std::recursive_mutex> busy(running);
            std::vector<AppLoopTimer*> due;
            {
                std::lock_guard<std::mutex> l(mu);
                Clock::time_point now = Clock::now();
                for (AppLoopTimer* t : timers)
                    if (t->due <= now)
                        due.push_back(t);
            }
            for (AppLoopTimer* t : due) {
                bool live;
                {
                    std::lock_guard<std::mutex> l(mu);
                    // An earlier proc of this round may have freed this timer, so the pointer is
                    // only compared until it is found in the list.
                    live = std::find(timers.begin(), timers.end(), t) != timers.end();
                    // Missed ticks are not made up: with an interval of 10, a timer due at 100 but
                    // reached at 135 is next due at 135, not 110.
                    if (live)
                        t->due = std::max(t->due + std::chrono::milliseconds(t->intervalMs), Clock::now());
                }
                if (live)
                    t->proc(t->target);
            }
        }
        lock.lock();
    }
    // Lets AppLoop_Run be called again after a stop.
    stopped = false;
    return 0;
}
