// Clients whose place before AUTH ran out: barred for doubling times, per
// address and port over UDP and per address over TCP, forgotten after an
// hour or a pass.
#include "PoNetBackoff.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>

namespace {

// Stands in for the clock, so tests step through long bars without waiting. It keeps running
// forward from one test to the next; a fresh start comes from PoNetBackoff_Reset, not from setting
// the time back.
std::atomic<uint64_t> g_ms{5000000};

// Builds a loopback address from its last byte, which should stay below 256 so as not to alter the
// others. Address and port are stored in network byte order.
PONET_ORIGIN client(int transport, uint32_t lastByte, uint16_t port)
{
    PONET_ORIGIN o;
    o.transport = transport;
    o.address = htonl(0x7F000000u | lastByte);
    o.port = htons(port);
    return o;
}

class Backoff : public ::testing::Test {
protected:
    void SetUp() override
    {
        PoNetBackoff_Reset();
        PoNetBackoff_SetClock([] { return g_ms.load(); });
    }
    void TearDown() override
    {
        PoNetBackoff_SetClock(nullptr);
        PoNetBackoff_Reset();
    }
};

} // namespace

// The bar is half-open: it still holds one millisecond before its end and is gone at the end
// itself. The local bar mirrors the expected doubling, and eight rounds reach the maximum only if
// 256 times the first bar is at least that long.
TEST_F(Backoff, EachTimeItRunsOutTheBarIsTwiceAsLong)
{
    const PONET_ORIGIN udp = client(PONET_VIA_UDP, 1, 4000);
    EXPECT_FALSE(PoNetBackoff_IsBarred(udp));
    int64_t bar = PONET_BACKOFF_FIRST_MS;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        PoNetBackoff_NoteOverdue(udp);
        g_ms += static_cast<uint64_t>(bar) - 1;
        EXPECT_TRUE(PoNetBackoff_IsBarred(udp));
        g_ms += 1;
        EXPECT_FALSE(PoNetBackoff_IsBarred(udp));
        bar = std::min(bar * 2, PONET_BACKOFF_MAX_MS);
    }
    EXPECT_EQ(bar, PONET_BACKOFF_MAX_MS);
    // An hour without running out, or a pass: afresh.
    g_ms += static_cast<uint64_t>(PONET_BACKOFF_FORGET_MS) + 1;
    PoNetBackoff_NoteOverdue(udp);
    g_ms += static_cast<uint64_t>(PONET_BACKOFF_FIRST_MS);
    EXPECT_FALSE(PoNetBackoff_IsBarred(udp));
    PoNetBackoff_NoteOverdue(udp);
    // A pass lifts a running bar at once and also clears the doubling, so the next bar again lasts
    // only PONET_BACKOFF_FIRST_MS.
    PoNetBackoff_NoteAuthenticated(udp);
    EXPECT_FALSE(PoNetBackoff_IsBarred(udp));
    PoNetBackoff_NoteOverdue(udp);
    g_ms += static_cast<uint64_t>(PONET_BACKOFF_FIRST_MS);
    EXPECT_FALSE(PoNetBackoff_IsBarred(udp));
}

TEST_F(Backoff, UdpIsKnownByAddressAndPortTcpByAddress)
{
    PoNetBackoff_NoteOverdue(client(PONET_VIA_UDP, 1, 4000));
    PoNetBackoff_NoteOverdue(client(PONET_VIA_TCP, 2, 5000));
    EXPECT_TRUE(PoNetBackoff_IsBarred(client(PONET_VIA_UDP, 1, 4000)));
    EXPECT_FALSE(PoNetBackoff_IsBarred(client(PONET_VIA_UDP, 1, 4001)));
    EXPECT_FALSE(PoNetBackoff_IsBarred(client(PONET_VIA_TCP, 1, 4000)));
    EXPECT_TRUE(PoNetBackoff_IsBarred(client(PONET_VIA_TCP, 2, 6000)));
    EXPECT_FALSE(PoNetBackoff_IsBarred(client(PONET_VIA_UDP, 2, 5000)));
}

// One millisecond between entries gives each its own time, so port 10000 is clearly the oldest and
// makes room. Ports reach 10000 + PONET_BACKOFF_TABLE + 9, which must fit in 16 bits or they would
// wrap around.
TEST_F(Backoff, TheTableIsBoundedAndForgetsTheQuietestFirst)
{
    for (int i = 0; i < PONET_BACKOFF_TABLE + 10; ++i) {
        PoNetBackoff_NoteOverdue(client(PONET_VIA_UDP, 1, static_cast<uint16_t>(10000 + i)));
        g_ms += 1;
    }
    EXPECT_FALSE(PoNetBackoff_IsBarred(client(PONET_VIA_UDP, 1, 10000)));
    EXPECT_TRUE(PoNetBackoff_IsBarred(client(PONET_VIA_UDP, 1, 10000 + PONET_BACKOFF_TABLE + 9)));
}
