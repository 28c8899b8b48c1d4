#pragma once
#include <cstdint>

// Pixel formats by FourCC, first character in the low byte.
constexpr uint32_t PO_FOURCC(char a, char b, char c, char d)
{
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}
constexpr uint32_t PO_FOURCC_RGBA = PO_FOURCC('R', 'G', 'B', 'A'); // bytes B, G, R, unused
constexpr uint32_t PO_FOURCC_UYVY = PO_FOURCC('U', 'Y', 'V', 'Y');
constexpr uint32_t PO_FOURCC_YUY2 = PO_FOURCC('Y', 'U', 'Y', '2');
constexpr uint32_t PO_FOURCC_YV12 = PO_FOURCC('Y', 'V', '1', '2');
constexpr uint32_t PO_FOURCC_I420 = PO_FOURCC('I', '4', '2', '0');

// YV12 frame of W x H: Y plane (stride W), V plane at W*H, U plane at
// W*H*5/4 (stride W/2). Chroma sample (i, j) covers luma rows 2i, 2i+1 and
// columns 2j, 2j+1. An odd last row is left unconverted, an odd last column
// gets luma only.

typedef void (*PoConvert_RGBAtoYV12_Func)(uint8_t* src, uint8_t* dst, int width, int height);
// The same conversion for the row pairs [first, end) only (rows 2 first to
// 2 end - 1, chroma rows first to end - 1), so that bands of one frame can be
// converted side by side; the bytes equal those of the whole-frame form.
typedef void (*PoConvert_RGBAtoYV12_Rows_Func)(uint8_t* src, uint8_t* dst, int width, int height, int first,
                                               int end);
typedef void (*PoConvert_Packed422_Func)(uint8_t* src, unsigned width, unsigned height,
                                         uint8_t* y, uint8_t* u, uint8_t* v);

// Chosen by PoConvert_Init; NULL before it has run.
extern PoConvert_RGBAtoYV12_Func PoConvert_RGBAtoYV12;
extern PoConvert_RGBAtoYV12_Rows_Func PoConvert_RGBAtoYV12_Rows; // the same form as PoConvert_RGBAtoYV12
extern PoConvert_Packed422_Func PoConvert_UYVYtoYV12;
extern PoConvert_Packed422_Func PoConvert_YUY2toYV12;

// Once per process, before any capture runs; probes the CPU if needed.
void PoConvert_Init();

// Full-range portable form: Y = (299R + 587G + 114B) / 1000, chroma averaged
// over the four pixels of each block. Chosen only without SSE2.
void PoConvert_RGBAtoYV12_C(uint8_t* src, uint8_t* dst, int width, int height);
void PoConvert_RGBAtoYV12_Rows_C(uint8_t* src, uint8_t* dst, int width, int height, int first, int end);
// Studio-range form (Y 16..235): the arithmetic of the vector converters.
// _Studio_C is its scalar reference; the vector forms give the same bytes for
// every size and alignment.
void PoConvert_RGBAtoYV12_Studio_C(uint8_t* src, uint8_t* dst, int width, int height);
void PoConvert_RGBAtoYV12_SSE2(uint8_t* src, uint8_t* dst, int width, int height);
void PoConvert_RGBAtoYV12_Rows_SSE2(uint8_t* src, uint8_t* dst, int width, int height, int first, int end);
// Only on processors with AVX2 (PO_CPU_AVX2).
void PoConvert_RGBAtoYV12_AVX2(uint8_t* src, uint8_t* dst, int width, int height);
void PoConvert_RGBAtoYV12_Rows_AVX2(uint8_t* src, uint8_t* dst, int width, int height, int first, int end);

// Packed 4:2:2 to planar; the U and V destinations are the U and V planes.
// The portable forms average the chroma of both rows of a pair. The UYVY
// vector form (chosen by the MMX bit, written with SSE2) takes the upper row's
// chroma; _UpperChroma_C is its scalar reference. YUY2 has the portable form
// only.
void PoConvert_UYVYtoYV12_C(uint8_t* src, unsigned width, unsigned height, uint8_t* y, uint8_t* u, uint8_t* v);
void PoConvert_UYVYtoYV12_UpperChroma_C(uint8_t* src, unsigned width, unsigned height, uint8_t* y, uint8_t* u,
                                        uint8_t* v);
void PoConvert_UYVYtoYV12_MMX(uint8_t* src, unsigned width, unsigned height, uint8_t* y, uint8_t* u, uint8_t* v);
void PoConvert_YUY2toYV12_C(uint8_t* src, unsigned width, unsigned height, uint8_t* y, uint8_t* u, uint8_t* v);

// Area-averaging scalers, 16.16 fixed point. A destination width or height of
// 0 or less does nothing. Destination rows are packed.
void PoConvert_Scale_Full(uint8_t* src, uint8_t* dst, int srcWidth, int srcHeight, int dstWidth, int dstHeight,
                          int srcStride);
// Source stride 0 means the source width.
void PoConvert_Scale(uint8_t* src, uint8_t* dst, int srcWidth, int srcHeight, int dstWidth, int dstHeight,
                     int srcStride);
// 4-byte pixels; strides in pixels (destination stride 0: the destination
// width). The first three bytes are averaged, the fourth is left as it was.
void PoConvert_Scale_FullRGB(uint8_t* src, uint8_t* dst, int srcWidth, int srcHeight, int dstWidth, int dstHeight,
                             int srcStride, int dstStride);
