#pragma once
// Framesmith: reads its command line, creates the shared-memory frame stream,
// opens the movie or capture device and encodes its pictures into the stream
// until the engine asks it to quit.
//
//   Framesmith -M <movie path> <start seconds> <width> <height> <kbit/s>
//   Framesmith -TV <device index> <channel> <width> <height> <kbit/s>

// Returns 0 on the failure paths; after a normal stop the process ends from
// the processing thread with status 1, after a capture device failed there
// with status 0 (the stream marked failed, as when no source opens), after a
// fatal signal with the signal's number.
int FramesmithMain(int argc, char** argv);

// Encode size for a size request of rw x rh on a source of sw x sh with the
// given aspect ratio (never larger than the source); not yet rounded.
void Framesmith_EncodeSize(unsigned sw, unsigned sh, float aspect, int rw, int rh, int* ew, int* eh);

// Parses a number of the command line the way the C library does in the C
// locale, whatever the process's locale.
int Framesmith_ParseInt(const char* text);
float Framesmith_ParseFloat(const char* text);
