// LAN discovery against the real RavlonMac, in a private network namespace
// (the responder's port 4951 is fixed): the 149-byte reply byte for byte,
// and no reply while a session is authenticated.
#include "RavlonMacProcess.h"
#include "TestClient.h"

#include "PoCrypt.h"
#include "support/NetNamespace.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <sstream>

namespace {

constexpr const char* kCode = "e2e-lan-code-1";
// Set in this process through PoCrypt_SetMasterKey and in the server as a preference; the two must
// be equal, or the reply cannot be read back as the expected record.
constexpr const char* kMasterKey = "Another 32-character master key!";

std::string hex(const uint8_t* p, size_t n)
{
    std::ostringstream s;
    for (size_t i = 0; i < n; ++i)
        s << std::hex << (p[i] < 16 ? "0" : "") << int(p[i]) << (i % 16 == 15 ? "\n" : " ");
    return s.str();
}

// Returns an empty string when each check held, otherwise the text of the first one that failed,
// with the server's log where that helps.
std::string discoveryInNamespace()
{
    if (PoCrypt_SetMasterKey(kMasterKey) != 0)
        return "master key";
    CRavlonMacProcess server;
    int port = Support_FreeLoopbackPort();
    server.Prepare(port, kCode);
    server.SetInt("ShowInLan", 1);
    server.SetString("MasterKey", kMasterKey);
    server.SetString("RendevousUserId", "alice");
    server.SetString("RendevousUserPw", "hub-secret");
    server.SetString("ComputerName", "LanBox");
    if (!server.Start() || !server.WaitForLog("RavlonMac build:", 10000))
        return "no start: " + server.Log();

    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    POSERVERINFO_TAG record;
    std::vector<uint8_t> wire;
    // Tried again for up to 10 seconds, so the responder need not be ready the moment the build
    // line is logged.
    if (!Support_WaitFor([&] { return TestClient_Discover(loopback, 4951, 500, &record, &wire) == 0; }, 10000))
        return "no BROADCAST_REPLY: " + server.Log();

    // The record: no hub password, the local address (loopback is the only
    // one here) and the listen port, bytes 103 to 106 clear.
    uint8_t expected[129] = {};
    memcpy(expected, "alice", 5);
    const char* name = "LanBox";
    // The name takes two bytes a character, low byte first: 'L' goes to 34, 'a' to 36, and the
    // zeros between stay from the initialiser. This works for ASCII names only.
    for (int i = 0; name[i] != 0; ++i)
        expected[34 + 2 * i] = static_cast<uint8_t>(name[i]);
    expected[75] = 0x42;
    expected[79] = 10;
    // The address is already in network order, so its bytes are copied as they lie; the port gets
    // the same through htons.
    memcpy(expected + 83, &loopback, 4);
    memcpy(expected + 87, &loopback, 4);
    uint16_t p = htons(static_cast<uint16_t>(port));
    memcpy(expected + 91, &p, 2);
    memcpy(expected + 93, &p, 2);
    double version = 1.0;
    memcpy(expected + 107, &version, 8);
    if (memcmp(&record, expected, sizeof(expected)) != 0)
        return "record differs:\n" + hex(reinterpret_cast<uint8_t*>(&record), 129) + "expected:\n" + hex(expected, 129);
    // 20 bytes ahead of the record plus its 129 make 149.
    if (wire.size() != 149)
        return "reply of " + std::to_string(wire.size()) + " bytes";
    if (memcmp(wire.data() + 20, expected, 128) == 0)
        return "the first 128 bytes went out in clear";
    // Index 148 is 20 + 128, the one record byte beyond the encrypted 128.
    if (wire[148] != expected[128])
        return "the last byte is not the record's, in clear";

    // While a session is authenticated nobody is answered.
    CTestClient client;
    // Connecting and opening are retried while the server comes up; the code is presented only
    // once, after both succeed.
    bool authenticated = Support_WaitFor(
        [&] { return client.ConnectUdp(loopback, static_cast<uint16_t>(port)) && client.OpenSession(1000); }, 10000) &&
                         client.Authenticate(kCode, 5000) == 1;
    if (!authenticated)
        return "no session: " + server.Log();
    if (TestClient_Discover(loopback, 4951, 1500, &record) == 0)
        return "answered during an authenticated session";
    client.End();
    client.Flush(2000);
    // An answer now shows that the silence before came from the session and not from a responder
    // that had died.
    if (!Support_WaitFor([&] { return TestClient_Discover(loopback, 4951, 500, &record) == 0; }, 10000))
        return "not answered after the session";
    return "";
}

} // namespace

TEST(LanDiscovery, ReplyIsTheRecordUnderTheMasterKeyAndPausesDuringASession)
{
    auto result = RunInNetNamespace(discoveryInNamespace);
    // A missing result means the function could not be run in a namespace; an empty string means
    // that it ran and passed.
    if (!result)
        GTEST_SKIP() << "no private network namespace here";
    EXPECT_EQ(*result, "");
}
