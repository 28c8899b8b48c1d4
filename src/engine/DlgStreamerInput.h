#pragma once
// The stream controller's input handlers: keyboard commands with their
// modifier state and composition, pointer commands mapped from the client's
// frame onto the desktop, the reset after authentication and at a session's
// end, and the display wake-up. They post through PoInput and the platform's
// input services.
#include <cstdint>

#include "PoInput.h"

class CDlgStreamer;
class CPoCapture;
class CPoCaptureSource;

// Stores value (0 or 1) in the flag of every client modifier bit that is set
// (0x02 and 0x10 Command, 0x04 Option, 0x01 Shift), and holds or releases
// that modifier's key as its flag changes. Clear bits change nothing.
void sendModifier(int modifiers, signed char value);
// One key-down (down 1) or key-up (down 0): a virtual-key code through the
// key table, else a character through its key in the map. A character
// without such a key is typed once at its key-down (its key-up posts
// nothing); a code without a key posts nothing.
void sendKey(unsigned short key, signed char virtualKey, signed char down);
// Types a character as key-down and key-up of its key in the map, or as a
// Unicode character when it has none.
void sendVirtualKey(unsigned short ch, signed char unused);
// Types one UTF-16 unit; a surrogate pair is typed when its second half
// arrives.
void sendUnicodeKey(unsigned short ch);
// Releases every held modifier, key and button and forgets the input state.
void resetKeyboardModifierAndMouseEvent();
// Wakes the display (screen saver, display power).
void display_wakeup();
// Posts the force-quit shortcut: Command-Option-Escape, here Control-Alt-
// Escape, without changing the modifier flags.
void OSX_SimulateCmdAltEsc();
// 1 when the desktop scrolls the natural way (InputService::NaturalScrolling),
// else 0.
int OSX_GetScrollDirectionNatural();

// Bodies of CDlgStreamer::handleKbdEventDown (1 when it posted a complete
// shortcut: Command-Option-Escape or Command-Tab), handleKbdEventWithChar
// (1; composing is the controller's composing character) and
// handleMouseEvent (0; desktop is the started desktop capture or NULL).
int DlgStreamer_HandleKbdEventDown(const PO_NET_CMD_INPUTKEY* key);
int DlgStreamer_HandleKbdEventWithChar(const PO_NET_CMD_INPUTKEY* key, std::atomic<uint16_t>* composing);
int DlgStreamer_HandleMouseEvent(CPoCapture* desktop, unsigned command, int x, int y);
// The desktop point shown at a point of the screen source's client frame:
// the inverse of the source's fit. False without a source or a picture.
bool DlgStreamer_MapClientPoint(CPoCaptureSource* source, int x, int y, int* desktopX, int* desktopY);
// Posts the pointer action of a command at desktop coordinates.
void DlgStreamer_SendMouseEvent(unsigned command, int x, int y, unsigned unused);

// The handler table of the stream controller's dispatcher and the session
// intake, filled with the functions above.
PO_INPUT_HANDLERS PoInput_Handlers();
