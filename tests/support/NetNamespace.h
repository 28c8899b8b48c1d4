#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Runs body in a forked child inside a fresh network namespace whose loopback
// is up, and gives back the text the body returned. nullopt when no private
// namespace can be made here (not root): the caller skips.
std::optional<std::string> RunInNetNamespace(const std::function<std::string()>& body);

// Runs a program with an argument vector (no shell) and waits: its exit code,
// or -1 when it could not run.
int RunProgram(const std::vector<std::string>& argv);

// A file for flock(2) that every user's tests can open: its descriptor, or -1.
int Support_OpenSharedLockFile(const std::string& path);

// For a test that needs a fixed port (the LAN port 4951, the first start's
// 2500 + octet): keeps it apart from every other test on this machine, of
// this build or of any other. The calling thread moves into a fresh network
// namespace whose loopback is up, until the scope ends; sockets it opens and
// threads and processes it starts from then on are in it (so call it on the
// main thread, where the test's children are forked). Where no namespace can
// be made (not root), it holds a machine-wide lock of that name instead (a
// file under /tmp), so that the tests of that port take turns; the machine's
// own network is then in view.
class CPrivateNetwork {
public:
    explicit CPrivateNetwork(const std::string& lockName);
    ~CPrivateNetwork();
    CPrivateNetwork(const CPrivateNetwork&) = delete;
    CPrivateNetwork& operator=(const CPrivateNetwork&) = delete;

    // True inside a namespace of its own (only loopback), false under the lock.
    bool Private() const { return m_home >= 0; }

private:
    int m_home = -1;  // the thread's namespace before
    int m_lock = -1;
};
