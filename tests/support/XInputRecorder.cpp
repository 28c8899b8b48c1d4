/*
 * Records the input events that reach a window of its own, using two X connections. A thread reads
 * events from the first; the caller's side sends queries and sync markers over the second, so the
 * two do not share a Display while the thread runs. Events, marker counts and the stop flag are
 * guarded by m_lock. Start hands the first connection to the thread as its last step, and Stop
 * joins the thread before it closes either one.
 */
#include "support/XInputRecorder.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xkbcommon/xkbcommon.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "support/WaitFor.h"

namespace {

::Display* dpyOf(void* p)
{
    return static_cast<::Display*>(p);
}

} // namespace

// The returned length includes the closing NUL: 0xE9 gives 3, two bytes and the NUL. So only n
// above 1 means text, and a code point without a usable keysym gives an empty string.
std::string XInputRecorder_Utf8(uint32_t ch)
{
    char buf[8] = {};
    int n = xkb_keysym_to_utf8(xkb_utf32_to_keysym(ch), buf, sizeof buf);
    return n > 1 ? std::string(buf) : std::string();
}

XInputRecorder::~XInputRecorder()
{
    Stop();
}

bool XInputRecorder::Start(const std::string& display, int x, int y, int width, int height)
{
    Stop();
    ::Display* dpy = XOpenDisplay(display.c_str());
    ::Display* query = XOpenDisplay(display.c_str());
    if (!dpy || !query) {
        if (dpy)
            XCloseDisplay(dpy);
        if (query)
            XCloseDisplay(query);
        return false;
    }
    m_dpy = dpy;
    m_query = query;
    // Xlib reads the keyboard map, and starts following its changes, at the
    // first key lookup: done now, so that no change made before the first
    // key event goes unseen.
    XKeyEvent probe{};
    // What this lookup returns is not used.
    probe.type = KeyPress;
    probe.display = dpy;
    probe.keycode = 38;
    char text[8];
    KeySym ks;
    XLookupString(&probe, text, sizeof text, &ks, nullptr);
    XSetWindowAttributes attrs{};
    // Keeps a window manager from moving or decorating the window, so it covers exactly the area
    // asked for. StructureNotifyMask below is what delivers the MapNotify awaited further down.
    attrs.override_redirect = True;
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                       StructureNotifyMask;
    Window root = DefaultRootWindow(dpy);
    Window w = XCreateWindow(dpy, root, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    m_window = w;
    XMapRaised(dpy, w);
    // Mapped, then focused: key events come here.
    for (;;) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == MapNotify && e.xmap.window == w)
            break;
    }
    // The server rejects focus on a window that is not viewable, hence the wait for MapNotify.
    XSetInputFocus(dpy, w, RevertToPointerRoot, CurrentTime);
    // Returns once the server has handled the focus request, so keys sent after Start go to this
    // window.
    XSync(dpy, False);
    if (pipe2(m_wake, O_CLOEXEC) != 0)
        return false;
    m_stop = false;
    m_thread = std::thread([this] { run(); });
    return true;
}

void XInputRecorder::Stop()
{
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
        }
        // Ends the poll in run() at once instead of after its 100 ms limit.
        char b = 1;
        (void)!write(m_wake[1], &b, 1);
        m_thread.join();
    }
    for (int& fd : m_wake) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    if (m_dpy) {
        XDestroyWindow(dpyOf(m_dpy), m_window);
        XCloseDisplay(dpyOf(m_dpy));
    }
    if (m_query)
        XCloseDisplay(dpyOf(m_query));
    m_dpy = m_query = nullptr;
}

void XInputRecorder::run()
{
    ::Display* dpy = dpyOf(m_dpy);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_stop)
                return;
        }
        // XPending also moves events from the socket into Xlib's queue. poll sees only the socket,
        // so it may be used only when the queue is empty; otherwise queued events would wait for
        // new traffic.
        if (XPending(dpy) == 0) {
            pollfd p[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            poll(p, 2, 100);
            continue;
        }
        XEvent e;
        XNextEvent(dpy, &e);
        Event r;
        r.type = e.type;
        switch (e.type) {
        // A marker from Sync: counted, not recorded. The continue goes on with the outer loop and
        // skips the push_back.
        case ClientMessage: {
            std::lock_guard<std::mutex> lock(m_lock);
            m_markersSeen++;
            continue;
        }
        // Arrives without being selected in the event mask. Without the refresh later lookups
        // would still use the old map.
        case MappingNotify:
            XRefreshKeyboardMapping(&e.xmapping);
            continue;
        case KeyPress:
        case KeyRelease: {
            r.detail = e.xkey.keycode;
            r.state = e.xkey.state;
            r.x = e.xkey.x_root;
            r.y = e.xkey.y_root;
            r.time = e.xkey.time;
            char text[16];
            KeySym ks = NoSymbol;
            // The lookup applies the modifiers in the event's state, so the A key with Shift gives
            // 'A'. Keys without a character, such as Shift itself, leave ch at 0.
            XLookupString(&e.xkey, text, sizeof text, &ks, nullptr);
            r.keysym = static_cast<uint32_t>(ks);
            r.ch = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(ks));
            break;
        }
        case ButtonPress:
        case ButtonRelease:
            r.detail = e.xbutton.button;
            r.state = e.xbutton.state;
            r.x = e.xbutton.x_root;
            r.y = e.xbutton.y_root;
            r.time = e.xbutton.time;
            break;
        case MotionNotify:
            r.state = e.xmotion.state;
            r.x = e.xmotion.x_root;
            r.y = e.xmotion.y_root;
            r.time = e.xmotion.time;
            break;
        default:
            continue;
        }
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.push_back(r);
    }
}

// Returns a copy, so the caller can walk it while the thread goes on recording.
std::vector<XInputRecorder::Event> XInputRecorder::Events()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_events;
}

void XInputRecorder::Clear()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.clear();
}

// Events reach the window in the order the server made them. Once the marker has been counted,
// those generated before it are in m_events.
bool XInputRecorder::Sync(int ms)
{
    ::Display* q = dpyOf(m_query);
    if (!q)
        return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = m_window;
    e.xclient.format = 32;
    e.xclient.message_type = XInternAtom(q, "RECORDER_MARKER", False);
    unsigned long wanted;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Each call waits for its own number: the third marker needs m_markersSeen to reach 3, so
        // an earlier marker cannot satisfy it.
        wanted = ++m_markersSent;
    }
    // With an empty event mask the server sends the event to the client that created the window,
    // which is the recording connection.
    XSendEvent(q, m_window, False, NoEventMask, &e);
    XSync(q, False);
    return Support_WaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(m_lock);
            return m_markersSeen >= wanted;
        },
        ms);
}

// Counts everything recorded since the last Clear, not just new arrivals: after two key presses,
// waiting for 2 succeeds at once.
bool XInputRecorder::WaitForCount(int type, size_t n, int ms)
{
    return Support_WaitFor(
        [&] {
            size_t count = 0;
            for (const Event& e : Events())
                count += e.type == type ? 1 : 0;
            return count >= n;
        },
        ms);
}

std::string XInputRecorder::Text()
{
    std::string out;
    for (const Event& e : Events()) {
        if (e.type != KeyPress)
            continue;
        // Return yields '\r' and is stored as a newline. Tab is kept; other control characters,
        // Delete (0x7F) and keys without a character are dropped.
        if (e.ch == '\r')
            out += '\n';
        else if (e.ch == '\t' || (e.ch >= 0x20 && e.ch != 0x7F))
            out += XInputRecorder_Utf8(e.ch);
    }
    return out;
}

// x and y must point to integers; mask may be null.
bool XInputRecorder::Pointer(int* x, int* y, unsigned* mask)
{
    ::Display* q = dpyOf(m_query);
    if (!q)
        return false;
    Window root, child;
    int wx, wy;
    unsigned m = 0;
    bool ok = XQueryPointer(q, DefaultRootWindow(q), &root, &child, x, y, &wx, &wy, &m);
    if (mask)
        *mask = m;
    return ok;
}

bool XInputRecorder::KeyIsDown(unsigned keycode)
{
    ::Display* q = dpyOf(m_query);
    if (!q || keycode > 255)
        return false;
    char keys[32];
    XQueryKeymap(q, keys);
    // The server reports one bit per keycode in 32 bytes: keycode 38 is bit 6 of byte 4. The limit
    // of 255 keeps the index inside the array.
    return (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
}

std::vector<uint32_t> XInputRecorder::SymbolsOf(unsigned keycode)
{
    std::vector<uint32_t> out;
    ::Display* q = dpyOf(m_query);
    if (!q)
        return out;
    int per = 0;
    // Asks the server each time, so the answer does not depend on a map cached by Xlib. Empty
    // slots are skipped below, so a position in the result does not tell the group or level.
    KeySym* syms = XGetKeyboardMapping(q, static_cast<KeyCode>(keycode), 1, &per);
    if (!syms)
        return out;
    for (int i = 0; i < per; i++)
        if (syms[i] != NoSymbol)
            out.push_back(static_cast<uint32_t>(syms[i]));
    XFree(syms);
    return out;
}
