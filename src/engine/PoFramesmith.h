#pragma once
// Starting and stopping the helper program Framesmith, which encodes the
// movie and capture-device channels into the shared-memory frame stream.
// At most one helper runs; it is the program "Framesmith" beside the main
// program (never looked up through PATH).
#include <cstdint>
#include <sys/types.h>

constexpr int FRAMESMITH_ARG_COUNT = 6;
// The channel kind of MakeChannelCommand that the helper serves.
constexpr int FRAMESMITH_KIND_CAPTURE = 3;

// The helper's arguments: argv[1..6], NULL-terminated; argv[0] is set at
// launch. Free with FreeFramesmithCommand unless LaunchFramesmith took it.
struct FRAMESMITH_COMMAND {
    char* argv[FRAMESMITH_ARG_COUNT + 2];
    // The movie, open (close-on-exec, 3 or above), which the helper inherits
    // under the same number; -1 for none.
    int fd;
};

// "-M", the movie as "/proc/self/fd/N" (folder `folderIndex` plus the
// client's subpath, opened by PoMediaPath_Open; the helper inherits it as
// descriptor N, so nothing swapped in the folder before the helper opens it
// changes what plays), the start position ("%f"), then width, height and
// kbit/s ("%d"), all numbers in the C locale. NULL when the path is refused
// or an input is missing.
FRAMESMITH_COMMAND* MakeMovieCommand(int folderIndex, const uint16_t* subpath, int units, float start, int width,
                                     int height, int kbps);
// "-TV", then device index, channel value, width, height, kbit/s ("%d").
// NULL for any kind but FRAMESMITH_KIND_CAPTURE.
FRAMESMITH_COMMAND* MakeChannelCommand(int kind, int device, int channelValue, int width, int height, int kbps);
void FreeFramesmithCommand(FRAMESMITH_COMMAND* command);

// Starts the detached thread "FramesmithLauncher", which takes the command,
// waits 100 ms (and, when an earlier helper is still ending, until it is
// gone), starts the helper with it and waits for its end. 0, or -1 (NULL
// command, no thread; the command is freed).
//
// The helper inherits no descriptor but standard output and error (standard
// input is /dev/null), the command's movie, and a socket on which it
// announces its segment's id (the environment's FRAMESMITH_SEGMENT_FD names
// it). It starts with an empty signal mask and default signal dispositions,
// and gets SIGTERM when the launching thread (alive for the helper's whole
// life) or the process ends.
int LaunchFramesmith(FRAMESMITH_COMMAND* command);
// Ends the helper this program started without waiting for it: a launch
// still waiting is called off; a running helper gets SIGTERM, and SIGKILL at
// once when it is stopped, or when it has not ended a few seconds later; the
// launcher reaps it. The segment that helper made is removed (processes still
// attached keep it until they detach). Nothing else is touched.
void KillFramesmith();

// The running helper's process id, 0 when none runs (not started yet or
// ended). A launch that waits to start counts as starting: *starting = 1.
pid_t Framesmith_Pid(int* starting);
// The id of the segment that helper `helper` (the last one started)
// announced; -1 before it did, or for any other process.
int Framesmith_SegmentId(pid_t helper);
// Exit status (as waitpid gives it) of the last helper that ended, -1 none.
int Framesmith_LastExitStatus();
// Tests: the helper program to start instead of the one beside the main
// program (NULL restores that one).
void Framesmith_SetProgramPath(const char* path);
