#pragma once
// Remote input as the stream controller calls it: the keyboard and pointer
// commands of a client, replayed on this desktop. The input module installs
// its handlers with PoInput_SetHandlers at start-up; until it does, every
// call does nothing (no event is posted).
#include <atomic>
#include <cstdint>

class CDlgStreamer;

#pragma pack(push, 1)
// KEY_CHAR, KEY_UP and KEY_DOWN payload.
struct PO_NET_CMD_INPUTKEY {
    uint16_t type;       // 1: key is a Windows virtual-key code; else a UTF-16 character
    uint16_t key;
    uint16_t finalChar;  // KEY_CHAR type 3: the finished form of the composed character
    uint16_t modifiers;  // 0x01 Shift, 0x02 and 0x10 Command, 0x04 Option
};
#pragma pack(pop)
static_assert(sizeof(PO_NET_CMD_INPUTKEY) == 8);

struct PO_INPUT_HANDLERS {
    // CDlgStreamer::handleKbdEventDown (KEY_DOWN) and handleKbdEventWithChar
    // (KEY_CHAR).
    int (*keyDown)(CDlgStreamer* controller, const PO_NET_CMD_INPUTKEY* key);
    int (*keyChar)(CDlgStreamer* controller, const PO_NET_CMD_INPUTKEY* key);
    // sendKey(key, virtual-key flag, down) and sendModifier(modifiers, value).
    void (*sendKey)(uint16_t key, int8_t virtualKey, int8_t down);
    void (*sendModifier)(int modifiers, int8_t value);
    // CDlgStreamer::handleMouseEvent(command, x, y): MOUSE_MOVE to
    // MOUSE_DBLCLICK in client frame pixels; MOUSE_WHEEL with x 0 and y the
    // wheel delta.
    int (*mouseEvent)(CDlgStreamer* controller, unsigned command, int x, int y);
    // resetKeyboardModifierAndMouseEvent: releases every key, modifier and
    // button the client holds.
    void (*reset)();
    // OSX_GetScrollDirectionNatural: 1 when natural scrolling is on.
    int (*scrollDirectionNatural)();
    // display_wakeup: wakes a sleeping display.
    void (*wakeDisplay)();
};

void PoInput_SetHandlers(const PO_INPUT_HANDLERS& handlers);
const PO_INPUT_HANDLERS& PoInput_GetHandlers();

// ---- replay on this desktop (the input services of the platform layer) ----

// Client modifier bits of PO_NET_CMD_INPUTKEY.
constexpr uint16_t PO_INPUT_MOD_SHIFT = 0x01;
constexpr uint16_t PO_INPUT_MOD_COMMAND = 0x02;
constexpr uint16_t PO_INPUT_MOD_OPTION = 0x04;
constexpr uint16_t PO_INPUT_MOD_COMMAND2 = 0x10;

// A point in global display coordinates.
struct PO_POINT {
    double x;
    double y;
};

// Pointer event types of postMouseEvent.
enum PO_MOUSE_EVENT : unsigned {
    PO_MOUSE_LEFT_DOWN = 1,
    PO_MOUSE_LEFT_UP = 2,
    PO_MOUSE_RIGHT_DOWN = 3,
    PO_MOUSE_RIGHT_UP = 4,
    PO_MOUSE_MOVED = 5,
    PO_MOUSE_LEFT_DRAGGED = 6,
    PO_MOUSE_RIGHT_DRAGGED = 7,
};

// The modifiers the client holds (Command, Option, Shift; 0 or 1). On this
// desktop Command is the Control key, Option the Alt key; a set flag means
// its key is held.
extern std::atomic<uint8_t> g_bCmd;
extern std::atomic<uint8_t> g_bAlt;
extern std::atomic<uint8_t> g_bShift;
// The buttons the client holds: left, right.
extern std::atomic<uint8_t> g_bMouse1Clicked;
extern std::atomic<uint8_t> g_bMouse2Clicked;

// The key (an X keysym) of a Windows virtual-key code; 0 when it has none.
// Letters and digits are their own keys; a code without a key is never
// typed as another one.
uint32_t PoInput_GetMacVKFromWinVK(uint16_t vk);
// The keycode that types the UTF-16 unit with no modifier in the current
// keyboard map, or 0xFFFF.
uint16_t PoInput_GetKeycodeForChar(uint16_t ch);
// Presses and, 50 ms later, releases the key of a virtual-key code: 0, or
// -1 when the code has no key (nothing is posted).
int PoInput_SendVKFromWinVK(uint16_t vk);

// Pointer actions at a point; button 0 is the left, 1 the right one.
void PoInput_MouseMove(PO_POINT point);
void PoInput_MouseDown(int button, PO_POINT point);
void PoInput_MouseUp(int button, PO_POINT point);
// Two clicks of the left button, as applications count a double click.
void PoInput_MouseClickDouble(PO_POINT point);
// The wheel: delta in the client's pixels, natural scrolling applied; the
// desktop scrolls one wheel click per PO_INPUT_WHEEL_PIXELS, the rest is
// kept for the next turn in the same direction.
constexpr int PO_INPUT_WHEEL_PIXELS = 40;
void PoInput_MouseWheel(int horizontal, int delta);
// Forgets the held buttons and the wheel's rest.
void PoInput_MouseReset();
// The common poster of pointer events (PO_MOUSE_EVENT types).
void postMouseEvent(unsigned button, unsigned type, PO_POINT point);
