// A private network keeps a test's fixed ports apart from everyone else's,
// and a free port, once given, is claimed against every other test process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/FreePort.h"
#include "support/NetNamespace.h"
#include "support/Subprocess.h"

namespace {

// A UDP socket bound to port on every address, or -1.
int bindUdp(int port)
{
    // No address reuse is set, so bind fails while another socket in the same network holds the
    // port; the first test relies on this.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    close(fd);
    return -1;
}

} // namespace

TEST(PrivateNetwork, APortHeldOutsideIsFreeInsideAndChildrenSeeOnlyLoopback)
{
    int port = Support_FreeLoopbackPort();
    // Stays open to the end of the test, as the bind inside and the one after the block are both
    // judged against it.
    int outside = bindUdp(port);
    ASSERT_GE(outside, 0);
    {
        // The block bounds the network's life: its destructor must have run before the last bind
        // is tried.
        CPrivateNetwork network("support-check");
        if (!network.Private()) {
            close(outside);
            GTEST_SKIP() << "no private network namespace here (needs root)";
        }
        int inside = bindUdp(port);
        EXPECT_GE(inside, 0) << "the outside socket is in view";
        close(inside);
        std::string links;
        // The child inherits the network namespace of the thread that forks it, so ip lists the
        // links of the private one.
        ASSERT_EQ(Support_Run({"ip", "-o", "link", "show", "up"}, &links, 10000), 0);
        EXPECT_NE(links.find(": lo:"), std::string::npos) << links;
        // With -o each link takes one line, so a first newline at the very end means exactly one
        // link.
        EXPECT_EQ(links.find('\n'), links.size() - 1) << "more than loopback is up:\n" << links;
    }
    EXPECT_LT(bindUdp(port), 0) << "not back in the machine's network";
    close(outside);
}

TEST(PrivateNetwork, AFreePortIsClaimedForTheProcess)
{
    int port = Support_FreeLoopbackPort();
    ASSERT_GT(port, 0);
    // flock locks belong to the open file description, so this second open conflicts with the
    // claim even within one process, just as another process would.
    int fd = open(("/tmp/ravlon-test-ports/" + std::to_string(port)).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "another process could take port " << port;
    close(fd);
}
