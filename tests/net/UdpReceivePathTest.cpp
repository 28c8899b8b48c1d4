// The receive path and the process step of the endpoint, driven by hand:
// which datagrams count, which go to the hub client, what reaches the sink.
#include "TransportFixtures.h"

#include "PoCrypt.h"
#include "PoNetCommand.h"
#include "PoNet_Utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// The endpoint here has no threads of its own: a test hands it a datagram with feed and looks at
// the result as soon as the call returns. CountingHub_Handle stands in for the hub client, so its
// packet count tells what the receive path passed on, while o.log holds what reached the sink.
class ReceivePath : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(o.ep, nullptr);
        // The packet record is shared by all endpoints of the process, so packets of an earlier
        // test would otherwise count in this one.
        CountingHub_Reset();
        UDPSocket_SetProtocolHandler(o.ep, CountingHub_Handle);
        UDPSocket_SetHubAddr(o.ep, &hub);
        // This flag is global too. It is cleared before and after each test because one left at 1
        // would make a later test's PING be dropped.
        g_bIsStreaming.store(0);
    }
    void TearDown() override { g_bIsStreaming.store(0); }

    std::vector<uint8_t> hubPacket(uint32_t command, size_t length = 48)
    {
        std::vector<uint8_t> p(length, 0);
        // The command goes into the first four bytes, lowest byte first: 0x2000 becomes 00 20 00
        // 00. The default 48 bytes are the 12-byte header plus the 36-byte trailer, without
        // payload.
        for (size_t i = 0; i < 4 && i < length; ++i)
            p[i] = static_cast<uint8_t>(command >> (8 * i));
        return p;
    }

    OfflineEndpoint o;
    sockaddr_in hub = LoopbackAt(2, 5000);
    sockaddr_in stranger = LoopbackAt(9, 40999);
};

TEST_F(ReceivePath, PingMakesItsSenderThePeerUnlessASessionIsAuthenticated)
{
    sockaddr_in first = Loopback(41001), second = Loopback(41002);
    // With the flag at 0, the PING replaces the default peer, port 40001, by port 41001 and is
    // also handed to the handler.
    o.feed(hubPacket(HOLEPUNCHING_PING), first);
    sockaddr_in peer;
    UDPSocket_GetPeerAddr(o.ep, &peer);
    EXPECT_TRUE(SameAddress(peer, first));
    EXPECT_EQ(CountingHub_Packets().size(), 1u);

    g_bIsStreaming.store(1);
    o.feed(hubPacket(HOLEPUNCHING_PING), second);
    UDPSocket_GetPeerAddr(o.ep, &peer);
    EXPECT_TRUE(SameAddress(peer, first));
    EXPECT_EQ(CountingHub_Packets().size(), 1u);  // dropped, not handed on
}

TEST_F(ReceivePath, HubPacketsCountOnlyFromTheHubAddress)
{
    o.feed(hubPacket(SERVER_REQUEST_ACK), stranger);
    EXPECT_TRUE(CountingHub_Packets().empty());
    sockaddr_in hubOtherPort = hub;
    // Only the port differs from the registered hub, 6000 instead of 5000.
    hubOtherPort.sin_port = htons(6000);
    o.feed(hubPacket(SERVER_REQUEST_ACK), hubOtherPort);  // the hub's address and port, both
    EXPECT_TRUE(CountingHub_Packets().empty());
    o.feed(hubPacket(SERVER_REQUEST_ACK), hub);
    // The size is asserted, not just expected, because the next line indexes element 0.
    ASSERT_EQ(CountingHub_Packets().size(), 1u);
    EXPECT_EQ(CountingHub_Packets()[0].size(), 48u);
}

TEST_F(ReceivePath, PongCountsOnlyFromThePeer)
{
    o.feed(hubPacket(HOLEPUNCHING_PONG), stranger);
    EXPECT_TRUE(CountingHub_Packets().empty());
    o.feed(hubPacket(HOLEPUNCHING_PONG), o.peer);
    EXPECT_EQ(CountingHub_Packets().size(), 1u);
}

TEST_F(ReceivePath, WhatIsNotATransportPacketGoesToTheHubClient)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // 19 bytes are one short of the 20-byte transport header. The type 0 and type 8 cases have a
    // full header but not a transport type, and 3 bytes do not even hold a hub command.
    std::vector<Case> cases = {
        {"19 bytes", std::vector<uint8_t>(19, 3)},
        {"type 0", Datagram(0, 0, 0, 0, 0, 0)},
        {"type 8", Datagram(0, 0, 0, 0, 8, 0)},
        {"3 bytes", {1, 2, 3}},
    };
    for (const Case& c : cases) {
        CountingHub_Reset();
        o.feed(c.bytes, hub);
        EXPECT_EQ(CountingHub_Packets().size(), 1u) << c.what;
        // From the peer such a datagram is a hub packet from the wrong address.
        CountingHub_Reset();
        o.feed(c.bytes, o.peer);
        EXPECT_TRUE(CountingHub_Packets().empty()) << c.what;
    }
    // Half of these datagrams came from the peer, yet none may refresh its liveness: the receive
    // tick still has its initial 0.
    EXPECT_EQ(o.ep->nLastReceiveTick.load(), 0u);
}

TEST_F(ReceivePath, TransportPacketsCountOnlyFromThePeer)
{
    o.feed(Datagram(-1, 0, 0, 0, 6, 0), stranger);
    EXPECT_EQ(isConnected(o.ep), 0);
    o.feed(Datagram(-1, 0, 0, 0, 6, 0), o.peer);  // type 6 only refreshes liveness
    EXPECT_EQ(isConnected(o.ep), 1);
    EXPECT_TRUE(CountingHub_Packets().empty());
    // A return of 0 means the process step may go on; the session-end test below gets 1.
    EXPECT_EQ(o.process(), 0);
    EXPECT_TRUE(o.log.messages().empty());
}

TEST_F(ReceivePath, OnlyATypeTwoWithCommandZeroIsAReport)
{
    uint8_t data[3 * UDP_FRAGMENT_SIZE] = {};
    // Three full fragments take sequences 0, 1 and 2, which is why nNext reads 3.
    ASSERT_EQ(sendToQueue(o.ep, VIDEO_FRAME, data, sizeof data, 0), 1);
    PACKETBUFFER* ring = o.ep->pSendBuffer;
    ASSERT_EQ(ring->nNext.load(), 3);
    // The numbers are those of the valid report below, and only the command is 7, so nBase would
    // move to 2 if the command were not looked at.
    o.feed(ReportDatagram(2, 2, {}, 7), o.peer);
    EXPECT_EQ(ring->nBase.load(), 0);
    // Next expected 2 acknowledges sequences 0 and 1 and leaves fragment 2 outstanding.
    o.feed(ReportDatagram(2, 2, {}), o.peer);
    EXPECT_EQ(ring->nBase.load(), 2);
    // A report acknowledging what was never queued is refused.
    o.feed(ReportDatagram(50, 50, {}), o.peer);
    EXPECT_EQ(ring->nBase.load(), 2);
}

TEST_F(ReceivePath, AFragmentFarBeyondTheWindowIsDroppedButWakesTheProcessThread)
{
    // Cleared by hand, so that the 1 checked at the end can only come from this datagram.
    o.ep->bReceivePending.store(0);
    o.feed(Datagram(UDP_SLOT_COUNT, 5, 0, 5, PACKET_TYPE_DATA, VIDEO_FRAME), o.peer);
    EXPECT_EQ(o.ep->pReceiveBuffer->nNext.load(), 0);
    EXPECT_EQ(o.ep->nReceivedSinceReport.load(), 0);
    EXPECT_EQ(o.ep->bReceivePending.load(), 1);
}

TEST_F(ReceivePath, UrgentMessagesReachTheSinkAtOnceAndOnlyWithinTheReceivedBytes)
{
    std::vector<uint8_t> payload = {9, 8, 7, 6, 5};
    // No process step runs in this test: the message has to reach the sink from within feed.
    o.feed(Datagram(-1, 5, 0, 5, PACKET_TYPE_URGENT, AUDIO_FRAME, payload), o.peer);
    // Claims more than arrived: dropped.
    o.feed(Datagram(-1, 900, 0, 900, PACKET_TYPE_URGENT, AUDIO_FRAME, payload), o.peer);
    std::vector<Recorder::Message> got = o.log.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].command, AUDIO_FRAME);
    EXPECT_EQ(got[0].data, payload);
}

TEST_F(ReceivePath, FragmentsAreReassembledInSequenceOrderAndDuplicatesIgnored)
{
    std::vector<uint8_t> message(2500);
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<uint8_t>(i * 13);
    auto fragment = [&](int i) {
        // Fragments 0 and 1 are full and fragment 2 carries the rest, 2500 minus two fragment
        // sizes. Each header repeats the total of 2500.
        int offset = i * UDP_FRAGMENT_SIZE;
        int length = std::min<int>(UDP_FRAGMENT_SIZE, 2500 - offset);
        return Datagram(i, 2500, offset, length, PACKET_TYPE_DATA, VIDEO_FRAME,
                        std::vector<uint8_t>(message.begin() + offset, message.begin() + offset + length));
    };
    // The last fragment comes first, and sequence 1 is still missing when the process step runs,
    // so nothing may be delivered yet.
    o.feed(fragment(2));
    o.feed(fragment(0));
    o.process();
    EXPECT_TRUE(o.log.messages().empty());
    // A second copy of fragment 0 must not stand in for the missing one, nor cause a second
    // delivery later.
    o.feed(fragment(0));
    o.feed(fragment(1));
    o.process();
    std::vector<Recorder::Message> got = o.log.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, message);
    EXPECT_EQ(got[0].command, VIDEO_FRAME);
}

struct SessionEnd {
    const char* name;
    unsigned short command;
};

class SessionEndDelivery : public ::testing::TestWithParam<SessionEnd> {};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SessionEnd. Without it, failures would print the parameter's raw bytes.
void PrintTo(const SessionEnd& s, std::ostream* os)
{
    *os << s.name;
}

TEST_P(SessionEndDelivery, ReachesTheSinkWithItsPayloadThenAgainEmptyAndStops)
{
    OfflineEndpoint o;
    std::vector<uint8_t> payload(128, 0x5A);
    // Feeding the datagram directly bypasses the padding and encryption of sendToQueue, so the
    // sink must get exactly these 128 bytes.
    o.feed(Datagram(0, 128, 0, 128, PACKET_TYPE_DATA, GetParam().command, payload));
    // A message behind it is not delivered any more.
    o.feed(Datagram(1, 3, 0, 3, PACKET_TYPE_DATA, VIDEO_FRAME, {1, 2, 3}));
    EXPECT_EQ(o.process(), 1);
    EXPECT_EQ(o.ep->bStop.load(), 1);
    std::vector<Recorder::Message> got = o.log.messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].command, GetParam().command);
    EXPECT_EQ(got[0].data, payload);
    EXPECT_EQ(got[1].command, GetParam().command);
    EXPECT_TRUE(got[1].nullData);
    EXPECT_TRUE(got[1].data.empty());
}

// The name generator may return only characters GoogleTest allows in test names, so keep the names
// free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(Commands, SessionEndDelivery,
                         ::testing::Values(SessionEnd{"StreamingEnd", STREAMING_END},
                                           SessionEnd{"StreamingTimeout", STREAMING_TIMEOUT},
                                           SessionEnd{"SessionLogout", SESSIONLOGOUT}),
                         [](const auto& info) { return std::string(info.param.name); });

// Freezes the clock at 100000 and sets the last report to the same tick, so that report intervals
// start at zero and depend on nothing but TestClock_Advance.
class ProcessStep : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestClock_Install();
        TestClock_Freeze(100000);
        ASSERT_NE(o.ep, nullptr);
        o.ep->nLastReportTick = 100000;
    }
    void TearDown() override { TestClock_Uninstall(); }
    OfflineEndpoint o;
};

std::vector<int32_t> reportWords(PACKETINFO* slot)
{
    // A report's length is in bytes: 20 bytes give 5 words.
    std::vector<int32_t> words(static_cast<size_t>(slot->nLength) / 4);
    memcpy(words.data(), slot->pData, words.size() * 4);
    return words;
}

TEST_F(ProcessStep, ReportsListTheGapsAtMostEvery51Ms)
{
    // Sequences 5 and 7 are left out, which gives one gap at the next expected number and one
    // behind it.
    for (int s : {0, 1, 2, 3, 4, 6, 8})
        o.feed(Datagram(s, 1, 0, 1, PACKET_TYPE_DATA, VIDEO_FRAME, {1}));
    TestClock_Advance(50);
    o.process();
    EXPECT_EQ(getCommandPacket(o.ep->pCommandBuffer), nullptr);  // 50 ms: not yet
    TestClock_Advance(1);
    o.process();
    PACKETINFO* report = getCommandPacket(o.ep->pCommandBuffer);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->wType, PACKET_TYPE_ACK);
    EXPECT_EQ(report->nLength, 20);
    // The words are the next expected sequence 5, one past the highest received (8 + 1 = 9), the
    // count of gaps 2, then the gaps 5 and 7.
    EXPECT_EQ(reportWords(report), (std::vector<int32_t>{5, 9, 2, 5, 7}));
    // Nothing new: the next report waits for the idle second.
    TestClock_Advance(999);
    o.process();
    EXPECT_EQ(getCommandPacket(o.ep->pCommandBuffer), nullptr);
    TestClock_Advance(2);
    // The last report went out at 100051. At 101050 only 999 ms have passed and nothing is sent;
    // at 101052 it is 1001 ms.
    o.process();
    EXPECT_NE(getCommandPacket(o.ep->pCommandBuffer), nullptr);
}

TEST_F(ProcessStep, TheSenderTakesRoomForAMessagePlusOneSlot)
{
    std::vector<uint8_t> big(1999 * UDP_FRAGMENT_SIZE, 1);
    ASSERT_EQ(sendToQueue(o.ep, VIDEO_FRAME, big.data(), static_cast<int>(big.size()), 0), 1);
    // 2000 fragments never fit: refused at once rather than waiting forever.
    std::vector<uint8_t> tooBig(2000 * UDP_FRAGMENT_SIZE, 1);
    EXPECT_EQ(sendToQueue(o.ep, VIDEO_FRAME, tooBig.data(), static_cast<int>(tooBig.size()), 0), 0);
    // -1 marks a call that has not returned, as sendToQueue itself gives 0 or 1 here.
    std::atomic<int> result{-1};
    std::thread sender([&] {
        uint8_t one = 7;
        result.store(sendToQueue(o.ep, VIDEO_FRAME, &one, 1, 0));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(result.load(), -1);  // 1999 unacknowledged, one slot free: waits for two
    // Acknowledging sequence 0 frees one slot, which together with the free one makes the two that
    // a single-fragment message needs.
    o.feed(ReportDatagram(1, 1, {}));
    sender.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(o.ep->pSendBuffer->nNext.load(), 2000);
}

TEST_F(ProcessStep, UrgentMessagesDoNotWaitBehindAWaitingReliableSender)
{
    std::vector<uint8_t> big(1999 * UDP_FRAGMENT_SIZE, 1);
    ASSERT_EQ(sendToQueue(o.ep, VIDEO_FRAME, big.data(), static_cast<int>(big.size()), 0), 1);
    std::atomic<int> result{-1};
    std::thread sender([&] {
        uint8_t one = 7;
        result.store(sendToQueue(o.ep, VIDEO_FRAME, &one, 1, 0));  // waits for room, holding the send lock
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(result.load(), -1);
    uint8_t audio[100] = {1};
    auto start = std::chrono::steady_clock::now();
    // This must return while the other thread still holds the send lock, so the urgent path may
    // not take that lock.
    EXPECT_EQ(sendUrgent(o.ep, AUDIO_FRAME, audio, sizeof audio), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));  // the sender waits on
    PACKETINFO* urgent = getCommandPacket(o.ep->pCommandBuffer);
    ASSERT_NE(urgent, nullptr);
    EXPECT_EQ(urgent->wType, PACKET_TYPE_URGENT);
    // The waiting sender gets no acknowledgement in this test; without the stop, join would never
    // return.
    disableUDPSocket(o.ep);
    sender.join();
}

TEST_F(ProcessStep, AStoppedEndpointReleasesAWaitingSender)
{
    std::vector<uint8_t> big(1999 * UDP_FRAGMENT_SIZE, 1);
    ASSERT_EQ(sendToQueue(o.ep, VIDEO_FRAME, big.data(), static_cast<int>(big.size()), 0), 1);
    std::atomic<int> result{-1};
    std::thread sender([&] {
        uint8_t one = 7;
        result.store(sendToQueue(o.ep, VIDEO_FRAME, &one, 1, 0));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    disableUDPSocket(o.ep);
    sender.join();
    // A send cut short by the stop reports 0, the same result as a refused one.
    EXPECT_EQ(result.load(), 0);
}

TEST_F(ProcessStep, FlushWaitsForTheAcknowledgements)
{
    TestClock_Install();  // the time limits need a running clock
    uint8_t data[10 * UDP_FRAGMENT_SIZE] = {};
    ASSERT_EQ(sendToQueue(o.ep, VIDEO_FRAME, data, sizeof data, 0), 1);
    // The last argument is how many fragments may stay unacknowledged. Ten are queued, so a limit
    // of 0 runs into the 30 ms time-out and returns 1, while a limit of 10 is met already and
    // returns 0.
    EXPECT_EQ(flushQueue(o.ep, 30, 0), 1);
    EXPECT_EQ(flushQueue(o.ep, 30, 10), 0);
    std::thread acker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // Next expected 10 covers sequences 0 to 9, so the flush below ends long before its 5000
        // ms.
        o.feed(ReportDatagram(10, 10, {}));
    });
    EXPECT_EQ(flushQueue(o.ep, 5000, 0), 0);
    acker.join();
}

TEST_F(ProcessStep, ShortMessagesArePaddedAndEncryptedLongOnesInPlace)
{
    // 20 bytes below 0xFF00: a 128-byte message, encrypted.
    uint8_t small[20];
    for (int i = 0; i < 20; ++i)
        small[i] = static_cast<uint8_t>(i + 1);
    uint8_t smallCopy[20];
    memcpy(smallCopy, small, sizeof small);
    ASSERT_EQ(sendToQueue(o.ep, AUTH_REPLY, small, sizeof small, 0), 1);
    PACKETINFO* slot = &o.ep->pSendBuffer->pSlots[0];
    ASSERT_EQ(slot->nTotalLength, 128);
    uint8_t wire[128];
    // The slot's bytes are copied out first, because the decryption works in place and would
    // change the queued packet.
    memcpy(wire, slot->pData, 128);
    PoNet_DecryptPacket(AUTH_REPLY, wire, 128, wire);
    EXPECT_EQ(memcmp(wire, smallCopy, 20), 0);
    for (int i = 20; i < 128; ++i)
        EXPECT_EQ(wire[i], 0);
    EXPECT_EQ(memcmp(small, smallCopy, 20), 0);  // the caller's short buffer is untouched

    // 200 bytes: the first 128 are encrypted in the caller's buffer.
    std::vector<uint8_t> large(200, 0x33), original(large);
    ASSERT_EQ(sendToQueue(o.ep, DIR_REPLY, large.data(), 200, 0), 1);
    // A caller that still needs the plain bytes of a longer message must keep its own copy, as
    // sending overwrites them.
    EXPECT_NE(memcmp(large.data(), original.data(), 128), 0);
    EXPECT_EQ(memcmp(large.data() + 128, original.data() + 128, 72), 0);
    // Each message here fits one fragment and takes one slot, so the second is in slot 1 and the
    // third in slot 2.
    slot = &o.ep->pSendBuffer->pSlots[1];
    EXPECT_EQ(slot->nTotalLength, 200);
    EXPECT_EQ(memcmp(slot->pData, large.data(), 200), 0);

    // From 0xFF00: sent unchanged.
    std::vector<uint8_t> frame(20, 0x44), frameCopy(frame);
    ASSERT_EQ(sendToQueue(o.ep, VIDEO_FRAME, frame.data(), 20, 0), 1);
    slot = &o.ep->pSendBuffer->pSlots[2];
    EXPECT_EQ(slot->nTotalLength, 20);
    EXPECT_EQ(memcmp(slot->pData, frameCopy.data(), 20), 0);
    EXPECT_EQ(frame, frameCopy);
}

TEST_F(ProcessStep, UrgentMessagesLongerThanOneBlockAreDropped)
{
    std::vector<uint8_t> fits(996, 1), tooLong(997, 1);
    EXPECT_EQ(sendUrgent(o.ep, AUDIO_FRAME, fits.data(), 996), 1);
    // The result is 1 although the message is dropped, so callers cannot tell from it whether an
    // urgent message was queued.
    EXPECT_EQ(sendUrgent(o.ep, AUDIO_FRAME, tooLong.data(), 997), 1);
    PACKETINFO* first = getCommandPacket(o.ep->pCommandBuffer);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->wType, PACKET_TYPE_URGENT);
    EXPECT_EQ(first->nTotalLength, 996);
    EXPECT_EQ(getCommandPacket(o.ep->pCommandBuffer), nullptr);
    // Without an endpoint the two calls differ: the urgent one still returns 1, the reliable one
    // 0.
    EXPECT_EQ(sendUrgent(nullptr, AUDIO_FRAME, fits.data(), 10), 1);
    EXPECT_EQ(sendToQueue(nullptr, AUDIO_FRAME, fits.data(), 10, 0), 0);
}

} // namespace
