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

// Four bytes repeated in every 32-bit lane.
inline __m256i bytes4(int8_t c0, int8_t c1, int8_t c2, int8_t c3)
{
    return _mm256_set1_epi32(int32_t(uint8_t(c0) | uint32_t(uint8_t(c1)) << 8 | uint32_t(uint8_t(c2)) << 16 |
                                     uint32_t(uint8_t(c3)) << 24));
}

// Sums of adjacent 16-bit pairs of a and b, in _mm256_hadd_epi16's order;
// exact while every sum fits 16 bits. pmaddwd and one pack cost fewer uops
// than phaddw.
inline __m256i pairSums(__m256i a, __m256i b)
{
    const __m256i one = _mm256_set1_epi16(1);
    return _mm256_packs_epi32(_mm256_madd_epi16(a, one), _mm256_madd_epi16(b, one));
}

// Luma of 8 + 8 pixels as 16-bit floor(S / 256), S = 25 (B-128) + 129 (G-128)
// + 66: the pixel bytes are moved to signed so that 129 can be the
// unsigned operand of pmaddubsw. S lies in -28160..28100, so the words are
// -110..109 and Y = ((S + 28160) >> 8) + 16 = floor(S / 256) + 126.
inline __m256i lumaHalf(__m256i a, __m256i b)
{
    const __m256i flip = _mm256_set1_epi8(char(0x80));
    const __m256i c = _mm256_set1_epi32(25 | 129 << 8 | 66 << 16);
    __m256i ma = _mm256_maddubs_epi16(c, _mm256_xor_si256(a, flip));
    __m256i mb = _mm256_maddubs_epi16(c, _mm256_xor_si256(b, flip));
    return _mm256_srai_epi16(pairSums(ma, mb), 8);
}

// 32 luma bytes of one row in pixel order.
inline __m256i lumaRow(__m256i x0, __m256i x1, __m256i x2, __m256i x3)
{
    __m256i y = _mm256_add_epi8(_mm256_packs_epi16(lumaHalf(x0, x1), lumaHalf(x2, x3)), _mm256_set1_epi8(126));
    // The packs work per 128-bit lane: put the 4-pixel groups back in order.
    return _mm256_permutevar8x32_epi32(y, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Channel-wise averages of horizontal neighbours, rounding halves up; pair
// order per lane [0 1 4 5 | 2 3 6 7].
inline __m256i pairAvg(__m256i a, __m256i b)
{
    __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
    __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
    __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm256_avg_epu8(even, odd);
}

// V and U sums of 8 averaged pairs (bytes B, G, R, X) as 16-bit words [SV, SU]
// per pair, SV = 112 R - 94 G - 18 B, SU = -38 R - 74 G + 112 B, with two
// pmaddubsw and no horizontal step: the first multiplies (B, G | R, X), the
// second the same bytes with the halves swapped (R, X | B, G). Every partial
// sum and both totals lie within -28560..28560.
inline __m256i chromaSums(__m256i p)
{
    const __m256i swap = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7,
                                          4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    __m256i bg = _mm256_maddubs_epi16(p, bytes4(-18, -94, -38, 0));
    __m256i rb = _mm256_maddubs_epi16(_mm256_shuffle_epi8(p, swap), bytes4(112, 0, 112, -74));
    return _mm256_add_epi16(bg, rb);
}

// Per-row chroma of 16 pairs as bytes Vr and Ur: the high byte of S is
// floor(S / 256), -112..111, so with its sign bit flipped it is the byte
// floor(S / 256) + 128 (16..239; the saturating addition never clips). The
// bytes of 32-bit lane j: V of pair j of the first half (x0, x1), V of pair j
// of the second half (x2, x3), then U of the same two; pairs in pairAvg's
// order.
inline __m256i rowChroma(__m256i x0, __m256i x1, __m256i x2, __m256i x3)
{
    __m256i s01 = _mm256_srli_epi16(chromaSums(pairAvg(x0, x1)), 8);
    __m256i s23 = chromaSums(pairAvg(x2, x3));
    __m256i hi = _mm256_blendv_epi8(s01, s23, _mm256_set1_epi16(int16_t(0xFF00)));
    return _mm256_xor_si256(hi, _mm256_set1_epi8(char(0x80)));
}

void rowPair(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, int width)
{
    // Per 128-bit lane: the V bytes of the lane's 8 pairs, then their U bytes.
    const __m256i split = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5,
                                           9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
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
        // Vr and Ur are 16..239, so the byte average of the rows is the
        // rounded-up average, already within 0..255.
        __m256i vu = _mm256_shuffle_epi8(_mm256_avg_epu8(rowChroma(a0, a1, a2, a3), rowChroma(b0, b1, b2, b3)),
                                         split);
        // Lane 0 holds pairs 0 1 4 5 8 9 12 13, lane 1 pairs 2 3 6 7 ...:
        // interleave them two at a time.
        __m128i lo = _mm256_castsi256_si128(vu), hi = _mm256_extracti128_si256(vu, 1);
        store16(v + x / 2, _mm_unpacklo_epi16(lo, hi));
        store16(u + x / 2, _mm_unpackhi_epi16(lo, hi));
    }
    studioRowPair(s0, s1, y0, y1, u, v, x, width);
}

} // namespace

void PoConvert_RGBAtoYV12_AVX2(uint8_t* src, uint8_t* dst, int width, int height)
{
    PoConvert_RGBAtoYV12_Rows_AVX2(src, dst, width, height, 0, height / 2);
}

void PoConvert_RGBAtoYV12_Rows_AVX2(uint8_t* src, uint8_t* dst, int width, int height, int first, int end)
{
    forEachRgbaRowPair(
        src, dst, width, height,
        [width](const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v) {
            rowPair(s0, s1, y0, y1, u, v, width);
        },
        first, end);
}
