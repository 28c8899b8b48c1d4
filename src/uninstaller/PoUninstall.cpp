#include "PoUninstall.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <set>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Credentials.h"
#include "Markers.h"
#include "PoClock.h"
#include "PoTime.h"
#include "Processes.h"
#include "SystemLog.h"
#include "UserFiles.h"

extern char** environ;

const char* const kPoUninstallList = "installed-files.txt";

namespace {

// Must be a path, not a bare name, since posix_spawn does not search PATH.
std::string g_pkexec = "/usr/bin/pkexec";

// Every file an installation makes is named one of these.
const std::set<std::string>& installedNames()
{
    // Names are compared exactly, so a file newly added to the installation must be added here
    // too, or its entry in the list is refused.
    static const std::set<std::string> names = {
        "RavlonMac", "Framesmith", "RavlonMacService", "RavlonMac Uninstaller", "com.quenbrook.RavlonMac.desktop",
        "com.quenbrook.RavlonMacService.desktop", "com.quenbrook.RavlonMacService.service", kPoUninstallList};
    return names;
}

std::string baseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool acceptable(const std::string& path)
{
    // A zero byte inside the string would end the path early for lstat and unlink, which would
    // then act on another file than the one whose name was checked.
    if (path.empty() || path[0] != '/' || path.size() >= PATH_MAX || path.find('\0') != std::string::npos)
        return false;
    // Looks for ".." and "." as whole path components, so a folder such as "/opt/a..b/" passes.
    // The compare covers a path that ends in "/..", which has no slash after it.
    if (path.find("/../") != std::string::npos || path.find("/./") != std::string::npos ||
        path.compare(path.size() >= 3 ? path.size() - 3 : 0, 3, "/..") == 0)
        return false;
    return installedNames().count(baseName(path)) == 1;
}

// Owned by us and writable by nobody else.
bool trusted(const struct stat& st)
{
    // Compares with the effective user: in a run under pkexec the owner must be root.
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void note(std::vector<std::string>* log, const std::string& text)
{
    if (log)
        log->push_back(text);
}

int endOne(const std::string& path, int graceMs)
{
    int ended = 0;
    pid_t pid;
    // Bounded: a program that keeps coming back is not chased forever.
    for (int round = 0; round < 16 && PoProcess_FindOwn(path.c_str(), &pid) == 1; ++round) {
        kill(pid, SIGTERM);
        uint64_t deadline = PoClock_NowMs() + uint64_t(graceMs);
        pid_t still;
        // The wait ends early when the lookup finds nothing or names another pid, which the next
        // round then handles.
        while (PoProcess_FindOwn(path.c_str(), &still) == 1 && still == pid && PoClock_NowMs() < deadline)
            PoTime_Delay(20);
        // Looked up once more just before the kill, so that SIGKILL goes only to a pid still found
        // running this program.
        if (PoProcess_FindOwn(path.c_str(), &still) == 1 && still == pid)
            kill(pid, SIGKILL);
        // Counts rounds, so a program that was started again in between counts again.
        ++ended;
    }
    return ended;
}

} // namespace

void PoUninstall_SetPkexec(const std::string& path)
{
    g_pkexec = path;
}

int PoUninstall_Paths(PoUninstallPaths* paths)
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self);
    // readlink adds no terminating zero and cuts off silently. A result that fills the buffer may
    // be cut off and is refused; otherwise n gives the string's length.
    if (n <= 0 || size_t(n) >= sizeof self)
        return -1;
    std::string exe(self, size_t(n));
    size_t slash = exe.rfind('/');
    // A slash at 0 means the program lies directly in "/", which would leave an empty folder name.
    if (slash == std::string::npos || slash == 0)
        return -1;
    paths->programDir = exe.substr(0, slash);
    paths->uid = getuid();
    struct passwd pw, *found = nullptr;
    std::unique_ptr<char[]> buffer(new char[16384]);
    // getpwuid_r returns 0 with a null result for an unknown user, so both are tested. The margin
    // of 64 leaves room for what is appended to home later, such as the 40 characters of
    // "/.config/com.quenbrook.RavlonMac.secrets".
    if (getpwuid_r(paths->uid, &pw, buffer.get(), 16384, &found) != 0 || !found || !pw.pw_dir ||
        pw.pw_dir[0] != '/' || strlen(pw.pw_dir) >= PATH_MAX - 64)
        return -1;
    paths->home = pw.pw_dir;
    return 0;
}

int PoUninstall_NeedsRoot(const std::string& programDir)
{
    // Removing a file takes write permission on its folder, not on the file, so the folder is what
    // is tested.
    return access(programDir.c_str(), W_OK) == 0 ? 0 : 1;
}

int PoUninstall_EndPrograms(const std::string& programDir, int graceMs)
{
    int ended = 0;
    // The relaunch service goes first, so that it cannot bring back the programs ended after it.
    for (const char* name : {"RavlonMacService", "Framesmith", "RavlonMac"})
        ended += endOne(programDir + "/" + name, graceMs);
    return ended;
}

int PoUninstall_RemoveInstalled(const std::string& programDir, std::vector<std::string>* log)
{
    std::string listPath = programDir + "/" + kPoUninstallList;
    struct stat dirSt, listSt;
    // lstat does not follow links, so a program folder that is itself a symbolic link is refused.
    if (lstat(programDir.c_str(), &dirSt) != 0 || !S_ISDIR(dirSt.st_mode) || !trusted(dirSt)) {
        note(log, "program folder not ours: " + programDir);
        return -1;
    }
    // O_NOFOLLOW makes open fail when the list is a symbolic link. The size limit is the same
    // 65536 that is passed to the read below.
    int fd = open(listPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &listSt) != 0 || !S_ISREG(listSt.st_mode) || !trusted(listSt) ||
        listSt.st_size > 65536) {
        if (fd >= 0)
            close(fd);
        note(log, "list of installed files missing or not ours: " + listPath);
        return -1;
    }
    close(fd);
    std::string text;
    if (UserFiles_Read(listPath, &text, 65536) != 0)
        return -1;
    int removed = 0;
    size_t start = 0;
    while (start < text.size()) {
        // The last line may lack its newline: in "/a\n/b", 5 characters long, the first pass ends
        // at 2 and the second at 5; start then becomes 6 and the loop stops.
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string path = text.substr(start, end - start);
        start = end + 1;
        // The list is unlinked only after the loop, so a run broken off midway can be repeated;
        // entries already gone are then just logged as missing.
        if (path.empty() || path == listPath)
            continue;
        if (!acceptable(path)) {
            note(log, "refused: " + path);
            continue;
        }
        struct stat st;
        // Looks at a link itself, so one whose target is already gone is still found and unlinked.
        if (lstat(path.c_str(), &st) != 0) {
            note(log, "missing: " + path);
            continue;
        }
        if (S_ISDIR(st.st_mode) || unlink(path.c_str()) != 0) {
            note(log, "not removed: " + path + " (" + strerror(errno) + ")");
            continue;
        }
        note(log, "removed: " + path);
        ++removed;
        // A folder the installation made for the unit's links goes with them.
        std::string folder = path.substr(0, path.rfind('/'));
        // rmdir fails on a folder that is not empty, so links of other units keep it in place.
        if (baseName(folder) == "graphical-session.target.wants")
            rmdir(folder.c_str());
    }
    if (unlink(listPath.c_str()) == 0)
        ++removed;
    // Also takes effect only on an empty folder; a file that was refused or not removed there
    // keeps it.
    rmdir(programDir.c_str());
    return removed;
}

int PoUninstall_RemoveUserFiles(const std::string& home, std::vector<std::string>* log)
{
    int removed = 0;
    // Where the program keeps them, and ~/.config for files from a time
    // without XDG_CONFIG_HOME.
    std::vector<std::string> folders = {UserFiles_ConfigDirOf(home)};
    if (!home.empty() && folders[0] != home + "/.config")
        folders.push_back(home + "/.config");
    for (const std::string& config : folders) {
        if (config.empty())
            continue;
        for (const char* name : {"com.quenbrook.RavlonMac.plist", "com.quenbrook.RavlonMac.secrets"}) {
            std::string path = config + "/" + name;
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && unlink(path.c_str()) == 0) {
                note(log, "removed: " + path);
                ++removed;
            }
        }
    }
    for (PoMarker marker : {PO_MARKER_QUIT, PO_MARKER_INSTALLER, PO_MARKER_NO_AUTO_START})
        if (PoMarker_Exists(marker) && PoMarker_Remove(marker) == 0) {
            note(log, "removed: " + PoMarker_Path(marker));
            ++removed;
        }
    if (std::unique_ptr<CCredentialStore> store = Credentials_NewSecretService()) {
        for (const char* key : {"SecurityCode", "RendevousUserPw"}) {
            std::string value;
            if (store->Lookup(key, &value) == 1 && store->Clear(key) == 0) {
                note(log, std::string("cleared: ") + key);
                ++removed;
            }
        }
    }
    return removed;
}

int executeWithPrivileges(const std::string& tool, const std::vector<std::string>& args)
{
    // argv points into these strings, so words must stay unchanged until the spawn is done.
    std::vector<std::string> words = {g_pkexec, tool};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int out[2];
    // The flag closes both pipe ends in the new program; the copy that adddup2 makes as its
    // standard output does not carry it and stays open.
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held the write end, the read loop would never see the end of the output.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return -1;
    }
    char piece[128];
    ssize_t n;
    // An interrupted read is tried again. A failed write to standard output ends the copying, but
    // the child is still waited for below.
    while ((n = read(out[0], piece, sizeof piece)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0 && write(STDOUT_FILENO, piece, size_t(n)) < 0)
            break;
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A tool ended by a signal gives 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // pkexec: 126 the user dismissed the prompt, 127 not authorised.
    if (code == 126 || code == 127) {
        char text[64];
        snprintf(text, sizeof text, "Authorization Result Code: %d", code);
        SystemLog_Write(text);
    }
    return code;
}
