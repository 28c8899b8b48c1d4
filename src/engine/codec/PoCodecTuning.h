#pragma once
// Encoder tuning derived from the processor count, apart so that tests and
// benchmarks can give any count.

struct _PoCodecVideoConfig;

namespace po_codec {

// The desktop's cpu-used is 16 - threads and must stay within 9..15.
constexpr int maxThreads = 7;

struct VideoTuning {
    int threads;
    int tokenPartitions; // log2 of the partition count
    int cpuUsed;
};

// Encoder threads: the logical CPUs minus one, at least 1, at most 7.
int encoderThreads(int cpuCount);
// mode 0 (desktop): 16 - threads, so 9..15; media: by bitrate and size.
int cpuUsed(int mode, int threads, int kbps, int width, int height);
VideoTuning videoTuning(int cpuCount, int mode, int kbps, int width, int height);
// PoCodec_VideoEncoderInit with the tuning given instead of derived.
void* openVideoEncoder(const _PoCodecVideoConfig* config, const VideoTuning& tuning);

} // namespace po_codec
