/*
 * Checks the Opus audio encoder behind the PoCodec C interface: the settings it reports back, the
 * packets it makes, the input it refuses and the rate it picks for a given input rate. Tests build
 * a configuration with streamConfig and hold the encoder in AudioEncoder, which releases it at
 * scope end. For sound quality, roundTrip sends a sine through the encoder and a libopus custom
 * decoder, and bestSnrDb then compares the two sample lists over a range of delays.
 */
#include "PoCodec.h"

#include <gtest/gtest.h>
#include <opus/opus_custom.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// unique_ptr<void> has no usable default deleter, so this one hands the handle back to the codec.
// It is not run for a null handle, so a refused Init needs no special care.
struct AudioDeleter {
    void operator()(void* e) const { PoCodec_AudioEncoderRelease(e); }
};
using AudioEncoder = std::unique_ptr<void, AudioDeleter>;

PO_CODEC_AUDIO_CONFIG streamConfig(int rate)
{
    return {rate, 2, 16, 960, 5, 96000};
}

TEST(AudioEncoder, ConfigurationIs28BytesEndingInZeros)
{
    PO_CODEC_AUDIO_CONFIG cfg = streamConfig(48000);
    AudioEncoder enc(PoCodec_AudioEncoderInit(&cfg));
    ASSERT_TRUE(enc);
    const uint8_t* p = PoCodec_AudioEncoderConfigGet(enc.get());
    ASSERT_NE(p, nullptr);
    // Seven 32-bit integers make the 28 bytes: the six configured values in order, then a zero.
    // Copying them out avoids relying on the alignment of the returned byte pointer.
    int32_t v[7];
    std::memcpy(v, p, 28);
    EXPECT_EQ(std::vector<int32_t>(v, v + 7), (std::vector<int32_t>{48000, 2, 16, 960, 5, 96000, 0}));
    EXPECT_EQ(PoCodec_AudioEncoderConfigGet(nullptr), nullptr);
}

// Encodes `frames` frames of a 1 kHz stereo sine and decodes them with an
// Opus custom decoder as a client would; returns the decoded left channel and
// the input's.
void roundTrip(int rate, int frames, std::vector<double>& sent, std::vector<double>& got)
{
    PO_CODEC_AUDIO_CONFIG cfg = streamConfig(rate);
    AudioEncoder enc(PoCodec_AudioEncoderInit(&cfg));
    ASSERT_TRUE(enc);
    int err = 0;
    // A custom mode is not carried in the packets, so rate and frame size here must equal those in
    // streamConfig or decoding fails.
    OpusCustomMode* mode = opus_custom_mode_create(rate, 960, &err);
    ASSERT_NE(mode, nullptr);
    OpusCustomDecoder* dec = opus_custom_decoder_create(mode, 2, &err);
    ASSERT_NE(dec, nullptr);
    std::vector<int16_t> pcm(960 * 2), outPcm(960 * 2);
    std::vector<uint8_t> packet(4096);
    long t = 0;
    for (int f = 0; f < frames; ++f) {
        for (int i = 0; i < 960; ++i, ++t) {
            // t runs on across frames, so the sine has no phase jump at frame borders that would
            // cost quality.
            double s = 0.5 * std::sin(2 * M_PI * 1000.0 * double(t) / rate);
            pcm[2 * i] = int16_t(s * 32767);
            pcm[2 * i + 1] = int16_t(-s * 32767);
            sent.push_back(s);
        }
        // The input length counts samples per channel, not bytes: 960 stands for 960 * 2 channels
        // * 2 bytes = 3840 bytes.
        PoCodecBuffer in{reinterpret_cast<uint8_t*>(pcm.data()), nullptr, nullptr, nullptr, 960, 0, 0, 0, 0, 0};
        PoCodecBuffer out{packet.data(), nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0};
        int n = PoCodec_AudioEncode(enc.get(), &in, &out);
        ASSERT_GT(n, 0);
        ASSERT_LE(n, 1275);
        EXPECT_EQ(out.length, n);
        // Constant bitrate: 96000 bit/s in 960-sample frames.
        EXPECT_NEAR(n, 96000.0 * 960 / rate / 8, 2);
        ASSERT_EQ(opus_custom_decode(dec, packet.data(), n, outPcm.data(), 960), 960);
        for (int i = 0; i < 960; ++i) {
            got.push_back(outPcm[2 * i] / 32767.0);
            EXPECT_NEAR(outPcm[2 * i], -outPcm[2 * i + 1], 3000) << "channels stay opposite";
        }
    }
    // The decoder keeps using the mode, so it has to go first.
    opus_custom_decoder_destroy(dec);
    opus_custom_mode_destroy(mode);
}

// Best SNR of got against sent over the codec delays up to one frame.
double bestSnrDb(const std::vector<double>& sent, const std::vector<double>& got)
{
    // Also the result when got ends before the settling part, for example after a failed assertion
    // in roundTrip: the logarithm is then minus infinity and -100 wins, which fails the caller's
    // limit.
    double best = -100;
    size_t skip = 4 * 960; // settle
    for (size_t lag = 0; lag < 960; ++lag) {
        double sig = 0, noise = 0;
        // The bound shrinks as lag grows: with 24000 decoded samples, lag 0 compares 20160 pairs
        // and lag 959 compares 19201.
        for (size_t i = skip; i + lag < got.size(); ++i) {
            double d = got[i + lag] - sent[i];
            sig += sent[i] * sent[i];
            noise += d * d;
        }
        // The floor on noise keeps a perfect match from dividing by zero.
        best = std::max(best, 10 * std::log10(sig / std::max(noise, 1e-12)));
    }
    return best;
}

TEST(AudioEncoder, SineSurvivesRoundTrip)
{
    // Rates whose band layout the hardened libopus decoder accepts (it
    // aborts on 44100).
    for (int rate : {48000, 64000}) {
        std::vector<double> sent, got;
        roundTrip(rate, 25, sent, got);
        double snr = bestSnrDb(sent, got);
        RecordProperty("snr" + std::to_string(rate), int(snr));
        // 25 dB means the signal has about 316 times the power of the error.
        EXPECT_GT(snr, 25) << rate;
    }
}

TEST(AudioEncoder, ErrorReturns)
{
    PO_CODEC_AUDIO_CONFIG cfg = streamConfig(48000);
    AudioEncoder enc(PoCodec_AudioEncoderInit(&cfg));
    ASSERT_TRUE(enc);
    std::vector<int16_t> pcm(960 * 2, 0);
    std::vector<uint8_t> packet(1275);
    PoCodecBuffer in{reinterpret_cast<uint8_t*>(pcm.data()), nullptr, nullptr, nullptr, 960, 0, 0, 0, 0, 0};
    // 55 is a marker: a refused call must leave the output length as it was.
    PoCodecBuffer out{packet.data(), nullptr, nullptr, nullptr, 55, 0, 0, 0, 0, 0};
    EXPECT_EQ(PoCodec_AudioEncode(nullptr, &in, &out), -1);
    PoCodecBuffer empty = in;
    empty.length = 0;
    EXPECT_EQ(PoCodec_AudioEncode(enc.get(), &empty, &out), -1);
    EXPECT_EQ(out.length, 55);
    PoCodecBuffer noData = in;
    noData.data = nullptr;
    EXPECT_EQ(PoCodec_AudioEncode(enc.get(), &noData, &out), -1);
    PoCodecBuffer noOut = out;
    noOut.data = nullptr;
    EXPECT_EQ(PoCodec_AudioEncode(enc.get(), &in, &noOut), -1);
    PoCodecBuffer oddFrame = in;
    oddFrame.length = 500; // not a frame size of the mode
    EXPECT_EQ(PoCodec_AudioEncode(enc.get(), &oddFrame, &out), -1);
    PoCodecBuffer tooLong = in;
    // pcm holds just 960 samples per channel, so the refusal has to come before the input is read.
    tooLong.length = 100000;
    EXPECT_EQ(PoCodec_AudioEncode(enc.get(), &tooLong, &out), -1);
    EXPECT_EQ(out.length, 55);
    // A PCM buffer at an odd address still encodes.
    std::vector<uint8_t> shifted(960 * 4 + 1, 0);
    PoCodecBuffer odd{shifted.data() + 1, nullptr, nullptr, nullptr, 960, 0, 0, 0, 0, 0};
    EXPECT_GT(PoCodec_AudioEncode(enc.get(), &odd, &out), 0);
    PoCodec_AudioEncoderRelease(nullptr);
}

TEST(AudioEncoder, RefusedConfigurations)
{
    EXPECT_EQ(PoCodec_AudioEncoderInit(nullptr), nullptr);
    // Each row changes one field of the accepted 48000 Hz configuration, so a refusal points to
    // that field.
    PO_CODEC_AUDIO_CONFIG cases[] = {
        {22050, 2, 16, 960, 5, 96000}, // 960-sample frames need about 36 kHz
        {48000, 3, 16, 960, 5, 96000},
        {48000, 2, 24, 960, 5, 96000},
        {48000, 2, 16, 999, 5, 96000},
        {48000, 2, 16, 960, 11, 96000}, // complexity 0..10
        {0, 2, 16, 960, 5, 96000},
    };
    for (PO_CODEC_AUDIO_CONFIG& c : cases)
        EXPECT_EQ(PoCodec_AudioEncoderInit(&c), nullptr) << c.sampleRate << " " << c.channels;
}

TEST(AudioEncoder, RateToConvertTo)
{
    // Rates from 36000 up stay as they are, while lower, zero and negative ones become 48000. Each
    // answer is then given to Init, since a rate the encoder refuses would be useless to convert
    // to.
    struct Case {
        int rate, want;
    } cases[] = {{48000, 48000}, {44100, 44100}, {36000, 36000}, {96000, 96000}, {32000, 48000},
                 {22050, 48000}, {16000, 48000}, {8000, 48000}, {0, 48000}, {-5, 48000}};
    for (const Case& c : cases) {
        EXPECT_EQ(PoCodec_AudioEncoderRate(c.rate, 960), c.want) << c.rate;
        if (c.want) {
            PO_CODEC_AUDIO_CONFIG cfg = streamConfig(c.want);
            AudioEncoder enc(PoCodec_AudioEncoderInit(&cfg));
            EXPECT_TRUE(enc) << c.want;
        }
    }
}

} // namespace
