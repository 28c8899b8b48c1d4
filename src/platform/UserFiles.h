#pragma once
#include <cstddef>
#include <string>
#include <sys/types.h>

// Per-user files: where they live and how they are replaced.

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config (HOME from
// the environment, else the password database). Empty when none is known.
std::string UserFiles_ConfigDir();
// The same for the given home folder: $XDG_CONFIG_HOME when it is absolute,
// else home/.config (empty when home is).
std::string UserFiles_ConfigDirOf(const std::string& home);

// Creates dir and its missing parents with mode; 0, or -1 with errno set.
int UserFiles_MakeDirs(const std::string& dir, mode_t mode);

// Replaces path with data so that a crash or power cut leaves either the old
// or the new file, never a part: a temporary file in the same folder,
// written, fsync'd and given mode, renamed over path, then the folder fsync'd.
// 0, or -1 with errno set (path unchanged).
int UserFiles_WriteAtomic(const std::string& path, const void* data, size_t size, mode_t mode);

// Reads a whole file: 0, or -1 with errno set (ENOENT when it does not exist).
// Files larger than maxSize fail with EFBIG.
int UserFiles_Read(const std::string& path, std::string* out, size_t maxSize);

// Renames an unreadable file to "<path>.corrupt-<local time>" so that it is
// kept for the user and never overwritten. The new name, or empty on failure.
std::string UserFiles_SetAside(const std::string& path);

// Tests: called after the temporary file is complete and before the rename.
void UserFiles_SetBeforeRenameHook(void (*hook)(const char* tempPath));
