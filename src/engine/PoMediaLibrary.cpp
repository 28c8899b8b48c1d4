#include "PoMediaLibrary.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "DlgStreamer.h"
#include "PacketBuffer.h"
#include "PoConf.h"
#include "PoDebugLog.h"
#include "PoMediaPath.h"
#include "PoNetCommand.h"
#include "PoUtils.h"
#include "SharedStream.h"

static_assert(PO_DIR_REPLY_MAX == (PACKET_SLOT_COUNT - 1) * PACKET_FRAGMENT_SIZE);

namespace {

// Folders nested deeper inside a removed folder stay.
constexpr int kRemoveDepthMax = 256;

std::atomic<bool> g_listing{false};
std::atomic<bool> g_removing{false};

// The low 16 bits of value.
void putU16(std::vector<uint8_t>* out, size_t offset, size_t value)
{
    uint16_t v = static_cast<uint16_t>(value);
    memcpy(out->data() + offset, &v, sizeof v);
}

void putU64(std::vector<uint8_t>* out, size_t offset, uint64_t value)
{
    // Copied bytewise because a record may start at an offset that is not a multiple of 8.
    memcpy(out->data() + offset, &value, sizeof value);
}

uint16_t readU16(const uint8_t* p, size_t offset)
{
    uint16_t v;
    memcpy(&v, p + offset, sizeof v);
    return v;
}

// Seconds as the 16-bit fields hold them: negative as 0, large as 0xFFFF.
uint32_t seconds16(int value)
{
    // The sign is tested before the cast: -1 cast directly would become 0xFFFFFFFF and end up as
    // 0xFFFF instead of 0.
    return value < 0 ? 0u : std::min<uint32_t>(uint32_t(value), 0xFFFF);
}

std::vector<uint16_t> toUtf16(const std::string& text)
{
    // One unit per byte is always enough room: sequences of one to three bytes give one unit, four
    // bytes give two, and an invalid byte gives one.
    std::vector<uint16_t> units(text.size());
    int n = PoMediaPath_Utf8ToUtf16(text.c_str(), units.data(), static_cast<int>(units.size()));
    units.resize(n > 0 ? size_t(n) : 0);
    return units;
}

struct Item {
    bool folder = false;
    uint64_t size = 0;
};

// What the listing shows of a directory entry: folders and regular files; a
// link as what it leads to, when that lies inside the media folders.
bool describe(int dirFd, const std::string& dirPath, const char* name, Item* item)
{
    struct stat st{};
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISLNK(st.st_mode)) {
        int target = PoMediaPath_OpenTarget(dirPath + (dirPath == "/" ? "" : "/") + name);
        bool ok = target >= 0 && fstat(target, &st) == 0;
        if (target >= 0)
            close(target);
        if (!ok)
            return false;
    }
    if (S_ISDIR(st.st_mode)) {
        item->folder = true;
        item->size = 0;
        return true;
    }
    if (S_ISREG(st.st_mode)) {
        item->folder = false;
        item->size = uint64_t(st.st_size);
        return true;
    }
    return false;
}

// The names in the folder open at fd, read through a descriptor of its own.
std::vector<std::string> entriesOf(int fd)
{
    std::vector<std::string> names;
    int own = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = own >= 0 ? fdopendir(own) : nullptr;
    if (!dir) {
        if (own >= 0)
            close(own);
        return names;
    }
    while (dirent* entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    closedir(dir);
    return names;
}

struct FolderId {
    dev_t dev;
    ino_t ino;
};

struct Removal {
    std::vector<FolderId> mediaFolders;
    bool removedAny = false;
};

bool isMediaFolder(const Removal& removal, const struct stat& st)
{
    for (const FolderId& id : removal.mediaFolders)
        if (id.dev == st.st_dev && id.ino == st.st_ino)
            return true;
    return false;
}

// Removes the folder `name` of the folder open at parent, everything in it
// first, each by descriptor; links go as links. True when it is gone.
bool removeFolder(int parent, const std::string& name, const struct stat& parentStat, Removal* removal, int depth)
{
    if (depth > kRemoveDepthMax)
        return false;
    int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st{};
    if (fstat(fd, &st) != 0 || st.st_dev != parentStat.st_dev || isMediaFolder(*removal, st)) {
        close(fd);
        return false;
    }
    for (const std::string& child : entriesOf(fd)) {
        struct stat childStat{};
        if (fstatat(fd, child.c_str(), &childStat, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        bool gone = S_ISDIR(childStat.st_mode) ? removeFolder(fd, child, st, removal, depth + 1)
                                               : unlinkat(fd, child.c_str(), 0) == 0;
        removal->removedAny = removal->removedAny || gone;
    }
    close(fd);
    if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0)
        return false;
    removal->removedAny = true;
    return true;
}

// Removes the item `name` of the folder open at dir (`path` names it as the
// client did): "done", "refused" (nothing removed) or "incomplete" (a folder
// that lost part of its contents). A link goes as a link, when it leads
// inside the media folders.
const char* removeItem(int dir, const std::string& name, const char* path)
{
    struct stat st{};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return "refused";
    if (S_ISLNK(st.st_mode)) {
        int target = PoMediaPath_OpenTarget(path);
        if (target < 0)
            return "refused";
        close(target);
    }
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
        return unlinkat(dir, name.c_str(), 0) == 0 ? "done" : "refused";
    struct stat dirStat{};
    if (!S_ISDIR(st.st_mode) || fstat(dir, &dirStat) != 0)
        return "refused";
    Removal removal;
    for (const std::string& folder : PoMediaPath_Folders()) {
        struct stat folderStat{};
        if (stat(folder.c_str(), &folderStat) == 0)
            removal.mediaFolders.push_back({folderStat.st_dev, folderStat.st_ino});
    }
    if (removeFolder(dir, name, dirStat, &removal, 0))
        return "done";
    return removal.removedAny ? "incomplete" : "refused";
}

std::vector<uint8_t> emptyDirReply(uint16_t tag, uint16_t folder)
{
    // Header layout: tag, folder index, list size in bytes, item count, two bytes each. The last
    // two stay 0 until a listing succeeds.
    std::vector<uint8_t> reply(PO_DIR_REPLY_HEAD, 0);
    putU16(&reply, 0, tag);
    putU16(&reply, 2, folder);
    return reply;
}

} // namespace

std::vector<uint8_t> PoMedia_RootListReply()
{
    std::vector<std::string> folders = PoMediaPath_Folders();
    std::vector<std::vector<uint16_t>> paths;
    size_t total = 0;
    for (const std::string& folder : folders) {
        paths.push_back(toUtf16(folder));
        total += 2 * (paths.back().size() + 1) + 8;
    }
    std::vector<uint8_t> reply(6 + total, 0);
    putU16(&reply, 2, paths.size());
    putU16(&reply, 4, total);
    size_t at = 6;
    for (const std::vector<uint16_t>& units : paths) {
        // {0; n; n units: the path and two zero units; 0}, n = length + 1.
        const size_t n = units.size() + 2;
        putU16(&reply, at + 2, n);
        memcpy(reply.data() + at + 4, units.data(), units.size() * 2);
        at += 4 + 2 * n + 2;
    }
    return reply;
}

int MakeMediaPathFiles(int dirFd, const std::string& dirPath, std::vector<uint8_t>* list, int* itemCount)
{
    list->clear();
    *itemCount = 0;
    DIR* dir = dirFd >= 0 ? fdopendir(dirFd) : nullptr;
    if (!dir) {
        if (dirFd >= 0)
            close(dirFd);
        return -1;
    }
    const size_t limit = size_t(PO_DIR_REPLY_MAX - PO_DIR_REPLY_HEAD);
    // Zero-filled, doubled whenever the next record's end reaches its size;
    // the records end at `used`.
    std::vector<uint8_t> buffer(4096, 0);
    size_t used = 0;
    size_t last = SIZE_MAX;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        Item item;
        if (!describe(dirfd(dir), dirPath, entry->d_name, &item))
            continue;
        std::vector<uint16_t> name = toUtf16(entry->d_name);
        if (name.empty())
            continue;
        const size_t start = used;
        const size_t end = start + PO_DIR_RECORD_HEAD + 2 * (name.size() + 1) + PO_DIR_RECORD_TAIL;
        if (end > limit) {
            DEBUGLOG_OSX("[MediaLibrary] listing ends after %d items: no message holds more", *itemCount);
            break;
        }
        while (end >= buffer.size())
            buffer.resize(buffer.size() * 2, 0);
        int position = 0, length = 0;
        OSX_GetMediaInfo(entry->d_name, &position, &length);
        putU16(&buffer, start + 0, item.folder ? 1 : 0);
        putU16(&buffer, start + 2, name.size() + 1);
        putU16(&buffer, start + 4, seconds16(position));
        putU16(&buffer, start + 6, seconds16(length));
        putU64(&buffer, start + 8, item.size);
        putU16(&buffer, start + 16, end);
        memcpy(buffer.data() + start + PO_DIR_RECORD_HEAD, name.data(), name.size() * 2);
        used = end;
        last = start;
        ++*itemCount;
    }
    closedir(dir);
    if (last != SIZE_MAX)
        putU16(&buffer, last + 16, 0);
    buffer.resize(used);
    *list = std::move(buffer);
    return 0;
}

bool PoMedia_DirListReply(const uint8_t* request, std::vector<uint8_t>* reply)
{
    const uint16_t tag = readU16(request, 0);
    const uint16_t folder = readU16(request, 2);
    if (folder >= PoMediaPath_Count())
        return false;
    *reply = emptyDirReply(tag, folder);
    // The subpath up to its zero unit; one that runs on past the limit is
    // refused, not cut.
    std::vector<uint16_t> subpath;
    if (readU16(request, 4) != 0) {
        const uint8_t* p = request + 6;
        for (;;) {
            uint16_t unit = readU16(p, 2 * subpath.size());
            if (unit == 0)
                break;
            if (subpath.size() == size_t(PO_DIR_SUBPATH_MAX))
                return true;
            subpath.push_back(unit);
        }
    }
    std::string path;
    int dir = PoMediaPath_Open(folder, subpath.data(), int(subpath.size()), PO_MEDIA_PATH_DIRECTORY, &path);
    std::vector<uint8_t> list;
    int items = 0;
    if (MakeMediaPathFiles(dir, path, &list, &items) != 0)
        return true;
    reply->resize(PO_DIR_REPLY_HEAD + list.size());
    putU16(reply, 4, list.size());
    putU16(reply, 6, size_t(items));
    std::copy(list.begin(), list.end(), reply->begin() + PO_DIR_REPLY_HEAD);
    return true;
}

void HandleProtocol_RootList(void* controller)
{
    if (!controller)
        return;
    std::vector<uint8_t> reply = PoMedia_RootListReply();
    static_cast<CDlgStreamer*>(controller)->SendData(ROOTLIST_REPLY, reply.data(), int(reply.size()), 0);
}

void GetDirectoryListThread(void* request)
{
    if (!request)
        return;
    if (g_listing.exchange(true)) {
        PoUtils_Free(request);
        return;
    }
    std::vector<uint8_t> reply;
    if (PoMedia_DirListReply(static_cast<const uint8_t*>(request), &reply)) {
        StreamerUse use;
        if (CDlgStreamer* controller = use.get())
            controller->SendData(DIR_LIST_REPLY, reply.data(), int(reply.size()), 0);
    }
    PoUtils_Free(request);
    g_listing = false;
}

void FileRemoveThread(void* request)
{
    if (!request)
        return;
    const auto* bytes = static_cast<const uint8_t*>(request);
    const uint16_t units = readU16(bytes, 0);
    // The zero test comes first, so an empty request never sets the flag and has nothing to reset.
    if (units == 0 || g_removing.exchange(true)) {
        PoUtils_Free(request);
        return;
    }
    // The intake keeps the count within what arrived.
    std::vector<uint16_t> path(units);
    memcpy(path.data(), bytes + 2, size_t(units) * 2);
    OSX_FileRemove(path.data(), units);
    g_removing = false;
    PoUtils_Free(request);
}

int OSX_FileRemove(const uint16_t* path, int units)
{
    char text[PO_MEDIA_PATH_MAX];
    int length = PoMediaPath_Utf16ToUtf8(path, units, text, sizeof text);
    if (length <= 0 || text[0] != '/') {
        DEBUGLOG_OSX("[MediaLibrary] remove refused: %d units, not a path", units);
        return -1;
    }
    // The folder that holds the item: a media folder or one inside.
    std::string name;
    const char* outcome = "refused";
    int dir = PoMediaPath_OpenParent(text, &name);
    if (dir >= 0) {
        outcome = removeItem(dir, name, text);
        close(dir);
    }
    DEBUGLOG_OSX("[MediaLibrary] remove %s: %d units, %s", outcome, units, text);
    return strcmp(outcome, "done") == 0 ? 1 : -1;
}

void OSX_SetPerianSubtitle(uint16_t value)
{
    // Only the low byte counts: 0x0100 stores 0, 0x0001 stores 1.
    PoConf_WriteInt(SHARED_SETTING_EXTERNAL_SUBTITLES, (value & 0xFF) != 0 ? 1 : 0);
    PoConf_Sync();
}
