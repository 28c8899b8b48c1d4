// Started in place of Framesmith. FAKE_HELPER_MODE picks what it does:
//   probe     writes its arguments, descriptors (and what those above 2
//             name), the descriptor named for the segment's id, signal state
//             and parent-death signal to $FAKE_HELPER_OUT, then exits 0;
//   slots     serves a 320 x 240 segment whose four slots alternate bad and
//             good frames, until the engine asks it to quit;
//   failing   the same, and reports failure (state -1) once the engine has
//             read the four slots;
//   stubborn  the same as slots, but ignores SIGTERM and the quit request;
//   fail      creates the segment and reports failure (state -1);
//   late      as slots, but reports that it runs only after
//             $FAKE_HELPER_LATE_MS (8000 ms by default), or leaves when asked
//             to quit before;
//   foreign   announces segment $FAKE_HELPER_SEGMENT (not its own) and waits.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

#include "SharedStream.h"

namespace {

// Returns the whole line with its label and tab, which is the form the test searches for; an
// absent label gives an empty string.
std::string statusLine(const char* name)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, strlen(name), name) == 0)
            return line;
    return {};
}

int probe(int argc, char** argv)
{
    const char* out = getenv("FAKE_HELPER_OUT");
    if (!out)
        return 2;
    std::ostringstream report;
    for (int i = 0; i < argc; ++i)
        report << "arg " << argv[i] << "\n";
    DIR* dir = opendir("/proc/self/fd");
    int own = dir ? dirfd(dir) : -1;
    while (dirent* e = dir ? readdir(dir) : nullptr) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == own)
            continue;
        report << "fd " << e->d_name << "\n";
        char target[4096] = {};
        if (atoi(e->d_name) > 2 && readlinkat(dirfd(dir), e->d_name, target, sizeof target - 1) > 0)
            report << "link " << e->d_name << " " << target << "\n";
    }
    if (dir)
        closedir(dir);
    const char* idFd = getenv(SHARED_STREAM_ID_FD_ENV);
    report << "id fd " << (idFd ? idFd : "none") << "\n";
    report << statusLine("SigBlk:") << "\n" << statusLine("SigIgn:") << "\n";
    int death = 0;
    prctl(PR_GET_PDEATHSIG, &death);
    report << "pdeathsig " << death << "\n";
    char stdinTarget[256] = {};
    ssize_t n = readlink("/proc/self/fd/0", stdinTarget, sizeof stdinTarget - 1);
    report << "stdin " << (n > 0 ? stdinTarget : "?") << "\n";
    std::string tmp = std::string(out) + ".tmp";
    {
        std::ofstream file(tmp);
        file << report.str();
    }
    return rename(tmp.c_str(), out) == 0 ? 0 : 2;
}

// Stores the length as given, even when it is too large, but fills the data only if it fits. A
// slot can thus claim too much without a write past its end.
void putSlot(SharedStreamHandle* segment, int index, int length, int width, int height, float time, uint8_t fill)
{
    SharedFrameSlot* slot = GetFramePtr(segment, index);
    slot->time = time;
    slot->position = float(index);
    slot->loaded = 0;
    slot->width = width;
    slot->height = height;
    slot->length = length;
    if (length > 0 && length <= SHARED_FRAME_MAX_DATA)
        memset(slot->data, fill, size_t(length));
}

enum class Serve { Slots, Failing, Stubborn, Fail };

int serve(Serve how, int lateMs = 0)
{
    SharedStreamHandle* segment = CreateSharedMemory(SHARED_STREAM_SIZE);
    SharedStream_AnnounceId(segment);
    if (!segment)
        return 3;
    SharedStreamHeader* h = GetSharedStreamMemory(segment);
    if (how == Serve::Fail) {
        SharedStream_Store(h->state, -1);
        for (;;)
            pause();
    }
    SharedStream_Store(h->sourceWidth, 320);
    SharedStream_Store(h->sourceHeight, 240);
    SharedStream_Store(h->duration, 99.0f);
    putSlot(segment, 0, SHARED_FRAME_MAX_DATA + 1, 320, 240, 0, 0);
    putSlot(segment, 1, 10, 320, 240, 0.5f, 1);
    putSlot(segment, 2, 10, 0, 240, 0.6f, 2);
    putSlot(segment, 3, 12, 320, 240, std::numeric_limits<float>::quiet_NaN(), 3);
    SharedStream_Store(h->framesWritten, 4);
    for (int waited = 0; waited < lateMs && SharedStream_Load(h->quit) == 0; waited += 5)
        usleep(5000);
    SharedStream_Store(h->state, 1);
    while (how == Serve::Stubborn || SharedStream_Load(h->quit) == 0) {
        if (how == Serve::Failing && SharedStream_Load(h->framesRead) >= 4) {
            SharedStream_Store(h->state, -1);
            SharedStream_Store(h->quit, 1);
        }
        usleep(5000);
    }
    SharedStream_SetDetachWait(50, 100);
    CloseSharedMemory(segment);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    const char* mode = getenv("FAKE_HELPER_MODE");
    std::string m = mode ? mode : "";
    if (m == "probe")
        return probe(argc, argv);
    if (m == "slots")
        return serve(Serve::Slots);
    if (m == "failing")
        return serve(Serve::Failing);
    if (m == "stubborn") {
        signal(SIGTERM, SIG_IGN);
        return serve(Serve::Stubborn);
    }
    if (m == "fail")
        return serve(Serve::Fail);
    if (m == "late") {
        const char* late = getenv("FAKE_HELPER_LATE_MS");
        return serve(Serve::Slots, late ? atoi(late) : 8000);
    }
    if (m == "foreign") {
        int fd = atoi(getenv(SHARED_STREAM_ID_FD_ENV) ? getenv(SHARED_STREAM_ID_FD_ENV) : "-1");
        const char* id = getenv("FAKE_HELPER_SEGMENT");
        std::string line = std::string(id ? id : "-1") + "\n";
        if (fd >= 3 && write(fd, line.data(), line.size()) < 0)
            return 3;
        for (;;)
            pause();
    }
    return 2;
}
