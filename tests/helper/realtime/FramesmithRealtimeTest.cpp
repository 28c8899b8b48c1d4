// End-to-end tests that need every movie picture to reach the encoder in
// time, which a ThreadSanitizer build under load cannot promise.
#include <thread>

#include "FramesmithFixture.h"

namespace {

using namespace helpertest;

TEST_F(Framesmith, SizeAndBitrateChangesShowInTheSlots)
{
    startMovie(movie(1024, 576, 90)); // the pictures a 1080p movie gives, and time for some 70 frames
    Vp8Decoder decoder;
    Frame f;
    int w = 0, h = 0;
    auto averageSize = [&](int n) {
        size_t total = 0;
        int got = 0;
        for (int i = 0; i < n && reader_.Next(&f, 10s); ++i, ++got) {
            EXPECT_TRUE(decoder.Decode(f.data, &w, &h));
            total += f.data.size();
        }
        EXPECT_EQ(got, n) << "the frames stopped";
        return got ? total / size_t(got) : 0;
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


TEST_F(Framesmith, FramesLargerThanASlotAreDroppedAndTheNextIsAKeyFrame)
{
    std::string clip = dir_ / "noise.mp4";
    ASSERT_TRUE(MakeNoiseMovie(clip, 20));
    start({"-M", clip, "0.000000", "1024", "576", "200000"});
    // Only the flat pictures fit, and each follows a dropped noise picture, so
    // each must be a key frame: the client never saw what an inter frame
    // would refer to. (A picture the movie clock skips under load can put two
    // flat ones in a row; the second is then rightly an inter frame.)
    Frame f;
    Vp8Decoder decoder;
    int keys = 0;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(reader_.Next(&f, 10s)) << "frame " << i;
        EXPECT_LE(f.data.size(), size_t(SHARED_FRAME_MAX_DATA));
        int w = 0, h = 0;
        ASSERT_TRUE(decoder.Decode(f.data, &w, &h)) << "frame " << i;
        EXPECT_EQ(w, 1024);
        keys += f.key();
    }
    EXPECT_GE(keys, 3); // without the forced key frames only the first is one
}


} // namespace
