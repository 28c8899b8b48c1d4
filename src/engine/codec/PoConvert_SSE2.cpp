// SSE2 forms of the converters. Same bytes as the scalar references for any
// size and alignment: vector steps over whole blocks, the row kernels of
// PoConvertRows.h for what is left of a row.
#include "PoConvert.h"
#include "PoConvertRows.h"

#include <emmintrin.h>

using namespace po_convert;

namespace {

// Both planes stay in 16-bit lanes, already offset by 128, so that two rows can be averaged before
// anything is narrowed to bytes.
struct Chroma16 {
    __m128i v; // 8 values, 16-bit
    __m128i u;
};

inline __m128i load(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void store(uint8_t* p, __m128i x)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
}

// Blue, green and red of 8 pixels (two registers of 4) as 16-bit lanes.
inline void channels(__m128i a, __m128i b, __m128i& bl, __m128i& gr, __m128i& rd)
{
    const __m128i m = _mm_set1_epi32(0xFF);
    // The pack saturates as signed, but masked values are at most 255 and pass unchanged. Pixels
    // of a fill the low four lanes, those of b the high four.
    bl = _mm_packs_epi32(_mm_and_si128(a, m), _mm_and_si128(b, m));
    gr = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(a, 8), m), _mm_and_si128(_mm_srli_epi32(b, 8), m));
    rd = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(a, 16), m), _mm_and_si128(_mm_srli_epi32(b, 16), m));
}

// Luma of 8 pixels, 16-bit: ((66 R + 129 G + 25 B) >> 8) + 16. The sum stays
// below 65536, so 16-bit lanes read as unsigned hold it exactly.
inline __m128i luma8(__m128i a, __m128i b)
{
    __m128i bl, gr, rd;
    channels(a, b, bl, gr, rd);
    __m128i s = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(rd, _mm_set1_epi16(66)),
                                            _mm_mullo_epi16(gr, _mm_set1_epi16(129))),
                              _mm_mullo_epi16(bl, _mm_set1_epi16(25)));
    // The shift has to be logical: white sums to 220 * 255 = 56100, which an arithmetic shift
    // would read as negative. It gives 219 + 16 = 235; black gives 16.
    return _mm_add_epi16(_mm_srli_epi16(s, 8), _mm_set1_epi16(16));
}

// Per-row chroma of 8 horizontal pairs (16 pixels in x0..x3).
inline Chroma16 rowChroma(__m128i x0, __m128i x1, __m128i x2, __m128i x3)
{
    // Averages pixels 0 and 1, 2 and 3 and so on, byte by byte, by gathering the even and the odd
    // pixels of both registers. Halves round up: 10 and 11 give 11. The fourth byte is averaged
    // too, but channels() drops it.
    auto pairAvg = [](__m128i a, __m128i b) {
        __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
        __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
        __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
        return _mm_avg_epu8(even, odd);
    };
    __m128i bl, gr, rd;
    channels(pairAvg(x0, x1), pairAvg(x2, x3), bl, gr, rd);
    const __m128i c128 = _mm_set1_epi16(128);
    // Every partial sum stays within +-28560.
    __m128i v = _mm_sub_epi16(_mm_sub_epi16(_mm_mullo_epi16(rd, _mm_set1_epi16(112)),
                                            _mm_mullo_epi16(gr, _mm_set1_epi16(94))),
                              _mm_mullo_epi16(bl, _mm_set1_epi16(18)));
    __m128i u = _mm_sub_epi16(_mm_sub_epi16(_mm_mullo_epi16(bl, _mm_set1_epi16(112)),
                                            _mm_mullo_epi16(rd, _mm_set1_epi16(38))),
                              _mm_mullo_epi16(gr, _mm_set1_epi16(74)));
    // The weights of each plane cancel out, so grey gives exactly 128. The arithmetic shift rounds
    // towards minus infinity: full red gives V = 111 + 128 = 239, full cyan -112 + 128 = 16.
    return {_mm_adds_epi16(_mm_srai_epi16(v, 8), c128), _mm_adds_epi16(_mm_srai_epi16(u, 8), c128)};
}

struct Step16 {
    __m128i y0, y1; // 16 luma bytes per row
    Chroma16 c;     // 8 chroma values per plane, rows averaged
};

// Converts a block of 16 by 2 pixels, reading 64 bytes from each row.
inline Step16 step16(const uint8_t* s0, const uint8_t* s1)
{
    __m128i a0 = load(s0), a1 = load(s0 + 16), a2 = load(s0 + 32), a3 = load(s0 + 48);
    __m128i b0 = load(s1), b1 = load(s1 + 16), b2 = load(s1 + 32), b3 = load(s1 + 48);
    Step16 r;
    r.y0 = _mm_packus_epi16(luma8(a0, a1), luma8(a2, a3));
    r.y1 = _mm_packus_epi16(luma8(b0, b1), luma8(b2, b3));
    Chroma16 c0 = rowChroma(a0, a1, a2, a3);
    Chroma16 c1 = rowChroma(b0, b1, b2, b3);
    // Rows are averaged after conversion, again rounding halves up. Averaging all four pixels
    // first could round differently and change the bytes. The unsigned average is valid because
    // the offset of 128 has made every value positive.
    r.c.v = _mm_avg_epu16(c0.v, c1.v);
    r.c.u = _mm_avg_epu16(c0.u, c1.u);
    return r;
}

} // namespace

void PoConvert_RGBAtoYV12_SSE2(uint8_t* src, uint8_t* dst, int width, int height)
{
    PoConvert_RGBAtoYV12_Rows_SSE2(src, dst, width, height, 0, height / 2);
}

// first and end count row pairs, not rows: the whole-picture form passes 0 and height / 2.
void PoConvert_RGBAtoYV12_Rows_SSE2(uint8_t* src, uint8_t* dst, int width, int height, int first, int end)
{
    forEachRgbaRowPair(src, dst, width, height, [width](const uint8_t* s0, const uint8_t* s1, uint8_t* y0,
                                                        uint8_t* y1, uint8_t* u, uint8_t* v) {
        int x = 0;
        // Two steps per turn yield 16 chroma values per plane, exactly one full register.
        for (; x + 32 <= width; x += 32) {
            Step16 a = step16(s0 + 4 * x, s1 + 4 * x);
            Step16 b = step16(s0 + 4 * x + 64, s1 + 4 * x + 64);
            store(y0 + x, a.y0);
            store(y0 + x + 16, b.y0);
            store(y1 + x, a.y1);
            store(y1 + x + 16, b.y1);
            store(v + x / 2, _mm_packus_epi16(a.c.v, b.c.v));
            store(u + x / 2, _mm_packus_epi16(a.c.u, b.c.u));
        }
        // At most one block of 16 can remain here. Width 50 takes 0-31 above, 32-47 here, and
        // leaves 48 and 49 to the row kernel.
        if (x + 16 <= width) {
            Step16 a = step16(s0 + 4 * x, s1 + 4 * x);
            store(y0 + x, a.y0);
            store(y1 + x, a.y1);
            // Only 8 chroma bytes belong to this block; a full 16-byte store would write beyond
            // them, at the row's end into whatever follows.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_packus_epi16(a.c.v, a.c.v));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), _mm_packus_epi16(a.c.u, a.c.u));
            x += 16;
        }
        studioRowPair(s0, s1, y0, y1, u, v, x, width);
    }, first, end);
}

// Only separates bytes, with no colour arithmetic: luma sits in the odd bytes, U and V alternate
// in the even ones.
void PoConvert_UYVYtoYV12_MMX(uint8_t* src, unsigned width, unsigned height, uint8_t* y, uint8_t* u, uint8_t* v)
{
    // Below two pixels either way there is no complete chroma sample, so nothing is written.
    if (width < 2 || height < 2)
        return;
    const __m128i lowBytes = _mm_set1_epi16(0xFF);
    size_t stride = size_t(width) * 2;
    size_t cw = width / 2;
    // Goes by whole row pairs: height 5 gives two turns, covering rows 0 to 3.
    for (size_t i = 0; i < height / 2; ++i) {
        const uint8_t* s0 = src + 2 * i * stride;
        const uint8_t* s1 = s0 + stride;
        uint8_t* y0 = y + 2 * i * width;
        uint8_t* y1 = y0 + width;
        uint8_t* ur = u + i * cw;
        uint8_t* vr = v + i * cw;
        unsigned x = 0;
        for (; x + 32 <= width; x += 32) {
            const uint8_t* a = s0 + 2 * x;
            const uint8_t* b = s1 + 2 * x;
            __m128i a0 = load(a), a1 = load(a + 16), a2 = load(a + 32), a3 = load(a + 48);
            __m128i b0 = load(b), b1 = load(b + 16), b2 = load(b + 32), b3 = load(b + 48);
            // In a little-endian 16-bit lane the odd byte is the high half, so the shift isolates
            // luma.
            store(y0 + x, _mm_packus_epi16(_mm_srli_epi16(a0, 8), _mm_srli_epi16(a1, 8)));
            store(y0 + x + 16, _mm_packus_epi16(_mm_srli_epi16(a2, 8), _mm_srli_epi16(a3, 8)));
            store(y1 + x, _mm_packus_epi16(_mm_srli_epi16(b0, 8), _mm_srli_epi16(b1, 8)));
            store(y1 + x + 16, _mm_packus_epi16(_mm_srli_epi16(b2, 8), _mm_srli_epi16(b3, 8)));
            // U V pairs of the upper row, then split.
            __m128i uv0 = _mm_packus_epi16(_mm_and_si128(a0, lowBytes), _mm_and_si128(a1, lowBytes));
            __m128i uv1 = _mm_packus_epi16(_mm_and_si128(a2, lowBytes), _mm_and_si128(a3, lowBytes));
            // Each lane of uv0 and uv1 holds U low and V high. Without the mask the saturating
            // pack would clamp the pair instead of keeping U.
            store(ur + x / 2, _mm_packus_epi16(_mm_and_si128(uv0, lowBytes), _mm_and_si128(uv1, lowBytes)));
            store(vr + x / 2, _mm_packus_epi16(_mm_srli_epi16(uv0, 8), _mm_srli_epi16(uv1, 8)));
        }
        // Takes over at x, a multiple of 32, with at most 31 pixels left; rows narrower than 32
        // come here whole.
        packedRowPair(s0, s1, y0, y1, ur, vr, int(x), int(width), 1, 0, 2, false);
    }
}
