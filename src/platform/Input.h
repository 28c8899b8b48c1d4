#pragma once
#include <cstdint>

// Synthetic input on the desktop being served: pointer, buttons, wheel,
// keys and text, as if a second keyboard and mouse were attached.
// Coordinates are global desktop coordinates (the top-left corner of the
// desktop is 0, 0). Keys are named by X keysyms, characters by their Unicode
// code point. Results are 0, or -1 when nothing could be posted.

enum InputButton : int {
    INPUT_BUTTON_LEFT = 0,
    INPUT_BUTTON_RIGHT = 1,
};

class InputService {
public:
    virtual ~InputService() = default;

    virtual int MovePointer(int x, int y) = 0;
    virtual int GetPointer(int* x, int* y) = 0;
    // Presses or releases a button where the pointer is.
    virtual int Button(int button, bool down) = 0;
    // Scrolls by whole wheel clicks: vertical > 0 up, < 0 down; horizontal
    // > 0 left, < 0 right.
    virtual int Wheel(int vertical, int horizontal) = 0;

    // Presses or releases the key of a keysym, whatever modifiers are held.
    // A keysym that no key of the map carries is put on a spare key while
    // it is held.
    virtual int Key(uint32_t keysym, bool down) = 0;
    // The keycode of a key that types the character with no modifier in
    // effect beyond the locked ones; 0 when the map has none.
    virtual unsigned KeycodeForCharacter(uint32_t ch) = 0;
    virtual int Keycode(unsigned keycode, bool down) = 0;
    // Types one character (press and release): its key in the current map
    // with the modifiers its level needs (held ones that would change the
    // level are lifted meanwhile), or else a spare key given that character
    // for the moment. A line feed types Return; other control characters
    // than backspace, tab, return and escape are refused.
    virtual int TypeCharacter(uint32_t ch) = 0;
    // Releases every key that synthetic input holds, and puts back every
    // spare key this connection has given a character.
    virtual int ReleaseKeys() = 0;
    // Ends a running screen saver and powers a display in standby on.
    virtual void WakeDisplay() = 0;
    // 1 when the desktop scrolls the natural way (content follows the
    // fingers): some enabled pointer device has libinput's "libinput Natural
    // Scrolling Enabled" on. Else 0, also for servers without such devices.
    virtual int NaturalScrolling() = 0;
};

// The input service of the calling thread: a connection of its own to the
// display server that the display services use (Display_SetServerName),
// opened on first use and closed when the thread ends. NULL when no display
// server can be reached or it cannot take synthetic input.
InputService* Input_Get();

// How long a spare key keeps the character it was given after its last use
// (0: the default, 5 s). It is given back at a later call after that, when
// the keys are released, or when the connection closes.
void Input_SetSpareKeyHoldMs(unsigned ms);

// Tests: every thread gets this object instead of its own connection (NULL
// restores the real backend). The caller keeps it alive while installed.
void Input_SetOverride(InputService* service);
