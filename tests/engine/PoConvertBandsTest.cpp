/*
 * Compares the converter that splits a picture among helper threads with the plain one, which
 * serves as the reference. Both get the same random pixels, and their output buffers must match to
 * the last byte.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "PoConvert.h"
#include "PoConvertBands.h"

namespace {

std::vector<uint8_t> randomPicture(int w, int h, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(static_cast<size_t>(w) * h * 4);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

size_t yv12Bytes(int w, int h)
{
    // Integer division drops fractions, so odd sizes need care: 2 x 2 gives 5 + 1 = 6 bytes, and
    // 1919 x 1081 gives 2593048 + 959 * 540 = 3110908.
    size_t n = static_cast<size_t>(w) * h;
    return n * 5 / 4 + static_cast<size_t>(w / 2) * (h / 2);
}

// Frame after frame of changing sizes, with every helper count: the same
// bytes as the converter on one thread, none written beyond the planes.
TEST(ConvertBands, SameBytesAsOneThreadFrameAfterFrame)
{
    PoConvert_Init();
    const struct {
        int w, h;
    } sizes[] = {{1920, 1080}, {64, 48}, {1919, 1081}, {1280, 720}, {800, 260}, {2, 2}};
    for (int helpers : {0, 1, 3}) {
        // One object serves all 24 frames, so state left by a large picture meets the smaller one
        // after it.
        CPoConvertBands bands(helpers);
        EXPECT_EQ(bands.Helpers(), helpers);
        for (int frame = 0; frame < 24; frame++) {
            const auto& s = sizes[frame % (sizeof sizes / sizeof sizes[0])];
            std::vector<uint8_t> src = randomPicture(s.w, s.h, static_cast<unsigned>(frame));
            size_t n = yv12Bytes(s.w, s.h);
            // The last 64 bytes are a guard zone: a write past the planes changes the 0x5A there.
            std::vector<uint8_t> one(n + 64, 0x5A), many(n + 64, 0x5A);
            PoConvert_RGBAtoYV12(src.data(), one.data(), s.w, s.h);
            bands.RGBAtoYV12(src.data(), many.data(), s.w, s.h);
            ASSERT_EQ(one, many) << helpers << " helpers, " << s.w << " x " << s.h << ", frame " << frame;
            for (size_t i = n; i < n + 64; i++)
                ASSERT_EQ(many[i], 0x5A);
        }
    }
}

TEST(ConvertBands, EndsWhileIdleAndWithoutEverWorking)
{
    for (int round = 0; round < 20; round++) {
        CPoConvertBands bands(3);
        EXPECT_EQ(bands.Helpers(), 3);
    }
}

} // namespace
