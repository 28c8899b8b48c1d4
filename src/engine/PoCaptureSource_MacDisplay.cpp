// Display and monitor services: the monitor table, display modes and mode
// switching, on the platform's display services of the calling thread.
#include <cstring>

#include "Display.h"
#include "PoCaptureSource_Mac.h"
#include "PoMessageQueue.h"

namespace {

uint32_t packMode(int width, int height)
{
    // Height in the upper half, width in the lower: 1280 x 720 gives 0x02D00500. The mask keeps a
    // wide value from running into the height.
    return (static_cast<uint32_t>(height) << 16) | (static_cast<uint32_t>(width) & 0xFFFF);
}

// UTF-8 to at most `units` UTF-16 units, zero-padded; a character that would
// not fit whole is dropped. Malformed bytes become U+FFFD.
void toUtf16(const std::string& text, uint16_t* out, int units)
{
    memset(out, 0, sizeof(uint16_t) * static_cast<size_t>(units));
    int n = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        uint32_t c = *p++;
        // The lead byte tells how many continuation bytes follow, from 0 to 3.
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (c >= 0x80 && c < 0xC0) {
            c = 0xFFFD;
        } else if (extra) {
            // Strips the length bits from the lead byte: the mask is 0x1F, 0x0F or 0x07 for 1, 2
            // or 3 further bytes. The bytes C3 A9 leave 3, and then (3 << 6) | 0x29 = 0xE9.
            c &= 0x3Fu >> extra;
            for (int i = 0; i < extra; i++) {
                // The offending byte is not consumed, so it is decoded as the start of the next
                // character and one broken sequence does not swallow the text after it.
                if (p >= end || (*p & 0xC0) != 0x80) {
                    c = 0xFFFD;
                    break;
                }
                c = (c << 6) | (*p++ & 0x3F);
            }
        }
        // Surrogate values and values above 0x10FFFF are not characters, and a lone surrogate
        // would make the UTF-16 output invalid.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        if (c >= 0x10000) {
            // A surrogate pair needs two units. With 31 of 32 used the text ends here rather than
            // with half a pair.
            if (n + 2 > units)
                break;
            // For example, 0x1F600 becomes 0xF600, which splits into D83D and DE00.
            c -= 0x10000;
            out[n++] = static_cast<uint16_t>(0xD800 | (c >> 10));
            out[n++] = static_cast<uint16_t>(0xDC00 | (c & 0x3FF));
        } else {
            if (n + 1 > units)
                break;
            out[n++] = static_cast<uint16_t>(c);
        }
    }
}

// Without a display service it returns 0 and leaves out unfilled, so callers read only the first n
// entries.
int listDisplays(DisplayInfo* out)
{
    DisplayService* display = Display_Get();
    return display ? display->ListDisplays(out, PO_MAX_MONITORS) : 0;
}

} // namespace

// Leaves each record's changed mark and the records from n on as they were; a caller that reuses a
// table clears the rest itself, as rescanLocked does.
int getMonitorInfo(_PO_MONITOR_INFO* table, uint32_t* modeLists, uint32_t* displayIds)
{
    DisplayInfo displays[PO_MAX_MONITORS];
    int n = listDisplays(displays);
    for (int i = 0; i < n; i++) {
        if (displayIds)
            displayIds[i] = displays[i].id;
        if (table) {
            table[i].x = displays[i].x;
            table[i].y = displays[i].y;
            table[i].width = displays[i].width;
            table[i].height = displays[i].height;
            toUtf16(displays[i].name, table[i].name, PO_MONITOR_NAME_UNITS);
        }
        // Each display owns a block of 64 places, so the block of display 2 starts at place 128.
        if (modeLists)
            getResolutionInfo(i, displays[i].id, modeLists + PO_MAX_DISPLAY_MODES * i);
    }
    return n;
}

std::string screenNameForDisplay(uint32_t displayId)
{
    DisplayInfo displays[PO_MAX_MONITORS];
    int n = listDisplays(displays);
    for (int i = 0; i < n; i++) {
        if (displays[i].id == displayId)
            return displays[i].name;
    }
    return {};
}

int getResolutionInfo(int, uint32_t displayId, uint32_t* modeList)
{
    if (!modeList)
        return 1;
    // Cleared before the service is looked up, so a list without modes reads as empty rather than
    // stale.
    memset(modeList, 0, sizeof(uint32_t) * PO_MAX_DISPLAY_MODES);
    DisplayService* display = Display_Get();
    if (!display)
        return 1;
    // More modes than places may exist; duplicates are dropped before the cut.
    DisplayMode modes[256];
    int count = display->ListModes(displayId, modes, 256);
    int stored = 0;
    for (int i = 0; i < count && stored < PO_MAX_DISPLAY_MODES; i++) {
        uint32_t packed = packMode(modes[i].width, modes[i].height);
        bool seen = false;
        // Compares packed sizes only, so two modes of 1920 x 1080 take one place, that of the
        // first.
        for (int j = 0; j < stored && !seen; j++)
            seen = modeList[j] == packed;
        if (!seen)
            modeList[stored++] = packed;
    }
    return 1;
}

int getCurrentResolution(int* widths, int* heights)
{
    if (!widths || !heights)
        return -1;
    DisplayInfo displays[PO_MAX_MONITORS];
    int n = listDisplays(displays);
    DisplayService* display = Display_Get();
    for (int i = 0; i < n; i++) {
        // Starts from the display's bounds, so the entry holds a usable size even if the mode
        // query does not fill it.
        DisplayMode mode{displays[i].width, displays[i].height};
        if (display)
            display->GetCurrentMode(displays[i].id, &mode);
        widths[i] = mode.width;
        heights[i] = mode.height;
    }
    return 0;
}

// The index is resolved against a freshly read display list, not the caller's table. The message
// goes out only when the switch succeeded, while the return value is 1 either way.
int setResolution(int index, int width, int height)
{
    DisplayInfo displays[PO_MAX_MONITORS];
    int n = listDisplays(displays);
    if (index < 0 || index >= n)
        return 1;
    DisplayService* display = Display_Get();
    if (display && display->SetMode(displays[index].id, width, height) == 0)
        PoMessageQueue_Send(MQ_DISPLAY_CHANGED, reinterpret_cast<void*>(static_cast<uintptr_t>(packMode(width, height))),
                            nullptr, 0);
    return 1;
}

int PoMonitorTable_Refresh(PO_MONITOR_ENTRY* table, int* savedWidths, int* savedHeights)
{
    _PO_MONITOR_INFO info[PO_MAX_MONITORS] = {};
    // The lists keep their content between calls, hence the clearing below; thread_local gives
    // each calling thread its own copy.
    static thread_local uint32_t modes[PO_MAX_MONITORS * PO_MAX_DISPLAY_MODES];
    memset(modes, 0, sizeof modes);
    int n = getMonitorInfo(info, modes, nullptr);
    if (savedWidths && savedHeights)
        getCurrentResolution(savedWidths, savedHeights);
    // Runs over all PO_MAX_MONITORS places, so the table needs that many. For a live display the
    // changed field is not written, while a vanished one loses it with the rest of its entry.
    for (int i = 0; i < PO_MAX_MONITORS; i++) {
        PO_MONITOR_ENTRY& e = table[i];
        if (i >= n) {
            memset(&e, 0, sizeof e);
            continue;
        }
        e.valid = 1;
        e.x = static_cast<float>(info[i].x);
        e.y = static_cast<float>(info[i].y);
        e.width = static_cast<float>(info[i].width);
        e.height = static_cast<float>(info[i].height);
        memcpy(e.modes, modes + PO_MAX_DISPLAY_MODES * i, sizeof e.modes);
        memcpy(e.name, info[i].name, sizeof e.name);
    }
    return n;
}

void PoMonitorTable_RestoreChanged(PO_MONITOR_ENTRY* table, int count, const int* savedWidths,
                                   const int* savedHeights)
{
    for (int i = 0; i < count && i < PO_MAX_MONITORS; i++) {
        if (table[i].changed != 1)
            continue;
        setResolution(i, savedWidths[i], savedHeights[i]);
        // Cleared whatever the switch did, so a second call does not switch the same display
        // again.
        table[i].changed = 0;
    }
}

// ---- the screen source's own table ----

void CPoCaptureSourceMac::rememberMode(int index)
{
    uint32_t id = m_displayIds[index];
    for (int i = 0; i < m_savedCount; i++) {
        if (m_saved[i].id == id)
            return;
    }
    DisplayService* display = Display_Get();
    DisplayMode mode{m_monitorInfo[index].width, m_monitorInfo[index].height};
    // A display whose mode cannot be read is not recorded, and restoreSwitchedDisplays then leaves
    // it alone.
    if (!display || display->GetCurrentMode(id, &mode) != 0 || m_savedCount >= PO_MAX_MONITORS)
        return;
    m_saved[m_savedCount++] = {id, mode.width, mode.height};
}

// A marked entry is not switched again until a call with a zero size removes its mark. That call
// does not bring the old mode back, which happens in restoreSwitchedDisplays.
void CPoCaptureSourceMac::ChangeDisplaySettingsToSize(int index, unsigned width, unsigned height)
{
    if (!m_mutex || index < 0 || index >= PO_MAX_MONITORS)
        return;
    PoThread_MutexLock(m_mutex);
    if (width != 0 && height != 0) {
        if (!m_monitorInfo[index].changed && index < m_monitorCount) {
            // Must come before the switch, or the new mode would be saved as the one to return to.
            rememberMode(index);
            setResolution(index, static_cast<int>(width), static_cast<int>(height));
            m_monitorInfo[index].changed = 1;
            // Gives callers such as SetCaptureMode the new bounds as soon as this returns.
            rescanLocked();
        }
    } else if (m_monitorInfo[index].changed == 1) {
        m_monitorInfo[index].changed = 0;
        rescanLocked();
    }
    PoThread_MutexUnlock(m_mutex);
}

signed char CPoCaptureSourceMac::ChangeMonitor(int index)
{
    if (!m_mutex)
        return 0;
    PoThread_MutexLock(m_mutex);
    // With two monitors, index 1 is accepted and 2 refused; with a single monitor even index 0 is
    // refused.
    bool refused = m_monitorCount < 2 || index < 0 || index >= m_monitorCount;
    int current = m_currentMonitor;
    PoThread_MutexUnlock(m_mutex);
    if (refused)
        return 0;
    // Takes the mark off the monitor being left, so a later return to it can switch its mode
    // again.
    ChangeDisplaySettingsToSize(current, 0, 0);
    PoThread_MutexLock(m_mutex);
    m_currentMonitor = index;
    m_captureRect.x = 0;
    m_captureRect.y = 0;
    bool scaleMode = m_captureMode == PO_SCREENMODE_SCALE;
    if (scaleMode) {
        // Interim values: m_screenRect still describes the old monitor until CreateBuffer sets
        // both rectangles for the new one.
        m_captureRect.width = m_screenRect.width;
        m_captureRect.height = m_screenRect.height;
    }
    unsigned cw = static_cast<unsigned>(m_clientWidth), ch = static_cast<unsigned>(m_clientHeight);
    PoThread_MutexUnlock(m_mutex);
    // Called without the lock, which it takes itself.
    if (!scaleMode)
        ChangeDisplaySettingsToSize(index, cw, ch);
    m_rescan = true;
    m_rebuild = true;
    return 1;
}

// Switches back, at the end of the stream, every display whose mode this
// source changed, to the mode it had before the first change.
void CPoCaptureSourceMac::restoreSwitchedDisplays()
{
    if (m_savedCount == 0)
        return;
    DisplayInfo displays[PO_MAX_MONITORS];
    int n = listDisplays(displays);
    DisplayService* display = Display_Get();
    for (int s = 0; s < m_savedCount; s++) {
        for (int i = 0; i < n; i++) {
            // Matched by id, so a display that was unplugged is skipped and one that moved in the
            // list is still found.
            if (displays[i].id != m_saved[s].id)
                continue;
            DisplayMode now{};
            // A display already in its saved mode is left alone, which avoids a needless switch
            // and its change message.
            if (display && display->GetCurrentMode(displays[i].id, &now) == 0 &&
                (now.width != m_saved[s].width || now.height != m_saved[s].height))
                setResolution(i, m_saved[s].width, m_saved[s].height);
            break;
        }
    }
    // Forgets the saved modes, so another call does nothing and a later start records them afresh.
    m_savedCount = 0;
}
