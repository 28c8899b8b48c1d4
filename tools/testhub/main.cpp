// The test hub as a program: serves on 127.0.0.1 until SIGTERM or SIGINT.
// Prints "port N" once it listens.
//
//   testhub_server [--port N] [--master-key KEY] [--account ID:PW]... [--no-udp-replies]

#include "PoCrypt.h"
#include "TestHub.h"

#include <poll.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A type that a signal handler may write; volatile makes the main loop read it anew each time.
volatile sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

int usage()
{
    fprintf(stderr, "usage: testhub_server [--port N] [--master-key KEY] [--account ID:PW]... [--no-udp-replies]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    testhub::CTestHub hub;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option that lacks its value fails this test and the ones like it, and so falls
        // through to the usage text.
        if (arg == "--port" && i + 1 < argc) {
            port = atoi(argv[++i]);
            if (port < 0 || port > 65535)
                return usage();
        } else if (arg == "--master-key" && i + 1 < argc) {
            if (PoCrypt_SetMasterKey(argv[++i]) != 0) {
                fprintf(stderr, "testhub_server: the master key must be 32 printable ASCII characters\n");
                return 2;
            }
        } else if (arg == "--account" && i + 1 < argc) {
            std::string account = argv[++i];
            // Splits at the first colon, so "ann:a:b" gives the password "a:b". If an id is
            // repeated, the last one counts.
            size_t colon = account.find(':');
            if (colon == std::string::npos)
                return usage();
            hub.AddAccount(account.substr(0, colon), account.substr(colon + 1));
        } else if (arg == "--no-udp-replies") {
            hub.SetUdpReplies(false);
        } else {
            return usage();
        }
    }
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    // Installed before Start, so a signal sent as soon as the port is printed still leads to an
    // orderly Stop.
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    if (hub.Start(static_cast<uint16_t>(port)) != 0) {
        fprintf(stderr, "testhub_server: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    printf("port %u\n", hub.Port());
    // Output to a pipe is buffered, and a parent process waiting for the port line would otherwise
    // not get it.
    fflush(stdout);
    while (!g_stop)
        poll(nullptr, 0, 100);
    hub.Stop();
    return 0;
}
