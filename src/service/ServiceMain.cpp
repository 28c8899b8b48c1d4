#include "ServiceMain.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PoService.h"
#include "PoSignal.h"
#include "PoThread.h"
#include "platform/Markers.h"
#include "platform/SystemLog.h"

namespace {

const char* const kHandledSignals[] = {"SIGQUIT", "SIGILL",  "SIGTRAP", "SIGABRT", "SIGEMT",
                                       "SIGFPE",  "SIGBUS",  "SIGSEGV", "SIGSYS",  "SIGPIPE",
                                       "SIGALRM", "SIGXCPU", "SIGXFSZ", "SIGTERM"};

// Zero until the first handled signal stores its number; it is not reset, since that handler ends
// in _exit.
std::atomic<int> g_handling{0};

void stopServiceThread()
{
    // Clearing the flag must come first, or the wait would watch a loop that has no reason to end.
    // The global pointer is left in place, unlike in PoService_Stop().
    g_nServiceThreadRunning.store(0);
    PoThread_Wait(g_pServiceThread, 0);
}

void SignalHandler(int signal, siginfo_t*, void*)
{
    int expected = 0;
    if (!g_handling.compare_exchange_strong(expected, signal)) {
        // Another thread is already ending the process.
        for (;;)
            pause();
    }
    char text[96] = "RavlonMacService terminated due to a ";
    // Sixteen characters at most are taken from the name, so prefix, name and suffix need no more
    // than 62 of the 96 bytes, terminator included.
    strncat(text, PoSignal_ShortName(signal), 16);
    strcat(text, " signal.");
    PoService_Log(text);
    stopServiceThread();
    // _exit skips atexit handlers and static destructors, which must not run from inside a signal
    // handler.
    _exit(signal);
}

void UncaughtExceptionHandler()
{
    PoService_Log("RavlonMacService occure exception.");
    stopServiceThread();
}

void InstallSignalHandler()
{
    // SIGEMT does not exist here and is skipped.
    for (const char* name : kHandledSignals)
        PoSignal_Install(name, SignalHandler);
}

// Takes the per-user lock: 1 taken (the descriptor stays open for the
// process's life), 0 another service holds it, -1 it cannot be made (the
// service then runs without it).
int takeLock()
{
    std::string path = RavlonMacService_LockPath();
    if (path.empty())
        return -1;
    // O_NOFOLLOW refuses a symbolic link as the last path component. O_CLOEXEC keeps the
    // descriptor out of executed programs, which would otherwise go on holding the lock after this
    // process ends.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return 1;
    // errno is saved first because close() may overwrite it, and it tells a held lock from any
    // other failure.
    int error = errno;
    close(fd);
    return error == EWOULDBLOCK ? 0 : -1;
}

} // namespace

std::string RavlonMacService_LockPath()
{
    std::string quit = PoMarker_Path(PO_MARKER_QUIT);
    size_t slash = quit.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return quit.substr(0, slash + 1) + ".RavlonMacService.lock";
}

int RavlonMacService_Main(int, char**)
{
    PoThread_SetDiagnostics(1);
    SystemLog_Open("RavlonMacService");
    try {
        InstallSignalHandler();
        if (takeLock() == 0) {
            PoService_Log("RavlonMacService is already running.");
            return 0;
        }
        PoServiceOptions options;
        options.program = PoService_InstalledProgram();
        if (PoService_Start(options) != 0) {
            PoService_Log("RavlonMacService thread could not be started.");
            return 1;
        }
        // The signal handlers end the process.
        for (;;)
            pause();
    } catch (...) {
        UncaughtExceptionHandler();
    }
    return 0;
}
