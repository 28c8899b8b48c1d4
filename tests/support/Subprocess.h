#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

#include <functional>

// Child processes for tests: started with an argument vector (no shell),
// stopped by pid. Every child dies with the test process, even when the
// test crashes or is killed (SIGKILL as parent-death signal, set before
// exec), and inherits no descriptor but the ones asked for: never the
// test's own output, which CTest reads to its end.

struct SpawnOptions {
    std::vector<std::string> env;  // NAME=value entries added to (or replacing in) ours
    std::string stdinData;         // written to the child's stdin, which is then closed
    int stdoutFd = -1;             // -1: /dev/null
    int stderrFd = -1;             // -1: /dev/null
    int passFd = -1;               // given to the child as its descriptor 3
};

// The child's pid, or -1.
pid_t Support_Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Runs body in a child process (no exec) that dies with the test process;
// the child ends with _exit(0) when body returns. Its pid, or -1.
pid_t Support_Fork(const std::function<void()>& body);

// Runs to the end; the exit status as waitpid gives it, or -1 when it could
// not start or outlived timeoutMs (it is killed then). Output goes to *out.
int Support_Run(const std::vector<std::string>& argv, std::string* out, int timeoutMs,
                const SpawnOptions& options = {});

// The process's resident size (VmRSS) in kB, 0 when unknown.
long Support_ResidentKb(pid_t pid);

// CPU time the process has used (user and system), in seconds; -1 when unknown.
double Support_CpuSeconds(pid_t pid);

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
