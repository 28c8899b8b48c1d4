// X11 backend of the display services: XRandR for monitors, outputs and
// modes, MIT-SHM for pictures with a plain XGetImage fallback. One connection
// per thread; X errors are trapped per call so that a bad rectangle or a
// vanished output only fails that call.
#include "Display.h"
#include "DisplayEdid.h"
#include "X11Connection.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <atomic>
#include <cstring>
#include <vector>


namespace {

// When set, Display_Get hands this out in place of the X11 backend. It is not owned here.
std::atomic<DisplayService*> g_override{nullptr};

// Pictures shared with the display server. Each has a serial of its own, so
// a connection never mistakes a new picture for a freed one at the same place.
struct SharedPicture {
    uint8_t* base = nullptr;
    size_t bytes = 0;
    int shmid = -1;
    // Counts from 1 and is not reused, unlike addresses and segment ids, which the system may hand
    // out again after a free.
    uint64_t serial = 0;
};
// Guards both the list and the serial counter, since any thread may allocate, free or look up
// pictures.
std::mutex g_picturesLock;
std::vector<SharedPicture> g_pictures;
uint64_t g_pictureSerial = 0;

// Finds the picture that holds all of the bytes starting at p, which may point into its middle.
// With a 1000-byte picture and p at offset 600, 400 bytes fit and 401 do not. The entry is copied
// out because the list may change once the lock is released; the caller must still keep the
// picture allocated while using it.
bool findPicture(const uint8_t* p, size_t bytes, SharedPicture* out)
{
    std::lock_guard<std::mutex> lock(g_picturesLock);
    for (const SharedPicture& s : g_pictures) {
        if (p >= s.base && p < s.base + s.bytes && bytes <= static_cast<size_t>(s.base + s.bytes - p)) {
            *out = s;
            return true;
        }
    }
    return false;
}

bool pictureExists(uint64_t serial)
{
    std::lock_guard<std::mutex> lock(g_picturesLock);
    for (const SharedPicture& s : g_pictures)
        if (s.serial == serial)
            return true;
    return false;
}

// Lets unique_ptr release what Xlib and XRandR allocate, so the many early returns below need no
// cleanup of their own.
template <typename T, void (*Free)(T*)>
struct XFreeDeleter {
    void operator()(T* p) const
    {
        if (p)
            Free(p);
    }
};
using ScreenResources = std::unique_ptr<XRRScreenResources, XFreeDeleter<XRRScreenResources, XRRFreeScreenResources>>;
using OutputInfo = std::unique_ptr<XRROutputInfo, XFreeDeleter<XRROutputInfo, XRRFreeOutputInfo>>;
using CrtcInfo = std::unique_ptr<XRRCrtcInfo, XFreeDeleter<XRRCrtcInfo, XRRFreeCrtcInfo>>;
using Monitors = std::unique_ptr<XRRMonitorInfo, XFreeDeleter<XRRMonitorInfo, XRRFreeMonitors>>;

// XDestroyImage is a macro, so it needs a real function around it to serve as a template argument.
void destroyImage(XImage* image)
{
    XDestroyImage(image);
}
using Image = std::unique_ptr<XImage, XFreeDeleter<XImage, destroyImage>>;

// 32-bit pixels whose bytes are blue, green, red, unused, as Grab delivers.
bool isNativeLayout(const XImage* image)
{
    return image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
           image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
}

// Only quarter turns swap width and height; a half turn or a reflection keeps them.
bool isRotated(Rotation rotation)
{
    return (rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0;
}

// One connected display as the engine sees it: a RandR monitor, else an
// active output, else the whole screen.
struct Head {
    // The monitor's name atom, the output's XID, or 1 for the whole screen, depending on which
    // path in heads() made the entry.
    uint32_t id = 0;
    int x = 0, y = 0, width = 0, height = 0;
    RROutput output = None;   // first output, None for a monitor without one
    std::string name;
};

DisplayInfo infoOf(const Head& h)
{
    DisplayInfo info;
    info.id = h.id;
    info.x = h.x;
    info.y = h.y;
    info.width = h.width;
    info.height = h.height;
    info.name = h.name;
    return info;
}

class DisplayX11 final : public DisplayService {
public:
    DisplayX11(::Display* dpy, bool useShm);
    ~DisplayX11() override;

    bool Dead() const { return m_dead; }

    int ListDisplays(DisplayInfo* out, int max) override;
    int GetBounds(uint32_t id, DisplayInfo* out) override;
    int ListModes(uint32_t id, DisplayMode* out, int max) override;
    int GetCurrentMode(uint32_t id, DisplayMode* mode) override;
    int SetMode(uint32_t id, int width, int height) override;
    int Grab(int x, int y, int width, int height, uint8_t* dst, int dstStride) override;

private:
    // Only sets a flag, because a method of this object may be running when the connection breaks.
    // Display_Get discards the object on its next call.
    static void onExit(::Display*, void* self) { static_cast<DisplayX11*>(self)->m_dead = true; }

    void pollEvents();
    void refreshScreenSize();
    std::vector<Head> heads();
    bool findHead(uint32_t id, Head* head);
    std::string outputName(RROutput output, XRRScreenResources* res);
    std::vector<DisplayMode> usableModes(const Head& head, std::vector<RRMode>* ids);
    bool grabShm(int x, int y, int w, int h, uint8_t* dst, int dstStride);
    bool grabShared(int x, int y, int w, int h, uint8_t* dst, int dstStride);
    const XShmSegmentInfo* attachShared(const SharedPicture& picture);
    void detachFreedShared();
    bool grabPlain(int x, int y, int w, int h, uint8_t* dst, int dstStride);
    bool ensureShm(size_t bytes);
    void releaseShm();
    static void copyImage(const XImage* image, int w, int h, uint8_t* dst, int dstStride);

    ::Display* m_dpy;
    Window m_root;
    int m_screen;
    bool m_dead = false;
    // True only from RandR 1.2 on, the first version with outputs and CRTCs; otherwise the whole
    // screen is the one display.
    bool m_randr = false;
    int m_randrMajor = 0, m_randrMinor = 0;
    int m_randrEventBase = 0;
    // The size grabs are clipped to. It is updated by change notifications and by
    // refreshScreenSize, so it can briefly lag behind the server.
    int m_screenWidth = 0, m_screenHeight = 0;
    // Cleared for good when the extension is missing or a segment cannot be set up; both shared
    // memory paths then stay off for this connection.
    bool m_useShm;
    // The private segment for copied grabs. A null shmaddr means there is none, and ensureShm and
    // releaseShm keep the other fields in step with that.
    XShmSegmentInfo m_shm{};
    size_t m_shmSize = 0;
    // Shared pictures this connection has attached, by serial.
    std::vector<std::pair<uint64_t, XShmSegmentInfo>> m_attached;
    // Set once writing into shared pictures proves impossible on this connection, so that later
    // grabs do not repeat the failing attempt.
    bool m_sharedFailed = false;
    Atom m_edidAtom = None;
};

DisplayX11::DisplayX11(::Display* dpy, bool useShm)
    : m_dpy(dpy), m_root(DefaultRootWindow(dpy)), m_screen(DefaultScreen(dpy)), m_useShm(useShm)
{
    m_shm.shmid = -1;
    // The callback receives this object's address, so the object must not move; its owners hold it
    // through a unique_ptr.
    X11_WatchConnection(m_dpy, onExit, this);
    int errorBase = 0;
    if (XRRQueryExtension(m_dpy, &m_randrEventBase, &errorBase) &&
        XRRQueryVersion(m_dpy, &m_randrMajor, &m_randrMinor) &&
        (m_randrMajor > 1 || m_randrMinor >= 2)) {
        m_randr = true;
        // Without this selection no size change would reach pollEvents.
        XRRSelectInput(m_dpy, m_root, RRScreenChangeNotifyMask);
        // With only-if-exists set, the atom stays None when nothing on the server has created it,
        // and outputName then skips the EDID lookup.
        m_edidAtom = XInternAtom(m_dpy, RR_PROPERTY_RANDR_EDID, True);
    }
    if (m_useShm && !XShmQueryExtension(m_dpy))
        m_useShm = false;
    refreshScreenSize();
}

// On a dead connection the segment is only unmapped locally, since releaseShm would send a
// request. Shared pictures are left mapped here: they belong to whoever allocated them and may be
// in use by other connections.
DisplayX11::~DisplayX11()
{
    // Closing the connection detaches the server from every segment.
    if (!m_dead)
        releaseShm();
    else if (m_shm.shmaddr)
        shmdt(m_shm.shmaddr);
    X11_CloseServer(m_dpy);
}

// The screen size of a connection is fixed when it opens unless the screen
// change notifications are applied.
void DisplayX11::pollEvents()
{
    if (m_dead)
        return;
    // XNextEvent blocks on an empty queue, so it is called only while XPending reports something.
    // Events of other kinds are read and dropped.
    while (XPending(m_dpy) > 0) {
        XEvent event;
        XNextEvent(m_dpy, &event);
        if (m_randr && event.type == m_randrEventBase + RRScreenChangeNotify) {
            // Xlib caches the screen size; this call updates the cache, and DisplayWidth and
            // DisplayHeight return the old size until it has run.
            XRRUpdateConfiguration(&event);
            m_screenWidth = DisplayWidth(m_dpy, m_screen);
            m_screenHeight = DisplayHeight(m_dpy, m_screen);
        }
    }
}

// Asks the server for the root window's size, where pollEvents relies on notifications that may
// still be on their way. On failure the previous size stays.
void DisplayX11::refreshScreenSize()
{
    Window rootReturn;
    int x, y;
    unsigned w = 0, h = 0, border, depth;
    X11ErrorTrap trap(m_dpy);
    if (XGetGeometry(m_dpy, m_root, &rootReturn, &x, &y, &w, &h, &border, &depth) && !trap.Failed()) {
        m_screenWidth = static_cast<int>(w);
        m_screenHeight = static_cast<int>(h);
    }
}

// Prefers the product name from the monitor's EDID and falls back to the output's own name, such
// as a connector name. The result is empty when the output can no longer be queried.
std::string DisplayX11::outputName(RROutput output, XRRScreenResources* res)
{
    if (m_edidAtom != None) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        X11ErrorTrap trap(m_dpy);
        // The length of 64 counts 32-bit units, so up to 256 bytes arrive, enough for the 128-byte
        // base block that the parser reads.
        int rc = XRRGetOutputProperty(m_dpy, output, m_edidAtom, 0, 64, False, False, AnyPropertyType,
                                      &type, &format, &count, &after, &data);
        std::string name;
        // With format 8 the item count is also the byte count, which is what the parser takes as
        // its length.
        if (rc == Success && !trap.Failed() && data && format == 8)
            name = DisplayEdid_ProductName(data, count);
        if (data)
            XFree(data);
        if (!name.empty())
            return name;
    }
    X11ErrorTrap trap(m_dpy);
    OutputInfo info(XRRGetOutputInfo(m_dpy, res, output));
    if (trap.Failed() || !info)
        return {};
    return std::string(info->name, static_cast<size_t>(info->nameLen));
}

// Builds the display list afresh on each call, trying monitors, then active outputs, then the
// whole screen if RandR is unusable. Pending events are applied first so that the whole-screen
// size is current. An empty result means the connection is dead, the resources could not be read
// or nothing is active.
std::vector<Head> DisplayX11::heads()
{
    std::vector<Head> result;
    pollEvents();
    if (m_dead)
        return result;
    if (!m_randr) {
        Head whole;
        whole.id = 1;
        whole.width = m_screenWidth;
        whole.height = m_screenHeight;
        result.push_back(whole);
        return result;
    }
    X11ErrorTrap trap(m_dpy);
    // The "Current" request returns the configuration the server already knows, without the slow
    // hardware probe of XRRGetScreenResources.
    ScreenResources res(XRRGetScreenResourcesCurrent(m_dpy, m_root));
    if (trap.Failed() || !res)
        return result;
    if (m_randrMajor > 1 || m_randrMinor >= 5) {
        int count = 0;
        // True asks for active monitors only.
        Monitors monitors(XRRGetMonitors(m_dpy, m_root, True, &count));
        if (!trap.Failed() && monitors) {
            for (int i = 0; i < count; i++) {
                const XRRMonitorInfo& m = monitors.get()[i];
                Head head;
                head.id = static_cast<uint32_t>(m.name);
                head.x = m.x;
                head.y = m.y;
                head.width = m.width;
                head.height = m.height;
                // A monitor may span several outputs; the first one stands for it in naming and
                // mode handling.
                head.output = m.noutput > 0 ? m.outputs[0] : None;
                // A monitor someone named carries that name; an automatic one
                // is named after its output.
                if (!m.automatic || head.output == None) {
                    char* atomName = XGetAtomName(m_dpy, m.name);
                    if (atomName) {
                        head.name = DisplayEdid_Latin1ToUtf8(atomName);
                        XFree(atomName);
                    }
                }
                if (head.name.empty() && head.output != None)
                    head.name = outputName(head.output, res.get());
                result.push_back(head);
            }
            // With no monitor reported, the outputs below are tried before giving up.
            if (!result.empty())
                return result;
        }
    }
    // Each connected output that drives a picture becomes a display of its own, so two outputs
    // mirroring one CRTC give two entries with the same bounds.
    for (int i = 0; i < res->noutput; i++) {
        OutputInfo info(XRRGetOutputInfo(m_dpy, res.get(), res->outputs[i]));
        if (!info || info->connection != RR_Connected || info->crtc == None)
            continue;
        CrtcInfo crtc(XRRGetCrtcInfo(m_dpy, res.get(), info->crtc));
        if (!crtc || crtc->mode == None)
            continue;
        Head head;
        head.id = static_cast<uint32_t>(res->outputs[i]);
        head.x = crtc->x;
        head.y = crtc->y;
        head.width = static_cast<int>(crtc->width);
        head.height = static_cast<int>(crtc->height);
        head.output = res->outputs[i];
        head.name = outputName(head.output, res.get());
        result.push_back(head);
    }
    // An output that vanished during the loop was already skipped through its null reply, so the
    // result is not needed.
    trap.Failed();
    return result;
}

// Ids are looked up in a fresh list each time, so one kept from an earlier listing fails here once
// its display is gone.
bool DisplayX11::findHead(uint32_t id, Head* head)
{
    for (const Head& h : heads()) {
        if (h.id == id) {
            *head = h;
            return true;
        }
    }
    return false;
}

int DisplayX11::ListDisplays(DisplayInfo* out, int max)
{
    if (!out || max <= 0)
        return 0;
    int n = 0;
    // The list is cut off at max without notice, and the return value is the number written, not
    // the number present.
    for (const Head& h : heads()) {
        if (n == max)
            break;
        out[n++] = infoOf(h);
    }
    return n;
}

// One request where the server keeps monitors (their names are not read);
// the whole list otherwise, or when the display is not among them.
int DisplayX11::GetBounds(uint32_t id, DisplayInfo* out)
{
    if (!out)
        return -1;
    pollEvents();
    if (m_dead)
        return -1;
    if (m_randr && (m_randrMajor > 1 || m_randrMinor >= 5)) {
        X11ErrorTrap trap(m_dpy);
        int count = 0;
        // A request with a reply: an error has arrived by the time it returns.
        Monitors monitors(XRRGetMonitors(m_dpy, m_root, True, &count));
        if (monitors && trap.Error() == 0) {
            for (int i = 0; i < count; i++) {
                const XRRMonitorInfo& m = monitors.get()[i];
                if (static_cast<uint32_t>(m.name) != id)
                    continue;
                *out = DisplayInfo{};
                out->id = id;
                out->x = m.x;
                out->y = m.y;
                out->width = m.width;
                out->height = m.height;
                return 0;
            }
        }
    }
    Head head;
    if (!findHead(id, &head))
        return -1;
    *out = infoOf(head);
    return 0;
}

// Modes of the head's output that can be set: not interlaced or doubled, and
// within the largest screen the server allows. Sizes are as the display shows
// them (swapped while the output is rotated).
std::vector<DisplayMode> DisplayX11::usableModes(const Head& head, std::vector<RRMode>* ids)
{
    // When ids is given it is filled in step with this list, so the same index names a size and
    // its RandR mode. Sizes can repeat, since modes that differ only in refresh rate are kept as
    // separate entries.
    std::vector<DisplayMode> modes;
    if (head.output == None || !m_randr)
        return modes;
    X11ErrorTrap trap(m_dpy);
    ScreenResources res(XRRGetScreenResourcesCurrent(m_dpy, m_root));
    if (trap.Failed() || !res)
        return modes;
    OutputInfo info(XRRGetOutputInfo(m_dpy, res.get(), head.output));
    if (trap.Failed() || !info)
        return modes;
    bool rotated = false;
    if (info->crtc != None) {
        CrtcInfo crtc(XRRGetCrtcInfo(m_dpy, res.get(), info->crtc));
        if (crtc)
            rotated = isRotated(crtc->rotation);
    }
    int minW, minH, maxW = 0, maxH = 0;
    // If the range cannot be read, the current screen size is the limit, which leaves out modes
    // that would need a larger screen.
    if (!XRRGetScreenSizeRange(m_dpy, m_root, &minW, &minH, &maxW, &maxH) || trap.Failed()) {
        maxW = m_screenWidth;
        maxH = m_screenHeight;
    }
    for (int i = 0; i < info->nmode; i++) {
        for (int j = 0; j < res->nmode; j++) {
            const XRRModeInfo& mode = res->modes[j];
            if (mode.id != info->modes[i])
                continue;
            // The output's mode id has been found by now, so this break moves on to the output's
            // next mode rather than to another entry in the table.
            if (mode.modeFlags & (RR_Interlace | RR_DoubleScan))
                break;
            // Mode timings ignore rotation: a 1920x1080 mode on an output turned by 90 degrees is
            // listed as 1080x1920.
            int w = static_cast<int>(rotated ? mode.height : mode.width);
            int h = static_cast<int>(rotated ? mode.width : mode.height);
            if (w > maxW || h > maxH)
                break;
            modes.push_back({w, h});
            if (ids)
                ids->push_back(mode.id);
            break;
        }
    }
    return modes;
}

int DisplayX11::ListModes(uint32_t id, DisplayMode* out, int max)
{
    Head head;
    if (!findHead(id, &head))
        return -1;
    std::vector<DisplayMode> modes = usableModes(head, nullptr);
    int n = 0;
    for (const DisplayMode& m : modes) {
        if (n == max)
            break;
        out[n++] = m;
    }
    return n;
}

int DisplayX11::GetCurrentMode(uint32_t id, DisplayMode* mode)
{
    Head head;
    if (!mode || !findHead(id, &head))
        return -1;
    // The display's bounds are the answer unless the CRTC can be read, so the failures below still
    // return 0 with a usable size.
    mode->width = head.width;
    mode->height = head.height;
    if (head.output == None || !m_randr)
        return 0;
    X11ErrorTrap trap(m_dpy);
    ScreenResources res(XRRGetScreenResourcesCurrent(m_dpy, m_root));
    if (trap.Failed() || !res)
        return 0;
    OutputInfo info(XRRGetOutputInfo(m_dpy, res.get(), head.output));
    if (trap.Failed() || !info || info->crtc == None)
        return 0;
    CrtcInfo crtc(XRRGetCrtcInfo(m_dpy, res.get(), info->crtc));
    if (trap.Failed() || !crtc || crtc->mode == None)
        return 0;
    // The CRTC size already accounts for rotation, unlike the mode table, so it is not swapped
    // here.
    mode->width = static_cast<int>(crtc->width);
    mode->height = static_cast<int>(crtc->height);
    return 0;
}

// Switches the display's first output to a listed size, leaving its position, rotation and the
// other outputs as they are. It returns 0 also when the mode is already active, and -1 for a size
// that usableModes does not offer.
int DisplayX11::SetMode(uint32_t id, int width, int height)
{
    Head head;
    if (!findHead(id, &head) || head.output == None)
        return -1;
    std::vector<RRMode> ids;
    std::vector<DisplayMode> modes = usableModes(head, &ids);
    RRMode wanted = None;
    for (size_t i = 0; i < modes.size(); i++) {
        // The first match in the output's own order wins when several refresh rates share a size.
        if (modes[i].width == width && modes[i].height == height) {
            wanted = ids[i];
            break;
        }
    }
    if (wanted == None)
        return -1;

    X11ErrorTrap trap(m_dpy);
    // Keeps other clients from changing the layout between reading it and applying the new one.
    // Every path from here must reach XUngrabServer, so failures below are recorded in ok instead
    // of returning early.
    XGrabServer(m_dpy);
    bool ok = false;
    // Read again under the grab, because the data usableModes saw may be out of date.
    ScreenResources res(XRRGetScreenResourcesCurrent(m_dpy, m_root));
    OutputInfo info(res ? XRRGetOutputInfo(m_dpy, res.get(), head.output) : nullptr);
    CrtcInfo crtc(info && info->crtc != None ? XRRGetCrtcInfo(m_dpy, res.get(), info->crtc) : nullptr);
    if (crtc && !trap.Failed()) {
        if (crtc->mode == wanted) {
            ok = true;
        } else {
            // The screen must hold every active CRTC: grow it before the
            // switch, shrink it after.
            int needW = crtc->x + width, needH = crtc->y + height;
            for (int i = 0; i < res->ncrtc; i++) {
                // This CRTC counts with its new size, already in needW and needH, not with its old
                // one.
                if (res->crtcs[i] == info->crtc)
                    continue;
                CrtcInfo other(XRRGetCrtcInfo(m_dpy, res.get(), res->crtcs[i]));
                if (!other || other->mode == None)
                    continue;
                needW = std::max(needW, other->x + static_cast<int>(other->width));
                needH = std::max(needH, other->y + static_cast<int>(other->height));
            }
            int curW = DisplayWidth(m_dpy, m_screen), curH = DisplayHeight(m_dpy, m_screen);
            int curMmW = DisplayWidthMM(m_dpy, m_screen), curMmH = DisplayHeightMM(m_dpy, m_screen);
            // Scales the physical size with the pixels so that the dots per inch stay the same: a
            // screen of 1920 pixels and 508 mm becomes 1016 mm at 3840. Without a known size it
            // assumes 96 dots per inch, which makes 1920 pixels 508 mm. The product is formed in
            // 64 bits to avoid overflow.
            auto mm = [](int px, int curPx, int curMm) {
                if (curPx > 0 && curMm > 0)
                    return static_cast<int>(static_cast<long long>(px) * curMm / curPx);
                return static_cast<int>(px * 25.4 / 96.0);
            };
            // Going from 1920 to 2560 wide on a lone display, growW is 2560 and is set before the
            // switch. Going back, growW stays 2560 and the screen shrinks to 1920 only after the
            // switch.
            int growW = std::max(curW, needW), growH = std::max(curH, needH);
            if (growW != curW || growH != curH)
                XRRSetScreenSize(m_dpy, m_root, growW, growH, mm(growW, curW, curMmW), mm(growH, curH, curMmH));
            Status st = XRRSetCrtcConfig(m_dpy, res.get(), info->crtc, CurrentTime, crtc->x, crtc->y, wanted,
                                         crtc->rotation, crtc->outputs, crtc->noutput);
            // Shrinking waits for a successful switch, since after a failed one the old mode still
            // needs its room.
            if (st == RRSetConfigSuccess && (needW != growW || needH != growH))
                XRRSetScreenSize(m_dpy, m_root, needW, needH, mm(needW, curW, curMmW), mm(needH, curH, curMmH));
            ok = st == RRSetConfigSuccess;
        }
    }
    XUngrabServer(m_dpy);
    if (trap.Failed())
        ok = false;
    // The notification for this change may not have been read yet, so the new size is fetched
    // directly for the next grab.
    refreshScreenSize();
    return ok ? 0 : -1;
}

// Makes sure the private segment holds at least the given bytes. A segment that is large enough is
// reused, so it only grows and smaller grabs cause no new allocation. On failure no segment is
// left.
bool DisplayX11::ensureShm(size_t bytes)
{
    if (m_shmSize >= bytes && m_shm.shmaddr)
        return true;
    releaseShm();
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0)
        return false;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    // XShmAttach reads the id from this structure, so it is filled in before the call.
    m_shm.shmid = id;
    m_shm.shmaddr = static_cast<char*>(addr);
    m_shm.readOnly = False;
    X11ErrorTrap trap(m_dpy);
    bool attached = XShmAttach(m_dpy, &m_shm) && !trap.Failed();
    // The segment goes away with its last user once both sides are attached.
    shmctl(id, IPC_RMID, nullptr);
    if (!attached) {
        shmdt(m_shm.shmaddr);
        m_shm.shmaddr = nullptr;
        m_shm.shmid = -1;
        return false;
    }
    m_shmSize = bytes;
    return true;
}

// Detaches the server first and this process second, then resets the fields so that a second call
// does nothing.
void DisplayX11::releaseShm()
{
    if (!m_shm.shmaddr)
        return;
    X11ErrorTrap trap(m_dpy);
    XShmDetach(m_dpy, &m_shm);
    trap.Failed();
    shmdt(m_shm.shmaddr);
    m_shm.shmaddr = nullptr;
    m_shm.shmid = -1;
    m_shmSize = 0;
}

// Writes the image as blue, green, red and a zero or unused byte. The stride is in pixels, hence
// the factor of 4, while bytes_per_line of the image is in bytes and may include padding; that is
// why even the matching layout is copied row by row.
void DisplayX11::copyImage(const XImage* image, int w, int h, uint8_t* dst, int dstStride)
{
    if (isNativeLayout(image)) {
        for (int row = 0; row < h; row++)
            memcpy(dst + static_cast<size_t>(row) * dstStride * 4,
                   image->data + static_cast<size_t>(row) * image->bytes_per_line, static_cast<size_t>(w) * 4);
        return;
    }
    // Moves a colour field down to bit 0 and stretches it to 0 to 255. For the mask 0xF800 the
    // shift is 11 and the largest value 31, so 31 gives 255 and 16 gives 131.
    auto channel = [](unsigned long pixel, unsigned long mask) -> uint8_t {
        if (mask == 0)
            return 0;
        int shift = 0;
        while (!((mask >> shift) & 1))
            shift++;
        unsigned long bits = mask >> shift;
        unsigned long value = (pixel & mask) >> shift;
        return static_cast<uint8_t>(value * 255 / bits);
    };
    XImage* img = const_cast<XImage*>(image);
    for (int row = 0; row < h; row++) {
        uint8_t* out = dst + static_cast<size_t>(row) * dstStride * 4;
        for (int col = 0; col < w; col++, out += 4) {
            unsigned long p = XGetPixel(img, col, row);
            out[0] = channel(p, image->blue_mask);
            out[1] = channel(p, image->green_mask);
            out[2] = channel(p, image->red_mask);
            out[3] = 0;
        }
    }
}

bool DisplayX11::grabShm(int x, int y, int w, int h, uint8_t* dst, int dstStride)
{
    Visual* visual = DefaultVisual(m_dpy, m_screen);
    unsigned depth = static_cast<unsigned>(DefaultDepth(m_dpy, m_screen));
    // Created without data first, because only the image knows the row length and so the size the
    // segment must have.
    Image image(XShmCreateImage(m_dpy, visual, depth, ZPixmap, nullptr, &m_shm, static_cast<unsigned>(w),
                                static_cast<unsigned>(h)));
    if (!image)
        return false;
    size_t bytes = static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(image->height);
    if (!ensureShm(bytes)) {
        image->data = nullptr;
        // Ends shared memory use for this connection; Grab goes on to grabPlain in the same
        // attempt.
        m_useShm = false;
        return false;
    }
    image->data = m_shm.shmaddr;
    image->obdata = reinterpret_cast<char*>(&m_shm);
    X11ErrorTrap trap(m_dpy);
    bool ok = XShmGetImage(m_dpy, m_root, image.get(), x, y, AllPlanes) && !trap.Failed();
    if (ok)
        copyImage(image.get(), w, h, dst, dstStride);
    image->data = nullptr;   // the segment is ours, not the image's
    return ok;
}

// The server writes straight into a shared picture: whole rows, the area
// inside the screen and the server's pixels already blue, green, red, unused.
bool DisplayX11::grabShared(int x, int y, int w, int h, uint8_t* dst, int dstStride)
{
    // Comes before the early returns so that freed pictures are let go even when this path cannot
    // be used.
    detachFreedShared();
    // The image has no row gap of its own, so the area must be as wide as the picture's rows.
    if (m_sharedFailed || w != dstStride)
        return false;
    SharedPicture picture;
    // The whole area must lie inside one picture, because the server writes all of it.
    const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
    if (!findPicture(dst, bytes, &picture))
        return false;
    Visual* visual = DefaultVisual(m_dpy, m_screen);
    unsigned depth = static_cast<unsigned>(DefaultDepth(m_dpy, m_screen));
    const XShmSegmentInfo* segment = attachShared(picture);
    if (!segment)
        return false;
    Image image(XShmCreateImage(m_dpy, visual, depth, ZPixmap, nullptr, const_cast<XShmSegmentInfo*>(segment),
                                static_cast<unsigned>(w), static_cast<unsigned>(h)));
    if (!image)
        return false;
    // Padded rows would put pixels in the wrong place, so the server's row length must be exactly
    // four bytes per pixel.
    if (!isNativeLayout(image.get()) || image->bytes_per_line != w * 4) {
        m_sharedFailed = true;   // the copying path converts
        return false;
    }
    // The request names the place by its offset in the segment.
    image->data = reinterpret_cast<char*>(dst);
    X11ErrorTrap trap(m_dpy);
    bool ok = XShmGetImage(m_dpy, m_root, image.get(), x, y, AllPlanes) && !trap.Failed();
    // The pixels belong to the caller's picture, so the image must not keep a pointer to them when
    // it is destroyed.
    image->data = nullptr;
    return ok;
}

// Attaches the server to a picture once per connection and remembers it by serial. The returned
// pointer leads into m_attached and is good only until that list next changes, so it is to be used
// at once and not stored.
const XShmSegmentInfo* DisplayX11::attachShared(const SharedPicture& picture)
{
    for (const auto& a : m_attached)
        if (a.first == picture.serial)
            return &a.second;
    // The address is the mapping this process already has, so no second one is made.
    XShmSegmentInfo info{};
    info.shmid = picture.shmid;
    info.shmaddr = reinterpret_cast<char*>(picture.base);
    info.readOnly = False;
    X11ErrorTrap trap(m_dpy);
    if (!XShmAttach(m_dpy, &info) || trap.Failed()) {
        m_sharedFailed = true;
        return nullptr;
    }
    m_attached.emplace_back(picture.serial, info);
    return &m_attached.back().second;
}

// Drops the server's attachment to pictures that have been freed. Until then the server keeps the
// memory alive, even though this process has unmapped it.
void DisplayX11::detachFreedShared()
{
    for (size_t i = 0; i < m_attached.size();) {
        // The index moves only past entries that stay; after an erase the next entry has slid into
        // the same place.
        if (pictureExists(m_attached[i].first)) {
            i++;
            continue;
        }
        X11ErrorTrap trap(m_dpy);
        XShmDetach(m_dpy, &m_attached[i].second);
        // Waits for the server so that an error from the detach arrives while the trap is still in
        // place.
        XSync(m_dpy, False);
        m_attached.erase(m_attached.begin() + static_cast<long>(i));
    }
}

bool DisplayX11::grabPlain(int x, int y, int w, int h, uint8_t* dst, int dstStride)
{
    X11ErrorTrap trap(m_dpy);
    Image image(XGetImage(m_dpy, m_root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes,
                          ZPixmap));
    if (trap.Failed() || !image)
        return false;
    copyImage(image.get(), w, h, dst, dstStride);
    return true;
}

// Fills the whole requested area, with black where it lies off the screen. It tries the direct
// path, then the private segment, then a plain image, each only if the one before failed. The
// stride is in pixels and must be at least the width.
int DisplayX11::Grab(int x, int y, int width, int height, uint8_t* dst, int dstStride)
{
    if (!dst || width <= 0 || height <= 0 || dstStride < width || m_dead)
        return -1;
    pollEvents();
    // The second attempt is for a screen that shrank unnoticed: the server refuses a rectangle
    // that reaches outside it, so the clipping is redone with a fresh size.
    for (int attempt = 0; attempt < 2; attempt++) {
        // For x = -10 and width 100 on a wide screen, x0 is 0, x1 is 90 and cw is 90, and inner
        // starts 10 pixels, or 40 bytes, into the row.
        long x0 = std::max<long>(x, 0), y0 = std::max<long>(y, 0);
        long x1 = std::min<long>(static_cast<long>(x) + width, m_screenWidth);
        long y1 = std::min<long>(static_cast<long>(y) + height, m_screenHeight);
        int cw = x1 > x0 ? static_cast<int>(x1 - x0) : 0;
        int ch = y1 > y0 ? static_cast<int>(y1 - y0) : 0;
        uint8_t* inner = dst + ((y0 - y) * static_cast<long>(dstStride) + (x0 - x)) * 4;
        // Nothing to read off the screen counts as success, and the loop below then blackens every
        // row.
        bool ok = cw == 0 || ch == 0;
        // The server writes the full rectangle into the picture, so a clipped area cannot take
        // this path.
        if (!ok && m_useShm && cw == width && ch == height)
            ok = grabShared(x, y, width, height, dst, dstStride);
        if (!ok && m_useShm)
            ok = grabShm(static_cast<int>(x0), static_cast<int>(y0), cw, ch, inner, dstStride);
        if (!ok && !m_dead)
            ok = grabPlain(static_cast<int>(x0), static_cast<int>(y0), cw, ch, inner, dstStride);
        if (ok) {
            // Black where the area lies outside the screen.
            for (int row = 0; row < height; row++) {
                uint8_t* line = dst + static_cast<size_t>(row) * dstStride * 4;
                long r = row + static_cast<long>(y);
                if (cw == 0 || ch == 0 || r < y0 || r >= y1) {
                    memset(line, 0, static_cast<size_t>(width) * 4);
                    continue;
                }
                // Clears the strips left and right of the copied part. With x = 1900, width 100
                // and a screen 1920 wide, the left strip is empty and the right one is 80 pixels,
                // or 320 bytes.
                memset(line, 0, static_cast<size_t>(x0 - x) * 4);
                memset(line + (x0 - x + cw) * 4, 0, static_cast<size_t>(width - (x0 - x) - cw) * 4);
            }
            return 0;
        }
        if (m_dead)
            return -1;
        // The screen may have changed size since the last notification.
        refreshScreenSize();
    }
    return -1;
}

struct ThreadConnection {
    // The server generation the connection was opened under; a different current value makes
    // Display_Get open a new one.
    unsigned generation = 0;
    std::unique_ptr<DisplayX11> display;
};
thread_local ThreadConnection t_connection;

} // namespace

// Returns the override if set, else the calling thread's own backend, opened on first use and
// replaced when the server changed or the connection died. The pointer stays owned here and may be
// invalid after this thread's next call, so it should be fetched again rather than kept or passed
// to another thread. Null means the server could not be opened.
DisplayService* Display_Get()
{
    if (DisplayService* o = g_override.load())
        return o;
    unsigned generation = X11_ServerGeneration();
    ThreadConnection& c = t_connection;
    if (c.display && (c.generation != generation || c.display->Dead()))
        c.display.reset();
    if (!c.display) {
        // Held until the backend is built, so the constructor's first extension queries are
        // covered too.
        X11SetupLock lock;
        ::Display* dpy = X11_OpenServer();
        if (!dpy)
            return nullptr;
        c.display = std::make_unique<DisplayX11>(dpy, true);
        // Stores the number read before opening, so a server change during the opening leads to
        // another reopen on the next call.
        c.generation = generation;
    }
    return c.display.get();
}

// Other threads' connections are not touched here, as each thread can reach only its own; they are
// replaced in Display_Get once the generation differs.
void Display_SetServerName(const char* name)
{
    X11_SetServerName(name);
    // The caller's own connection goes at once, while its server still runs.
    t_connection.display.reset();
}

// Null brings the X11 backend back. The service is not owned and must outlive every use of it.
void Display_SetOverride(DisplayService* service)
{
    g_override.store(service);
}

// Opens a backend that the caller owns, apart from the thread's cached one. Nothing replaces it
// when its connection breaks, and useShm false forces plain image grabs.
std::unique_ptr<DisplayService> Display_OpenX11(const char* serverName, bool useShm)
{
    X11SetupLock lock;
    ::Display* dpy = X11_OpenServer(serverName);
    if (!dpy)
        return nullptr;
    return std::make_unique<DisplayX11>(dpy, useShm);
}

// The default for services without a quicker way: it searches their list, so a display beyond the
// first 64 is not found.
int DisplayService::GetBounds(uint32_t id, DisplayInfo* out)
{
    if (!out)
        return -1;
    const int kMaxListed = 64;
    DisplayInfo displays[kMaxListed];
    int n = ListDisplays(displays, kMaxListed);
    for (int i = 0; i < n; i++) {
        if (displays[i].id == id) {
            *out = displays[i];
            return 0;
        }
    }
    return -1;
}

// Allocates a picture as a shared memory segment, so that Grab can let the server write into it
// directly. It returns null for zero bytes or when the system refuses, and the memory must be
// released with Display_FreePicture.
uint8_t* Display_AllocPicture(size_t bytes)
{
    if (bytes == 0)
        return nullptr;
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0)
        return nullptr;
    // The server attaches later by id, after the segment is marked for removal. Linux allows that
    // while a mapping exists; where it is refused, attachShared fails and grabs are copied
    // instead.
    void* addr = shmat(id, nullptr, 0);
    // Marked for removal at once: the segment lives while it is attached, and
    // nothing is left behind when the process ends.
    shmctl(id, IPC_RMID, nullptr);
    if (addr == reinterpret_cast<void*>(-1))
        return nullptr;
    std::lock_guard<std::mutex> lock(g_picturesLock);
    g_pictures.push_back({static_cast<uint8_t*>(addr), bytes, id, ++g_pictureSerial});
    return static_cast<uint8_t*>(addr);
}

// Accepts only the address Display_AllocPicture returned, not one inside the picture, and returns
// false for anything else without touching it.
bool Display_FreePicture(uint8_t* picture)
{
    if (!picture)
        return false;
    {
        std::lock_guard<std::mutex> lock(g_picturesLock);
        auto it = std::find_if(g_pictures.begin(), g_pictures.end(),
                               [picture](const SharedPicture& s) { return s.base == picture; });
        if (it == g_pictures.end())
            return false;
        // Removed from the list before the unmapping, so no other thread can look up memory that
        // is about to go. Connections notice the missing serial on a later grab and detach the
        // server.
        g_pictures.erase(it);
    }
    shmdt(picture);
    return true;
}
