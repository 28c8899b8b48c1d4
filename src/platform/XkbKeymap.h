#pragma once
// The keyboard map of an X server as the input backend needs it: which key
// (and which modifiers) types a character or a keysym in the current group,
// which keys set a modifier, and which keycodes carry no symbol at all.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

// A key and the real modifiers that must be in effect for it to give the
// wanted symbol. Modifiers of typeMask not in mods must not be in effect.
struct XkbStroke {
    unsigned keycode = 0;
    unsigned mods = 0;
    unsigned typeMask = 0;
};

class XkbKeymap {
public:
    XkbKeymap() = default;
    ~XkbKeymap();
    XkbKeymap(const XkbKeymap&) = delete;
    XkbKeymap& operator=(const XkbKeymap&) = delete;

    // Reads the key types, symbols and modifier map for the given group.
    bool Load(::Display* dpy, int group);
    void Clear();
    bool Loaded() const { return m_xkb != nullptr; }
    int Group() const { return m_group; }

    // The cheapest key for the keysym or character (fewest modifiers to
    // press), given the modifiers that are locked. False when the map has no
    // key for it whose modifiers can be reached.
    bool FindKeysym(uint32_t keysym, unsigned locked, XkbStroke* out) const;
    bool FindCharacter(uint32_t ch, unsigned locked, XkbStroke* out) const;

    // Keycodes without any symbol, in ascending order.
    const std::vector<unsigned>& SpareKeycodes() const { return m_spare; }
    // A key that sets the real modifier bit when held (not a lock key and
    // not a group switch); 0 when none.
    unsigned ModifierKey(unsigned bit) const;
    // The real modifiers the key sets (its modifier map entry).
    unsigned ModifiersOf(unsigned keycode) const;

private:
    struct Entry {
        unsigned keycode;
        int level;
    };
    bool strokeFor(const Entry& e, unsigned locked, XkbStroke* out) const;
    bool find(const std::unordered_map<uint32_t, std::vector<Entry>>& table, uint32_t key, unsigned locked,
              XkbStroke* out) const;
    int groupOf(unsigned keycode) const;

    XkbDescPtr m_xkb = nullptr;
    int m_group = 0;
    std::unordered_map<uint32_t, std::vector<Entry>> m_byKeysym;
    std::unordered_map<uint32_t, std::vector<Entry>> m_byChar;
    std::vector<unsigned> m_spare;
    unsigned m_modifierKey[8] = {};
};
