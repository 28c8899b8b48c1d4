#pragma once
// Test material made on the spot: movies through ffmpeg and compiled locales.
#include <string>

// A movie of test pictures (H.264, yuv420p) with a 440 Hz tone (AAC) in MP4,
// or without sound.
bool Support_MakeMovie(const std::string& path, int width, int height, int seconds, int fps, bool sound = true);

// Where in the file the movie's first picture at or after `seconds` starts:
// a byte offset, or -1.
long long Support_MovieByteAt(const std::string& path, double seconds);

// A movie of test pictures with its tone whose data stops at `cutSeconds`,
// while its header (at the start of the file) still claims `seconds`: a
// download that stopped short.
bool Support_MakeCutMovie(const std::string& path, int width, int height, int seconds, int fps, double cutSeconds);

// A black movie without sound (H.264 in MP4), for pictures whose every
// bright pixel was drawn into them.
bool Support_MakeBlackMovie(const std::string& path, int width, int height, int seconds, int fps);

// Compiles locale `name` (for example "de_DE.UTF-8" from de_DE and UTF-8)
// into dir: true when a process with LOCPATH=dir can select it. Needs no
// privileges and leaves the system's locales alone.
bool Support_MakeLocale(const std::string& dir, const std::string& name);
