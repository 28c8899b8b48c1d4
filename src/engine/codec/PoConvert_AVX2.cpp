// AVX2 form of the 32-bit converter: 32 pixels of two rows per step, the
// studio-range arithmetic of PoConvert_RGBAtoYV12_Studio_C, same bytes for
// every size and alignment. Compiled with -mavx2, called only when the
// processor has AVX2.
#include "PoConvert.h"
#include "PoConvertRows.h"

#include <immintrin.h>

using namespace po_convert;

namespace {

inline __m256i load(const uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Coefficient bytes for _mm256_maddubs_epi16 against the pixel bytes
// B, G, R, unused. Each pair sum stays within +-32767, so nothing saturates.
inline __m256i coeffs(int8_t c0, int8_t c1, int8_t c2, int8_t c3)
{
    return _mm256_set1_epi32(int32_t(uint8_t(c0) | uint32_t(uint8_t(c1)) << 8 | uint32_t(uint8_t(c2)) << 16 |
                                     uint32_t(uint8_t(c3)) << 24));
}

// Luma with one multiply per pixel pair: the pixel bytes are moved to signed
// (p - 128) so that the coefficients 25, 129, 66 can be the unsigned operand.
// Per pixel S = 25 (B-128) + 129 (G-128) + 66 lies in +-28160, and
// Y = ((S + 28160) >> 8) + 16 = (S + 32256) >> 8.
inline __m256i lumaHalf(__m256i a, __m256i b)
{
    const __m256i flip = _mm256_set1_epi8(char(0x80));
    const __m256i c = _mm256_set1_epi32(25 | 129 << 8 | 66 << 16);
    __m256i ma = _mm256_maddubs_epi16(c, _mm256_xor_si256(a, flip));
    __m256i mb = _mm256_maddubs_epi16(c, _mm256_xor_si256(b, flip));
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(ma, mb), _mm256_set1_epi16(32256)), 8);
}

// 32 luma bytes of one row in pixel order.
inline __m256i lumaRow(__m256i x0, __m256i x1, __m256i x2, __m256i x3)
{
    __m256i y = _mm256_packus_epi16(lumaHalf(x0, x1), lumaHalf(x2, x3));
    // hadd and packus work per 128-bit lane: put the 4-pixel groups back in order.
    return _mm256_permutevar8x32_epi32(y, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

struct Chroma {
    __m256i v, u; // 16 values each, 16-bit, pair order [0 1 4 5 8 9 12 13 | 2 3 6 7 10 11 14 15]
};

// Channel-wise averages of horizontal neighbours, rounding halves up.
inline __m256i pairAvg(__m256i a, __m256i b)
{
    __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
    __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
    __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm256_avg_epu8(even, odd);
}

// ((c . pixel) >> 8) + 128 of 16 averaged pairs (two registers of 8).
inline __m256i chromaRow(__m256i p01, __m256i p23, __m256i c)
{
    __m256i s = _mm256_hadd_epi16(_mm256_maddubs_epi16(p01, c), _mm256_maddubs_epi16(p23, c));
    return _mm256_adds_epi16(_mm256_srai_epi16(s, 8), _mm256_set1_epi16(128));
}

inline Chroma rowChroma(__m256i x0, __m256i x1, __m256i x2, __m256i x3)
{
    __m256i p01 = pairAvg(x0, x1), p23 = pairAvg(x2, x3);
    return {chromaRow(p01, p23, coeffs(-18, -94, 112, 0)), chromaRow(p01, p23, coeffs(112, -74, -38, 0))};
}

void rowPair(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, int width)
{
    const __m256i wordOrder = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2,
                                               3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    auto store32 = [](uint8_t* p, __m256i x) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), x); };
    auto store16 = [](uint8_t* p, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x); };
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const uint8_t* a = s0 + 4 * x;
        const uint8_t* b = s1 + 4 * x;
        __m256i a0 = load(a), a1 = load(a + 32), a2 = load(a + 64), a3 = load(a + 96);
        __m256i b0 = load(b), b1 = load(b + 32), b2 = load(b + 64), b3 = load(b + 96);
        store32(y0 + x, lumaRow(a0, a1, a2, a3));
        store32(y1 + x, lumaRow(b0, b1, b2, b3));
        Chroma c0 = rowChroma(a0, a1, a2, a3);
        Chroma c1 = rowChroma(b0, b1, b2, b3);
        __m256i vu = _mm256_packus_epi16(_mm256_avg_epu16(c0.v, c1.v), _mm256_avg_epu16(c0.u, c1.u));
        // Low half: the V words of both lanes, high half: the U words; then
        // interleave the words of the two lanes back into pair order.
        vu = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(vu, _MM_SHUFFLE(3, 1, 2, 0)), wordOrder);
        store16(v + x / 2, _mm256_castsi256_si128(vu));
        store16(u + x / 2, _mm256_extracti128_si256(vu, 1));
    }
    studioRowPair(s0, s1, y0, y1, u, v, x, width);
}

} // namespace

void PoConvert_RGBAtoYV12_AVX2(uint8_t* src, uint8_t* dst, int width, int height)
{
    forEachRgbaRowPair(src, dst, width, height,
                       [width](const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                               uint8_t* v) { rowPair(s0, s1, y0, y1, u, v, width); });
}
