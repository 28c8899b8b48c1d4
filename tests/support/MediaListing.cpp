#include "MediaListing.h"

#include <dirent.h>
#include <iconv.h>

namespace {

// Low byte first, and bits above the lower 16 are dropped: 0x1234 is appended as 34 12.
void u16(std::vector<uint8_t>* b, uint32_t v)
{
    b->push_back(uint8_t(v));
    b->push_back(uint8_t(v >> 8));
}

} // namespace

std::vector<uint16_t> Support_Utf16(const std::string& utf8)
{
    std::vector<uint16_t> out;
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    if (cd == iconv_t(-1))
        return out;
    std::string in = utf8;
    // A UTF-8 byte needs at most two UTF-16 bytes, so the result fits; the extra 4 keep the buffer
    // non-empty for an empty string.
    std::vector<char> buffer(in.size() * 4 + 4);
    char* src = in.data();
    size_t srcLeft = in.size();
    char* dst = buffer.data();
    size_t dstLeft = buffer.size();
    // Text that is not valid UTF-8 makes iconv fail, and the result is then an empty vector.
    if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != size_t(-1)) {
        size_t bytes = buffer.size() - dstLeft;
        for (size_t i = 0; i + 1 < bytes; i += 2)
            out.push_back(uint16_t(uint8_t(buffer[i]) | uint8_t(buffer[i + 1]) << 8));
    }
    iconv_close(cd);
    return out;
}

std::vector<std::string> Support_DirListNames(const std::vector<uint8_t>& reply)
{
    std::vector<std::string> names;
    iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
    if (cd == iconv_t(-1))
        return names;
    for (size_t at = 8; at + 28 <= reply.size();) {
        const size_t units = size_t(reply[at + 2] | reply[at + 3] << 8);
        if (units == 0 || at + 28 + 2 * units > reply.size())
            break;
        std::string in(reinterpret_cast<const char*>(&reply[at + 26]), 2 * (units - 1));
        std::vector<char> buffer(in.size() * 2 + 4);
        char* src = in.data();
        size_t srcLeft = in.size();
        char* dst = buffer.data();
        size_t dstLeft = buffer.size();
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != size_t(-1))
            names.emplace_back(buffer.data(), buffer.size() - dstLeft);
        at += 28 + 2 * units;
    }
    iconv_close(cd);
    return names;
}

std::vector<uint8_t> Support_RootListReply(const std::vector<std::string>& folders)
{
    std::vector<uint8_t> entries;
    for (const std::string& folder : folders) {
        std::vector<uint16_t> path = Support_Utf16(folder);
        u16(&entries, 0);
        u16(&entries, uint32_t(path.size() + 2));
        for (uint16_t unit : path)
            u16(&entries, unit);
        u16(&entries, 0);
        u16(&entries, 0);
        u16(&entries, 0);
    }
    std::vector<uint8_t> reply;
    u16(&reply, 0);
    u16(&reply, uint32_t(folders.size()));
    u16(&reply, uint32_t(entries.size()));
    reply.insert(reply.end(), entries.begin(), entries.end());
    return reply;
}

std::vector<uint8_t> Support_DirListReply(uint16_t tag, uint16_t folder, const std::string& dir,
                                          const std::vector<SupportDirItem>& items)
{
    std::vector<uint8_t> list;
    size_t lastNext = 0;
    int count = 0;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        const SupportDirItem* item = nullptr;
        for (const SupportDirItem& i : items)
            if (i.name == e->d_name)
                item = &i;
        if (!item)
            continue;
        std::vector<uint16_t> name = Support_Utf16(item->name);
        const size_t start = list.size();
        u16(&list, item->folder ? 1 : 0);
        u16(&list, uint32_t(name.size() + 1));
        u16(&list, item->position);
        u16(&list, item->length);
        for (int i = 0; i < 8; ++i)
            list.push_back(uint8_t(item->size >> (8 * i)));
        lastNext = list.size();
        // An entry takes 30 bytes besides its name, so this is the offset in the list where the
        // next entry starts: a 2-unit name at start 0 gives 34.
        u16(&list, uint32_t(start + 30 + 2 * name.size()));
        list.insert(list.end(), 8, 0);
        for (uint16_t unit : name)
            u16(&list, unit);
        u16(&list, 0);
        u16(&list, 0);
        ++count;
    }
    if (d)
        closedir(d);
    // The last entry has no follower, so its offset is cleared. With no entries the list is empty
    // and there is nothing to index.
    if (count) {
        list[lastNext] = 0;
        list[lastNext + 1] = 0;
    }
    std::vector<uint8_t> reply;
    u16(&reply, tag);
    u16(&reply, folder);
    u16(&reply, uint32_t(list.size()));
    u16(&reply, uint32_t(count));
    reply.insert(reply.end(), list.begin(), list.end());
    return reply;
}
