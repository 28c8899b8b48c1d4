// VP8 encoder wrapper (libvpx).
#include "PoCodec.h"
#include "PoCodecTuning.h"
#include "PoCpu.h"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <memory>
#include <new>

namespace po_codec {

int encoderThreads(int cpuCount)
{
    // One CPU still yields one thread; 4 CPUs give 3, and 9 or more reach the cap of 8.
    int n = cpuCount > 1 ? cpuCount - 1 : 1;
    return std::min(n, maxThreads);
}

int cpuUsed(int mode, int threads, int kbps, int width, int height)
{
    if (mode == 0)
        return 16 - threads;
    if (kbps >= 2000)
        return 1;
    if (kbps < 1000)
        return 12;
    // Size decides only between 1000 and 1999 kbit/s: 480x320 gives 8, 640x480 gives 1.
    return width <= 480 && height <= 320 ? 8 : 1;
}

VideoTuning videoTuning(int cpuCount, int mode, int kbps, int width, int height)
{
    VideoTuning t;
    int third;
    // Only threads and partitions are kept from this call; its fixed 15 lands in third, and
    // cpuUsed() supplies the value instead.
    PoCodec_VideoEncoderMultithreadParamGet(encoderThreads(cpuCount), &t.threads, &t.tokenPartitions, &third);
    t.cpuUsed = cpuUsed(mode, t.threads, kbps, width, height);
    return t;
}

} // namespace po_codec

namespace {

// State behind one encoder handle. openVideoEncoder holds it in a unique_ptr until set-up is
// complete, so an early return runs the destructor on a half-built object; codecOpen and a NULL
// image tell it what there is to release.
struct VideoEncoder {
    vpx_codec_ctx_t codec{};
    bool codecOpen = false;
    vpx_codec_enc_cfg_t cfg{};
    vpx_image_t* image = nullptr;
    int64_t frame = 0;

    ~VideoEncoder()
    {
        if (codecOpen)
            vpx_codec_destroy(&codec);
        // Frees only what vpx_img_alloc obtained; the plane pointers may by now lead into a
        // caller's frame, which stays the caller's.
        if (image)
            vpx_img_free(image);
    }
};

} // namespace

void PoCodec_VideoEncoderMultithreadParamGet(int threadCount, int* threads, int* tokenPartitions, int* cpuUsed)
{
    if (threads)
        *threads = threadCount;
    // Log2 of the count: 2, 4 and 8 threads get one partition per thread; other counts, such as 3,
    // get 0, a single partition.
    if (tokenPartitions)
        *tokenPartitions = threadCount == 2 ? 1 : threadCount == 4 ? 2 : threadCount == 8 ? 3 : 0;
    if (cpuUsed)
        *cpuUsed = 15;
}

void* PoCodec_VideoEncoderInit(_PoCodecVideoConfig* config)
{
    if (!config)
        return nullptr;
    return po_codec::openVideoEncoder(
        config, po_codec::videoTuning(PoCpu_GetCount(), config->mode, config->bitrate, config->width, config->height));
}

void* po_codec::openVideoEncoder(const _PoCodecVideoConfig* config, const VideoTuning& t)
{
    // The YV12 buffers have strides W and W/2; an odd last column or row is
    // not encoded.
    unsigned w = unsigned(config->width) & ~1u, h = unsigned(config->height) & ~1u;
    // Rejects zero, negative and one-pixel sizes; a width of 1 has already become w = 0.
    if (config->width < 2 || config->height < 2)
        return nullptr;
    std::unique_ptr<VideoEncoder> e(new (std::nothrow) VideoEncoder);
    if (!e)
        return nullptr;
    vpx_codec_iface_t* iface = vpx_codec_vp8_cx();
    if (vpx_codec_enc_config_default(iface, &e->cfg, 0) != VPX_CODEC_OK)
        return nullptr;
    e->image = vpx_img_alloc(nullptr, VPX_IMG_FMT_YV12, w, h, 1);
    if (!e->image)
        return nullptr;
    // The image will describe the caller's buffers, so their strides replace those libvpx chose:
    // at width 641 it encodes 640 columns but steps 641 luma and 320 chroma bytes per row.
    e->image->stride[VPX_PLANE_Y] = config->width;
    e->image->stride[VPX_PLANE_U] = e->image->stride[VPX_PLANE_V] = config->width / 2;

    e->cfg.g_threads = unsigned(t.threads);
    e->cfg.g_w = w;
    e->cfg.g_h = h;
    e->cfg.kf_min_dist = 0;
    e->cfg.kf_max_dist = unsigned(config->keyFrameMaxDistance);
    e->cfg.rc_target_bitrate = unsigned(config->bitrate);
    e->cfg.rc_end_usage = VPX_VBR;
    if (config->mode == 0)
        e->cfg.rc_max_quantizer = 32;

    if (vpx_codec_enc_init(&e->codec, iface, &e->cfg, 0) != VPX_CODEC_OK)
        return nullptr;
    e->codecOpen = true;
    vpx_codec_control(&e->codec, VP8E_SET_TOKEN_PARTITIONS, t.tokenPartitions);
    vpx_codec_control(&e->codec, VP8E_SET_CPUUSED, t.cpuUsed);
    return e.release();
}

int PoCodec_VideoEncoderSetParam(void* encoder, _PoCodecVideoConfig* config)
{
    if (!encoder || !config || config->threads < 1 || config->threads > 32)
        return -1;
    auto* e = static_cast<VideoEncoder*>(encoder);
    // Changes a copy, so that a refused configuration leaves e->cfg as last accepted. Size, mode
    // and key frame distance of the argument are not read; 9 to 32 threads are accepted but set as
    // 8.
    vpx_codec_enc_cfg_t cfg = e->cfg;
    cfg.g_threads = unsigned(std::min(config->threads, po_codec::maxThreads));
    cfg.kf_min_dist = 0;
    cfg.rc_target_bitrate = unsigned(config->bitrate);
    cfg.rc_end_usage = VPX_VBR;
    cfg.rc_max_quantizer = 32;
    if (vpx_codec_enc_config_set(&e->codec, &cfg) != VPX_CODEC_OK)
        return -1;
    e->cfg = cfg;
    e->frame = 0;
    return 0;
}

int PoCodec_VideoEncode(void* encoder, PoCodecBuffer* in, PoCodecBuffer* out, int forceKeyFrame)
{
    if (!encoder || !in || !out || !in->y || !in->u || !in->v)
        return -1;
    auto* e = static_cast<VideoEncoder*>(encoder);
    e->image->planes[VPX_PLANE_Y] = in->y;
    e->image->planes[VPX_PLANE_U] = in->u;
    e->image->planes[VPX_PLANE_V] = in->v;
    vpx_enc_frame_flags_t flags = forceKeyFrame ? VPX_EFLAG_FORCE_KF : 0;
    if (vpx_codec_encode(&e->codec, e->image, e->frame++, 1, flags, VPX_DL_REALTIME) != VPX_CODEC_OK)
        return -1;
    int key = 0;
    vpx_codec_iter_t iter = nullptr;
    // Drains the packets of this encode. A frame packet leaves flags at 2 + 8 = 10, another kind
    // adds only the 8. With no packet the result is 0 as for an ordinary frame, so a caller can
    // tell them apart only by what it put in out beforehand.
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&e->codec, &iter)) {
        if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) {
            out->data = static_cast<uint8_t*>(pkt->data.frame.buf);
            out->format = PO_CODEC_FORMAT_VP8;
            out->length = int32_t(pkt->data.frame.sz);
            out->flags = 2;
            if (pkt->data.frame.flags & VPX_FRAME_IS_KEY)
                key = 1;
        }
        out->flags |= 8;
    }
    return key;
}

void PoCodec_VideoEncoderRelease(void* encoder)
{
    delete static_cast<VideoEncoder*>(encoder);
}
