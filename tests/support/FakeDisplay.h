/*
 * Keeps a list of made-up displays in memory and answers the DisplayService calls from it. A test
 * shapes the list with AddDisplay and RemoveDisplay, lets the code under test query, switch or
 * grab, then reads back the current modes, the switch log and the grab count. Grab computes its
 * pixels from the bounds that SetMode last left. One mutex guards all of this state, so calls may
 * come from several threads.
 */
#pragma once
// A display-services double for what Xvfb cannot show (several monitors with
// their own modes, product names, many modes). Header-only: include it in a
// test that links the platform library.
#include <cstring>
#include <mutex>
#include <vector>

#include "Display.h"

class FakeDisplayService : public DisplayService {
public:
    struct Screen {
        DisplayInfo info;
        std::vector<DisplayMode> modes;
        DisplayMode current;
    };
    struct ModeSwitch {
        uint32_t id;
        int width;
        int height;
    };

    // Adds a display whose current mode is its size.
    void AddDisplay(uint32_t id, int x, int y, int width, int height, const std::string& name,
                    std::vector<DisplayMode> modes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Screen s;
        s.info.id = id;
        s.info.x = x;
        s.info.y = y;
        s.info.width = width;
        s.info.height = height;
        s.info.name = name;
        s.modes = std::move(modes);
        // The current mode need not be among the listed ones, but SetMode accepts only those: a
        // test that switches back must list this size too.
        s.current = {width, height};
        m_screens.push_back(s);
    }

    void RemoveDisplay(uint32_t id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_screens.size(); i++) {
            // Duplicate ids are not refused; only the first match goes, the same one the lookups
            // find.
            if (m_screens[i].info.id == id) {
                m_screens.erase(m_screens.begin() + static_cast<long>(i));
                return;
            }
        }
    }

    DisplayMode Current(uint32_t id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Screen& s : m_screens)
            if (s.info.id == id)
                return s.current;
        return {};
    }

    std::vector<ModeSwitch> Switches()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_switches;
    }

    int ListDisplays(DisplayInfo* out, int max) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const Screen& s : m_screens) {
            // Stops at the caller's capacity, so the result is the number written: three displays
            // with max 2 give 2.
            if (n == max)
                break;
            out[n++] = s.info;
        }
        return n;
    }

    int ListModes(uint32_t id, DisplayMode* out, int max) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Screen& s : m_screens) {
            if (s.info.id != id)
                continue;
            int n = 0;
            for (const DisplayMode& m : s.modes) {
                if (n == max)
                    break;
                out[n++] = m;
            }
            return n;
        }
        // An unknown id gives -1, which sets it apart from a display without modes, which gives 0.
        return -1;
    }

    int GetCurrentMode(uint32_t id, DisplayMode* mode) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Screen& s : m_screens) {
            if (s.info.id == id) {
                *mode = s.current;
                return 0;
            }
        }
        return -1;
    }

    // Switches like a real display: the bounds follow the mode.
    int SetMode(uint32_t id, int width, int height) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Screen& s : m_screens) {
            if (s.info.id != id)
                continue;
            for (const DisplayMode& m : s.modes) {
                if (m.width == width && m.height == height) {
                    s.current = m;
                    // The position stays as it was, so neighbours are not moved and a switch can
                    // open a gap or an overlap.
                    s.info.width = width;
                    s.info.height = height;
                    // Logged even when the mode was already current; a refused request leaves no
                    // entry.
                    m_switches.push_back({id, width, height});
                    return 0;
                }
            }
            return -1;
        }
        return -1;
    }

    // The desktop shows pixel(x, y) = x + (y << 12) | 0x80000000 inside any
    // display, black elsewhere.
    int Grab(int x, int y, int width, int height, uint8_t* dst, int dstStride) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int row = 0; row < height; row++) {
            // dstStride counts 32-bit pixels, not bytes, because it is added to a uint32_t
            // pointer.
            uint32_t* out = reinterpret_cast<uint32_t*>(dst) + static_cast<size_t>(row) * dstStride;
            for (int col = 0; col < width; col++)
                out[col] = inside(x + col, y + row) ? PixelAt(x + col, y + row) : 0;
        }
        m_grabs++;
        return 0;
    }

    static uint32_t PixelAt(int x, int y)
    {
        // Bit 23 is set in every result, so a pixel inside a display is never 0, the value used
        // outside. For x = 5 and y = 2: 0x5 | 0x2000 | 0x800000 = 0x802005.
        return (static_cast<uint32_t>(x) & 0xFFF) | ((static_cast<uint32_t>(y) & 0xFFF) << 12) | 0x800000u;
    }

    int Grabs()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_grabs;
    }

private:
    bool inside(int x, int y) const
    {
        // Right and bottom edges are exclusive: with x 0 and width 1920, column 1919 is inside and
        // 1920 is not. The caller already holds m_mutex.
        for (const Screen& s : m_screens)
            if (x >= s.info.x && y >= s.info.y && x < s.info.x + s.info.width && y < s.info.y + s.info.height)
                return true;
        return false;
    }

    std::mutex m_mutex;
    std::vector<Screen> m_screens;
    std::vector<ModeSwitch> m_switches;
    int m_grabs = 0;
};
