// Area-averaging scalers. Each destination pixel averages the source pixels
// its footprint covers, with weights in 1/256 pixel per axis, divided by the
// area ratio in 1/65536 units. The footprint is a little smaller than the
// size ratio, so small planes come out darker; that is the rule, kept exactly.
//
// Sums are kept in 64 bits: within the limits of 32-bit arithmetic (sources
// below 8 388 608 pixels, footprints up to 128 pixels) the results are the
// same, beyond them they do not wrap.
#include "PoConvert.h"
#include "PoScale.h"

#include <algorithm>

using namespace po_scale;

namespace po_scale {

ScaleFast scalePlaneFast = nullptr;
ScaleRgbFast scaleRgbFast = nullptr;

int32_t step(int src, int dst)
{
    int64_t s = ((int64_t(src - src / dst) << 16) - 65536) / dst;
    // Only a one-pixel source scaled to one pixel gives a negative step.
    return int32_t(std::max<int64_t>(s, 0));
}

} // namespace po_scale

namespace {

// The literal rule for `channels` interleaved bytes per pixel (the first
// `channels` of every `pixelBytes`), rows `srcStride` bytes apart; dstSkip
// pixels skipped after each destination row. norm 0 gives 0.
void scaleReference(const uint8_t* src, uint8_t* dst, int sw, int sh, int dw, int dh, size_t srcStride,
                    int pixelBytes, int channels, int dstSkip, uint64_t norm)
{
    int64_t sx = step(sw, dw), sy = step(sh, dh);
    int64_t y0 = 0;
    for (int r = 0; r < dh; ++r, y0 += sy) {
        int64_t y1 = y0 + sy;
        Footprint fy = footprint(y0, y1);
        int64_t x0 = 0;
        for (int c = 0; c < dw; ++c, x0 += sx) {
            int64_t x1 = x0 + sx;
            Footprint fx = footprint(x0, x1);
            for (int ch = 0; ch < channels; ++ch) {
                uint64_t acc = 0;
                for (int j = fy.first; j < fy.first + fy.count; ++j) {
                    const uint8_t* row = src + size_t(j) * srcStride;
                    uint64_t wy = uint64_t(weightAt(y0, y1, j));
                    for (int i = fx.first; i < fx.first + fx.count; ++i)
                        acc += wy * uint64_t(weightAt(x0, x1, i)) * row[size_t(i) * pixelBytes + ch];
                }
                dst[ch] = norm ? uint8_t(std::min<uint64_t>(acc / norm, 255)) : 0;
            }
            dst += pixelBytes;
        }
        dst += size_t(dstSkip) * pixelBytes;
    }
}

bool validSizes(const uint8_t* src, const uint8_t* dst, int sw, int sh, int dw, int dh)
{
    return src && dst && sw > 0 && sh > 0 && dw > 0 && dh > 0;
}

} // namespace

namespace po_scale {

uint64_t planeNorm(int sw, int sh, int dw, int dh)
{
    return uint64_t((int64_t(sw) * sh * 256) / (int64_t(dw) * dh)) * 256;
}

uint64_t rgbNorm(int sw, int sh, int dw, int dh)
{
    return (((uint64_t(sw) * sh * 256) / dw) * 256) / dh;
}

void PoConvert_Scale_RGB_Reference(const uint8_t* src, uint8_t* dst, int sw, int sh, int dw, int dh, int srcStride,
                                   int dstStride)
{
    scaleReference(src, dst, sw, sh, dw, dh, size_t(srcStride) * 4, 4, 3, std::max(dstStride - dw, 0),
                   rgbNorm(sw, sh, dw, dh));
}

void PoConvert_Scale_Reference(const uint8_t* src, uint8_t* dst, int sw, int sh, int dw, int dh, int srcStride)
{
    if (!validSizes(src, dst, sw, sh, dw, dh) || srcStride < 0)
        return;
    scaleReference(src, dst, sw, sh, dw, dh, size_t(srcStride), 1, 1, 0, planeNorm(sw, sh, dw, dh));
}

} // namespace po_scale

void PoConvert_Scale_Full(uint8_t* src, uint8_t* dst, int srcWidth, int srcHeight, int dstWidth, int dstHeight,
                          int srcStride)
{
    if (!validSizes(src, dst, srcWidth, srcHeight, dstWidth, dstHeight) || srcStride < 0)
        return;
    if (scalePlaneFast && scalePlaneFast(src, dst, srcWidth, srcHeight, dstWidth, dstHeight, srcStride))
        return;
    PoConvert_Scale_Reference(src, dst, srcWidth, srcHeight, dstWidth, dstHeight, srcStride);
}

void PoConvert_Scale(uint8_t* src, uint8_t* dst, int srcWidth, int srcHeight, int dstWidth, int dstHeight,
                     int srcStride)
{
    PoConvert_Scale_Full(src, dst, srcWidth, srcHeight, dstWidth, dstHeight, srcStride ? srcStride : srcWidth);
}

void PoConvert_Scale_FullRGB(uint8_t* src, uint8_t* dst, int srcWidth, int srcHeight, int dstWidth, int dstHeight,
                             int srcStride, int dstStride)
{
    if (!validSizes(src, dst, srcWidth, srcHeight, dstWidth, dstHeight) || srcStride < 0 || dstStride < 0)
        return;
    // A stride below the width (0 included) means packed rows.
    dstStride = std::max(dstStride, dstWidth);
    if (scaleRgbFast && scaleRgbFast(src, dst, srcWidth, srcHeight, dstWidth, dstHeight, srcStride, dstStride))
        return;
    PoConvert_Scale_RGB_Reference(src, dst, srcWidth, srcHeight, dstWidth, dstHeight, srcStride, dstStride);
}
