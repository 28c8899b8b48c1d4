#pragma once
// The media folders and the paths a client names inside them: the folder
// table (settings "MultimediaFoldersName" and "MultimediaFoldersNameLength"),
// the one resolver that every client path goes through (movie starts,
// listings, removal), which opens it by descriptor from the media folder,
// and the saved play positions ("MediaInfo").
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int PO_MEDIA_FOLDER_MAX = 128;
// Longest path a client may name, terminator included.
constexpr int PO_MEDIA_PATH_MAX = 4096;

// Loads the table from the settings (at most 128 folders; an entry is cut to
// its stored length), then LoadDefaultFolders. The number of folders.
int LoadMediaPath();
// Empties the table and loads it again (after the settings changed).
int ReloadMediaPath();
// With an empty table: the user's videos folder (XDG_VIDEOS_DIR of
// user-dirs.dirs, else ~/Videos) as the only entry.
void LoadDefaultFolders();
// Writes the table to the settings; 1, or -1.
int WriteMediaPath();

// The table; loaded from the settings at the first use. Each call takes the
// media-folder list's lock.
int PoMediaPath_Count();
// A copy of the whole table (UTF-8 paths in table order), under one hold of
// the lock.
std::vector<std::string> PoMediaPath_Folders();
// Folder `index` as stored (UTF-8) into out: its length, or -1 for an index
// outside the table or an output too small (nothing is cut).
int PoMediaPath_GetFolder(int index, char* out, size_t size);
// Replaces the table (UTF-8 paths; at most 128 are kept). Does not write the
// settings.
void PoMediaPath_SetFolders(const char* const* folders, int count);

// What an opened path must name.
enum PO_MEDIA_PATH_KIND {
    PO_MEDIA_PATH_FILE = 1,      // a regular file
    PO_MEDIA_PATH_DIRECTORY = 2, // a folder (the media folder itself included)
};

// Opens what the client's subpath (UTF-16 units, `units` of them; trailing
// zero units end it) names beneath media folder `folderIndex`: the folder's
// path with the subpath appended is resolved (every symbolic link and what
// ".." a link's target holds) and must then lie inside one of the media
// folders, component by component, in their canonical form; a link to
// another media folder counts. That canonical path is then opened by
// descriptor from the media folder's canonical path, no component of it a
// link (openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, or openat per
// component with O_NOFOLLOW where the kernel lacks openat2), so a folder
// swapped for a link since the path was resolved refuses the open instead of
// leading out. Backslashes and '/' separate components; one leading
// separator is expected. Refused (-1): a folder index outside the table; an
// empty, "." or ".." component; a NUL inside the path or an unpaired
// surrogate; a resolved path outside the media folders; something of another
// kind; a subpath of PO_MEDIA_PATH_MAX bytes or more (never cut). The
// descriptor has close-on-exec: a folder read-only with O_DIRECTORY, a file
// read-only (its opening never waits, as it would for a FIFO). With
// `resolved`, the canonical path opened goes there.
int PoMediaPath_Open(int folderIndex, const uint16_t* subpath, int units, PO_MEDIA_PATH_KIND kind,
                     std::string* resolved = nullptr);
// For a full path (UTF-8, '/' separators; no empty, "." or ".." component):
// the folder that holds the item, resolved and opened as PoMediaPath_Open
// opens folders (it may be a media folder), with the item's name (not
// resolved) in *name. -1 when that folder lies outside the media folders.
int PoMediaPath_OpenParent(const char* path, std::string* name);
// What a path names once every link in it is resolved, opened with O_PATH as
// PoMediaPath_Open opens (a media folder itself included): a regular file or
// a folder, else -1.
int PoMediaPath_OpenTarget(const std::string& path);
// Tests: false opens per component even where the kernel has openat2.
void PoMediaPath_SetOpenat2(bool use);

// Saved play positions, keyed by file name (the last component). A key
// stored with NUL characters after the name matches the name.
// OSX_SetMediaInfo: the file name is the part of the client path after its
// last backslash (or '/'). 1 stored, -1 not.
int OSX_SetMediaInfo(const uint16_t* path, int units, int position, int length);
// By file name (UTF-8): 1 with the outputs filled, 0 (outputs untouched)
// without an entry.
int OSX_GetMediaInfo(const char* name, int* position, int* length);
// UTF-8 text as UTF-16 units into out (invalid sequences become U+FFFD):
// the number of units, or -1 when they do not fit.
int PoMediaPath_Utf8ToUtf16(const char* text, uint16_t* out, int capacity);
// UTF-16 units (trailing zero units end them) as UTF-8 into out, each
// backslash turned into '/': its length, or -1 for a NUL inside, an unpaired
// surrogate or an output too small.
int PoMediaPath_Utf16ToUtf8(const uint16_t* units, int count, char* out, size_t size);
// The file name of a client path as UTF-8 into out: its length, or -1.
int PoMediaPath_FileName(const uint16_t* path, int units, char* out, size_t size);
