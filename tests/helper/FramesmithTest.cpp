// Framesmith as a child process, with this test as the engine's side of the
// segment; every test runs in its own IPC namespace.
#include <cmath>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <thread>

#include "FramesmithFixture.h"
#include "support/TestMedia.h"

namespace {

using namespace helpertest;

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

TEST_F(Framesmith, AMovieWhoseDataEndsEarlyEndsWhereItsPicturesStop)
{
    // The header claims the whole length; the data stops after 4 seconds.
    std::string clip = dir_.path() + "/cut.mp4";
    ASSERT_TRUE(Support_MakeCutMovie(clip, 320, 240, kMovieSeconds, kMovieFps, 4.0));
    startMovie(clip);
    EXPECT_NEAR(SharedStream_Load(header()->duration), kMovieSeconds, 0.2);
    Frame f;
    ASSERT_TRUE(reader_.NextWhere(&f, 20s, [](const Frame& x) { return x.position >= 3.5f; }));
    while (reader_.Next(&f, 3s)) {
    }
    EXPECT_NEAR(f.position, 4.0f, 0.2f) << "the last frame's position";
}

TEST_F(Framesmith, PauseStopsTheFramesAndResumeGoesOn)
{
    startMovie(movie(1920, 1080));
    Frame f;
    ASSERT_TRUE(reader_.Next(&f, 5s));
    reader_.Request(&SharedStreamHeader::pause, 1);
    ASSERT_TRUE(waitHeader([](SharedStreamHeader& h) { return SharedStream_Load(h.commandPending) == 0; }))
        << "pause not applied";
    // What was on its way still arrives: the encoded frames not read yet
    // (three slots), the pictures in the source's ring (three), the movie's
    // last rendered one and one being rendered. Then nothing, however slowly
    // those came (sanitizer builds).
    int after = 0;
    while (after < 16 && reader_.Next(&f, 2s))
        ++after;
    EXPECT_LE(after, 8);
    float pausedAt = f.position;
    // Two more seconds without a frame: a clock that ran on during the pause
    // would show in the position after the resume.
    EXPECT_FALSE(reader_.Next(&f, 2s)) << "a frame during the pause";
    reader_.Request(&SharedStreamHeader::pause, 0);
    ASSERT_TRUE(reader_.Next(&f, 10s));
    EXPECT_GE(f.position, pausedAt);
    EXPECT_LT(f.position, pausedAt + 1.5f); // went on from where it stopped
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

TEST_F(Framesmith, ASeekWhileAnotherIsUnderWayIsAppliedAfterIt)
{
    startMovie(movie(1920, 1080));
    Frame f;
    ASSERT_TRUE(reader_.Next(&f, 5s));
    reader_.Request(&SharedStreamHeader::seekTarget, 3.0f);
    waitHeader([](SharedStreamHeader& h) { return SharedStream_Load(h.seekTarget) < 0; });
    reader_.Request(&SharedStreamHeader::seekTarget, 12.0f); // likely before the first seek's picture
    ASSERT_TRUE(reader_.NextWhere(&f, 10s, [](const Frame& x) { return x.time == 0 && x.position > 11; }));
    EXPECT_NEAR(f.position, 12.0f, 0.3f);
    EXPECT_FLOAT_EQ(SharedStream_Load(header()->seekTarget), -1.0f);
}

TEST_F(Framesmith, QuitEndsWithStatusOneAndRemovesTheSegment)
{
    startMovie(movie(1920, 1080));
    Frame f;
    ASSERT_TRUE(reader_.Next(&f, 5s));
    reader_.Stop();
    EXPECT_EQ(exitStatus(15s), 1);
    EXPECT_FALSE(SegmentExists());
}

TEST_F(Framesmith, SigtermRightAfterTheQuitRequestDecidesTheExitStatus)
{
    // The engine's stop: the quit handshake, then SIGTERM at once.
    startMovie(movie(640, 480));
    Frame f;
    ASSERT_TRUE(reader_.Next(&f, 5s));
    reader_.Stop();
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    EXPECT_EQ(exitStatus(15s), 15);
    EXPECT_FALSE(SegmentExists());
}

TEST_F(Framesmith, SigtermMarksTheStreamFailedRemovesTheSegmentAndExits15)
{
    startMovie(movie(1920, 1080));
    Frame f;
    ASSERT_TRUE(reader_.Next(&f, 5s));
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    waitHeader([](SharedStreamHeader& h) { return SharedStream_Load(h.state) == -1; }, 3s);
    EXPECT_EQ(SharedStream_Load(header()->state), -1);
    EXPECT_EQ(SharedStream_Load(header()->quit), 1);
    reader_.Close(); // the helper removes the segment once the engine has detached
    EXPECT_EQ(exitStatus(15s), 15);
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
        ASSERT_TRUE(reader_.Open(pid_, 5s));
        EXPECT_EQ(reader_.WaitState(5s), -1);
        EXPECT_EQ(SharedStream_Load(header()->quit), 1);
        reader_.Close();
        EXPECT_EQ(exitStatus(5s), 0);
        EXPECT_FALSE(SegmentExists());
    }
}

TEST_F(Framesmith, AnotherUsersSegmentOnTheOldKeyIsLeftAloneAndStopsNothing)
{
    constexpr key_t kOldKey = 20120326;
    int id = shmget(kOldKey, SHARED_STREAM_SIZE, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    ds.shm_perm.uid = 65534;
    ASSERT_EQ(shmctl(id, IPC_SET, &ds), 0);
    auto* words = static_cast<uint32_t*>(shmat(id, nullptr, 0));
    ASSERT_NE(words, reinterpret_cast<uint32_t*>(-1));
    words[12] = 0x5A5A5A5A; // the state field of whoever owns it

    startMovie(movie(320, 240));
    Frame f;
    ASSERT_TRUE(reader_.Next(&f, 5s));
    EXPECT_NE(reinterpret_cast<uint32_t*>(header()), words);
    reader_.Stop();
    EXPECT_EQ(exitStatus(15s), 1);
    EXPECT_FALSE(SegmentExists());
    EXPECT_EQ(words[12], 0x5A5A5A5Au);
    EXPECT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    shmdt(words);
    shmctl(id, IPC_RMID, nullptr);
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

TEST_F(Framesmith, ACaptureDeviceThatStartsFailingIsReportedAndTheHelperStops)
{
    for (const char* failure : {"unplugged", "errors"}) {
        SCOPED_TRACE(failure);
        start({"-TV", "0", "0", "640", "480", "2000"}, FRAMESMITH_FAKEDEVICE_PATH,
              {"FAKE_CAMERA_FAIL_AFTER=15", std::string("FAKE_CAMERA_FAILURE=") + failure});
        Frame f;
        ASSERT_TRUE(reader_.Next(&f, 5s));
        // The engine learns of it the way it learns of every failure.
        ASSERT_TRUE(waitHeader([](SharedStreamHeader& h) { return SharedStream_Load(h.state) == -1; }, 15s));
        EXPECT_EQ(SharedStream_Load(header()->quit), 1);
        // While it waits for the engine to detach it uses no CPU to speak of.
        const double cpu = Support_CpuSeconds(pid_);
        const auto since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - since < 1s)
            std::this_thread::sleep_for(50ms);
        const double used = Support_CpuSeconds(pid_) - cpu;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
        EXPECT_LT(used, 0.2 * wall) << used << " s of CPU in " << wall << " s";
        reader_.Close();
        EXPECT_EQ(exitStatus(15s), 0);
        EXPECT_FALSE(SegmentExists());
    }
}

TEST_F(Framesmith, ASecondHelperLeavesTheFirstStreamIntact)
{
    startMovie(movie(320, 240));
    Frame f;
    ASSERT_TRUE(reader_.Next(&f, 5s));
    // Another server of the same user starts its own helper meanwhile.
    pid_t second = Spawn({FRAMESMITH_PATH, "-M", movie(640, 480), "0.000000", "160", "120", "500"});
    ASSERT_GT(second, 0);
    Reader other;
    ASSERT_TRUE(other.Open(second, 5s));
    ASSERT_EQ(other.WaitState(15s), 1);
    Frame g;
    ASSERT_TRUE(other.Next(&g, 5s));
    EXPECT_EQ(g.width, 160);
    EXPECT_EQ(SharedStream_Load(header()->state), 1);
    float last = f.time;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(reader_.Next(&f, 5s));
        EXPECT_EQ(f.width, 320);
        EXPECT_EQ(f.height, 240);
        EXPECT_GE(f.time, last);
        last = f.time;
    }
    // The second one's end ends only its own stream.
    other.Stop();
    EXPECT_EQ(WaitExit(second, 15s), 1);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(reader_.Next(&f, 5s));
        EXPECT_EQ(f.width, 320);
    }
    EXPECT_EQ(SharedStream_Load(header()->state), 1);
    EXPECT_EQ(SharedStream_Load(header()->quit), 0);
    reader_.Stop();
    EXPECT_EQ(exitStatus(15s), 1);
}

} // namespace
