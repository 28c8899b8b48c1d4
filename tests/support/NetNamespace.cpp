#include "NetNamespace.h"
#include "Subprocess.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Brings the loopback of the calling thread's namespace up.
bool loopbackUp()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
}

} // namespace

int RunProgram(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return -1;
    int status = Support_Run(argv, nullptr, 30000);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> RunInNetNamespace(const std::function<std::string()>& body)
{
    int fds[2];
    if (pipe(fds) < 0)
        return std::nullopt;
    pid_t pid = Support_Fork([&] {
        close(fds[0]);
        if (unshare(CLONE_NEWNET) < 0)
            _exit(77);
        if (!loopbackUp())
            _exit(77);
        std::string out = body();
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0)
                _exit(1);
            done += static_cast<size_t>(n);
        }
    });
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return std::nullopt;
    }
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 77)
        return std::nullopt;
    if (WEXITSTATUS(status) != 0)
        return "child failed";
    return out;
}

int Support_OpenSharedLockFile(const std::string& path)
{
    // An existing file is opened without O_CREAT, which a sticky folder may
    // refuse for another user's file.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        fchmod(fd, 0644);  // readable by every user, whatever the umask
        return fd;
    }
    return errno == EEXIST ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
}

CPrivateNetwork::CPrivateNetwork(const std::string& lockName)
{
    int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home >= 0 && unshare(CLONE_NEWNET) == 0) {
        m_home = home;
        if (loopbackUp())
            return;
        setns(m_home, CLONE_NEWNET);
        close(m_home);
        m_home = -1;
    } else if (home >= 0) {
        close(home);
    }
    m_lock = Support_OpenSharedLockFile("/tmp/ravlon-test-" + lockName + ".lock");
    while (m_lock >= 0 && flock(m_lock, LOCK_EX) < 0 && errno == EINTR) {
    }
}

CPrivateNetwork::~CPrivateNetwork()
{
    if (m_home >= 0) {
        setns(m_home, CLONE_NEWNET);
        close(m_home);
    }
    if (m_lock >= 0)
        close(m_lock);
}
