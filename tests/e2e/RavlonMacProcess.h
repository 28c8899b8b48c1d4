#pragma once
// The real RavlonMac as a child process: a private config folder with a
// prepared preference file, a private runtime folder, no tray host (Qt's
// offscreen platform), its standard error stream captured in a file.
#include <map>
#include <string>
#include <vector>
#include <sys/types.h>

#include "support/FreePort.h"
#include "support/Subprocess.h"

class CRavlonMacProcess {
public:
    CRavlonMacProcess();
    ~CRavlonMacProcess();

    // Settings of the preference file, written before the start. Numbers as
    // integers, everything else as strings.
    void SetInt(const std::string& key, int value) { m_ints[key] = value; }
    void SetString(const std::string& key, const std::string& value) { m_strings[key] = value; }
    // The X display it captures (":N"); none by default.
    void SetDisplay(const std::string& display) { m_display = display; }
    // An installed server past its first start, serving on port with code.
    void Prepare(int port, const std::string& code);

    // One more environment variable ("NAME=value") for the process; it
    // replaces a default of the same name (QT_QPA_PLATFORM=xcb for windows
    // on the X display).
    void AddEnvironment(const std::string& entry) { m_extraEnv.push_back(entry); }

    bool Start();
    // Waits until the standard error stream holds text: true, or false at
    // the deadline (or when the process has ended).
    bool WaitForLog(const std::string& text, int timeoutMs);
    std::string Log() const;
    // Sends a signal (unless the process has ended already) and waits for the
    // end: the exit status as waitpid gives it, or -1 when the process did
    // not end within timeoutMs.
    int Signal(int signal, int timeoutMs);
    std::string PreferenceFile() const;
    std::string ConfigDir() const { return m_config.path(); }
    pid_t Pid() const { return m_pid; }
    // Whether the process still runs (reaps it when it has ended).
    bool Running();

private:
    CTempDir m_config;
    CTempDir m_runtime;
    std::map<std::string, int> m_ints;
    std::map<std::string, std::string> m_strings;
    std::string m_display;
    pid_t m_pid = -1;
    int m_exitStatus = -1;
    std::string m_logPath;
    std::vector<std::string> m_extraEnv;
};
