#include "PoFramesmith.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <mutex>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "PoDebugLog.h"
#include "PoMediaPath.h"
#include "PoThread.h"
#include "Processes.h"
#include "PoTime.h"
#include "SharedStream.h"

namespace {

const char* const kLauncherName = "FramesmithLauncher";
const char* const kKillerName = "FramesmithKiller (DETACH)";
const char* const kProgramName = "Framesmith";
const int kLaunchDelayMs = 100;
// The helper's own stop after SIGTERM takes about a second; one that has not
// ended after this is killed.
const auto kTermWait = std::chrono::seconds(4);
// How long a launch waits for the helper before it to be gone.
const auto kPreviousWait = std::chrono::seconds(8);

// Never destroyed: detached threads may still wait on them at exit.
std::mutex& g_lock = *new std::mutex;
std::condition_variable& g_changed = *new std::condition_variable;
pid_t g_pid = 0;          // started and not yet reaped
pid_t g_lastPid = 0;      // the last helper started: its segment is ours
int g_segment = -1;       // the segment g_lastPid announced, -1 none
pid_t g_ending = 0;       // the helper that was asked to end
// Tickets count up from 1, so 0 in g_pending can stand for no launch.
uint64_t g_ticket = 0;    // last launch handed out
uint64_t g_pending = 0;   // the launch waiting to start, 0 none
int g_lastStatus = -1;
std::string g_programOverride;

struct Launch {
    FRAMESMITH_COMMAND* command;
    uint64_t ticket;
};

locale_t cLocale()
{
    static locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    return c;
}

// Numbers as the helper parses them, whatever this thread's locale.
std::string format(const char* spec, double value, bool isFloat)
{
    char text[64];
    // uselocale switches the calling thread only, so other threads keep their number format. The
    // old locale must be put back before returning.
    locale_t old = uselocale(cLocale());
    if (isFloat)
        snprintf(text, sizeof text, spec, value);
    else
        snprintf(text, sizeof text, spec, static_cast<int>(value));
    uselocale(old);
    return text;
}

FRAMESMITH_COMMAND* makeCommand(const std::string (&args)[FRAMESMITH_ARG_COUNT], int fd = -1)
{
    auto* command = static_cast<FRAMESMITH_COMMAND*>(calloc(1, sizeof(FRAMESMITH_COMMAND)));
    if (!command) {
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    command->fd = fd;
    for (int i = 0; i < FRAMESMITH_ARG_COUNT; ++i) {
        command->argv[i + 1] = strdup(args[i].c_str());
        if (!command->argv[i + 1]) {
            FreeFramesmithCommand(command);
            return nullptr;
        }
    }
    return command;
}

std::string programPath()
{
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (!g_programOverride.empty())
            return g_programOverride;
    }
    char self[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length. An empty
    // result makes the launcher start nothing.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return {};
    std::string path(self, size_t(n));
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return path.substr(0, slash + 1) + kProgramName;
}

// Closes descriptors first to last; only system calls.
void closeRange(unsigned first, unsigned last)
{
    if (first > last)
        return;
    if (syscall(SYS_close_range, first, last, 0u) != 0)
        for (unsigned fd = first; fd < 65536 && fd <= last; ++fd)
            close(int(fd));
}

// Closes every descriptor from 3 on but the two kept (-1: none).
void closeAllBut(int keep, int keepToo)
{
    const int low = keep < keepToo ? keep : keepToo, high = keep < keepToo ? keepToo : keep;
    unsigned from = 3;
    for (int k : {low, high}) {
        if (k < int(from))
            continue;
        closeRange(from, unsigned(k) - 1);
        from = unsigned(k) + 1;
    }
    closeRange(from, ~0u);
}

// In the child between fork and exec: only async-signal-safe calls. It keeps
// the movie `keep` (-1 none) and the socket `idFd` under their numbers.
[[noreturn]] void execHelper(const char* path, char* const* argv, char* const* envp, pid_t parent, int keep,
                             int idFd)
{
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP)
            sigaction(s, &dfl, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        _exit(127);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0 && null != STDIN_FILENO) {
        dup2(null, STDIN_FILENO);
        close(null);
    }
    closeAllBut(keep, idFd);
    if ((keep >= 3 && fcntl(keep, F_SETFD, 0) != 0) || fcntl(idFd, F_SETFD, 0) != 0)
        _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path, argv, envp);
    _exit(127);
}

// Our environment, with the variable that names the helper's descriptor for
// the segment's id.
std::vector<std::string> helperEnvironment(int idFd)
{
    std::vector<std::string> env;
    const std::string name = std::string(SHARED_STREAM_ID_FD_ENV) + "=";
    for (char** e = environ; e && *e; ++e)
        if (strncmp(*e, name.c_str(), name.size()) != 0)
            env.emplace_back(*e);
    env.push_back(name + std::to_string(idFd));
    return env;
}

// The descriptor moved to 3 or above (close-on-exec), clear of the child's
// standard descriptors; -1 on failure.
int aboveStandard(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

// Forks the helper; its pid or -1. *idFd is then our end of the socket on
// which it announces its segment's id. Signals stay blocked across the fork
// so that no handler of ours runs in the child.
pid_t spawn(const std::string& path, FRAMESMITH_COMMAND* command, int* idFd)
{
    *idFd = -1;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        DEBUGLOG_OSX("[FramesmithLauncher] socketpair failed (%s)", strerror(errno));
        return -1;
    }
    ends[0] = aboveStandard(ends[0]);
    ends[1] = aboveStandard(ends[1]);
    if (ends[0] < 0 || ends[1] < 0) {
        DEBUGLOG_OSX("[FramesmithLauncher] no descriptor for the helper (%s)", strerror(errno));
        for (int fd : ends)
            if (fd >= 0)
                close(fd);
        return -1;
    }
    std::vector<std::string> env = helperEnvironment(ends[1]);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    command->argv[0] = const_cast<char*>(path.c_str());
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0)
        execHelper(path.c_str(), command->argv, envp.data(), parent, command->fd, ends[1]);
    int forkErrno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    command->argv[0] = nullptr;
    close(ends[1]);
    if (pid < 0) {
        DEBUGLOG_OSX("[FramesmithLauncher] fork failed (%s)", strerror(forkErrno));
        close(ends[0]);
        return -1;
    }
    *idFd = ends[0];
    return pid;
}

void FramesmithLauncher(void* arg)
{
    auto* launch = static_cast<Launch*>(arg);
    PoTime_Delay(kLaunchDelayMs);
    const std::string path = programPath();
    pid_t pid = -1;
    int idFd = -1;
    {
        std::unique_lock<std::mutex> lock(g_lock);
        // The helper before this one was asked to end and is on its way out.
        g_changed.wait_for(lock, kPreviousWait, [&] { return g_pid == 0 || g_pending != launch->ticket; });
        if (g_pending == launch->ticket && !path.empty() && g_pid == 0) {
            pid = spawn(path, launch->command, &idFd);
            if (pid > 0) {
                g_pid = g_lastPid = pid;
                g_segment = -1;
                DEBUGLOG_OSX("[FramesmithLauncher] helper %d started", int(pid));
            }
        }
        if (g_pending == launch->ticket)
            g_pending = 0;
        g_changed.notify_all();
    }
    if (pid > 0) {
        // The id comes once the helper has made its segment; a helper that
        // ends before (failed or killed) closes its end.
        const int id = SharedStream_ReadAnnouncedId(idFd);
        close(idFd);
        {
            std::lock_guard<std::mutex> lock(g_lock);
            if (g_lastPid == pid && id >= 0) {
                g_segment = id;
                g_changed.notify_all();
            }
        }
        // Waited for without reaping: the pid stays this helper's until it
        // is reaped below, under the lock that signals are sent under.
        siginfo_t info{};
        while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> lock(g_lock);
        int status = 0;
        if (waitpid(pid, &status, 0) == pid) {
            g_lastStatus = status;
            if (WIFEXITED(status))
                DEBUGLOG_OSX("[FramesmithLauncher] helper %d ended, exit status %d", int(pid), WEXITSTATUS(status));
            else if (WIFSIGNALED(status))
                DEBUGLOG_OSX("[FramesmithLauncher] helper %d ended by signal %d", int(pid), WTERMSIG(status));
        }
        g_pid = 0;
        if (g_ending == pid)
            g_ending = 0;
        g_changed.notify_all();
        // A helper that was killed left its segment behind.
        SharedStream_RemoveSegment(id, pid);
    }
    FreeFramesmithCommand(launch->command);
    delete launch;
}

// Whether the process is stopped (by a signal or a tracer): it cannot act on
// SIGTERM until it is continued.
bool stopped(pid_t pid)
{
    const char state = PoProcess_State(pid);
    return state == 'T' || state == 't';
}

// Kills helper `pid` when it has not ended within kTermWait of SIGTERM.
void killWhenLate(std::unique_lock<std::mutex>& lock, pid_t pid)
{
    if (!g_changed.wait_for(lock, kTermWait, [pid] { return g_pid != pid; })) {
        DEBUGLOG_OSX("[KillFramesmith] helper %d did not end, killing it", int(pid));
        kill(pid, SIGKILL); // not reaped yet, so still that helper
    }
}

void FramesmithKiller(void* arg)
{
    const auto pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
    std::unique_lock<std::mutex> lock(g_lock);
    killWhenLate(lock, pid);
}

} // namespace

FRAMESMITH_COMMAND* MakeMovieCommand(int folderIndex, const uint16_t* subpath, int units, float start, int width,
                                     int height, int kbps)
{
    if (!subpath || units <= 0)
        return nullptr;
    int fd = PoMediaPath_Open(folderIndex, subpath, units, PO_MEDIA_PATH_FILE);
    if (fd >= 0 && fd < 3) {
        // Kept clear of the helper's standard descriptors.
        int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = high;
    }
    if (fd < 0) {
        DEBUGLOG_OSX("[MakeMovieCommand] movie path refused (folder %d)", folderIndex);
        return nullptr;
    }
    if (!(start >= 0.0f) || start > 1e9f)
        start = 0.0f;
    const std::string args[FRAMESMITH_ARG_COUNT] = {"-M",
                                                    "/proc/self/fd/" + std::to_string(fd),
                                                    format("%f", start, true),
                                                    format("%d", width, false),
                                                    format("%d", height, false),
                                                    format("%d", kbps, false)};
    return makeCommand(args, fd);
}

FRAMESMITH_COMMAND* MakeChannelCommand(int kind, int device, int channelValue, int width, int height, int kbps)
{
    if (kind != FRAMESMITH_KIND_CAPTURE)
        return nullptr;
    const std::string args[FRAMESMITH_ARG_COUNT] = {"-TV",
                                                    format("%d", device, false),
                                                    format("%d", channelValue, false),
                                                    format("%d", width, false),
                                                    format("%d", height, false),
                                                    format("%d", kbps, false)};
    return makeCommand(args);
}

void FreeFramesmithCommand(FRAMESMITH_COMMAND* command)
{
    if (!command)
        return;
    for (int i = 1; i <= FRAMESMITH_ARG_COUNT; ++i)
        free(command->argv[i]);
    if (command->fd >= 0)
        close(command->fd);
    free(command);
}

int LaunchFramesmith(FRAMESMITH_COMMAND* command)
{
    if (!command)
        return -1;
    auto* launch = new Launch{command, 0};
    {
        std::lock_guard<std::mutex> lock(g_lock);
        launch->ticket = ++g_ticket;
        // Replaces a launch that is still in its delay, so of several quick calls only the last
        // can start a helper.
        g_pending = launch->ticket;
    }
    // Copied while launch is still ours: once the thread exists it may delete the object at any
    // moment.
    const uint64_t ticket = launch->ticket;
    if (PoThread_CreateDetached(FramesmithLauncher, launch, kLauncherName) != 0) {
        {
            std::lock_guard<std::mutex> lock(g_lock);
            if (g_pending == ticket)
                g_pending = 0;
        }
        FreeFramesmithCommand(command);
        delete launch;
        return -1;
    }
    return 0;
}

void KillFramesmith()
{
    std::unique_lock<std::mutex> lock(g_lock);
    g_pending = 0;
    g_changed.notify_all();
    const pid_t pid = g_pid;
    if (pid > 0 && g_ending != pid) {
        g_ending = pid;
        kill(pid, SIGTERM);
        // It ends off this thread: the launcher reaps it, the killer kills it
        // when it is late.
        if (PoThread_CreateDetached(FramesmithKiller, reinterpret_cast<void*>(intptr_t{pid}), kKillerName) != 0)
            killWhenLate(lock, pid);
    }
    if (pid > 0 && g_pid == pid && stopped(pid)) {
        DEBUGLOG_OSX("[KillFramesmith] helper %d is stopped, killing it", int(pid));
        kill(pid, SIGKILL);
    }
    const int segment = g_segment;
    const pid_t creator = g_lastPid;
    g_segment = -1;
    lock.unlock();
    SharedStream_RemoveSegment(segment, creator);
}

pid_t Framesmith_Pid(int* starting)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (starting)
        *starting = g_pending != 0 ? 1 : 0;
    return g_pid;
}

int Framesmith_SegmentId(pid_t helper)
{
    std::lock_guard<std::mutex> lock(g_lock);
    return helper > 0 && helper == g_lastPid ? g_segment : -1;
}

int Framesmith_LastExitStatus()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_lastStatus;
}

void Framesmith_SetProgramPath(const char* path)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_programOverride = path ? path : "";
}
