#include "SystemLog.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::atomic<int> g_syslogSocket{-1};
char g_prefix[96];   // "<11>RavlonMac[pid]: "
size_t g_prefixLength;

// The entry and its line end in one write where it fits, so that lines of
// other threads do not fall between them.
void writeLine(int fd, const char* data, size_t length)
{
    bool ended = length > 0 && data[length - 1] == '\n';
    iovec parts[2] = {{const_cast<char*>(data), length}, {const_cast<char*>("\n"), ended ? 0u : 1u}};
    int count = 2;
    iovec* next = parts;
    while (count > 0) {
        ssize_t n = writev(fd, next, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        size_t done = static_cast<size_t>(n);
        while (count > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
}

} // namespace

void SystemLog_Open(const char* program)
{
    if (g_syslogSocket.load() >= 0)
        return;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, "/dev/log", sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return;
    }
    // user facility, error level
    int n = snprintf(g_prefix, sizeof(g_prefix), "<11>%.48s[%d]: ", program, static_cast<int>(getpid()));
    g_prefixLength = n > 0 ? static_cast<size_t>(n) : 0;
    // Stored last: a writer that sees the descriptor also finds the prefix complete.
    g_syslogSocket.store(fd);
}

void SystemLog_Write(const char* text, size_t length)
{
    writeLine(STDERR_FILENO, text, length);
    int fd = g_syslogSocket.load();
    if (fd >= 0) {
        iovec parts[2] = {{g_prefix, g_prefixLength}, {const_cast<char*>(text), length}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

void SystemLog_Write(const char* text)
{
    SystemLog_Write(text, strlen(text));
}
