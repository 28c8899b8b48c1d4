/*
 * Checks how encoder settings follow from the processor count, and drives the video encoder end to
 * end against libvpx's own VP8 decoder. A synthetic desktop picture is converted to YV12, encoded,
 * decoded again and compared plane by plane by signal-to-noise ratio. The decoder carries state
 * from packet to packet, so packets must reach it in encoding order, starting with a key frame.
 * The remaining tests cover bitrate changes, odd sizes and refused arguments.
 */
#include "PoCodec.h"
#include "PoCodecTuning.h"
#include "PoConvert.h"
#include "support/DesktopImage.h"

#include <gtest/gtest.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using po_codec::videoTuning;

// The desktop rows (mode 0) follow one pattern: threads are the processors less one, held within 1
// to 7, and cpu-used is 16 minus threads. Five processors give 4 threads and 16 - 4 = 12.
// Partitions are a base-two logarithm, nonzero here only for 2 threads (1) and 4 threads (2); 3
// and 7 threads give 0. In the other modes cpu-used depends on bitrate, and in mode 1 on picture
// size too.
TEST(VideoTuning, FromProcessorCount)
{
    struct Case {
        int cpus, mode, kbps, w, h;
        int threads, partitions, cpuUsed;
    } cases[] = {
        {4, 0, 2000, 1280, 720, 3, 0, 13},
        {3, 0, 2000, 1280, 720, 2, 1, 14},
        {1, 0, 2000, 1280, 720, 1, 0, 15},
        {2, 0, 2000, 1280, 720, 1, 0, 15},
        {5, 0, 2000, 1280, 720, 4, 2, 12},
        {8, 0, 2000, 1280, 720, 7, 0, 9},
        // Nine processors and more: threads stay at 7, so that the desktop's
        // cpu-used stays within 9..15.
        {9, 0, 2000, 1280, 720, 7, 0, 9},
        {15, 0, 2000, 1280, 720, 7, 0, 9},
        {64, 0, 2000, 1280, 720, 7, 0, 9},
        {64, 1, 1500, 480, 320, 7, 0, 8},
        {4, 1, 1500, 480, 320, 3, 0, 8},
        {4, 1, 1500, 640, 480, 3, 0, 1},
        {4, 1, 800, 480, 320, 3, 0, 12},
        {4, 1, 2000, 480, 320, 3, 0, 1},
        {4, 2, 999, 1920, 1080, 3, 0, 12},
        {4, 2, 1000, 1920, 1080, 3, 0, 1},
    };
    for (const Case& c : cases) {
        po_codec::VideoTuning t = videoTuning(c.cpus, c.mode, c.kbps, c.w, c.h);
        EXPECT_EQ(t.threads, c.threads) << c.cpus << " cpus";
        EXPECT_EQ(t.tokenPartitions, c.partitions) << c.cpus << " cpus";
        EXPECT_EQ(t.cpuUsed, c.cpuUsed) << c.cpus << " cpus, mode " << c.mode << ", " << c.kbps;
    }
    // Whatever the machine, the desktop encodes at cpu-used 9 to 15.
    for (int cpus = 1; cpus <= 256; cpus++) {
        int cpuUsed = videoTuning(cpus, 0, 2000, 1280, 720).cpuUsed;
        EXPECT_GE(cpuUsed, 9) << cpus << " cpus";
        EXPECT_LE(cpuUsed, 15) << cpus << " cpus";
    }
}

TEST(VideoTuning, MultithreadParamsSkipNullOutputs)
{
    int threads = 0, partitions = 0, third = 0;
    // This call takes the thread count itself, with no processor held back: 8 stays 8, and 3 is
    // its base-two logarithm.
    PoCodec_VideoEncoderMultithreadParamGet(8, &threads, &partitions, &third);
    EXPECT_EQ(threads, 8);
    EXPECT_EQ(partitions, 3);
    EXPECT_EQ(third, 15);
    PoCodec_VideoEncoderMultithreadParamGet(2, nullptr, &partitions, nullptr);
    EXPECT_EQ(partitions, 1);
}

struct EncoderDeleter {
    // unique_ptr skips the deleter for a null handle, and runs it when a failed ASSERT leaves the
    // test early.
    void operator()(void* e) const { PoCodec_VideoEncoderRelease(e); }
};
using Encoder = std::unique_ptr<void, EncoderDeleter>;

struct Decoder {
    vpx_codec_ctx_t ctx{};
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    Decoder() { EXPECT_EQ(vpx_codec_dec_init(&ctx, vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK); }
    ~Decoder() { vpx_codec_destroy(&ctx); }
    // Decodes one packet; the picture or NULL.
    vpx_image_t* decode(const PoCodecBuffer& pkt)
    {
        if (vpx_codec_decode(&ctx, pkt.data, unsigned(pkt.length), nullptr, 0) != VPX_CODEC_OK)
            return nullptr;
        // A null iterator starts at the first picture of the packet just decoded. The picture
        // belongs to the decoder context, so compare it before decoding the next packet.
        vpx_codec_iter_t it = nullptr;
        return vpx_codec_get_frame(&ctx, &it);
    }
};

// A raw YV12 frame as the stream controller sets it up (2n bytes).
struct RawFrame {
    int w, h;
    std::vector<uint8_t> data;
    PoCodecBuffer buf{};
    RawFrame(int w_, int h_) : w(w_), h(h_), data(size_t(w_) * h_ * 2)
    {
        size_t n = size_t(w) * h;
        // V comes before U in YV12: at 640 x 480, n is 307200, V starts there, U at 384000, and
        // the frame ends at 460800. The pointers refer to this object's own vector, so it must not
        // be resized and a copied RawFrame would still point at the original.
        buf = {data.data(), data.data(), data.data() + n * 5 / 4, data.data() + n, int32_t(n * 3 / 2), int32_t(n),
               int32_t(n / 4), int32_t(n / 4), PO_CODEC_FORMAT_YV12, 3};
    }
    void fill(int frame)
    {
        std::vector<uint8_t> px;
        testsupport::desktopImage(px, w, h, frame);
        // Must come before the conversion, since it selects the form that PoConvert_RGBAtoYV12
        // calls.
        PoConvert_Init();
        PoConvert_RGBAtoYV12(px.data(), data.data(), w, h);
    }
};

double psnr(const uint8_t* a, int aStride, const uint8_t* b, int bStride, int w, int h)
{
    double se = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double d = double(a[size_t(y) * aStride + x]) - b[size_t(y) * bStride + x];
            se += d * d;
        }
    double mse = se / (double(w) * h);
    // Identical planes would divide by zero, so they score a fixed 99. The 30 dB used below
    // corresponds to a mean squared error of about 65, or roughly 8 levels per sample.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// PSNR of the three planes of a decoded picture against the raw frame.
void expectClose(const RawFrame& raw, vpx_image_t* img, double minDb)
{
    ASSERT_NE(img, nullptr);
    // Clears the low bit, so 321 x 241 is compared as 320 x 240, while the raw strides still come
    // from the full width.
    int w = raw.w & ~1, h = raw.h & ~1;
    ASSERT_EQ(int(img->d_w), w);
    ASSERT_EQ(int(img->d_h), h);
    EXPECT_GT(psnr(raw.buf.y, raw.w, img->planes[VPX_PLANE_Y], img->stride[VPX_PLANE_Y], w, h), minDb);
    EXPECT_GT(psnr(raw.buf.u, raw.w / 2, img->planes[VPX_PLANE_U], img->stride[VPX_PLANE_U], w / 2, h / 2), minDb);
    EXPECT_GT(psnr(raw.buf.v, raw.w / 2, img->planes[VPX_PLANE_V], img->stride[VPX_PLANE_V], w / 2, h / 2), minDb);
}

TEST(VideoEncoder, DesktopRoundTripThroughDecoder)
{
    _PoCodecVideoConfig cfg{640, 480, 300, 2000, 2, 0};
    Encoder enc(PoCodec_VideoEncoderInit(&cfg));
    ASSERT_TRUE(enc);
    RawFrame raw(640, 480);
    Decoder dec;
    for (int f = 0; f < 12; ++f) {
        raw.fill(f);
        PoCodecBuffer out{};
        int r = PoCodec_VideoEncode(enc.get(), &raw.buf, &out, f == 6);
        ASSERT_GE(r, 0);
        // The result is 1 for a key frame and 0 otherwise. Frame 0 is one without being asked for;
        // frame 6 is forced.
        EXPECT_EQ(r, f == 0 || f == 6 ? 1 : 0) << "frame " << f;
        EXPECT_EQ(out.format, PO_CODEC_FORMAT_VP8);
        EXPECT_EQ(out.flags, 2 | 8);
        ASSERT_GT(out.length, 0);
        expectClose(raw, dec.decode(out), 30);
    }
}

TEST(VideoEncoder, BitrateChangeAppliesAndValidates)
{
    _PoCodecVideoConfig cfg{320, 240, 65535, 4000, 2, 1};
    Encoder enc(PoCodec_VideoEncoderInit(&cfg));
    ASSERT_TRUE(enc);
    RawFrame raw(320, 240);
    raw.fill(0);
    PoCodecBuffer out{};
    ASSERT_EQ(PoCodec_VideoEncode(enc.get(), &raw.buf, &out, 0), 1);
    // Kept aside because the next encode overwrites out.
    int highKey = out.length;

    for (int threads : {0, 33}) {
        _PoCodecVideoConfig bad{0, 0, 0, 100, threads, 0};
        EXPECT_EQ(PoCodec_VideoEncoderSetParam(enc.get(), &bad), -1);
    }
    EXPECT_EQ(PoCodec_VideoEncoderSetParam(nullptr, &cfg), -1);
    EXPECT_EQ(PoCodec_VideoEncoderSetParam(enc.get(), nullptr), -1);

    // Zero sizes are accepted here, unlike at creation.
    _PoCodecVideoConfig low{0, 0, 0, 100, 2, 0};
    ASSERT_EQ(PoCodec_VideoEncoderSetParam(enc.get(), &low), 0);
    // What the stream controller does next: force a key frame.
    Decoder dec;
    // raw still holds picture 0, so the smaller packet comes from the lower bitrate and not from
    // different content. The new decoder also needs a key frame to start.
    ASSERT_EQ(PoCodec_VideoEncode(enc.get(), &raw.buf, &out, 1), 1);
    EXPECT_LT(out.length, highKey);
    ASSERT_NE(dec.decode(out), nullptr);
    for (int f = 1; f < 4; ++f) {
        raw.fill(f);
        ASSERT_EQ(PoCodec_VideoEncode(enc.get(), &raw.buf, &out, 0), 0);
        ASSERT_NE(dec.decode(out), nullptr);
    }
}

TEST(VideoEncoder, OddSizeEncodesTheEvenPart)
{
    _PoCodecVideoConfig cfg{321, 241, 300, 2000, 2, 0};
    Encoder enc(PoCodec_VideoEncoderInit(&cfg));
    ASSERT_TRUE(enc);
    // Exactly the caller's layout: strides 321 and 160.
    RawFrame raw(321, 241);
    raw.fill(0);
    PoCodecBuffer out{};
    ASSERT_EQ(PoCodec_VideoEncode(enc.get(), &raw.buf, &out, 0), 1);
    Decoder dec;
    expectClose(raw, dec.decode(out), 30);
}

TEST(VideoEncoder, RefusesBadArguments)
{
    EXPECT_EQ(PoCodec_VideoEncoderInit(nullptr), nullptr);
    _PoCodecVideoConfig tiny{0, 480, 300, 2000, 2, 0};
    EXPECT_EQ(PoCodec_VideoEncoderInit(&tiny), nullptr);
    _PoCodecVideoConfig huge{100000, 480, 300, 2000, 2, 0};
    EXPECT_EQ(PoCodec_VideoEncoderInit(&huge), nullptr);
    PoCodec_VideoEncoderRelease(nullptr);

    _PoCodecVideoConfig cfg{64, 64, 300, 500, 2, 0};
    Encoder enc(PoCodec_VideoEncoderInit(&cfg));
    ASSERT_TRUE(enc);
    RawFrame raw(64, 64);
    PoCodecBuffer out{};
    // A marker value: the refused calls must leave the caller's length untouched.
    out.length = 77;
    EXPECT_EQ(PoCodec_VideoEncode(nullptr, &raw.buf, &out, 0), -1);
    EXPECT_EQ(PoCodec_VideoEncode(enc.get(), nullptr, &out, 0), -1);
    EXPECT_EQ(PoCodec_VideoEncode(enc.get(), &raw.buf, nullptr, 0), -1);
    // Copies only the descriptor; the planes stay shared with raw, whose own u pointer is
    // unaffected.
    PoCodecBuffer noPlanes = raw.buf;
    noPlanes.u = nullptr;
    EXPECT_EQ(PoCodec_VideoEncode(enc.get(), &noPlanes, &out, 0), -1);
    EXPECT_EQ(out.length, 77);
}

} // namespace
