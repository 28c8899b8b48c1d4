#pragma once
#include <string>

// Marker files that tell the programs of one user about each other: the user
// quit from the menu, automatic start is off, an installer is running.
// Only a regular file owned by this user counts; a symbolic link or another
// user's file in its place is ignored and never followed.

enum PoMarker {
    PO_MARKER_QUIT,            // ".RavlonMac.quit": runtime directory (gone at logout)
    PO_MARKER_INSTALLER,       // ".RavlonInstallerRunning": runtime directory
    PO_MARKER_NO_AUTO_START,   // ".no_auto_start": the program's config folder (kept)
};

// Where the marker lives: $XDG_RUNTIME_DIR when it is an absolute path to a
// folder of ours, else the user's config directory; the no-auto-start marker
// always in "<config dir>/RavlonMac", since a login must not forget it.
// Empty when no folder is known.
// The quit and installer markers hold the id of the boot they were made in
// (/proc/sys/kernel/random/boot_id); in the config directory, which a
// restart of the machine does not empty, one from another boot (or without
// an id) no longer counts, as if the restart had removed it.
std::string PoMarker_Path(PoMarker marker);

// Creates the marker (its folder too); an existing one gets a new
// modification time (and this boot's id). Never follows a symbolic link. 0,
// or -1 with errno set.
int PoMarker_Create(PoMarker marker);

// Removes the marker if it is ours; a missing file is no error. 0, or -1.
int PoMarker_Remove(PoMarker marker);

// 1 when the marker is a regular file owned by this user (and, where a
// restart does not remove it, made in this boot), else 0.
int PoMarker_Exists(PoMarker marker);
