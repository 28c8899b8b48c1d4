#pragma once
// Row kernels shared by the portable converters and the scalar tails of the
// vector forms, so that every form computes the same bytes.
#include <cstddef>
#include <cstdint>

namespace po_convert {

struct Planes {
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
};

// YV12 layout of a W x H frame: Y, then V at W*H, then U at W*H*5/4.
inline Planes yv12Planes(uint8_t* dst, int width, int height)
{
    size_t n = size_t(width) * size_t(height);
    return {dst, dst + n * 5 / 4, dst + n};
}

inline uint8_t studioLuma(const uint8_t* p)
{
    int y = ((66 * p[2] + 129 * p[1] + 25 * p[0]) >> 8) + 16;
    return uint8_t(y < 0 ? 0 : y > 255 ? 255 : y);
}

inline uint8_t clampByte(int v)
{
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Studio-range conversion of columns [x, width) of one row pair; x even.
// Chroma: horizontal averages first, then per-row chroma, then the rows
// averaged, halves rounded up at both steps.
inline void studioRowPair(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v,
                          int x, int width)
{
    for (int i = x; i < width; ++i) {
        y0[i] = studioLuma(s0 + 4 * i);
        y1[i] = studioLuma(s1 + 4 * i);
    }
    for (int j = x / 2; j < width / 2; ++j) {
        int vr[2], ur[2];
        const uint8_t* rows[2] = {s0 + 8 * j, s1 + 8 * j};
        for (int k = 0; k < 2; ++k) {
            const uint8_t* q = rows[k];
            int b = (q[0] + q[4] + 1) >> 1;
            int g = (q[1] + q[5] + 1) >> 1;
            int r = (q[2] + q[6] + 1) >> 1;
            vr[k] = ((112 * r - 94 * g - 18 * b) >> 8) + 128;
            ur[k] = ((-38 * r - 74 * g + 112 * b) >> 8) + 128;
        }
        v[j] = clampByte((vr[0] + vr[1] + 1) >> 1);
        u[j] = clampByte((ur[0] + ur[1] + 1) >> 1);
    }
}

// Packed 4:2:2 row pair, columns [x, width), x even. ly is the offset of the
// first luma byte in a 4-byte group (1 for UYVY, 0 for YUY2), lu and lv those
// of U and V. average: chroma of both rows averaged (truncating), else the
// upper row's.
inline void packedRowPair(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v,
                          int x, int width, int ly, int lu, int lv, bool average)
{
    for (int i = x; i < width; ++i) {
        int off = 2 * i + ly;
        y0[i] = s0[off];
        y1[i] = s1[off];
    }
    for (int j = x / 2; j < width / 2; ++j) {
        const uint8_t* a = s0 + 4 * j;
        const uint8_t* b = s1 + 4 * j;
        u[j] = average ? uint8_t((a[lu] + b[lu]) >> 1) : a[lu];
        v[j] = average ? uint8_t((a[lv] + b[lv]) >> 1) : a[lv];
    }
}

// Calls kernel(s0, s1, y0, y1, u, v) for the row pairs [first, end) of a
// 32-bit frame converted to YV12 (every pair by default); an odd last row is
// left alone.
template <typename Kernel>
inline void forEachRgbaRowPair(const uint8_t* src, uint8_t* dst, int width, int height, Kernel kernel,
                               int first = 0, int end = 1 << 30)
{
    int rows = height & ~1;
    if (width <= 0 || rows < 2)
        return;
    Planes p = yv12Planes(dst, width, height);
    size_t cw = size_t(width / 2);
    end = end < rows / 2 ? end : rows / 2;
    for (int i = first < 0 ? 0 : first; i < end; ++i) {
        const uint8_t* s0 = src + size_t(2 * i) * width * 4;
        uint8_t* y0 = p.y + size_t(2 * i) * width;
        kernel(s0, s0 + size_t(width) * 4, y0, y0 + width, p.u + i * cw, p.v + i * cw);
    }
}

} // namespace po_convert
