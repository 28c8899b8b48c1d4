/*
 * Runs a private Xvfb server, changes its screen layout through xrandr and paints on its root
 * window. Start learns the display number from the server itself and sets m_name only then;
 * commands and drawing refuse to work while that name is empty. The xrandr helpers share one path
 * that turns a child's end into an exit code. Drawing opens a connection of its own for each call.
 */
#include "support/Xvfb.h"
#include "support/Subprocess.h"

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
#include <sys/wait.h>
#include <unistd.h>

uint32_t XvfbPatternPixel(int x, int y)
{
    // Smooth enough for area averaging to keep it recognisable, distinct
    // per 4 x 4 block up to 1024 x 1024.
    uint8_t r = static_cast<uint8_t>((x / 4) & 0xFF);
    uint8_t g = static_cast<uint8_t>((y / 4) & 0xFF);
    // Red and green repeat every 1024 pixels; blue carries the number of the 1024-pixel tile, two
    // bits per axis. Pixel (1030, 10) gives r = 1, g = 2 and b = 0x48. The pattern repeats after
    // 4096 pixels.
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
    // The display number comes back on descriptor 3; output goes to /dev/null.
    SpawnOptions options;
    options.passFd = fds[1];
    // -noreset keeps the server's state when its last client leaves; otherwise modes and monitors
    // set by one xrandr call would be lost before the next.
    m_pid = Support_Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "+extension", "RANDR", "-nolisten",
                           "tcp", "-noreset"},
                          options);
    // Our copy of the write end has to go, so that the read below sees end of file if Xvfb exits
    // early, instead of waiting out the deadline.
    close(fds[1]);
    if (m_pid < 0) {
        close(fds[0]);
        return false;
    }
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // The short poll lets the loop look at the 15 second deadline again; a timeout or an
        // interrupted call just tries once more.
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[32];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        number.append(buf, static_cast<size_t>(n));
        // The number may come in pieces, so only the newline ends it: "99\n" becomes the name
        // ":99".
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
    if (m_pid > 0)
        Support_Stop(m_pid, 5000);
    m_pid = -1;
    m_name.clear();
}

// Gives the command's exit code, or -1 when there is no server, no command, no start, a timeout
// after 30 seconds or an end by signal. Its output is shown only on failure.
int XvfbServer::Run(const std::vector<std::string>& args) const
{
    if (m_name.empty() || args.empty())
        return -1;
    SpawnOptions options;
    options.env = {"DISPLAY=" + m_name};
    std::string out;
    int status = Support_Run(args, &out, 30000, options);
    if (status != 0 && !out.empty())
        fprintf(stderr, "%s: %s", args[0].c_str(), out.c_str());
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    // Millimetres for 96 dpi, rounded down: 1920 x 1080 at the origin gives
    // "1920/508x1080/285+0+0".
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
    // Pixel clock in MHz. For 1920 x 1080 the totals are 2080 and 1110, and 2080 * 1110 * 60 / 1e6
    // prints as 138.53.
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
    // The mode is found by the same "WxH" name that AddMode gives, and the output has to have it
    // already.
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
    // The image borrows the caller's pixels, which XPutImage only reads: 32 bits each, in rows of
    // width * 4 bytes without padding.
    XImage* image = XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(const_cast<uint32_t*>(pixels)),
                                 static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
    bool ok = false;
    if (image) {
        image->byte_order = LSBFirst;
        GC gc = XCreateGC(dpy, root, 0, nullptr);
        // Lets the drawing cover windows on the root as well; by default they would clip it.
        XSetSubwindowMode(dpy, gc, IncludeInferiors);
        XPutImage(dpy, root, gc, image, 0, 0, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
        XFreeGC(dpy, gc);
        // Waits until the server has handled the drawing, so a capture made after Draw returns
        // finds it.
        XSync(dpy, False);
        // XDestroyImage frees the data it points to, and these pixels belong to the caller.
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
    // The check above has to come first, as a negative size would turn into a huge one here.
    // Multiplying as size_t avoids int overflow.
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height), pixel);
    return Draw(x, y, width, height, pixels.data());
}
