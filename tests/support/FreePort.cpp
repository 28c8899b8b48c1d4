#include "FreePort.h"
#include "NetNamespace.h"

#include <arpa/inet.h>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <atomic>
#include <netinet/in.h>
#include <random>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// Claims port for this process's life among all processes that pick ports
// here, of every build on this machine: a lock on a file named after it, held
// by a descriptor kept open (the kernel drops the lock when the process ends).
// False when another process holds it.
bool reserve(int port)
{
    // Open to every user, so that any user's tests can claim ports in it.
    static const std::string dir = [] {
        const char* path = "/tmp/ravlon-test-ports";
        if (mkdir(path, 0700) == 0)
            chmod(path, 01777);
        return std::string(path) + "/";
    }();
    int fd = Support_OpenSharedLockFile(dir + std::to_string(port));
    if (fd < 0)
        return true;  // no claims possible here: the bind checks alone decide
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    return true;  // fd stays open, and the claim with it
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
        if (canBind(SOCK_STREAM, port) && canBind(SOCK_DGRAM, port) && reserve(port))
            return port;
    }
    return -1;
}

namespace {

// The inodes of the sockets process pid has open.
std::set<unsigned long> socketInodes(pid_t pid)
{
    std::set<unsigned long> inodes;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return inodes;
    while (dirent* e = readdir(d)) {
        char link[64];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
        if (n <= 0)
            continue;
        // readlink does not terminate its result; the buffer was passed one byte short to leave
        // room for this zero.
        link[n] = '\0';
        unsigned long inode = 0;
        // A socket's link reads like "socket:[12345]"; links to files and pipes do not match and
        // are skipped.
        if (sscanf(link, "socket:[%lu]", &inode) == 1)
            inodes.insert(inode);
    }
    closedir(d);
    return inodes;
}

} // namespace

int Support_ProcessBindsPort(pid_t pid, int port)
{
    std::set<unsigned long> inodes = socketInodes(pid);
    for (const char* table : {"/proc/net/udp", "/proc/net/tcp", "/proc/net/udp6", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            size_t colon = local.rfind(':');
            if (colon == std::string::npos)
                continue;
            // The port is the hexadecimal part after the last colon: "0100007F:4E20" gives 20000.
            // The state column is not looked at, so a connected TCP socket counts as well as a
            // listening one.
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && inodes.count(inode))
                return 1;
        }
    }
    return 0;
}
