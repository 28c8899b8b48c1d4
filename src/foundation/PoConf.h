#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The application's settings: one flat key space, kept in the per-user XML
// property list $XDG_CONFIG_HOME/com.quenbrook.RavlonMac.plist (default
// ~/.config). Every write reaches the file at once, atomically (temporary
// file, fsync, rename, mode 0600). Strings are UTF-8 and stored unchanged.
// A missing or unreadable file gives the defaults; an unreadable one is
// renamed aside and never overwritten. Safe on any thread.
//
// The secret settings "SecurityCode" and "RendevousUserPw" never reach that
// file: PoConf_ReadString and PoConf_WriteString route them to the system
// credential store (Secret Service, else a 0600 file of their own). A plain
// value left in the file by an earlier installation is moved into the store
// and removed from the file when the file is loaded.

constexpr const char* PO_CONF_DOMAIN = "com.quenbrook.RavlonMac";

// The stored number; default when absent, not a number, or below 0.
int PoConf_ReadInt(const char* key, int defaultValue);
// A new copy of the stored text (free with PoUtils_Free); a copy of default
// when absent or empty. NULL only when memory runs out.
char* PoConf_ReadString(const char* key, const char* defaultValue);
// 1 when stored, -1 when the value could not be stored.
int PoConf_WriteInt(const char* key, int value);
int PoConf_WriteString(const char* key, const char* value);
// Removes a key (secret keys: from the credential store); 1, or -1.
int PoConf_Remove(const char* key);
// Writes what is pending to disk: 1 on success, 0 on failure.
int PoConf_Sync();

// List and dictionary settings ("MultimediaFoldersName", "MediaInfo", ...).
// Read: 1 and *out filled when the key holds an array (dictionary) of
// strings, else 0 with *out emptied. Entries of other types are skipped.
int PoConf_ReadStringArray(const char* key, std::vector<std::string>* out);
int PoConf_WriteStringArray(const char* key, const std::vector<std::string>& values);
int PoConf_ReadDict(const char* key, std::map<std::string, std::string>* out);
int PoConf_WriteDict(const char* key, const std::map<std::string, std::string>& values);

// Computer names as the server record wants them: a new zero-filled 34-byte
// buffer with at most 16 UTF-16LE units (free with PoUtils_Free). A name
// longer than 16 units gives an empty buffer.
// "ComputerName"; NULL when not set.
uint8_t* PoConf_GetComputerName();
// "ComputerNameTmp"; NULL when not set.
uint8_t* PoConf_GetComputerNameTmp();
// The host name, cut to its first 16 bytes.
uint8_t* PoConf_GetDefaultComputerName();
constexpr int PO_CONF_COMPUTER_NAME_BYTES = 34;

// Where the settings live (for the uninstaller and tests).
std::string PoConf_GetFilePath();
// Forgets the in-memory copy and the file location, so the next call reads
// the environment and the file again (tests).
void PoConf_Reset();

// Tests: the credential store for the secret settings (by default the Secret
// Service, else the private file, chosen at first need).
class CCredentialStore;
void PoConf_SetCredentialStore(std::unique_ptr<CCredentialStore> store);
