/*
 * Wraps one libvpx VP8 context that lives as long as its object. The constructor opens it, Decode
 * feeds it one frame and copies out the first picture, and the destructor closes it only if
 * opening worked. Frames must come in stream order, because later ones build on earlier ones.
 */
#include "Vp8Decoder.h"

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cstring>

struct CVp8Decoder::Impl {
    vpx_codec_ctx_t codec{};
    bool ok = false;
};

CVp8Decoder::CVp8Decoder() : m_impl(std::make_unique<Impl>())
{
    vpx_codec_dec_cfg_t config{};
    config.threads = 1;
    m_impl->ok = vpx_codec_dec_init(&m_impl->codec, vpx_codec_vp8_dx(), &config, 0) == VPX_CODEC_OK;
}

CVp8Decoder::~CVp8Decoder()
{
    if (m_impl->ok)
        vpx_codec_destroy(&m_impl->codec);
}

bool CVp8Decoder::Ok() const
{
    return m_impl->ok;
}

bool CVp8Decoder::Decode(const uint8_t* frame, size_t length, TestClientPicture* out)
{
    if (!m_impl->ok || frame == nullptr || length == 0)
        return false;
    if (vpx_codec_decode(&m_impl->codec, frame, static_cast<unsigned>(length), nullptr, 0) != VPX_CODEC_OK)
        return false;
    vpx_codec_iter_t iter = nullptr;
    vpx_image_t* image = vpx_codec_get_frame(&m_impl->codec, &iter);
    if (image == nullptr)
        return false;
    out->width = static_cast<int>(image->d_w);
    out->height = static_cast<int>(image->d_h);
    auto copyPlane = [&](int plane, int w, int h, std::vector<uint8_t>* dst) {
        dst->resize(static_cast<size_t>(w) * h);
        // Rows are copied singly because the stride may exceed the visible width.
        for (int row = 0; row < h; ++row)
            memcpy(dst->data() + static_cast<size_t>(row) * w, image->planes[plane] + row * image->stride[plane], w);
    };
    // Chroma halves round up: a width of 5 gives 3 columns.
    int cw = (out->width + 1) / 2, ch = (out->height + 1) / 2;
    copyPlane(VPX_PLANE_Y, out->width, out->height, &out->y);
    copyPlane(VPX_PLANE_U, cw, ch, &out->u);
    copyPlane(VPX_PLANE_V, cw, ch, &out->v);
    return true;
}
