// Volume and mute through libpulse, one short connection per call.
#include "Volume.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

namespace {

// The limit holds for the connection and again for each operation. A volume change that needs the
// connection, the server info, the sink info and the set request can thus take up to 4 x 5000 ms =
// 20 s before it fails.
constexpr int kTimeoutMs = 5000;

// One connection to the sound server with its own loop thread. A constructor that succeeds returns
// with the loop lock held, and the destructor releases it. The callbacks run on the loop thread
// under that same lock, so they can fill the fields only while the caller sleeps in waitLocked,
// and the caller can read the results without further locking. Check ready() before any other
// method.
class PulseCall {
public:
    PulseCall()
    {
        m_loop = pa_threaded_mainloop_new();
        if (m_loop == nullptr)
            return;
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "RavlonMac volume");
        if (m_context == nullptr)
            return;
        // Set before connecting, so that no state change goes by without waking the wait below.
        pa_context_set_state_callback(m_context, stateChanged, this);
        // PA_CONTEXT_NOAUTOSPAWN makes the call fail when no sound server runs, instead of
        // starting one.
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return;
        // Taken before the loop thread starts, so that the thread cannot deliver a state change
        // between the first state check and the wait.
        pa_threaded_mainloop_lock(m_loop);
        if (pa_threaded_mainloop_start(m_loop) < 0) {
            pa_threaded_mainloop_unlock(m_loop);
            return;
        }
        m_started = true;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
        for (;;) {
            pa_context_state_t state = pa_context_get_state(m_context);
            if (state == PA_CONTEXT_READY) {
                m_ready = true;
                break;
            }
            // A failed or terminated context never becomes ready, so the wait ends at once instead
            // of using up the timeout.
            if (!PA_CONTEXT_IS_GOOD(state) || std::chrono::steady_clock::now() >= deadline)
                break;
            waitLocked(deadline);
        }
        // On success the lock stays held for the operations that follow.
        if (!m_ready)
            pa_threaded_mainloop_unlock(m_loop);
    }

    // The order matters: stopping joins the loop thread, which would deadlock if this thread still
    // held the lock. Once the thread is gone, the context can be dropped without the lock, and the
    // loop goes last because the context uses it.
    ~PulseCall()
    {
        if (m_ready)
            pa_threaded_mainloop_unlock(m_loop);
        if (m_started)
            pa_threaded_mainloop_stop(m_loop);
        if (m_context != nullptr) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        if (m_loop != nullptr)
            pa_threaded_mainloop_free(m_loop);
    }

    PulseCall(const PulseCall&) = delete;
    PulseCall& operator=(const PulseCall&) = delete;

    bool ready() const { return m_ready; }

    // Runs an operation to its end, with the loop locked.
    bool finish(pa_operation* operation)
    {
        // libpulse returns no operation when the request could not be sent.
        if (operation == nullptr)
            return false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
        // Any signal ends a wait, not just this operation's, so the state is checked again each
        // time.
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING &&
               std::chrono::steady_clock::now() < deadline)
            waitLocked(deadline);
        bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
        // After a cancel the callback can no longer run, so a late answer does not write into this
        // object.
        if (!done)
            pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return done;
    }

    // The default sink's name and volume (empty name: none found).
    bool defaultSink()
    {
        m_sink.clear();
        // The request is finished before m_sink is tested, since serverInfo fills it during the
        // wait.
        if (!finish(pa_context_get_server_info(m_context, serverInfo, this)) || m_sink.empty())
            return false;
        // An operation also counts as done when the server answers that there is no such sink;
        // only sinkInfo setting m_found proves that data arrived.
        m_found = false;
        return finish(pa_context_get_sink_info_by_name(m_context, m_sink.c_str(), sinkInfo, this)) && m_found;
    }

    // Needs a successful defaultSink first, for the sink name and the channel count. A volume of
    // 0.5 becomes lround(0.5 * 65536) = 32768 on each channel, which evens out any balance between
    // them.
    bool setVolume(float volume)
    {
        pa_cvolume cv = m_volume;
        pa_cvolume_set(&cv, m_volume.channels, static_cast<pa_volume_t>(std::lround(volume * PA_VOLUME_NORM)));
        m_success = false;
        return finish(pa_context_set_sink_volume_by_name(m_context, m_sink.c_str(), &cv, success, this)) && m_success;
    }

    bool setMute(int muted)
    {
        m_success = false;
        return finish(pa_context_set_sink_mute_by_name(m_context, m_sink.c_str(), muted != 0, success, this)) &&
               m_success;
    }

    // Channels at 65536 and 32768 average 49152, which gives 0.75.
    float volume() const { return static_cast<float>(pa_cvolume_avg(&m_volume)) / PA_VOLUME_NORM; }
    int muted() const { return m_muted ? 1 : 0; }

private:
    // Sleeps until any callback signals or the deadline passes; the wait releases the loop lock
    // meanwhile and takes it again before returning. Callers must test their condition in a loop.
    void waitLocked(std::chrono::steady_clock::time_point deadline)
    {
        // The loop's own wait has no limit: a timed event wakes it.
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
        timeval tv;
        // The clamp matters because pa_timeval_add takes an unsigned time: a negative rest would
        // become a huge one. With 0 the timer fires at once.
        pa_timeval_add(pa_gettimeofday(&tv), std::max<int64_t>(left.count(), 0));
        pa_time_event* timer = api->time_new(api, &tv, wake, this);
        pa_threaded_mainloop_wait(m_loop);
        api->time_free(timer);
    }

    static void wake(pa_mainloop_api*, pa_time_event*, const timeval*, void* self)
    {
        pa_threaded_mainloop_signal(static_cast<PulseCall*>(self)->m_loop, 0);
    }

    static void stateChanged(pa_context*, void* self)
    {
        pa_threaded_mainloop_signal(static_cast<PulseCall*>(self)->m_loop, 0);
    }

    // The info is valid only during the callback, so the name is copied.
    static void serverInfo(pa_context*, const pa_server_info* info, void* p)
    {
        auto* self = static_cast<PulseCall*>(p);
        if (info != nullptr && info->default_sink_name != nullptr)
            self->m_sink = info->default_sink_name;
        pa_threaded_mainloop_signal(self->m_loop, 0);
    }

    // Called once with the sink (eol 0) and again at the end of the list (eol positive), or with a
    // negative eol on error. Only the first kind carries data.
    static void sinkInfo(pa_context*, const pa_sink_info* info, int eol, void* p)
    {
        auto* self = static_cast<PulseCall*>(p);
        if (eol == 0 && info != nullptr) {
            self->m_volume = info->volume;
            self->m_muted = info->mute != 0;
            self->m_found = true;
        }
        pa_threaded_mainloop_signal(self->m_loop, 0);
    }

    static void success(pa_context*, int ok, void* p)
    {
        auto* self = static_cast<PulseCall*>(p);
        self->m_success = ok != 0;
        pa_threaded_mainloop_signal(self->m_loop, 0);
    }

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    bool m_started = false;
    // Also tells the destructor that the loop lock is held.
    bool m_ready = false;
    std::string m_sink;
    pa_cvolume m_volume{};
    bool m_muted = false;
    bool m_found = false;
    bool m_success = false;
};

} // namespace

int PoVolume_Get(float* volume)
{
    PulseCall call;
    if (volume == nullptr || !call.ready() || !call.defaultSink())
        return -1;
    *volume = call.volume();
    return 0;
}

// The volume is brought into range before connecting: -0.2 and NaN become 0, 1.7 becomes 1.
int PoVolume_Set(float volume)
{
    if (!(volume >= 0.0f))  // NaN too
        volume = 0.0f;
    volume = std::min(volume, 1.0f);
    PulseCall call;
    // defaultSink runs only after ready(), because its waits need the loop lock held.
    if (!call.ready() || !call.defaultSink())
        return -1;
    return call.setVolume(volume) ? 0 : -1;
}

int PoVolume_GetMute(int* muted)
{
    PulseCall call;
    if (muted == nullptr || !call.ready() || !call.defaultSink())
        return -1;
    *muted = call.muted();
    return 0;
}

int PoVolume_SetMute(int muted)
{
    PulseCall call;
    if (!call.ready() || !call.defaultSink())
        return -1;
    return call.setMute(muted) ? 0 : -1;
}
