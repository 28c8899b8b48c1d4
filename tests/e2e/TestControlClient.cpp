/*
 * Each command gets its own Unix stream connection: one line out, then the answer is read until
 * the peer closes. waitControl repeats that whole exchange on each poll, so a command with side
 * effects can run more than once.
 */
#include "TestControlClient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/WaitFor.h"

std::string control(const std::string& path, const std::string& command)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most one byte less than the array is copied, so the zeroed last byte still ends a path
    // that was cut.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string line = command + "\n";
        if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char buffer[4096];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0)
                reply.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    while (!reply.empty() && reply.back() == '\n')
        reply.pop_back();
    return reply;
}

bool waitControl(const std::string& path, const std::string& command, const std::string& part, int ms)
{
    return Support_WaitFor([&] { return control(path, command).find(part) != std::string::npos; }, ms);
}

