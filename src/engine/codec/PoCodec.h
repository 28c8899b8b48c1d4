#pragma once
#include <cstdint>

enum {
    PO_CODEC_FORMAT_YV12 = 11,
    PO_CODEC_FORMAT_VP8 = 30,
};

// A frame in or out of an encoder. The owner allocates the memory; an encoder
// output points into the encoder's packet memory, valid until the next encode
// on the same handle.
struct PoCodecBuffer {
    uint8_t* data;   // YV12 buffer, packet, or PCM samples
    uint8_t* y;      // raw frame: luma (== data)
    uint8_t* u;      // raw frame: Cb, at W*H*5/4
    uint8_t* v;      // raw frame: Cr, at W*H
    int32_t length;  // raw: W*H*3/2; packet: bytes; PCM in: samples per channel
    int32_t ySize;   // W*H
    int32_t uSize;   // W*H/4
    int32_t vSize;   // W*H/4
    int32_t format;  // PO_CODEC_FORMAT_*
    int32_t flags;   // 3 on raw buffers; encoder output: 2 for a frame, +8 per packet
};

struct _PoCodecVideoConfig {
    int32_t width;
    int32_t height;
    int32_t keyFrameMaxDistance; // frames
    int32_t bitrate;             // kbit/s
    int32_t threads;             // read by PoCodec_VideoEncoderSetParam only
    int32_t mode;                // 0 desktop tuning, else media tuning (channel number)
};

struct PO_CODEC_AUDIO_CONFIG {
    int32_t sampleRate;    // Hz
    int32_t channels;
    int32_t bitsPerSample; // 16
    int32_t frameSize;     // samples per channel
    int32_t complexity;
    int32_t bitrate;       // bit/s
};

// VP8 (libvpx). Handles are opaque; a handle must not be used by two threads
// at once.
void* PoCodec_VideoEncoderInit(_PoCodecVideoConfig* config);
// Bitrate and threads from the configuration: 0, or -1 for a NULL argument, a
// thread count outside 1..32 or a configuration the library refuses.
int PoCodec_VideoEncoderSetParam(void* encoder, _PoCodecVideoConfig* config);
// 1 key frame, 0 other frame, -1 error. A frame that produced no packet
// leaves the output as it was.
int PoCodec_VideoEncode(void* encoder, PoCodecBuffer* in, PoCodecBuffer* out, int forceKeyFrame);
void PoCodec_VideoEncoderRelease(void* encoder);
// Encoder threads, token partitions (log2) and cpu-used for a thread count;
// NULL outputs are skipped.
void PoCodec_VideoEncoderMultithreadParamGet(int threadCount, int* threads, int* tokenPartitions, int* cpuUsed);

// Audio: Opus custom (CELT) packets from libopus. The PCM input is 16-bit
// interleaved; the input length is the samples per channel of the frame (the
// configured frame size or a half, quarter or eighth of it).
// The rate to run the encoder at for a capture at sampleRate with frames of
// frameSize: the rate itself when the encoder takes it, else 48000 (960-sample
// frames need about 36 kHz, so 22050 Hz is converted up); 0 when neither works.
// Rates other than 48000 use custom band layouts; libopus decoders built with
// hardening refuse some of them (44100 among them), 48000 decodes everywhere.
int PoCodec_AudioEncoderRate(int sampleRate, int frameSize);
// NULL on any failure, also for a rate and frame size the encoder refuses.
void* PoCodec_AudioEncoderInit(PO_CODEC_AUDIO_CONFIG* config);
// Packet bytes (at most 1275), -1 on error.
int PoCodec_AudioEncode(void* encoder, PoCodecBuffer* in, PoCodecBuffer* out);
// The stored configuration followed by 4 zero bytes (28 bytes); NULL for a
// NULL handle.
const uint8_t* PoCodec_AudioEncoderConfigGet(void* encoder);
void PoCodec_AudioEncoderRelease(void* encoder);
