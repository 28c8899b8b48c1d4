#pragma once
// Internals of the area-averaging scalers shared with their vector form.
#include <cstddef>
#include <cstdint>

namespace po_scale {

// 16.16 footprint step for one axis.
int32_t step(int src, int dst);
uint64_t planeNorm(int sw, int sh, int dw, int dh);

// The plane rule computed pixel by pixel; the reference of every faster form.
void PoConvert_Scale_Reference(const uint8_t* src, uint8_t* dst, int sw, int sh, int dw, int dh, int srcStride);

// A faster plane scaler; false when it does not take this geometry.
typedef bool (*ScaleFast)(const uint8_t* src, uint8_t* dst, int sw, int sh, int dw, int dh, int srcStride);
extern ScaleFast scalePlaneFast;

} // namespace po_scale
