#include <gtest/gtest.h>

#include "PoTextRules.h"

TEST(PoTextRules, CountsUnitsAndBytes)
{
    struct Case {
        const char* text;
        size_t min, max;
        PoTextVerdict verdict;
        size_t maxBytes = PO_TEXT_MAX_BYTES;
    } cases[] = {
        {nullptr, 1, 16, PO_TEXT_EMPTY},
        {"", 1, 16, PO_TEXT_EMPTY},
        {"abcdefghijklmnop", 1, 16, PO_TEXT_OK},       // 16 units
        {"abcdefghijklmnopq", 1, 16, PO_TEXT_TOO_LONG}, // 17 units
        {"abcdefg", 8, 16, PO_TEXT_TOO_SHORT},          // a 7-character code
        {"abcdefgh", 8, 16, PO_TEXT_OK},
        // Six units but 18 bytes: more than the record's 16 bytes.
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 1, 16, PO_TEXT_TOO_LONG},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 1, 16, PO_TEXT_OK},  // 3 units, 9 bytes
        // One emoji: two UTF-16 units.
        {"\xF0\x9F\x98\x80", 3, 16, PO_TEXT_TOO_SHORT},
        // A computer name: 16 units, 17 bytes; only the units count.
        {"Wohnzimmer-B\xC3\xBCro1", 1, 16, PO_TEXT_TOO_LONG},
        {"Wohnzimmer-B\xC3\xBCro1", 1, 16, PO_TEXT_OK, PO_TEXT_ANY_BYTES},
        {"Wohnzimmer-B\xC3\xBCro12", 1, 16, PO_TEXT_TOO_LONG, PO_TEXT_ANY_BYTES},
        {"abcdefghijklmno\xF0\x9F\x98\x80", 1, 16, PO_TEXT_TOO_LONG, PO_TEXT_ANY_BYTES},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PoText_Check(c.text, c.min, c.max, c.maxBytes), c.verdict) << (c.text != nullptr ? c.text : "NULL");
}
