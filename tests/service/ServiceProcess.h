#pragma once
// RavlonMacService as a child process, alone in a PID namespace of its own
// with its own /proc, so that it sees only the processes it starts: whatever
// it starts ends with it, and it ends with the test (parent-death signals on
// the namespace's keeper and on the service). Needs root.
#include <string>
#include <sys/types.h>
#include <vector>

class CServiceProcess {
public:
    CServiceProcess() = default;
    ~CServiceProcess();
    CServiceProcess(const CServiceProcess&) = delete;
    CServiceProcess& operator=(const CServiceProcess&) = delete;

    // Starts program with env (NAME=value, the whole environment), its
    // standard error and output appended to logPath. False when it cannot.
    // With devDir, that folder stands for /dev in the service's mount
    // namespace (the test puts its syslog socket there as "log"); its files
    // "null" and "urandom" are bound to the real ones. With companion, that
    // program runs in the namespace (with no arguments) from before the
    // service starts until the service ends.
    bool Start(const std::string& program, const std::vector<std::string>& env, const std::string& logPath,
               const std::string& devDir = std::string(), const std::string& companion = std::string());
    // Waits for the end: the service's exit status (128 + signal when a signal
    // ended it), or -1 at the deadline; -2 when no namespace could be made.
    int Wait(int timeoutMs);

private:
    pid_t m_keeper = -1;
    int m_status = -1;
};

// An environment for the service: the given entries plus PATH.
std::vector<std::string> Service_Environment(const std::vector<std::string>& entries);
