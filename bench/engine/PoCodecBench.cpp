// Converter, scaler and VP8 encoder speed, side by side with libyuv's
// ARGBToI420 and I420Scale (box filter) on the same frames.
#include "PoCodec.h"
#include "PoConvert.h"
#include "support/DesktopImage.h"

#include <benchmark/benchmark.h>

#ifdef RAVLON_WITH_LIBYUV
#include <libyuv.h>
#endif

#include <new>
#include <vector>

namespace {

// The scale is 2:3 both ways, and all four sizes are even, so the chroma planes are exactly 960 x
// 540 and 640 x 360 with nothing to round.
constexpr int W = 1920, H = 1080, DW = 1280, DH = 720;

// 64-byte aligned, as a frame allocator would give.
template <typename T>
struct Aligned {
    using value_type = T;
    Aligned() = default;
    // A container may rebind its allocator to another element type, which needs this conversion;
    // there is no state to carry over.
    template <typename U>
    Aligned(const Aligned<U>&)
    {
    }
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(64))); }
    // Memory from the aligned operator new must go back through the aligned operator delete with
    // the same alignment.
    void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t(64)); }
    // The allocators hold no state, so one may free what another allocated, and a vector can take
    // over another's block when moved or swapped.
    bool operator==(const Aligned&) const { return true; }
};
using Buffer = std::vector<uint8_t, Aligned<uint8_t>>;

struct Frames {
    Buffer rgba;
    Buffer yv12;
    Buffer scaled;
    // Both pictures get 2 bytes a pixel, although the three planes fill just 1.5.
    Frames() : yv12(size_t(W) * H * 2), scaled(size_t(DW) * DH * 2)
    {
        std::vector<uint8_t> px;
        testsupport::desktopImage(px, W, H);
        rgba.assign(px.begin(), px.end());
        // The converter is set up before its first call, and the conversion below gives the
        // scaling benchmarks a real picture to read.
        PoConvert_Init();
        PoConvert_RGBAtoYV12(rgba.data(), yv12.data(), W, H);
    }
    uint8_t* y() { return yv12.data(); }
    // V comes before U in YV12: V starts at byte 2073600 and U a quarter of that further on, at
    // 2592000.
    uint8_t* v() { return yv12.data() + W * H; }
    uint8_t* u() { return yv12.data() + W * H * 5 / 4; }
};

Frames& frames()
{
    // Built by the first benchmark that asks, before its timed loop, then shared: the converters
    // write into the same yv12 that the scalers read.
    static Frames f;
    return f;
}

void BM_RGBAtoYV12(benchmark::State& state)
{
    Frames& f = frames();
    for (auto _ : state) {
        PoConvert_RGBAtoYV12(f.rgba.data(), f.yv12.data(), W, H);
        // Makes the compiler treat the output as read, so that the stores can't be optimised away.
        benchmark::ClobberMemory();
    }
    // Items are pixels, 2073600 per iteration.
    state.SetItemsProcessed(state.iterations() * W * H);
}
BENCHMARK(BM_RGBAtoYV12)->Unit(benchmark::kMicrosecond);

// A frame that stays in the caches: the arithmetic alone.
void BM_RGBAtoYV12_640x480(benchmark::State& state)
{
    Frames& f = frames();
    for (auto _ : state) {
        // Reads the first 640 * 480 * 4 = 1228800 bytes of the large frame as if they were a small
        // one, so the rows are not a crop of the desktop picture.
        PoConvert_RGBAtoYV12(f.rgba.data(), f.yv12.data(), 640, 480);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RGBAtoYV12_640x480)->Unit(benchmark::kMicrosecond);

void BM_RGBAtoYV12_SSE2(benchmark::State& state)
{
    Frames& f = frames();
    for (auto _ : state) {
        PoConvert_RGBAtoYV12_SSE2(f.rgba.data(), f.yv12.data(), W, H);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RGBAtoYV12_SSE2)->Unit(benchmark::kMicrosecond);

void scaleOurs(Frames& f)
{
    uint8_t* d = f.scaled.data();
    // The planes are scaled one by one into the same Y, V, U order as the source: V at 921600 and
    // U at 1152000 of the output.
    PoConvert_Scale(f.y(), d, W, H, DW, DH, 0);
    PoConvert_Scale(f.v(), d + DW * DH, W / 2, H / 2, DW / 2, DH / 2, 0);
    PoConvert_Scale(f.u(), d + DW * DH * 5 / 4, W / 2, H / 2, DW / 2, DH / 2, 0);
}

void BM_ScaleYV12(benchmark::State& state)
{
    Frames& f = frames();
    for (auto _ : state) {
        scaleOurs(f);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ScaleYV12)->Unit(benchmark::kMicrosecond);

// The screen grabber's fit of a 1080p screen into a phone-sized frame.
void BM_ScaleRGB_1136x640(benchmark::State& state)
{
    Frames& f = frames();
    Buffer out(size_t(1136) * 640 * 4);
    for (auto _ : state) {
        PoConvert_Scale_FullRGB(f.rgba.data(), out.data(), W, H, 1136, 640, W, 1136);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ScaleRGB_1136x640)->Unit(benchmark::kMicrosecond);

#ifdef RAVLON_WITH_LIBYUV
void BM_libyuv_ARGBScale_Box_1136x640(benchmark::State& state)
{
    Frames& f = frames();
    Buffer out(size_t(1136) * 640 * 4);
    for (auto _ : state) {
        // libyuv takes its strides in bytes, hence the factor 4: 7680 for the source and 4544 for
        // the output.
        libyuv::ARGBScale(f.rgba.data(), W * 4, W, H, out.data(), 1136 * 4, 1136, 640, libyuv::kFilterBox);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_libyuv_ARGBScale_Box_1136x640)->Unit(benchmark::kMicrosecond);

void BM_libyuv_ARGBToI420(benchmark::State& state)
{
    Frames& f = frames();
    for (auto _ : state) {
        // libyuv wants U before V; the named plane pointers keep the output in the same places as
        // our converter's.
        libyuv::ARGBToI420(f.rgba.data(), W * 4, f.y(), W, f.u(), W / 2, f.v(), W / 2, W, H);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * W * H);
}
BENCHMARK(BM_libyuv_ARGBToI420)->Unit(benchmark::kMicrosecond);

void BM_libyuv_ARGBToI420_640x480(benchmark::State& state)
{
    Frames& f = frames();
    for (auto _ : state) {
        // The planes keep the start offsets of the 1080p layout; just the strides shrink, to 640
        // and 320.
        libyuv::ARGBToI420(f.rgba.data(), 640 * 4, f.y(), 640, f.u(), 320, f.v(), 320, 640, 480);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_libyuv_ARGBToI420_640x480)->Unit(benchmark::kMicrosecond);

void BM_libyuv_I420Scale_Box(benchmark::State& state)
{
    Frames& f = frames();
    uint8_t* d = f.scaled.data();
    for (auto _ : state) {
        // U is passed before V here as well, so the output offsets appear in the reverse of their
        // order in memory.
        libyuv::I420Scale(f.y(), W, f.u(), W / 2, f.v(), W / 2, W, H, d, DW, d + DW * DH * 5 / 4, DW / 2,
                          d + DW * DH, DW / 2, DW, DH, libyuv::kFilterBox);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_libyuv_I420Scale_Box)->Unit(benchmark::kMicrosecond);
#endif

// One desktop frame after another at 1080p, the desktop tuning at 4000 kbit/s:
// a moving cursor, as between screen updates.
void BM_VP8EncodeDesktop1080p(benchmark::State& state)
{
    _PoCodecVideoConfig cfg{W, H, 300, 4000, 2, 0};
    void* enc = PoCodec_VideoEncoderInit(&cfg);
    if (!enc) {
        state.SkipWithError("encoder");
        return;
    }
    // Eight pictures are converted beforehand, so that the loop times the encoder alone.
    std::vector<std::vector<uint8_t>> yv12(8, std::vector<uint8_t>(size_t(W) * H * 2));
    std::vector<uint8_t> px;
    for (size_t i = 0; i < yv12.size(); ++i) {
        testsupport::desktopImage(px, W, H, int(i) * 3);
        PoConvert_RGBAtoYV12(px.data(), yv12[i].data(), W, H);
    }
    size_t n = size_t(W) * H, i = 0;
    long bytes = 0;
    for (auto _ : state) {
        // Goes round the eight pictures; after the last one the image argument falls from 21 back
        // to 0, a larger change than the usual step of 3.
        std::vector<uint8_t>& f = yv12[i++ % yv12.size()];
        // The picture is described in place, without a copy: length 3110400, Y 2073600 and 518400
        // for each chroma plane.
        PoCodecBuffer in{f.data(), f.data(), f.data() + n * 5 / 4, f.data() + n, int32_t(n * 3 / 2), int32_t(n),
                         int32_t(n / 4), int32_t(n / 4), PO_CODEC_FORMAT_YV12, 3};
        PoCodecBuffer out{};
        if (PoCodec_VideoEncode(enc, &in, &out, 0) < 0)
            state.SkipWithError("encode");
        bytes += out.length;
    }
    state.counters["bytes/frame"] = benchmark::Counter(double(bytes) / double(state.iterations()));
    PoCodec_VideoEncoderRelease(enc);
}
BENCHMARK(BM_VP8EncodeDesktop1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
