#include "ServiceProcess.h"

#include "support/WaitFor.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kNoNamespace = 125;

} // namespace

CServiceProcess::~CServiceProcess()
{
    if (m_keeper > 0) {
        kill(m_keeper, SIGKILL);
        waitpid(m_keeper, nullptr, 0);
    }
}

bool CServiceProcess::Start(const std::string& program, const std::vector<std::string>& env,
                            const std::string& logPath, const std::string& devDir, const std::string& companion)
{
    std::vector<char*> companionArgv = {const_cast<char*>(companion.c_str()), nullptr};
    std::string devNull = devDir + "/null", devRandom = devDir + "/urandom";
    if (!devDir.empty()) {
        for (const std::string& file : {devNull, devRandom}) {
            int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0)
                return false;
            close(fd);
        }
    }
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0)
        return false;
    pid_t test = getpid();
    m_keeper = fork();
    if (m_keeper == 0) {
        // The keeper: only async-signal-safe calls from here on.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != test)
            _exit(126);
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
            _exit(kNoNamespace);
        // Nothing mounted here reaches the machine's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(kNoNamespace);
        if (!devDir.empty() &&
            (mount("/dev/null", devNull.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
             mount("/dev/urandom", devRandom.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
             mount(devDir.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0))
            _exit(kNoNamespace);
        pid_t service = fork();
        if (service < 0)
            _exit(kNoNamespace);
        if (service == 0) {
            // The namespace's first process: when it ends, the kernel ends
            // every other process in the namespace. Its /proc shows only them.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                _exit(kNoNamespace);
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
            dup2(log, 1);
            dup2(log, 2);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (!companion.empty()) {
                // Runs before the service, in its namespace: the service's
                // exec waits until the companion's has happened (the pipe's
                // end closes with it).
                int started[2];
                if (pipe2(started, O_CLOEXEC) != 0)
                    _exit(kNoNamespace);
                pid_t other = fork();
                if (other < 0)
                    _exit(kNoNamespace);
                if (other == 0) {
                    close(started[0]);
                    execve(companionArgv[0], companionArgv.data(), envp.data());
                    _exit(127);
                }
                close(started[1]);
                char byte;
                while (read(started[0], &byte, 1) < 0 && errno == EINTR) {
                }
                close(started[0]);
            }
            close_range(3, ~0u, 0);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        int status = 0;
        while (waitpid(service, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    close(log);
    return m_keeper > 0;
}

int CServiceProcess::Wait(int timeoutMs)
{
    if (m_keeper <= 0)
        return m_status;
    int status = 0;
    if (!Support_WaitFor([&] { return waitpid(m_keeper, &status, WNOHANG) == m_keeper; }, timeoutMs))
        return -1;
    m_keeper = -1;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_status == kNoNamespace ? -2 : m_status;
}

std::vector<std::string> Service_Environment(const std::vector<std::string>& entries)
{
    std::vector<std::string> env = entries;
    const char* path = getenv("PATH");
    env.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
    return env;
}
