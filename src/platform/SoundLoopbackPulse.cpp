/*
 * Finds the monitor source of the default sink, and can divert the system output to a null sink
 * and back. Each public call opens its own PulseLink, runs its requests one after another through
 * PulseLink::Run, and disconnects on return, so no connection state is shared between calls.
 * Results come back through callbacks that write into the caller's local variables. What outlives
 * a call is the SoundLoopbackMute record and, on the server, the null sink, whose name carries the
 * process id and whose properties carry the previous sink. SoundLoopback_RestoreLeftovers relies
 * on these two when the record is lost.
 */
#include "SoundLoopback.h"

#include <pulse/pulseaudio.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// The limit applies to connecting and to each request separately, so a call that connects and
// makes two requests can take about six seconds.
constexpr auto kOperationLimit = std::chrono::milliseconds(2000);
// The process id follows directly; SoundLoopback_RestoreLeftovers parses it from there, so both
// sides must keep the same form.
constexpr const char* kMutePrefix = "ravlonmac_mute_";
constexpr const char* kPreviousSinkProperty = "ravlonmac.previous_sink";
// Leaves out spaces, quotes and the equals sign, which have a meaning in module arguments.
constexpr const char* kPlainNameChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";

// One connection to the server, driven on the calling thread. Every step
// gives up after kOperationLimit.
class PulseLink {
public:
    // Any failure returns early with m_ready still false; the destructor frees whatever was
    // created by then.
    PulseLink()
    {
        m_loop = pa_mainloop_new();
        if (!m_loop)
            return;
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "RavlonMac sound routing");
        m_context = pa_context_new_with_proplist(pa_mainloop_get_api(m_loop), "RavlonMac", props);
        // The context keeps its own copy of the properties.
        pa_proplist_free(props);
        if (!m_context)
            return;
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return;
        m_deadline = Clock::now() + kOperationLimit;
        for (;;) {
            pa_context_state_t state = pa_context_get_state(m_context);
            if (state == PA_CONTEXT_READY) {
                m_ready = true;
                return;
            }
            if (!PA_CONTEXT_IS_GOOD(state) || !Iterate())
                return;
        }
    }
    ~PulseLink()
    {
        // The context uses the loop's API, so it has to go before the loop.
        if (m_context) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        if (m_loop)
            pa_mainloop_free(m_loop);
    }
    PulseLink(const PulseLink&) = delete;
    PulseLink& operator=(const PulseLink&) = delete;

    bool Ready() const { return m_ready; }
    pa_context* Context() const { return m_context; }

    // Runs the operation to its end: false when it could not start, the
    // connection failed or the time ran out.
    bool Run(pa_operation* op)
    {
        if (!op)
            return false;
        m_deadline = Clock::now() + kOperationLimit;
        bool ok = true;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            if (!Iterate()) {
                // The callback's user pointer is usually a local of the caller. Without the
                // cancel, a late reply could write to it after that function has returned.
                pa_operation_cancel(op);
                ok = false;
                break;
            }
        }
        pa_operation_unref(op);
        // True means that the request finished, not that the server agreed; callers that need the
        // answer also check the flag set by onSuccess.
        return ok;
    }

private:
    bool Iterate()
    {
        // What is left becomes the poll timeout in microseconds: 500 ms after the start it is
        // 1500000. Many small events therefore cannot extend the limit.
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(m_deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        // Prepare, poll and dispatch must run in this order; callbacks run inside dispatch, on the
        // calling thread.
        if (pa_mainloop_prepare(m_loop, int(left)) < 0 || pa_mainloop_poll(m_loop) < 0 ||
            pa_mainloop_dispatch(m_loop) < 0)
            return false;
        return PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context));
    }

    pa_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    bool m_ready = false;
    Clock::time_point m_deadline;
};

void onSuccess(pa_context*, int success, void* user)
{
    *static_cast<int*>(user) = success;
}

// The name is copied inside the callback because the server info is valid only there. It stays
// empty when the request fails.
std::string defaultSink(PulseLink& link)
{
    std::string name;
    link.Run(pa_context_get_server_info(
        link.Context(),
        [](pa_context*, const pa_server_info* info, void* user) {
            if (info && info->default_sink_name)
                *static_cast<std::string*>(user) = info->default_sink_name;
        },
        &name));
    return name;
}

std::string monitorOf(PulseLink& link, const std::string& sink)
{
    std::string monitor;
    if (sink.empty())
        return monitor;
    // The callback runs once with the sink and again with eol set and no info; for an unknown sink
    // only the latter happens, and the result stays empty.
    link.Run(pa_context_get_sink_info_by_name(
        link.Context(), sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
            if (!eol && info && info->monitor_source_name)
                *static_cast<std::string*>(user) = info->monitor_source_name;
        },
        &monitor));
    return monitor;
}

template <typename Info>
void keepIndex(pa_context*, const Info* info, int eol, void* user)
{
    if (!eol && info)
        *static_cast<uint32_t*>(user) = info->index;
}

// Also serves as a test for existence: PA_INVALID_INDEX comes back when the sink is unknown or the
// request fails.
uint32_t sinkIndex(PulseLink& link, const std::string& sink)
{
    uint32_t index = PA_INVALID_INDEX;
    link.Run(pa_context_get_sink_info_by_name(link.Context(), sink.c_str(), keepIndex<pa_sink_info>, &index));
    return index;
}

struct StreamEntry {
    uint32_t index;
    uint32_t sink;
};

// The list is completed before anything is moved, so each move is a request of its own and not one
// nested in a callback.
std::vector<StreamEntry> playbacks(PulseLink& link)
{
    std::vector<StreamEntry> list;
    link.Run(pa_context_get_sink_input_info_list(
        link.Context(),
        [](pa_context*, const pa_sink_input_info* info, int eol, void* user) {
            if (!eol && info)
                static_cast<std::vector<StreamEntry>*>(user)->push_back({info->index, info->sink});
        },
        &list));
    return list;
}

// Every playing stream on the sink `from` (any sink for PA_INVALID_INDEX)
// goes to `to`.
void movePlaybacks(PulseLink& link, uint32_t from, const std::string& to)
{
    for (const StreamEntry& s : playbacks(link)) {
        if (from != PA_INVALID_INDEX && s.sink != from)
            continue;
        int success = 0;
        // The outcome is ignored on purpose of the loop: a stream that has just ended must not
        // keep the others from moving.
        link.Run(pa_context_move_sink_input_by_name(link.Context(), s.index, to.c_str(), onSuccess, &success));
    }
}

bool setDefaultSink(PulseLink& link, const std::string& sink)
{
    int success = 0;
    return link.Run(pa_context_set_default_sink(link.Context(), sink.c_str(), onSuccess, &success)) && success;
}

void unloadModule(PulseLink& link, uint32_t module)
{
    int success = 0;
    link.Run(pa_context_unload_module(link.Context(), module, onSuccess, &success));
}

} // namespace

bool SoundLoopback_Available()
{
    return !SoundLoopback_OutputMonitor().empty();
}

std::string SoundLoopback_OutputMonitor()
{
    PulseLink link;
    if (!link.Ready())
        return {};
    return monitorOf(link, defaultSink(link));
}

bool SoundLoopback_Mute(SoundLoopbackMute* mute)
{
    if (!mute)
        return false;
    *mute = SoundLoopbackMute{};
    PulseLink link;
    if (!link.Ready())
        return false;
    std::string previous = defaultSink(link);
    // Process 4321 gets the sink "ravlonmac_mute_4321".
    std::string name = kMutePrefix + std::to_string(getpid());
    std::string properties = "device.description=RavlonMac";
    // Kept with the sink, so that a later run can undo the move of a
    // process that ended without undoing it.
    if (!previous.empty() && previous.find_first_not_of(kPlainNameChars) == std::string::npos)
        properties += " " + std::string(kPreviousSinkProperty) + "=" + previous;
    // The single quotes keep the space-separated properties together as one module argument.
    std::string args = "sink_name=" + name + " rate=48000 channels=2 sink_properties='" + properties + "'";
    uint32_t module = PA_INVALID_INDEX;
    link.Run(pa_context_load_module(
        link.Context(), "module-null-sink", args.c_str(),
        [](pa_context*, uint32_t index, void* user) { *static_cast<uint32_t*>(user) = index; }, &module));
    if (module == PA_INVALID_INDEX)
        return false;
    std::string monitor = monitorOf(link, name);
    // Up to here only the module exists, so unloading it undoes everything.
    if (monitor.empty() || !setDefaultSink(link, name)) {
        unloadModule(link, module);
        return false;
    }
    // Streams on sinks other than the previous default stay where they are. If that sink has no
    // index, PA_INVALID_INDEX makes movePlaybacks take them all.
    uint32_t from = previous.empty() ? PA_INVALID_INDEX : sinkIndex(link, previous);
    movePlaybacks(link, from, name);
    // The record is filled only after success, so SoundLoopback_Unmute does nothing after a failed
    // mute.
    mute->module = module;
    mute->sink = name;
    mute->monitor = monitor;
    mute->previousSink = previous;
    mute->moved = true;
    return true;
}

void SoundLoopback_Unmute(SoundLoopbackMute* mute)
{
    if (!mute)
        return;
    // Copying and clearing first makes a second call harmless and clears the record on the early
    // returns too.
    SoundLoopbackMute was = *mute;
    *mute = SoundLoopbackMute{};
    if (!was.moved)
        return;
    PulseLink link;
    if (!link.Ready())
        return;
    uint32_t ours = sinkIndex(link, was.sink);
    // The user's sink may have gone meanwhile; the server then falls back
    // to a sink of its choice when ours is unloaded.
    if (!was.previousSink.empty() && sinkIndex(link, was.previousSink) != PA_INVALID_INDEX) {
        // If the user has picked another default meanwhile, that choice is kept.
        if (defaultSink(link) == was.sink)
            setDefaultSink(link, was.previousSink);
        if (ours != PA_INVALID_INDEX)
            movePlaybacks(link, ours, was.previousSink);
    }
    // Unloading comes last, while streams still on the null sink have already been sent back.
    if (was.module != UINT32_MAX)
        unloadModule(link, was.module);
}

void SoundLoopback_RestoreLeftovers()
{
    PulseLink link;
    if (!link.Ready())
        return;
    struct Leftover {
        std::string name, previous;
        uint32_t index, module;
        long pid;
    };
    std::vector<Leftover> found;
    // Matching sinks are only collected here; the requests that restore them follow once this one
    // has ended.
    link.Run(pa_context_get_sink_info_list(
        link.Context(),
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
            if (eol || !info || !info->name || std::strncmp(info->name, kMutePrefix, std::strlen(kMutePrefix)) != 0)
                return;
            const char* previous = pa_proplist_gets(info->proplist, kPreviousSinkProperty);
            // A name without digits after the prefix gives 0, which the loop below skips.
            long pid = std::strtol(info->name + std::strlen(kMutePrefix), nullptr, 10);
            static_cast<std::vector<Leftover>*>(user)->push_back(
                {info->name, previous ? previous : "", info->index, info->owner_module, pid});
        },
        &found));
    for (const Leftover& l : found) {
        // Only sinks whose process is gone; a running one undoes its own.
        if (l.pid <= 0 || l.pid == long(getpid()) || kill(pid_t(l.pid), 0) == 0 || errno != ESRCH)
            continue;
        // Without a recorded or existing previous sink only the unload is done.
        if (!l.previous.empty() && sinkIndex(link, l.previous) != PA_INVALID_INDEX) {
            if (defaultSink(link) == l.name)
                setDefaultSink(link, l.previous);
            movePlaybacks(link, l.index, l.previous);
        }
        if (l.module != PA_INVALID_INDEX)
            unloadModule(link, l.module);
    }
}
