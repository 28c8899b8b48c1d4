#include "PoService.h"

#include <climits>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "PoClock.h"
#include "PoTime.h"
#include "platform/Markers.h"
#include "platform/Processes.h"
#include "platform/SystemLog.h"

std::atomic<int> g_nServiceThreadRunning{1};
_PO_THREAD* g_pServiceThread = nullptr;

namespace {

PoServiceOptions g_options;
std::atomic<int> g_checks{0};
std::atomic<int> g_launches{0};
// Children started and not yet reaped; only the service thread touches it.
std::vector<pid_t> g_children;

// Upper bound for one sleep, and so roughly for how long a cleared run flag goes unnoticed between
// checks.
constexpr int kSleepSliceMs = 100;

void reapChildren()
{
    for (size_t i = 0; i < g_children.size();) {
        // Erasing moves the next child into slot i, so the index advances only when the child
        // stays in the list.
        if (PoProcess_Reap(g_children[i], nullptr) != 0)
            g_children.erase(g_children.begin() + static_cast<long>(i));
        else
            ++i;
    }
}

// The interval, in slices, so that a cleared run flag ends the wait soon.
void sleepInterval()
{
    uint64_t deadline = PoClock_NowMs() + static_cast<uint64_t>(g_options.checkIntervalMs);
    while (g_nServiceThreadRunning.load()) {
        uint64_t now = PoClock_NowMs();
        if (now >= deadline)
            break;
        // The last slice is shortened to the time left: with 40 ms to go it sleeps 40 ms and not
        // 100.
        PoTime_Delay(static_cast<int>(deadline - now < kSleepSliceMs ? deadline - now : kSleepSliceMs));
    }
}

void check()
{
    reapChildren();
    // A program started here that has not ended runs, also before its exec
    // has given it its name.
    if (!g_children.empty() || findProcess(g_options.name.c_str(), nullptr, nullptr))
        return;
    if (PoMarker_Exists(PO_MARKER_NO_AUTO_START) || PoMarker_Exists(PO_MARKER_QUIT))
        return;
    PoService_Log("RavlonMac is not running. launch RavlonMac");
    pid_t child = PoProcess_Launch(g_options.program.c_str(), g_options.childDeathSignal);
    if (child < 0) {
        PoService_Log("RavlonMac could not be started.");
        return;
    }
    g_children.push_back(child);
    g_launches.fetch_add(1);
}

void serviceThread(void*)
{
    PoService_Log("RavlonMacService thread run.");
    while (g_nServiceThreadRunning.load()) {
        check();
        g_checks.fetch_add(1);
        sleepInterval();
    }
    // With a death signal (tests) no child outlives the service thread.
    if (g_options.childDeathSignal > 0) {
        for (pid_t child : g_children) {
            // The signal goes out before the blocking waitpid, which would otherwise last until
            // the child ended by itself.
            kill(child, g_options.childDeathSignal);
            waitpid(child, nullptr, 0);
        }
        g_children.clear();
    }
    PoService_Log("RavlonMacService thread ended.");
}

} // namespace

std::string PoService_InstalledProgram()
{
    char self[PATH_MAX];
    // readlink adds no terminator, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return std::string();
    std::string path(self, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return path.substr(0, slash + 1) + "RavlonMac";
}

int findProcess(const char* name, pid_t* pid, uid_t* uid)
{
    return PoProcess_FindByName(name, pid, uid);
}

int PoService_Start(const PoServiceOptions& options)
{
    if (options.program.empty() || options.name.empty() || options.checkIntervalMs <= 0 || g_pServiceThread)
        return -1;
    g_options = options;
    g_checks.store(0);
    g_launches.store(0);
    g_nServiceThreadRunning.store(1);
    // Signals meant for the whole process never reach the service thread (it
    // is born with them blocked): their handler runs on another thread, whose
    // wait for the service thread then sees it end.
    sigset_t async, old;
    sigemptyset(&async);
    for (int s : {SIGTERM, SIGQUIT, SIGALRM, SIGXCPU})
        sigaddset(&async, s);
    pthread_sigmask(SIG_BLOCK, &async, &old);
    g_pServiceThread = PoThread_Create(serviceThread, nullptr, "RavlonMacService");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return g_pServiceThread ? 0 : -1;
}

void PoService_Stop()
{
    g_nServiceThreadRunning.store(0);
    _PO_THREAD* thread = g_pServiceThread;
    g_pServiceThread = nullptr;
    PoThread_Wait(thread, 0);
}

int PoService_Checks()
{
    return g_checks.load();
}

int PoService_Launches()
{
    return g_launches.load();
}

void PoService_Log(const char* text)
{
    SystemLog_Write(text);
}
