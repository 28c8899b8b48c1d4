#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The monitor name descriptor (tag 0xFC) of an EDID base block, trimmed of
// its line feed and padding, as UTF-8; empty when the block has none or is
// not an EDID block.
std::string DisplayEdid_ProductName(const uint8_t* edid, size_t length);

// ISO 8859-1 text (X atom names) as UTF-8.
std::string DisplayEdid_Latin1ToUtf8(const char* text);
