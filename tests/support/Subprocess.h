#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

// Child processes for tests: started with an argument vector (no shell),
// stopped by pid.

struct SpawnOptions {
    std::vector<std::string> env;  // NAME=value entries added to (or replacing in) ours
    std::string stdinData;         // written to the child's stdin, which is then closed
    int stdoutFd = -1;             // -1: /dev/null
    int stderrFd = -1;             // -1: /dev/null
};

// The child's pid, or -1.
pid_t Support_Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Runs to the end; the exit status as waitpid gives it, or -1 when it could
// not start or outlived timeoutMs (it is killed then). Output goes to *out.
int Support_Run(const std::vector<std::string>& argv, std::string* out, int timeoutMs,
                const SpawnOptions& options = {});

// SIGTERM, then SIGKILL after graceMs; reaps the child.
void Support_Stop(pid_t pid, int graceMs = 2000);

// A fresh private folder (mode 0700) removed with everything in it by the destructor.
class CTempDir {
public:
    CTempDir();
    ~CTempDir();
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};
