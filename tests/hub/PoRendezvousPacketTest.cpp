// Hub packets byte for byte: the length rule, the enciphered span, the
// trailer, and the records they carry.

#include "HubFixture.h"
#include "PoCrypt.h"

namespace {

using namespace hubtest;

// The buffer gets the size PoRendezvous_PacketLength reports, and the builder must return that
// same number, so each use of this helper also checks that the two functions agree. A mismatch is
// recorded but does not end the test.
Bytes build(int command, const void* payload, int size)
{
    Bytes out(static_cast<size_t>(PoRendezvous_PacketLength(payload, size)));
    int n = PoRendezvous_BuildPacket(command, payload, size, out.data(), static_cast<int>(out.size()));
    EXPECT_EQ(n, static_cast<int>(out.size()));
    return out;
}

// memcpy keeps the host's byte order, so the name holds on a little-endian machine: 128 becomes 80
// 00 00 00.
Bytes le32(int32_t v)
{
    Bytes b(4);
    memcpy(b.data(), &v, 4);
    return b;
}

TEST(HubPacket, LengthRuleSpanAndTrailer)
{
    // The total is a 12-byte head, L bytes of body and a 36-byte trailer. No payload gives L = 0
    // and 48 bytes; sizes 1 to 127 are raised to 128, giving 176; from 128 on L is the size
    // itself, so 129 gives 12 + 129 + 36 = 177.
    struct Case {
        int size;
        int length;  // L
        int total;
    } cases[] = {{0, 0, 48}, {1, 128, 176}, {5, 128, 176}, {127, 128, 176}, {128, 128, 176}, {129, 129, 177}, {300, 300, 348}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Bytes payload(static_cast<size_t>(c.size));
        // The short payloads hold no zero byte, so they can be told from the padding behind them.
        // The cast wraps at i = 96, where the value becomes 0x00.
        for (int i = 0; i < c.size; ++i)
            payload[static_cast<size_t>(i)] = static_cast<uint8_t>(0xA0 + i);
        Bytes p = build(SERVER_FIND, c.size ? payload.data() : nullptr, c.size);
        ASSERT_EQ(p.size(), static_cast<size_t>(c.total));
        EXPECT_EQ(Bytes(p.begin(), p.begin() + 4), le32(SERVER_FIND));
        EXPECT_EQ(Bytes(p.begin() + 4, p.begin() + 8), le32(c.length));
        // Replies carry their result code in this third word; a built packet leaves it at 0.
        EXPECT_EQ(Bytes(p.begin() + 8, p.begin() + 12), le32(0));
        EXPECT_EQ(Bytes(p.end() - 36, p.end()), Bytes(36, 0));
        if (c.length == 0)
            continue;
        // The payload, zero-padded to L, with its first 128 bytes under the master key.
        Bytes plain = payload;
        plain.resize(static_cast<size_t>(c.length), 0);
        Bytes expected = plain;
        // L is at least 128 once the empty case is skipped, so the enciphered span lies wholly
        // inside the body.
        PoCrypt_Encrypt(expected.data(), 128, expected.data());
        EXPECT_EQ(Bytes(p.begin() + 12, p.end() - 36), expected);
        // Offset 140 is the 12-byte head plus the 128 enciphered bytes.
        if (c.length > 128) {
            EXPECT_EQ(Bytes(p.begin() + 140, p.end() - 36), Bytes(plain.begin() + 128, plain.end()));  // clear
        }
    }
    // A NULL payload with a size is no payload.
    EXPECT_EQ(build(HOLEPUNCHING_PING, nullptr, 5).size(), 48u);
    uint8_t small[10];
    // Five payload bytes need a 176-byte packet, so ten bytes of room must be refused.
    EXPECT_EQ(PoRendezvous_BuildPacket(USER_LOGIN, small, 5, small, sizeof small), -1);
}

TEST(HubPacket, RegisterCarriesTheRecordOn177BytesOfTheWire)
{
    UdpPeer receiver;
    UdpPeer sender;
    POSERVERINFO_TAG record = Record("alice", "pw", "Mac");
    ASSERT_EQ(PoRendezvous_UdpSendCommand(sender.Fd(), &receiver.Addr(), SERVER_REGISTER, &record, sizeof record), 0);
    Bytes wire = receiver.Receive(2000);
    ASSERT_EQ(wire.size(), 177u);
    // The lambda joins command and length, and the resize appends the zero third word.
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 12), [] {
        Bytes h = le32(SERVER_REGISTER);
        Bytes l = le32(129);
        h.insert(h.end(), l.begin(), l.end());
        h.resize(12, 0);
        return h;
    }());
    const auto* r = reinterpret_cast<const uint8_t*>(&record);
    Bytes body(wire.begin() + 12, wire.begin() + 140);
    EXPECT_NE(body, Bytes(r, r + 128));
    PoCrypt_Decrypt(body.data(), 128, body.data());
    EXPECT_EQ(body, Bytes(r, r + 128));
    EXPECT_EQ(wire[140], r[128]);  // payload byte 128 in clear
    EXPECT_EQ(Bytes(wire.begin() + 141, wire.end()), Bytes(36, 0));

    ASSERT_EQ(PoRendezvous_UdpSendCommand(sender.Fd(), &receiver.Addr(), HOLEPUNCHING_PONG, nullptr, 0), 0);
    Bytes pong = receiver.Receive(2000);
    Bytes expected(48, 0);
    // The bytes are spelled out, low byte first for 0x2001, so a changed value of the command
    // constant fails here instead of changing both sides alike.
    expected[0] = 0x01;
    expected[1] = 0x20;
    EXPECT_EQ(pong, expected);
}

TEST(HubPacket, UdpSendRefusesNoSocketAndNoAddress)
{
    UdpPeer peer;
    sockaddr_in nowhere{};
    nowhere.sin_family = AF_INET;
    // Descriptor 0 counts as no socket here, although the system could hand it out as a valid one.
    EXPECT_EQ(PoRendezvous_UdpSendCommand(0, &peer.Addr(), SERVER_ALIVE, nullptr, 0), -1);
    // A family without address and port is refused just like a null address.
    EXPECT_EQ(PoRendezvous_UdpSendCommand(peer.Fd(), &nowhere, SERVER_ALIVE, nullptr, 0), -1);
    EXPECT_EQ(PoRendezvous_UdpSendCommand(peer.Fd(), nullptr, SERVER_ALIVE, nullptr, 0), -1);
}

TEST(HubPacket, AccountValidation)
{
    // Both fields take 1 to 16 characters, which leaves the 17th byte for the terminating zero.
    struct Case {
        const char* id;
        const char* pw;
        int valid;
    } cases[] = {
        {"a", "b", 1},
        {"sixteen-chars-id", "sixteen-chars-pw", 1},
        {"", "pw", 0},
        {"id", "", 0},
        {nullptr, "pw", 0},
        {"id", nullptr, 0},
        {"seventeen-chars-x", "pw", 0},
        {"id", "seventeen-chars-x", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validateHubAccount(c.id, c.pw), c.valid) << (c.id ? c.id : "NULL") << "/" << (c.pw ? c.pw : "NULL");
    // A field of 17 bytes without a zero byte is not an account.
    char id[17];
    memset(id, 'x', sizeof id);
    EXPECT_EQ(validateHubAccount(id, "pw"), 0);
}

// The failure values differ: login and register return 0, while sending, handling and pinging
// return -1. A caller can't test them all the same way.
TEST(HubPacket, AccountFunctionsRefuseNullEndpointsAndBadAccounts)
{
    POSERVERINFO_TAG record = Record("alice", "pw", "Mac");
    EXPECT_EQ(PoRendezvous_UserLogin(nullptr, PoServerInfo_Account(&record)), 0);
    EXPECT_EQ(PoRendezvous_SendCommand(nullptr, USER_LOGIN, &record, 34, 0), -1);
    EXPECT_EQ(PoRendezvous_ProtocolHandle(nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(PoNet_SendPing(nullptr), -1);
    EXPECT_EQ(PoRendezvous_ServerRegister(nullptr, &record), 0);
}

}  // namespace

namespace {

TEST(HubTiming, ProductIntervalsAreTheDefaults)
{
    // The shortened value is set and read back first, so the defaults checked below prove that a
    // null pointer restores them. It also leaves them in force for later tests.
    PO_HUB_TIMING shortened = hubtest::FastTiming();
    PoHub_SetTiming(&shortened);
    EXPECT_EQ(PoHub_GetTiming().aliveIntervalMs, 150);
    PoHub_SetTiming(nullptr);
    PO_HUB_TIMING t = PoHub_GetTiming();
    EXPECT_EQ(t.aliveIntervalMs, 30000);
    EXPECT_EQ(t.reachableWindowMs, 60000);
    EXPECT_EQ(t.checkerPassMs, 1000);
    EXPECT_EQ(t.registerIntervalMs, 30000);
    EXPECT_EQ(t.registerStepMs, 1000);
}

}  // namespace
