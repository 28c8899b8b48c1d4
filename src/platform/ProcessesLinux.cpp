#include "Processes.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr const char kDeletedSuffix[] = " (deleted)";

// Reads until end of file, because files in /proc report no useful size beforehand. A read error
// gives false, though *out may then hold part of the text.
bool readText(const std::string& path, std::string* out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    ssize_t n;
    out->clear();
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        out->append(buffer, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

// The state letter of /proc/PID/stat (after the command name, which may hold
// spaces and parentheses), or 0.
char processState(const std::string& dir)
{
    std::string stat;
    if (!readText(dir + "/stat", &stat))
        return 0;
    // The last parenthesis ends the command name whatever it contains: in "42 (a) b) S 1" it is at
    // index 8, and index 10 holds the state S.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return 0;
    return stat[close + 2];
}

// The effective user id from the "Uid:" line of /proc/PID/status.
bool effectiveUser(const std::string& dir, uid_t* uid)
{
    std::string status;
    if (!readText(dir + "/status", &status))
        return false;
    // The leading newline ties the match to the start of a line. Skipping those five characters
    // leaves the numbers, so "Uid: 1000 1001" gives real 1000 and effective 1001.
    size_t line = status.find("\nUid:");
    if (line == std::string::npos)
        return false;
    unsigned long real = 0, effective = 0;
    if (sscanf(status.c_str() + line + 5, "%lu %lu", &real, &effective) != 2)
        return false;
    *uid = static_cast<uid_t>(effective);
    return true;
}

bool runsExecutable(const std::string& dir, const std::string& target)
{
    char link[PATH_MAX + sizeof kDeletedSuffix];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t n = readlink((dir + "/exe").c_str(), link, sizeof link - 1);
    if (n <= 0)
        return false;
    std::string exe(link, static_cast<size_t>(n));
    size_t suffix = sizeof kDeletedSuffix - 1;
    // The kernel appends this suffix once the file is unlinked: "/opt/app (deleted)" loses its
    // last 10 characters and compares as "/opt/app".
    if (exe.size() > suffix && exe.compare(exe.size() - suffix, suffix, kDeletedSuffix) == 0)
        exe.resize(exe.size() - suffix);
    return exe == target;
}

bool live(const std::string& dir)
{
    char state = processState(dir);
    return state != 0 && state != 'Z' && state != 'X' && state != 'x';
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// Calls visit(id, "/proc/<id>") for each process until it returns true.
template <typename Visit>
bool eachProcess(Visit visit)
{
    std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
    if (!proc)
        return false;
    while (dirent* entry = readdir(proc.get())) {
        char* end = nullptr;
        long id = strtol(entry->d_name, &end, 10);
        if (id <= 0 || !end || *end)
            continue;
        if (visit(static_cast<pid_t>(id), std::string("/proc/") + entry->d_name))
            return true;
    }
    return false;
}

constexpr size_t kCommandNameMax = 15;

} // namespace

int PoProcess_FindOwn(const char* path, pid_t* pid)
{
    if (!path || !path[0])
        return 0;
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path, nullptr), &free);
    std::string target = resolved ? resolved.get() : path;
    uid_t self = geteuid();
    return eachProcess([&](pid_t id, const std::string& dir) {
        uid_t uid;
        if (!effectiveUser(dir, &uid) || uid != self || !runsExecutable(dir, target) || !live(dir))
            return false;
        if (pid)
            *pid = id;
        return true;
    }) ? 1 : 0;
}

char PoProcess_State(pid_t pid)
{
    return pid > 0 ? processState("/proc/" + std::to_string(pid)) : 0;
}

int PoProcess_FindByName(const char* name, pid_t* pid, uid_t* uid)
{
    if (!name || !name[0])
        return 0;
    std::string wanted(name, strnlen(name, kCommandNameMax));
    return eachProcess([&](pid_t id, const std::string& dir) {
        std::string comm;
        if (!readText(dir + "/comm", &comm))
            return false;
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        uid_t owner = 0;
        if (comm != wanted || !live(dir) || !effectiveUser(dir, &owner))
            return false;
        if (pid)
            *pid = id;
        if (uid)
            *uid = owner;
        return true;
    }) ? 1 : 0;
}

pid_t PoProcess_Launch(const char* path, int parentDeathSignal)
{
    if (!path || !path[0])
        return -1;
    char* const argv[] = {const_cast<char*>(path), nullptr};
    pid_t parent = getpid();
    pid_t child = fork();
    if (child != 0)
        return child < 0 ? -1 : child;
    // The child: only async-signal-safe calls until exec.
    if (parentDeathSignal > 0) {
        prctl(PR_SET_PDEATHSIG, parentDeathSignal);
        // If the parent ended before prctl took effect, no signal would ever come. A changed
        // parent id reveals that, and the child quits.
        if (getppid() != parent)
            _exit(127);
    }
    // A signal mask survives exec, so signals blocked in the calling thread would stay blocked in
    // the new program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setsid();
    int devnull = open("/dev/null", O_RDONLY);
    // If descriptor 0 was closed, open may return 0 itself; it is then already in place and must
    // not be closed.
    if (devnull >= 0 && devnull != STDIN_FILENO) {
        dup2(devnull, STDIN_FILENO);
        close(devnull);
    }
    close_range(3, ~0u, 0);
    execve(path, argv, environ);
    // Reached only when execve fails. The caller already has the child's id by then, so it learns
    // of the failure as exit status 127 through PoProcess_Reap.
    _exit(127);
}

int PoProcess_Reap(pid_t pid, int* status)
{
    if (pid <= 0)
        return -1;
    int result = 0;
    pid_t r;
    do {
        // WNOHANG makes the call return 0 at once while the child still runs.
        r = waitpid(pid, &result, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return -1;
    if (r == 0)
        return 0;
    if (status)
        *status = result;
    return 1;
}
