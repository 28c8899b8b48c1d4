#pragma once
// Internals of the area-averaging scalers shared with their vector form.
#include <cstddef>
#include <cstdint>

namespace po_scale {

// Source pixels covered by the footprint [p0, p1) of one axis, 16.16.
struct Footprint {
    int first;
    int count;
};

inline Footprint footprint(int64_t p0, int64_t p1)
{
    int i0 = int(p0 >> 16), i1 = int(p1 >> 16);
    return {i0, i1 - i0 + 1};
}

// Weight in 1/256 pixel of source pixel `index` within that footprint.
inline int weightAt(int64_t p0, int64_t p1, int index)
{
    int i0 = int(p0 >> 16), i1 = int(p1 >> 16);
    int f0 = int((p0 >> 8) & 255), f1 = int((p1 >> 8) & 255);
    if (i1 == i0)
        return f1 - f0;
    if (index == i0)
        return 256 - f0;
    if (index == i1)
        return f1;
    return 256;
}

// 16.16 footprint step for one axis.
int32_t step(int src, int dst);
uint64_t planeNorm(int sw, int sh, int dw, int dh);
// The 4-byte scaler's normaliser: the same ratio, truncated in another order.
uint64_t rgbNorm(int sw, int sh, int dw, int dh);

// The plane rule computed pixel by pixel; the reference of every faster form.
void PoConvert_Scale_Reference(const uint8_t* src, uint8_t* dst, int sw, int sh, int dw, int dh, int srcStride);

// A faster plane scaler; false when it does not take this geometry.
typedef bool (*ScaleFast)(const uint8_t* src, uint8_t* dst, int sw, int sh, int dw, int dh, int srcStride);
// Set by PoConvert_Init when the processor has AVX2.
extern ScaleFast scalePlaneFast;
bool scalePlaneAVX2(const uint8_t* src, uint8_t* dst, int sw, int sh, int dw, int dh, int srcStride);

// The same for the 4-byte scaler; strides in pixels, dstStride >= dw.
typedef bool (*ScaleRgbFast)(const uint8_t* src, uint8_t* dst, int sw, int sh, int dw, int dh, int srcStride,
                             int dstStride);
extern ScaleRgbFast scaleRgbFast;
bool scaleRgbAVX2(const uint8_t* src, uint8_t* dst, int sw, int sh, int dw, int dh, int srcStride, int dstStride);
void PoConvert_Scale_RGB_Reference(const uint8_t* src, uint8_t* dst, int sw, int sh, int dw, int dh, int srcStride,
                                   int dstStride);

} // namespace po_scale
