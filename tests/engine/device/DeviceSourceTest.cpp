// The helper launch and the device capture source against the real
// Framesmith (movies and the fake V4L2 camera) and a stand-in that reports
// how it was started or serves chosen frame slots. Each test runs in its own
// IPC namespace, so it sees only the segments it made.
#include <cerrno>
#include <chrono>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "DlgStreamer.h"
#include "PoCaptureSource_Device.h"
#include "PoFramesmith.h"
#include "PoMediaPath.h"
#include "SharedStream.h"
#include "support/SharedSegments.h"
#include "support/Subprocess.h"
#include "support/TempPreferences.h"
#include "support/TestMedia.h"
#include "support/WaitFor.h"

namespace {

// Widens each char by itself, which matches UTF-16 only for ASCII. No terminating zero is added,
// so callers pass size() as the length.
std::vector<uint16_t> units(const std::string& ascii)
{
    return std::vector<uint16_t>(ascii.begin(), ascii.end());
}

// Skips argv[0], the program path, and relies on the null pointer that ends argv. A null command
// gives an empty list, so the comparison fails instead of crashing the test.
std::vector<std::string> argsOf(const FRAMESMITH_COMMAND* command)
{
    std::vector<std::string> out;
    for (int i = 1; command && command->argv[i]; ++i)
        out.emplace_back(command->argv[i]);
    return out;
}

// What a link (a descriptor's among them) names, or empty.
std::string linkOf(const std::string& path)
{
    char target[PATH_MAX] = {};
    return readlink(path.c_str(), target, sizeof target - 1) > 0 ? target : "";
}

std::string canonical(const std::string& path)
{
    char out[PATH_MAX];
    return realpath(path.c_str(), out) ? out : path;
}

size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The probe's lines of the descriptor its environment names for the
// segment's id, which must be a socket.
std::string idSocketLines(const std::string& report)
{
    size_t at = report.find("\nid fd ");
    if (at == std::string::npos)
        return "no id fd";
    at += 7;
    const std::string fd = report.substr(at, report.find('\n', at) - at);
    return "\nfd " + fd + "\nlink " + fd + " socket:[";
}

// Whether a segment of this user is left.
bool segmentExists()
{
    return Support_UserHasSegments(geteuid());
}

// The segment key of earlier versions, which anybody could take first.
constexpr key_t kOldKey = 20120326;

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class HelperLaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The new namespace holds for this thread and for the threads and children it starts
        // later, so it has to come before a launch for helper and test to meet at the same key. A
        // skip here leaves out the test body, but TearDown still runs.
        if (unshare(CLONE_NEWIPC) != 0)
            GTEST_SKIP() << "no private IPC namespace (needs CAP_SYS_ADMIN)";
        folder_ = dir_ / "Movies";
        mkdir(folder_.c_str(), 0700);
        const char* folders[] = {folder_.c_str()};
        // With one folder set, index 0 is the one a movie request can name.
        PoMediaPath_SetFolders(folders, 1);
    }

    void TearDown() override
    {
        KillFramesmith();
        helperEnded();
        Framesmith_SetProgramPath(nullptr);
        unsetenv("FAKE_HELPER_MODE");
        unsetenv("FAKE_HELPER_OUT");
    }

    // A stream request as the dispatcher hands it to the source.
    static _PO_STREAM request(int channel, int index, const std::string& path = {})
    {
        _PO_STREAM s;
        // Zeroing also supplies the terminator behind the path, because the loop below copies only
        // the characters.
        memset(&s, 0, sizeof s);
        s.channel = channel;
        s.index = index;
        for (size_t i = 0; i < path.size(); ++i)
            s.path[i] = static_cast<uint16_t>(path[i]);
        if (channel == PO_CHANNEL_MOVIE)
            s.pathLength = static_cast<uint32_t>(2 * (path.size() + 1));
        else
            s.channelNumber = 11;
        return s;
    }

    // The mode travels to the fake through the inherited environment, so this has to be called
    // before the launch.
    void useFake(const char* mode)
    {
        setenv("FAKE_HELPER_MODE", mode, 1);
        Framesmith_SetProgramPath(FAKE_FRAMESMITH_PATH);
    }

    // Waits for the pid to read 0 and sends the helper nothing, so it suits helpers that leave on
    // their own. The exit status is meaningful only after this.
    bool helperEnded(int timeoutMs = 20000)
    {
        return Support_WaitFor([] { return Framesmith_Pid(nullptr) == 0; }, timeoutMs);
    }

    CTempPreferences prefs_;
    CTempDir dir_;
    std::string folder_;
};

TEST_F(HelperLaunch, ArgumentsAreWrittenInTheCLocaleWhateverTheProcessUses)
{
    ASSERT_TRUE(Support_MakeLocale(dir_.path(), "de_DE.UTF-8"));
    setenv("LOCPATH", dir_.path().c_str(), 1);
    ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    char probe[32];
    snprintf(probe, sizeof probe, "%f", 12.5);
    EXPECT_STREQ(probe, "12,500000"); // the locale is in force

    mkdir((folder_ + "/Film").c_str(), 0700);
    std::ofstream(folder_ + "/Film/a b.mov") << "x";
    std::vector<uint16_t> sub = units("\\Film\\a b.mov");
    FRAMESMITH_COMMAND* movie = MakeMovieCommand(0, sub.data(), int(sub.size()), 12.5f, 640, 480, 2000);
    ASSERT_NE(movie, nullptr);
    ASSERT_GE(movie->fd, 3);
    const std::string fdPath = "/proc/self/fd/" + std::to_string(movie->fd);
    EXPECT_EQ(argsOf(movie), (std::vector<std::string>{"-M", fdPath, "12.500000", "640", "480", "2000"}));
    EXPECT_EQ(linkOf(fdPath), canonical(folder_ + "/Film/a b.mov"));
    FreeFramesmithCommand(movie);

    FRAMESMITH_COMMAND* device = MakeChannelCommand(FRAMESMITH_KIND_CAPTURE, 1, 11, 640, 480, 2000);
    EXPECT_EQ(argsOf(device), (std::vector<std::string>{"-TV", "1", "11", "640", "480", "2000"}));
    FreeFramesmithCommand(device);
    setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");

    EXPECT_EQ(MakeChannelCommand(2, 1, 11, 640, 480, 2000), nullptr);
    const char* three[] = {folder_.c_str(), folder_.c_str(), folder_.c_str()};
    PoMediaPath_SetFolders(three, 3);
    EXPECT_EQ(MakeMovieCommand(5, sub.data(), int(sub.size()), 0, 640, 480, 2000), nullptr);
    EXPECT_EQ(MakeMovieCommand(0, nullptr, 0, 0, 640, 480, 2000), nullptr);
}

TEST_F(HelperLaunch, TheHelperStartsCleanAndEndsWithUs)
{
    useFake("probe");
    std::string report = dir_ / "report";
    setenv("FAKE_HELPER_OUT", report.c_str(), 1);
    // What the server holds that a helper must not get: a descriptor without
    // close-on-exec, an ignored signal and a blocked one.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldPipe{};
    sigaction(SIGPIPE, &ignore, &oldPipe);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);

    ASSERT_EQ(LaunchFramesmith(MakeChannelCommand(FRAMESMITH_KIND_CAPTURE, 2, 11, 320, 240, 1500)), 0);
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ASSERT_TRUE(Support_WaitFor([&] { return access(report.c_str(), F_OK) == 0; }, 20000));
    ASSERT_TRUE(helperEnded());
    close(leaked);
    sigaction(SIGPIPE, &oldPipe, nullptr);

    std::string text = readFile(report);
    EXPECT_NE(text.find("arg " FAKE_FRAMESMITH_PATH "\narg -TV\narg 2\narg 11\narg 320\narg 240\narg 1500\n"),
              std::string::npos)
        << text;
    // Beside the standard three only the socket for the segment's id, which
    // the environment names.
    EXPECT_NE(text.find("fd 0\nfd 1\nfd 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find(idSocketLines(text)), std::string::npos) << text;
    EXPECT_EQ(countOf(text, "\nfd "), 4u) << text;
    EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
    EXPECT_NE(text.find("SigIgn:\t0000000000000000"), std::string::npos) << text;
    EXPECT_NE(text.find("pdeathsig 15"), std::string::npos) << text;
    EXPECT_NE(text.find("stdin /dev/null"), std::string::npos) << text;
    EXPECT_TRUE(WIFEXITED(Framesmith_LastExitStatus()));
}

TEST_F(HelperLaunch, TheMovieIsHandedOverOpenWhateverIsSwappedInTheFolderMeanwhile)
{
    useFake("probe");
    std::string report = dir_ / "report";
    setenv("FAKE_HELPER_OUT", report.c_str(), 1);
    const std::string outside = dir_ / "Outside";
    mkdir((folder_ + "/Film").c_str(), 0700);
    mkdir(outside.c_str(), 0700);
    std::ofstream(folder_ + "/Film/a b.mov") << "inside";
    std::ofstream(outside + "/a b.mov") << "outside";
    std::vector<uint16_t> sub = units("\\Film\\a b.mov");
    FRAMESMITH_COMMAND* movie = MakeMovieCommand(0, sub.data(), int(sub.size()), 0, 320, 240, 1500);
    ASSERT_NE(movie, nullptr);
    const std::string fd = std::to_string(movie->fd);
    // Film is swapped for a link out before the helper starts.
    ASSERT_EQ(rename((folder_ + "/Film").c_str(), (folder_ + "/Film.old").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (folder_ + "/Film").c_str()), 0);
    ASSERT_EQ(LaunchFramesmith(movie), 0);
    ASSERT_TRUE(Support_WaitFor([&] { return access(report.c_str(), F_OK) == 0; }, 20000));
    ASSERT_TRUE(helperEnded());

    std::string text = readFile(report);
    EXPECT_NE(text.find("arg -M\narg /proc/self/fd/" + fd + "\narg 0.000000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("fd 0\nfd 1\nfd 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nfd " + fd + "\nlink " + fd + " " + canonical(folder_) + "/Film.old/a b.mov\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(idSocketLines(text)), std::string::npos) << text;
    EXPECT_EQ(countOf(text, "\nfd "), 5u) << text; // the standard three, the movie, the socket
}

TEST_F(HelperLaunch, KillEndsTheStreamingHelperWithStatus15AndRemovesTheSegment)
{
    std::string movie = folder_ + "/clip.mp4";
    ASSERT_TRUE(Support_MakeMovie(movie, 320, 240, 30, 15, false));
    Framesmith_SetProgramPath(FRAMESMITH_PATH);
    std::vector<uint16_t> sub = units("\\clip.mp4");
    ASSERT_EQ(LaunchFramesmith(MakeMovieCommand(0, sub.data(), int(sub.size()), 0, 320, 240, 500)), 0);
    ASSERT_TRUE(Support_WaitFor([] { return Framesmith_Pid(nullptr) > 0 && segmentExists(); }, 20000));
    KillFramesmith();
    ASSERT_TRUE(helperEnded());
    int status = Framesmith_LastExitStatus();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 15);
    EXPECT_FALSE(segmentExists());
    KillFramesmith(); // nothing left to do
    EXPECT_EQ(Framesmith_LastExitStatus(), status);
}

TEST_F(HelperLaunch, ALaunchCalledOffBeforeItStartsStartsNothing)
{
    useFake("probe");
    std::string report = dir_ / "report";
    setenv("FAKE_HELPER_OUT", report.c_str(), 1);
    // The launch reports success before the helper has to be up, which leaves room for the kill to
    // overtake it.
    ASSERT_EQ(LaunchFramesmith(MakeChannelCommand(FRAMESMITH_KIND_CAPTURE, 0, 0, 320, 240, 100)), 0);
    KillFramesmith();
    // Starts at 1 so that the 0 below shows the call really wrote it.
    int starting = 1;
    EXPECT_EQ(Framesmith_Pid(&starting), 0);
    EXPECT_EQ(starting, 0);
    // A later launch runs; the one called off never wrote its report.
    std::string second = dir_ / "second";
    setenv("FAKE_HELPER_OUT", second.c_str(), 1);
    ASSERT_EQ(LaunchFramesmith(MakeChannelCommand(FRAMESMITH_KIND_CAPTURE, 0, 0, 320, 240, 100)), 0);
    ASSERT_TRUE(Support_WaitFor([&] { return access(second.c_str(), F_OK) == 0; }, 20000));
    ASSERT_TRUE(helperEnded());
    // Checked last: a stray first helper has had the whole run of the second one to write its
    // report.
    EXPECT_NE(access(report.c_str(), F_OK), 0);
}

// The fake fills four slots before it reports ready, so the source meets a fixed set of good and
// bad frames without any timing involved.
TEST_F(HelperLaunch, BadSlotsAreSkippedAndGoodOnesCopiedOut)
{
    useFake("slots");
    CPoCaptureSourceDevice source;
    _PO_STREAM s = request(PO_CHANNEL_CAMERA_TV, 0);
    ASSERT_EQ(source.Init(&s, 640, 480), 1);
    // The size comes from the helper's header, not from the 640 x 480 asked for, and the source
    // value is the duration of 99 stored there.
    EXPECT_EQ(source.m_screenRect.width, 320.0f);
    EXPECT_EQ(source.m_screenRect.height, 240.0f);
    EXPECT_EQ(source.m_clientWidth, 320);
    EXPECT_EQ(source.m_sourceValue, 99.0f);

    // Slot 0 claims more than a slot holds, slot 2 has no width, slot 3 a
    // time that is no number: only slot 1 comes out.
    std::vector<std::vector<uint8_t>> frames;
    // Runs more often than there are slots, because a null can mean a skipped slot as well as
    // nothing new.
    for (int i = 0; i < 8; ++i) {
        auto* slot = static_cast<SharedFrameSlot*>(source.CaptureScreen(nullptr, nullptr));
        if (!slot)
            continue;
        // The bytes are copied before ReleaseScreen, which gives the slot back for reuse.
        frames.emplace_back(slot->data, slot->data + slot->length);
        source.ReleaseScreen();
    }
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], std::vector<uint8_t>(10, 1));
    // Bad slots count as read too; otherwise the reader would stay at slot 0 and never reach the
    // good frame.
    EXPECT_EQ(SharedStream_Load(source.Header()->framesRead), 4);
    float time = -1, position = -1;
    source.GetTimeInfo(&time, &position);
    // Time and position are those of slot 1 (0.5 and 1), so the rejected slots 2 and 3 did not
    // overwrite them.
    EXPECT_EQ(time, 0.5f);
    EXPECT_EQ(position, 1.0f);

    // A counter that claims more frames than there are slots is not followed.
    SharedStream_Store(source.Header()->framesWritten, 1000);
    EXPECT_EQ(source.CaptureScreen(nullptr, nullptr), nullptr);
    // With 4 read and 1000 written, 996 frames would be pending in four slots. The reader drops
    // them by moving its own counter to 1000.
    EXPECT_EQ(SharedStream_Load(source.Header()->framesRead), 1000);
    source.Release();
    EXPECT_EQ(source.Header(), nullptr);
    // No kill is sent: the fake has to see the quit field, and serve then returns 1.
    ASSERT_TRUE(helperEnded());
    EXPECT_EQ(WEXITSTATUS(Framesmith_LastExitStatus()), 1); // it saw the quit request
}

// Sends one control per row and checks the one header field it should reach, including rows where
// that field must stay untouched.
TEST_F(HelperLaunch, ControlsBecomeHeaderFieldsWithCommandPendingLast)
{
    struct Case {
        int channel;
        int type;
        float value;
        // Exactly one of the two member pointers is set in a row. The expected value is a double
        // because that holds both an int32 and a float exactly.
        int32_t SharedStreamHeader::*intField;
        float SharedStreamHeader::*floatField;
        double expected;
    };
    // Fractions are cut, so 750.9 becomes 750, and 1e30, which no int32 can hold, becomes 0. The
    // expected 5 (movie, type 6) and 9 (camera, type 2) are the values stored beforehand, so those
    // controls must leave the field alone.
    const Case cases[] = {
        {PO_CHANNEL_MOVIE, 0, 42.5f, nullptr, &SharedStreamHeader::seekTarget, 42.5},
        {PO_CHANNEL_MOVIE, 1, 0, &SharedStreamHeader::requestedWidth, nullptr, 320},
        {PO_CHANNEL_MOVIE, 2, 0, &SharedStreamHeader::pause, nullptr, 1},
        {PO_CHANNEL_MOVIE, 3, 0, &SharedStreamHeader::pause, nullptr, 0},
        {PO_CHANNEL_MOVIE, 4, 1.5f, nullptr, &SharedStreamHeader::rate, 1.5},
        {PO_CHANNEL_MOVIE, 5, 750.9f, &SharedStreamHeader::bitrate, nullptr, 750},
        {PO_CHANNEL_MOVIE, 6, 3, &SharedStreamHeader::channelValue, nullptr, 5},
        {PO_CHANNEL_CAMERA_TV, 6, 0, &SharedStreamHeader::channelValue, nullptr, 7},
        {PO_CHANNEL_CAMERA_TV, 2, 0, &SharedStreamHeader::pause, nullptr, 9},
        {PO_CHANNEL_CAMERA_TV, 5, 1e30f, &SharedStreamHeader::bitrate, nullptr, 0},
    };
    useFake("slots");
    for (const Case& c : cases) {
        SCOPED_TRACE("channel " + std::to_string(c.channel) + " type " + std::to_string(c.type));
        std::ofstream(folder_ + "/m.mp4") << "x";
        CPoCaptureSourceDevice source;
        _PO_STREAM s = request(c.channel, 0, "\\m.mp4");
        ASSERT_EQ(source.Init(&s, 640, 480), 1);
        SharedStreamHeader* h = source.Header();
        // The fake reads only the quit field, so nothing else changes these. With commandPending
        // cleared, a later 1 must come from the control, and 9, 5 and -7 tell an untouched field
        // from a written one.
        SharedStream_Store(h->commandPending, 0);
        SharedStream_Store(h->pause, 9);
        SharedStream_Store(h->channelValue, 5);
        SharedStream_Store(h->bitrate, -7);
        _PO_STREAM control = request(c.channel, 0);
        control.controlType = c.type;
        control.width = 320;
        control.height = 240;
        // Off the movie channel, type 6 takes its number from channelNumber. The value stays 0
        // here, so a result of 7 shows which field was used.
        if (c.channel != PO_CHANNEL_MOVIE && c.type == 6)
            control.channelNumber = 7;
        else
            control.value = c.value;
        EXPECT_EQ(source.CaptureControl(&control), 1);
        EXPECT_EQ(SharedStream_Load(h->commandPending), 1);
        if (c.intField) {
            EXPECT_EQ(SharedStream_Load(h->*c.intField), c.expected);
        } else {
            EXPECT_EQ(SharedStream_Load(h->*c.floatField), c.expected);
        }
        // A row names only one field, so the height of a size change is checked separately.
        if (c.type == 1) {
            EXPECT_EQ(SharedStream_Load(h->requestedHeight), 240);
        }
        if (c.type == 6 && c.channel != PO_CHANNEL_MOVIE) {
            EXPECT_EQ(source.m_sourceValue, 7.0f);
        }
        source.Release();
        // The next round launches a new helper on the same key, so the old one has to be gone
        // first.
        ASSERT_TRUE(helperEnded());
    }
}

TEST_F(HelperLaunch, AHelperThatFailsFailsTheStartAtOnce)
{
    useFake("fail");
    CPoCaptureSourceDevice source;
    _PO_STREAM s = request(PO_CHANNEL_HDTV, 0);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(source.Init(&s, 640, 480), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    source.Release();
    KillFramesmith();
    ASSERT_TRUE(helperEnded());
    EXPECT_FALSE(segmentExists());
}

TEST_F(HelperLaunch, SegmentsOnTheOldKeyChangeNothingAndOnlyTheHelpersOwnIsRead)
{
    // Another user's segment on the old key, and one of this user that any
    // process of it may write.
    std::vector<int> planted;
    if (geteuid() == 0) {
        pid_t child = fork();
        if (child == 0) {
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                _exit(1);
            _exit(shmget(kOldKey, SHARED_STREAM_SIZE, IPC_CREAT | IPC_EXCL | 0600) >= 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_EQ(status, 0);
        planted.push_back(shmget(kOldKey, 0, 0));
    }
    planted.push_back(shmget(kOldKey + 1, SHARED_STREAM_SIZE, IPC_CREAT | IPC_EXCL | 0666));
    for (int id : planted)
        ASSERT_GE(id, 0);

    useFake("slots");
    CPoCaptureSourceDevice source;
    _PO_STREAM s = request(PO_CHANNEL_CAMERA_TV, 0);
    ASSERT_EQ(source.Init(&s, 640, 480), 1);
    EXPECT_EQ(source.m_screenRect.width, 320.0f); // what the helper wrote into its own
    source.Release();
    KillFramesmith();
    ASSERT_TRUE(helperEnded());

    // A helper that announces a segment it did not make is not believed.
    setenv("FAKE_HELPER_SEGMENT", std::to_string(planted.back()).c_str(), 1);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(planted.back(), IPC_STAT, &ds), 0);
    ds.shm_perm.mode = 0600;
    ASSERT_EQ(shmctl(planted.back(), IPC_SET, &ds), 0);
    useFake("foreign");
    CPoCaptureSourceDevice lied;
    EXPECT_EQ(lied.Init(&s, 640, 480), 0);
    EXPECT_EQ(lied.Header(), nullptr);
    lied.Release();
    KillFramesmith();
    ASSERT_TRUE(helperEnded());
    unsetenv("FAKE_HELPER_SEGMENT");

    // Nobody removed what the others made.
    for (int id : planted) {
        EXPECT_EQ(shmctl(id, IPC_STAT, &ds), 0) << id;
        shmctl(id, IPC_RMID, nullptr);
    }
}

TEST_F(HelperLaunch, AStoppedHelperIsKilledAtOnceAndReaped)
{
    useFake("slots");
    CPoCaptureSourceDevice source;
    _PO_STREAM s = request(PO_CHANNEL_CAMERA_TV, 0);
    ASSERT_EQ(source.Init(&s, 640, 480), 1);
    const pid_t helper = Framesmith_Pid(nullptr);
    ASSERT_GT(helper, 0);
    ASSERT_EQ(kill(helper, SIGSTOP), 0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, id_t(helper), &info, WSTOPPED | WNOWAIT), 0);
    source.Release();
    KillFramesmith();
    ASSERT_TRUE(helperEnded());
    const int status = Framesmith_LastExitStatus();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_NE(access(("/proc/" + std::to_string(helper)).c_str(), F_OK), 0); // no zombie
    EXPECT_FALSE(segmentExists());

    // The next stream starts as usual.
    CPoCaptureSourceDevice next;
    ASSERT_EQ(next.Init(&s, 640, 480), 1);
    next.Release();
    KillFramesmith();
    ASSERT_TRUE(helperEnded());
}

TEST_F(HelperLaunch, AHelperThatIgnoresTheStopIsKilledWithoutTheCallerWaiting)
{
    useFake("stubborn");
    CPoCaptureSourceDevice source;
    _PO_STREAM s = request(PO_CHANNEL_CAMERA_TV, 0);
    ASSERT_EQ(source.Init(&s, 640, 480), 1);
    const pid_t helper = Framesmith_Pid(nullptr);
    source.Release();
    KillFramesmith();
    // Back at once; the helper is killed a few seconds later and reaped.
    EXPECT_EQ(Framesmith_Pid(nullptr), helper);
    // A start meanwhile waits for it to be gone, then runs.
    useFake("slots");
    CPoCaptureSourceDevice next;
    ASSERT_EQ(next.Init(&s, 640, 480), 1);
    EXPECT_NE(Framesmith_Pid(nullptr), helper);
    EXPECT_NE(access(("/proc/" + std::to_string(helper)).c_str(), F_OK), 0); // killed and reaped
    next.Release();
    KillFramesmith();
    ASSERT_TRUE(helperEnded());
    EXPECT_FALSE(segmentExists());
}

TEST_F(HelperLaunch, AHelperThatReportsAFailureMidStreamEndsTheFrames)
{
    useFake("failing");
    CPoCaptureSourceDevice source;
    _PO_STREAM s = request(PO_CHANNEL_CAMERA_TV, 0);
    ASSERT_EQ(source.Init(&s, 640, 480), 1);
    EXPECT_FALSE(source.HelperFailed());
    int frames = 0;
    ASSERT_TRUE(Support_WaitFor(
        [&] {
            if (source.CaptureScreen(nullptr, nullptr)) {
                ++frames;
                source.ReleaseScreen();
            }
            return source.HelperFailed();
        },
        15000));
    EXPECT_EQ(frames, 1); // the one good slot, before the failure
    EXPECT_EQ(source.CaptureScreen(nullptr, nullptr), nullptr);
    source.Release();
    KillFramesmith();
    ASSERT_TRUE(helperEnded());
    EXPECT_FALSE(segmentExists());
}

TEST_F(HelperLaunch, AHelperEndedForAnotherStartIsNoFailureOfTheChannel)
{
    Framesmith_SetProgramPath(FRAMESMITH_FAKEDEVICE_PATH);
    CPoCaptureSourceDevice source;
    _PO_STREAM s = request(PO_CHANNEL_CAMERA_TV, 0);
    ASSERT_EQ(source.Init(&s, 640, 480), 1);
    KillFramesmith(); // as the start of another helper-fed channel does
    ASSERT_TRUE(Support_WaitFor([&] { return SharedStream_Load(source.Header()->state) == -1; }, 10000));
    EXPECT_EQ(source.CaptureScreen(nullptr, nullptr), nullptr);
    EXPECT_FALSE(source.HelperFailed()); // its stop would end the other start's helper
    source.Release();
    ASSERT_TRUE(helperEnded());
}

TEST_F(HelperLaunch, CaptureChannelStreamsTheFakeCameraAndStopsIt)
{
    Framesmith_SetProgramPath(FRAMESMITH_FAKEDEVICE_PATH);
    CPoCaptureSourceDevice source;
    _PO_STREAM s = request(PO_CHANNEL_CAMERA_TV, 0);
    ASSERT_EQ(source.Init(&s, 640, 480), 1);
    EXPECT_EQ(source.m_screenRect.width, 640.0f);
    EXPECT_EQ(source.m_screenRect.height, 480.0f);
    EXPECT_EQ(source.m_sourceValue, 0.0f);

    auto nextFrame = [&](SharedFrameSlot* out) {
        return Support_WaitFor(
            [&] {
                auto* slot = static_cast<SharedFrameSlot*>(source.CaptureScreen(nullptr, nullptr));
                if (!slot)
                    return false;
                memcpy(out, slot, sizeof *out);
                source.ReleaseScreen();
                return true;
            },
            15000);
    };
    SharedFrameSlot frame;
    ASSERT_TRUE(nextFrame(&frame));
    EXPECT_EQ(frame.width, 640);
    EXPECT_EQ(frame.height, 480);

    _PO_STREAM size = request(PO_CHANNEL_CAMERA_TV, 0);
    size.controlType = 1;
    size.width = 320;
    size.height = 240;
    source.CaptureControl(&size);
    EXPECT_TRUE(Support_WaitFor([&] { return nextFrame(&frame) && frame.width == 320 && frame.height == 240; },
                                15000));

    source.Release();
    KillFramesmith();
    ASSERT_TRUE(helperEnded());
    int status = Framesmith_LastExitStatus();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 15);
    EXPECT_FALSE(segmentExists());

    // No second camera: the helper fails and so does the start.
    CPoCaptureSourceDevice missing;
    _PO_STREAM other = request(PO_CHANNEL_CAMERA_TV, 1);
    EXPECT_EQ(missing.Init(&other, 640, 480), 0);
    missing.Release();
}

} // namespace
