#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "PoCaptureSource.h"

constexpr int PO_MAX_MONITORS = 8;
constexpr int PO_MAX_DISPLAY_MODES = 64;
constexpr int PO_MONITOR_NAME_UNITS = 32;

// One display as the screen source and the stream controller know it.
struct _PO_MONITOR_INFO {
    uint8_t changed;      // 1 while the screen source has switched its mode
    int32_t x;            // bounds in global display coordinates
    int32_t y;
    int32_t width;
    int32_t height;
    uint16_t name[PO_MONITOR_NAME_UNITS]; // UTF-16, zero-padded, not terminated at 32 units
};

// Entry of the monitor table of STREAMING_START_REPLY: 340 bytes,
// little-endian, packed.
#pragma pack(push, 1)
struct PO_MONITOR_ENTRY {
    uint16_t valid;
    uint16_t changed;     // the server switched this display's mode and switches it back at stop
    float x;
    float y;
    float width;
    float height;
    uint32_t modes[PO_MAX_DISPLAY_MODES]; // (height << 16) | width, unused places 0
    uint16_t name[PO_MONITOR_NAME_UNITS];
};
#pragma pack(pop)
static_assert(sizeof(PO_MONITOR_ENTRY) == 340, "monitor table entry is 340 bytes");
constexpr int PO_MONITOR_TABLE_BYTES = PO_MAX_MONITORS * 340;

// Display services. The display order is the order of the online display
// list, the same in every function, so that an index, a mode-list block and a
// display id name the same display.

// Fills records 0..n-1 of table (the changed marks are kept), block i of the
// mode lists (8 x 64 values, may be NULL) and the display ids (8, may be NULL).
// Returns n, the number of online displays (0 to 8).
int getMonitorInfo(_PO_MONITOR_INFO* table, uint32_t* modeLists, uint32_t* displayIds);
// The display's product name (UTF-8), empty when it has none.
std::string screenNameForDisplay(uint32_t displayId);
// The display's usable modes, in order, without duplicates, at most 64, the
// rest of the 64 places 0. The index is not used. Returns 1.
int getResolutionInfo(int index, uint32_t displayId, uint32_t* modeList);
// Current mode of each online display (arrays of 8). 0; -1 for a NULL array.
int getCurrentResolution(int* widths, int* heights);
// Switches display index to its first usable mode of this size and posts
// MQ_DISPLAY_CHANGED with (height << 16) | width. Nothing happens for an index
// outside the list or a size the display does not offer. Returns 1.
int setResolution(int index, int width, int height);

// The stream controller's monitor table: refreshes entries 0..n-1 from the
// displays (valid 1, bounds, modes, name; changed kept), zeroes the entries
// from n on so that no stale entry stays valid, and stores each display's
// current mode in the saved sizes (8 each). Returns n.
int PoMonitorTable_Refresh(PO_MONITOR_ENTRY* table, int* savedWidths, int* savedHeights);
// Switches every entry below count whose changed field is 1 back to its saved
// size and clears the field.
void PoMonitorTable_RestoreChanged(PO_MONITOR_ENTRY* table, int count, const int* savedWidths,
                                   const int* savedHeights);

// The desktop frame source: grabs the current monitor on its own
// "PoCaptureSourceMac" thread when the consumer asks for the next picture (or
// after a second without asking), and fits the picture into the client's frame
// (scaled with borders, or 1:1 centred in black when the frame is larger).
class CPoCaptureSourceMac : public CPoCaptureSource {
public:
    CPoCaptureSourceMac();
    ~CPoCaptureSourceMac() override;

    signed char Init(_PO_STREAM* stream, int clientWidth, int clientHeight) override;
    void Release() override;
    void* CaptureScreen(unsigned int* length, signed char* newFrame) override;
    void RequestFrame() override;
    void RequestFrameIn(int ms) override;
    void* CaptureExtra(unsigned int* length) override;
    void ReleaseScreen() override;
    signed char CaptureControl(_PO_STREAM* request) override;
    void SeekRequest(float seconds) override;
    signed char SetCaptureCoordinate(__PORECT_TAG* rect) override;
    __PORECT_TAG GetCaptureCoordinate() override;
    __PORECT_TAG GetScreenCoordinate() override;
    signed char SetCaptureMode(PO_SCREENMODE mode) override;
    signed char SetScreenSize(int width, int height) override;
    signed char SetClientSize(int width, int height) override;

    // Switches table entry index to width x height and marks it, unless it is
    // marked already; a zero width or height only removes the mark.
    void ChangeDisplaySettingsToSize(int index, unsigned width, unsigned height);
    // Captures monitor index from the next grab on: 1, or 0 when refused.
    signed char ChangeMonitor(int index);

    // Grab loop of the "PoCaptureSourceMac" thread.
    void Run();
    // Sets the buffers and rectangles up for the current monitor and client size.
    void CreateBuffer();

    // Copies of the rectangles and sizes taken under the source's lock.
    void GetMonitorTable(_PO_MONITOR_INFO* table, int* count, int* current);

    uint32_t m_displayIds[PO_MAX_MONITORS];
    uint8_t* m_scaleBuffer;
    uint32_t m_frameLength;
    uint32_t m_scaleBufferLength;
    _PO_MONITOR_INFO m_monitorInfo[PO_MAX_MONITORS];
    int32_t m_monitorCount;
    int32_t m_currentMonitor;
    _PO_THREAD* m_grabThread;
    std::atomic<bool> m_running;
    std::atomic<bool> m_newFrame;
    std::atomic<bool> m_rebuild;
    std::atomic<bool> m_rescan;
    // When the picture now in the frame buffer was taken (steady clock, µs).
    std::atomic<uint64_t> m_grabTimeUs;

private:
    struct SavedMode {
        uint32_t id;
        int32_t width;
        int32_t height;
    };

    void rescanLocked();
    void grabOnce();
    bool waitConsumed(int ms);
    void waitWanted(int ms);
    void waitFrameReturned();
    void restoreSwitchedDisplays();
    void rememberMode(int index);

    int32_t m_frameWidth;         // size the frame buffer was made for
    int32_t m_frameHeight;
    std::atomic<bool> m_frameOut; // handed to the consumer, not yet returned
    std::atomic<bool> m_frameWanted; // the consumer asked for a picture
    std::atomic<int64_t> m_wantedAfterUs{0}; // not before this (monotonic clock, us), 0: at once
    _PO_THREAD_EVENT* m_wantedEvent;
    SavedMode m_saved[PO_MAX_MONITORS]; // modes before this source first switched them
    int m_savedCount;
};
