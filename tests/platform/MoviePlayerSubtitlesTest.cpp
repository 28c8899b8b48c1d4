// Subtitle files drawn into the movie player's pictures: white text on a
// black movie shows up as bright pixels in the lower part of the picture.
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "MoviePlayer.h"
#include "support/Subprocess.h"
#include "support/TestMedia.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

bool nextPicture(MoviePlayer* player, const uint8_t** pixels, int* stride)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!player->CopyNewImage(pixels, stride)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A stopped player at its first picture, rendering at the test's size.
std::unique_ptr<MoviePlayer> openPlayer(const std::string& movie, const std::string& subtitles)
{
    std::unique_ptr<MoviePlayer> player = MoviePlayer_Open(movie.c_str(), subtitles.empty() ? nullptr : subtitles.c_str());
    const uint8_t* pixels = nullptr;
    int stride = 0;
    if (!player || player->SetOutputSize(kWidth, kHeight) != 0 || !nextPicture(player.get(), &pixels, &stride))
        return nullptr;
    return player;
}

// Bright pixels (all three colours above 200) in the lower half of the
// picture at `seconds`; -1 when no picture came.
int brightPixelsAt(MoviePlayer* player, double seconds)
{
    player->SetCurrentTime({int64_t(seconds * 1000), 1000});
    const uint8_t* pixels = nullptr;
    int stride = 0;
    if (!nextPicture(player, &pixels, &stride))
        return -1;
    int bright = 0;
    for (int y = kHeight / 2; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const uint8_t* p = pixels + y * stride + x * 4;
            if (p[0] > 200 && p[1] > 200 && p[2] > 200)
                ++bright;
        }
    return bright;
}

class MoviePlayerSubtitles : public ::testing::Test {
protected:
    void SetUp() override
    {
        movie_ = dir_ / "black.mp4";
        ASSERT_TRUE(Support_MakeBlackMovie(movie_, kWidth, kHeight, 6, 10));
        std::ofstream(dir_ / "black.srt") << "1\n00:00:02,000 --> 00:00:04,000\n<font size=\"40\">WHITE WORDS</font>\n\n";
        std::ofstream(dir_ / "broken.srt") << "\xff\xfe garbage without any timing\n";
    }

    CTempDir dir_;
    std::string movie_;
};

TEST_F(MoviePlayerSubtitles, TextIsDrawnOnlyWhileItsCueRunsAndOnlyWithAFile)
{
    std::unique_ptr<MoviePlayer> player = openPlayer(movie_, dir_ / "black.srt");
    ASSERT_TRUE(player);
    EXPECT_GT(brightPixelsAt(player.get(), 3.0), 100);
    EXPECT_EQ(brightPixelsAt(player.get(), 5.0), 0);
    EXPECT_GT(brightPixelsAt(player.get(), 2.5), 100);

    struct Case {
        const char* name;
        std::string subtitles;
    };
    const Case plain[] = {{"no file", ""}, {"missing file", dir_ / "none.srt"}, {"unreadable file", dir_ / "broken.srt"}};
    for (const Case& c : plain) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<MoviePlayer> other = openPlayer(movie_, c.subtitles);
        ASSERT_TRUE(other);
        EXPECT_EQ(brightPixelsAt(other.get(), 3.0), 0);
    }
}

} // namespace
