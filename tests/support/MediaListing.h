#pragma once
// The media library's replies as a client must receive them, built from what
// the test put on disk (independently of the server's code): UTF-16 through
// iconv, the items in the order the file system lists them.
#include <cstdint>
#include <string>
#include <vector>

std::vector<uint16_t> Support_Utf16(const std::string& utf8);

// ROOTLIST_REPLY for these folders (UTF-8 paths).
std::vector<uint8_t> Support_RootListReply(const std::vector<std::string>& folders);

struct SupportDirItem {
    std::string name;
    bool folder = false;
    uint16_t position = 0;
    uint16_t length = 0;
    uint64_t size = 0;
};
// DIR_LIST_REPLY listing `items` of folder `dir` in its directory order
// (names of the folder that are not among the items are left out).
std::vector<uint8_t> Support_DirListReply(uint16_t tag, uint16_t folder, const std::string& dir,
                                          const std::vector<SupportDirItem>& items);
// The names of the records of a DIR_LIST_REPLY (head and list), walked by
// their name lengths, in UTF-8.
std::vector<std::string> Support_DirListNames(const std::vector<uint8_t>& reply);
