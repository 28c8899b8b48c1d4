// Every socket the TCP helpers create is closed exactly once, on every path.
#include "PoNet_Tcp.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace {

// The recorders run on whichever thread calls socket or close, so they share their counts under
// this lock.
std::mutex g_lock;
// While false, the recorders ignore what they are told, which lets a test prepare its own sockets
// uncounted.
bool g_counting = false;
std::map<int, int> g_created;  // fd -> closes seen
// Closes of descriptors that were not created while counting. A second close of a counted socket
// goes into g_created as 2, not here.
int g_foreignCloses = 0;

void recordCreated(int fd)
{
    std::lock_guard<std::mutex> hold(g_lock);
    // A failed socket call gives -1 and leaves nothing to close.
    if (g_counting && fd >= 0)
        g_created[fd] = 0;
}

void recordClose(int fd)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_counting)
        return;
    auto it = g_created.find(fd);
    if (it == g_created.end())
        ++g_foreignCloses;
    else
        ++it->second;
}

} // namespace

// This definition in the program takes the place of the C library's. RTLD_NEXT finds the library's
// own function behind it; calling socket by name here would recurse.
extern "C" int socket(int domain, int type, int protocol)
{
    static auto real = reinterpret_cast<int (*)(int, int, int)>(dlsym(RTLD_NEXT, "socket"));
    int fd = real(domain, type, protocol);
    recordCreated(fd);
    return fd;
}

extern "C" int close(int fd)
{
    static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
    // Recorded before the real close: afterwards the kernel may give the same number to another
    // thread's new socket, and the close would be counted against that one.
    recordClose(fd);
    return real(fd);
}

namespace {

class CloseCount : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    static void start()
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_created.clear();
        g_foreignCloses = 0;
        g_counting = true;
    }
    static void expectEachClosedOnce()
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_counting = false;
        // An empty map would let the loop pass without checking a single socket.
        EXPECT_FALSE(g_created.empty());
        for (auto [fd, closes] : g_created)
            EXPECT_EQ(closes, 1) << "socket " << fd;
        EXPECT_EQ(g_foreignCloses, 0);
    }
};

// Binding to port 0 makes the kernel choose a port, and getsockname reads it back. After the close
// nobody listens there, so a connect is refused. The port stays in network byte order, as the
// addresses below take it.
uint16_t freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t length = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    ::close(fd);
    return sa.sin_port;
}

TEST_F(CloseCount, RefusedConnect)
{
    g_counting = false;
    uint16_t port = freePort();
    start();
    PONET_IP address{htonl(INADDR_LOOPBACK), port};
    EXPECT_EQ(PoNet_TcpOpen(&address, 1000), nullptr);
    expectEachClosedOnce();
}

TEST_F(CloseCount, TimedOutConnect)
{
    g_counting = false;
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Nobody accepts on this listener, and on Linux a backlog of 0 leaves room for one finished
    // connection. The first socket takes that place, so later connects get no answer and have to
    // time out.
    listen(listener, 0);
    socklen_t length = sizeof sa;
    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &length);
    int first = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(first, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Non-blocking, because this connect cannot finish and would otherwise hold up the test.
    int second = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(second, reinterpret_cast<sockaddr*>(&sa), sizeof sa);

    start();
    PONET_IP address{htonl(INADDR_LOOPBACK), sa.sin_port};
    EXPECT_EQ(PoNet_TcpOpen(&address, 100), nullptr);
    expectEachClosedOnce();
    ::close(second);
    ::close(first);
    ::close(listener);
}

TEST_F(CloseCount, BindFailureAndNormalClose)
{
    g_counting = false;
    PONET_IP any{0, 0};
    PONET_TCP_SOCKET* first = PoNet_TcpOpen(&any, 0);
    ASSERT_NE(first, nullptr);
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    getsockname(first->fd, reinterpret_cast<sockaddr*>(&sa), &length);

    // Forgets the listener made above, so only the socket of the failing open is counted.
    start();
    PONET_IP same{0, sa.sin_port};
    EXPECT_EQ(PoNet_TcpOpen(&same, 0), nullptr);  // the port is taken
    expectEachClosedOnce();

    start();
    PONET_IP target{htonl(INADDR_LOOPBACK), sa.sin_port};
    // The kernel completes the connection for the listening socket, so no accept call is needed.
    PONET_TCP_SOCKET* client = PoNet_TcpOpen(&target, 1000);
    ASSERT_NE(client, nullptr);
    PoNet_TcpClose(client);
    expectEachClosedOnce();
    // Closed after counting has ended; before that it would be a foreign close.
    PoNet_TcpClose(first);
}

} // namespace
