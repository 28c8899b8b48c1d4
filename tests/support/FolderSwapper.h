#pragma once
// Exchanges two names of a folder (say a folder and a link) for each other
// again and again, as fast as it can, from its own thread, until destroyed.
#include <atomic>
#include <string>
#include <thread>

class CFolderSwapper {
public:
    CFolderSwapper(const std::string& a, const std::string& b);
    ~CFolderSwapper();
    CFolderSwapper(const CFolderSwapper&) = delete;
    CFolderSwapper& operator=(const CFolderSwapper&) = delete;
    long Swaps() const { return m_swaps.load(); }
    long Failures() const { return m_failures.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_swaps{0};
    std::atomic<long> m_failures{0};
    std::thread m_thread;
};
