#include "PoTextRules.h"

#include <cstring>

PoTextVerdict PoText_Check(const char* utf8, size_t minUnits, size_t maxUnits, size_t maxBytes)
{
    if (utf8 == nullptr || utf8[0] == 0)
        return PO_TEXT_EMPTY;
    size_t bytes = strlen(utf8);
    size_t units = 0;
    for (size_t i = 0; i < bytes; i++) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if ((c & 0xC0) == 0x80)
            continue;
        units += c >= 0xF0 ? 2 : 1;
    }
    if (units < minUnits)
        return PO_TEXT_TOO_SHORT;
    if (units > maxUnits || bytes > maxBytes)
        return PO_TEXT_TOO_LONG;
    return PO_TEXT_OK;
}
