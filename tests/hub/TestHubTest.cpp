// The test hub on its own: its answers and result codes on the wire, in
// process and as a program.

#include "PoNetCommand.h"
#include "TestHub.h"
#include "support/Subprocess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

using testhub::BuildPacket;

// Two 17-byte fields, id at 0 and password at 17. The zero fill supplies the terminators, so each
// string may have at most 16 characters; the lengths are not checked here.
std::vector<uint8_t> account(const char* id, const char* pw)
{
    std::vector<uint8_t> a(34, 0);
    memcpy(a.data(), id, strlen(id));
    memcpy(a.data() + 17, pw, strlen(pw));
    return a;
}

// One request by UDP from a fresh socket, and the 12-byte head of the reply.
bool ask(uint16_t port, int command, const std::vector<uint8_t>& payload, int32_t head[3])
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in hub{};
    hub.sin_family = AF_INET;
    hub.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    hub.sin_port = htons(port);
    auto bytes = BuildPacket(command, 0, payload.data(), static_cast<int>(payload.size()), true);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&hub), sizeof hub);
    pollfd pfd{fd, POLLIN, 0};
    // The wait ends after five seconds, so a lost datagram makes the call return false instead of
    // hanging the test.
    bool ok = poll(&pfd, 1, 5000) == 1;
    uint8_t reply[2048];
    // 48 bytes is the shortest whole packet, head and trailer with no body. On failure head stays
    // unwritten, so callers assert the return value before they read it.
    ok = ok && recv(fd, reply, sizeof reply, 0) >= 48;
    if (ok)
        memcpy(head, reply, 12);
    close(fd);
    return ok;
}

TEST(TestHub, AccountsAnswerWithTheHubsResultCodes)
{
    testhub::CTestHub hub;
    ASSERT_EQ(hub.Start(), 0);
    // The rows share one hub and depend on their order: alice is unknown until the second row
    // registers her. The third row's other password must not replace the first, which the last
    // login and hub.Password confirm.
    struct Case {
        int command;
        const char* id;
        const char* pw;
        int ack;
        int result;
    } cases[] = {
        {USER_LOGIN, "alice", "pw", USER_LOGIN_ACK, testhub::kUserNotFound},
        {USER_REGISTER, "alice", "pw", USER_REGISTER_ACK, testhub::kOk},
        {USER_REGISTER, "alice", "other", USER_REGISTER_ACK, testhub::kUserAlreadyExist},
        {USER_LOGIN, "alice", "wrong", USER_LOGIN_ACK, testhub::kPasswordInvalid},
        {USER_LOGIN, "alice", "pw", USER_LOGIN_ACK, testhub::kOk},
    };
    for (const Case& c : cases) {
        int32_t head[3];
        ASSERT_TRUE(ask(hub.Port(), c.command, account(c.id, c.pw), head)) << c.command;
        EXPECT_EQ(head[0], c.ack);
        EXPECT_EQ(head[1], 0);
        EXPECT_EQ(head[2], c.result) << PoNet_GetProtocolStr(c.command) << " " << c.id << ":" << c.pw;
    }
    EXPECT_EQ(hub.Password("alice"), "pw");
    // One packet is logged for each row. The 34-byte account is padded to 128, and 12 + 128 + 36
    // gives 176.
    auto packets = hub.Packets();
    ASSERT_EQ(packets.size(), 5u);
    EXPECT_TRUE(packets[0].wellFormed);
    EXPECT_EQ(packets[0].length, 128);
    EXPECT_EQ(packets[0].raw.size(), 176u);
}

TEST(TestHub, RunsAsAProgram)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    SpawnOptions options;
    options.stdoutFd = out[1];
    pid_t pid = Support_Spawn({TESTHUB_SERVER_PATH, "--account", "bob:secret"}, options);
    // The parent's copy of the write end must go, or the read below would see no end of file if
    // the program died early.
    close(out[1]);
    ASSERT_GT(pid, 0);
    std::string text;
    char c;
    pollfd pfd{out[0], POLLIN, 0};
    // Reading single bytes stops exactly at the first newline. The five seconds apply to each
    // byte, not to the whole line.
    while (text.find('\n') == std::string::npos && poll(&pfd, 1, 5000) == 1 && read(out[0], &c, 1) == 1)
        text += c;
    close(out[0]);
    unsigned port = 0;
    ASSERT_EQ(sscanf(text.c_str(), "port %u", &port), 1) << text;
    int32_t head[3];
    // Nobody registered bob over the wire, so a successful login shows that the --account argument
    // took effect.
    ASSERT_TRUE(ask(static_cast<uint16_t>(port), USER_LOGIN, account("bob", "secret"), head));
    EXPECT_EQ(head[0], USER_LOGIN_ACK);
    EXPECT_EQ(head[2], testhub::kOk);
    Support_Stop(pid);
}

}  // namespace
