#include "FreePort.h"

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool canBind(int type, int port)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

} // namespace

int Support_FreeLoopbackPort()
{
    constexpr int kLow = 20000, kHigh = 32000; // below 32768, the ephemeral range's start
    static std::atomic<unsigned> next{[] {
        std::random_device rd;
        return rd() ^ (static_cast<unsigned>(getpid()) * 2654435761u);
    }()};
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int port = kLow + static_cast<int>(next.fetch_add(7919) % (kHigh - kLow));
        if (canBind(SOCK_STREAM, port) && canBind(SOCK_DGRAM, port))
            return port;
    }
    return -1;
}
