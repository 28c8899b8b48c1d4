#include "PoConvert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

struct Yuv {
    uint8_t y, u, v;
};

// Converts a 2 x 2 frame of one repeated pixel (B, G, R) with the given form.
Yuv convertBlock(PoConvert_RGBAtoYV12_Func f, const uint8_t (&px)[4][4])
{
    uint8_t src[16];
    for (int i = 0; i < 4; ++i)
        std::memcpy(src + 4 * i, px[i], 4);
    uint8_t dst[6] = {};
    f(src, dst, 2, 2);
    return {dst[0], dst[5], dst[4]};
}

Yuv uniform(PoConvert_RGBAtoYV12_Func f, uint8_t b, uint8_t g, uint8_t r)
{
    const uint8_t px[4][4] = {{b, g, r, 0x55}, {b, g, r, 0xAA}, {b, g, r, 0}, {b, g, r, 0xFF}};
    return convertBlock(f, px);
}

PoConvert_RGBAtoYV12_Func studioForms[] = {PoConvert_RGBAtoYV12_Studio_C, PoConvert_RGBAtoYV12_SSE2};

TEST(Convert, InitChoosesVectorForms)
{
    PoConvert_Init();
    EXPECT_EQ(PoConvert_RGBAtoYV12, PoConvert_RGBAtoYV12_SSE2);
    EXPECT_EQ(PoConvert_UYVYtoYV12, PoConvert_UYVYtoYV12_MMX);
    EXPECT_EQ(PoConvert_YUY2toYV12, PoConvert_YUY2toYV12_C);
}

TEST(Convert, WorkedValuesStudioRange)
{
    struct Case {
        uint8_t b, g, r;
        Yuv want;
    } cases[] = {
        {255, 255, 255, {235, 128, 128}},
        {0, 0, 0, {16, 128, 128}},
        {0, 0, 255, {81, 90, 239}},
    };
    for (auto f : studioForms)
        for (const Case& c : cases) {
            Yuv got = uniform(f, c.b, c.g, c.r);
            EXPECT_EQ(got.y, c.want.y);
            EXPECT_EQ(got.u, c.want.u);
            EXPECT_EQ(got.v, c.want.v);
        }
}

TEST(Convert, StudioRangeAveragesHorizontallyFirst)
{
    // Left column blue only, right column black.
    const uint8_t px[4][4] = {{255, 0, 0, 0}, {0, 0, 0, 0}, {255, 0, 0, 0}, {0, 0, 0, 0}};
    for (auto f : studioForms) {
        Yuv got = convertBlock(f, px);
        EXPECT_EQ(got.u, 184);
        EXPECT_EQ(got.v, 119);
    }
}

TEST(Convert, WorkedValuesFullRange)
{
    Yuv white = uniform(PoConvert_RGBAtoYV12_C, 255, 255, 255);
    EXPECT_EQ(white.y, 255);
    EXPECT_EQ(white.u, 128);
    EXPECT_EQ(white.v, 128);
    Yuv black = uniform(PoConvert_RGBAtoYV12_C, 0, 0, 0);
    EXPECT_EQ(black.y, 0);
    EXPECT_EQ(black.u, 128);
    EXPECT_EQ(black.v, 128);
    Yuv red = uniform(PoConvert_RGBAtoYV12_C, 0, 0, 255);
    EXPECT_EQ(red.y, 76);
    EXPECT_EQ(red.u, 86);
    EXPECT_EQ(red.v, 255);
}

// Exactly sized YV12 buffer so that ASan sees any write past the U plane.
size_t yv12Bytes(int w, int h)
{
    size_t n = size_t(w) * h;
    return n * 5 / 4 + size_t(w / 2) * (h / 2);
}

std::vector<uint8_t> randomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = uint8_t(rng());
    return v;
}

// Runs both forms on the same input (source and destination exactly sized,
// at an odd offset to defeat alignment) and compares the whole buffers.
void expectSameRgba(PoConvert_RGBAtoYV12_Func a, PoConvert_RGBAtoYV12_Func b, int w, int h, unsigned seed)
{
    std::vector<uint8_t> src = randomBytes(size_t(w) * h * 4 + 1, seed);
    size_t n = yv12Bytes(w, h);
    std::vector<uint8_t> da(n + 1, 0x5A), db(n + 1, 0x5A);
    a(src.data() + 1, da.data() + 1, w, h);
    b(src.data() + 1, db.data() + 1, w, h);
    ASSERT_EQ(da, db) << w << " x " << h;
}

TEST(Convert, VectorFormsEqualScalarForEveryEvenWidth)
{
    for (auto f : {PoConvert_RGBAtoYV12_SSE2})
        for (int w = 2; w <= 2048; w += 2)
            for (int h : {2, 4, 6})
                expectSameRgba(PoConvert_RGBAtoYV12_Studio_C, f, w, h, unsigned(w * 7 + h));
}

TEST(Convert, VectorFormsEqualScalarForOddAndTallSizes)
{
    for (auto f : {PoConvert_RGBAtoYV12_SSE2})
        for (int w : {1, 3, 17, 31, 33, 63, 65, 641, 1919})
            for (int h : {1, 2, 3, 5, 37, 480})
                expectSameRgba(PoConvert_RGBAtoYV12_Studio_C, f, w, h, unsigned(w + h));
}

} // namespace
