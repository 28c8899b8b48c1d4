#include "PulseServer.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

bool canConnect(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, so that the zeroed address keeps a terminating null.
    if (path.size() >= sizeof addr.sun_path) {
        close(fd);
        return false;
    }
    path.copy(addr.sun_path, path.size());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

void restore(const char* name, bool had, const std::string& old)
{
    if (had)
        setenv(name, old.c_str(), 1);
    else
        unsetenv(name);
}

} // namespace

CPulseServer::~CPulseServer()
{
    Resume();
    if (m_pid > 0)
        Support_Stop(m_pid, 2000);
    if (m_pid != -1 || m_hadRuntime || m_hadHome) {
        restore("XDG_RUNTIME_DIR", m_hadRuntime, m_oldRuntime);
        restore("HOME", m_hadHome, m_oldHome);
    }
}

bool CPulseServer::Start(int timeoutMs)
{
    if (m_dir.path().empty())
        return false;
    std::string runtime = m_dir / "xdg", home = m_dir / "home";
    mkdir(runtime.c_str(), 0700);
    mkdir(home.c_str(), 0700);
    if (const char* v = getenv("XDG_RUNTIME_DIR")) {
        m_hadRuntime = true;
        m_oldRuntime = v;
    }
    if (const char* v = getenv("HOME")) {
        m_hadHome = true;
        m_oldHome = v;
    }
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    std::vector<std::string> argv = {"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--system=false",
                                     "--disallow-exit", "-L", "module-native-protocol-unix auth-anonymous=1"};
    if (m_withOutput)
        argv.insert(argv.end(), {"-L",
                                 "module-null-sink sink_name=vsink sink_properties=device.description=VirtualSink "
                                 "rate=48000 channels=2",
                                 "-L", "module-always-sink"});
    m_pid = Support_Spawn(argv);
    if (m_pid < 0)
        return false;
    std::string socketPath = runtime + "/pulse/native";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!canConnect(socketPath)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void CPulseServer::Pause()
{
    if (m_pid > 0 && !m_paused && kill(m_pid, SIGSTOP) == 0)
        m_paused = true;
}

void CPulseServer::Resume()
{
    if (m_paused && kill(m_pid, SIGCONT) == 0)
        m_paused = false;
}
