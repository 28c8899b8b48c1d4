#pragma once
// Movie playback for the media helper: a movie file played by its own
// timestamps on a playback clock, rendering each due picture into a 32-bit
// picture of a chosen size (bytes blue, green, red, unused) and playing its
// sound to the system output. Every method may be called from any thread.
#include <cstdint>
#include <memory>

// A movie time: value / scale seconds.
struct MovieTime {
    int64_t value = 0;
    int32_t scale = 1000;
};

class MoviePlayer {
public:
    virtual ~MoviePlayer() = default;

    // Display size of the movie's pictures (pixel aspect applied).
    virtual int NaturalWidth() const = 0;
    virtual int NaturalHeight() const = 0;

    // Size of the rendered pictures. 0, or -1 for a size that cannot be used.
    virtual int SetOutputSize(int width, int height) = 0;

    // Playback rate: 0 stops, any other positive rate plays. The sound keeps
    // pace with its pitch kept (from 1/32 to 32; silent beyond). The movie
    // stops by itself at its end (rate 0), where its last picture ends.
    virtual void SetRate(float rate) = 0;
    virtual float Rate() const = 0;
    virtual void SetVolume(float volume) = 0;

    virtual MovieTime CurrentTime() const = 0;
    // Moves the play position; the picture of the new position is rendered
    // even while stopped.
    virtual void SetCurrentTime(MovieTime time) = 0;
    virtual MovieTime Duration() const = 0;
    // How much of the movie can be played (all of a local file).
    virtual MovieTime MaxLoadedTime() const = 0;

    // The newest picture rendered since the last call: true with its pixels
    // and row stride in bytes; the picture stays valid until the next call.
    virtual bool CopyNewImage(const uint8_t** pixels, int* stride) = 0;
};

// Opens a movie file (UTF-8 path) that has a video stream; NULL on failure.
// Nothing plays until SetRate. With a subtitle file (SubRip, ASS or SSA), its
// text is drawn into the pictures at their movie times; a subtitle file that
// cannot be read leaves the pictures as they are.
std::unique_ptr<MoviePlayer> MoviePlayer_Open(const char* path, const char* subtitlePath = nullptr);

// For tests that widen the player's race windows: `rendered` runs on the
// player's thread between rendering a picture and offering it, `positionSet`
// at the end of SetCurrentTime. Both are NULL in the programs.
struct MoviePlayerTestHooks {
    void (*rendered)() = nullptr;
    void (*positionSet)() = nullptr;
};
extern MoviePlayerTestHooks gMoviePlayerTestHooks;
