/*
 * Writes each entry to standard error and, once SystemLog_Open has connected it, to the syslog
 * socket. The prefix is built once at opening, so that writing an entry needs no formatting or
 * allocation.
 */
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

// Continues after partial writes and interruptions; on any other error the rest is dropped
// silently, as there is nowhere to report it.
void writeAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        length -= static_cast<size_t>(n);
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
    writeAll(STDERR_FILENO, text, length);
    if (length == 0 || text[length - 1] != '\n')
        writeAll(STDERR_FILENO, "\n", 1);
    int fd = g_syslogSocket.load();
    if (fd >= 0) {
        // Prefix and text are gathered into one datagram, so an entry arrives whole without being
        // copied together.
        iovec parts[2] = {{g_prefix, g_prefixLength}, {const_cast<char*>(text), length}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        // A full socket or a missing reader loses the entry instead of blocking the caller or
        // raising SIGPIPE.
        sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

void SystemLog_Write(const char* text)
{
    SystemLog_Write(text, strlen(text));
}
