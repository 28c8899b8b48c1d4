#pragma once
// Fixtures of the helper tests: a private System V IPC namespace per test (so
// that what one test leaves is not seen by another), generated movies, the
// helper as a child process, and a reader that plays the engine's part.
#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "SharedStream.h"
#include "support/Subprocess.h"

namespace helpertest {

// Moves the calling process into a new IPC namespace; false when it may not.
bool EnterPrivateIpc();
// Whether a segment of this user exists (in this IPC namespace).
bool SegmentExists();

// A movie of test pictures with a sine tone: H.264 and AAC in MP4.
bool MakeMovie(const std::string& path, int width, int height, int seconds, int fps = 30);
// Silent, 320 x 240 at 15 pictures a second: black for the first `darkSeconds`,
// white after them.
bool MakeDarkThenBrightMovie(const std::string& path, int seconds, int darkSeconds);
// 1024 x 576 at 2 pictures a second, silent: every even picture is noise
// (far larger than a slot once encoded at a high bitrate), every odd one flat.
bool MakeNoiseMovie(const std::string& path, int seconds);

// The helper (or any program) as a child, given the socket on which it
// announces its segment's id as the engine gives it; its standard error stays
// ours so that its diagnostics show in a failing test's output. `env`
// entries are NAME=value added to ours.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
// Exit status of the child, or -1 when it still runs after `limit` (it is then killed).
int WaitExit(pid_t pid, std::chrono::milliseconds limit);

struct Frame {
    float time = 0;
    float position = 0;
    float loaded = 0;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> data;
    bool key() const { return !data.empty() && (data[0] & 1) == 0; }
};

// The engine's side of the segment.
class Reader {
public:
    ~Reader();
    // Attaches the segment that `helper` (started by Spawn) announces.
    bool Open(pid_t helper, std::chrono::milliseconds limit);
    void Close();
    SharedStreamHeader* header() const { return header_; }
    // Waits for the state to leave 0; the state then.
    int WaitState(std::chrono::milliseconds limit);
    // The next frame, copied and released; false when none came in time.
    bool Next(Frame* frame, std::chrono::milliseconds limit);
    // Frames until `pred` holds for one (that one is returned); false on time-out.
    template <typename Pred>
    bool NextWhere(Frame* frame, std::chrono::milliseconds limit, Pred pred)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (!Next(frame, left))
                return false;
            if (pred(*frame))
                return true;
        }
        return false;
    }
    // Writes a request field, then command pending, as the engine does.
    template <typename T>
    void Request(T SharedStreamHeader::*field, T value)
    {
        SharedStream_Store(header_->*field, value);
        SharedStream_Store(header_->commandPending, 1);
    }
    // The engine's stop: time base 0, quit 1, state 0, command pending 1, then detach.
    void Stop();

private:
    SharedStreamHandle* handle_ = nullptr;
    SharedStreamHeader* header_ = nullptr;
};

class Vp8Decoder {
public:
    Vp8Decoder();
    ~Vp8Decoder();
    // Decodes one frame; false on error. The picture size after success,
    // and the mean of its luma when asked for.
    bool Decode(const std::vector<uint8_t>& data, int* width, int* height, double* meanLuma = nullptr);

private:
    void* ctx_;
};

} // namespace helpertest
