#pragma once
#include <string>
#include <sys/types.h>

#include "Subprocess.h"

// A private PulseAudio server with one null sink, "vsink", whose monitor
// source "vsink.monitor" gives back what is played; or, made with
// withOutput false, a server without any sink, so without a monitor (what
// a machine without sound output has). Start points
// XDG_RUNTIME_DIR and HOME of this process (and so of its children) at a
// fresh folder; the destructor stops the server by pid and puts them back.
class CPulseServer {
public:
    explicit CPulseServer(bool withOutput = true) : m_withOutput(withOutput) {}
    ~CPulseServer();
    CPulseServer(const CPulseServer&) = delete;
    CPulseServer& operator=(const CPulseServer&) = delete;

    // false when no server could be started (no pulseaudio program).
    bool Start(int timeoutMs = 10000);
    static const char* MonitorSource() { return "vsink.monitor"; }
    // A server that hangs: stopped (SIGSTOP) until Resume, so that every
    // request of its clients waits meanwhile.
    void Pause();
    void Resume();

private:
    bool m_withOutput;
    CTempDir m_dir;
    pid_t m_pid = -1;
    bool m_paused = false;
    std::string m_oldRuntime, m_oldHome;
    bool m_hadRuntime = false, m_hadHome = false;
};
