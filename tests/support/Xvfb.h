#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// A private Xvfb server for tests: started on a free display number with
// -displayfd, -noreset (added modes and monitors survive the last client),
// +extension RANDR and -nolisten tcp; stopped by pid.
class XvfbServer {
public:
    XvfbServer() = default;
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // Starts a server whose screen is width x height at 24 bits (make it as
    // large as the largest mode the test sets). False on failure.
    bool Start(int width = 1920, int height = 1080);
    void Stop();

    // ":N", or empty while not running.
    const std::string& Name() const { return m_name; }
    pid_t Pid() const { return m_pid; }

    // Runs a program with DISPLAY set to this server; its exit status (-1 when
    // it could not run). What it prints goes to the test's stderr when it fails.
    int Run(const std::vector<std::string>& argv) const;
    // xrandr with these arguments.
    int Xrandr(const std::vector<std::string>& args) const;

    // A virtual monitor: xrandr --setmonitor NAME WxH+X+Y OUTPUT ("none" for
    // a monitor without output). Physical size is derived at 96 dpi.
    bool SetMonitor(const std::string& name, int x, int y, int width, int height,
                    const std::string& output = "none") const;
    bool DeleteMonitor(const std::string& name) const;
    // Adds a mode WxH to the output "screen" (xrandr --newmode/--addmode).
    bool AddMode(int width, int height) const;
    // xrandr --output screen --mode WxH.
    bool SetOutputMode(int width, int height) const;

    // Paints 32-bit pixels (bytes blue, green, red, unused; stride = width) on
    // the root window at (x, y), from a connection of its own, and waits
    // until the server has done it.
    bool Draw(int x, int y, int width, int height, const uint32_t* pixels) const;
    bool Fill(int x, int y, int width, int height, uint32_t pixel) const;

private:
    pid_t m_pid = -1;
    std::string m_name;
};

// Pixel value 0x00RRGGBB as the display services deliver it in memory.
inline uint32_t XvfbRgb(uint8_t r, uint8_t g, uint8_t b)
{
    return (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) | b;
}

// A test pattern that identifies each pixel: red and green carry x, blue and
// the high bits carry y, so that a pixel read back names its origin.
uint32_t XvfbPatternPixel(int x, int y);
