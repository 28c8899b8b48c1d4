#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// The public-address service (or any plain web page) on a loopback port of
// the calling thread's network namespace: every GET is answered "200" with
// the given body, and counted.
class CPublicAddressService {
public:
    explicit CPublicAddressService(std::string body);
    ~CPublicAddressService();
    CPublicAddressService(const CPublicAddressService&) = delete;
    CPublicAddressService& operator=(const CPublicAddressService&) = delete;
    // "127.0.0.1:<port>", the value for "PublicAddressHost".
    std::string hostSetting() const { return "127.0.0.1:" + std::to_string(m_port); }
    // Requests answered so far, and the first line of the last one.
    int requests() const { return m_requests.load(); }
    std::string lastRequestLine() const;

private:
    void serve();

    std::string m_body;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<int> m_requests{0};
    mutable std::mutex m_lock;
    std::string m_lastLine;
};
