/*
 * Keeps small per-user files whose presence is the message between programs. PoMarker_Path joins a
 * folder and a fixed name, and the create, remove and exists calls start from that path and then
 * check the type and owner of what they find there. For quit and installer markers the text inside
 * is the boot id, written at creation and compared at lookup. No state is held in memory, so each
 * call works out the folder from the environment again.
 */
#include "Markers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "UserFiles.h"

namespace {

const char* nameOf(PoMarker marker)
{
    switch (marker) {
    case PO_MARKER_QUIT:
        return ".RavlonMac.quit";
    case PO_MARKER_INSTALLER:
        return ".RavlonInstallerRunning";
    case PO_MARKER_NO_AUTO_START:
        return ".no_auto_start";
    }
    return nullptr;
}

// The user's runtime directory, or empty.
std::string runtimeDir()
{
    const char* dir = getenv("XDG_RUNTIME_DIR");
    struct stat st;
    // lstat does not follow a link, so a symbolic link fails S_ISDIR here even when it leads to a
    // directory of this user.
    if (dir && dir[0] == '/' && lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid())
        return dir;
    return std::string();
}

// The marker's folder; *survivesRestart tells whether it outlives a restart
// of the machine (the runtime directory does not).
std::string folderOf(PoMarker marker, bool* survivesRestart)
{
    *survivesRestart = true;
    if (marker == PO_MARKER_NO_AUTO_START) {
        std::string config = UserFiles_ConfigDir();
        // An empty config folder is passed on as empty; with the suffix added it would become
        // "/RavlonMac" at the file system root.
        return config.empty() ? config : config + "/RavlonMac";
    }
    std::string runtime = runtimeDir();
    if (!runtime.empty()) {
        *survivesRestart = false;
        return runtime;
    }
    return UserFiles_ConfigDir();
}

// This boot's id, or empty when the kernel does not tell.
std::string bootId()
{
    int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    char text[64];
    ssize_t n = read(fd, text, sizeof text);
    close(fd);
    if (n <= 0)
        return std::string();
    std::string id(text, static_cast<size_t>(n));
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id;
}

// Markers that only count until the machine restarts.
bool boundToBoot(PoMarker marker)
{
    return marker == PO_MARKER_QUIT || marker == PO_MARKER_INSTALLER;
}

bool ours(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

} // namespace

std::string PoMarker_Path(PoMarker marker)
{
    const char* name = nameOf(marker);
    bool survives;
    std::string folder = folderOf(marker, &survives);
    if (!name || folder.empty())
        return std::string();
    return folder + "/" + name;
}

int PoMarker_Create(PoMarker marker)
{
    std::string path = PoMarker_Path(marker);
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (UserFiles_MakeDirs(path.substr(0, path.rfind('/')), 0700) != 0)
        return -1;
    // Without O_TRUNC, a file that belongs to someone else keeps its content until the descriptor
    // has been through ours(). O_NONBLOCK keeps a FIFO in this place from blocking the open.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    int rc = 0;
    if (fstat(fd, &st) != 0 || !ours(st)) {
        errno = EPERM;
        rc = -1;
    } else if (boundToBoot(marker)) {
        // The boot it was made in, for a folder that a restart does not empty.
        std::string id = bootId() + "\n";
        if (ftruncate(fd, 0) != 0 || write(fd, id.data(), id.size()) != static_cast<ssize_t>(id.size()))
            rc = -1;
    } else if (futimens(fd, nullptr) != 0) {
        rc = -1;
    }
    close(fd);
    return rc;
}

int PoMarker_Remove(PoMarker marker)
{
    std::string path = PoMarker_Path(marker);
    struct stat st;
    if (path.empty() || lstat(path.c_str(), &st) != 0)
        return 0;
    // A symbolic link is judged as itself here, so it ends in EPERM and stays in place.
    if (!ours(st)) {
        errno = EPERM;
        return -1;
    }
    // ENOENT means that another process removed the file after lstat, which is the result wanted
    // anyway.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return -1;
    return 0;
}

int PoMarker_Exists(PoMarker marker)
{
    std::string path = PoMarker_Path(marker);
    if (path.empty())
        return 0;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return 0;
    struct stat st;
    int found = fstat(fd, &st) == 0 && ours(st) ? 1 : 0;
    bool survives;
    folderOf(marker, &survives);
    if (found && survives && boundToBoot(marker)) {
        // Left from an earlier boot (or without a boot id): it no longer counts.
        std::string now = bootId();
        char text[64];
        ssize_t n = read(fd, text, sizeof text - 1);
        std::string made(text, n > 0 ? static_cast<size_t>(n) : 0);
        while (!made.empty() && made.back() == '\n')
            made.pop_back();
        // With no id for this boot there is nothing to compare, so the marker counts. A marker
        // made without an id reads as empty text and differs from any known id.
        if (!now.empty() && made != now)
            found = 0;
    }
    close(fd);
    return found;
}
