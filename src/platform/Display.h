#pragma once
#include <cstdint>
#include <memory>
#include <string>

// The display services the engine uses: the online displays with their bounds
// and product names, their display modes, and grabbing a picture of the
// desktop. Coordinates are global desktop coordinates (the top-left corner of
// the desktop is 0, 0).

struct DisplayInfo {
    uint32_t id = 0;      // stable while the display exists
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::string name;     // product name, UTF-8; empty when unknown
};

struct DisplayMode {
    int32_t width = 0;
    int32_t height = 0;
};

class DisplayService {
public:
    virtual ~DisplayService() = default;

    // Fills at most max displays in the desktop's order; returns how many
    // (0 when none or on failure).
    virtual int ListDisplays(DisplayInfo* out, int max) = 0;

    // The bounds of one display, as ListDisplays gives them (the name may be
    // left empty); made for asking often. 0, or -1 for an unknown display.
    virtual int GetBounds(uint32_t id, DisplayInfo* out);

    // The usable modes of a display in the order the system lists them (the
    // same size may occur twice); returns how many were stored, -1 for an
    // unknown display.
    virtual int ListModes(uint32_t id, DisplayMode* out, int max) = 0;

    // The display's current mode; 0, or -1 for an unknown display.
    virtual int GetCurrentMode(uint32_t id, DisplayMode* mode) = 0;

    // Switches the display to its first usable mode of this size. 0 switched,
    // -1 when it has no such mode or the switch failed.
    virtual int SetMode(uint32_t id, int width, int height) = 0;

    // Copies the desktop area (x, y, width, height) into dst as 32-bit pixels,
    // bytes blue, green, red, unused; dstStride is in pixels. Parts of the
    // area outside the desktop become black. 0, or -1 when nothing could be
    // grabbed (dst is then left as it was).
    virtual int Grab(int x, int y, int width, int height, uint8_t* dst, int dstStride) = 0;
};

// The display services of the calling thread. Each thread gets its own
// connection to the display server, opened on first use and closed when the
// thread ends. NULL when no display server can be reached.
DisplayService* Display_Get();

// Name of the display server that new connections open (NULL: $DISPLAY).
// Threads reopen their connection when the name changes; the calling
// thread's connection is closed at once.
void Display_SetServerName(const char* name);

// Memory for pictures that Grab fills without a copy where it can (shared with
// the display server), page-aligned; NULL when none can be had. Freed with
// Display_FreePicture from any thread, which returns false for memory that
// does not come from Display_AllocPicture (and leaves it alone).
uint8_t* Display_AllocPicture(size_t bytes);
bool Display_FreePicture(uint8_t* picture);

// Tests: every thread gets this object instead of its own connection (NULL
// restores the real backend). The object must be safe to use from several
// threads; the caller keeps it alive while installed.
void Display_SetOverride(DisplayService* service);

// A private X11 connection, for benchmarks and tests that compare the two
// grab paths. useShm false forces the plain XGetImage path.
std::unique_ptr<DisplayService> Display_OpenX11(const char* serverName, bool useShm);
