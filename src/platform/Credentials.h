#pragma once
#include <memory>
#include <string>

// The user's credential store, for the secret settings. Items are named by a
// key ("SecurityCode"); values are UTF-8 text. Implementations are safe on
// any thread. Values are never logged.
class CCredentialStore {
public:
    virtual ~CCredentialStore() = default;
    // A short name for the log: "Secret Service" or "file <path>".
    virtual std::string Name() const = 0;
    // 1 and *value set when the item exists, 0 when it does not, -1 when the
    // store cannot be read.
    virtual int Lookup(const char* key, std::string* value) = 0;
    // 0, or -1 when the store refused or cannot be reached.
    virtual int Store(const char* key, const char* value) = 0;
    // 0 (also when there was no item), or -1.
    virtual int Clear(const char* key) = 0;
};

// The Secret Service (libsecret) on the session bus; NULL when no Secret
// Service answers there. Items: schema "com.quenbrook.RavlonMac", attributes
// service="com.quenbrook.RavlonMac" and key=<name>.
std::unique_ptr<CCredentialStore> Credentials_NewSecretService();

// A file readable only by the user (mode 0600), written atomically.
std::unique_ptr<CCredentialStore> Credentials_NewFile(const std::string& path);

// The default location of that file: <config dir>/com.quenbrook.RavlonMac.secrets.
std::string Credentials_DefaultFilePath();

// The Secret Service when one answers, else the file at its default place.
// Logs once per process which store is in use.
std::unique_ptr<CCredentialStore> Credentials_NewDefault();
