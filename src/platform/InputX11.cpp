// X11 backend of the input services: XTest on the display being served. The
// keyboard map (XKB) says which key and level types a character; a
// character that no key carries goes out on a spare keycode that is given
// that character for the moment. One connection per thread.
#include "Input.h"
#include "X11Connection.h"
#include "XkbKeymap.h"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/dpms.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "PoClock.h"

namespace {

// Applications read a key's symbol when they handle its event, which on a
// busy machine may be seconds later; a spare key keeps its character at
// least this long.
constexpr unsigned kDefaultRemapHoldMs = 5000;
std::atomic<unsigned> g_remapHoldMs{kDefaultRemapHoldMs};
// Wheel clicks posted by one call at most.
constexpr int kMaxWheelClicks = 64;

std::atomic<InputService*> g_override{nullptr};

// Spare keycodes that some connection of this process has given a symbol,
// so that two threads never use the same one at once.
std::mutex g_spareMutex;
std::set<unsigned> g_spareClaimed;

bool claimSpare(unsigned keycode)
{
    std::lock_guard<std::mutex> lock(g_spareMutex);
    return g_spareClaimed.insert(keycode).second;
}

void releaseSpare(unsigned keycode)
{
    std::lock_guard<std::mutex> lock(g_spareMutex);
    g_spareClaimed.erase(keycode);
}

bool keyIsDown(const char keys[32], unsigned keycode)
{
    return keycode < 256 && (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
}

class InputX11 final : public InputService {
public:
    explicit InputX11(::Display* dpy);
    ~InputX11() override;

    bool Dead() const { return m_dead; }

    int MovePointer(int x, int y) override;
    int GetPointer(int* x, int* y) override;
    int Button(int button, bool down) override;
    int Wheel(int vertical, int horizontal) override;
    int Key(uint32_t keysym, bool down) override;
    unsigned KeycodeForCharacter(uint32_t ch) override;
    int Keycode(unsigned keycode, bool down) override;
    int TypeCharacter(uint32_t ch) override;
    int ReleaseKeys() override;
    void WakeDisplay() override;
    int NaturalScrolling() override;

private:
    // A spare keycode given a symbol by this connection.
    struct Remap {
        unsigned keycode;
        uint32_t keysym;
        uint64_t since;
        bool held;
    };

    static void onExit(::Display*, void* self) { static_cast<InputX11*>(self)->m_dead = true; }

    void pollEvents();
    bool keyboardReady();
    int finish(bool ok);
    void fakeKey(unsigned keycode, bool down);
    int typeStroke(const XkbStroke& stroke);
    bool remapFor(uint32_t keysym, unsigned* keycode);
    bool setSymbol(unsigned keycode, uint32_t keysym);
    void restore(size_t index);
    void restoreRemaps(bool all);

    ::Display* m_dpy;
    bool m_dead = false;
    int m_xkbEventBase = -1;
    bool m_dpms = false;
    bool m_xi2 = false;
    bool m_stale = true;
    unsigned m_locked = 0;   // locked modifiers
    unsigned m_held = 0;     // modifiers of held keys and latches
    XkbKeymap m_keymap;
    std::vector<Remap> m_remaps;
};

InputX11::InputX11(::Display* dpy) : m_dpy(dpy)
{
    X11_WatchConnection(m_dpy, onExit, this);
    int opcode, error, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(m_dpy, &opcode, &m_xkbEventBase, &error, &major, &minor)) {
        unsigned mask = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
        XkbSelectEvents(m_dpy, XkbUseCoreKbd, mask, mask);
    } else {
        m_xkbEventBase = -1;
    }
    // Queried here, with the connection, under the set-up lock.
    int eventBase, errorBase;
    m_dpms = DPMSQueryExtension(m_dpy, &eventBase, &errorBase) && DPMSCapable(m_dpy);
    int xiOpcode, xiMajor = 2, xiMinor = 0;
    m_xi2 = XQueryExtension(m_dpy, "XInputExtension", &xiOpcode, &eventBase, &errorBase) &&
            XIQueryVersion(m_dpy, &xiMajor, &xiMinor) == Success;
}

InputX11::~InputX11()
{
    if (!m_dead) {
        restoreRemaps(true);
        XSync(m_dpy, False);
    }
    for (const Remap& r : m_remaps)
        releaseSpare(r.keycode);
    X11_CloseServer(m_dpy);
}

// Keyboard map changes (by anyone, ourselves included) make the table stale.
void InputX11::pollEvents()
{
    while (!m_dead && XPending(m_dpy) > 0) {
        XEvent event;
        XNextEvent(m_dpy, &event);
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            m_stale = true;
        } else if (m_xkbEventBase >= 0 && event.type == m_xkbEventBase) {
            m_stale = true;
        }
    }
}

bool InputX11::keyboardReady()
{
    if (m_dead)
        return false;
    pollEvents();
    restoreRemaps(false);
    XkbStateRec state{};
    X11ErrorTrap trap(m_dpy);
    if (XkbGetState(m_dpy, XkbUseCoreKbd, &state) != Success || trap.Failed())
        return false;
    m_locked = state.locked_mods;
    m_held = static_cast<unsigned>(state.base_mods | state.latched_mods);
    if (m_stale || !m_keymap.Loaded() || m_keymap.Group() != state.group) {
        m_stale = false;
        if (!m_keymap.Load(m_dpy, state.group))
            return false;
    }
    return !m_dead;
}

int InputX11::finish(bool ok)
{
    if (m_dead)
        return -1;
    XSync(m_dpy, False);
    pollEvents();
    return ok && !m_dead ? 0 : -1;
}

void InputX11::fakeKey(unsigned keycode, bool down)
{
    XTestFakeKeyEvent(m_dpy, keycode, down ? True : False, CurrentTime);
}

int InputX11::MovePointer(int x, int y)
{
    if (m_dead)
        return -1;
    XTestFakeMotionEvent(m_dpy, -1, x, y, CurrentTime);
    return finish(true);
}

int InputX11::GetPointer(int* x, int* y)
{
    if (m_dead || !x || !y)
        return -1;
    Window root, child;
    int wx, wy;
    unsigned mask;
    if (!XQueryPointer(m_dpy, DefaultRootWindow(m_dpy), &root, &child, x, y, &wx, &wy, &mask))
        return -1;
    return m_dead ? -1 : 0;
}

int InputX11::Button(int button, bool down)
{
    if (m_dead || (button != INPUT_BUTTON_LEFT && button != INPUT_BUTTON_RIGHT))
        return -1;
    XTestFakeButtonEvent(m_dpy, button == INPUT_BUTTON_LEFT ? 1 : 3, down ? True : False, CurrentTime);
    return finish(true);
}

int InputX11::Wheel(int vertical, int horizontal)
{
    if (m_dead)
        return -1;
    auto clicks = [](unsigned up, unsigned down, int n, ::Display* dpy) {
        unsigned button = n > 0 ? up : down;
        int count = std::min(std::abs(n), kMaxWheelClicks);
        for (int i = 0; i < count; i++) {
            XTestFakeButtonEvent(dpy, button, True, CurrentTime);
            XTestFakeButtonEvent(dpy, button, False, CurrentTime);
        }
    };
    // Buttons 4 and 5 scroll up and down, 6 and 7 left and right.
    clicks(4, 5, std::clamp(vertical, -kMaxWheelClicks, kMaxWheelClicks), m_dpy);
    clicks(6, 7, std::clamp(horizontal, -kMaxWheelClicks, kMaxWheelClicks), m_dpy);
    return finish(true);
}

int InputX11::Key(uint32_t keysym, bool down)
{
    if (keysym == 0 || !keyboardReady())
        return -1;
    if (!down) {
        // A keysym pressed on a spare key is released there.
        for (Remap& r : m_remaps) {
            if (r.keysym == keysym && r.held) {
                fakeKey(r.keycode, false);
                r.held = false;
                r.since = PoClock_NowMs();
                return finish(true);
            }
        }
    }
    XkbStroke stroke;
    if (m_keymap.FindKeysym(keysym, m_locked, &stroke)) {
        fakeKey(stroke.keycode, down);
        return finish(true);
    }
    if (!down)
        return 0;   // nothing of it is held
    unsigned keycode;
    if (!remapFor(keysym, &keycode))
        return -1;
    fakeKey(keycode, true);
    for (Remap& r : m_remaps)
        if (r.keycode == keycode)
            r.held = true;
    return finish(true);
}

unsigned InputX11::KeycodeForCharacter(uint32_t ch)
{
    if (!keyboardReady())
        return 0;
    XkbStroke stroke;
    if (!m_keymap.FindCharacter(ch, m_locked, &stroke) || (stroke.mods & ~m_locked) != 0)
        return 0;
    return stroke.keycode;
}

int InputX11::Keycode(unsigned keycode, bool down)
{
    if (m_dead || keycode < 8 || keycode > 255)
        return -1;
    fakeKey(keycode, down);
    return finish(true);
}

// Presses and releases the stroke's key with exactly the modifiers of its
// level in effect: held modifiers that would change the level are lifted
// and pressed again afterwards, missing ones are held meanwhile.
int InputX11::typeStroke(const XkbStroke& stroke)
{
    unsigned lift = m_held & stroke.typeMask & ~stroke.mods & ~m_locked;
    unsigned add = stroke.mods & ~m_locked & ~m_held;
    char keys[32] = {};
    XQueryKeymap(m_dpy, keys);
    std::vector<unsigned> lifted, added;
    if (lift != 0) {
        for (unsigned kc = 8; kc < 256; kc++) {
            if (keyIsDown(keys, kc) && (m_keymap.ModifiersOf(kc) & lift) != 0) {
                fakeKey(kc, false);
                lifted.push_back(kc);
            }
        }
    }
    for (unsigned bit = 1; bit < 0x100; bit <<= 1) {
        unsigned kc = (add & bit) ? m_keymap.ModifierKey(bit) : 0;
        if (kc != 0 && std::find(added.begin(), added.end(), kc) == added.end()) {
            fakeKey(kc, true);
            added.push_back(kc);
        }
    }
    fakeKey(stroke.keycode, true);
    fakeKey(stroke.keycode, false);
    for (auto it = added.rbegin(); it != added.rend(); ++it)
        fakeKey(*it, false);
    for (unsigned kc : lifted)
        fakeKey(kc, true);
    return finish(true);
}

int InputX11::TypeCharacter(uint32_t ch)
{
    // Of the control characters only those that have a key of their own.
    bool control = ch < 0x20 && ch != '\b' && ch != '\t' && ch != '\n' && ch != '\r' && ch != 0x1B;
    bool notACharacter = (ch >= 0x80 && ch < 0xA0) || (ch >= 0xD800 && ch <= 0xDFFF) || ch > 0x10FFFF;
    if (ch == 0 || control || notACharacter || !keyboardReady())
        return -1;
    if (ch == '\n')
        ch = '\r';
    XkbStroke stroke;
    if (m_keymap.FindCharacter(ch, m_locked, &stroke))
        return typeStroke(stroke);
    uint32_t keysym = xkb_utf32_to_keysym(ch);
    unsigned keycode;
    if (keysym == 0 || !remapFor(keysym, &keycode))
        return -1;
    fakeKey(keycode, true);
    fakeKey(keycode, false);
    return finish(true);
}

bool InputX11::setSymbol(unsigned keycode, uint32_t keysym)
{
    KeySym syms[2] = {keysym, keysym};
    X11ErrorTrap trap(m_dpy);
    XChangeKeyboardMapping(m_dpy, static_cast<int>(keycode), 2, syms, 1);
    m_stale = true;
    return !trap.Failed();
}

// A spare keycode that carries keysym: one this connection gave it already,
// else a free spare, else the oldest of ours that is not held.
bool InputX11::remapFor(uint32_t keysym, unsigned* keycode)
{
    uint64_t now = PoClock_NowMs();
    for (Remap& r : m_remaps) {
        if (r.keysym == keysym) {
            r.since = now;
            *keycode = r.keycode;
            return true;
        }
    }
    for (unsigned kc : m_keymap.SpareKeycodes()) {
        if (!claimSpare(kc))
            continue;
        if (!setSymbol(kc, keysym)) {
            releaseSpare(kc);
            return false;
        }
        m_remaps.push_back({kc, keysym, now, false});
        *keycode = kc;
        return true;
    }
    Remap* oldest = nullptr;
    for (Remap& r : m_remaps)
        if (!r.held && (!oldest || r.since < oldest->since))
            oldest = &r;
    if (!oldest || !setSymbol(oldest->keycode, keysym))
        return false;
    oldest->keysym = keysym;
    oldest->since = now;
    *keycode = oldest->keycode;
    return true;
}

void InputX11::restore(size_t index)
{
    Remap r = m_remaps[index];
    if (r.held)
        fakeKey(r.keycode, false);
    setSymbol(r.keycode, NoSymbol);
    releaseSpare(r.keycode);
    m_remaps.erase(m_remaps.begin() + static_cast<long>(index));
}

// Puts spare keys back once applications have had time to read them.
void InputX11::restoreRemaps(bool all)
{
    uint64_t now = PoClock_NowMs();
    for (size_t i = m_remaps.size(); i-- > 0;) {
        const Remap& r = m_remaps[i];
        if (all || (!r.held && now - r.since >= g_remapHoldMs.load()))
            restore(i);
    }
}

int InputX11::ReleaseKeys()
{
    if (m_dead)
        return -1;
    pollEvents();
    char keys[32] = {};
    XQueryKeymap(m_dpy, keys);
    for (unsigned kc = 8; kc < 256; kc++)
        if (keyIsDown(keys, kc))
            fakeKey(kc, false);
    restoreRemaps(true);
    return finish(true);
}

void InputX11::WakeDisplay()
{
    if (m_dead)
        return;
    X11ErrorTrap trap(m_dpy);
    XForceScreenSaver(m_dpy, ScreenSaverReset);
    if (m_dpms) {
        CARD16 level = DPMSModeOn;
        BOOL enabled = False;
        if (DPMSInfo(m_dpy, &level, &enabled) && enabled && level != DPMSModeOn)
            DPMSForceLevel(m_dpy, DPMSModeOn);
    }
    trap.Failed();
}

// libinput's X driver gives each pointer device this property (8-bit
// integer, 1 = natural scrolling). Devices of other drivers lack it.
int InputX11::NaturalScrolling()
{
    if (m_dead || !m_xi2)
        return 0;
    // libXi looks the connection up in libXext's list, as the set-up does.
    X11SetupLock lock;
    X11ErrorTrap trap(m_dpy);
    Atom natural = XInternAtom(m_dpy, "libinput Natural Scrolling Enabled", True);
    if (natural == None)
        return 0;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(m_dpy, XIAllDevices, &count);
    int on = 0;
    for (int i = 0; devices && i < count && !on; ++i) {
        if (devices[i].use != XISlavePointer || !devices[i].enabled)
            continue;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XIGetProperty(m_dpy, devices[i].deviceid, natural, 0, 1, False, XA_INTEGER, &type, &format, &items,
                          &after, &data) == Success &&
            type == XA_INTEGER && format == 8 && items >= 1 && data && data[0] == 1)
            on = 1;
        if (data)
            XFree(data);
    }
    if (devices)
        XIFreeDeviceInfo(devices);
    return trap.Failed() ? 0 : on;
}

struct ThreadInput {
    unsigned generation = 0;
    std::unique_ptr<InputX11> input;
};
thread_local ThreadInput t_input;

} // namespace

InputService* Input_Get()
{
    if (InputService* o = g_override.load())
        return o;
    unsigned generation = X11_ServerGeneration();
    ThreadInput& t = t_input;
    if (t.input && (t.generation != generation || t.input->Dead()))
        t.input.reset();
    if (!t.input) {
        X11SetupLock lock;
        ::Display* dpy = X11_OpenServer();
        if (!dpy)
            return nullptr;
        int eventBase, errorBase, major, minor;
        if (!XTestQueryExtension(dpy, &eventBase, &errorBase, &major, &minor)) {
            X11_CloseServer(dpy);
            return nullptr;
        }
        t.input = std::make_unique<InputX11>(dpy);
        t.generation = generation;
    }
    return t.input.get();
}

void Input_SetSpareKeyHoldMs(unsigned ms)
{
    g_remapHoldMs = ms != 0 ? ms : kDefaultRemapHoldMs;
}

void Input_SetOverride(InputService* service)
{
    g_override.store(service);
}
