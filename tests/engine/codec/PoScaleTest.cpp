#include "PoConvert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

struct Range {
    int lo = 256, hi = -1;
};

Range scaleConstantPlane(int sw, int sh, int dw, int dh, uint8_t value)
{
    PoConvert_Init(); // the fastest form; the others are compared with it below
    std::vector<uint8_t> src(size_t(sw) * sh, value), dst(size_t(dw) * dh, 0);
    PoConvert_Scale(src.data(), dst.data(), sw, sh, dw, dh, 0);
    Range r;
    for (uint8_t v : dst) {
        r.lo = std::min<int>(r.lo, v);
        r.hi = std::max<int>(r.hi, v);
    }
    return r;
}

TEST(Scale, ConstantPlaneWorkedValues)
{
    struct Case {
        int sw, sh, dw, dh, lo, hi;
    } cases[] = {
        {1440, 900, 480, 300, 99, 99}, // stepX 196061, stepY 195734, norm 589824
        {6, 6, 2, 2, 11, 11},          // footprint of one pixel, normaliser of nine
        {320, 240, 640, 480, 98, 100}, // up: footprints inside one source pixel
        {642, 482, 640, 480, 99, 99},  // steps of exactly 65536
    };
    for (const Case& c : cases) {
        Range r = scaleConstantPlane(c.sw, c.sh, c.dw, c.dh, 100);
        EXPECT_EQ(r.lo, c.lo) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
        EXPECT_EQ(r.hi, c.hi) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
    }
}

TEST(Scale, HandComputedFootprints)
{
    // 4x4 -> 3x3: step = (((4 - 1) << 16) - 65536) / 3 = 43690 on both axes,
    // norm = ((16 * 256) / 9) * 256 = 116480.
    std::vector<uint8_t> src(16);
    for (int i = 0; i < 16; ++i)
        src[i] = uint8_t(i * 16);
    std::vector<uint8_t> dst(9);
    PoConvert_Scale(src.data(), dst.data(), 4, 4, 3, 3, 0);
    // (0,0): one pixel, weight f1 - f0 = 170 per axis, value 0.
    EXPECT_EQ(dst[0], 0);
    // (1,1): x0 = y0 = 43690, x1 = y1 = 87380: index 0 weight 256 - 170 = 86,
    // index 1 weight (87380 >> 8) & 255 = 85.
    int w[2] = {86, 85};
    long acc = 0;
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 2; ++i)
            acc += long(w[j]) * w[i] * src[(j) * 4 + i];
    EXPECT_EQ(dst[4], acc / 116480);
}

TEST(Scale, ZeroStrideMeansSourceWidth)
{
    const int sw = 37, sh = 23, dw = 20, dh = 11, pad = 9;
    std::vector<uint8_t> packed(size_t(sw) * sh), padded(size_t(sw + pad) * sh, 0xEE);
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x)
            packed[y * sw + x] = padded[y * (sw + pad) + x] = uint8_t(x * 7 + y * 13);
    std::vector<uint8_t> a(dw * dh), b(dw * dh), c(dw * dh);
    PoConvert_Scale(packed.data(), a.data(), sw, sh, dw, dh, 0);
    PoConvert_Scale_Full(packed.data(), b.data(), sw, sh, dw, dh, sw);
    PoConvert_Scale(padded.data(), c.data(), sw, sh, dw, dh, sw + pad);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
}

TEST(Scale, EmptyDestinationDoesNothing)
{
    std::vector<uint8_t> src(64, 100), dst(64, 7);
    PoConvert_Scale(src.data(), dst.data(), 8, 8, 0, 4, 0);
    PoConvert_Scale(src.data(), dst.data(), 8, 8, 4, -1, 0);
    PoConvert_Scale_FullRGB(src.data(), dst.data(), 4, 4, 0, 2, 4, 0);
    EXPECT_EQ(dst, std::vector<uint8_t>(64, 7));
}

TEST(Scale, NormaliserOfZeroGivesBlack)
{
    // 2x2 to 40x40: the area ratio is below 1/256.
    std::vector<uint8_t> src(4, 200), dst(1600, 7);
    PoConvert_Scale(src.data(), dst.data(), 2, 2, 40, 40, 0);
    EXPECT_EQ(dst, std::vector<uint8_t>(1600, 0));
}

TEST(Scale, RgbKeepsFourthByteAndPixelsBeyondWidth)
{
    const int sw = 12, sh = 9, dw = 5, dh = 4, dstStride = 8;
    std::vector<uint8_t> src(size_t(sw) * sh * 4);
    for (size_t i = 0; i < src.size(); i += 4) {
        src[i] = 100;
        src[i + 1] = 50;
        src[i + 2] = 250;
        src[i + 3] = 1;
    }
    std::vector<uint8_t> dst(size_t(dstStride) * dh * 4, 0xAB);
    // What the plane rule gives for the constant channels (small planes come out darker).
    Range blue = scaleConstantPlane(sw, sh, dw, dh, 100), red = scaleConstantPlane(sw, sh, dw, dh, 250);
    PoConvert_Scale_FullRGB(src.data(), dst.data(), sw, sh, dw, dh, sw, dstStride);
    for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dstStride; ++x) {
            const uint8_t* p = &dst[(size_t(y) * dstStride + x) * 4];
            if (x >= dw) {
                EXPECT_EQ(p[0], 0xAB);
                EXPECT_EQ(p[1], 0xAB);
                EXPECT_EQ(p[2], 0xAB);
            } else {
                EXPECT_NEAR(p[0], blue.lo, 1);
                EXPECT_NEAR(p[2], red.hi, 1);
            }
            EXPECT_EQ(p[3], 0xAB);
        }
}

TEST(Scale, RgbChannelsMatchPlaneRuleExceptNormaliser)
{
    // Same footprints as the plane scaler; only the normaliser's order of
    // truncation differs, so a channel agrees with the plane result within 1.
    const int sw = 50, sh = 30, dw = 17, dh = 11;
    std::vector<uint8_t> rgb(size_t(sw) * sh * 4), plane(size_t(sw) * sh);
    for (int i = 0; i < sw * sh; ++i) {
        plane[i] = uint8_t(i * 31 + (i >> 3));
        rgb[4 * i + 1] = plane[i];
    }
    std::vector<uint8_t> a(size_t(dw) * dh), b(size_t(dw) * dh * 4);
    PoConvert_Scale(plane.data(), a.data(), sw, sh, dw, dh, 0);
    PoConvert_Scale_FullRGB(rgb.data(), b.data(), sw, sh, dw, dh, sw, 0);
    for (int i = 0; i < dw * dh; ++i)
        EXPECT_LE(std::abs(int(a[i]) - int(b[4 * i + 1])), 1) << i;
}

} // namespace

#include "PoCpu.h"
#include "PoScale.h"

#include <random>

namespace {

struct Geometry {
    int sw, sh, dw, dh;
};

bool haveAvx2()
{
    PoCpu_GetReadInfo();
    return po_cpu_flag & PO_CPU_AVX2;
}

// Both scalers on the same exactly sized random plane; compared whole.
void expectSameAsReference(int sw, int sh, int dw, int dh, int pad)
{
    int stride = sw + pad;
    std::mt19937 rng(unsigned(sw * 31 + sh * 7 + dw * 3 + dh));
    std::vector<uint8_t> src(size_t(stride) * (sh - 1) + sw);
    for (auto& b : src)
        b = uint8_t(rng());
    std::vector<uint8_t> want(size_t(dw) * dh, 1), got(size_t(dw) * dh, 2);
    po_scale::PoConvert_Scale_Reference(src.data(), want.data(), sw, sh, dw, dh, stride);
    if (!po_scale::scalePlaneAVX2(src.data(), got.data(), sw, sh, dw, dh, stride))
        PoConvert_Scale_Full(src.data(), got.data(), sw, sh, dw, dh, stride);
    ASSERT_EQ(want, got) << sw << "x" << sh << " -> " << dw << "x" << dh << " pad " << pad;
}

TEST(Scale, VectorFormEqualsReference)
{
    if (!haveAvx2())
        GTEST_SKIP() << "no AVX2";
    const Geometry cases[] = {
        {1920, 1080, 1280, 720}, {960, 540, 640, 360}, {1920, 216, 640, 72}, {1440, 90, 480, 30},
        {1280, 72, 1920, 108},   {320, 240, 640, 480}, {642, 482, 640, 480}, {6, 6, 2, 2},
        {2560, 160, 1366, 77},   {1366, 77, 1024, 58}, {33, 17, 31, 15},     {17, 9, 16, 8},
        {100, 100, 99, 99},      {1001, 7, 1000, 3},     {4000, 4, 1300, 2},  {1, 1, 1, 1},
        {2, 2, 40, 40},          {3000, 20, 700, 10},    {64, 64, 16, 16},    {1500, 3, 1499, 3},
        // More than one chunk of output columns; the widest footprints taken.
        {4500, 5, 2300, 3},      {2999, 71, 1000, 10},   {4099, 9, 4097, 9},  {1000, 7, 4100, 9},
    };
    for (const Geometry& g : cases)
        for (int pad : {0, 13})
            expectSameAsReference(g.sw, g.sh, g.dw, g.dh, pad);
    // The vector form takes the geometries that matter for speed.
    std::vector<uint8_t> src(1920 * 1080), dst(1920 * 1080);
    for (const Geometry& g : {Geometry{1920, 1080, 1280, 720}, Geometry{1920, 1080, 640, 360},
                              Geometry{960, 540, 640, 360}, Geometry{640, 480, 1280, 960}})
        EXPECT_TRUE(po_scale::scalePlaneAVX2(src.data(), dst.data(), g.sw, g.sh, g.dw, g.dh, g.sw)) << g.sw;
    // Every width ratio from 1/2 to 3 around the vector blocks and chunks.
    for (int dw = 8; dw <= 1100; dw += 37)
        for (int sw : {dw / 2 + 1, dw - 1, dw + 3, dw * 2, dw * 3 - 5})
            if (sw > 0)
                expectSameAsReference(sw, 12, dw, 5, 0);
}

} // namespace

namespace {

void expectRgbSameAsReference(int sw, int sh, int dw, int dh, int srcPad, int dstPad)
{
    int ss = sw + srcPad, ds = dw + dstPad;
    std::mt19937 rng(unsigned(sw * 17 + sh * 5 + dw * 3 + dh + srcPad));
    std::vector<uint8_t> src((size_t(ss) * (sh - 1) + sw) * 4), want((size_t(ds) * (dh - 1) + dw) * 4);
    for (auto& b : src)
        b = uint8_t(rng());
    for (auto& b : want)
        b = uint8_t(rng());
    std::vector<uint8_t> got = want;
    po_scale::PoConvert_Scale_RGB_Reference(src.data(), want.data(), sw, sh, dw, dh, ss, ds);
    ASSERT_TRUE(po_scale::scaleRgbAVX2(src.data(), got.data(), sw, sh, dw, dh, ss, ds))
        << sw << "x" << sh << " -> " << dw << "x" << dh;
    ASSERT_EQ(want, got) << sw << "x" << sh << " -> " << dw << "x" << dh << " pads " << srcPad << " " << dstPad;
}

TEST(Scale, RgbVectorFormEqualsReference)
{
    if (!haveAvx2())
        GTEST_SKIP() << "no AVX2";
    const Geometry cases[] = {
        // Screen widths with a tenth of the height: the same footprints.
        {1920, 108, 1136, 64}, {1920, 108, 1280, 72}, {2560, 160, 1024, 64}, {1440, 90, 960, 60},
        {1280, 72, 1920, 108}, {800, 60, 1024, 77},   {13, 7, 5, 3},         {5, 5, 4, 4},
        {1100, 9, 1030, 4},    {1, 1, 1, 1},          {3, 40, 2, 20},
        // More than one chunk of output pixels; the widest footprints taken.
        {4100, 6, 2100, 3},    {2999, 71, 1000, 10},  {2049, 5, 2051, 7},  {700, 3, 2900, 5},
        // Footprints of exactly one row, of up to 8 rows, one destination row
        // of several, odd widths with pixels left after the vector groups,
        // widths below one group.
        {6, 6, 5, 4},          {60, 60, 30, 8},       {30, 20, 13, 2},     {1919, 215, 1135, 127},
        {5, 50, 3, 20},        {7, 5, 6, 4},          {2, 9, 1, 3},        {27, 31, 23, 5},
    };
    for (const Geometry& g : cases)
        for (int pad : {0, 7})
            expectRgbSameAsReference(g.sw, g.sh, g.dw, g.dh, pad, pad * 3);
    for (int dw = 4; dw <= 700; dw += 29)
        for (int sw : {dw / 2 + 1, dw + 1, dw * 2 + 3, dw * 3 - 5})
            if (sw > 0)
                expectRgbSameAsReference(sw, 9, dw, 4, 1, 2);
}

} // namespace

namespace {

// Whatever form the dispatcher picks, beyond the vector forms' limits too:
// footprints of more than 257 pixels, sources close to 2^23 pixels.
TEST(Scale, DispatchedFormsEqualReferenceAtTheLimits)
{
    PoConvert_Init();
    const Geometry cases[] = {
        {4095, 2048, 256, 128}, {4096, 2047, 240, 120}, {3000, 9, 11, 3}, {17, 3000, 5, 11},
        {2, 3, 600, 700},       {1920, 1080, 1136, 640},
    };
    for (const Geometry& g : cases) {
        int ss = g.sw + 3, ds = g.dw + 5;
        std::mt19937 rng(unsigned(g.sw + g.dh));
        std::vector<uint8_t> src(size_t(ss) * g.sh * 4), want(size_t(ds) * g.dh * 4);
        for (auto& b : src)
            b = uint8_t(rng());
        for (auto& b : want)
            b = uint8_t(rng());
        std::vector<uint8_t> got = want;
        po_scale::PoConvert_Scale_RGB_Reference(src.data(), want.data(), g.sw, g.sh, g.dw, g.dh, ss, ds);
        PoConvert_Scale_FullRGB(src.data(), got.data(), g.sw, g.sh, g.dw, g.dh, ss, ds);
        EXPECT_EQ(want, got) << g.sw << "x" << g.sh << " -> " << g.dw << "x" << g.dh;
        std::vector<uint8_t> planeWant(size_t(g.dw) * g.dh, 1), planeGot(size_t(g.dw) * g.dh, 2);
        po_scale::PoConvert_Scale_Reference(src.data(), planeWant.data(), g.sw, g.sh, g.dw, g.dh, ss);
        PoConvert_Scale_Full(src.data(), planeGot.data(), g.sw, g.sh, g.dw, g.dh, ss);
        EXPECT_EQ(planeWant, planeGot) << g.sw << "x" << g.sh << " -> " << g.dw << "x" << g.dh;
    }
}

} // namespace
