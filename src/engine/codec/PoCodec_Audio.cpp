// Audio encoder wrapper: CELT frames through libopus's custom-mode API, the
// maintained continuation of the CELT codec. The packets are Opus-custom
// (CELT) packets; a client decodes them with an Opus custom decoder created
// for the reported rate and frame size.
#include "PoCodec.h"

#include <opus/opus_custom.h>

#include <cstring>
#include <memory>
#include <new>

namespace {

// CELT's prediction request, still served by the custom-mode encoder:
// 0 independent frames, 1 no pitch pre-filter, 2 full prediction.
constexpr int celtSetPredictionRequest = 10002;
constexpr int maxPacketBytes = 1275;
constexpr int maxFrameSamples = 1024;
// The rate of Opus's own band layout, which every Opus decoder takes.
constexpr int standardRate = 48000;

struct AudioEncoder {
    OpusCustomMode* mode = nullptr;
    OpusCustomEncoder* encoder = nullptr;
    int32_t config[7] = {}; // the six configuration values and 4 zero bytes
    alignas(int16_t) int16_t pcm[maxFrameSamples * 2];

    ~AudioEncoder()
    {
        if (encoder)
            opus_custom_encoder_destroy(encoder);
        if (mode)
            opus_custom_mode_destroy(mode);
    }
};

bool modeAccepts(int rate, int frameSize)
{
    int err = 0;
    OpusCustomMode* m = opus_custom_mode_create(rate, frameSize, &err);
    if (!m)
        return false;
    opus_custom_mode_destroy(m);
    return true;
}

} // namespace

int PoCodec_AudioEncoderRate(int sampleRate, int frameSize)
{
    if (sampleRate > 0 && modeAccepts(sampleRate, frameSize))
        return sampleRate;
    return modeAccepts(standardRate, frameSize) ? standardRate : 0;
}

void* PoCodec_AudioEncoderInit(PO_CODEC_AUDIO_CONFIG* config)
{
    if (!config || config->channels < 1 || config->channels > 2 || config->bitsPerSample != 16)
        return nullptr;
    std::unique_ptr<AudioEncoder> a(new (std::nothrow) AudioEncoder);
    if (!a)
        return nullptr;
    static_assert(sizeof(PO_CODEC_AUDIO_CONFIG) == 24);
    std::memcpy(a->config, config, sizeof(PO_CODEC_AUDIO_CONFIG));
    int err = 0;
    a->mode = opus_custom_mode_create(config->sampleRate, config->frameSize, &err);
    if (!a->mode)
        return nullptr;
    a->encoder = opus_custom_encoder_create(a->mode, config->channels, &err);
    if (!a->encoder)
        return nullptr;
    if (opus_custom_encoder_ctl(a->encoder, OPUS_SET_BITRATE(config->bitrate)) != OPUS_OK ||
        opus_custom_encoder_ctl(a->encoder, celtSetPredictionRequest, opus_int32(1)) != OPUS_OK ||
        opus_custom_encoder_ctl(a->encoder, OPUS_SET_COMPLEXITY(config->complexity)) != OPUS_OK)
        return nullptr;
    return a.release();
}

int PoCodec_AudioEncode(void* encoder, PoCodecBuffer* in, PoCodecBuffer* out)
{
    if (!encoder || !in || !in->data || in->length <= 0 || !out || !out->data)
        return -1;
    auto* a = static_cast<AudioEncoder*>(encoder);
    int channels = a->config[1];
    if (in->length > maxFrameSamples)
        return -1;
    const int16_t* pcm = reinterpret_cast<const int16_t*>(in->data);
    if (reinterpret_cast<uintptr_t>(in->data) % alignof(int16_t)) {
        std::memcpy(a->pcm, in->data, size_t(in->length) * channels * sizeof(int16_t));
        pcm = a->pcm;
    }
    int n = opus_custom_encode(a->encoder, pcm, in->length, out->data, maxPacketBytes);
    if (n < 0)
        return -1;
    out->length = n;
    return n;
}

const uint8_t* PoCodec_AudioEncoderConfigGet(void* encoder)
{
    if (!encoder)
        return nullptr;
    return reinterpret_cast<const uint8_t*>(static_cast<AudioEncoder*>(encoder)->config);
}

void PoCodec_AudioEncoderRelease(void* encoder)
{
    delete static_cast<AudioEncoder*>(encoder);
}
