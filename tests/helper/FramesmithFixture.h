#pragma once
// The fixture of the helper's end-to-end tests: Framesmith as a child
// process, with the test as the engine's side of the segment, in a private
// IPC namespace.
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "HelperHarness.h"

namespace helpertest {

using namespace std::chrono_literals;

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

    // The movie's clock runs in wall time: a test that reads many frames on a
    // loaded machine asks for a longer one, so that it does not end first.
    std::string movie(int width, int height, int seconds = kMovieSeconds)
    {
        std::string path = dir_.path() + "/clip " + std::to_string(width) + "x" + std::to_string(height) + ".mp4";
        EXPECT_TRUE(MakeMovie(path, width, height, seconds, kMovieFps));
        return path;
    }

    // Starts the helper and waits until it runs (state 1).
    void start(const std::vector<std::string>& args, const char* program = FRAMESMITH_PATH,
               const std::vector<std::string>& env = {})
    {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = Spawn(argv, env);
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(reader_.Open(pid_, 5s));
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

    // Polls the header until `cond` holds for it; false after `limit`.
    template <typename Cond>
    bool waitHeader(Cond cond, std::chrono::milliseconds limit = 5s)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!cond(*header())) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(100us);
        }
        return true;
    }

    CTempDir dir_;
    Reader reader_;
    pid_t pid_ = -1;
};

} // namespace helpertest
