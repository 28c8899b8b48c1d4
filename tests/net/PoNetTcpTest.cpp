/*
 * Tests the TCP wrapper over real loopback connections, with plain socket calls playing the other
 * end. PoNet_TcpOpen listens when the address is 0 or all ones and otherwise connects within a
 * time limit; Listener supplies a port to connect to, and Connection joins both ends for the data
 * and close tests. Ports are passed around in network byte order. Tests release what PoNet_TcpOpen
 * returned with PoNet_TcpClose and close the raw descriptors themselves.
 */
#include "PoClock.h"
#include "PoNet_Tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Returns sin_port as the kernel stores it, in network byte order. loopback() takes it in that
// form, so no conversion is needed between them.
uint16_t portOf(int fd)
{
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    return sa.sin_port;
}

PONET_IP loopback(uint16_t port)
{
    return PONET_IP{htonl(INADDR_LOOPBACK), port};
}

// A loopback listener on an ephemeral port, with the given backlog.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    explicit Listener(int backlog = 16)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 in the zeroed address makes the kernel pick a free port, so the number can be
        // read only after bind.
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(fd, backlog);
        port = portOf(fd);
    }
    ~Listener() { close(fd); }
    int accept() const
    {
        // The poll limits the wait to 5 s, so a connection that never arrives gives -1 and does
        // not hang the test.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return -1;
        return ::accept(fd, nullptr, nullptr);
    }
};

// A client opened with PoNet_TcpOpen and the listener's end of it.
struct Connection {
    // Declared first, so it is already listening when the constructor body connects. The kernel
    // completes the handshake into the backlog, which is why one thread can connect and accept in
    // turn. The test using the struct closes client and peer.
    Listener listener;
    PONET_TCP_SOCKET* client = nullptr;
    int peer = -1;
    Connection()
    {
        PONET_IP address = loopback(listener.port);
        client = PoNet_TcpOpen(&address, 5000);
        if (client)
            peer = listener.accept();
    }
};

TEST(PoNetTcp, ConnectRounds)
{
    // Below 1000 the table follows ms / 10 + 1, so 200 gives 21. From 1000 up it follows (ms -
    // 1000) / 10 + 1, so 1010 gives 2 and 5000 gives 401. Zero and negative values still get one
    // round.
    const std::pair<int, int> cases[] = {
        {5000, 401}, {200, 21}, {999, 100}, {1000, 1}, {1009, 1}, {1010, 2}, {5, 1}, {0, 1}, {-3, 1},
    };
    for (auto [ms, rounds] : cases)
        EXPECT_EQ(PoNet_TcpConnectRounds(ms), rounds) << ms;
}

TEST(PoNetTcp, ListenOnAllInterfaces)
{
    for (uint32_t any : {0u, 0xFFFFFFFFu}) {
        PONET_IP address{any, 0};
        PONET_TCP_SOCKET* s = PoNet_TcpOpen(&address, 0);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->bListen, 1);
        EXPECT_EQ(s->ip, any);
        EXPECT_NE(fcntl(s->fd, F_GETFL) & O_NONBLOCK, 0);
        sockaddr_in sa{};
        socklen_t length = sizeof sa;
        getsockname(s->fd, reinterpret_cast<sockaddr*>(&sa), &length);
        EXPECT_EQ(sa.sin_addr.s_addr, htonl(INADDR_ANY));
        int listening = 0;
        length = sizeof listening;
        getsockopt(s->fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length);
        EXPECT_EQ(listening, 1);
        // Starts at 1, so the check passes only if getsockopt really writes 0. The listening flag
        // above starts at 0 for the same reason.
        int reusePort = 1;
        length = sizeof reusePort;
        getsockopt(s->fd, SOL_SOCKET, SO_REUSEPORT, &reusePort, &length);
        EXPECT_EQ(reusePort, 0);

        // A client on loopback reaches it.
        PONET_IP target = loopback(sa.sin_port);
        PONET_TCP_SOCKET* c = PoNet_TcpOpen(&target, 2000);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->bListen, 0);
        // The listening socket is non-blocking, so accept could fail if called before the
        // connection is queued; poll waits for it.
        pollfd p{s->fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        int accepted = accept(s->fd, nullptr, nullptr);
        EXPECT_GE(accepted, 0);
        close(accepted);
        PoNet_TcpClose(c);
        PoNet_TcpClose(s);
    }
}

TEST(PoNetTcp, SendReceiveAndPeerClose)
{
    Connection link;
    PONET_TCP_SOCKET* c = link.client;
    int peer = link.peer;
    ASSERT_NE(c, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(c->port, link.listener.port);
    EXPECT_EQ(fcntl(c->fd, F_GETFL) & O_NONBLOCK, 0);  // blocking again

    std::vector<uint8_t> data(176);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(PoNet_TcpSend(c, data.data(), 176), 176);
    std::vector<uint8_t> got(176);
    size_t have = 0;
    // TCP keeps no message boundaries, so the 176 bytes may arrive in several reads.
    while (have < got.size()) {
        ssize_t n = read(peer, got.data() + have, got.size() - have);
        ASSERT_GT(n, 0);
        have += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, data);

    // A receive time-out gives -1.
    PoNet_TcpSetRecvTimeout(c->fd, 50);
    char buffer[64];
    EXPECT_EQ(PoNet_TcpRecv(c, buffer, sizeof buffer), -1);

    ASSERT_EQ(write(peer, "hello", 5), 5);
    EXPECT_EQ(PoNet_TcpRecv(c, buffer, sizeof buffer), 5);
    EXPECT_EQ(0, memcmp(buffer, "hello", 5));
    close(peer);
    // An orderly close by the peer gives 0, which callers can tell from the -1 of a time-out.
    EXPECT_EQ(PoNet_TcpRecv(c, buffer, sizeof buffer), 0);

    EXPECT_EQ(PoNet_TcpSend(nullptr, data.data(), 1), -1);
    EXPECT_EQ(PoNet_TcpSend(c, nullptr, 1), -1);
    EXPECT_EQ(PoNet_TcpRecv(nullptr, buffer, 1), -1);
    EXPECT_EQ(PoNet_TcpRecv(c, nullptr, 1), -1);
    PoNet_TcpClose(c);
    PoNet_TcpClose(nullptr);
}

TEST(PoNetTcp, CloseResetsTheConnection)
{
    Connection link;
    PONET_TCP_SOCKET* c = link.client;
    int peer = link.peer;
    ASSERT_NE(c, nullptr);
    ASSERT_GE(peer, 0);
    // Must be read before the close, while the descriptor is valid. ntohs is needed because the
    // table prints ports in host order.
    uint16_t local = ntohs(portOf(c->fd));
    // The client closes first, since the end that closes first is the one that would otherwise go
    // through FIN_WAIT and TIME_WAIT.
    PoNet_TcpClose(c);
    close(peer);
    // A reset leaves nothing behind; a lingering close would leave the
    // client's end in FIN_WAIT or TIME_WAIT.
    FILE* table = fopen("/proc/net/tcp", "r");
    ASSERT_NE(table, nullptr);
    char line[512];
    int left = 0;
    while (fgets(line, sizeof line, table)) {
        unsigned localAddress, localPort;
        // The first address pair on a line is the local end, so the peer's entry, which has this
        // port as its remote one, is not counted. The heading line does not match the format and
        // is passed over.
        if (sscanf(line, " %*d: %x:%x", &localAddress, &localPort) == 2 && localPort == local)
            ++left;
    }
    fclose(table);
    EXPECT_EQ(left, 0);
}

TEST(PoNetTcp, RefusedConnectFailsAtOnce)
{
    uint16_t port;
    {
        Listener gone;  // take a free port, then leave it without a listener
        port = gone.port;
    }
    PONET_IP address = loopback(port);
    uint64_t start = PoClock_NowMs();
    EXPECT_EQ(PoNet_TcpOpen(&address, 5000), nullptr);
    // Far below the 5000 ms limit: a refusal must end the wait early.
    EXPECT_LT(PoClock_NowMs() - start, 1000u);
    EXPECT_EQ(PoNet_TcpOpen(nullptr, 5000), nullptr);
}

TEST(PoNetTcp, ConnectTimesOutWhenNothingAnswers)
{
    // A listener with a full accept queue drops further handshakes, so the
    // next connect stays pending on loopback.
    Listener listener(0);
    // Linux queues one connection even with a backlog of 0, and this one fills it. The second
    // socket is non-blocking, so its own pending connect does not hold up the test.
    int first = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = listener.port;
    ASSERT_EQ(connect(first, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    int second = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(second, reinterpret_cast<sockaddr*>(&sa), sizeof sa);

    PONET_IP address = loopback(listener.port);
    uint64_t start = PoClock_NowMs();
    PONET_TCP_SOCKET* s = PoNet_TcpOpen(&address, 300);
    uint64_t elapsed = PoClock_NowMs() - start;
    EXPECT_EQ(s, nullptr);
    PoNet_TcpClose(s);
    EXPECT_GE(elapsed, 300u);  // 31 rounds of 10 ms
    EXPECT_LT(elapsed, 3000u);
    close(first);
    close(second);
}

TEST(PoNetTcp, OptionSetters)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Milliseconds are split into seconds and microseconds: 10500 becomes 10 s and 500000 us.
    PoNet_TcpSetRecvTimeout(fd, 10500);
    timeval tv{};
    socklen_t length = sizeof tv;
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &length);
    EXPECT_EQ(tv.tv_sec, 10);
    EXPECT_EQ(tv.tv_usec, 500000);
    PoNet_TcpSetSendTimeout(fd, 2500);
    getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &length);
    EXPECT_EQ(tv.tv_sec, 2);
    EXPECT_EQ(tv.tv_usec, 500000);
    PoNet_TcpSetNodelay(fd);
    int value = 0;
    length = sizeof value;
    getsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &value, &length);
    EXPECT_EQ(value, 1);
    PoNet_TcpSetNonblocking(fd, 1);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // Here 2 switches back to blocking mode and 1 switches to non-blocking, so the argument is not
    // a plain true or false.
    PoNet_TcpSetNonblocking(fd, 2);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    PoNet_TcpSetNodelay(-1);  // reported, nothing else
    close(fd);
}

} // namespace
