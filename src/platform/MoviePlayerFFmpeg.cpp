/*
 * Plays a movie file with FFmpeg: one player thread reads packets, decodes them into queues,
 * renders the picture that is due and feeds the sound output. The public methods only change or
 * read a small state under one mutex and wake that thread, which takes up seeks and rate changes
 * at its next turn. Position is computed from a base position, a wall time and the rate, and both
 * pictures and sound follow it. Rendered pictures reach the caller through three buffers whose
 * indices are swapped under the mutex. The file must be opened first; setting the output size then
 * starts the threads.
 */
#include "MoviePlayer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "SoundOutput.h"

MoviePlayerTestHooks gMoviePlayerTestHooks;

namespace {

constexpr int kTimeScale = 1000;
// Demux stops reading at this many waiting pictures, which bounds the memory held in decoded
// frames. One packet can yield several pictures, so the queue may briefly be longer.
constexpr size_t kVideoQueue = 3;
constexpr double kAudioAhead = 0.25;  // seconds of sound kept queued ahead of the clock
constexpr double kAudioQueueMax = 2.0; // seconds of decoded sound kept waiting
constexpr int kMaxSide = 8192;
constexpr double kMaxSoundTempo = 32; // beyond it (and below its inverse) the movie plays silently

double wallNow()
{
    // A steady clock, so that setting the system time does not make the movie jump.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct FormatCloser {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct GraphFreer {
    void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
struct SwsFreer {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrFreer {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

// Draws a subtitle file into decoded pictures: buffer -> subtitles (libass)
// -> buffersink. Pictures carry their movie time in milliseconds.
class SubtitleOverlay {
public:
    explicit SubtitleOverlay(std::string path) : path_(std::move(path)) {}

    // The picture with the text drawn in (valid until the next call), or
    // NULL when the overlay cannot be used; then it is not tried again.
    AVFrame* Draw(const AVFrame* frame, double seconds)
    {
        if (failed_)
            return nullptr;
        if (!graph_ || frame->width != width_ || frame->height != height_ || frame->format != format_) {
            if (!Build(frame)) {
                // Only a failed Build is final. A failed clone or filter call further down costs
                // the text of that one picture, and the next picture tries the same graph again.
                failed_ = true;
                graph_.reset();
                return nullptr;
            }
        }
        FramePtr in(av_frame_clone(frame));
        if (!in)
            return nullptr;
        // The buffer source is built with a time base of 1/1000, so 12.5 seconds becomes 12500.
        // The subtitles filter picks the text by this time, not by the timestamp the decoder gave.
        in->pts = int64_t(std::llround(seconds * 1000));
        if (av_buffersrc_add_frame_flags(src_, in.get(), AV_BUFFERSRC_FLAG_KEEP_REF) < 0)
            return nullptr;
        // Releases the picture handed out by the previous call; this is what ends its validity.
        av_frame_unref(out_.get());
        if (av_buffersink_get_frame(sink_, out_.get()) < 0)
            return nullptr;
        return out_.get();
    }

private:
    // Builds the graph for the size and pixel format of this frame, which are remembered so that
    // Draw can tell when a later frame needs another graph. src_ and sink_ belong to the graph and
    // go with it.
    bool Build(const AVFrame* frame)
    {
        graph_.reset(avfilter_graph_alloc());
        if (!graph_ || !out_)
            return false;
        width_ = frame->width;
        height_ = frame->height;
        format_ = frame->format;
        AVRational sar = frame->sample_aspect_ratio.num > 0 ? frame->sample_aspect_ratio : AVRational{1, 1};
        char args[160];
        snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/1000:pixel_aspect=%d/%d", width_,
                 height_, format_, sar.num, sar.den);
        const AVFilter* subtitles = avfilter_get_by_name("subtitles");
        // The filter is allocated here but initialised only after its filename option is set.
        // Given as an option value, the path does not pass through the filter argument parser,
        // where characters such as a colon would need escaping.
        AVFilterContext* text = subtitles ? avfilter_graph_alloc_filter(graph_.get(), subtitles, "text") : nullptr;
        if (avfilter_graph_create_filter(&src_, avfilter_get_by_name("buffer"), "in", args, nullptr, graph_.get()) <
                0 ||
            avfilter_graph_create_filter(&sink_, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                         graph_.get()) < 0 ||
            !text || av_opt_set(text, "filename", path_.c_str(), AV_OPT_SEARCH_CHILDREN) < 0 ||
            avfilter_init_str(text, nullptr) < 0 || avfilter_link(src_, 0, text, 0) < 0 ||
            avfilter_link(text, 0, sink_, 0) < 0 || avfilter_graph_config(graph_.get(), nullptr) < 0)
            return false;
        return true;
    }

    std::string path_;
    std::unique_ptr<AVFilterGraph, GraphFreer> graph_;
    AVFilterContext* src_ = nullptr;
    AVFilterContext* sink_ = nullptr;
    FramePtr out_{av_frame_alloc()};
    int width_ = 0;
    int height_ = 0;
    int format_ = -1;
    bool failed_ = false;
};

// Sound at another tempo with its pitch kept: libavfilter's atempo, chained
// so that each stage stays within 0.5 to 2 (a stage beyond 2 skips samples
// instead of blending them). Interleaved stereo floats in and out.
class SoundTempo {
public:
    // A new chain for `tempo`, holding nothing; false when it cannot be built.
    bool Reset(double tempo, int sampleRate)
    {
        graph_.reset(avfilter_graph_alloc());
        src_ = sink_ = nullptr;
        tempo_ = tempo;
        rate_ = sampleRate;
        pushed_ = taken_ = 0;
        // The range test is written as a negation so that a NaN tempo fails as well.
        if (!graph_ || !out_ || !(tempo >= 1 / kMaxSoundTempo && tempo <= kMaxSoundTempo) || sampleRate <= 0)
            return Fail();
        char args[128];
        snprintf(args, sizeof args, "sample_rate=%d:sample_fmt=flt:channel_layout=stereo:time_base=1/%d", sampleRate,
                 sampleRate);
        AVFilterContext* format = nullptr;
        if (avfilter_graph_create_filter(&src_, avfilter_get_by_name("abuffer"), "in", args, nullptr, graph_.get()) <
                0 ||
            avfilter_graph_create_filter(&format, avfilter_get_by_name("aformat"), "format",
                                         "sample_fmts=flt:channel_layouts=stereo", nullptr, graph_.get()) < 0 ||
            avfilter_graph_create_filter(&sink_, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr,
                                         graph_.get()) < 0)
            return Fail();
        const AVFilter* atempo = avfilter_get_by_name("atempo");
        AVFilterContext* last = src_;
        // Splits the tempo into stages whose product is the whole: 5 becomes 2, 2 and 1.25, and
        // 0.2 becomes 0.5, 0.5 and 0.8. The stage that equals what is left sets left to 0 and ends
        // the loop.
        for (double left = tempo; left > 0;) {
            const double stage = std::clamp(left, 0.5, 2.0);
            left = stage == left ? 0 : left / stage;
            // Set as a number, not as text that the locale could misread.
            AVFilterContext* t = atempo ? avfilter_graph_alloc_filter(graph_.get(), atempo, nullptr) : nullptr;
            if (!t || av_opt_set_double(t, "tempo", stage, AV_OPT_SEARCH_CHILDREN) < 0 ||
                avfilter_init_str(t, nullptr) < 0 || avfilter_link(last, 0, t, 0) < 0)
                return Fail();
            last = t;
        }
        // aformat comes last so that the sink gives interleaved stereo floats, which Push relies
        // on when it reads data[0] alone.
        if (avfilter_link(last, 0, format, 0) < 0 || avfilter_link(format, 0, sink_, 0) < 0 ||
            avfilter_graph_config(graph_.get(), nullptr) < 0)
            return Fail();
        return true;
    }

    // Passes `frames` frames through; what comes out is appended to *out.
    bool Push(const float* in, size_t frames, std::vector<float>* out)
    {
        if (!graph_ || frames == 0)
            return graph_ != nullptr;
        FramePtr frame(av_frame_alloc());
        if (!frame)
            return false;
        frame->format = AV_SAMPLE_FMT_FLT;
        av_channel_layout_default(&frame->ch_layout, 2);
        frame->sample_rate = rate_;
        frame->nb_samples = int(frames);
        // With a time base of one sample, the count of frames pushed so far is the timestamp of
        // this block.
        frame->pts = pushed_;
        if (av_frame_get_buffer(frame.get(), 0) < 0)
            return false;
        memcpy(frame->data[0], in, frames * 2 * sizeof(float));
        if (av_buffersrc_add_frame_flags(src_, frame.get(), 0) < 0)
            return false;
        pushed_ += int64_t(frames);
        // atempo works on windows of samples, so one push can give no frame or several. What stays
        // inside is reported by HeldSeconds.
        while (av_buffersink_get_frame(sink_, out_.get()) >= 0) {
            const auto* data = reinterpret_cast<const float*>(out_->data[0]);
            out->insert(out->end(), data, data + size_t(out_->nb_samples) * 2);
            taken_ += out_->nb_samples;
            av_frame_unref(out_.get());
        }
        return true;
    }

    // Movie seconds pushed in that have not come out yet.
    double HeldSeconds() const
    {
        // Frames out are turned back into movie frames by the tempo. With 48000 pushed, 18000
        // taken, tempo 2 and 48000 Hz, 12000 movie frames are held, or 0.25 seconds. The lower
        // limit of 0 covers output that runs slightly ahead of this estimate.
        return rate_ > 0 ? std::max(0.0, double(pushed_) - double(taken_) * tempo_) / rate_ : 0;
    }

private:
    bool Fail()
    {
        // Without a graph Push returns false, so a half-built chain cannot be fed.
        graph_.reset();
        return false;
    }

    std::unique_ptr<AVFilterGraph, GraphFreer> graph_;
    AVFilterContext* src_ = nullptr;
    AVFilterContext* sink_ = nullptr;
    FramePtr out_{av_frame_alloc()};
    double tempo_ = 1;
    int rate_ = 0;
    int64_t pushed_ = 0; // frames in
    int64_t taken_ = 0;  // frames out
};

struct VideoItem {
    FramePtr frame;
    double pts;
};

// A run of decoded sound at the output's sample rate; pts is the movie time of its first frame, so
// frame n is heard at pts + n / rate.
struct AudioChunk {
    std::vector<float> pcm; // interleaved stereo
    double pts;
    size_t done = 0;        // frames already written
    size_t frames() const { return pcm.size() / 2; }
};

// Opens a decoder for one stream, or returns NULL. A thread count of 0 lets libavcodec choose; it
// has to be set before avcodec_open2, as does the packet time base.
std::unique_ptr<AVCodecContext, CodecFreer> openDecoder(AVStream* stream, int threads)
{
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec)
        return nullptr;
    std::unique_ptr<AVCodecContext, CodecFreer> ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), stream->codecpar) < 0)
        return nullptr;
    ctx->thread_count = threads;
    ctx->pkt_timebase = stream->time_base;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0)
        return nullptr;
    return ctx;
}

// The decoders, queues and filters belong to the player thread once it runs and need no lock. What
// callers share with it is under mu_. A method whose name ends in Locked expects the caller to
// hold mu_.
class MoviePlayerFFmpeg final : public MoviePlayer {
public:
    ~MoviePlayerFFmpeg() override
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        // The player thread goes first because it may itself join soundThread_. Once it has ended,
        // no other thread touches that object, and the second join runs only if the player thread
        // has not done it.
        if (thread_.joinable())
            thread_.join();
        if (soundThread_.joinable())
            soundThread_.join();
    }

    bool Open(const char* path, const char* subtitlePath)
    {
        if (subtitlePath && subtitlePath[0])
            subtitles_ = std::make_unique<SubtitleOverlay>(subtitlePath);
        AVFormatContext* raw = nullptr;
        if (!path || avformat_open_input(&raw, path, nullptr, nullptr) < 0)
            return false;
        // Ownership is taken at once, so the early returns below close the file.
        fmt_.reset(raw);
        if (avformat_find_stream_info(fmt_.get(), nullptr) < 0)
            return false;
        videoIndex_ = av_find_best_stream(fmt_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (videoIndex_ < 0)
            return false;
        AVStream* vs = fmt_->streams[videoIndex_];
        video_ = openDecoder(vs, 0);
        if (!video_ || video_->width <= 0 || video_->height <= 0)
            return false;
        natW_ = video_->width;
        natH_ = video_->height;
        AVRational sar = av_guess_sample_aspect_ratio(fmt_.get(), vs, nullptr);
        // The aspect is applied to the width alone: 720 pixels at 16:15 give a natural width of
        // 768, and the height stays as decoded.
        if (sar.num > 0 && sar.den > 0 && sar.num != sar.den)
            natW_ = int(std::lround(double(natW_) * sar.num / sar.den));
        if (natW_ <= 0 || natW_ > kMaxSide || natH_ > kMaxSide)
            return false;
        AVRational fps = av_guess_frame_rate(fmt_.get(), vs, nullptr);
        frameDuration_ = fps.num > 0 && fps.den > 0 ? av_q2d(av_inv_q(fps)) : 1.0 / 30;
        // Files may start at a time other than 0. Seconds subtracts this value and Seek adds it
        // back, so the rest of the class counts from 0.
        startTime_ = fmt_->start_time != AV_NOPTS_VALUE ? double(fmt_->start_time) / AV_TIME_BASE : 0.0;
        // The container's length is preferred, then that of the video stream. If neither is known,
        // duration_ stays 0, which PositionLocked takes as no upper limit.
        if (fmt_->duration != AV_NOPTS_VALUE && fmt_->duration > 0)
            duration_ = double(fmt_->duration) / AV_TIME_BASE;
        else if (vs->duration != AV_NOPTS_VALUE && vs->duration > 0)
            duration_ = double(vs->duration) * av_q2d(vs->time_base);
        audioIndex_ = av_find_best_stream(fmt_.get(), AVMEDIA_TYPE_AUDIO, -1, videoIndex_, nullptr, 0);
        if (audioIndex_ >= 0) {
            audio_ = openDecoder(fmt_->streams[audioIndex_], 1);
            // A sound stream that cannot be decoded is no failure: the movie plays without sound.
            if (!audio_)
                audioIndex_ = -1;
        }
        return true;
    }

    int NaturalWidth() const override { return natW_; }
    int NaturalHeight() const override { return natH_; }

    int SetOutputSize(int width, int height) override
    {
        if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide)
            return -1;
        std::lock_guard<std::mutex> lock(mu_);
        // The size can be set once. The running thread uses the buffers and their size without a
        // lock, so they must not change under it.
        if (thread_.joinable())
            return -1;
        outW_ = width;
        outH_ = height;
        // Rounds a row up to a multiple of 64 bytes: a width of 100 needs 400 bytes and gets 448.
        // Callers have to step by the stride, not by width * 4.
        stride_ = (width * 4 + 63) & ~63;
        for (auto& b : images_)
            b.assign(size_t(stride_) * size_t(height + 1), 0);
        thread_ = std::thread([this] { Run(); });
        // The output is opened on a thread of its own, so pictures do not wait for it.
        if (audioIndex_ >= 0)
            soundThread_ = std::thread([this] { OpenSound(); });
        return 0;
    }

    void SetRate(float rate) override
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            double now = wallNow();
            // The position reached at the old rate becomes the new base before the rate changes.
            // From base 10, 4 seconds at rate 1 give base 14; 3 more seconds at rate 2 then read
            // as 20. Changing rate_ alone would apply the new rate to time already played.
            basePos_ = PositionLocked(now);
            baseWall_ = now;
            // Negative, infinite and NaN rates stop the movie.
            rate_ = std::isfinite(rate) && rate > 0 ? rate : 0.0f;
        }
        cv_.notify_all();
    }

    float Rate() const override
    {
        std::lock_guard<std::mutex> lock(mu_);
        return rate_;
    }

    void SetVolume(float volume) override
    {
        std::lock_guard<std::mutex> lock(mu_);
        volume_ = volume;
        // Before the output is open the value is just kept; OpenSound applies it.
        if (sound_)
            sound_->SetVolume(volume);
    }

    MovieTime CurrentTime() const override
    {
        std::lock_guard<std::mutex> lock(mu_);
        return ToTime(PositionLocked(wallNow()));
    }

    void SetCurrentTime(MovieTime time) override
    {
        double seconds = time.scale > 0 ? double(time.value) / time.scale : 0.0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            seconds = std::clamp(seconds, 0.0, duration_ > 0 ? duration_ : seconds);
            // The seek itself is left to the player thread. Several calls before its next turn
            // merge into one seek to the last target, while CurrentTime reports the new position
            // at once.
            seekPending_ = true;
            seekTo_ = seconds;
            // Makes Present discard a picture it is rendering right now for the old position.
            ++seekCount_;
            basePos_ = seconds;
            baseWall_ = wallNow();
            presentOnce_ = true;
            shownEnd_ = -1;
            seekHold_ = true;  // the clock waits for the picture of the new position
            newImage_ = false; // a picture of the old position is not shown any more
        }
        cv_.notify_all();
        if (gMoviePlayerTestHooks.positionSet)
            gMoviePlayerTestHooks.positionSet();
    }

    MovieTime Duration() const override { return ToTime(duration_); }

    MovieTime MaxLoadedTime() const override
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The furthest picture decoded counts too, for a file whose length is unknown or shorter
        // than its content.
        return ToTime(std::max(duration_, furthest_));
    }

    bool CopyNewImage(const uint8_t** pixels, int* stride) override
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!newImage_)
            return false;
        // back_, ready_ and held_ are a permutation of 0, 1 and 2. The swap hands over the picture
        // without copying it, and Present exchanges only the other two, so the caller's pixels
        // stay untouched until the next call here.
        std::swap(ready_, held_);
        newImage_ = false;
        *pixels = images_[held_].data();
        *stride = stride_;
        return true;
    }

private:
    static MovieTime ToTime(double seconds) { return {int64_t(std::llround(seconds * kTimeScale)), kTimeScale}; }

    double PositionLocked(double now) const
    {
        double pos = basePos_;
        // While a seek waits for its picture the clock stands at the base, so slow decoding does
        // not eat into the movie.
        if (rate_ > 0 && !seekHold_)
            pos += (now - baseWall_) * rate_;
        if (duration_ > 0 && pos > duration_)
            pos = duration_;
        return pos < 0 ? 0 : pos;
    }

    void OpenSound()
    {
        std::unique_ptr<SoundOutput> sound = SoundOutput_Open();
        // The lock is taken only after the output has been opened, so callers are not held up
        // meanwhile. Either sound_ or soundFailed_ is set here, and Run waits for one of them
        // before it joins this thread.
        std::lock_guard<std::mutex> lock(mu_);
        soundFailed_ = !sound;
        if (sound)
            sound->SetVolume(volume_);
        sound_ = std::move(sound);
    }

    double Seconds(int64_t ts, AVRational tb) const { return double(ts) * av_q2d(tb) - startTime_; }

    // Decodes what the decoders give after a packet (or after the end, with
    // pkt NULL). Video pictures before the skip point are dropped, except the
    // last one, which stands in when nothing follows it.
    void ReceiveVideo()
    {
        for (;;) {
            FramePtr frame(av_frame_alloc());
            if (!frame)
                return;
            int rc = avcodec_receive_frame(video_.get(), frame.get());
            if (rc == AVERROR_EOF) {
                videoEof_ = true;
                // After a seek beyond the last picture everything was skipped; the last skipped
                // picture is shown so that the seek still gives an image.
                if (videoQueue_.empty() && skipped_.frame)
                    videoQueue_.push_back(std::move(skipped_));
                return;
            }
            if (rc < 0)
                return;
            int64_t ts = frame->best_effort_timestamp;
            // A picture without a timestamp is placed one frame duration after the one before it.
            double pts = ts != AV_NOPTS_VALUE ? Seconds(ts, fmt_->streams[videoIndex_]->time_base)
                                              : lastPts_ + frameDuration_;
            lastPts_ = pts;
            {
                std::lock_guard<std::mutex> lock(mu_);
                furthest_ = std::max(furthest_, pts);
            }
            // Drops a picture that is over by the seek target. At 25 pictures per second and a
            // target of 10.02, the picture at 9.96 ends at 10.00 and goes, while the one at 10.00
            // lasts until 10.04 and is kept.
            if (pts + frameDuration_ <= skipBefore_) {
                skipped_ = {std::move(frame), pts};
                continue;
            }
            skipped_ = {};
            videoQueue_.push_back({std::move(frame), pts});
        }
    }

    void ReceiveAudio()
    {
        FramePtr frame(av_frame_alloc());
        while (frame && avcodec_receive_frame(audio_.get(), frame.get()) >= 0) {
            int rate = snd_ ? snd_->SampleRate() : 0;
            if (rate <= 0) {
                av_frame_unref(frame.get());
                continue;
            }
            // Built at the first frame because the output's rate is known only then. Seek drops it
            // so that samples it holds from the old position are not mixed in.
            if (!swr_) {
                AVChannelLayout out = AV_CHANNEL_LAYOUT_STEREO;
                AVChannelLayout in{};
                // Some streams give a channel count but no layout; the usual layout for that count
                // is assumed.
                if (audio_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
                    av_channel_layout_default(&in, audio_->ch_layout.nb_channels);
                else
                    av_channel_layout_copy(&in, &audio_->ch_layout);
                SwrContext* s = nullptr;
                if (swr_alloc_set_opts2(&s, &out, AV_SAMPLE_FMT_FLT, rate, &in, audio_->sample_fmt,
                                        audio_->sample_rate, 0, nullptr) < 0 ||
                    swr_init(s) < 0) {
                    swr_free(&s);
                    av_channel_layout_uninit(&in);
                    // Turns sound off for this movie: Demux passes over packets of an index that
                    // no longer matches.
                    audioIndex_ = -1;
                    return;
                }
                av_channel_layout_uninit(&in);
                swr_.reset(s);
            }
            int64_t ts = frame->best_effort_timestamp;
            double pts = ts != AV_NOPTS_VALUE ? Seconds(ts, fmt_->streams[audioIndex_]->time_base) : audioEnd_;
            AudioChunk chunk;
            // This is an upper bound, so the buffer is cut to the real count after the conversion.
            // A conversion error gives a chunk of no frames, which is not queued.
            int max = swr_get_out_samples(swr_.get(), frame->nb_samples);
            if (max > 0) {
                chunk.pcm.resize(size_t(max) * 2);
                auto* dst = reinterpret_cast<uint8_t*>(chunk.pcm.data());
                int n = swr_convert(swr_.get(), &dst, max, const_cast<const uint8_t**>(frame->extended_data),
                                    frame->nb_samples);
                chunk.pcm.resize(size_t(n > 0 ? n : 0) * 2);
            }
            chunk.pts = pts;
            audioEnd_ = pts + double(chunk.frames()) / rate;
            if (chunk.frames() && audioEnd_ > skipBefore_)
                audioQueue_.push_back(std::move(chunk));
            av_frame_unref(frame.get());
        }
    }

    double QueuedAudioSeconds() const
    {
        if (audioQueue_.empty() || !snd_)
            return 0;
        // Measured from the first waiting chunk to the end of the newest, so gaps between chunks
        // count. Without an output the result is 0 and sound does not hold back reading.
        return audioEnd_ - audioQueue_.front().pts;
    }

    void Demux(AVPacket* pkt)
    {
        // Either full queue stops the reading, since the next packet may belong to either stream.
        while (!demuxEof_ && videoQueue_.size() < kVideoQueue && QueuedAudioSeconds() < kAudioQueueMax) {
            int rc = av_read_frame(fmt_.get(), pkt);
            if (rc < 0) {
                demuxEof_ = true;
                // An empty packet starts draining, which makes the decoder hand out the pictures
                // it still holds for reordering. A read error is treated as the end of the file in
                // the same way.
                avcodec_send_packet(video_.get(), nullptr);
                ReceiveVideo();
                break;
            }
            if (pkt->stream_index == videoIndex_) {
                avcodec_send_packet(video_.get(), pkt);
                ReceiveVideo();
            } else if (pkt->stream_index == audioIndex_ && snd_) {
                if (avcodec_send_packet(audio_.get(), pkt) >= 0)
                    ReceiveAudio();
            }
            av_packet_unref(pkt);
        }
        if (demuxEof_ && !videoEof_)
            ReceiveVideo();
    }

    // Moves reading to a key picture at or before the target, from which decoding has to start;
    // skipBefore_ then keeps the pictures and sound before the target from being queued.
    void Seek(double target)
    {
        int64_t ts = int64_t((target + startTime_) * AV_TIME_BASE);
        av_seek_frame(fmt_.get(), -1, ts, AVSEEK_FLAG_BACKWARD);
        // Flushing discards pictures of the old position and also lets a decoder that was drained
        // at the end take packets again.
        avcodec_flush_buffers(video_.get());
        if (audio_)
            avcodec_flush_buffers(audio_.get());
        if (swr_)
            swr_.reset();
        videoQueue_.clear();
        audioQueue_.clear();
        skipped_ = {};
        demuxEof_ = videoEof_ = false;
        skipBefore_ = target;
        lastPts_ = target;
        audioEnd_ = target;
        if (snd_)
            snd_->Flush();
        soundPlaying_ = false; // what the tempo chain and the pending frames hold goes too
    }

    // Renders the picture and offers it, unless a seek came after the
    // player took it (`seeks` is the seek count then).
    void Present(const VideoItem& item, uint64_t seeks)
    {
        AVFrame* f = item.frame.get();
        if (subtitles_) {
            if (AVFrame* drawn = subtitles_->Draw(f, item.pts))
                f = drawn;
        }
        // The cached context is reused while size and format stay the same, otherwise freed and
        // replaced. release and reset pass the ownership through the call, so it is not freed
        // twice.
        sws_.reset(sws_getCachedContext(sws_.release(), f->width, f->height, AVPixelFormat(f->format), outW_,
                                        outH_, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!sws_)
            return;
        // Rendering needs no lock, because only this thread changes back_ and callers do not touch
        // that buffer.
        uint8_t* dst[4] = {images_[back_].data(), nullptr, nullptr, nullptr};
        int dstStride[4] = {stride_, 0, 0, 0};
        sws_scale(sws_.get(), f->data, f->linesize, 0, f->height, dst, dstStride);
        if (gMoviePlayerTestHooks.rendered)
            gMoviePlayerTestHooks.rendered();
        std::lock_guard<std::mutex> lock(mu_);
        // SetCurrentTime has cleared newImage_; without this test a picture started before the
        // seek would set it again and be shown at the new position.
        if (seeks != seekCount_)
            return; // a picture of the old position
        std::swap(back_, ready_);
        newImage_ = true;
        shownEnd_ = item.pts + frameDuration_;
    }

    // Movie seconds of sound on its way: in the output, the pending frames
    // and the tempo chain.
    double SoundAhead(double sampleRate) const
    {
        double frames = double(snd_->Queued()) + double(pending_.size() / 2 - pendingDone_);
        // Output frames are worth rate times their length in movie time: 4800 queued frames at
        // rate 2 and 48000 Hz cover 0.2 movie seconds. The chain counts in movie seconds already
        // and is not used at rate 1.
        return frames * soundRate_ / sampleRate + (soundRate_ != 1.0f ? tempo_.HeldSeconds() : 0);
    }

    // Writes the pending frames; true when all are out.
    bool WritePending()
    {
        const size_t frames = pending_.size() / 2;
        // The output may take fewer frames than offered; the rest waits for the next turn,
        // starting at pendingDone_.
        if (pendingDone_ < frames)
            pendingDone_ += size_t(snd_->Write(pending_.data() + pendingDone_ * 2, int(frames - pendingDone_)));
        if (pendingDone_ < frames)
            return false;
        pending_.clear();
        pendingDone_ = 0;
        return true;
    }

    // Plays the decoded sound that is due at movie position `pos`, at the
    // movie's rate: through the tempo chain at any rate but 1.
    void FeedSound(double pos, float rate)
    {
        if (!snd_)
            return;
        const double sampleRate = snd_->SampleRate();
        // While stopped, the output is emptied once. Chunks that ended before the position are
        // dropped, and later ones stay for the next start.
        if (!(rate > 0)) {
            if (soundPlaying_)
                snd_->Flush();
            soundPlaying_ = false;
            while (!audioQueue_.empty() &&
                   audioQueue_.front().pts + audioQueue_.front().frames() / sampleRate < pos)
                audioQueue_.pop_front();
            return;
        }
        if (!soundPlaying_ || rate != soundRate_) {
            // A start, a seek or another rate: what was on its way goes.
            if (soundPlaying_)
                snd_->Flush();
            pending_.clear();
            pendingDone_ = 0;
            soundRate_ = rate;
            // A rate outside 1/32 to 32 makes Reset fail. The chunks are then thrown away below,
            // so the queue does not fill up and stop Demux, and the pictures go on in silence.
            tempoOk_ = rate == 1.0f || tempo_.Reset(rate, int(sampleRate));
        }
        soundPlaying_ = true;
        // Takes another chunk only when the output has accepted what came before, so the output's
        // own buffer sets the pace.
        while (WritePending() && !audioQueue_.empty()) {
            AudioChunk& c = audioQueue_.front();
            // The movie time at which a sample added now would be heard: position 10.0 with 0.2
            // seconds on its way gives 10.2. Comparing chunks with this value keeps sound and
            // clock together.
            double playhead = pos + SoundAhead(sampleRate);
            double start = c.pts + c.done / sampleRate;
            double end = c.pts + c.frames() / sampleRate;
            if (end <= playhead - 0.05 || !tempoOk_) {
                audioQueue_.pop_front();
                continue;
            }
            // Sound that begins well after the playhead, as behind a gap, waits in the queue until
            // the clock comes closer.
            if (start > playhead + kAudioAhead)
                break;
            // Cuts the late front off: a chunk from 10.0 with the playhead at 10.1 loses 4800
            // frames at 48000 Hz. Offsets up to 0.05 seconds are left alone, since cutting for
            // each small jitter would be heard.
            if (start < playhead - 0.05)
                c.done = std::min(c.frames(), size_t((playhead - c.pts) * sampleRate));
            const float* from = c.pcm.data() + c.done * 2;
            const size_t frames = c.frames() - c.done;
            if (rate == 1.0f)
                pending_.insert(pending_.end(), from, from + frames * 2);
            else if (!tempo_.Push(from, frames, &pending_))
                tempoOk_ = false;
            audioQueue_.pop_front();
        }
    }

    // One turn takes a pending seek, decodes, presents at most one picture, feeds sound and
    // sleeps. The mutex is released around the slow steps, so state read before them may be stale
    // afterwards and is tested again.
    void Run()
    {
        std::unique_ptr<AVPacket, PacketFreer> pkt(av_packet_alloc());
        if (!pkt)
            return;
        std::unique_lock<std::mutex> lock(mu_);
        while (!quit_) {
            // Target and seek count are read under one lock, so the count belongs to the position
            // that this turn decodes.
            bool seek = seekPending_;
            double target = seekTo_;
            const uint64_t seeks = seekCount_;
            seekPending_ = false;
            if (!snd_)
                snd_ = sound_.get();
            if ((snd_ || soundFailed_) && soundThread_.joinable()) {
                lock.unlock();
                soundThread_.join(); // it has ended: it stored its result
                lock.lock();
            }
            if (!snd_ && soundFailed_)
                audioIndex_ = -1;
            lock.unlock();

            if (seek)
                Seek(target);
            Demux(pkt.get());

            lock.lock();
            double pos = PositionLocked(wallNow());
            float rate = rate_;
            // Set at the start and after a seek: the first queued picture is shown whatever the
            // clock or rate says. If a newer seek is waiting, the queue still belongs to the old
            // position and the request stays open.
            bool once = presentOnce_ && !seekPending_ && !videoQueue_.empty();
            if (once)
                presentOnce_ = false;
            lock.unlock();

            const VideoItem* show = nullptr;
            if (once) {
                show = &videoQueue_.front();
            } else if (rate > 0) {
                // Catches up when late: at position 10.09 with pictures at 10.00, 10.04 and 10.08
                // waiting, the first two are dropped and the third is shown.
                while (videoQueue_.size() >= 2 && videoQueue_[1].pts <= pos)
                    videoQueue_.pop_front();
                if (!videoQueue_.empty() && videoQueue_.front().pts <= pos)
                    show = &videoQueue_.front();
            }
            if (show) {
                Present(*show, seeks);
                videoQueue_.pop_front();
            }
            // The clock starts again once the new position has been presented, or when the file
            // has no picture left to wait for. Restarting baseWall_ leaves out the time spent
            // seeking; a newer seek keeps the hold.
            if (once || (videoEof_ && videoQueue_.empty())) {
                std::lock_guard<std::mutex> hold(mu_);
                if (seekHold_ && !seekPending_) {
                    seekHold_ = false;
                    baseWall_ = wallNow();
                }
            }
            FeedSound(pos, rate);

            // Sleeps at most 10 ms, less if a picture is due sooner: one 0.02 movie seconds ahead
            // at rate 4 gives 5 ms. With nothing queued and more to read it goes straight on
            // decoding.
            double wait = 0.010;
            if (rate > 0 && !videoQueue_.empty())
                wait = std::clamp((videoQueue_.front().pts - pos) / rate, 0.0, 0.010);
            else if (videoQueue_.size() < kVideoQueue && !demuxEof_)
                wait = 0;

            lock.lock();
            // A seek that came during this turn must not be undone by the end, hence the test of
            // seekPending_ under the lock.
            if (rate_ > 0 && videoEof_ && videoQueue_.empty() && !seekPending_) {
                // The end: the movie stops where its pictures stop, as players
                // do; before its length when the file holds less than its
                // header claims.
                basePos_ = shownEnd_ >= 0 ? shownEnd_ : PositionLocked(wallNow());
                if (duration_ > 0)
                    basePos_ = std::min(basePos_, duration_);
                rate_ = 0;
            }
            if (wait > 0)
                cv_.wait_for(lock, std::chrono::duration<double>(wait));
        }
    }

    std::unique_ptr<AVFormatContext, FormatCloser> fmt_;
    std::unique_ptr<AVCodecContext, CodecFreer> video_;
    std::unique_ptr<AVCodecContext, CodecFreer> audio_;
    std::unique_ptr<SwsContext, SwsFreer> sws_;
    std::unique_ptr<SwrContext, SwrFreer> swr_;
    std::unique_ptr<SubtitleOverlay> subtitles_; // player thread only
    int videoIndex_ = -1;
    int audioIndex_ = -1;
    int natW_ = 0;
    int natH_ = 0;
    double frameDuration_ = 1.0 / 30;
    double startTime_ = 0;
    double duration_ = 0;

    // Player thread only.
    std::deque<VideoItem> videoQueue_;
    std::deque<AudioChunk> audioQueue_;
    // The last picture dropped before the seek target, kept until a later one is queued.
    VideoItem skipped_;
    bool demuxEof_ = false;
    bool videoEof_ = false;
    bool soundPlaying_ = false;
    float soundRate_ = 1.0f;      // the rate the sound on its way was made for
    SoundTempo tempo_;
    bool tempoOk_ = true;         // false: no sound at this rate
    std::vector<float> pending_;  // frames for the output that it did not take yet
    size_t pendingDone_ = 0;
    double skipBefore_ = 0;
    double lastPts_ = 0;
    double audioEnd_ = 0;
    int back_ = 0;
    SoundOutput* snd_ = nullptr; // sound_ once it is open

    // Under mu_.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool quit_ = false;
    double basePos_ = 0;
    double baseWall_ = 0;
    float rate_ = 0;
    float volume_ = 1.0f;
    bool seekPending_ = false;
    double seekTo_ = 0;
    uint64_t seekCount_ = 0; // SetCurrentTime calls
    // True from the start, so the first picture is rendered even before SetRate.
    bool presentOnce_ = true;
    double shownEnd_ = -1; // end of the last picture offered since the last seek
    bool seekHold_ = false;
    double furthest_ = 0;
    bool newImage_ = false;
    int ready_ = 1;
    int held_ = 2;
    int outW_ = 0;
    int outH_ = 0;
    int stride_ = 0;
    std::vector<uint8_t> images_[3];
    std::unique_ptr<SoundOutput> sound_;
    bool soundFailed_ = false;

    std::thread thread_;
    std::thread soundThread_;
};

} // namespace

std::unique_ptr<MoviePlayer> MoviePlayer_Open(const char* path, const char* subtitlePath)
{
    auto player = std::make_unique<MoviePlayerFFmpeg>();
    // On failure the player is destroyed with no thread started, since those begin in
    // SetOutputSize.
    if (!player->Open(path, subtitlePath))
        return nullptr;
    return player;
}
