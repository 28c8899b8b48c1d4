#pragma once
// The media library a client browses: the folder list (ROOTLIST), the
// contents of a folder with the saved play positions (DIR_LIST), removal of
// a file or folder (FILE_REMOVE) and the external-subtitle setting
// (SUBTITLE). Every path a client names goes through the resolver of
// PoMediaPath, which opens it by descriptor inside a media folder.
#include <cstdint>
#include <string>
#include <vector>

// Size of one DIR_LIST_REPLY record before its name, and after it.
constexpr int PO_DIR_RECORD_HEAD = 26;
constexpr int PO_DIR_RECORD_TAIL = 2;
constexpr int PO_DIR_REPLY_HEAD = 8;
// The longest message the transport carries (its send ring less one
// fragment): a listing that would not fit it ends at the last record that
// does.
constexpr int PO_DIR_REPLY_MAX = 1999 * 980;
// Longest subpath of a DIR_LIST request, in UTF-16 units.
constexpr int PO_DIR_SUBPATH_MAX = 2048;

// The ROOTLIST_REPLY payload for the folder table as it is now. Its byte
// length field holds the low 16 bits of the entries' length.
std::vector<uint8_t> PoMedia_RootListReply();
// The DIR_LIST_REPLY payload for a request copy (at least 6 bytes, a zero
// unit after the subpath): false when the request gets no reply (a folder
// index outside the table). A subpath that the resolver refuses, or a folder
// that cannot be read, gives an empty list. The byte length and item count
// fields, and each record's next-record offset, hold the low 16 bits.
bool PoMedia_DirListReply(const uint8_t* request, std::vector<uint8_t>* reply);
// The records of the folder open at dirFd (the descriptor is taken and
// closed; dirPath is its canonical path) in the order the file system gives
// them: folders and regular files, and links with the kind and size of what
// they lead to when that lies inside the media folders; hidden items, other
// links and anything else are left out. 0 with the list and the item count,
// -1 when the folder cannot be read.
int MakeMediaPathFiles(int dirFd, const std::string& dirPath, std::vector<uint8_t>* list, int* itemCount);

// ROOTLIST: sends ROOTLIST_REPLY through the controller's endpoint.
void HandleProtocol_RootList(void* controller);
// Bodies of "GetDirectoryListThread (DETACH)" and "FileRemoveThread
// (DETACH)": each frees the request copy it gets. One listing and one
// removal at a time; a request that arrives meanwhile is dropped.
void GetDirectoryListThread(void* request);
void FileRemoveThread(void* request);
// Removes the regular file, link or folder that the full client path names
// (backslashes for '/'). The folder that holds it is resolved, links
// included, and must lie inside a media folder (or be one); it is opened by
// descriptor and the item removed through it. A link goes as a link (what it
// names stays), and only when it leads inside the media folders. A folder
// goes with its contents; that walk goes by descriptor and follows no link: a
// link inside goes as a link, what it names stays. Never a media folder, nor
// (with what holds it) one inside the folder, nor a folder on another file
// system or too deep down. 1 removed; -1 refused or failed (a folder may then
// have lost part of its contents).
int OSX_FileRemove(const uint16_t* path, int units);
// SUBTITLE: the "LoadExternalSubtitles" setting (the low byte non-zero
// means on), which the helper reads when it opens a movie.
void OSX_SetPerianSubtitle(uint16_t value);
