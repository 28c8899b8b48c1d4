/*
 * Picks the pixel converters by processor features and supplies the portable ones. PoConvert_Init
 * first fills the four function pointers with the C forms, then overwrites them with vector forms
 * as the CPU flags allow, so it must run before anything calls through them. The C converters walk
 * a frame in pairs of rows and hand each pair to a kernel, because one chroma row covers two luma
 * rows.
 */
#include "PoConvert.h"

#include "PoConvertRows.h"
#include "PoCpu.h"
#include "PoScale.h"

PoConvert_RGBAtoYV12_Func PoConvert_RGBAtoYV12 = nullptr;
PoConvert_RGBAtoYV12_Rows_Func PoConvert_RGBAtoYV12_Rows = nullptr;
PoConvert_Packed422_Func PoConvert_UYVYtoYV12 = nullptr;
PoConvert_Packed422_Func PoConvert_YUY2toYV12 = nullptr;

void PoConvert_Init()
{
    static bool loaded = false;
    if (loaded)
        return;
    loaded = true;
    PoConvert_RGBAtoYV12 = PoConvert_RGBAtoYV12_C;
    PoConvert_RGBAtoYV12_Rows = PoConvert_RGBAtoYV12_Rows_C;
    PoConvert_UYVYtoYV12 = PoConvert_UYVYtoYV12_C;
    PoConvert_YUY2toYV12 = PoConvert_YUY2toYV12_C;
    if (!po_cpu_checked)
        PoCpu_GetReadInfo();
    if (po_cpu_flag & PO_CPU_MMX)
        PoConvert_UYVYtoYV12 = PoConvert_UYVYtoYV12_MMX;
    // The wider set is tested later, so a processor with SSE2 and AVX2 ends on AVX2. The output
    // range changes with this choice: white has luma 255 from the C form, 235 from the vector
    // forms.
    if (po_cpu_flag & PO_CPU_SSE2) {
        PoConvert_RGBAtoYV12 = PoConvert_RGBAtoYV12_SSE2;
        PoConvert_RGBAtoYV12_Rows = PoConvert_RGBAtoYV12_Rows_SSE2;
    }
    // Same bytes, twice the width per step.
    if (po_cpu_flag & PO_CPU_AVX2) {
        PoConvert_RGBAtoYV12 = PoConvert_RGBAtoYV12_AVX2;
        PoConvert_RGBAtoYV12_Rows = PoConvert_RGBAtoYV12_Rows_AVX2;
        // Without AVX2 the scaler pointers keep the values they had before this call.
        po_scale::scalePlaneFast = po_scale::scalePlaneAVX2;
        po_scale::scaleRgbFast = po_scale::scaleRgbAVX2;
    }
}

using namespace po_convert;

namespace {

inline int fullLuma(const uint8_t* p)
{
    // The weights add up to 1000, so white gives exactly 255 and no clamp is needed; pure red
    // gives 76245 / 1000 = 76.
    return (299 * p[2] + 587 * p[1] + 114 * p[0]) / 1000;
}

} // namespace

void PoConvert_RGBAtoYV12_Rows_C(uint8_t* src, uint8_t* dst, int width, int height, int first, int end)
{
    forEachRgbaRowPair(
        src, dst, width, height,
        [width](const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v) {
            for (int x = 0; x < width; ++x) {
                y0[x] = uint8_t(fullLuma(s0 + 4 * x));
                y1[x] = uint8_t(fullLuma(s1 + 4 * x));
            }
            for (int j = 0; j < width / 2; ++j) {
                const uint8_t* px[4] = {s0 + 8 * j, s0 + 8 * j + 4, s1 + 8 * j, s1 + 8 * j + 4};
                int cb = 0, cr = 0;
                for (const uint8_t* q : px) {
                    int b = q[0], g = q[1], r = q[2];
                    // Each pixel's chroma is truncated and offset before the four are summed,
                    // which keeps it within 1..255. Four pure blue pixels give cb = 4 * 255 and cr
                    // = 4 * (128 - 20), stored as 255 and 108.
                    cb += (500 * b - 168 * r - 331 * g) / 1000 + 128;
                    cr += (500 * r - 419 * g - 81 * b) / 1000 + 128;
                }
                u[j] = uint8_t(cb / 4);
                v[j] = uint8_t(cr / 4);
            }
        },
        first, end);
}

void PoConvert_RGBAtoYV12_C(uint8_t* src, uint8_t* dst, int width, int height)
{
    PoConvert_RGBAtoYV12_Rows_C(src, dst, width, height, 0, height / 2);
}

void PoConvert_RGBAtoYV12_Studio_C(uint8_t* src, uint8_t* dst, int width, int height)
{
    forEachRgbaRowPair(src, dst, width, height,
                       [width](const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                               uint8_t* v) { studioRowPair(s0, s1, y0, y1, u, v, 0, width); });
}

namespace {

void packedToYV12(const uint8_t* src, unsigned width, unsigned height, uint8_t* y, uint8_t* u, uint8_t* v, int ly,
                  int lu, int lv, bool average)
{
    if (width < 2 || height < 2)
        return;
    size_t stride = size_t(width) * 2;
    size_t cw = width / 2;
    for (size_t i = 0; i < height / 2; ++i) {
        const uint8_t* s0 = src + 2 * i * stride;
        uint8_t* y0 = y + 2 * i * width;
        packedRowPair(s0, s0 + stride, y0, y0 + width, u + i * cw, v + i * cw, 0, int(width), ly, lu, lv, average);
    }
}

} // namespace

void PoConvert_UYVYtoYV12_C(uint8_t* src, unsigned width, unsigned height, uint8_t* y, uint8_t* u, uint8_t* v)
{
    // A UYVY group is U Y0 V Y1, hence luma from byte 1 and chroma from bytes 0 and 2.
    packedToYV12(src, width, height, y, u, v, 1, 0, 2, true);
}

void PoConvert_UYVYtoYV12_UpperChroma_C(uint8_t* src, unsigned width, unsigned height, uint8_t* y, uint8_t* u,
                                        uint8_t* v)
{
    packedToYV12(src, width, height, y, u, v, 1, 0, 2, false);
}

void PoConvert_YUY2toYV12_C(uint8_t* src, unsigned width, unsigned height, uint8_t* y, uint8_t* u, uint8_t* v)
{
    // A YUY2 group is Y0 U Y1 V, so luma starts at byte 0 and chroma sits at 1 and 3.
    packedToYV12(src, width, height, y, u, v, 0, 1, 3, true);
}
