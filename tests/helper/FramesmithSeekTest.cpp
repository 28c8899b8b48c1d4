// Seeks against a movie player whose threads are slowed where they race
// (Framesmith_delays): the first frame published after a seek must show the
// new position, and a seek must end with its own picture, even at the end of
// the movie.
#include <gtest/gtest.h>

#include "FramesmithFixture.h"

namespace {

using namespace helpertest;

constexpr int kDarkSeconds = 10; // black before, white after

class FramesmithSeek : public Framesmith {
protected:
    void startDelayed(const std::string& delay)
    {
        clip_ = dir_.path() + "/dark then bright.mp4";
        ASSERT_TRUE(MakeDarkThenBrightMovie(clip_, 2 * kDarkSeconds, kDarkSeconds));
        start({"-M", clip_, "0.000000", "320", "240", "1000"}, FRAMESMITH_DELAYS_PATH, {delay});
        Frame f;
        ASSERT_TRUE(reader_.Next(&f, 10s));
    }

    // Seeks and returns the first frame published after it (a key frame at
    // time 0), decoded on its own: its position and mean luma.
    void seek(float target, Frame* f, double* luma)
    {
        reader_.Request(&SharedStreamHeader::seekTarget, target);
        ASSERT_TRUE(nextRestart(f)) << "no frame after the seek to " << target;
        ASSERT_TRUE(f->key());
        Vp8Decoder decoder;
        int w = 0, h = 0;
        ASSERT_TRUE(decoder.Decode(f->data, &w, &h, luma));
    }

    std::string clip_;
};

TEST_F(FramesmithSeek, TheFirstFrameAfterASeekIsAPictureOfTheNewPosition)
{
    // Every picture rests a while between its rendering and its offer, so
    // that each seek comes while one of the old position is on its way.
    startDelayed("RENDER_DELAY_MS=300");
    for (float target : {15.0f, 3.0f, 17.0f, 5.0f}) {
        SCOPED_TRACE(target);
        Frame f;
        // Two frames of playback first: the player, slower than the movie,
        // then renders one picture after the other.
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(reader_.Next(&f, 10s));
        double luma = 0;
        seek(target, &f, &luma);
        EXPECT_NEAR(f.position, target, 0.5f);
        const bool bright = target >= kDarkSeconds;
        EXPECT_NEAR(luma, bright ? 235 : 16, 40) << "a picture of before the seek";
    }
}

TEST_F(FramesmithSeek, ASeekToTheEndEndsWithTheLastPictureAndLaterSeeksApply)
{
    // The player has shown the new position long before the seek call
    // returns to the processing thread.
    startDelayed("SEEK_DELAY_MS=1000");
    Frame f;
    double luma = 0;
    seek(300.0f, &f, &luma); // past the end: the last picture
    EXPECT_GE(f.position, 2 * kDarkSeconds - 0.2f);
    EXPECT_GT(luma, 180);
    // The seek is over: the next one is applied.
    seek(2.0f, &f, &luma);
    EXPECT_NEAR(f.position, 2.0f, 0.5f);
    EXPECT_LT(luma, 60);
}

} // namespace
