// The audio loopback probe over libpulse: the default sink's monitor source.

#include "AudioLoopback.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>

namespace {

// These three deleters let unique_ptr own libpulse objects, so each early return in the probe
// releases whatever exists by then.
struct MainloopFree {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextFree {
    void operator()(pa_context* c) const
    {
        // The disconnect ends the server connection here, whoever else still holds a reference to
        // the context.
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
};
struct OperationFree {
    void operator()(pa_operation* o) const
    {
        // A request still running when the probe gives up is cancelled, so its callback cannot
        // write to a Probe that is gone.
        if (pa_operation_get_state(o) == PA_OPERATION_RUNNING)
            pa_operation_cancel(o);
        pa_operation_unref(o);
    }
};

struct Probe {
    bool done = false;
    std::string sink;
    std::string monitor;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* user)
{
    auto* probe = static_cast<Probe*>(user);
    if (info && info->default_sink_name)
        probe->sink = info->default_sink_name;
    // Without a default sink no second request follows, so the wait ends here; otherwise done
    // stays false until onSinkInfo ends it.
    if (probe->sink.empty())
        probe->done = true;
}

void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* user)
{
    auto* probe = static_cast<Probe*>(user);
    // libpulse calls this once per sink and once more with eol above zero at the end of the list,
    // or below zero on failure; both finish the probe.
    if (eol != 0) {
        probe->done = true;
        return;
    }
    if (info && info->monitor_source_name)
        probe->monitor = info->monitor_source_name;
}

} // namespace

int AudioLoopback_Probe(int timeoutMs, std::string* monitor)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);

    std::unique_ptr<pa_mainloop, MainloopFree> loop(pa_mainloop_new());
    if (!loop)
        return 0;
    std::unique_ptr<pa_context, ContextFree> context(pa_context_new(pa_mainloop_get_api(loop.get()), "RavlonMac"));
    if (!context)
        return 0;
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return 0;

    Probe probe;
    // Declared after probe and context, so both operations are destroyed before the objects they
    // refer to.
    std::unique_ptr<pa_operation, OperationFree> serverInfo, sinkInfo;
    while (!probe.done) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return 0;
        pa_context_state_t state = pa_context_get_state(context.get());
        if (!PA_CONTEXT_IS_GOOD(state))
            return 0;  // no server answers
        if (state == PA_CONTEXT_READY && !serverInfo)
            serverInfo.reset(pa_context_get_server_info(context.get(), onServerInfo, &probe));
        // The sink can only be asked for once onServerInfo has stored its name, so this request
        // starts on a later pass.
        if (!probe.sink.empty() && !sinkInfo)
            sinkInfo.reset(pa_context_get_sink_info_by_name(context.get(), probe.sink.c_str(), onSinkInfo, &probe));
        // Prepare takes its timeout in microseconds, so a probe of 500 ms waits at most 500000
        // here, and less on each later pass.
        if (pa_mainloop_prepare(loop.get(), static_cast<int>(left)) < 0 || pa_mainloop_poll(loop.get()) < 0 ||
            pa_mainloop_dispatch(loop.get()) < 0)
            return 0;
    }
    if (probe.monitor.empty())
        return 0;
    if (monitor)
        *monitor = probe.monitor;
    return 1;
}
