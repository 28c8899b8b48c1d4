/*
 * Turns an X server's keyboard map into lookup tables and answers which key, with which modifiers,
 * gives a keysym or character. Load fetches the map and fills the tables for one group, together
 * with the keys that hold a modifier and the keycodes without symbols. The two Find methods share
 * find, which asks strokeFor for the cheapest modifier state of each candidate key and keeps the
 * best. The tables describe the map as it was at Load, so a changed map or group needs another
 * Load, which first drops the old one.
 */
#include "XkbKeymap.h"

#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <bit>

XkbKeymap::~XkbKeymap()
{
    Clear();
}

void XkbKeymap::Clear()
{
    if (m_xkb)
        XkbFreeKeyboard(m_xkb, 0, True);
    m_xkb = nullptr;
    m_byKeysym.clear();
    m_byChar.clear();
    m_spare.clear();
    for (unsigned& k : m_modifierKey)
        k = 0;
}

// Group 3 on a key with two groups gives 3 % 2 = 1; a key without groups gives -1.
int XkbKeymap::groupOf(unsigned keycode) const
{
    int groups = XkbKeyNumGroups(m_xkb, keycode);
    if (groups <= 0)
        return -1;
    // Out-of-range groups wrap, as the server does by default.
    return m_group % groups;
}

bool XkbKeymap::Load(::Display* dpy, int group)
{
    Clear();
    m_group = group < 0 ? 0 : group;
    m_xkb = XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
    if (!m_xkb || !m_xkb->map || !m_xkb->map->modmap) {
        Clear();
        return false;
    }
    for (unsigned kc = m_xkb->min_key_code; kc <= m_xkb->max_key_code; kc++) {
        bool any = false;
        int g = groupOf(kc);
        // Looks through the symbols of all groups, so a key that is empty only in the current
        // group does not count as spare.
        int allSyms = XkbKeyNumSyms(m_xkb, kc);
        for (int i = 0; i < allSyms; i++)
            any = any || XkbKeySym(m_xkb, kc, i) != NoSymbol;
        if (!any) {
            m_spare.push_back(kc);
            continue;
        }
        if (g < 0)
            continue;
        int levels = XkbKeyGroupWidth(m_xkb, kc, g);
        for (int level = 0; level < levels; level++) {
            KeySym ks = XkbKeySymEntry(m_xkb, kc, level, g);
            if (ks == NoSymbol)
                continue;
            // A key is listed once for each level that carries the symbol; strokeFor later picks
            // between them by modifier cost.
            m_byKeysym[static_cast<uint32_t>(ks)].push_back({kc, level});
            // Gives 0 for keysyms without a character, such as Shift. Several keysyms can share
            // one character: '1' finds both the number row and the keypad key.
            uint32_t ch = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(ks));
            if (ch != 0)
                m_byChar[ch].push_back({kc, level});
        }
    }
    // Keys that hold a modifier: the first of the modifier map, leaving out
    // locks and group switches, whose press would change more than a level.
    for (unsigned kc = m_xkb->min_key_code; kc <= m_xkb->max_key_code; kc++) {
        unsigned mods = m_xkb->map->modmap[kc];
        if (mods == 0 || XkbKeyNumGroups(m_xkb, kc) == 0)
            continue;
        KeySym ks = XkbKeySymEntry(m_xkb, kc, 0, 0);
        if (ks == XK_Caps_Lock || ks == XK_Shift_Lock || ks == XK_Num_Lock || ks == XK_Mode_switch ||
            ks == XK_ISO_Next_Group || ks == XK_ISO_Level3_Lock || ks == XK_ISO_Level5_Lock)
            continue;
        // The lowest keycode wins for each bit, and one key may serve several bits.
        for (int bit = 0; bit < 8; bit++)
            if ((mods & (1u << bit)) && m_modifierKey[bit] == 0)
                m_modifierKey[bit] = kc;
    }
    return true;
}

// Takes a mask, not an index: 4 reads entry 2. Zero or a mix of several bits matches no entry and
// gives 0.
unsigned XkbKeymap::ModifierKey(unsigned bit) const
{
    for (int i = 0; i < 8; i++)
        if (bit == (1u << i))
            return m_modifierKey[i];
    return 0;
}

unsigned XkbKeymap::ModifiersOf(unsigned keycode) const
{
    if (!m_xkb || keycode < m_xkb->min_key_code || keycode > m_xkb->max_key_code)
        return 0;
    return m_xkb->map->modmap[keycode];
}

// The modifier state to set so that the key gives its symbol of that level:
// a subset of the key type's modifiers that keeps the locked ones (they
// cannot be changed without toggling a lock) and needs the fewest presses.
bool XkbKeymap::strokeFor(const Entry& e, unsigned locked, XkbStroke* out) const
{
    int g = groupOf(e.keycode);
    if (g < 0)
        return false;
    const XkbKeyTypeRec* type = XkbKeyKeyType(m_xkb, e.keycode, g);
    // The low eight bits are the real modifiers, the ones a modifier map can set.
    unsigned typeMask = type->mods.mask & 0xFF;
    unsigned lockedIn = locked & typeMask;
    // A state that the key type does not list gives level 0, as XKB defines it.
    auto levelOf = [type](unsigned state) {
        for (int i = 0; i < type->map_count; i++) {
            const XkbKTMapEntryRec& m = type->map[i];
            if (m.active && m.mods.mask == state)
                return static_cast<int>(m.level);
        }
        return 0;
    };
    bool found = false;
    int best = 0;
    unsigned bestState = 0;
    // Enumerate the subsets of typeMask that contain lockedIn.
    unsigned free = typeMask & ~lockedIn;
    // Counts down through the subsets: for free = 5 it visits 5, 4, 1 and 0. The loop must end
    // after 0, since the next step would wrap back to free.
    for (unsigned sub = free;; sub = (sub - 1) & free) {
        unsigned state = sub | lockedIn;
        // If a type maps Shift (1) alone and Lock (2) alone to level 1, and Lock is locked, the
        // states tried are 3 and 2. State 3 is not listed and gives level 0, so the lower-case
        // letter needs Shift pressed.
        if (levelOf(state) == e.level) {
            bool reachable = true;
            // Each modifier to be pressed needs a key that holds it; locked ones are already in
            // effect and cost nothing.
            for (int bit = 0; bit < 8 && reachable; bit++)
                if ((sub & (1u << bit)) && m_modifierKey[bit] == 0)
                    reachable = false;
            int cost = std::popcount(sub);
            if (reachable && (!found || cost < best)) {
                found = true;
                best = cost;
                bestState = state;
            }
        }
        if (sub == 0)
            break;
    }
    if (!found)
        return false;
    out->keycode = e.keycode;
    out->mods = bestState;
    out->typeMask = typeMask;
    return true;
}

bool XkbKeymap::find(const std::unordered_map<uint32_t, std::vector<Entry>>& table, uint32_t key, unsigned locked,
                     XkbStroke* out) const
{
    if (!m_xkb)
        return false;
    auto it = table.find(key);
    if (it == table.end())
        return false;
    bool found = false;
    int best = 0;
    for (const Entry& e : it->second) {
        XkbStroke s;
        if (!strokeFor(e, locked, &s))
            continue;
        int cost = std::popcount(s.mods & ~locked);
        // On a tie the earlier entry stays, which is the lower keycode because Load adds them in
        // ascending order.
        if (!found || cost < best) {
            found = true;
            best = cost;
            *out = s;
        }
    }
    return found;
}

bool XkbKeymap::FindKeysym(uint32_t keysym, unsigned locked, XkbStroke* out) const
{
    return find(m_byKeysym, keysym, locked, out);
}

bool XkbKeymap::FindCharacter(uint32_t ch, unsigned locked, XkbStroke* out) const
{
    return find(m_byChar, ch, locked, out);
}
