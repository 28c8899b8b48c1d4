#pragma once
// Remote input as the stream controller calls it: the keyboard and pointer
// commands of a client, replayed on this desktop. The input module installs
// its handlers with PoInput_SetHandlers at start-up; until it does, every
// call does nothing (no event is posted).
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
