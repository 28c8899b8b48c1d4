#pragma once
// What the uninstaller removes, in the terms of one installation: the
// program folder it runs from (which holds the list of installed files),
// and the home folder of the user who runs it.
#include <string>
#include <sys/types.h>
#include <vector>

// The list of installed files that the installation leaves in the program
// folder, one absolute path a line.
extern const char* const kPoUninstallList;

struct PoUninstallPaths {
    std::string programDir;  // the folder of the running uninstaller
    std::string home;        // from the password database
    uid_t uid = 0;
};

// The folder of the running program (links resolved) and the user's home
// from the password database. 0, or -1 when either is unknown or too long.
int PoUninstall_Paths(PoUninstallPaths* paths);

// 1 when the program folder cannot be changed by this user, so that the
// installed files need administrator rights to be removed; else 0.
int PoUninstall_NeedsRoot(const std::string& programDir);

// Ends this user's processes of the installed programs (found by their
// executables, never by name): the relaunch service first, then the helper,
// then RavlonMac; SIGTERM, then SIGKILL after graceMs. The number ended.
int PoUninstall_EndPrograms(const std::string& programDir, int graceMs);

// Reads the list of installed files in programDir and removes each (plain
// unlink, never a folder), then the list and the folder when it is empty.
// The list must belong to this user (root for a system installation) and be
// writable by nobody else; entries that are not absolute, hold "..", or are
// not one of the names an installation makes are refused. The number of
// files removed, or -1 when the list cannot be trusted or read.
int PoUninstall_RemoveInstalled(const std::string& programDir, std::vector<std::string>* log);

// Removes the user's preference file and secrets file (from
// $XDG_CONFIG_HOME when it is set, and from home/.config), the markers and
// the two credential-store items. The number of things removed.
int PoUninstall_RemoveUserFiles(const std::string& home, std::vector<std::string>* log);

// Runs tool with args as administrator through pkexec (no shell), copying
// its output to standard output in pieces of up to 128 bytes. The tool's
// exit status, or -1 when it could not be started. A refused authorisation
// is logged as "Authorization Result Code: %d".
int executeWithPrivileges(const std::string& tool, const std::vector<std::string>& args);

// The pkexec program; tests point it elsewhere.
void PoUninstall_SetPkexec(const std::string& path);
