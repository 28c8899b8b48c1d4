// Movies and capture devices end to end: the real RavlonMac starts the real
// Framesmith for the test client's requests, forwards its frames, passes the
// client's controls on, and ends it at every stop. Each test has its own IPC
// namespace, so the helper's segment key is private to it.
#include "RavlonMacProcess.h"
#include "TestClient.h"
#include "Vp8Decoder.h"

#include "PoCrypt.h"
#include "PoNetCommand.h"
#include "PoUtils.h"
#include "SharedStream.h"
#include "support/MediaListing.h"
#include "support/SharedSegments.h"
#include "support/TestMedia.h"
#include "support/WaitFor.h"
#include "support/Xvfb.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sched.h>
#include <sstream>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The access code that launch gives the server and that connectTo authenticates with; both sides
// have to use the same one.
constexpr const char* kCode = "e2e-movie-code";
// Length that makeMovie asks for. The tests expect it back as the movie's length in the start
// reply and after the "|" in the saved position, and their starts and seeks (up to 40 s) have to
// lie well inside it.
constexpr int kMovieSeconds = 120;

// Reads to the end of the stream and does not ask for the size first, so it also works on /proc
// files, which report a size of 0. A file that cannot be opened gives "".
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The kernel ends each argument with a zero byte, so "Framesmith\0-M\0" gives two strings. A
// process that is gone reads as "" and gives an empty vector, so callers check the size before
// they index.
std::vector<std::string> cmdline(pid_t pid)
{
    std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == 0) {
            args.push_back(raw.substr(start, i - start));
            start = i + 1;
        }
    }
    return args;
}

// Resolves every link in the path, as /proc does for an open descriptor, so the two can be
// compared even when the temporary folder itself lies behind a link. A path that does not resolve
// comes back unchanged.
std::string canonical(const std::string& path)
{
    char out[PATH_MAX];
    return realpath(path.c_str(), out) ? out : path;
}

// One VIDEO_FRAME message taken apart by nextFrameOf: the header copied out, and the VP8 data
// without the header and the extra bytes that follow it.
struct MediaFrame {
    PO_MEDIA_FRAME_HEADER header{};
    std::vector<uint8_t> vp8;
};

// Runs one server per test and judges it from three sides: the replies and frames that reach the
// client, the server's log, which gives the helpers' pids and how they ended, and the system
// itself (/proc, shared memory segments, the preference file). The usual order is makeMovie,
// folders_ if needed, startServer, then a start request.
class MovieStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before any child is started: the server, and through it the helper, inherit
        // the namespace of the process that forks them. segmentGone relies on it too, since
        // otherwise segments of the user's other programs would count.
        if (unshare(CLONE_NEWIPC) != 0)
            GTEST_SKIP() << "no private IPC namespace (needs CAP_SYS_ADMIN)";
        ASSERT_TRUE(display_.Start(640, 480));
        folder_ = media_ / "Movies";
        mkdir(folder_.c_str(), 0700);
    }

    // The name may hold subfolders, as in "Shows/S1/ep1.mp4", but they must exist already. A
    // failure is recorded without ending the test, and the path is returned either way.
    std::string makeMovie(const std::string& name, int width = 640, int height = 360)
    {
        std::string path = folder_ + "/" + name;
        EXPECT_TRUE(Support_MakeMovie(path, width, height, kMovieSeconds, 15));
        return path;
    }

    // Starts `server` on a free loopback port (*port) with the media folders.
    void launch(CRavlonMacProcess& server, int* port, const std::vector<std::string>& env = {},
                const std::string& program = {})
    {
        *port = Support_FreeLoopbackPort();
        // All settings go in between Prepare and Start, because a running process no longer takes
        // a new environment, program or folder list.
        server.Prepare(*port, kCode);
        server.SetDisplay(display_.Name());
        // A test that wants other media folders fills folders_ before it calls startServer. Their
        // order is the folder index that the client sends, so folder_ is index 0.
        if (folders_.empty())
            folders_ = {folder_};
        server.SetMediaFolders(folders_);
        for (const std::string& e : env)
            server.AddEnvironment(e);
        // An empty program keeps the server that CRavlonMacProcess runs by default.
        if (!program.empty())
            server.SetProgram(program);
        ASSERT_TRUE(server.Start());
        // This line shows that the server came up, not that it takes clients yet, which is why
        // connectTo tries repeatedly.
        ASSERT_TRUE(server.WaitForLog("RavlonMac build:", 10000));
    }

    void startServer(const std::vector<std::string>& env = {}, const std::string& program = {})
    {
        // A fatal assertion only returns from the function it stands in. Without this wrapper a
        // failed launch would go on to connect to a server that is not there.
        ASSERT_NO_FATAL_FAILURE(launch(server_, &port_, env, program));
        ASSERT_TRUE(connectClient(10000)) << server_.Log();
    }

    // A new client of the server on `port` once it takes one, authenticated;
    // NULL when none got in. Its session in *session.
    static std::unique_ptr<CTestClient> connectTo(int port, int timeoutMs, PO_SESSION_REPLY* session)
    {
        // Connecting and opening the session are retried together, each time with a new client, so
        // a half-opened attempt leaves nothing behind. Authentication is tried once, after the
        // loop, so a refused code fails at once and is not repeated until the timeout.
        std::unique_ptr<CTestClient> client;
        const bool in = Support_WaitFor(
                            [&] {
                                client = std::make_unique<CTestClient>();
                                return client->ConnectTcp(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port), 1000) &&
                                       client->OpenSession(1000, session);
                            },
                            timeoutMs) &&
                        client->Authenticate(kCode, 5000) == 1;
        return in ? std::move(client) : nullptr;
    }

    // A new client in client_.
    bool connectClient(int timeoutMs)
    {
        // The previous client is destroyed only when connectTo has returned, so it still exists
        // while the new one tries to get in.
        client_ = connectTo(port_, timeoutMs, &session_);
        return client_ != nullptr;
    }

    // The pid of the n-th helper a server started (from 1), 0 when none.
    static pid_t helperPidOf(const CRavlonMacProcess& server, int n)
    {
        // Walks through the whole log since the server's start and counts only lines that hold the
        // mark and end in " started"; lines about a helper's end hold the mark too. With n = 2 the
        // first match lowers n to 1, the second to 0, and that line's pid is returned.
        const std::string mark = "[FramesmithLauncher] helper ";
        std::istringstream log(server.Log());
        std::string line;
        while (std::getline(log, line)) {
            size_t at = line.find(mark);
            // The size check comes first because size() - 8 would wrap around on a shorter line; 8
            // is the length of " started".
            if (at == std::string::npos || line.size() < 8 || line.compare(line.size() - 8, 8, " started") != 0)
                continue;
            // atoi stops at the blank after the digits, so "helper 4321 started" gives 4321.
            if (--n == 0)
                return static_cast<pid_t>(atoi(line.c_str() + at + mark.size()));
        }
        return 0;
    }

    // Counts over the server's whole run, not per client or per channel, so a test that starts
    // several helpers has to pass the right n.
    pid_t helperPid(int n = 1) { return helperPidOf(server_, n); }

    // The file that the helper's "-M" descriptor names, or "".
    static std::string helperMovie(pid_t pid)
    {
        // The helper must still be running: its command line and its descriptors are read from
        // /proc. Fewer than three arguments, as for a process that is gone, give "".
        std::vector<std::string> args = cmdline(pid);
        const std::string fdPrefix = "/proc/self/fd/";
        if (args.size() < 3 || args[2].compare(0, fdPrefix.size(), fdPrefix) != 0)
            return {};
        char movie[PATH_MAX] = {};
        // "self" would mean the test process here, so the descriptor is looked up under the
        // helper's pid: "/proc/self/fd/5" of helper 4321 becomes "/proc/4321/fd/5".
        std::string fd = "/proc/" + std::to_string(pid) + "/fd/" + args[2].substr(fdPrefix.size());
        // readlink writes no terminating zero. The zeroed buffer and the one byte held back supply
        // it.
        return readlink(fd.c_str(), movie, sizeof movie - 1) > 0 ? movie : "";
    }

    // The server built here beside the helper built with a fake camera.
    static void installWithFakeCamera(const CTempDir& install)
    {
        // The server starts the Framesmith that lies in its own folder, so both are copied into
        // one folder to pair this server with the other helper.
        std::filesystem::copy_file(RAVLONMAC_PATH, install / "RavlonMac");
        std::filesystem::copy_file(FRAMESMITH_FAKEDEVICE_PATH, install / "Framesmith");
        chmod((install / "RavlonMac").c_str(), 0755);
        chmod((install / "Framesmith").c_str(), 0755);
    }

    // Starts the movie at 0 for 320 x 240 and waits for its first frame; the
    // helper's pid in *helper.
    void playMovie(const std::string& subpath, pid_t* helper)
    {
        // For tests that only need a running movie. Being void, it reports failure by fatal
        // assertions, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        PO_STREAMING_START_REPLY reply;
        ASSERT_TRUE(client_->StartMovie(0, subpath, 0, 320, 240, &reply, 30000));
        // The unary plus hands the assertion a promoted copy: no reference to the reply's field is
        // bound, and a narrow field prints as a number. helpers_ goes up only after this check, so
        // a failed start does not shift the count.
        ASSERT_EQ(+reply.result, 1) << server_.Log();
        *helper = helperPid(++helpers_);
        ASSERT_GT(*helper, 0);
        MediaFrame frame;
        // A start reply alone does not prove that pictures flow, so the helper counts as playing
        // only once a frame has arrived.
        ASSERT_TRUE(nextFrame(PO_CHANNEL_MOVIE, &frame)) << server_.Log();
    }

    // Accepts any kind of end, by exit status or by signal. Use helperEndedWith where the way it
    // ended matters.
    bool helperEnded(pid_t pid)
    {
        return server_.WaitForLog("[FramesmithLauncher] helper " + std::to_string(pid) + " ended", 30000);
    }

    // Also tells a regular end from a kill, which the server logs as "ended by signal". The tests
    // expect status 15 after a stop and after a session end.
    bool helperEndedWith(pid_t pid, int status)
    {
        return server_.WaitForLog("[FramesmithLauncher] helper " + std::to_string(pid) + " ended, exit status " +
                                      std::to_string(status),
                                  30000);
    }

    // No segment of this user is left (the test has an IPC namespace of its own).
    static bool segmentGone() { return !Support_UserHasSegments(geteuid()); }

    // Messages of other channels are taken off the client and dropped, so two channels cannot be
    // read in turns without losing frames. The timeout holds for each wait for a message, not for
    // the whole call.
    static bool nextFrameOf(CTestClient& client, int channel, MediaFrame* frame, int timeoutMs = 15000)
    {
        TestClientMessage message;
        while (client.WaitFor(VIDEO_FRAME, timeoutMs, &message)) {
            // Needs at least one byte after the header, which also keeps the copy below inside the
            // message.
            if (message.data.size() <= sizeof(PO_MEDIA_FRAME_HEADER))
                continue;
            // Copied, not cast, since the message is a plain byte buffer with no promise of the
            // header's alignment.
            memcpy(&frame->header, message.data.data(), sizeof frame->header);
            if (frame->header.channel != channel)
                continue;
            // The VP8 data starts behind the header and its extra bytes: with extraLength 8, eight
            // bytes after the header's end.
            frame->vp8.assign(message.data.begin() + sizeof(PO_MEDIA_FRAME_HEADER) + frame->header.extraLength,
                              message.data.end());
            return true;
        }
        return false;
    }

    bool nextFrame(int channel, MediaFrame* frame, int timeoutMs = 15000)
    {
        return nextFrameOf(*client_, channel, frame, timeoutMs);
    }

    // Frames until one satisfies pred; false when none does in time.
    template <typename Pred>
    bool frameWhere(int channel, MediaFrame* frame, Pred pred, int timeoutMs = 20000)
    {
        // One deadline covers all the frames looked at, so a stream that keeps sending unsuitable
        // frames still ends the wait. Frames that pred rejects are used up, and on false *frame
        // may hold the last of them.
        uint64_t deadline = PoClock_NowMs() + uint64_t(timeoutMs);
        while (PoClock_NowMs() < deadline) {
            // Passes on only the time that is left. The + 1 keeps the wait above zero if the clock
            // reaches the deadline between the two readings.
            if (!nextFrame(channel, frame, int(deadline - PoClock_NowMs()) + 1))
                return false;
            if (pred(*frame))
                return true;
        }
        return false;
    }

    // Decodes every frame until a picture comes out; its size.
    bool decodeNext(CVp8Decoder* decoder, int channel, TestClientPicture* picture)
    {
        // Feeds the decoder without gaps because a VP8 frame normally builds on the ones before
        // it. Frames that a test takes with nextFrame in between never reach the decoder.
        MediaFrame frame;
        return frameWhere(channel, &frame, [&](const MediaFrame& f) {
            return decoder->Decode(f.vp8.data(), f.vp8.size(), picture);
        });
    }

    // The "position|length" saved under the movie's file name, once there.
    bool savedMediaInfo(const std::string& name, std::string* saved)
    {
        // Polls, since the server may write the file only after the helper has ended. The name is
        // searched with its tags, so a longer key that contains it does not match.
        return Support_WaitFor(
            [&] {
                std::string plist = readFile(server_.PreferenceFile());
                size_t key = plist.find("<key>" + name + "</key>");
                if (key == std::string::npos)
                    return false;
                // Takes the first string after the key; 8 is the length of "<string>". From
                // "<string>45|120</string>" it cuts "45|120".
                size_t open = plist.find("<string>", key), close = plist.find("</string>", key);
                *saved = plist.substr(open + 8, close - open - 8);
                return true;
            },
            10000);
    }

    // Members are destroyed from the last to the first: the client goes before the server, and the
    // server before its media folders and the display. Keep this order when adding one.
    XvfbServer display_;
    CTempDir media_;
    std::string folder_;
    std::vector<std::string> folders_; // the media folders; folder_ alone when empty
    CRavlonMacProcess server_;
    int port_ = 0;
    // Replaced by connectClient; a test may hold further clients of its own, as the one with two
    // servers does.
    std::unique_ptr<CTestClient> client_;
    PO_SESSION_REPLY session_{}; // client_'s
    int helpers_ = 0;            // started by playMovie
};

TEST_F(MovieStream, PlaysSeeksPausesChangesRateSizeAndBitrateStopsTheHelperAndSavesThePosition)
{
    makeMovie("clip.mp4");
    CTempDir locales;
    // With a decimal comma in force, a start position formatted by locale would reach the helper
    // as "12,500000"; the comparison of its arguments below would show that.
    ASSERT_TRUE(Support_MakeLocale(locales.path(), "de_DE.UTF-8"));
    startServer({"LOCPATH=" + locales.path(), "LC_ALL=de_DE.UTF-8"});

    PO_STREAMING_START_REPLY reply;
    ASSERT_TRUE(client_->StartMovie(0, "\\clip.mp4", 12.5f, 320, 240, &reply, 30000)) << server_.Log();
    ASSERT_EQ(+reply.result, 1) << server_.Log();
    EXPECT_EQ(+reply.channel, PO_CHANNEL_MOVIE);
    EXPECT_EQ(+reply.width, 640);
    EXPECT_EQ(+reply.height, 360);
    // For a movie the reply's value is its length in seconds.
    EXPECT_NEAR(reply.value, float(kMovieSeconds), 1.0f);

    // The server runs with a decimal comma; the helper's numbers do not.
    pid_t helper = helperPid();
    ASSERT_GT(helper, 0) << server_.Log();
    // glibc maps the locale's files into the process, so this proves that the server really took
    // the locale on. Without it the test would also pass in the plain C locale and show nothing
    // about the comma.
    EXPECT_NE(readFile("/proc/" + std::to_string(server_.Pid()) + "/maps").find("de_DE.UTF-8/LC_NUMERIC"),
              std::string::npos);
    // The movie comes open, as a descriptor the helper inherits.
    std::vector<std::string> args = cmdline(helper);
    // Fatal, because the next line indexes args[2].
    ASSERT_EQ(args.size(), 7u);
    // The descriptor's number may differ from run to run, so it is replaced by the file it names
    // before the whole list is compared.
    args[2] = helperMovie(helper);
    EXPECT_EQ(args, (std::vector<std::string>{std::filesystem::path(RAVLONMAC_PATH).parent_path() / "Framesmith", "-M",
                                              canonical(folder_) + "/clip.mp4", "12.500000", "320", "240", "2000"}));

    CVp8Decoder decoder;
    ASSERT_TRUE(decoder.Ok());
    TestClientPicture picture;
    ASSERT_TRUE(decodeNext(&decoder, PO_CHANNEL_MOVIE, &picture)) << server_.Log();
    // 640 x 360 fitted into 320 x 240: the width allows a scale of 0.5 and the height 0.67, the
    // smaller one wins, and 360 * 0.5 gives 180.
    EXPECT_EQ(picture.width, 320);
    EXPECT_EQ(picture.height, 180);
    MediaFrame frame;
    ASSERT_TRUE(nextFrame(PO_CHANNEL_MOVIE, &frame));
    EXPECT_EQ(+frame.header.frameType, PO_MEDIA_FRAME_VP8);
    EXPECT_EQ(+frame.header.one, 1);
    // Started at 12.5 s. The lower bound allows a frame slightly before that, the upper one the
    // time that passed while earlier frames were decoded.
    EXPECT_GE(frame.header.position, 12.0f);
    EXPECT_LT(frame.header.position, 30.0f);

    // Seek.
    ASSERT_TRUE(client_->Control(PO_CHANNEL_MOVIE, 0, 40.0f));
    // Frames from before the seek may still arrive first, so those below 39.5 s are passed over;
    // the upper bound then shows that the jump landed near 40 s.
    ASSERT_TRUE(frameWhere(PO_CHANNEL_MOVIE, &frame, [](const MediaFrame& f) { return f.header.position >= 39.5f; }));
    EXPECT_LT(frame.header.position, 45.0f);

    // Bitrate: frames shrink.
    auto averageBytes = [&](int count) {
        // Takes count frames off the stream and returns their mean size in whole bytes, or 0 when
        // one does not come.
        size_t total = 0;
        for (int i = 0; i < count; ++i) {
            MediaFrame f;
            if (!nextFrame(PO_CHANNEL_MOVIE, &f))
                return size_t(0);
            total += f.vp8.size();
        }
        return total / size_t(count);
    };
    size_t before = averageBytes(20);
    ASSERT_TRUE(client_->Control(PO_CHANNEL_MOVIE, 5, 60.0f));
    // Waits for a frame whose media time is 0, taken as the start of the stream with the new
    // bitrate. Frames sent before the change would otherwise enter the second average.
    ASSERT_TRUE(frameWhere(PO_CHANNEL_MOVIE, &frame, [](const MediaFrame& f) { return f.header.time == 0; }));
    size_t after = averageBytes(20);
    EXPECT_GT(before, 0u);
    // The frames have to shrink to less than half: with 3000 bytes before, 1499 passes and 1500
    // does not.
    EXPECT_LT(after * 2, before) << before << " bytes a frame before, " << after << " after";

    // Pause: what was on its way arrives, then nothing; resume goes on from
    // the same place.
    ASSERT_TRUE(client_->Control(PO_CHANNEL_MOVIE, 2, 0));
    int late = 0;
    float pausedAt = frame.header.position;
    // Two seconds without a frame count as paused. The limit of 20 ends the loop if the pause has
    // no effect.
    while (late < 20 && nextFrame(PO_CHANNEL_MOVIE, &frame, 2000)) {
        pausedAt = frame.header.position;
        ++late;
    }
    EXPECT_LT(late, 20) << "frames go on during the pause";
    ASSERT_TRUE(client_->Control(PO_CHANNEL_MOVIE, 3, 0));
    ASSERT_TRUE(nextFrame(PO_CHANNEL_MOVIE, &frame));
    EXPECT_GE(frame.header.position, pausedAt);
    // The loop above waited through 2 s of silence, so a movie that had run on unseen would be at
    // least that far ahead. With a pause at 62.0 s, positions up to just under 63.5 s pass.
    EXPECT_LT(frame.header.position, pausedAt + 1.5f);

    // Size: 640 x 360 fitted into 160 x 120.
    ASSERT_TRUE(client_->Control(PO_CHANNEL_MOVIE, 1, 0, 160, 120));
    // VP8 carries the picture size in key frames only, so a width of 160 also means that the
    // decoder has caught up, although the checks above took many frames past it.
    ASSERT_TRUE(Support_WaitFor([&] { return decodeNext(&decoder, PO_CHANNEL_MOVIE, &picture) && picture.width == 160; },
                                20000));
    // The scale is 160 / 640 = 0.25, and 360 * 0.25 = 90, which goes up to 92 = 23 * 4.
    EXPECT_EQ(picture.height, 92); // the helper's heights are multiples of 4

    // Rate: the position runs twice as fast as the media time.
    ASSERT_TRUE(client_->Control(PO_CHANNEL_MOVIE, 4, 2.0f));
    // The frame with time 0 is the base for the measurement; position and time are then compared
    // over at least one second of media time.
    ASSERT_TRUE(frameWhere(PO_CHANNEL_MOVIE, &frame, [](const MediaFrame& f) { return f.header.time == 0; }));
    MediaFrame first = frame;
    ASSERT_TRUE(frameWhere(PO_CHANNEL_MOVIE, &frame, [](const MediaFrame& f) { return f.header.time >= 1.0f; }));
    // Position gained per second of media time: from 62.0 to 64.0 while the time goes from 0 to
    // 1.0 gives 2.0. Results from 1.6 to 2.4 pass.
    float speed = (frame.header.position - first.header.position) / (frame.header.time - first.header.time);
    EXPECT_NEAR(speed, 2.0f, 0.4f);
    const int stoppedNear = int(frame.header.position);

    ASSERT_TRUE(client_->Stop(PO_CHANNEL_MOVIE));
    ASSERT_TRUE(helperEndedWith(helper, 15)) << server_.Log();
    EXPECT_TRUE(Support_WaitFor(segmentGone, 10000));

    // The position, in whole seconds, under the file's name.
    std::string saved;
    ASSERT_TRUE(savedMediaInfo("clip.mp4", &saved));
    int position = atoi(saved.c_str());
    // The last frame looked at and the stop are not the same moment, and the movie runs at double
    // speed in between, so there is more room upwards than downwards.
    EXPECT_GE(position, stoppedNear - 2);
    EXPECT_LE(position, stoppedNear + 5);
    EXPECT_EQ(saved.substr(saved.find('|')), "|" + std::to_string(kMovieSeconds));
    EXPECT_TRUE(server_.Running());
}

TEST_F(MovieStream, AMovieCutShortWhileItPlaysResumesWhereItsPicturesStopped)
{
    const std::string path = makeMovie("cut.mp4", 320, 240);
    // Taken from the whole file, before the server opens it: the byte offset that belongs to 40 s.
    const long long cut = Support_MovieByteAt(path, 40.0);
    ASSERT_GT(cut, 0);
    startServer();
    PO_STREAMING_START_REPLY reply;
    ASSERT_TRUE(client_->StartMovie(0, "\\cut.mp4", 30.0f, 320, 240, &reply, 30000));
    ASSERT_EQ(+reply.result, 1) << server_.Log();
    pid_t helper = helperPid();
    MediaFrame frame;
    // Makes sure that the movie is really playing before the file is cut.
    ASSERT_TRUE(frameWhere(PO_CHANNEL_MOVIE, &frame, [](const MediaFrame& f) { return f.header.position >= 31.0f; }))
        << server_.Log();
    // The file loses what follows 40 s under the playing helper.
    ASSERT_EQ(truncate(path.c_str(), off_t(cut)), 0);
    ASSERT_TRUE(frameWhere(PO_CHANNEL_MOVIE, &frame, [](const MediaFrame& f) { return f.header.position >= 39.0f; }))
        << server_.Log();
    // Runs until nothing has come for 3 s, which leaves the last frame's header in frame.
    while (nextFrame(PO_CHANNEL_MOVIE, &frame, 3000)) {
    }
    EXPECT_NEAR(frame.header.position, 40.0f, 0.2f) << "the last frame's position";
    ASSERT_TRUE(client_->Stop(PO_CHANNEL_MOVIE));
    ASSERT_TRUE(helperEndedWith(helper, 15)) << server_.Log();
    std::string saved;
    ASSERT_TRUE(savedMediaInfo("cut.mp4", &saved)) << server_.Log();
    const int position = atoi(saved.c_str());
    // Saved in whole seconds, so a last picture just before 40 s may give 39. The length saved
    // beside it stays the movie's full 120 s, not what is left of it.
    EXPECT_GE(position, 39) << saved;
    EXPECT_LE(position, 40) << saved;
    EXPECT_EQ(saved.substr(saved.find('|')), "|" + std::to_string(kMovieSeconds));
}

TEST_F(MovieStream, ASessionEndDuringAMovieEndsTheHelper)
{
    makeMovie("clip.mp4", 320, 240);
    startServer();
    pid_t helper = 0;
    // The path has a forward slash here, where the other tests send backslashes; the server takes
    // both.
    ASSERT_NO_FATAL_FAILURE(playMovie("/clip.mp4", &helper));
    // No Stop is sent first: ending the helper is left to the server's own session cleanup.
    ASSERT_TRUE(client_->End());
    ASSERT_TRUE(helperEndedWith(helper, 15)) << server_.Log();
    EXPECT_TRUE(Support_WaitFor(segmentGone, 10000));
    EXPECT_TRUE(server_.Running());
}

TEST_F(MovieStream, PathsOutsideTheFolderAreRefusedWithoutStartingTheHelper)
{
    makeMovie("clip.mp4", 160, 120);
    // "Movies2" begins with the media folder's name, so a check that only compared the beginnings
    // of the paths would let it through.
    std::string sibling = media_ / "Movies2";
    mkdir(sibling.c_str(), 0700);
    // The files outside are real movies, so a refusal can only come from where they lie and not
    // from what they hold.
    std::ofstream(sibling + "/clip.mp4") << readFile(folder_ + "/clip.mp4");
    std::ofstream(media_ / "outside.mp4") << readFile(folder_ + "/clip.mp4");
    symlink((media_ / "outside.mp4").c_str(), (folder_ + "/out.mp4").c_str());
    symlink((sibling + "/clip.mp4").c_str(), (folder_ + "/sibling.mp4").c_str());
    symlink(sibling.c_str(), (folder_ + "/Sibling").c_str());
    // A path whose first 1024 units name a movie, and which goes on.
    std::string deep = folder_, sub;
    // A single file name may have at most 255 bytes on Linux, so the length is spread over four
    // folders of 200 characters each; sub ends up with 4 * 201 = 804 units.
    for (int i = 0; i < 4; ++i) {
        std::string part(200, char('a' + i));
        deep += "/" + part;
        sub += "\\" + part;
        mkdir(deep.c_str(), 0700);
    }
    // Fills the path up to exactly the limit: 804 units, a backslash and 219 characters make 1024.
    // A server that cut the longer path at the limit would find this movie and play it.
    std::string name(PO_STREAM_PATH_UNITS - sub.size() - 1, 'm');
    std::ofstream(deep + "/" + name) << readFile(folder_ + "/clip.mp4");
    std::string cut = sub + "\\" + name + "\\more";
    startServer();

    struct Case {
        int folder;
        std::string path;
    };
    // Folder 1 does not exist in this test, since only folder_ is a media folder.
    const Case cases[] = {
        {0, "\\..\\..\\etc\\passwd"}, {0, "\\out.mp4"}, {0, "\\sibling.mp4"}, {0, "\\..\\Movies2\\clip.mp4"},
        {0, "\\Sibling\\clip.mp4"}, {1, "\\clip.mp4"},  {0, cut},
    };
    for (const Case& c : cases) {
        // Shortened because the last path is over a thousand characters long.
        SCOPED_TRACE(c.path.substr(0, 40));
        PO_STREAMING_START_REPLY reply;
        // A refusal is an ordinary reply, so StartMovie itself succeeds and result says no.
        ASSERT_TRUE(client_->StartMovie(c.folder, c.path, 0, 320, 240, &reply, 30000));
        EXPECT_EQ(+reply.channel, PO_CHANNEL_MOVIE);
        EXPECT_EQ(+reply.result, 0);
        EXPECT_EQ(+reply.width, 0);
        EXPECT_EQ(reply.value, 0.0f);
    }
    // Checked before the allowed start below, which does put a helper into the log.
    EXPECT_EQ(helperPid(), 0) << server_.Log();

    // The same server plays what lies inside.
    PO_STREAMING_START_REPLY reply;
    // Without this, a server that refused every movie would pass the test as well.
    ASSERT_TRUE(client_->StartMovie(0, "\\clip.mp4", 0, 320, 240, &reply, 30000));
    EXPECT_EQ(+reply.result, 1) << server_.Log();
    EXPECT_GT(helperPid(), 0);
}

TEST_F(MovieStream, MoviesBehindLinksInsideTheMediaFoldersPlay)
{
    // A linked series folder, a link to its episode, and an absolute link to
    // the second media folder More.
    const std::string more = media_ / "More";
    // mkdir makes one level only, so Shows has to come before Shows/S1, and both before the movie
    // is written into them.
    for (const std::string& d : {more, folder_ + "/Shows", folder_ + "/Shows/S1"})
        mkdir(d.c_str(), 0700);
    const std::string episode = makeMovie("Shows/S1/ep1.mp4", 160, 120);
    std::ofstream(more + "/film.mp4") << readFile(episode);
    ASSERT_EQ(symlink("Shows/S1", (folder_ + "/Series").c_str()), 0);
    // This link leads through the Series link, so two links have to be resolved to reach the
    // episode.
    ASSERT_EQ(symlink("Series/ep1.mp4", (folder_ + "/ep link.mp4").c_str()), 0);
    ASSERT_EQ(symlink(more.c_str(), (folder_ + "/More").c_str()), 0);
    // More has to be a media folder of its own; otherwise the link to it would lead out and be
    // refused.
    folders_ = {folder_, more};
    startServer();

    struct Case {
        std::string path;
        // The real file behind the links, which the helper's descriptor should name.
        std::string played;
    };
    const Case cases[] = {
        {"\\Series\\ep1.mp4", canonical(episode)},
        {"\\ep link.mp4", canonical(episode)},
        {"\\More\\film.mp4", canonical(more) + "/film.mp4"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        PO_STREAMING_START_REPLY reply;
        ASSERT_TRUE(client_->StartMovie(0, c.path, 0, 160, 120, &reply, 30000));
        ASSERT_EQ(+reply.result, 1) << server_.Log();
        EXPECT_NEAR(reply.value, float(kMovieSeconds), 1.0f);
        // Counted here and not through helpers_, because these starts do not go through playMovie.
        pid_t helper = helperPid(++n);
        ASSERT_GT(helper, 0) << server_.Log();
        EXPECT_EQ(helperMovie(helper), c.played);
        MediaFrame frame;
        ASSERT_TRUE(nextFrame(PO_CHANNEL_MOVIE, &frame)) << server_.Log();
        ASSERT_TRUE(client_->Stop(PO_CHANNEL_MOVIE));
        // The helper has to be gone before the next round starts another; its descriptor was read
        // above while it was still running.
        ASSERT_TRUE(helperEndedWith(helper, 15)) << server_.Log();
    }
    EXPECT_TRUE(server_.Running());
}

TEST_F(MovieStream, CaptureChannelStreamsTheFakeCameraAndDevicesListsNone)
{
    CTempDir install;
    installWithFakeCamera(install);
    CTempDir locales;
    ASSERT_TRUE(Support_MakeLocale(locales.path(), "de_DE.UTF-8"));
    startServer({"LOCPATH=" + locales.path(), "LC_ALL=de_DE.UTF-8"}, install / "RavlonMac");

    // The server itself sees no capture device: the 2-byte reply, a count of
    // 0 (the transport pads it to its 128 bytes).
    std::vector<uint8_t> devices;
    ASSERT_TRUE(client_->Devices(&devices, 10000));
    ASSERT_GE(devices.size(), 2u);
    // Compares the count and the padding together, whatever length the transport gave the reply.
    EXPECT_EQ(devices, std::vector<uint8_t>(devices.size(), 0));

    PO_STREAMING_START_REPLY reply;
    ASSERT_TRUE(client_->StartDevice(PO_CHANNEL_CAMERA_TV, 0, 640, 480, &reply, 30000));
    ASSERT_EQ(+reply.result, 1) << server_.Log();
    EXPECT_EQ(+reply.width, 640);
    EXPECT_EQ(+reply.height, 480);
    pid_t helper = helperPid();
    ASSERT_GT(helper, 0);
    EXPECT_EQ(cmdline(helper),
              (std::vector<std::string>{install / "Framesmith", "-TV", "0", "11", "640", "480", "2000"}));

    CVp8Decoder decoder;
    TestClientPicture picture;
    ASSERT_TRUE(decodeNext(&decoder, PO_CHANNEL_CAMERA_TV, &picture)) << server_.Log();
    EXPECT_EQ(picture.width, 640);
    EXPECT_EQ(picture.height, 480);
    ASSERT_TRUE(client_->Control(PO_CHANNEL_CAMERA_TV, 1, 0, 320, 240));
    // Pictures of the old size may still be on their way, so decoding goes on until the new width
    // shows.
    ASSERT_TRUE(Support_WaitFor(
        [&] { return decodeNext(&decoder, PO_CHANNEL_CAMERA_TV, &picture) && picture.width == 320; }, 20000));
    EXPECT_EQ(picture.height, 240);

    // The number set here is expected in the preferences as TVChannel, which is looked up after
    // the stop.
    ASSERT_TRUE(client_->ControlChannelNumber(PO_CHANNEL_CAMERA_TV, 7));
    ASSERT_TRUE(client_->Stop(PO_CHANNEL_CAMERA_TV));
    ASSERT_TRUE(helperEndedWith(helper, 15)) << server_.Log();
    EXPECT_TRUE(Support_WaitFor(segmentGone, 10000));
    EXPECT_TRUE(Support_WaitFor(
        [&] { return readFile(server_.PreferenceFile()).find("<key>TVChannel</key>") != std::string::npos; },
        10000));
    std::string plist = readFile(server_.PreferenceFile());
    size_t key = plist.find("<key>TVChannel</key>");
    EXPECT_NE(plist.find("<integer>7</integer>", key), std::string::npos) << plist.substr(key, 80);

    // A device the helper does not have fails the start.
    ASSERT_TRUE(client_->StartDevice(PO_CHANNEL_HDTV, 3, 640, 480, &reply, 30000));
    EXPECT_EQ(+reply.result, 0);
}

// The server beside the helper built with a fake camera that fails after 40
// pictures, as an unplugged one does.
TEST_F(MovieStream, ACaptureDeviceThatFailsEndsItsChannelAndTheNextStartWorks)
{
    CTempDir install;
    installWithFakeCamera(install);
    startServer({"FAKE_CAMERA_FAIL_AFTER=40"}, install / "RavlonMac");

    // The second round shows that the failure left the channel free and the shared segment
    // released.
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE("start " + std::to_string(n));
        PO_STREAMING_START_REPLY reply;
        ASSERT_TRUE(client_->StartDevice(PO_CHANNEL_CAMERA_TV, 0, 640, 480, &reply, 30000));
        ASSERT_EQ(+reply.result, 1) << server_.Log();
        pid_t helper = helperPid(n);
        ASSERT_GT(helper, 0);
        CVp8Decoder decoder;
        TestClientPicture picture;
        // A decoded picture proves that the camera worked first, so what follows is its failure
        // and not a failed start.
        ASSERT_TRUE(decodeNext(&decoder, PO_CHANNEL_CAMERA_TV, &picture)) << server_.Log();
        // The camera goes away: the server ends the channel and the helper.
        ASSERT_TRUE(server_.WaitForLog("channel 3 ends", 30000)) << server_.Log();
        // Searches for this helper's own pid, so the line about the first round's helper does not
        // satisfy the second. The exit status is left open, as no stop was requested.
        ASSERT_TRUE(helperEnded(helper)) << server_.Log();
        EXPECT_TRUE(Support_WaitFor(segmentGone, 10000));
        MediaFrame frame;
        // Takes off the frames already sent until 1 s passes without one; after that, none may
        // come for 2 s more.
        while (nextFrame(PO_CHANNEL_CAMERA_TV, &frame, 1000)) {
        } // what was on its way
        EXPECT_FALSE(nextFrame(PO_CHANNEL_CAMERA_TV, &frame, 2000));
    }
    EXPECT_TRUE(server_.Running());
}

// Another user who holds the segment key of earlier versions blocks nothing.
TEST_F(MovieStream, AnotherUsersSegmentOnTheOldKeyDoesNotStopAMovie)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to create a segment as another user";
    // The segment has to stand on this key before the server starts, so that a helper still using
    // it would collide.
    constexpr key_t kOldKey = 20120326;
    constexpr uid_t kNobody = 65534;
    pid_t child = fork();
    if (child == 0) {
        // The group goes first: once the process has given up user 0, it may no longer change its
        // group.
        if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(1);
        // _exit leaves out the exit handlers and buffers copied from the test process. The segment
        // outlives the child, as System V segments stay until they are removed.
        _exit(shmget(kOldKey, 0x200000, IPC_CREAT | IPC_EXCL | 0600) >= 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    // Size 0 and no flags only look the segment up and never create one, so this proves that the
    // child's segment is there.
    const int foreign = shmget(kOldKey, 0, 0);
    ASSERT_GE(foreign, 0);

    makeMovie("clip.mp4", 320, 240);
    startServer();
    pid_t helper = 0;
    ASSERT_NO_FATAL_FAILURE(playMovie("\\clip.mp4", &helper));
    ASSERT_TRUE(client_->Stop(PO_CHANNEL_MOVIE));
    ASSERT_TRUE(helperEndedWith(helper, 15)) << server_.Log();
    // Looks at segments of the test's own user only, so the foreign one does not count.
    EXPECT_TRUE(Support_WaitFor(segmentGone, 10000));
    // The other user's segment is where it was.
    shmid_ds ds{};
    ASSERT_EQ(shmctl(foreign, IPC_STAT, &ds), 0);
    // Owner and creator together show that it is still the child's segment and not a new one on
    // the same key.
    EXPECT_EQ(ds.shm_perm.uid, kNobody);
    EXPECT_EQ(ds.shm_cpid, child);
    shmctl(foreign, IPC_RMID, nullptr);
}

// A helper that no longer answers (stopped) at a session end: it is killed,
// reaped, and the next client is served within a few seconds.
TEST_F(MovieStream, AStoppedHelperAtASessionEndDoesNotKeepTheNextClientWaiting)
{
    makeMovie("clip.mp4", 320, 240);
    startServer();
    pid_t helper = 0;
    ASSERT_NO_FATAL_FAILURE(playMovie("\\clip.mp4", &helper));
    const std::string stat = "/proc/" + std::to_string(helper) + "/stat";
    // SIGSTOP cannot be caught or ignored, so the helper is sure to stop answering.
    ASSERT_EQ(kill(helper, SIGSTOP), 0);
    ASSERT_TRUE(Support_WaitFor(
        [&] {
            std::string text = readFile(stat);
            // The command name stands in parentheses and may itself contain one, so the last is
            // searched. In "4321 (Framesmith) T 1" the state stands two characters after it, and T
            // means stopped.
            size_t close = text.rfind(')');
            return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
        },
        10000));

    // Taken before the end is sent, so the measured time covers the cleanup of the helper as well
    // as the new connection and its authentication.
    const uint64_t ended = PoClock_NowMs();
    ASSERT_TRUE(client_->End());
    ASSERT_TRUE(connectClient(30000)) << server_.Log();
    const uint64_t served = PoClock_NowMs() - ended;
    // Connecting may take up to 30 s above, so a slow server fails here with its time in the
    // message.
    EXPECT_LT(served, 8000u) << "the next client was served after " << served << " ms";
    // A stopped process does not act on an ordinary termination signal until it is continued;
    // signal 9 ends it all the same.
    ASSERT_TRUE(server_.WaitForLog("[FramesmithLauncher] helper " + std::to_string(helper) + " ended by signal 9",
                                   30000))
        << server_.Log();
    EXPECT_NE(access(stat.c_str(), F_OK), 0); // reaped: no zombie is left
    EXPECT_TRUE(Support_WaitFor(segmentGone, 10000));

    // The next movie plays.
    pid_t next = 0;
    // helpers_ is now 2, which fits the log, since the same server has started both helpers.
    ASSERT_NO_FATAL_FAILURE(playMovie("\\clip.mp4", &next));
    EXPECT_NE(next, helper);
    EXPECT_TRUE(server_.Running());
}

// Two servers of one user (on one display here) each stream a movie through
// a helper of their own: one's stop ends neither the other's stream nor its
// helper.
TEST_F(MovieStream, TwoServersOfOneUserEachStreamTheirOwnMovie)
{
    makeMovie("clip.mp4", 320, 240);
    startServer();
    pid_t first = 0;
    ASSERT_NO_FATAL_FAILURE(playMovie("\\clip.mp4", &first));

    CRavlonMacProcess other;
    int otherPort = 0;
    // Uses launch and connectTo directly, because startServer would put the second server's port
    // and client in place of the first's.
    ASSERT_NO_FATAL_FAILURE(launch(other, &otherPort));
    PO_SESSION_REPLY otherSession{};
    std::unique_ptr<CTestClient> otherClient = connectTo(otherPort, 10000, &otherSession);
    ASSERT_TRUE(otherClient) << other.Log();
    PO_STREAMING_START_REPLY reply;
    // Asks for 160 x 120 where the first movie plays at 320 x 240, so that a frame's picture size
    // tells which helper made it.
    ASSERT_TRUE(otherClient->StartMovie(0, "\\clip.mp4", 0, 160, 120, &reply, 30000));
    ASSERT_EQ(+reply.result, 1) << other.Log();
    const pid_t second = helperPidOf(other, 1);
    ASSERT_GT(second, 0);
    MediaFrame frame;
    ASSERT_TRUE(nextFrameOf(*otherClient, PO_CHANNEL_MOVIE, &frame)) << other.Log();
    EXPECT_EQ(frame.header.pictureWidth, 160);

    // The first stream keeps its own pictures, whatever the other does.
    auto ownPictures = [&](int count) {
        // One frame of another size, or a frame that does not come in time, is enough to fail.
        for (int i = 0; i < count; ++i) {
            MediaFrame f;
            if (!nextFrame(PO_CHANNEL_MOVIE, &f) || f.header.pictureWidth != 320 || f.header.pictureHeight != 240)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(ownPictures(20)) << server_.Log();
    ASSERT_TRUE(otherClient->Stop(PO_CHANNEL_MOVIE));
    ASSERT_TRUE(other.WaitForLog("[FramesmithLauncher] helper " + std::to_string(second) + " ended", 30000))
        << other.Log();
    // Checked again after the other's helper has ended, when a shared segment or a wrongly chosen
    // pid would have stopped this stream too.
    EXPECT_TRUE(ownPictures(20)) << server_.Log();
    EXPECT_EQ(server_.Log().find("helper " + std::to_string(first) + " ended"), std::string::npos);

    // The test client's session key is one for the whole process: the first
    // client's again.
    ASSERT_EQ(PoCrypt_CreateSessionKey(session_.sessionId, kCode), 0);
    ASSERT_TRUE(client_->Stop(PO_CHANNEL_MOVIE));
    ASSERT_TRUE(helperEndedWith(first, 15)) << server_.Log();
    // Covers both servers, since they run as the same user in the same namespace.
    EXPECT_TRUE(Support_WaitFor(segmentGone, 10000));
}

uint64_t fileSize(const std::string& path)
{
    // A missing file gives 0, the same as an empty one.
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

std::string backslashed(std::string path)
{
    // FILE_REMOVE is sent with backslashes: "/tmp/Movies/a" becomes "\tmp\Movies\a".
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

TEST_F(MovieStream, ListsFoldersPlaysAMovieShowsItsPositionAndRemovesIt)
{
    makeMovie("clip one.mp4", 320, 240);
    // The accented letters take two bytes in UTF-8 but one UTF-16 unit in the reply, so a length
    // counted in the wrong unit would show.
    const std::string sub = folder_ + "/Über Sub";
    mkdir(sub.c_str(), 0700);
    mkdir((folder_ + "/empty").c_str(), 0700);
    std::ofstream(sub + "/inner é.mp4") << "not really a movie";
    std::ofstream(folder_ + "/notes.txt") << "hello";
    std::ofstream(media_ / "outside.txt") << "keep";
    // Never created, yet given as a media folder: it is still expected in the root list and keeps
    // its index 1.
    const std::string gone = media_ / "Gone";
    folders_ = {folder_, gone};
    startServer();

    std::vector<uint8_t> reply;
    ASSERT_TRUE(client_->RootList(&reply, 10000)) << server_.Log();
    std::vector<uint8_t> expected = Support_RootListReply(folders_);
    // The reply may be longer than its content because the transport pads it, so only the
    // beginning is compared.
    ASSERT_GE(reply.size(), expected.size());
    EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + long(expected.size())), expected);

    // The expected listing of the media folder. Only the movie's saved position and length change
    // between the calls, and the tag has to be the one sent in the request.
    auto top = [&](uint16_t tag, uint16_t position, uint16_t length) {
        return Support_DirListReply(tag, 0, folder_,
                                    {{"clip one.mp4", false, position, length, fileSize(folder_ + "/clip one.mp4")},
                                     {"Über Sub", true, 0, 0, 0},
                                     {"empty", true, 0, 0, 0},
                                     {"notes.txt", false, 0, 0, 5}});
    };
    ASSERT_TRUE(client_->DirList(1, 0, nullptr, &reply, 10000)) << server_.Log();
    EXPECT_EQ(reply, top(1, 0, 0));
    const std::string subpath = "\\Über Sub", empty = "\\empty";
    ASSERT_TRUE(client_->DirList(2, 0, &subpath, &reply, 10000));
    EXPECT_EQ(reply, Support_DirListReply(2, 0, sub, {{"inner é.mp4", false, 0, 0, 18}}));
    ASSERT_TRUE(client_->DirList(3, 0, &empty, &reply, 10000));
    // An empty folder and one that does not exist are expected to give the same reply, apart from
    // tag and folder index.
    EXPECT_EQ(reply, Support_DirListReply(3, 0, "/nonexistent", {}));
    ASSERT_TRUE(client_->DirList(4, 1, nullptr, &reply, 10000)); // the folder that vanished
    EXPECT_EQ(reply, Support_DirListReply(4, 1, "/nonexistent", {}));

    // Play from 30 s for a few seconds, stop: the listing shows where.
    PO_STREAMING_START_REPLY start;
    ASSERT_TRUE(client_->StartMovie(0, "\\clip one.mp4", 30.0f, 320, 240, &start, 30000));
    ASSERT_EQ(+start.result, 1) << server_.Log();
    pid_t helper = helperPid();
    MediaFrame frame;
    ASSERT_TRUE(frameWhere(PO_CHANNEL_MOVIE, &frame, [](const MediaFrame& f) { return f.header.position >= 33.0f; }))
        << server_.Log();
    ASSERT_TRUE(client_->Stop(PO_CHANNEL_MOVIE));
    ASSERT_TRUE(helperEndedWith(helper, 15)) << server_.Log();
    uint16_t position = 0;
    // Asks repeatedly, because the position may reach the listing only some time after the
    // helper's end.
    ASSERT_TRUE(Support_WaitFor(
        [&] {
            if (!client_->DirList(5, 0, nullptr, &reply, 10000))
                return false;
            // The movie's record: the one whose name is the movie's.
            const std::vector<uint16_t> name = Support_Utf16("clip one.mp4");
            // Records follow an 8-byte head. Each has its name length at offset 2, the position at
            // 4 and the name at 26, with the numbers low byte first. The length counts one unit
            // more than the name: "clip one.mp4" has 12, so 13 is stored, and the next record
            // begins 28 + 2 * 13 = 54 bytes on.
            for (size_t at = 8; at + 30 <= reply.size();) {
                size_t units = size_t(reply[at + 2] | reply[at + 3] << 8);
                if (units == name.size() + 1 && memcmp(&reply[at + 26], name.data(), name.size() * 2) == 0)
                    position = uint16_t(reply[at + 4] | reply[at + 5] << 8);
                at += 28 + 2 * units;
            }
            // 0 means that no position is saved yet.
            return position != 0;
        },
        20000));
    EXPECT_GE(position, 32);
    EXPECT_LE(position, 45);
    // Compares the whole reply of the last request, so the other records must be unchanged by the
    // playing.
    EXPECT_EQ(reply, top(5, position, kMovieSeconds));

    // Removal: what lies outside stays; the movie and the folder go. A
    // request that comes while a removal runs is dropped: each is sent until
    // its outcome shows.
    auto refused = [&](const std::string& path) {
        // The server logs the length in UTF-16 units and the path with forward slashes, although
        // it was sent with backslashes.
        const std::string line =
            "remove refused: " + std::to_string(Support_Utf16(path).size()) + " units, " + path;
        return Support_WaitFor(
            [&] { return client_->FileRemove(backslashed(path)) && server_.WaitForLog(line, 1000); }, 20000);
    };
    // The path begins with the media folder but leaves it through "..", so comparing beginnings
    // alone would allow it.
    EXPECT_TRUE(refused(folder_ + "/../outside.txt")) << server_.Log();
    for (const std::string& path : {folder_ + "/clip one.mp4", folder_ + "/empty"}) {
        ASSERT_TRUE(Support_WaitFor(
            [&] { return client_->FileRemove(backslashed(path)) && access(path.c_str(), F_OK) != 0; }, 20000))
            << path << "\n"
            << server_.Log();
    }
    EXPECT_EQ(readFile(media_ / "outside.txt"), "keep");
    // The folder that no request named still has its file.
    ASSERT_TRUE(client_->DirList(6, 0, &subpath, &reply, 10000));
    EXPECT_EQ(reply, Support_DirListReply(6, 0, sub, {{"inner é.mp4", false, 0, 0, 18}}));
    EXPECT_TRUE(server_.Running());
}

// Bright pixels in the lower half of the next decoded movie picture.
int brightBottomPixels(const TestClientPicture& picture)
{
    // Counts in the brightness plane, row by row with the width as row length; at 240 lines these
    // are rows 120 to 239. In a black movie, values above 200 can only come from drawn text.
    int bright = 0;
    for (int y = picture.height / 2; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            if (picture.y[size_t(y) * size_t(picture.width) + size_t(x)] > 200)
                ++bright;
    return bright;
}

TEST_F(MovieStream, SubtitlesOnDrawTheFileBesideTheMovieAndOffDoNot)
{
    ASSERT_TRUE(Support_MakeBlackMovie(folder_ + "/dark.mp4", 320, 240, 30, 10));
    // Has the movie's name with another ending, which is how it is found. The text stands from 0
    // to 30 s, so a start at 5 s falls into it.
    std::ofstream(folder_ + "/dark.srt") << "1\n00:00:00,000 --> 00:00:30,000\n<font size=\"40\">WHITE WORDS</font>\n\n";
    startServer();

    struct Case {
        bool on;
        bool drawn;
    };
    int n = 0;
    // On, off and on again shows that the setting works in both directions and for each new start.
    // The last round leaves it on, which the preference check at the end needs.
    for (const Case& c : {Case{true, true}, Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.on ? "on" : "off");
        // Sent before the start, so that the helper started next already draws by it.
        ASSERT_TRUE(client_->Subtitle(c.on));
        PO_STREAMING_START_REPLY start;
        ASSERT_TRUE(client_->StartMovie(0, "\\dark.mp4", 5.0f, 320, 240, &start, 30000));
        ASSERT_EQ(+start.result, 1) << server_.Log();
        pid_t helper = helperPid(++n);
        CVp8Decoder decoder;
        TestClientPicture picture;
        // The pictures of the first seconds, each decoded.
        int most = 0;
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(decodeNext(&decoder, PO_CHANNEL_MOVIE, &picture)) << server_.Log();
            // Keeps the highest count: with subtitles one picture with text is enough, and without
            // them not a single one may have a bright pixel.
            most = std::max(most, brightBottomPixels(picture));
        }
        if (c.drawn)
            EXPECT_GT(most, 100);
        else
            EXPECT_EQ(most, 0);
        ASSERT_TRUE(client_->Stop(PO_CHANNEL_MOVIE));
        ASSERT_TRUE(helperEndedWith(helper, 15)) << server_.Log();
    }
    std::string plist = readFile(server_.PreferenceFile());
    size_t key = plist.find("<key>LoadExternalSubtitles</key>");
    ASSERT_NE(key, std::string::npos);
    EXPECT_NE(plist.find("<integer>1</integer>", key), std::string::npos) << plist.substr(key, 80);
}

} // namespace
