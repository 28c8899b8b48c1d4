// Remote input: virtual keys, characters and pointer actions replayed on the
// desktop being served through the platform's input services.
#include "PoInput.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <cstdlib>

#include "DlgStreamer.h"
#include "DlgStreamerInput.h"
#include "Input.h"
#include "PoAgentApp.h"
#include "PoTime.h"

std::atomic<uint8_t> g_bCmd{0};
std::atomic<uint8_t> g_bAlt{0};
std::atomic<uint8_t> g_bShift{0};
std::atomic<uint8_t> g_bMouse1Clicked{0};
std::atomic<uint8_t> g_bMouse2Clicked{0};

namespace {

constexpr int kPressDelayMs = 50;

// Client pixels of the wheel not yet scrolled, per axis (vertical,
// horizontal), with the sign of their direction.
std::atomic<int> g_wheelRest[2] = {0, 0};

struct VkRange {
    uint16_t first, last;
    uint32_t keysym;   // of the first; the range counts up
};

// Windows virtual-key codes and their keys. A code not listed has no key.
constexpr VkRange kVkTable[] = {
    {8, 8, XK_BackSpace},
    {9, 9, XK_Tab},
    {12, 12, XK_Clear},
    {13, 13, XK_Return},
    {16, 16, XK_Shift_L},
    {17, 17, XK_Control_L},
    {18, 18, XK_Alt_L},
    {19, 19, XK_Pause},
    {20, 20, XK_Caps_Lock},
    {21, 21, XK_Hangul},
    {27, 27, XK_Escape},
    {32, 32, XK_space},
    {33, 33, XK_Prior},
    {34, 34, XK_Next},
    {35, 35, XK_End},
    {36, 36, XK_Home},
    {37, 37, XK_Left},
    {38, 38, XK_Up},
    {39, 39, XK_Right},
    {40, 40, XK_Down},
    {42, 42, XK_Print},
    {43, 43, XK_Execute},
    {44, 44, XK_Print},
    {45, 45, XK_Insert},
    {46, 46, XK_Delete},
    {47, 47, XK_Help},
    {48, 57, XK_0},
    {65, 90, XK_a},
    {91, 91, XK_Super_L},
    {92, 92, XK_Super_R},
    {96, 105, XK_KP_0},
    {106, 106, XK_KP_Multiply},
    {107, 107, XK_KP_Add},
    {109, 109, XK_KP_Subtract},
    {110, 110, XK_KP_Decimal},
    {111, 111, XK_KP_Divide},
    {112, 135, XK_F1},
    {145, 145, XK_Scroll_Lock},
    {160, 160, XK_Shift_L},
    {161, 161, XK_Shift_R},
    {162, 162, XK_Control_L},
    {163, 163, XK_Control_R},
    {164, 164, XK_Alt_L},
    {165, 165, XK_Alt_R},
    {173, 173, XF86XK_AudioMute},
    {174, 174, XF86XK_AudioLowerVolume},
    {175, 175, XF86XK_AudioRaiseVolume},
    // The punctuation keys of a US keyboard.
    {186, 186, XK_semicolon},
    {187, 187, XK_equal},
    {188, 188, XK_comma},
    {189, 189, XK_minus},
    {190, 190, XK_period},
    {191, 191, XK_slash},
    {192, 192, XK_grave},
    {219, 219, XK_bracketleft},
    {220, 220, XK_backslash},
    {221, 221, XK_bracketright},
    {222, 222, XK_apostrophe},
};

void moveTo(InputService* in, PO_POINT point)
{
    in->MovePointer(static_cast<int>(point.x), static_cast<int>(point.y));
}

// Whole clicks for delta more pixels in one direction: a click as soon as a
// turn starts, then one per PO_INPUT_WHEEL_PIXELS.
int wheelClicks(std::atomic<int>& rest, int delta)
{
    if (delta == 0)
        return 0;
    int before = rest.load();
    if ((before < 0) != (delta < 0))
        before = 0;   // a new direction starts afresh
    long long magnitude = std::llabs(static_cast<long long>(before));
    long long added = std::llabs(static_cast<long long>(delta));
    long long after = magnitude + added;
    long long clicks = (after + PO_INPUT_WHEEL_PIXELS - 1) / PO_INPUT_WHEEL_PIXELS -
                       (magnitude + PO_INPUT_WHEEL_PIXELS - 1) / PO_INPUT_WHEEL_PIXELS;
    // Keep only the part within the current click.
    long long within = (after - 1) % PO_INPUT_WHEEL_PIXELS + 1;
    rest = static_cast<int>(delta < 0 ? -within : within);
    if (clicks > 1000)
        clicks = 1000;
    return static_cast<int>(delta < 0 ? -clicks : clicks);
}

} // namespace

uint32_t PoInput_GetMacVKFromWinVK(uint16_t vk)
{
    for (const VkRange& r : kVkTable)
        if (vk >= r.first && vk <= r.last)
            return r.keysym + (vk - r.first);
    return 0;
}

uint16_t PoInput_GetKeycodeForChar(uint16_t ch)
{
    // A surrogate is half a character; it has no key of its own.
    if (ch == 0 || (ch >= 0xD800 && ch <= 0xDFFF))
        return 0xFFFF;
    InputService* in = Input_Get();
    unsigned keycode = in ? in->KeycodeForCharacter(ch) : 0;
    return keycode != 0 ? static_cast<uint16_t>(keycode) : 0xFFFF;
}

int PoInput_SendVKFromWinVK(uint16_t vk)
{
    uint32_t keysym = PoInput_GetMacVKFromWinVK(vk);
    InputService* in = Input_Get();
    if (keysym == 0 || !in)
        return -1;
    in->Key(keysym, true);
    PoTime_Delay(kPressDelayMs);
    in->Key(keysym, false);
    return 0;
}

void postMouseEvent(unsigned, unsigned type, PO_POINT point)
{
    if (g_bDisplaySleep)
        display_wakeup();
    InputService* in = Input_Get();
    if (!in)
        return;
    // Held modifier keys come with the event by themselves; a move with a
    // button held is a drag.
    moveTo(in, point);
    switch (type) {
    case PO_MOUSE_LEFT_DOWN:
        in->Button(INPUT_BUTTON_LEFT, true);
        break;
    case PO_MOUSE_LEFT_UP:
        in->Button(INPUT_BUTTON_LEFT, false);
        break;
    case PO_MOUSE_RIGHT_DOWN:
        in->Button(INPUT_BUTTON_RIGHT, true);
        break;
    case PO_MOUSE_RIGHT_UP:
        in->Button(INPUT_BUTTON_RIGHT, false);
        break;
    default:
        break;
    }
}

void PoInput_MouseMove(PO_POINT point)
{
    if (g_bMouse1Clicked)
        postMouseEvent(0, PO_MOUSE_LEFT_DRAGGED, point);
    else if (g_bMouse2Clicked)
        postMouseEvent(1, PO_MOUSE_RIGHT_DRAGGED, point);
    else
        postMouseEvent(0, PO_MOUSE_MOVED, point);
}

// A second press soon after the first is how applications here see a double
// click: it needs nothing else, and its release comes with the client's
// button-up, so a double click can still drag.
void PoInput_MouseDown(int button, PO_POINT point)
{
    PoTime_Delay(kPressDelayMs);
    if (button == 1) {
        g_bMouse2Clicked = 1;
        postMouseEvent(1, PO_MOUSE_RIGHT_DOWN, point);
    } else {
        g_bMouse1Clicked = 1;
        postMouseEvent(0, PO_MOUSE_LEFT_DOWN, point);
    }
}

void PoInput_MouseUp(int button, PO_POINT point)
{
    if (button == 1) {
        g_bMouse2Clicked = 0;
        postMouseEvent(1, PO_MOUSE_RIGHT_UP, point);
    } else {
        g_bMouse1Clicked = 0;
        postMouseEvent(0, PO_MOUSE_LEFT_UP, point);
    }
}

void PoInput_MouseClickDouble(PO_POINT point)
{
    InputService* in = Input_Get();
    if (!in)
        return;
    moveTo(in, point);
    for (int i = 0; i < 2; i++) {
        in->Button(INPUT_BUTTON_LEFT, true);
        in->Button(INPUT_BUTTON_LEFT, false);
    }
}

void PoInput_MouseWheel(int horizontal, int delta)
{
    if (g_bDisplaySleep)
        display_wakeup();
    // Scrolling up (content down) is positive for the desktop; the client's
    // delta means that only with natural scrolling.
    int vertical = 0, sideways = 0;
    if (horizontal == 0)
        vertical = wheelClicks(g_wheelRest[0], g_bScrollDirectionNatural == 1 ? delta : -delta);
    else
        sideways = wheelClicks(g_wheelRest[1], -delta);
    InputService* in = Input_Get();
    if (in && (vertical != 0 || sideways != 0))
        in->Wheel(vertical, sideways);
}

void PoInput_MouseReset()
{
    g_bMouse1Clicked = 0;
    g_bMouse2Clicked = 0;
    g_wheelRest[0] = 0;
    g_wheelRest[1] = 0;
}
