/*
 * Forks, feeds, waits for and stops child processes, and reads their memory and CPU use from
 * /proc. Support_Spawn and Support_Fork both go through forkChild, which picks a forking thread
 * whose end will not kill the child early. Support_Run adds an output pipe and a deadline to
 * Support_Spawn, and ends a late child through Support_Stop. A pid from Support_Spawn or
 * Support_Fork stays a zombie after its end until someone waits for it, which Support_Stop does.
 */
#include "Subprocess.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

std::vector<std::string> mergedEnv(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // The "=" takes part in the comparison, so an extra PATHX=1 does not replace PATH.
        for (const std::string& x : extra)
            if (x.compare(0, name.size() + 1, name + "=") == 0)
                replaced = true;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Waits for the child with a deadline: its status, or -1 on time-out.
int waitWithDeadline(pid_t pid, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        // A pid that is not our child, or was reaped before, ends here at once with -1, the same
        // value as a time-out.
        if (r < 0 && errno != EINTR)
            return -1;
        // Checked after waitpid, so a time-out of 0 still reaps a child that has already ended.
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The parent-death signal fires when the thread that forked ends, not the
// process: forks are made on the process's main thread, or else on one
// thread kept for them for the life of the process.
class Forker {
public:
    pid_t Fork(const std::function<void()>& child)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        Request request{&child};
        m_queue.push_back(&request);
        m_wake.notify_one();
        // The queue holds a pointer to this stack frame's request, so the caller must not return
        // before Run has marked it done. Waiting releases the mutex, which lets Run take the
        // request.
        m_finished.wait(lock, [&] { return request.done; });
        return request.pid;
    }

    void Run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return !m_queue.empty(); });
            Request* r = m_queue.front();
            m_queue.pop_front();
            // The fork happens on the thread that sits in this endless loop, so the parent-death
            // signal cannot fire while the process lives.
            r->pid = forkHere(*r->child);
            r->done = true;
            m_finished.notify_all();
        }
    }

    static pid_t forkHere(const std::function<void()>& child)
    {
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) // the parent ended before the signal was set
                _exit(127);
            child();
            _exit(127);
        }
        return pid;
    }

private:
    struct Request {
        const std::function<void()>* child;
        pid_t pid = -1;
        bool done = false;
    };
    std::mutex m_mutex;
    std::condition_variable m_wake, m_finished;
    std::deque<Request*> m_queue;
};

pid_t forkChild(const std::function<void()>& child)
{
    // The main thread's id equals the process id; only there is a direct fork tied to the life of
    // the process.
    if (gettid() == getpid())
        return Forker::forkHere(child);
    // One forker per process: a child made by Support_Fork has none running.
    static std::mutex lock;
    static Forker* forker = nullptr;
    static pid_t owner = -1;
    Forker* f;
    {
        std::lock_guard<std::mutex> guard(lock);
        // A forked child copies the pointer but not the thread behind it; the differing pid makes
        // it start a forker of its own.
        if (!forker || owner != getpid()) {
            forker = new Forker;   // lives as long as the process
            owner = getpid();
            std::thread([f = forker] { f->Run(); }).detach();
        }
        f = forker;
    }
    return f->Fork(child);
}

} // namespace

pid_t Support_Fork(const std::function<void()>& body)
{
    return forkChild([&] {
        body();
        _exit(0);
    });
}

pid_t Support_Spawn(const std::vector<std::string>& argv, const SpawnOptions& options)
{
    // Everything that allocates is done before the fork, since another thread may hold the heap's
    // lock at that moment. args and envp only point into argv and env, which outlive the call.
    std::vector<std::string> env = mergedEnv(options.env);
    std::vector<char*> args, envp;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = forkChild([&] {
        // Only async-signal-safe calls from here to exec.
        int devnull = open("/dev/null", O_RDWR);
        // Copies made by dup2 lack close-on-exec, so 0, 1 and 2 survive the exec while the
        // original pipe ends close.
        dup2(in[0], 0);
        dup2(options.stdoutFd >= 0 ? options.stdoutFd : devnull, 1);
        dup2(options.stderrFd >= 0 ? options.stderrFd : devnull, 2);
        // dup2 of 3 onto itself would do nothing and leave close-on-exec set, so the flag is
        // cleared directly.
        if (options.passFd == 3)
            fcntl(3, F_SETFD, 0);
        else if (options.passFd >= 0)
            dup2(options.passFd, 3);
        // In a process group of its own, the child does not get a Ctrl-C typed at the test's
        // terminal.
        setpgid(0, 0);
        // No inherited pipe keeps a reader of ours waiting.
        close_range(options.passFd >= 0 ? 4 : 3, ~0u, 0);
        // Returns only on failure, and forkHere then exits with 127. A missing program therefore
        // still yields a valid pid, and its wait status is 127 << 8 = 32512.
        execvpe(args[0], args.data(), envp.data());
    });
    if (pid < 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    close(in[0]);
    // A child that ends without reading its stdin would otherwise kill the test with SIGPIPE; now
    // write fails and the loop stops. The setting stays for the whole process.
    signal(SIGPIPE, SIG_IGN);
    const char* p = options.stdinData.data();
    size_t left = options.stdinData.size();
    while (left > 0) {
        ssize_t w = write(in[1], p, left);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        p += w;
        left -= static_cast<size_t>(w);
    }
    // Closing the last write end is what gives the child end-of-file on its stdin.
    close(in[1]);
    return pid;
}

int Support_Run(const std::vector<std::string>& argv, std::string* out, int timeoutMs, const SpawnOptions& options)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    SpawnOptions opts = options;
    opts.stdoutFd = fds[1];
    pid_t pid = Support_Spawn(argv, opts);
    // While our copy of the write end is open, read would never report end-of-file and the loop
    // below would run to the deadline.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0)
            break;
        pollfd pfd{fds[0], POLLIN, 0};
        // A time-out or an interrupted poll goes back to the deadline check, which alone decides
        // when to give up.
        if (poll(&pfd, 1, left) <= 0)
            continue;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        if (out)
            out->append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    // Reading and waiting share one budget: with timeoutMs 10000 and output that ends after 4000
    // ms, 6000 ms remain for the exit.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    int status = waitWithDeadline(pid, left > 0 ? left : 0);
    if (status < 0) {
        // No grace is left: SIGTERM, one look, then SIGKILL.
        Support_Stop(pid, 0);
        return -1;
    }
    return status;
}

long Support_ResidentKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The 6 skips "VmRSS:"; atol passes over the blanks and stops before the unit.
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

double Support_CpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')'); // the name may hold spaces and parentheses
    if (close == std::string::npos)
        return -1;
    // Skips ") ", so the first field read is the state. In "12 (a b) S 1" that is "S", field 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // state is field 3; utime and stime are fields 14 and 15
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        else if (i == 15)
            stime = std::stoull(field);
    }
    // Both counts are in clock ticks: 250 ticks at 100 per second give 2.5.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

void Support_Stop(pid_t pid, int graceMs)
{
    // Support_Spawn's failure value -1 may arrive here, and kill(-1) would signal every process we
    // may signal; kill(0) would hit our own group.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    if (waitWithDeadline(pid, graceMs) >= 0)
        return;
    kill(pid, SIGKILL);
    waitWithDeadline(pid, 5000);
}

CTempDir::CTempDir()
{
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && base[0] ? base : "/tmp") + "/ravlon-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer that ends in a
    // null byte. If it fails, m_path stays empty and the destructor removes nothing.
    buf.push_back('\0');
    if (mkdtemp(buf.data()))
        m_path = buf.data();
}

CTempDir::~CTempDir()
{
    if (!m_path.empty()) {
        // With an error code, a folder that cannot be removed does not throw out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
}
