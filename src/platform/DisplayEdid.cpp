/*
 * Extracts a monitor's name from raw EDID bytes and recodes Latin-1 text as UTF-8. Neither
 * conversion keeps state, and input that cannot be used gives an empty string instead of an error.
 */
#include "DisplayEdid.h"

#include <cstring>

namespace {

const uint8_t kEdidHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
const size_t kBlockLength = 128;
// The 18-byte descriptors fill bytes 54 to 125, so the single length check against 128 covers
// every read below.
const size_t kDescriptorOffsets[4] = {54, 72, 90, 108};
const uint8_t kNameTag = 0xFC;

void appendLatin1(std::string& out, unsigned char c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else {
        // Two bytes hold the upper half: 0xE9 becomes 0xC3 0xA9.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

} // namespace

std::string DisplayEdid_ProductName(const uint8_t* edid, size_t length)
{
    if (!edid || length < kBlockLength || memcmp(edid, kEdidHeader, sizeof kEdidHeader) != 0)
        return {};
    for (size_t offset : kDescriptorOffsets) {
        const uint8_t* d = edid + offset;
        // A display descriptor starts with a zero pixel clock.
        if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != kNameTag)
            continue;
        std::string name;
        for (int i = 5; i < 18; i++) {
            uint8_t c = d[i];
            if (c == 0x0A || c == 0)
                break;
            // The descriptor text is printable ASCII; anything else is dropped.
            if (c >= 0x20 && c < 0x7F)
                name.push_back(static_cast<char>(c));
        }
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        // A blank name does not end the search; a later descriptor may still hold one.
        if (!name.empty())
            return name;
    }
    return {};
}

std::string DisplayEdid_Latin1ToUtf8(const char* text)
{
    std::string out;
    if (!text)
        return out;
    // Read as unsigned, since a negative char would take the ASCII branch.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++)
        appendLatin1(out, *p);
    return out;
}
