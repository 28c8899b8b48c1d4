#pragma once
#include <memory>
#include <string>

#include "Subprocess.h"

// A private bus that stands in for the system bus, with a login manager of
// the tests' own on it: it owns org.freedesktop.login1, answers Inhibit with
// the write end of a pipe (keeping the read end, so that it sees when the
// caller lets go), and emits PrepareForSleep on request. The service runs
// on a thread of its own; a QCoreApplication must exist.
class CFakeLogind {
public:
    CFakeLogind();
    ~CFakeLogind();
    CFakeLogind(const CFakeLogind&) = delete;
    CFakeLogind& operator=(const CFakeLogind&) = delete;

    // Starts dbus-daemon and the service: false when either fails.
    bool Start(int timeoutMs = 10000);
    // "unix:path=..." for DBUS_SYSTEM_BUS_ADDRESS.
    const std::string& Address() const { return m_address; }

    void PrepareForSleep(bool start);
    // Inhibit calls answered so far, and the last call's what and mode.
    int InhibitCalls() const;
    std::string LastInhibit() const;  // "what/mode"
    // Inhibitors whose holder has not let go yet.
    int HeldInhibitors() const;

    struct State;

private:
    CTempDir m_dir;
    pid_t m_daemon = -1;
    std::string m_address;
    std::unique_ptr<State> m_state;
};
