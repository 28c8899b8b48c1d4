/*
 * Relays datagrams between two loopback sockets on one thread, losing, doubling or delaying them
 * on the way. run reads a socket and passes each datagram to forward, which decides its fate and
 * either calls emit at once or puts it in a queue ordered by due time; run later emits what has
 * come due. The queue, its counter and the client's address belong to the relay thread alone and
 * need no lock. Settings, filter, statistics and random draws are used under m_lock, so tests may
 * change settings while traffic flows.
 */
#include "support/LossyRelay.h"

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int64_t nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int loopbackSocket(uint16_t* port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Large buffers let bursts wait in the socket, so that loss comes from the configured
    // impairments rather than from overflow; the kernel may grant less.
    int size = 4 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) < 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

} // namespace

LossyRelay::LossyRelay(uint16_t serverPort, uint32_t seed) : m_serverPort(serverPort), m_random(seed)
{
    uint16_t ignored = 0;
    m_clientSide = loopbackSocket(&m_clientPort);
    m_serverSide = loopbackSocket(&ignored);
    // After a failure no thread runs and ok() stays false; the destructor copes with whichever
    // descriptors were opened.
    if (m_clientSide < 0 || m_serverSide < 0 || pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) < 0)
        return;
    m_ok = true;
    m_thread = std::thread([this] { run(); });
}

LossyRelay::~LossyRelay()
{
    m_stop.store(true);
    if (m_wake[1] >= 0) {
        char c = 0;
        // The byte is never read, so it ends the current poll at once, however long its timeout;
        // the loop then sees m_stop.
        ssize_t ignored = write(m_wake[1], &c, 1);
        (void)ignored;
    }
    if (m_thread.joinable())
        m_thread.join();
    for (int fd : {m_clientSide, m_serverSide, m_wake[0], m_wake[1]})
        if (fd >= 0)
            close(fd);
}

void LossyRelay::setImpairment(Direction direction, const Impairment& impairment)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_impairment[direction] = impairment;
}

void LossyRelay::setImpairment(const Impairment& both)
{
    setImpairment(ToServer, both);
    setImpairment(ToClient, both);
}

void LossyRelay::setFilter(Filter filter)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_filter = std::move(filter);
}

LossyRelay::Stats LossyRelay::stats()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_stats;
}

double LossyRelay::cpuSeconds()
{
    clockid_t clock;
    timespec ts{};
    // Gives 0 when no thread was started or its clock cannot be read.
    if (!m_thread.joinable() || pthread_getcpuclockid(m_thread.native_handle(), &clock) != 0 ||
        clock_gettime(clock, &ts) != 0)
        return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void LossyRelay::emit(Direction direction, const uint8_t* data, int length)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    int fd;
    if (direction == ToServer) {
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(m_serverPort);
        fd = m_serverSide;
    } else {
        // Until the client has sent something there is no address to answer to, and the datagram
        // is discarded.
        if (m_clientSourcePort == 0)
            return;
        to.sin_addr.s_addr = m_clientAddr;
        // Address and port were stored in network order as received, so neither is converted.
        // Sending from m_clientSide makes answers come from the port the client talks to.
        to.sin_port = m_clientSourcePort;
        fd = m_clientSide;
    }
    sendto(fd, data, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void LossyRelay::forward(Direction direction, const uint8_t* data, int length)
{
    int copies = 1;
    int delays[2] = {0, 0};
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stats.received[direction]++;
        const Impairment& im = m_impairment[direction];
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        // The filter runs with m_lock held, so it must not call stats or a setter of this relay:
        // that would deadlock. It sees each datagram, even while the blackhole is on.
        bool filtered = m_filter && m_filter(direction, data, length);
        // A zero probability draws no random number, so an impairment that is off does not shift
        // the seeded sequence for the others.
        if (m_blackhole.load() || filtered || (im.drop > 0 && chance(m_random) < im.drop)) {
            m_stats.dropped[direction]++;
            return;
        }
        if (im.duplicate > 0 && chance(m_random) < im.duplicate) {
            copies = 2;
            m_stats.duplicated[direction]++;
        }
        for (int i = 0; i < copies; ++i) {
            delays[i] = im.delayMs;
            // Each copy gets its own delay, so duplicates can arrive apart. With delayMs 20 and
            // reorderMs 30, a held-back copy waits 21 to 50 ms.
            if (im.reorder > 0 && im.reorderMs > 0 && chance(m_random) < im.reorder)
                delays[i] += std::uniform_int_distribution<int>(1, im.reorderMs)(m_random);
        }
    }
    for (int i = 0; i < copies; ++i) {
        // While anything is queued, even an undelayed datagram joins the queue, due now. It thus
        // cannot pass one that is already due but not yet sent; m_order settles equal times.
        if (delays[i] == 0 && m_held.empty()) {
            emit(direction, data, length);
            continue;
        }
        int64_t due = nowUs() + static_cast<int64_t>(delays[i]) * 1000;
        m_held.push(Held{due, m_order++, direction, std::vector<uint8_t>(data, data + length)});
    }
}

void LossyRelay::run()
{
    std::vector<uint8_t> buffer(65536);
    while (!m_stop.load()) {
        int64_t now = nowUs();
        while (!m_held.empty() && m_held.top().dueUs <= now) {
            // h refers into the queue, so the datagram is sent before pop destroys it.
            const Held& h = m_held.top();
            emit(h.direction, h.bytes.data(), static_cast<int>(h.bytes.size()));
            m_held.pop();
        }
        int timeoutMs = 100;
        if (!m_held.empty())
            timeoutMs = static_cast<int>(std::max<int64_t>(0, (m_held.top().dueUs - now + 999) / 1000));
        pollfd fds[3] = {{m_clientSide, POLLIN, 0}, {m_serverSide, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 3, timeoutMs) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents)
                continue;
            // Drain what is there now, a bounded batch per socket.
            for (int n = 0; n < 64; ++n) {
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                ssize_t got = recvfrom(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (got <= 0)
                    break;
                if (i == 0) {
                    // Recorded before forwarding, so that the server's answer finds its way back;
                    // a second client takes over the return path from the first.
                    m_clientAddr = from.sin_addr.s_addr;
                    m_clientSourcePort = from.sin_port;
                }
                forward(i == 0 ? ToServer : ToClient, buffer.data(), static_cast<int>(got));
            }
        }
    }
}
