#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

// A UDP relay on loopback between a client and a server, with seeded
// impairments per direction: drop, duplicate, reorder (extra random delay)
// and a fixed delay. The client sends to clientPort(); the relay forwards to
// the server's port from a socket of its own and sends the server's answers
// back to the last client address it saw.
class LossyRelay {
public:
    enum Direction { ToServer = 0, ToClient = 1 };
    struct Impairment {
        double drop = 0;       // probability a datagram is lost
        double duplicate = 0;  // probability it is sent twice
        double reorder = 0;    // probability it is held back by up to reorderMs
        int reorderMs = 0;
        int delayMs = 0;       // every datagram
    };
    // Returns true to drop the datagram (before the impairments).
    using Filter = std::function<bool(Direction, const uint8_t*, int)>;
    struct Stats {
        uint64_t received[2] = {};
        uint64_t dropped[2] = {};
        uint64_t duplicated[2] = {};
    };

    LossyRelay(uint16_t serverPort, uint32_t seed);
    ~LossyRelay();
    LossyRelay(const LossyRelay&) = delete;
    LossyRelay& operator=(const LossyRelay&) = delete;

    bool ok() const { return m_ok; }
    uint16_t clientPort() const { return m_clientPort; }  // host order
    void setImpairment(Direction direction, const Impairment& impairment);
    void setImpairment(const Impairment& both);
    void setFilter(Filter filter);
    // Drops everything in both directions while on.
    void setBlackhole(bool on) { m_blackhole.store(on); }
    Stats stats();
    // CPU time the relay's thread has used, in seconds (to set it apart).
    double cpuSeconds();

private:
    struct Held {
        int64_t dueUs;
        uint64_t order;
        Direction direction;
        std::vector<uint8_t> bytes;
        bool operator>(const Held& other) const
        {
            return dueUs != other.dueUs ? dueUs > other.dueUs : order > other.order;
        }
    };
    void run();
    void forward(Direction direction, const uint8_t* data, int length);
    void emit(Direction direction, const uint8_t* data, int length);

    bool m_ok = false;
    int m_clientSide = -1;  // the client talks to this one
    int m_serverSide = -1;  // the server hears the relay from this one
    int m_wake[2] = {-1, -1};
    uint16_t m_clientPort = 0;
    uint16_t m_serverPort = 0;
    uint32_t m_clientAddr = 0;  // network order, last seen
    uint16_t m_clientSourcePort = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_blackhole{false};
    std::mutex m_lock;  // impairments, filter, stats
    Impairment m_impairment[2];
    Filter m_filter;
    Stats m_stats;
    std::mt19937 m_random;
    std::priority_queue<Held, std::vector<Held>, std::greater<Held>> m_held;
    uint64_t m_order = 0;
    std::thread m_thread;
};
