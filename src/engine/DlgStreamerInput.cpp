#include "DlgStreamerInput.h"

#include <X11/keysym.h>

#include "DlgStreamer.h"
#include "Input.h"
#include "PoAgentSettings.h"
#include "PoCaptureFit.h"
#include "PoNetCommand.h"
#include "PoTime.h"

namespace {

constexpr int kShortcutDelayMs = 50;
constexpr uint16_t kVkBackspace = 8;
constexpr uint16_t kVkTab = 9;
constexpr uint16_t kVkEscape = 27;

// The first half of a surrogate pair, until its second half arrives.
std::atomic<uint16_t> g_highSurrogate{0};

// Sends a modifier only when its state changes: two key-downs with Shift give one press, and a
// release of a modifier that is not held gives nothing.
void holdModifier(std::atomic<uint8_t>& flag, signed char value, uint32_t keysym)
{
    uint8_t wanted = value ? 1 : 0;
    if (flag.exchange(wanted) == wanted)
        return;
    if (InputService* in = Input_Get())
        in->Key(keysym, wanted != 0);
}

// The point of a pointer command: the packed coordinates arrive reduced to
// 16 bits, so a small negative value comes as a large one. Wider values
// (SCREEN_COORDINATE_POINTER's) are taken as they are.
int signed16(int v)
{
    // 65531 (0xFFFB) becomes -5 and 400 stays 400, while -5 and 70000 lie outside the 16-bit range
    // and pass unchanged.
    return v >= 0 && v <= 0xFFFF ? static_cast<int16_t>(static_cast<uint16_t>(v)) : v;
}

} // namespace

// Both command bits act on the one flag g_bCmd and the one Control key. Modifiers whose bit is not
// set keep their state, so a release has to name the bits it releases.
void sendModifier(int modifiers, signed char value)
{
    if (modifiers & (PO_INPUT_MOD_COMMAND | PO_INPUT_MOD_COMMAND2))
        holdModifier(g_bCmd, value, XK_Control_L);
    if (modifiers & PO_INPUT_MOD_OPTION)
        holdModifier(g_bAlt, value, XK_Alt_L);
    if (modifiers & PO_INPUT_MOD_SHIFT)
        holdModifier(g_bShift, value, XK_Shift_L);
}

void sendKey(unsigned short key, signed char virtualKey, signed char down)
{
    InputService* in = Input_Get();
    if (!in)
        return;
    if (virtualKey) {
        // A virtual key without a keysym gives 0 and is dropped.
        uint32_t keysym = PoInput_GetMacVKFromWinVK(key);
        if (keysym != 0)
            in->Key(keysym, down == 1);
        return;
    }
    // 0xFFFF means that the layout has no key for the character. It is then typed whole on the
    // press, and its release sends nothing, or it would appear twice.
    uint16_t keycode = PoInput_GetKeycodeForChar(key);
    if (keycode != 0xFFFF)
        in->Keycode(keycode, down == 1);
    else if (down == 1)
        sendUnicodeKey(key);
}

// A full tap, press and release, of the character's key; a character without a keycode is typed
// instead.
void sendVirtualKey(unsigned short ch, signed char)
{
    uint16_t keycode = PoInput_GetKeycodeForChar(ch);
    InputService* in = Input_Get();
    if (keycode == 0xFFFF || !in) {
        sendUnicodeKey(ch);
        return;
    }
    in->Keycode(keycode, true);
    in->Keycode(keycode, false);
}

// Takes one UTF-16 unit per call. A high surrogate is only stored, and the character is typed when
// the low one follows.
void sendUnicodeKey(unsigned short ch)
{
    uint32_t codePoint = ch;
    if (ch >= 0xD800 && ch <= 0xDBFF) {
        g_highSurrogate = ch;
        return;
    }
    if (ch >= 0xDC00 && ch <= 0xDFFF) {
        uint16_t high = g_highSurrogate.exchange(0);
        if (high == 0)
            return;   // half a character
        // 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10 | 0x200) = 0x1F600.
        codePoint = 0x10000 + ((static_cast<uint32_t>(high - 0xD800) << 10) | (ch - 0xDC00));
    } else {
        // An ordinary character drops a waiting first half, so that a later second half cannot
        // pair with it.
        g_highSurrogate = 0;
    }
    if (codePoint == 0)
        return;
    if (InputService* in = Input_Get())
        in->TypeCharacter(codePoint);
}

void resetKeyboardModifierAndMouseEvent()
{
    g_bCmd = 0;
    g_bAlt = 0;
    g_bShift = 0;
    g_highSurrogate = 0;
    InputService* in = Input_Get();
    if (!in) {
        PoInput_MouseReset();
        return;
    }
    // The flags above were cleared without sending releases, so the service is told here to let go
    // of the keys.
    in->ReleaseKeys();
    int x = 0, y = 0;
    in->GetPointer(&x, &y);
    PO_POINT here{static_cast<double>(x), static_cast<double>(y)};
    // Both buttons are released where the pointer already is, so the release does not move it.
    // This comes before the mouse state is reset.
    PoInput_MouseUp(0, here);
    PoInput_MouseUp(1, here);
    PoInput_MouseReset();
}

void display_wakeup()
{
    if (InputService* in = Input_Get())
        in->WakeDisplay();
}

void OSX_SimulateCmdAltEsc()
{
    InputService* in = Input_Get();
    uint32_t escape = PoInput_GetMacVKFromWinVK(kVkEscape);
    if (!in || escape == 0)
        return;
    // Only modifiers not already held are pressed and later released. With Control held by the
    // client, just Alt is added, and Control stays down afterwards.
    bool control = !g_bCmd, alt = !g_bAlt;
    if (control)
        in->Key(XK_Control_L, true);
    if (alt)
        in->Key(XK_Alt_L, true);
    in->Key(escape, true);
    in->Key(escape, false);
    if (alt)
        in->Key(XK_Alt_L, false);
    if (control)
        in->Key(XK_Control_L, false);
}

int OSX_GetScrollDirectionNatural()
{
    InputService* in = Input_Get();
    return in && in->NaturalScrolling() == 1 ? 1 : 0;
}

// Presses a key and leaves it and its modifiers down for the later key-up command. Returns 1 when
// the key has already been completed here, 0 when it is still down.
int DlgStreamer_HandleKbdEventDown(const PO_NET_CMD_INPUTKEY* key)
{
    const unsigned mods = key->modifiers;
    if (mods != 0) {
        if ((mods & PO_INPUT_MOD_COMMAND2) && (mods & PO_INPUT_MOD_OPTION) && key->key == kVkEscape) {
            OSX_SimulateCmdAltEsc();
            return 1;
        }
        sendModifier(static_cast<int>(mods), 1);
    }
    const signed char virtualKey = key->type == 1 ? 1 : 0;
    sendKey(key->key, virtualKey, 1);
    // This shortcut's Tab is released here after a short delay instead of being left down; the
    // modifier stays held.
    if ((mods & PO_INPUT_MOD_COMMAND2) && key->key == kVkTab) {
        PoTime_Delay(kShortcutDelayMs);
        sendKey(key->key, virtualKey, 0);
        return 1;
    }
    return 0;
}

// Handles text input. With modifiers it presses them, taps the key and releases them again;
// without, the type decides how the character under composition is replaced or finished.
int DlgStreamer_HandleKbdEventWithChar(const PO_NET_CMD_INPUTKEY* key, std::atomic<uint16_t>* composing)
{
    const unsigned mods = key->modifiers;
    if (mods != 0) {
        if ((mods & PO_INPUT_MOD_COMMAND2) && (mods & PO_INPUT_MOD_OPTION) && key->key == kVkEscape) {
            OSX_SimulateCmdAltEsc();
        } else {
            sendModifier(static_cast<int>(mods), 1);
            if (key->key != 0)
                sendVirtualKey(key->key, 0);
            sendModifier(static_cast<int>(mods), 0);
        }
        return 1;
    }
    switch (key->type) {
    case 1:
        PoInput_SendVKFromWinVK(key->key);
        *composing = 0;
        break;
    case 2:
        // The composition changed: its previous form is erased first.
        PoInput_SendVKFromWinVK(kVkBackspace);
        *composing = key->key;
        sendUnicodeKey(key->key);
        break;
    case 3: {
        uint16_t current = composing->load();
        // The shown form is replaced only if it differs from the final one. With 0xAC00 shown,
        // 0xAC01 final and a space as key, it is erased, 0xAC01 is typed, then the space; with
        // equal forms only the space is typed.
        if (current != 0 && current != key->finalChar) {
            PoInput_SendVKFromWinVK(kVkBackspace);
            sendUnicodeKey(key->finalChar);
        }
        *composing = 0;
        sendUnicodeKey(key->key);
        break;
    }
    default:
        *composing = key->key;
        // The character is typed and also remembered, so a following type 2 can erase and replace
        // it.
        sendUnicodeKey(key->key);
        break;
    }
    return 1;
}

// Converts a point in the client's picture to desktop coordinates. On false the outputs are not
// set, so callers must test the result before using them.
bool DlgStreamer_MapClientPoint(CPoCaptureSource* source, int x, int y, int* desktopX, int* desktopY)
{
    if (!source)
        return false;
    tagSIZE client{source->m_clientWidth, source->m_clientHeight};
    if (source->m_mutex) {
        // Width and height are read together under the lock, so that a size change cannot mix an
        // old one with a new one.
        PoThread_MutexLock(source->m_mutex);
        client = {source->m_clientWidth, source->m_clientHeight};
        PoThread_MutexUnlock(source->m_mutex);
    }
    __PORECT_TAG screen = source->GetScreenCoordinate();
    __PORECT_TAG grabbed = source->GetCaptureCoordinate();
    // The fit wants the capture rectangle relative to its screen: grabbed at 2020 on a screen that
    // begins at 1920, x is 100.
    __PORECT_TAG capture{grabbed.x - screen.x, grabbed.y - screen.y, grabbed.width, grabbed.height};
    PO_CAPTURE_FIT fit;
    if (!PoCaptureFit_Compute(screen, capture, client.cx, client.cy, &fit))
        return false;
    PoCaptureFit_ClientToDesktop(fit, x, y, desktopX, desktopY);
    return true;
}

int DlgStreamer_HandleMouseEvent(CPoCapture* desktop, unsigned command, int x, int y)
{
    // The wheel carries a delta, not a position, so it skips the mapping and works with a null
    // capture.
    if (command == MOUSE_WHEEL) {
        PoInput_MouseWheel(x, y);
        return 0;
    }
    int dx, dy;
    if (!desktop || !DlgStreamer_MapClientPoint(desktop->m_source, signed16(x), signed16(y), &dx, &dy))
        return 0;
    DlgStreamer_SendMouseEvent(command, dx, dy, 0);
    return 0;
}

// Expects desktop coordinates, already mapped. Button 0 is the left one and 1 the right.
void DlgStreamer_SendMouseEvent(unsigned command, int x, int y, unsigned)
{
    PO_POINT point{static_cast<double>(x), static_cast<double>(y)};
    switch (command) {
    case MOUSE_MOVE:
        PoInput_MouseMove(point);
        break;
    case MOUSE_L_DOWN:
        PoInput_MouseDown(0, point);
        break;
    case MOUSE_R_DOWN:
        PoInput_MouseDown(1, point);
        break;
    case MOUSE_L_UP:
        PoInput_MouseUp(0, point);
        break;
    case MOUSE_R_UP:
        PoInput_MouseUp(1, point);
        break;
    case MOUSE_DBLCLICK:
        PoInput_MouseClickDouble(point);
        break;
    default:
        break;
    }
}

PO_INPUT_HANDLERS PoInput_Handlers()
{
    PO_INPUT_HANDLERS h{};
    h.keyDown = [](CDlgStreamer*, const PO_NET_CMD_INPUTKEY* key) { return DlgStreamer_HandleKbdEventDown(key); };
    // Passes the controller's own composing character, so the composition survives from one key
    // command to the next.
    h.keyChar = [](CDlgStreamer* controller, const PO_NET_CMD_INPUTKEY* key) {
        return DlgStreamer_HandleKbdEventWithChar(key, &controller->m_nComposingChar);
    };
    h.sendKey = [](uint16_t key, int8_t virtualKey, int8_t down) { sendKey(key, virtualKey, down); };
    h.sendModifier = [](int modifiers, int8_t value) { sendModifier(modifiers, value); };
    h.mouseEvent = [](CDlgStreamer* controller, unsigned command, int x, int y) {
        if (command == MOUSE_WHEEL)
            return DlgStreamer_HandleMouseEvent(nullptr, command, x, y);
        // The capture is read under the controller's lock; the events are
        // posted after it, so that their delays hold up no channel change.
        int dx = 0, dy = 0;
        controller->LockChannels();
        CPoCapture* desktop = controller->GetCapture(PO_CHANNEL_DESKTOP);
        // Nothing may return between the lock and the unlock. A missing capture or a failed
        // mapping leaves mapped false, and the event is dropped below.
        bool mapped = desktop && DlgStreamer_MapClientPoint(desktop->m_source, signed16(x), signed16(y), &dx, &dy);
        controller->UnlockChannels();
        if (mapped)
            DlgStreamer_SendMouseEvent(command, dx, dy, 0);
        return 0;
    };
    h.reset = resetKeyboardModifierAndMouseEvent;
    h.scrollDirectionNatural = OSX_GetScrollDirectionNatural;
    h.wakeDisplay = display_wakeup;
    return h;
}
