// Framesmith as a child process, with this test as the engine's side of the
// segment; every test runs in its own IPC namespace.
#include <cmath>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>

#include "HelperHarness.h"

namespace {

using namespace helpertest;
using namespace std::chrono_literals;

// Long enough that a slow (sanitizer) build under load does not reach the end.
constexpr int kMovieSeconds = 20;
constexpr int kMovieFps = 15;

class Framesmith : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!EnterPrivateIpc())
            GTEST_SKIP() << "no private IPC namespace (needs CAP_SYS_ADMIN)";
        ASSERT_FALSE(dir_.path().empty());
    }

    void TearDown() override
    {
        reader_.Close();
        if (pid_ > 0)
            WaitExit(pid_, 0ms); // kills what still runs
    }

    std::string movie(int width, int height)
    {
        std::string path = dir_.path() + "/clip " + std::to_string(width) + "x" + std::to_string(height) + ".mp4";
        EXPECT_TRUE(MakeMovie(path, width, height, kMovieSeconds, kMovieFps));
        return path;
    }

    // Starts the helper and waits until it runs (state 1).
    void start(const std::vector<std::string>& args, const char* program = FRAMESMITH_PATH)
    {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = Spawn(argv);
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(reader_.Open(5s));
        ASSERT_EQ(reader_.WaitState(15s), 1);
    }

    void startMovie(const std::string& path, int kbps = 2000)
    {
        start({"-M", path, "0.000000", "640", "480", std::to_string(kbps)});
    }

    int exitStatus(std::chrono::milliseconds limit)
    {
        int status = WaitExit(pid_, limit);
        pid_ = -1;
        return status;
    }

    // The first frame after a time-base reset (seek, rate, bitrate).
    bool nextRestart(Frame* f) { return reader_.NextWhere(f, 10s, [](const Frame& x) { return x.time == 0; }); }

    SharedStreamHeader* header() { return reader_.header(); }

    CTempDir dir_;
    Reader reader_;
    pid_t pid_ = -1;
};

TEST_F(Framesmith, MovieStartsWithTheSizesOfTheRequestAndAKeyFrameAtTimeZero)
{
    startMovie(movie(1920, 1080));
    SharedStreamHeader* h = header();
    EXPECT_EQ(SharedStream_Load(h->sourceWidth), 1024); // width limit of movie pictures
    EXPECT_EQ(SharedStream_Load(h->sourceHeight), 576);
    EXPECT_EQ(SharedStream_Load(h->encodeWidth), 640);
    EXPECT_EQ(SharedStream_Load(h->encodeHeight), 360);
    EXPECT_EQ(SharedStream_Load(h->slotCount), 4);
    EXPECT_EQ(SharedStream_Load(h->channelValue), -1);
    EXPECT_NEAR(SharedStream_Load(h->duration), kMovieSeconds, 0.2);

    Frame f;
    ASSERT_TRUE(reader_.Next(&f, 5s));
    EXPECT_TRUE(f.key());
    EXPECT_EQ(f.time, 0.0f);
    EXPECT_EQ(f.width, 640);
    EXPECT_EQ(f.height, 360);
    EXPECT_NE(SharedStream_Load(h->mediaTimeBase), 0u);
    EXPECT_FLOAT_EQ(SharedStream_Load(h->seekTarget), -1.0f);

    Vp8Decoder decoder;
    int w = 0, hgt = 0;
    ASSERT_TRUE(decoder.Decode(f.data, &w, &hgt));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(hgt, 360);
    float lastTime = f.time, lastPosition = f.position;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(reader_.Next(&f, 5s)) << "frame " << i;
        ASSERT_TRUE(decoder.Decode(f.data, &w, &hgt)) << "frame " << i;
        EXPECT_EQ(w, 640);
        EXPECT_GE(f.time, lastTime);
        EXPECT_GE(f.position, lastPosition);
        EXPECT_EQ(f.loaded, float(kMovieSeconds)); // a local file is loaded whole
        lastTime = f.time;
        lastPosition = f.position;
    }
    EXPECT_GT(lastPosition, 0.2f);
}

TEST_F(Framesmith, SeekLandsOnTheTargetClampedToWhatIsLoaded)
{
    startMovie(movie(1920, 1080));
    Frame f;
    ASSERT_TRUE(reader_.Next(&f, 5s));
    uint32_t base = SharedStream_Load(header()->mediaTimeBase);
    std::this_thread::sleep_for(5ms); // so that a new time base differs from the first
    reader_.Request(&SharedStreamHeader::seekTarget, 3.0f);
    ASSERT_TRUE(nextRestart(&f));
    EXPECT_TRUE(f.key());
    EXPECT_NEAR(f.position, 3.0f, 0.3f);
    EXPECT_NE(SharedStream_Load(header()->mediaTimeBase), base);
    EXPECT_FLOAT_EQ(SharedStream_Load(header()->seekTarget), -1.0f);
    ASSERT_TRUE(reader_.Next(&f, 5s));
    EXPECT_GT(f.time, 0.0f);

    // Past the end: the whole seconds of what is loaded.
    reader_.Request(&SharedStreamHeader::seekTarget, 300.0f);
    ASSERT_TRUE(nextRestart(&f));
    EXPECT_TRUE(f.key());
    EXPECT_GE(f.position, float(kMovieSeconds) - 0.2f);
    EXPECT_LE(f.position, SharedStream_Load(header()->duration) + 0.01f);
}

TEST_F(Framesmith, PauseStopsTheFramesAndResumeGoesOn)
{
    startMovie(movie(1920, 1080));
    Frame f;
    ASSERT_TRUE(reader_.Next(&f, 5s));
    reader_.Request(&SharedStreamHeader::pause, 1);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (SharedStream_Load(header()->commandPending) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(SharedStream_Load(header()->commandPending), 0) << "pause not applied";
    // The pictures already in the source's ring (three) and the one being
    // encoded still arrive; then nothing.
    int after = 0;
    while (after < 10 && reader_.Next(&f, 1s))
        ++after;
    EXPECT_LE(after, 4);
    float pausedAt = f.position;
    reader_.Request(&SharedStreamHeader::pause, 0);
    ASSERT_TRUE(reader_.Next(&f, 3s));
    EXPECT_GE(f.position, pausedAt);
    EXPECT_LT(f.position, pausedAt + 0.9f); // went on from where it stopped
}

TEST_F(Framesmith, RateChangesHowFastThePositionMoves)
{
    startMovie(movie(1920, 1080));
    Frame f;
    ASSERT_TRUE(reader_.Next(&f, 5s));
    reader_.Request(&SharedStreamHeader::rate, 2.0f);
    ASSERT_TRUE(nextRestart(&f));
    EXPECT_TRUE(f.key());
    EXPECT_FLOAT_EQ(SharedStream_Load(header()->rate), 0.0f);
    Frame first = f;
    ASSERT_TRUE(reader_.NextWhere(&f, 10s, [](const Frame& x) { return x.time >= 1.0f; }));
    float speed = (f.position - first.position) / (f.time - first.time);
    EXPECT_NEAR(speed, 2.0f, 0.4f);
}

TEST_F(Framesmith, SizeAndBitrateChangesShowInTheSlots)
{
    startMovie(movie(1920, 1080));
    Vp8Decoder decoder;
    Frame f;
    int w = 0, h = 0;
    auto averageSize = [&](int n) {
        size_t total = 0;
        for (int i = 0; i < n; ++i) {
            EXPECT_TRUE(reader_.Next(&f, 5s));
            EXPECT_TRUE(decoder.Decode(f.data, &w, &h));
            total += f.data.size();
        }
        return total / size_t(n);
    };
    ASSERT_TRUE(reader_.Next(&f, 5s));
    ASSERT_TRUE(decoder.Decode(f.data, &w, &h));
    size_t at2000 = averageSize(15);

    SharedStream_Store(header()->requestedHeight, 240);
    reader_.Request(&SharedStreamHeader::requestedWidth, 320);
    ASSERT_TRUE(reader_.NextWhere(&f, 10s, [](const Frame& x) { return x.width == 320; }));
    EXPECT_EQ(f.height, 180);
    EXPECT_TRUE(f.key()); // a new encoder starts with a key frame
    ASSERT_TRUE(decoder.Decode(f.data, &w, &h));
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 180);
    EXPECT_EQ(SharedStream_Load(header()->encodeWidth), 320);
    EXPECT_EQ(SharedStream_Load(header()->encodeHeight), 180);
    EXPECT_EQ(SharedStream_Load(header()->requestedWidth), 0);
    EXPECT_EQ(SharedStream_Load(header()->requestedHeight), 0);

    SharedStream_Store(header()->requestedHeight, 480);
    reader_.Request(&SharedStreamHeader::requestedWidth, 640);
    ASSERT_TRUE(reader_.NextWhere(&f, 10s, [](const Frame& x) { return x.width == 640; }));
    ASSERT_TRUE(decoder.Decode(f.data, &w, &h));
    size_t before = averageSize(15);
    reader_.Request(&SharedStreamHeader::bitrate, 100);
    ASSERT_TRUE(nextRestart(&f));
    EXPECT_TRUE(f.key());
    EXPECT_EQ(SharedStream_Load(header()->bitrate), 0);
    ASSERT_TRUE(decoder.Decode(f.data, &w, &h));
    averageSize(10); // the rate control settles
    size_t at100 = averageSize(15);
    EXPECT_LT(at100 * 3, before) << "2000 kbit/s: " << at2000 << " bytes a frame";
}

TEST_F(Framesmith, IgnoresSizesThatAreNoSizes)
{
    startMovie(movie(1920, 1080));
    Frame f;
    ASSERT_TRUE(reader_.Next(&f, 5s));
    SharedStream_Store(header()->requestedHeight, -5);
    reader_.Request(&SharedStreamHeader::requestedWidth, 100000);
    // The source size is used instead.
    ASSERT_TRUE(reader_.NextWhere(&f, 10s, [](const Frame& x) { return x.width == 1024; }));
    EXPECT_EQ(f.height, 576);
    Vp8Decoder decoder;
    int w = 0, h = 0;
    EXPECT_TRUE(decoder.Decode(f.data, &w, &h));
    EXPECT_EQ(w, 1024);
}

TEST_F(Framesmith, QuitEndsWithStatusOneAndRemovesTheSegment)
{
    startMovie(movie(1920, 1080));
    Frame f;
    ASSERT_TRUE(reader_.Next(&f, 5s));
    reader_.Stop();
    EXPECT_EQ(exitStatus(5s), 1);
    EXPECT_FALSE(SegmentExists());
}

TEST_F(Framesmith, SigtermMarksTheStreamFailedRemovesTheSegmentAndExits15)
{
    startMovie(movie(1920, 1080));
    Frame f;
    ASSERT_TRUE(reader_.Next(&f, 5s));
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (SharedStream_Load(header()->state) != -1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(SharedStream_Load(header()->state), -1);
    EXPECT_EQ(SharedStream_Load(header()->quit), 1);
    reader_.Close(); // the helper removes the segment once the engine has detached
    EXPECT_EQ(exitStatus(5s), 15);
    EXPECT_FALSE(SegmentExists());
}

TEST_F(Framesmith, BadCommandLinesReportFailureAndExitZero)
{
    const std::string clip = movie(320, 240);
    const std::vector<std::vector<std::string>> cases = {
        {"-X", clip, "0.000000", "640", "480", "2000"}, // unknown mode
        {"-M", clip, "0.000000", "640", "480"},         // too few arguments
        {"-M", dir_.path() + "/missing.mp4", "0.000000", "640", "480", "2000"},
        {"-TV", "7", "0", "640", "480", "2000"},        // no such device
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1] + " (" + std::to_string(args.size()) + " arguments)");
        std::vector<std::string> argv{FRAMESMITH_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = Spawn(argv);
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(reader_.Open(5s));
        EXPECT_EQ(reader_.WaitState(5s), -1);
        EXPECT_EQ(SharedStream_Load(header()->quit), 1);
        reader_.Close();
        EXPECT_EQ(exitStatus(5s), 0);
        EXPECT_FALSE(SegmentExists());
    }
}

TEST_F(Framesmith, CaptureDeviceGives640x480FramesWithDurationZero)
{
    start({"-TV", "0", "11", "1920", "1080", "2000"}, FRAMESMITH_FAKEDEVICE_PATH);
    SharedStreamHeader* h = header();
    EXPECT_EQ(SharedStream_Load(h->sourceWidth), 640);
    EXPECT_EQ(SharedStream_Load(h->sourceHeight), 480);
    EXPECT_EQ(SharedStream_Load(h->encodeWidth), 640); // a larger request encodes the source size
    EXPECT_EQ(SharedStream_Load(h->encodeHeight), 480);
    EXPECT_EQ(SharedStream_Load(h->duration), 0.0f);
    Vp8Decoder decoder;
    Frame f;
    int w = 0, hgt = 0;
    ASSERT_TRUE(reader_.Next(&f, 5s));
    EXPECT_TRUE(f.key());
    EXPECT_EQ(f.time, 0.0f);
    for (int i = 0; i < 5; ++i) {
        if (i) {
            ASSERT_TRUE(reader_.Next(&f, 5s));
        }
        EXPECT_EQ(f.width, 640);
        EXPECT_EQ(f.height, 480);
        EXPECT_EQ(f.position, 0.0f);
        EXPECT_EQ(f.loaded, 0.0f);
        ASSERT_TRUE(decoder.Decode(f.data, &w, &hgt));
        EXPECT_EQ(w, 640);
        EXPECT_EQ(hgt, 480);
    }
    EXPECT_GT(f.time, 0.0f);
    reader_.Stop();
    EXPECT_EQ(exitStatus(5s), 1);
    EXPECT_FALSE(SegmentExists());
}

} // namespace
