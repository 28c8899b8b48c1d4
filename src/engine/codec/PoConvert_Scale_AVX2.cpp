// AVX2 plane scaler giving the bytes of the reference rule. The rule is
// separable: the sum over a footprint equals the sum over its rows of the row
// weight times that row's horizontally weighted sum, in exact integers. So
// each source row is reduced once to per-column sums (byte shuffles and
// pairwise multiply-adds), and each destination row adds up a few of those
// sums. The division by the normaliser is an exact multiply-and-shift. The
// 4-byte scaler, when it shrinks the height, makes each row's sums just
// before the destination row that needs them, which keeps its tables in the
// caches.
//
// Output columns are done in chunks so that every table has a fixed size
// (the row sums, about 260 KB for the 4-byte scaler, on the stack; the
// 4-byte scaler's column tables kept per thread); a chunk is as wide as a
// screen, so that the source rows are read whole and in order.
#include "PoConvert.h"
#include "PoScale.h"

#include <immintrin.h>

#include <algorithm>
#include <memory>
#include <new>
#include <type_traits>

namespace po_scale {

namespace {

constexpr int chunk = 2048;    // output columns per pass
constexpr int maxTapsX = 4;    // source columns per output column
constexpr int maxRowsY = 8;    // source rows per output row
constexpr int blockCols = 8;   // output columns per vector block

// floor(a / d) = (a * m) >> shift for every 0 <= a < 2^31 (Granlund and
// Montgomery): with 2^(l-1) < d <= 2^l, m = ceil(2^(31+l) / d) < 2^32.
struct Divider {
    uint64_t m;
    int shift;
    explicit Divider(uint32_t d)
    {
        int l = 0;
        while ((uint64_t(1) << l) < d)
            ++l;
        m = ((uint64_t(1) << (31 + l)) + d - 1) / d;
        shift = 31 + l;
    }
    uint32_t operator()(uint32_t a) const { return uint32_t((a * m) >> shift); }
};

// Eight divisions by a Divider whose shift is 32 or more, given as the
// shift beyond 32: the high halves of the products, shifted.
inline __m256i divide8(__m256i a, __m256i m, __m128i shiftBeyond32)
{
    __m256i even = _mm256_mul_epu32(a, m);
    __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), m);
    return _mm256_srl_epi32(_mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA), shiftBeyond32);
}

// Horizontal tables of one chunk of output columns.
struct Columns {
    int count;                           // output columns in the chunk
    int first[chunk];                    // first source column
    int taps[chunk];                     // source columns covered
    int16_t weight[chunk][maxTapsX];     // their weights, 0 beyond taps
    int blocks;                          // leading blocks done with vectors
    int base[chunk / blockCols][2];      // load offset of each 128-bit lane
    alignas(32) uint8_t ctrl[chunk / blockCols][2][32]; // byte shuffles: taps 0-1, taps 2-3
    alignas(32) int16_t w[chunk / blockCols][2][16];    // matching weights
    bool fourTaps;
};

// Fills the tables for output columns [c0, c0 + n); footprints have at most
// maxTapsX pixels.
void buildColumns(Columns& t, int sw, int64_t sx, int c0, int n)
{
    t.count = n;
    t.fourTaps = false;
    for (int i = 0; i < n; ++i) {
        int64_t x0 = int64_t(c0 + i) * sx, x1 = x0 + sx;
        Footprint f = footprint(x0, x1);
        t.first[i] = f.first;
        t.taps[i] = f.count;
        t.fourTaps |= f.count > 2;
        for (int k = 0; k < maxTapsX; ++k)
            t.weight[i][k] = int16_t(k < f.count ? weightAt(x0, x1, f.first + k) : 0);
    }
    t.blocks = 0;
    for (int b = 0; b < n / blockCols; ++b) {
        bool fits = true;
        for (int lane = 0; lane < 2 && fits; ++lane) {
            int c = b * blockCols + lane * 4;
            int base = t.first[c];
            // The 16 bytes loaded must lie inside the source row.
            fits = base + 16 <= sw;
            t.base[b][lane] = base;
            for (int j = 0; j < 4 && fits; ++j) {
                for (int k = 0; k < maxTapsX; ++k) {
                    int half = k / 2, slot = 2 * j + k % 2;
                    uint8_t* ctl = &t.ctrl[b][half][lane * 16 + 2 * slot];
                    int idx = t.first[c + j] + k - base;
                    bool used = k < t.taps[c + j];
                    if (used && idx > 15)
                        fits = false;
                    ctl[0] = used ? uint8_t(idx) : 0x80;
                    ctl[1] = 0x80;
                    t.w[b][half][lane * 8 + slot] = t.weight[c + j][k];
                }
            }
        }
        if (!fits)
            break;
        t.blocks = b + 1;
    }
}

// Per-column sums of one source row for the chunk.
void rowSums(const Columns& t, const uint8_t* row, int32_t* out)
{
    int b = 0;
    for (; b < t.blocks; ++b) {
        __m256i v = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + t.base[b][0]))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + t.base[b][1])), 1);
        __m256i s = _mm256_madd_epi16(_mm256_shuffle_epi8(v, _mm256_load_si256((const __m256i*)t.ctrl[b][0])),
                                      _mm256_load_si256((const __m256i*)t.w[b][0]));
        if (t.fourTaps)
            s = _mm256_add_epi32(
                s, _mm256_madd_epi16(_mm256_shuffle_epi8(v, _mm256_load_si256((const __m256i*)t.ctrl[b][1])),
                                     _mm256_load_si256((const __m256i*)t.w[b][1])));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b * blockCols), s);
    }
    for (int c = b * blockCols; c < t.count; ++c) {
        int32_t s = 0;
        for (int k = 0; k < t.taps[c]; ++k)
            s += t.weight[c][k] * row[t.first[c] + k];
        out[c] = s;
    }
}

// Stores 8 result pixels with the fourth bytes of `old`, the pixels there.
inline void storeKeeping(__m256i bytes, __m256i old, uint8_t* out)
{
    const __m256i keep = _mm256_set1_epi32(int32_t(0xFF000000u));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_blendv_epi8(bytes, old, keep));
}

// Writes 32 result bytes: packed for a plane, or as 8 pixels keeping the
// fourth byte of each destination pixel.
template <bool Pixels>
inline void store32(__m256i bytes, uint8_t* out)
{
    if constexpr (Pixels)
        storeKeeping(bytes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out)), out);
    else
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
}

// One output row of the chunk from the row sums of its `Rows` source rows:
// n values, 4 per pixel when Pixels (the fourth not written).
template <int Rows, bool Pixels>
void combineFixed(const int32_t* const* sums, const int32_t* wy, int n, const Divider& div, uint8_t* out)
{
    const __m256i m = _mm256_set1_epi32(int32_t(uint32_t(div.m)));
    const __m128i shift = _mm_cvtsi32_si128(div.shift - 32);
    __m256i w[Rows];
    const int32_t* s[Rows];
    for (int k = 0; k < Rows; ++k) {
        w[k] = _mm256_set1_epi32(wy[k]);
        s[k] = sums[k];
    }
    // Rows strictly inside the footprint weigh 256.
    auto acc8 = [&](int c) {
        __m256i a = _mm256_mullo_epi32(_mm256_loadu_si256((const __m256i*)(s[0] + c)), w[0]);
        for (int k = 1; k < Rows - 1; ++k)
            a = _mm256_add_epi32(a, _mm256_slli_epi32(_mm256_loadu_si256((const __m256i*)(s[k] + c)), 8));
        if (Rows > 1)
            a = _mm256_add_epi32(
                a, _mm256_mullo_epi32(_mm256_loadu_si256((const __m256i*)(s[Rows - 1] + c)), w[Rows - 1]));
        return divide8(a, m, shift);
    };
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    int c = 0;
    for (; c + 32 <= n; c += 32) {
        __m256i p = _mm256_packus_epi32(acc8(c), acc8(c + 8));
        __m256i q = _mm256_packus_epi32(acc8(c + 16), acc8(c + 24));
        store32<Pixels>(_mm256_permutevar8x32_epi32(_mm256_packus_epi16(p, q), order), out + c);
    }
    for (; c < n; ++c) {
        if (Pixels && c % 4 == 3)
            continue;
        uint32_t a = 0;
        for (int k = 0; k < Rows; ++k)
            a += uint32_t(wy[k] * s[k][c]);
        out[c] = uint8_t(std::min<uint32_t>(div(a), 255));
    }
}

template <bool Pixels>
void combineRows(const int32_t* const* sums, const int32_t* wy, int rows, int n, const Divider& div, uint8_t* out)
{
    switch (rows) {
    case 1: return combineFixed<1, Pixels>(sums, wy, n, div, out);
    case 2: return combineFixed<2, Pixels>(sums, wy, n, div, out);
    case 3: return combineFixed<3, Pixels>(sums, wy, n, div, out);
    case 4: return combineFixed<4, Pixels>(sums, wy, n, div, out);
    case 5: return combineFixed<5, Pixels>(sums, wy, n, div, out);
    case 6: return combineFixed<6, Pixels>(sums, wy, n, div, out);
    case 7: return combineFixed<7, Pixels>(sums, wy, n, div, out);
    default: return combineFixed<maxRowsY, Pixels>(sums, wy, n, div, out);
    }
}

// Distance of the ring's rows for n sums: packed, but never a multiple of
// the cache's set stride, so that the rows a destination row reads do not
// evict one another.
constexpr size_t ringPitch(int n)
{
    return size_t((n + 7) & ~7) + 16;
}

// Walks the destination rows of one chunk. Row sums of a source row are made
// once, by sumsOf(y, out), into a ring of maxRowsY rows `pitch` apart (the
// rows a destination row covers are consecutive and at most maxRowsY); then
// emit(r, sums, weights, count) makes destination row r.
template <typename SumsOf, typename Emit>
void walkRows(int dh, int64_t sy, int32_t* ring, size_t pitch, SumsOf sumsOf, Emit emit)
{
    int ringRow[maxRowsY];
    std::fill(ringRow, ringRow + maxRowsY, -1);
    int64_t y0 = 0;
    for (int r = 0; r < dh; ++r, y0 += sy) {
        int64_t y1 = y0 + sy;
        Footprint fy = footprint(y0, y1);
        const int32_t* sums[maxRowsY];
        int32_t wy[maxRowsY];
        for (int k = 0; k < fy.count; ++k) {
            int y = fy.first + k;
            int slot = y % maxRowsY;
            if (ringRow[slot] != y) {
                sumsOf(y, ring + size_t(slot) * pitch);
                ringRow[slot] = y;
            }
            sums[k] = ring + size_t(slot) * pitch;
            wy[k] = weightAt(y0, y1, y);
        }
        emit(r, sums, wy, fy.count);
    }
}

// A footprint of length s covers at most (s >> 16) + 2 pixels. With at most
// 4 x 8 of them every sum stays below 2^31 and the divider is exact; a
// normaliser of 2 or more gives it a shift of 32 or more.
bool takes(uint64_t norm, int64_t sx, int64_t sy)
{
    return norm >= 2 && norm < (uint64_t(1) << 31) && (sx >> 16) + 2 <= maxTapsX && (sy >> 16) + 2 <= maxRowsY;
}

} // namespace

bool scalePlaneAVX2(const uint8_t* src, uint8_t* dst, int sw, int sh, int dw, int dh, int srcStride)
{
    uint64_t norm = planeNorm(sw, sh, dw, dh);
    int64_t sx = step(sw, dw), sy = step(sh, dh);
    if (!takes(norm, sx, sy))
        return false;
    Divider div{uint32_t(norm)};
    Columns t;
    alignas(32) int32_t ring[maxRowsY * ringPitch(chunk)];
    for (int c0 = 0; c0 < dw; c0 += chunk) {
        int n = std::min(chunk, dw - c0);
        buildColumns(t, sw, sx, c0, n);
        walkRows(
            dh, sy, ring, ringPitch(n),
            [&](int y, int32_t* out) { rowSums(t, src + size_t(y) * size_t(srcStride), out); },
            [&](int r, const int32_t* const* sums, const int32_t* wy, int rows) {
                combineRows<false>(sums, wy, rows, n, div, dst + size_t(r) * dw + c0);
            });
    }
    return true;
}

namespace {

// Horizontal tables of one chunk of output pixels of the 4-byte scaler. A
// vector step does two output pixels, one per 128-bit lane: 16 bytes (four
// source pixels) from the first covered one, shuffled into channel pairs;
// near the row's end the four loaded are the row's last and the weights move
// along. Groups of 4 steps make 8 output pixels; the last group ends at the
// chunk's end and may overlap the one before, which it then writes again
// with the same values.
struct PixelColumns {
    int count;
    int first[chunk];
    int taps[chunk];
    int16_t weight[chunk][maxTapsX];
    int groups; // vector groups, 0 when the chunk or the source is too narrow
    uint32_t offset[chunk + blockCols]; // per step and lane: byte offset of the pixels loaded
    alignas(32) int16_t w[chunk / 2 + 4][2][16]; // taps 0-1 and 2-3, per lane
    // First output pixel of group b.
    int groupStart(int b) const { return std::min(blockCols * b, count - blockCols); }
    // Output pixels done by vectors: all or none.
    int vectorCount() const { return groups ? count : 0; }
};

void buildPixelColumns(PixelColumns& t, int sw, int64_t sx, int c0, int n)
{
    t.count = n;
    for (int i = 0; i < n; ++i) {
        int64_t x0 = int64_t(c0 + i) * sx, x1 = x0 + sx;
        Footprint f = footprint(x0, x1);
        t.first[i] = f.first;
        t.taps[i] = f.count;
        for (int k = 0; k < maxTapsX; ++k)
            t.weight[i][k] = int16_t(k < f.count ? weightAt(x0, x1, f.first + k) : 0);
    }
    // Footprints end inside the row, so the four pixels loaded always hold them.
    t.groups = n >= blockCols && sw >= 4 ? (n + blockCols - 1) / blockCols : 0;
    for (int p = 0; p < 4 * t.groups; ++p)
        for (int lane = 0; lane < 2; ++lane) {
            int c = t.groupStart(p / 4) + 2 * (p % 4) + lane;
            int start = std::min(t.first[c], sw - 4), shift = t.first[c] - start;
            t.offset[2 * p + lane] = uint32_t(start) * 4;
            for (int j = 0; j < 4; ++j) {
                int k = j - shift;
                int16_t wk = k >= 0 && k < t.taps[c] ? t.weight[c][k] : 0;
                for (int ch = 0; ch < 4; ++ch)
                    t.w[p][j / 2][lane * 8 + 2 * ch + j % 2] = wk;
            }
        }
}

// The column tables of the last chunk this thread scaled: they depend on
// the widths only, and a grabber scales every frame the same way.
class PixelColumnsCache {
public:
    // This thread's cache; null when there is no memory for it.
    static PixelColumnsCache* get()
    {
        thread_local std::unique_ptr<PixelColumnsCache> cache;
        if (!cache)
            cache.reset(new (std::nothrow) PixelColumnsCache());
        return cache.get();
    }
    const PixelColumns& columns(int sw, int dw, int64_t sx, int c0, int n)
    {
        if (m_sw != sw || m_dw != dw || m_c0 != c0) {
            buildPixelColumns(m_t, sw, sx, c0, n);
            m_sw = sw;
            m_dw = dw;
            m_c0 = c0;
        }
        return m_t;
    }

private:
    PixelColumns m_t;
    int m_sw = 0, m_dw = 0, m_c0 = -1;
};

// Lane bytes: pixel k channel c at 4k + c. The shuffles give pairs (tap 0,
// tap 1) and (tap 2, tap 3) of channels 0..2 as 16-bit, channel 3 zero.
struct PixelTaps {
    __m256i taps01 = _mm256_setr_epi8(0, -128, 4, -128, 1, -128, 5, -128, 2, -128, 6, -128, -128, -128, -128, -128, 0,
                                      -128, 4, -128, 1, -128, 5, -128, 2, -128, 6, -128, -128, -128, -128, -128);
    __m256i taps23 = _mm256_setr_epi8(8, -128, 12, -128, 9, -128, 13, -128, 10, -128, 14, -128, -128, -128, -128,
                                      -128, 8, -128, 12, -128, 9, -128, 13, -128, 10, -128, 14, -128, -128, -128,
                                      -128, -128);
};

// Channel sums of one source row for the output pair p: 8 values, 4 per
// pixel, the fourth 0.
inline __m256i pairSums(const PixelColumns& t, const PixelTaps& k, const uint8_t* row, int p)
{
    __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + t.offset[2 * p]))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + t.offset[2 * p + 1])), 1);
    return _mm256_add_epi32(
        _mm256_madd_epi16(_mm256_shuffle_epi8(v, k.taps01), _mm256_load_si256((const __m256i*)t.w[p][0])),
        _mm256_madd_epi16(_mm256_shuffle_epi8(v, k.taps23), _mm256_load_si256((const __m256i*)t.w[p][1])));
}

inline int32_t pixelSum(const PixelColumns& t, const uint8_t* row, int c, int ch)
{
    int32_t s = 0;
    for (int k = 0; k < t.taps[c]; ++k)
        s += t.weight[c][k] * row[4 * (t.first[c] + k) + ch];
    return s;
}

// Channel sums (4 per output pixel, the fourth 0) of one source row.
void pixelRowSums(const PixelColumns& t, const uint8_t* __restrict row, int32_t* __restrict out)
{
    const PixelTaps k;
    for (int b = 0; b < t.groups; ++b) {
        int32_t* o = out + 4 * t.groupStart(b);
        for (int q = 0; q < 4; ++q)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 8 * q), pairSums(t, k, row, 4 * b + q));
    }
    for (int c = t.vectorCount(); c < t.count; ++c) {
        for (int ch = 0; ch < 3; ++ch)
            out[4 * c + ch] = pixelSum(t, row, c, ch);
        out[4 * c + 3] = 0;
    }
}

// The destination rows of one chunk when every footprint spans two source
// rows or more. Then the last row of footprint r is the first of footprint
// r + 1, weighing f in r and 256 - f in r + 1; so each destination row makes
// the sums of its rows after the first only, and `carry` keeps 256 - f times
// the sums of the row it shares with the next one, per vector step. Chunks
// narrower than a group go pixel by pixel.
void scaleRowsShared(const PixelColumns& t, const uint8_t* src, size_t srcRowBytes, int sh, uint8_t* dst,
                     size_t dstRowBytes, int dh, int64_t sy, const Divider& div, int32_t* carry)
{
    const PixelTaps k;
    const __m256i m = _mm256_set1_epi32(int32_t(uint32_t(div.m)));
    const __m128i shift = _mm_cvtsi32_si128(div.shift - 32);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const int groups = t.groups, vectorCols = t.vectorCount();
    auto carryAt = [&](int p) { return reinterpret_cast<__m256i*>(carry + 8 * p); };
    // The first footprint starts on row 0 with weight 256.
    for (int p = 0; p < groups * 4; ++p)
        _mm256_storeu_si256(carryAt(p), _mm256_slli_epi32(pairSums(t, k, src, p), 8));
    for (int c = vectorCols; c < t.count; ++c)
        for (int ch = 0; ch < 3; ++ch)
            carry[4 * c + ch] = pixelSum(t, src, c, ch) << 8;
    int64_t y1 = 0;
    for (int r = 0; r < dh; ++r) {
        int j0 = int(y1 >> 16);
        y1 += sy;
        int j1 = int(y1 >> 16), f = int((y1 >> 8) & 255);
        const uint8_t* last = src + size_t(j1) * srcRowBytes;
        uint8_t* out = dst + size_t(r) * dstRowBytes;
        // A single row between the first and the last is added on the way;
        // more go through the carried sums first.
        const uint8_t* mid = src + size_t(j0 + 1) * srcRowBytes;
        bool oneMid = j1 - j0 == 2;
        if (j1 - j0 > 2)
            for (int j = j0 + 1; j < j1; ++j) {
                const uint8_t* row = src + size_t(j) * srcRowBytes;
                for (int p = 0; p < groups * 4; ++p)
                    _mm256_storeu_si256(carryAt(p), _mm256_add_epi32(_mm256_loadu_si256(carryAt(p)),
                                                                     _mm256_slli_epi32(pairSums(t, k, row, p), 8)));
            }
        const __m256i fv = _mm256_set1_epi32(f);
        // The next destination row and the source rows after this footprint
        // are fetched a row ahead.
        const uint8_t* next1 = src + size_t(std::min(j1 + 1, sh - 1)) * srcRowBytes;
        const uint8_t* next2 = src + size_t(std::min(j1 + 2, sh - 1)) * srcRowBytes;
        const uint8_t* nextOut = r + 1 < dh ? out + dstRowBytes : out;
        auto rowOut = [&](auto withMid) {
            auto finish = [&](int p) {
                __m256i h = pairSums(t, k, last, p);
                __m256i part = _mm256_mullo_epi32(h, fv);
                __m256i acc = _mm256_add_epi32(_mm256_loadu_si256(carryAt(p)), part);
                if constexpr (withMid())
                    acc = _mm256_add_epi32(acc, _mm256_slli_epi32(pairSums(t, k, mid, p), 8));
                _mm256_storeu_si256(carryAt(p), _mm256_sub_epi32(_mm256_slli_epi32(h, 8), part));
                return divide8(acc, m, shift);
            };
            auto group = [&](int b, size_t at) {
                _mm_prefetch(reinterpret_cast<const char*>(nextOut + at), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(next1 + t.offset[8 * b]), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(next2 + t.offset[8 * b]), _MM_HINT_T0);
                // The kept bytes are read first, so that their load overlaps
                // the arithmetic (after the group before is stored: they may overlap).
                const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + at));
                __m256i q0 = finish(4 * b), q1 = finish(4 * b + 1), q2 = finish(4 * b + 2), q3 = finish(4 * b + 3);
                __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(q0, q1), _mm256_packus_epi32(q2, q3));
                storeKeeping(_mm256_permutevar8x32_epi32(bytes, order), old, out + at);
            };
            // The last group apart, so that the others keep a plain stride.
            for (int b = 0; b + 1 < groups; ++b)
                group(b, size_t(b) * 32);
            if (groups)
                group(groups - 1, size_t(t.groupStart(groups - 1)) * 4);
        };
        if (oneMid)
            rowOut(std::true_type());
        else
            rowOut(std::false_type());
        for (int c = vectorCols; c < t.count; ++c)
            for (int ch = 0; ch < 3; ++ch) {
                uint32_t acc = uint32_t(carry[4 * c + ch]);
                for (int j = j0 + 1; j < j1; ++j)
                    acc += uint32_t(pixelSum(t, src + size_t(j) * srcRowBytes, c, ch)) << 8;
                int32_t h = pixelSum(t, last, c, ch);
                carry[4 * c + ch] = (256 - f) * h;
                out[4 * c + ch] = uint8_t(std::min<uint32_t>(div(acc + uint32_t(f * h)), 255));
            }
    }
}

} // namespace

bool scaleRgbAVX2(const uint8_t* src, uint8_t* dst, int sw, int sh, int dw, int dh, int srcStride, int dstStride)
{
    uint64_t norm = rgbNorm(sw, sh, dw, dh);
    int64_t sx = step(sw, dw), sy = step(sh, dh);
    if (!takes(norm, sx, sy))
        return false;
    Divider div{uint32_t(norm)};
    size_t rowBytes = size_t(std::max(dstStride, dw)) * 4;
    PixelColumnsCache* cache = PixelColumnsCache::get();
    if (!cache)
        return false;
    alignas(32) int32_t ring[maxRowsY * ringPitch(4 * chunk)];
    if (sy >= 65536) {
        // The ring's storage holds the carried sums.
        for (int c0 = 0; c0 < dw; c0 += chunk) {
            int n = std::min(chunk, dw - c0);
            const PixelColumns& t = cache->columns(sw, dw, sx, c0, n);
            scaleRowsShared(t, src, size_t(srcStride) * 4, sh, dst + size_t(c0) * 4, rowBytes, dh, sy, div, ring);
        }
        return true;
    }
    for (int c0 = 0; c0 < dw; c0 += chunk) {
        int n = std::min(chunk, dw - c0);
        const PixelColumns& t = cache->columns(sw, dw, sx, c0, n);
        walkRows(
            dh, sy, ring, ringPitch(4 * n),
            [&](int y, int32_t* out) { pixelRowSums(t, src + size_t(y) * size_t(srcStride) * 4, out); },
            [&](int r, const int32_t* const* sums, const int32_t* wy, int rows) {
                combineRows<true>(sums, wy, rows, 4 * n, div, dst + size_t(r) * rowBytes + size_t(c0) * 4);
            });
    }
    return true;
}

} // namespace po_scale
