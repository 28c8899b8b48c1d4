/*
 * Runs a callback in a forked child that has its own network namespace, and carries the returned
 * text back over a pipe. Exit code 77 means the namespace could not be set up and becomes nullopt;
 * another non-zero code becomes "child failed". The parent drains the pipe before it waits,
 * because a text larger than the pipe holds would otherwise block the child's write for good.
 */
#include "NetNamespace.h"
#include "Subprocess.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

int RunProgram(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return -1;
    int status = Support_Run(argv, nullptr, 30000);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> RunInNetNamespace(const std::function<std::string()>& body)
{
    int fds[2];
    if (pipe(fds) < 0)
        return std::nullopt;
    pid_t pid = Support_Fork([&] {
        close(fds[0]);
        if (unshare(CLONE_NEWNET) < 0)
            _exit(77);
        if (RunProgram({"ip", "link", "set", "lo", "up"}) != 0)
            _exit(77);
        std::string out = body();
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0)
                _exit(1);
            done += static_cast<size_t>(n);
        }
    });
    // The read loop ends at end of file, which comes only once the parent's own copy of the write
    // end is closed too.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return std::nullopt;
    }
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 77)
        return std::nullopt;
    if (WEXITSTATUS(status) != 0)
        return "child failed";
    return out;
}
