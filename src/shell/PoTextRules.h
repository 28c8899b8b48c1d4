#pragma once
#include <cstddef>

// The rule for computer names, security codes and hub accounts: the text is
// counted in UTF-16 units (at least minUnits, at most maxUnits) and may take
// at most 16 bytes as UTF-8, the room the records and the hub keep for it.

constexpr size_t PO_TEXT_MAX_BYTES = 16;

enum PoTextVerdict {
    PO_TEXT_OK,
    PO_TEXT_EMPTY,
    PO_TEXT_TOO_SHORT,
    PO_TEXT_TOO_LONG,
};

// utf8 may be NULL (empty).
PoTextVerdict PoText_Check(const char* utf8, size_t minUnits, size_t maxUnits);
