// The movie's sound goes to the system output, where the engine's audio
// capture takes it from the output's monitor: here a private PulseAudio's.
#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "HelperHarness.h"
#include "support/PulseServer.h"

namespace {

using namespace helpertest;
using namespace std::chrono_literals;

constexpr int kRate = 48000;

// Records the monitor as 16-bit mono samples.
class Recorder {
public:
    bool Start()
    {
        if (pipe2(fds_, O_CLOEXEC) != 0)
            return false;
        SpawnOptions o;
        o.stdoutFd = fds_[1];
        pid_ = Support_Spawn({"parec", "-d", CPulseServer::MonitorSource(), "--raw", "--format=s16le",
                              "--rate=48000", "--channels=1", "--latency-msec=20"},
                             o);
        close(fds_[1]);
        return pid_ > 0;
    }
    ~Recorder()
    {
        if (pid_ > 0)
            Support_Stop(pid_, 500);
        close(fds_[0]);
    }
    // The next `count` samples, or fewer at the deadline.
    std::vector<int16_t> Read(size_t count, std::chrono::milliseconds limit)
    {
        std::vector<int16_t> out;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds_[0], POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int16_t buf[2048];
            size_t want = std::min(count - out.size(), std::size(buf));
            ssize_t n = read(fds_[0], buf, want * 2);
            if (n <= 0)
                break;
            out.insert(out.end(), buf, buf + n / 2);
        }
        return out;
    }

private:
    int fds_[2] = {-1, -1};
    pid_t pid_ = -1;
};

int peak(const std::vector<int16_t>& s)
{
    int p = 0;
    for (int16_t v : s)
        p = std::max(p, std::abs(int(v)));
    return p;
}

// From the median distance of upward zero crossings, so that a gap in the
// sound (a slow machine) does not count.
double frequency(const std::vector<int16_t>& s)
{
    std::vector<size_t> periods;
    size_t last = 0;
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (last)
                periods.push_back(i - last);
            last = i;
        }
    }
    if (periods.empty())
        return 0;
    std::nth_element(periods.begin(), periods.begin() + long(periods.size() / 2), periods.end());
    return double(kRate) / double(periods[periods.size() / 2]);
}

TEST(FramesmithSound, MovieSoundPlaysToTheOutputAndStopsWithThePause)
{
    if (!EnterPrivateIpc())
        GTEST_SKIP() << "no private IPC namespace (needs CAP_SYS_ADMIN)";
    CPulseServer pulse;
    if (!pulse.Start())
        GTEST_SKIP() << "no PulseAudio server could be started";
    CTempDir dir;
    std::string clip = dir / "tone.mp4";
    ASSERT_TRUE(MakeMovie(clip, 320, 240, 60, 15)); // 440 Hz tone; long enough for a slow start
    Recorder rec;
    ASSERT_TRUE(rec.Start());
    pid_t pid = Spawn({FRAMESMITH_PATH, "-M", clip, "0.000000", "320", "240", "500"});
    ASSERT_GT(pid, 0);
    Reader reader;
    ASSERT_TRUE(reader.Open(5s));
    ASSERT_EQ(reader.WaitState(15s), 1);

    // The tone arrives once the output runs (about a second after start;
    // far longer on a loaded machine).
    std::vector<int16_t> tone;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<int16_t> chunk = rec.Read(kRate / 10, 1s);
        if (peak(chunk) > 1000) {
            tone = rec.Read(kRate / 2, 10s);
            break;
        }
    }
    ASSERT_EQ(tone.size(), size_t(kRate / 2)) << "no sound reached the monitor";
    EXPECT_GT(peak(tone), 1000);
    EXPECT_NEAR(frequency(tone), 440.0, 20.0);

    reader.Request(&SharedStreamHeader::pause, 1);
    bool silent = false;
    deadline = std::chrono::steady_clock::now() + 15s;
    while (!silent && std::chrono::steady_clock::now() < deadline)
        silent = peak(rec.Read(kRate / 10, 1s)) < 50;
    EXPECT_TRUE(silent) << "the sound went on during the pause";

    reader.Stop();
    EXPECT_EQ(WaitExit(pid, 15s), 1);
}

} // namespace
