#pragma once
#include "Subprocess.h"

#include <string>

// A private session bus with gnome-keyring's Secret Service on it, unlocked,
// in a fresh home folder. The constructor points DBUS_SESSION_BUS_ADDRESS of
// this process at it; the destructor stops both daemons by pid.
// libsecret keeps one connection per process, so a test program uses one
// session for all its tests (SharedSecretServiceSession).
class CSecretServiceSession {
public:
    // withKeyring false: the bus alone, with no Secret Service on it.
    explicit CSecretServiceSession(bool withKeyring = true);
    ~CSecretServiceSession();
    CSecretServiceSession(const CSecretServiceSession&) = delete;
    CSecretServiceSession& operator=(const CSecretServiceSession&) = delete;

    bool ready() const { return m_ready; }
    const std::string& error() const { return m_error; }
    const std::string& address() const { return m_address; }
    // `secret-tool lookup service com.quenbrook.RavlonMac key <key>` through
    // the service: the value, or empty when there is none.
    std::string lookupWithSecretTool(const std::string& key) const;
    bool storeWithSecretTool(const std::string& key, const std::string& value) const;

private:
    bool nameOwned(const std::string& name) const;

    CTempDir m_dir;
    pid_t m_bus = -1;
    pid_t m_keyring = -1;
    std::string m_address;
    std::string m_oldAddress;
    bool m_hadAddress = false;
    bool m_ready = false;
    std::string m_error;
};

// The session of this test program, started at first use and stopped at exit.
CSecretServiceSession& SharedSecretServiceSession();
