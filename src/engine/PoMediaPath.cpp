#include "PoMediaPath.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "PoConf.h"
#include "UserFiles.h"

namespace {

const char* const kNamesKey = "MultimediaFoldersName";
const char* const kLengthsKey = "MultimediaFoldersNameLength";
const char* const kMediaInfoKey = "MediaInfo";

// The media-folder list's lock guards both.
std::mutex g_folderLock;
std::vector<std::string> g_folders;
// Kept apart from g_folders being empty, so a table deliberately set to no folders is not loaded
// again.
bool g_loaded = false;
// One read-modify-write of "MediaInfo" at a time.
std::mutex g_mediaInfoLock;

bool isSeparator(uint16_t unit)
{
    return unit == '\\' || unit == '/';
}

// Expects a code point up to 0x10FFFF that is not a surrogate; the caller sees to that. 0xE9
// becomes 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void appendUtf8(std::string* out, uint32_t cp)
{
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// UTF-16 to UTF-8; false for a NUL or an unpaired surrogate.
bool utf16ToUtf8(const uint16_t* units, size_t count, std::string* out)
{
    // After a false return, out holds whatever was converted before the bad unit.
    out->clear();
    for (size_t i = 0; i < count; ++i) {
        uint32_t u = units[i];
        if (u == 0)
            return false;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= count || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
                return false;
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra increment skips
            // the second half of the pair.
            u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
        appendUtf8(out, u);
    }
    return true;
}

// UTF-8 to UTF-16 units; invalid sequences become U+FFFD.
std::vector<uint16_t> utf8ToUtf16(const std::string& text)
{
    std::vector<uint16_t> units;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        // The number of continuation bytes the lead byte announces, or -1 for a byte that cannot
        // start a sequence, such as a stray continuation byte.
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        uint32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        // The whole sequence must lie within the text, so one cut off at the end counts as
        // invalid.
        bool ok = extra >= 0 && i + size_t(extra) < n;
        for (int k = 1; ok && k <= extra; ++k) {
            if ((p[i + size_t(k)] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (p[i + size_t(k)] & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // The minimum rejects overlong forms, such as C0 80 for 0. The test of ok has to stay
        // first: with extra at -1, kMin must not be indexed.
        if (!ok || cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            units.push_back(0xFFFD);
            // Moves on by one byte only, so a valid character right after a broken lead byte is
            // still found. C0 80 therefore yields two U+FFFD.
            ++i;
            continue;
        }
        i += size_t(extra) + 1;
        if (cp >= 0x10000) {
            // Leaves at most 0xFFFFF, which is 20 bits: the upper 10 go into the high surrogate
            // and the lower 10 into the low one.
            cp -= 0x10000;
            units.push_back(static_cast<uint16_t>(0xD800 | (cp >> 10)));
            units.push_back(static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            units.push_back(static_cast<uint16_t>(cp));
        }
    }
    return units;
}

// A stored name cut to `limit` UTF-16 units (a surrogate pair is not split).
std::string cutToUnits(const std::string& name, size_t limit)
{
    std::vector<uint16_t> units = utf8ToUtf16(name);
    if (units.size() <= limit)
        return name;
    units.resize(limit);
    // A high surrogate in last place has lost its partner to the cut, so the result can be one
    // unit shorter than the limit.
    if (!units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF)
        units.pop_back();
    std::string out;
    utf16ToUtf8(units.data(), units.size(), &out);
    return out;
}

std::string trimQuotes(std::string value)
{
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return value;
}

// XDG_VIDEOS_DIR from user-dirs.dirs ("$HOME/..." or an absolute path), else
// ~/Videos.
std::string videosFolder()
{
    const char* home = getenv("HOME");
    // A HOME that is not absolute is treated as missing.
    std::string homeDir = home && home[0] == '/' ? home : "";
    std::string dirs;
    std::string config = UserFiles_ConfigDir();
    if (!config.empty() && UserFiles_Read(config + "/user-dirs.dirs", &dirs, 65536) == 0) {
        size_t pos = 0;
        while (pos < dirs.size()) {
            size_t end = dirs.find('\n', pos);
            std::string line = dirs.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? dirs.size() : end + 1;
            const std::string key = "XDG_VIDEOS_DIR=";
            // The key must start the line, so commented or indented lines are passed over.
            if (line.compare(0, key.size(), key) != 0)
                continue;
            std::string value = trimQuotes(line.substr(key.size()));
            // Drops only "$HOME" and keeps the slash: "$HOME/Films" becomes the home folder
            // followed by "/Films". A value that fits neither form does not end the search; later
            // lines are still tried.
            if (value.compare(0, 6, "$HOME/") == 0 && !homeDir.empty())
                return homeDir + value.substr(5);
            if (!value.empty() && value[0] == '/')
                return value;
        }
    }
    // Empty when there is no usable home folder; defaultsLocked then adds nothing.
    return homeDir.empty() ? std::string() : homeDir + "/Videos";
}

void loadLocked()
{
    std::vector<std::string> names, lengths;
    PoConf_ReadStringArray(kNamesKey, &names);
    PoConf_ReadStringArray(kLengthsKey, &lengths);
    // The two arrays belong together by index, so entries without a partner in the other one are
    // ignored.
    size_t count = std::min({names.size(), lengths.size(), size_t(PO_MEDIA_FOLDER_MAX)});
    g_folders.clear();
    for (size_t i = 0; i < count; ++i) {
        char* end = nullptr;
        long length = strtol(lengths[i].c_str(), &end, 10);
        // An unreadable or negative length cuts the name to nothing, but the entry stays, so the
        // indexes of later folders do not shift. An empty folder has no canonical form and
        // resolves to nothing.
        if (end == lengths[i].c_str() || length < 0)
            length = 0;
        g_folders.push_back(cutToUnits(names[i], size_t(std::min(length, long(INT_MAX)))));
    }
    g_loaded = true;
}

void defaultsLocked()
{
    if (!g_folders.empty())
        return;
    std::string folder = videosFolder();
    if (!folder.empty())
        g_folders.push_back(folder);
}

void ensureLoadedLocked()
{
    if (!g_loaded) {
        loadLocked();
        defaultsLocked();
    }
}

// Returns a copy, so the caller can work with the folder after the lock is released. An index
// outside the table gives an empty string.
std::string folderAt(int index)
{
    std::lock_guard<std::mutex> lock(g_folderLock);
    ensureLoadedLocked();
    if (index < 0 || size_t(index) >= g_folders.size())
        return {};
    return g_folders[size_t(index)];
}

bool copyOut(const std::string& path, char* out, size_t size)
{
    // Counts the terminator and refuses a path that does not fit, since a shortened path could
    // name something else.
    if (!out || path.size() + 1 > size)
        return false;
    memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

// The canonical form of an existing path, or empty.
std::string canonical(const std::string& path)
{
    if (path.empty() || path.size() >= PATH_MAX)
        return {};
    char resolved[PATH_MAX];
    // realpath resolves links, "." and "..", and fails when a component does not exist, so a path
    // to a missing file comes back empty.
    if (!realpath(path.c_str(), resolved))
        return {};
    return resolved;
}

bool isName(const std::string& component)
{
    return !component.empty() && component != "." && component != ".." &&
           component.find('/') == std::string::npos;
}

// The client's subpath as components; false when it is refused.
bool splitSubpath(const uint16_t* subpath, int units, std::vector<std::string>* parts)
{
    // Trailing zero units are the terminator; a zero before other text is not.
    size_t count = size_t(units);
    while (count > 0 && subpath[count - 1] == 0)
        --count;
    size_t i = count > 0 && isSeparator(subpath[0]) ? 1 : 0;
    size_t bytes = 0;
    while (i < count) {
        size_t end = i;
        while (end < count && !isSeparator(subpath[end]))
            ++end;
        std::string component;
        if (!utf16ToUtf8(subpath + i, end - i, &component) || !isName(component))
            return false;
        // A separator at the very end leaves an empty last component.
        if (end + 1 == count)
            return false;
        bytes += component.size() + 1;
        if (bytes >= size_t(PO_MEDIA_PATH_MAX))
            return false;
        parts->push_back(std::move(component));
        i = end + 1;
    }
    return true;
}

// A whole path's components; false for a relative one. Strict: an empty,
// "." or ".." component refuses it; otherwise those are skipped (a folder
// as the user stored it), and ".." still refuses.
bool splitPath(const std::string& path, bool strict, std::vector<std::string>* parts)
{
    if (path.empty() || path[0] != '/')
        return false;
    for (size_t i = 1; i <= path.size();) {
        size_t end = std::min(path.find('/', i), path.size());
        std::string component = path.substr(i, end - i);
        i = end + 1;
        if (isName(component))
            parts->push_back(std::move(component));
        else if (strict || component == "..")
            return false;
    }
    return true;
}

std::atomic<bool> g_openat2{true};     // cleared when the kernel has none
std::atomic<bool> g_openat2Used{true}; // tests switch it off

// parts opened beneath the folder `dir`, none of them a link, with flags for
// the last: its descriptor, or -1.
int openBeneath(int dir, const std::vector<std::string>& parts, int flags)
{
    flags |= O_NOFOLLOW | O_CLOEXEC;
    if (g_openat2.load() && g_openat2Used.load()) {
        std::string relative;
        for (const std::string& part : parts)
            relative += (relative.empty() ? "" : "/") + part;
        open_how how{};
        how.flags = uint64_t(unsigned(flags));
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        for (int attempt = 0; attempt < 8; ++attempt) {
            long fd = syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
            if (fd >= 0)
                return int(fd);
            // A rename elsewhere on the file system raced the walk.
            if (errno == EAGAIN || errno == EINTR)
                continue;
            if (errno == ENOSYS)
                g_openat2 = false;
            // Refused as a call (a filter, an older kernel): go by components.
            if (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == E2BIG)
                break;
            return -1;
        }
    }
    int current = dir;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = openat(current, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (current != dir)
            close(current);
        if (next < 0)
            return -1;
        current = next;
    }
    int fd = openat(current, parts.back().c_str(), flags);
    if (current != dir) {
        int saved = errno;
        close(current);
        errno = saved;
    }
    return fd;
}

// fd when it names the kind (a file then blocks again), else -1 and closed.
int ofKind(int fd, PO_MEDIA_PATH_KIND kind)
{
    if (fd < 0)
        return -1;
    struct stat st{};
    bool ok = fstat(fd, &st) == 0 && (kind == PO_MEDIA_PATH_FILE ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode));
    if (ok && kind == PO_MEDIA_PATH_FILE) {
        int flags = fcntl(fd, F_GETFL);
        ok = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    }
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

int openFolder(const std::string& folder)
{
    return folder.empty() ? -1 : open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Opens the canonical path `resolved` by descriptor from the media folder it
// lies in or is: that folder by its canonical path, then the rest beneath it,
// following nothing (flags for the last component). Since nothing along a
// canonical path is a link, this fails only when something was swapped since
// it was resolved. -1 outside every media folder.
int openResolved(const std::string& resolved, int flags)
{
    std::vector<std::string> parts;
    if (resolved.empty() || !splitPath(resolved, false, &parts))
        return -1;
    for (const std::string& folder : PoMediaPath_Folders()) {
        const std::string root = canonical(folder);
        std::vector<std::string> rootParts;
        if (root.empty() || !splitPath(root, false, &rootParts) || parts.size() < rootParts.size() ||
            !std::equal(rootParts.begin(), rootParts.end(), parts.begin()))
            continue;
        int dir = openFolder(root);
        if (dir < 0 || parts.size() == rootParts.size())
            return dir;
        const std::vector<std::string> beneath(parts.begin() + long(rootParts.size()), parts.end());
        int fd = openBeneath(dir, beneath, flags);
        close(dir);
        return fd;
    }
    return -1;
}

// parts as a path beneath `base`.
std::string joined(const std::string& base, const std::vector<std::string>& parts, size_t count)
{
    std::string path = base;
    for (size_t i = 0; i < count; ++i)
        path += (path.empty() || path.back() != '/' ? "/" : "") + parts[i];
    return path.empty() ? "/" : path;
}

} // namespace

// Reads the settings even if the table is already loaded, replacing what it held.
int LoadMediaPath()
{
    std::lock_guard<std::mutex> lock(g_folderLock);
    loadLocked();
    defaultsLocked();
    return static_cast<int>(g_folders.size());
}

int ReloadMediaPath()
{
    {
        // The inner scope releases the lock before LoadMediaPath takes it; std::mutex is not
        // recursive, so holding it across the call would deadlock.
        std::lock_guard<std::mutex> lock(g_folderLock);
        g_folders.clear();
        g_loaded = false;
    }
    return LoadMediaPath();
}

void LoadDefaultFolders()
{
    std::lock_guard<std::mutex> lock(g_folderLock);
    defaultsLocked();
}

int WriteMediaPath()
{
    std::vector<std::string> names, lengths;
    {
        std::lock_guard<std::mutex> lock(g_folderLock);
        ensureLoadedLocked();
        for (const std::string& folder : g_folders) {
            names.push_back(folder);
            // The stored length counts one unit for a terminator: a folder of 7 units is saved as
            // "8". Loading uses it as an upper limit, so the name comes back whole.
            lengths.push_back(std::to_string(utf8ToUtf16(folder).size() + 1));
        }
    }
    PoConf_Remove(kNamesKey);
    PoConf_Remove(kLengthsKey);
    // Both arrays have to be written, because loading uses only as many entries as the shorter one
    // has.
    if (PoConf_WriteStringArray(kNamesKey, names) != 1 || PoConf_WriteStringArray(kLengthsKey, lengths) != 1)
        return -1;
    return PoConf_Sync() == 1 ? 1 : -1;
}

int PoMediaPath_Count()
{
    std::lock_guard<std::mutex> lock(g_folderLock);
    ensureLoadedLocked();
    return static_cast<int>(g_folders.size());
}

std::vector<std::string> PoMediaPath_Folders()
{
    std::lock_guard<std::mutex> lock(g_folderLock);
    ensureLoadedLocked();
    return g_folders;
}

int PoMediaPath_GetFolder(int index, char* out, size_t size)
{
    std::lock_guard<std::mutex> lock(g_folderLock);
    ensureLoadedLocked();
    if (index < 0 || size_t(index) >= g_folders.size() || !copyOut(g_folders[size_t(index)], out, size))
        return -1;
    return static_cast<int>(g_folders[size_t(index)].size());
}

void PoMediaPath_SetFolders(const char* const* folders, int count)
{
    std::lock_guard<std::mutex> lock(g_folderLock);
    g_folders.clear();
    // A null entry is skipped but still uses up one of the 128 positions looked at.
    for (int i = 0; folders && i < count && i < PO_MEDIA_FOLDER_MAX; ++i)
        if (folders[i])
            g_folders.emplace_back(folders[i]);
    // Marks the table as loaded, even if empty, so the next access does not replace it with the
    // one from the settings.
    g_loaded = true;
}

int PoMediaPath_Open(int folderIndex, const uint16_t* subpath, int units, PO_MEDIA_PATH_KIND kind,
                     std::string* resolved)
{
    std::vector<std::string> parts;
    if (units < 0 || (units > 0 && !subpath) || !splitSubpath(subpath, units, &parts))
        return -1;
    if (parts.empty() && kind != PO_MEDIA_PATH_DIRECTORY)
        return -1;
    const std::string folder = folderAt(folderIndex);
    if (folder.empty())
        return -1;
    const std::string path = canonical(joined(folder, parts, parts.size()));
    int fd = openResolved(path, kind == PO_MEDIA_PATH_DIRECTORY ? O_RDONLY | O_DIRECTORY
                                                                : O_RDONLY | O_NONBLOCK | O_NOCTTY);
    fd = ofKind(fd, kind);
    if (fd >= 0 && resolved)
        *resolved = path;
    return fd;
}

int PoMediaPath_OpenParent(const char* path, std::string* name)
{
    std::vector<std::string> parts;
    if (!path || !name || !splitPath(path, true, &parts) || parts.empty())
        return -1;
    int dir = openResolved(canonical(joined("", parts, parts.size() - 1)), O_RDONLY | O_DIRECTORY);
    if (dir >= 0)
        *name = parts.back();
    return dir;
}

int PoMediaPath_OpenTarget(const std::string& path)
{
    int fd = openResolved(canonical(path), O_PATH);
    struct stat st{};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))) {
        close(fd);
        return -1;
    }
    return fd;
}

void PoMediaPath_SetOpenat2(bool use)
{
    g_openat2Used = use;
}

int PoMediaPath_Utf8ToUtf16(const char* text, uint16_t* out, int capacity)
{
    if (!text || capacity < 0 || (capacity > 0 && !out))
        return -1;
    std::vector<uint16_t> units = utf8ToUtf16(text);
    // Room is needed for the text units only; no terminator is written, so callers must use the
    // returned count.
    if (units.size() > size_t(capacity))
        return -1;
    std::copy(units.begin(), units.end(), out);
    return static_cast<int>(units.size());
}

int PoMediaPath_Utf16ToUtf8(const uint16_t* units, int count, char* out, size_t size)
{
    if (!units || count < 0 || !out || size == 0)
        return -1;
    size_t n = size_t(count);
    // Zero units are dropped only from the end; one further in makes the conversion fail. An empty
    // text returns 0, not -1.
    while (n > 0 && units[n - 1] == 0)
        --n;
    std::string text;
    if (!utf16ToUtf8(units, n, &text))
        return -1;
    // Replacing bytes after the conversion is sound because multi-byte UTF-8 sequences contain no
    // byte below 0x80.
    std::replace(text.begin(), text.end(), '\\', '/');
    if (!copyOut(text, out, size))
        return -1;
    return static_cast<int>(text.size());
}

int PoMediaPath_FileName(const uint16_t* path, int units, char* out, size_t size)
{
    if (!path || units < 0 || !out || size == 0)
        return -1;
    size_t count = 0;
    // The name ends at the first zero unit, so anything after it is ignored rather than refused.
    while (count < size_t(units) && path[count] != 0)
        ++count;
    size_t start = count;
    while (start > 0 && !isSeparator(path[start - 1]))
        --start;
    std::string name;
    // start equals count when the path is empty or ends in a separator; there is no name then.
    // "\Films\a.mkv" gives "a.mkv" and returns 5.
    if (start == count || !utf16ToUtf8(path + start, count - start, &name) || !copyOut(name, out, size))
        return -1;
    return static_cast<int>(name.size());
}

int OSX_SetMediaInfo(const uint16_t* path, int units, int position, int length)
{
    char name[PO_MEDIA_PATH_MAX];
    if (PoMediaPath_FileName(path, units, name, sizeof name) < 0)
        return -1;
    // Held from the read to the sync: the whole dictionary is written back, so two overlapping
    // updates would lose one of the entries.
    std::lock_guard<std::mutex> lock(g_mediaInfoLock);
    std::map<std::string, std::string> info;
    PoConf_ReadDict(kMediaInfoKey, &info);
    std::string key = name;
    for (const auto& entry : info) {
        // A stored key may carry NUL characters after the name. Reusing that key as it stands
        // updates the entry instead of adding a second one for the same file.
        if (entry.first.substr(0, entry.first.find('\0')) == key) {
            key = entry.first;
            break;
        }
    }
    // The form OSX_GetMediaInfo splits again: position 90 and length 5400 are stored as "90|5400".
    info[key] = std::to_string(position) + "|" + std::to_string(length);
    if (PoConf_WriteDict(kMediaInfoKey, info) != 1)
        return -1;
    return PoConf_Sync() == 1 ? 1 : -1;
}

int OSX_GetMediaInfo(const char* name, int* position, int* length)
{
    if (!name || !position || !length)
        return 0;
    std::map<std::string, std::string> info;
    {
        // Only the read needs the lock; the search runs on the local copy.
        std::lock_guard<std::mutex> lock(g_mediaInfoLock);
        PoConf_ReadDict(kMediaInfoKey, &info);
    }
    for (const auto& entry : info) {
        if (entry.first.substr(0, entry.first.find('\0')) != name)
            continue;
        const std::string& value = entry.second;
        size_t bar = value.find('|');
        // A value without a bar counts as no entry, and the outputs keep what the caller put
        // there. With "90|5400", atoi stops at the bar for the position, and the length is read
        // from index 3.
        if (bar == std::string::npos)
            return 0;
        *position = atoi(value.c_str());
        *length = atoi(value.c_str() + bar + 1);
        return 1;
    }
    return 0;
}
