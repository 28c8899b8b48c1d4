#include "support/Xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::vector<char*> argvOf(const std::vector<std::string>& args)
{
    std::vector<char*> v;
    for (const std::string& s : args)
        v.push_back(const_cast<char*>(s.c_str()));
    v.push_back(nullptr);
    return v;
}

} // namespace

uint32_t XvfbPatternPixel(int x, int y)
{
    // Smooth enough for area averaging to keep it recognisable, distinct
    // per 4 x 4 block up to 1024 x 1024.
    uint8_t r = static_cast<uint8_t>((x / 4) & 0xFF);
    uint8_t g = static_cast<uint8_t>((y / 4) & 0xFF);
    uint8_t b = static_cast<uint8_t>((((x / 1024) & 3) << 6) | (((y / 1024) & 3) << 4) | 0x08);
    return XvfbRgb(r, g, b);
}

XvfbServer::~XvfbServer()
{
    Stop();
}

bool XvfbServer::Start(int width, int height)
{
    Stop();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::string fdArg = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fdArg, "-screen", "0", screen,
                                     "+extension", "RANDR", "-nolisten", "tcp", "-noreset"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Keep the write end open in the child across exec.
    int childFd = 200;
    posix_spawn_file_actions_adddup2(&actions, fds[1], childFd);
    args[2] = std::to_string(childFd);
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0)
        posix_spawn_file_actions_adddup2(&actions, devnull, 2);
    std::vector<char*> argv = argvOf(args);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (devnull >= 0)
        close(devnull);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    m_pid = pid;
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[32];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        number.append(buf, static_cast<size_t>(n));
        if (number.find('\n') != std::string::npos)
            break;
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
        number.pop_back();
    if (number.empty()) {
        Stop();
        return false;
    }
    m_name = ":" + number;
    return true;
}

void XvfbServer::Stop()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status;
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            usleep(2000);
        }
    }
    m_pid = -1;
    m_name.clear();
}

int XvfbServer::Run(const std::vector<std::string>& args) const
{
    if (m_name.empty() || args.empty())
        return -1;
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        if (strncmp(*e, "DISPLAY=", 8) != 0)
            env.push_back(*e);
    }
    env.push_back("DISPLAY=" + m_name);
    std::vector<char*> envp = argvOf(env);
    std::vector<char*> argv = argvOf(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int XvfbServer::Xrandr(const std::vector<std::string>& args) const
{
    std::vector<std::string> argv = {"xrandr"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
}

bool XvfbServer::SetMonitor(const std::string& name, int x, int y, int width, int height,
                            const std::string& output) const
{
    int mmW = static_cast<int>(width * 25.4 / 96.0), mmH = static_cast<int>(height * 25.4 / 96.0);
    std::string geometry = std::to_string(width) + "/" + std::to_string(mmW) + "x" + std::to_string(height) +
                           "/" + std::to_string(mmH) + "+" + std::to_string(x) + "+" + std::to_string(y);
    return Xrandr({"--setmonitor", name, geometry, output}) == 0;
}

bool XvfbServer::DeleteMonitor(const std::string& name) const
{
    return Xrandr({"--delmonitor", name}) == 0;
}

bool XvfbServer::AddMode(int width, int height) const
{
    // Timings in the style of a CVT reduced-blanking mode at 60 Hz.
    int hTotal = width + 160, vTotal = height + 30;
    double clock = hTotal * static_cast<double>(vTotal) * 60 / 1e6;
    char clockText[32];
    snprintf(clockText, sizeof clockText, "%.2f", clock);
    std::string name = std::to_string(width) + "x" + std::to_string(height);
    auto s = [](int v) { return std::to_string(v); };
    Xrandr({"--newmode", name, clockText, s(width), s(width + 48), s(width + 80), s(hTotal), s(height),
            s(height + 3), s(height + 8), s(vTotal), "+hsync", "-vsync"});
    // --newmode fails for a mode that exists already; --addmode tells.
    return Xrandr({"--addmode", "screen", name}) == 0;
}

bool XvfbServer::SetOutputMode(int width, int height) const
{
    return Xrandr({"--output", "screen", "--mode", std::to_string(width) + "x" + std::to_string(height)}) == 0;
}

bool XvfbServer::Draw(int x, int y, int width, int height, const uint32_t* pixels) const
{
    if (m_name.empty() || width <= 0 || height <= 0)
        return false;
    ::Display* dpy = XOpenDisplay(m_name.c_str());
    if (!dpy)
        return false;
    int screen = DefaultScreen(dpy);
    Window root = RootWindow(dpy, screen);
    XImage* image = XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(const_cast<uint32_t*>(pixels)),
                                 static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
    bool ok = false;
    if (image) {
        image->byte_order = LSBFirst;
        GC gc = XCreateGC(dpy, root, 0, nullptr);
        XSetSubwindowMode(dpy, gc, IncludeInferiors);
        XPutImage(dpy, root, gc, image, 0, 0, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
        XFreeGC(dpy, gc);
        XSync(dpy, False);
        image->data = nullptr;
        XDestroyImage(image);
        ok = true;
    }
    XCloseDisplay(dpy);
    return ok;
}

bool XvfbServer::Fill(int x, int y, int width, int height, uint32_t pixel) const
{
    if (width <= 0 || height <= 0)
        return false;
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height), pixel);
    return Draw(x, y, width, height, pixels.data());
}
