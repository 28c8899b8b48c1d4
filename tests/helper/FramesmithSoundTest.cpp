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

// Normalised autocorrelation of the sound's loudness (10 ms steps) at a lag
// in seconds: near 1 when the sound repeats itself after `lag`, near -1 when
// its beeps and pauses have changed places.
double loudnessCorrelation(const std::vector<int16_t>& s, double lag)
{
    constexpr size_t kStep = kRate / 100;
    std::vector<double> level;
    for (size_t at = 0; at + kStep <= s.size(); at += kStep) {
        double sum = 0;
        for (size_t i = at; i < at + kStep; ++i)
            sum += std::abs(double(s[i]));
        level.push_back(sum / kStep);
    }
    double mean = 0;
    for (double v : level)
        mean += v;
    mean /= double(level.size());
    const size_t shift = size_t(std::lround(lag * 100));
    double product = 0, energy = 0;
    for (size_t i = 0; i < level.size(); ++i) {
        energy += (level[i] - mean) * (level[i] - mean);
        if (i + shift < level.size())
            product += (level[i] - mean) * (level[i + shift] - mean);
    }
    return energy > 0 && shift < level.size() ? product / energy * double(level.size()) / double(level.size() - shift)
                                              : 0;
}

// A private PulseAudio whose output's monitor is recorded, and Framesmith
// playing a movie into it.
class FramesmithSound : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!EnterPrivateIpc())
            GTEST_SKIP() << "no private IPC namespace (needs CAP_SYS_ADMIN)";
        if (!pulse_.Start())
            GTEST_SKIP() << "no PulseAudio server could be started";
        ASSERT_TRUE(rec_.Start());
    }

    void TearDown() override
    {
        if (pid_ > 0)
            WaitExit(pid_, 0ms); // kills what still runs
    }

    void play(const std::string& clip)
    {
        pid_ = Spawn({FRAMESMITH_PATH, "-M", clip, "0.000000", "320", "240", "500"});
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(reader_.Open(pid_, 5s));
        ASSERT_EQ(reader_.WaitState(15s), 1);
    }

    void stop()
    {
        reader_.Stop();
        EXPECT_EQ(WaitExit(pid_, 15s), 1);
        pid_ = -1;
    }

    // Waits until the tone sounds (the output runs about a second after the
    // start; far later on a loaded machine), then records `samples` more.
    std::vector<int16_t> recordTone(size_t samples)
    {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (peak(rec_.Read(kRate / 10, 1s)) > 1000)
                return rec_.Read(samples, std::chrono::milliseconds(5000 + samples * 2000 / kRate));
        }
        return {};
    }

    CPulseServer pulse_;
    CTempDir dir_;
    Recorder rec_;
    Reader reader_;
    pid_t pid_ = -1;
};

TEST_F(FramesmithSound, MovieSoundPlaysToTheOutputAndStopsWithThePause)
{
    std::string clip = dir_ / "tone.mp4";
    ASSERT_TRUE(MakeMovie(clip, 320, 240, 60, 15)); // 440 Hz tone; long enough for a slow start
    play(clip);
    std::vector<int16_t> tone = recordTone(kRate / 2);
    ASSERT_EQ(tone.size(), size_t(kRate / 2)) << "no sound reached the monitor";
    EXPECT_GT(peak(tone), 1000);
    EXPECT_NEAR(frequency(tone), 440.0, 20.0);

    reader_.Request(&SharedStreamHeader::pause, 1);
    bool silent = false;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!silent && std::chrono::steady_clock::now() < deadline)
        silent = peak(rec_.Read(kRate / 10, 1s)) < 50;
    EXPECT_TRUE(silent) << "the sound went on during the pause";
    stop();
}

TEST_F(FramesmithSound, AtOtherRatesTheSoundKeepsPaceWithTheMovieAndItsPitch)
{
    // A 440 Hz beep in the first half of every second.
    std::string clip = dir_ / "beeps.mp4";
    std::string out;
    ASSERT_EQ(Support_Run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "testsrc2=size=320x240:rate=15", "-f", "lavfi", "-i",
                           "aevalsrc='if(lt(mod(t,1),0.5),0.5*sin(2*PI*440*t),0)':s=48000", "-t", "90", "-c:v",
                           "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", clip},
                          &out, 60000),
              0)
        << out;
    play(clip);
    ASSERT_EQ(recordTone(kRate).size(), size_t(kRate)) << "no sound at rate 1";

    struct Case {
        float rate;
        double seconds; // recorded
    };
    for (Case c : {Case{2.0f, 3.0}, Case{0.5f, 8.0}}) {
        SCOPED_TRACE(c.rate);
        reader_.Request(&SharedStreamHeader::rate, c.rate);
        Frame f;
        ASSERT_TRUE(reader_.NextWhere(&f, 10s, [](const Frame& x) { return x.time == 0; }));
        rec_.Read(kRate / 2, 2s); // what was on its way at the old rate
        // A beep and its pause take 1 / rate seconds. A loaded machine can
        // leave gaps in what the sound server plays, which blur the rhythm
        // of one recording: up to three are taken, and one must show it.
        const double period = 1.0 / c.rate;
        double pitch = 0, repeats = 0, alternates = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::vector<int16_t> sound = recordTone(size_t(c.seconds * kRate));
            ASSERT_EQ(sound.size(), size_t(c.seconds * kRate)) << "no sound at this rate";
            pitch = frequency(sound);
            repeats = loudnessCorrelation(sound, period);
            alternates = loudnessCorrelation(sound, period / 2);
            if (std::abs(pitch - 440.0) <= 20.0 && repeats > 0.5 && alternates < -0.3)
                break;
        }
        EXPECT_NEAR(pitch, 440.0, 20.0) << "the pitch changed";
        EXPECT_GT(repeats, 0.5);
        EXPECT_LT(alternates, -0.3);
    }
    stop();
}

} // namespace
