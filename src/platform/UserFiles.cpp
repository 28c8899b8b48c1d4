#include "UserFiles.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Called between closing the temporary file and renaming it; null means no call.
std::atomic<void (*)(const char*)> g_beforeRename{nullptr};

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

int writeAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// "a" gives ".", "/a" gives "/", and "/a/b" gives "/a".
std::string folderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

std::string UserFiles_ConfigDirOf(const std::string& home)
{
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/')
        return xdg;
    if (home.empty())
        return {};
    return home + "/.config";
}

std::string UserFiles_ConfigDir()
{
    const char* home = getenv("HOME");
    std::string base;
    if (home && home[0] == '/') {
        base = home;
    } else {
        std::vector<char> buf(16384);
        passwd pw;
        passwd* found = nullptr;
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
            base = found->pw_dir;
    }
    return UserFiles_ConfigDirOf(base);
}

int UserFiles_MakeDirs(const std::string& dir, mode_t mode)
{
    if (dir.empty()) {
        errno = ENOENT;
        return -1;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return 0;
        errno = ENOTDIR;
        return -1;
    }
    std::string parent = folderOf(dir);
    // Parents are created first. The recursion ends at an existing folder, or where folderOf
    // returns its own argument, as for "/" and ".".
    if (parent != dir && UserFiles_MakeDirs(parent, mode) != 0)
        return -1;
    // EEXIST is accepted because another process may have created the folder since the stat.
    if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
        return -1;
    return 0;
}

int UserFiles_WriteAtomic(const std::string& path, const void* data, size_t size, mode_t mode)
{
    std::string folder = folderOf(path);
    // Beside the target, so both are on one file system and rename can replace the file in one
    // step.
    std::string tmpl = path + ".tmp.XXXXXX";
    std::vector<char> temp(tmpl.begin(), tmpl.end());
    temp.push_back('\0');
    Fd file;
    file.fd = mkostemp(temp.data(), O_CLOEXEC); // mode 0600 from the start
    if (file.fd < 0)
        return -1;
    auto fail = [&] {
        // unlink may change errno, and the caller needs the original reason.
        int err = errno;
        unlink(temp.data());
        errno = err;
        return -1;
    };
    // fchmod is not subject to the umask. The data is synced before the rename, so that after a
    // crash the name does not lead to unwritten content.
    if (writeAll(file.fd, static_cast<const char*>(data), size) != 0 || fchmod(file.fd, mode) != 0 ||
        fsync(file.fd) != 0)
        return fail();
    if (close(file.fd) != 0) {
        // The descriptor is not to be closed again by Fd, even after a failed close.
        file.fd = -1;
        return fail();
    }
    file.fd = -1;
    if (void (*hook)(const char*) = g_beforeRename.load())
        hook(temp.data());
    if (rename(temp.data(), path.c_str()) != 0)
        return fail();
    Fd dirFd;
    // Syncing the folder makes the rename itself durable; failure is ignored, since the new file
    // is already in place.
    dirFd.fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd.fd >= 0)
        fsync(dirFd.fd);
    return 0;
}

int UserFiles_Read(const std::string& path, std::string* out, size_t maxSize)
{
    out->clear();
    Fd file;
    file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0)
        return -1;
    struct stat st;
    if (fstat(file.fd, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(file.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        // Checked before appending: a file of exactly maxSize bytes passes, one byte more gives
        // EFBIG.
        if (out->size() + static_cast<size_t>(n) > maxSize) {
            out->clear();
            errno = EFBIG;
            return -1;
        }
        out->append(buf, static_cast<size_t>(n));
    }
    return 0;
}

std::string UserFiles_SetAside(const std::string& path)
{
    char suffix[64];
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    strftime(suffix, sizeof suffix, ".corrupt-%Y%m%d-%H%M%S", &local);
    std::string aside = path + suffix;
    // A name already taken gets "-1", then "-2" and so on, so that files set aside within the same
    // second do not replace each other.
    for (int n = 1; access(aside.c_str(), F_OK) == 0 && n < 1000; ++n)
        aside = path + suffix + "-" + std::to_string(n);
    if (rename(path.c_str(), aside.c_str()) != 0)
        return {};
    return aside;
}

void UserFiles_SetBeforeRenameHook(void (*hook)(const char* tempPath))
{
    g_beforeRename.store(hook);
}
