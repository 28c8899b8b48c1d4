/*
 * Maps each marker to a path in the runtime or config folder and creates, removes or tests the
 * file there. PoMarker_Path picks the folder and joins the name; the other three calls start from
 * it and take an empty path as "no folder known". Each of them checks type and owner before it
 * reports a marker or reports success in creating one.
 */
#include "Markers.h"

#include <cerrno>
#include <cstdlib>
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

std::string runtimeDir()
{
    const char* dir = getenv("XDG_RUNTIME_DIR");
    struct stat st;
    // lstat does not follow a link, so a symbolic link fails the directory test and the config
    // directory is used instead.
    if (dir && dir[0] == '/' && lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid())
        return dir;
    return UserFiles_ConfigDir();
}

std::string folderOf(PoMarker marker)
{
    if (marker == PO_MARKER_NO_AUTO_START) {
        std::string config = UserFiles_ConfigDir();
        return config.empty() ? config : config + "/RavlonMac";
    }
    return runtimeDir();
}

bool ours(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

} // namespace

std::string PoMarker_Path(PoMarker marker)
{
    const char* name = nameOf(marker);
    std::string folder = folderOf(marker);
    if (!name || folder.empty())
        return std::string();
    return folder + "/" + name;
}

int PoMarker_Create(PoMarker marker)
{
    std::string path = PoMarker_Path(marker);
    // For removing and testing, an empty path just means no marker; creating has to fail.
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (UserFiles_MakeDirs(path.substr(0, path.rfind('/')), 0700) != 0)
        return -1;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader. Without O_TRUNC, an
    // existing file keeps its content.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    int rc = 0;
    if (fstat(fd, &st) != 0 || !ours(st)) {
        errno = EPERM;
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
    if (!ours(st)) {
        errno = EPERM;
        return -1;
    }
    // ENOENT means that another process removed the file after the lstat, which is the wanted
    // result.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return -1;
    return 0;
}

int PoMarker_Exists(PoMarker marker)
{
    std::string path = PoMarker_Path(marker);
    struct stat st;
    return !path.empty() && lstat(path.c_str(), &st) == 0 && ours(st) ? 1 : 0;
}
