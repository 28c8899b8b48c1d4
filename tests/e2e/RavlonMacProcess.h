#pragma once
// The real RavlonMac as a child process: a private config folder with a
// prepared preference file, a private runtime folder, no tray host (Qt's
// offscreen platform), its standard error stream captured in a file.
#include <map>
#include <memory>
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
    void SetStringArray(const std::string& key, const std::vector<std::string>& values) { m_arrays[key] = values; }
    // The media folders ("MultimediaFoldersName" and their lengths).
    void SetMediaFolders(const std::vector<std::string>& folders);
    // Another build of the program to start (by default the one built here,
    // or the one the environment variable RAVLON_E2E_PROGRAM names).
    void SetProgram(const std::string& path) { m_program = path; }
    // The X display it captures (":N"); none by default.
    void SetDisplay(const std::string& display) { m_display = display; }
    // An installed server past its first start, serving on port with code.
    void Prepare(int port, const std::string& code);
    // Nothing outside is contacted: nothing on the LAN port, no port
    // forwarding, every outside host on a loopback port where nothing
    // listens. Prepare does this too; alone it leaves a first start.
    void PrepareNoOutsideContact();

    // One more environment variable ("NAME=value") for the process; it
    // replaces one of the same name set by Start.
    void AddEnvironment(const std::string& entry) { m_extraEnv.push_back(entry); }
    // A program that runs the server, with its arguments before the server's
    // path (e.g. {"heaptrack", "-o", "file"}); Pid() is then its pid.
    void SetLauncher(const std::vector<std::string>& argv) { m_launcher = argv; }

    bool Start();
    // Prepare on a free loopback port with code and the master key (and the
    // display, when given), Start, and wait for the start-up line: the port,
    // or 0 when it did not start. The test process gets the same master key.
    int StartServing(const std::string& code, const std::string& masterKey, const std::string& display = "");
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
    // Its XDG_RUNTIME_DIR (the marker files live there).
    std::string RuntimeDir() const { return m_runtime.path(); }
    pid_t Pid() const { return m_pid; }
    // Whether the process still runs (reaps it when it has ended).
    bool Running();

private:
    CTempDir m_config;
    CTempDir m_runtime;
    std::map<std::string, int> m_ints;
    std::map<std::string, std::string> m_strings;
    std::map<std::string, std::vector<std::string>> m_arrays;
    std::string m_program = RAVLONMAC_PATH;
    std::string m_display;
    pid_t m_pid = -1;
    int m_exitStatus = -1;
    std::string m_logPath;
    std::vector<std::string> m_extraEnv;
    std::vector<std::string> m_launcher;
};
