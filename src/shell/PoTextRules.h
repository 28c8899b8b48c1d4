#pragma once
#include <cstddef>

// The rule for computer names, security codes and hub accounts: the text is
// counted in UTF-16 units (at least minUnits, at most maxUnits) and may take
// at most maxBytes as UTF-8. Security codes and hub accounts live in 16-byte
// fields of the records and the hub; a computer name travels as 16 UTF-16
// units and has no byte limit.

constexpr size_t PO_TEXT_MAX_BYTES = 16;
constexpr size_t PO_TEXT_ANY_BYTES = static_cast<size_t>(-1);

enum PoTextVerdict {
    PO_TEXT_OK,
    PO_TEXT_EMPTY,
    PO_TEXT_TOO_SHORT,
    PO_TEXT_TOO_LONG,
};

// utf8 may be NULL (empty).
PoTextVerdict PoText_Check(const char* utf8, size_t minUnits, size_t maxUnits, size_t maxBytes = PO_TEXT_MAX_BYTES);
