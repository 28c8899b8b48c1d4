#include "PoConvert.h"
#include "PoCpu.h"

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

// The vector forms this processor can run.
std::vector<PoConvert_RGBAtoYV12_Func> vectorForms()
{
    PoCpu_GetReadInfo();
    std::vector<PoConvert_RGBAtoYV12_Func> f{PoConvert_RGBAtoYV12_SSE2};
    if (po_cpu_flag & PO_CPU_AVX2)
        f.push_back(PoConvert_RGBAtoYV12_AVX2);
    return f;
}

std::vector<PoConvert_RGBAtoYV12_Func> studioForms()
{
    std::vector<PoConvert_RGBAtoYV12_Func> f = vectorForms();
    f.push_back(PoConvert_RGBAtoYV12_Studio_C);
    return f;
}

TEST(Convert, InitChoosesVectorForms)
{
    PoConvert_Init();
    EXPECT_EQ(PoConvert_RGBAtoYV12, vectorForms().back());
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
    for (auto f : studioForms())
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
    for (auto f : studioForms()) {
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

// Random bytes, or with extremes set, random picks among the values where
// sums and shifts are at their limits.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed, bool extremes = false)
{
    static const uint8_t edge[] = {0, 1, 127, 128, 129, 254, 255};
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = extremes ? edge[rng() % sizeof edge] : uint8_t(rng());
    return v;
}

// Runs both forms on the same input (source and destination exactly sized,
// at an odd offset to defeat alignment) and compares the whole buffers.
void expectSameRgba(PoConvert_RGBAtoYV12_Func a, PoConvert_RGBAtoYV12_Func b, int w, int h, unsigned seed,
                    bool extremes = false)
{
    std::vector<uint8_t> src = randomBytes(size_t(w) * h * 4 + 1, seed, extremes);
    size_t n = yv12Bytes(w, h);
    std::vector<uint8_t> da(n + 1, 0x5A), db(n + 1, 0x5A);
    a(src.data() + 1, da.data() + 1, w, h);
    b(src.data() + 1, db.data() + 1, w, h);
    ASSERT_EQ(da, db) << w << " x " << h;
}

TEST(Convert, VectorFormsEqualScalarForEveryEvenWidth)
{
    for (auto f : vectorForms())
        for (int w = 2; w <= 2048; w += 2)
            for (int h : {2, 4, 6})
                expectSameRgba(PoConvert_RGBAtoYV12_Studio_C, f, w, h, unsigned(w * 7 + h));
}

// Full-range channels, and pairs and rows at opposite ends, inside the vector
// steps rather than the scalar tails.
TEST(Convert, VectorFormsEqualScalarOnExtremePixels)
{
    for (auto f : vectorForms())
        for (int w : {32, 64, 96, 1920})
            for (unsigned seed = 0; seed < 8; ++seed)
                expectSameRgba(PoConvert_RGBAtoYV12_Studio_C, f, w, 16, seed, true);
}

TEST(Convert, VectorFormsEqualScalarForOddAndTallSizes)
{
    for (auto f : vectorForms())
        for (int w : {1, 3, 17, 31, 33, 63, 65, 641, 1919})
            for (int h : {1, 2, 3, 5, 37, 480})
                expectSameRgba(PoConvert_RGBAtoYV12_Studio_C, f, w, h, unsigned(w + h));
}

} // namespace

namespace {

// One 2 x 2 frame of packed 4:2:2: upper group, lower group.
struct Packed {
    uint8_t y[4], u, v;
};

Packed convertPacked(PoConvert_Packed422_Func f, const uint8_t (&up)[4], const uint8_t (&low)[4], unsigned w = 2)
{
    // w x 2 frame; the first group holds the given bytes, the rest zero.
    std::vector<uint8_t> src(size_t(w) * 4, 0);
    std::memcpy(src.data(), up, 4);
    std::memcpy(src.data() + 2 * w, low, 4);
    std::vector<uint8_t> y(size_t(w) * 2), u(w / 2), v(w / 2);
    f(src.data(), w, 2, y.data(), u.data(), v.data());
    return {{y[0], y[1], y[w], y[w + 1]}, u[0], v[0]};
}

// Each form's row-pair range: bands in any split give the whole frame's
// bytes, and a range reaching past the frame stops at its last pair.
TEST(Convert, RowRangesOfEveryFormMakeTheWholeFrame)
{
    PoCpu_GetReadInfo();
    struct Form {
        PoConvert_RGBAtoYV12_Func whole;
        PoConvert_RGBAtoYV12_Rows_Func rows;
    };
    std::vector<Form> forms{{PoConvert_RGBAtoYV12_C, PoConvert_RGBAtoYV12_Rows_C},
                            {PoConvert_RGBAtoYV12_SSE2, PoConvert_RGBAtoYV12_Rows_SSE2}};
    if (po_cpu_flag & PO_CPU_AVX2)
        forms.push_back({PoConvert_RGBAtoYV12_AVX2, PoConvert_RGBAtoYV12_Rows_AVX2});
    const struct {
        int w, h;
        std::vector<int> cuts; // pair indices where one band ends and the next begins
    } cases[] = {
        {64, 48, {1}}, {66, 49, {5, 6, 20}}, {1920, 1080, {135, 270, 405}}, {34, 2, {0, 1}}, {130, 130, {33, 64}},
    };
    for (const Form& form : forms) {
        for (const auto& c : cases) {
            std::vector<uint8_t> src = randomBytes(size_t(c.w) * c.h * 4, unsigned(c.w * c.h));
            size_t n = yv12Bytes(c.w, c.h);
            std::vector<uint8_t> whole(n, 0x5A), banded(n, 0x5A);
            form.whole(src.data(), whole.data(), c.w, c.h);
            int first = -3; // clamped to 0
            for (int cut : c.cuts) {
                form.rows(src.data(), banded.data(), c.w, c.h, first, cut);
                first = cut;
            }
            form.rows(src.data(), banded.data(), c.w, c.h, first, c.h); // past the last pair
            ASSERT_EQ(whole, banded) << c.w << " x " << c.h;
        }
    }
}

TEST(Convert, UyvyWorkedValues)
{
    const uint8_t up[4] = {10, 20, 30, 40}, low[4] = {50, 60, 70, 80};
    Packed c = convertPacked(PoConvert_UYVYtoYV12_C, up, low);
    EXPECT_EQ((std::vector<int>{c.y[0], c.y[1], c.y[2], c.y[3], c.u, c.v}),
              (std::vector<int>{20, 40, 60, 80, 30, 50}));
    for (auto f : {PoConvert_UYVYtoYV12_UpperChroma_C, PoConvert_UYVYtoYV12_MMX}) {
        Packed m = convertPacked(f, up, low, 8);
        EXPECT_EQ((std::vector<int>{m.y[0], m.y[1], m.y[2], m.y[3], m.u, m.v}),
                  (std::vector<int>{20, 40, 60, 80, 10, 30}));
    }
}

TEST(Convert, Yuy2WorkedValues)
{
    const uint8_t up[4] = {20, 10, 40, 30}, low[4] = {60, 50, 80, 70};
    Packed c = convertPacked(PoConvert_YUY2toYV12_C, up, low);
    EXPECT_EQ((std::vector<int>{c.y[0], c.y[1], c.y[2], c.y[3], c.u, c.v}),
              (std::vector<int>{20, 40, 60, 80, 30, 50}));
}

TEST(Convert, OddHeightLeavesLastRow)
{
    const int w = 4, h = 3;
    std::vector<uint8_t> src(w * h * 4, 0xFF);
    std::vector<uint8_t> dst(yv12Bytes(w, h), 7);
    std::vector<PoConvert_RGBAtoYV12_Func> forms = studioForms();
    forms.push_back(PoConvert_RGBAtoYV12_C);
    for (auto f : forms) {
        std::fill(dst.begin(), dst.end(), 7);
        f(src.data(), dst.data(), w, h);
        for (int x = 0; x < w; ++x) {
            EXPECT_NE(dst[x], 7);
            EXPECT_EQ(dst[2 * w + x], 7);
        }
    }
}

// Exactly sized planes, compared whole.
void expectSamePacked(PoConvert_Packed422_Func a, PoConvert_Packed422_Func b, unsigned w, unsigned h,
                      unsigned seed)
{
    std::vector<uint8_t> src = randomBytes(size_t(w) * h * 2, seed);
    size_t cn = size_t(w / 2) * (h / 2);
    std::vector<uint8_t> ya(size_t(w) * h, 1), ua(cn, 2), va(cn, 3);
    std::vector<uint8_t> yb = ya, ub = ua, vb = va;
    a(src.data(), w, h, ya.data(), ua.data(), va.data());
    b(src.data(), w, h, yb.data(), ub.data(), vb.data());
    ASSERT_EQ(ya, yb) << w << " x " << h;
    ASSERT_EQ(ua, ub) << w << " x " << h;
    ASSERT_EQ(va, vb) << w << " x " << h;
}

TEST(Convert, UyvyVectorFormEqualsItsScalarReference)
{
    for (unsigned w = 2; w <= 2048; w += 2)
        for (unsigned h : {2u, 4u})
            expectSamePacked(PoConvert_UYVYtoYV12_UpperChroma_C, PoConvert_UYVYtoYV12_MMX, w, h, w + h);
    for (unsigned w : {1u, 3u, 31u, 33u, 639u})
        for (unsigned h : {1u, 3u, 7u, 480u})
            expectSamePacked(PoConvert_UYVYtoYV12_UpperChroma_C, PoConvert_UYVYtoYV12_MMX, w, h, w * h);
}

TEST(Convert, PackedConvertersStopAtTheFrame)
{
    // 640 x 480 exactly sized: 240 row pairs of 320 column pairs, no more.
    for (auto f : {PoConvert_UYVYtoYV12_C, PoConvert_YUY2toYV12_C, PoConvert_UYVYtoYV12_MMX})
        expectSamePacked(f, f, 640, 480, 1);
}

} // namespace
