/*
 * Tests the packet ring in its three roles, as send ring, receive ring and command ring, and then
 * all of them working together. Messages are cut into fragments, taken out when due, serialized
 * and fed to a receive ring, which hands them back whole and in order. Reports of missing
 * sequences travel the other way through a command ring, and the send ring uses them to drop what
 * has arrived and to mark the rest for resending. Fixture tests share one hand-moved clock, so
 * every delay is exact to the millisecond. The last two tests run the whole exchange over a lossy
 * link and then with three threads on one small ring.
 */
#include "PacketBuffer.h"
#include "PoClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

uint32_t g_now = 1000;
uint32_t fakeNow()
{
    return g_now;
}

using Bytes = std::vector<uint8_t>;

// Owns a ring for the length of a scope and releases it at the end. The conversion operator lets
// it be passed straight to the ring functions, and -> reaches the ring's fields.
struct Ring {
    PACKETBUFFER* p;
    explicit Ring(int slots = PACKET_SLOT_COUNT, int fragment = PACKET_FRAGMENT_SIZE)
        : p(initPacketBuffer(slots, fragment))
    {
    }
    ~Ring() { releasePacketBuffer(p); }
    PACKETBUFFER* operator->() const { return p; }
    operator PACKETBUFFER*() const { return p; }
};

// Puts the shared tick back to 1000 before each test, since tests move it and compare absolute
// ticks. Tests declared with plain TEST do not get this clock.
class PacketBufferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 1000;
        PacketBuffer_SetClock(fakeNow);
    }
    void TearDown() override { PacketBuffer_SetClock(nullptr); }
};

// The values make misplaced fragments visible: with seed 0 the message starts with 0, while the
// fragment at offset 980 starts with 6860 mod 256 = 204.
Bytes pattern(int length, int seed = 0)
{
    Bytes b(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
        b[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + seed);
    return b;
}

// Turns a slot into the bytes that would go on the wire. The buffer has room for a header with a
// report and a fragment behind it, and is cut to the length the serializer returns.
Bytes serialize(const PACKETINFO* slot)
{
    Bytes out(PACKET_HEADER_SIZE + PACKET_REPORT_MAX_SIZE + PACKET_FRAGMENT_SIZE);
    int n = PacketInfo_Serialize(slot, out.data(), static_cast<int>(out.size()));
    EXPECT_GE(n, PACKET_HEADER_SIZE);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Builds a data fragment by hand. With payloadBytes left at -1 it carries as many bytes as it
// claims; any other value makes claim and content differ, so length 980 with 979 bytes gives a
// datagram of 999. The offset field is always 0, even for later fragments of a message.
Bytes datagram(int32_t sequence, int32_t total, int32_t length, uint16_t type = PACKET_TYPE_DATA,
               uint16_t command = 0x0201, int payloadBytes = -1)
{
    PACKET_HEADER h{sequence, total, 0, length, type, command};
    Bytes out(static_cast<size_t>(PACKET_HEADER_SIZE + (payloadBytes < 0 ? length : payloadBytes)));
    PacketHeader_Write(&h, out.data());
    // Here i counts from the start of the datagram, so the first payload byte of sequence 1 is 21.
    // Neighbouring fragments therefore differ.
    for (size_t i = PACKET_HEADER_SIZE; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(sequence + i);
    return out;
}

// Builds a report by hand: first the lowest sequence still lacking, then one past the highest
// received, then the count and the missing sequences. The count is a separate argument so that it
// can disagree with the entries that follow. The header's total stays 4 whatever the size.
Bytes report(int32_t next, int32_t highest, int32_t count, std::vector<int32_t> missing)
{
    PACKET_HEADER h{-1, 4, 0, 12 + 4 * static_cast<int32_t>(missing.size()), PACKET_TYPE_ACK, 0};
    Bytes out(PACKET_HEADER_SIZE);
    PacketHeader_Write(&h, out.data());
    // Appends a word with its low byte first. The cast to unsigned keeps the shifts well defined
    // for negative values; -1 becomes four 0xFF bytes.
    auto put = [&out](int32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    };
    put(next);
    put(highest);
    put(count);
    for (int32_t m : missing)
        put(m);
    return out;
}

TEST(PacketHeader, LittleEndianWireLayout)
{
    PACKET_HEADER h{0x01020304, 2500, 1960, 540, PACKET_TYPE_DATA, 0xFF0A};
    uint8_t wire[20];
    PacketHeader_Write(&h, wire);
    // Each field is stored with its low byte first: 2500 is 0x09C4 and becomes C4 09, 1960 is
    // 0x07A8 and becomes A8 07, and the command 0xFF0A becomes 0A FF.
    const uint8_t expected[20] = {4, 3, 2, 1, 0xC4, 0x09, 0, 0, 0xA8, 0x07, 0, 0, 0x1C, 0x02, 0, 0, 3, 0, 0x0A, 0xFF};
    EXPECT_EQ(0, memcmp(wire, expected, 20));
    PACKET_HEADER back{};
    ASSERT_EQ(PacketHeader_Read(wire, 20, &back), 0);
    EXPECT_EQ(back.nSequence, h.nSequence);
    EXPECT_EQ(back.nTotalLength, 2500);
    EXPECT_EQ(back.nOffset, 1960);
    EXPECT_EQ(back.nLength, 540);
    EXPECT_EQ(back.wType, PACKET_TYPE_DATA);
    EXPECT_EQ(back.wCommand, 0xFF0A);
    // One byte less than a header is refused.
    EXPECT_EQ(PacketHeader_Read(wire, 19, &back), -1);
}

TEST(PacketBuffer, NewRingAndCreateCommand)
{
    Ring ring;
    ASSERT_NE(ring.p, nullptr);
    // An unused slot holds -1, so it cannot be mistaken for one that holds sequence 0.
    EXPECT_EQ(ring->pSlots[0].nSequence, -1);
    EXPECT_EQ(ring->nBase, 0);
    EXPECT_EQ(ring->nMark, 0);
    EXPECT_EQ(ring->nNext, 0);
    EXPECT_EQ(ring->pPool->nBlockCount, 3935);
    EXPECT_EQ(ring->pPool->nBlockSize, 996);

    // A command can be built in a slot that belongs to no ring. Without payload it serializes to
    // the bare header: sequence -1 as four 0xFF bytes, and the type at byte 16.
    PACKETINFO keepAlive;
    createCommand(&keepAlive, PACKET_TYPE_KEEPALIVE);
    Bytes wire = serialize(&keepAlive);
    const uint8_t expected[20] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0};
    ASSERT_EQ(wire.size(), 20u);
    EXPECT_EQ(0, memcmp(wire.data(), expected, 20));
}

TEST_F(PacketBufferTest, CuttingIntoFragments)
{
    struct Case {
        int length;
        std::vector<int> lengths;
    };
    // The number of fragments is the length divided by 980, rounded up, but at least one: 981
    // gives 980 + 1, and 1960 gives two full fragments with no empty one after them. An empty
    // message still takes a sequence, so that its command reaches the peer.
    const Case cases[] = {
        {0, {0}}, {1, {1}}, {980, {980}}, {981, {980, 1}}, {2500, {980, 980, 540}}, {1960, {980, 980}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Ring ring;
        insertDataToSend(ring, 0x0001, "x", 1);  // sequence 0, so the case starts at 1
        Bytes data = pattern(c.length);
        int n = insertDataToSend(ring, 0x0201, data.data(), c.length);
        ASSERT_EQ(n, static_cast<int>(c.lengths.size()));
        EXPECT_EQ(ring->nNext, 1 + n);
        for (int i = 0; i < n; ++i) {
            const PACKETINFO& slot = ring->pSlots[1 + i];
            EXPECT_EQ(slot.nSequence, 1 + i);
            EXPECT_EQ(slot.nTotalLength, c.length);
            EXPECT_EQ(slot.nOffset, i * 980);
            EXPECT_EQ(slot.nLength, c.lengths[static_cast<size_t>(i)]);
            EXPECT_EQ(slot.wType, PACKET_TYPE_DATA);
            EXPECT_EQ(slot.wCommand, 0x0201);
            EXPECT_EQ(slot.bDone, 0);
            EXPECT_EQ(slot.nSendCount, 0);
            if (c.length == 0) {
                // An empty fragment takes no block from the pool.
                EXPECT_EQ(slot.pData, nullptr);
            } else {
                EXPECT_TRUE(mc_is_pool_block(ring->pPool, slot.pData));
                EXPECT_EQ(0, memcmp(slot.pData, data.data() + i * 980, static_cast<size_t>(slot.nLength)));
            }
        }
    }
    Ring ring;
    EXPECT_EQ(insertDataToSend(ring, 1, nullptr, 5), -1);
    EXPECT_EQ(insertDataToSend(ring, 1, "x", -1), -1);
    // One byte more than 2000 full fragments can hold. The message is refused as a whole, and
    // nNext shows that no sequence was used up by any of the three refusals.
    Bytes huge(2000 * 980 + 1);
    EXPECT_EQ(insertDataToSend(ring, 1, huge.data(), static_cast<int>(huge.size())), -1);
    EXPECT_EQ(ring->nNext, 0);
}

TEST_F(PacketBufferTest, OutOfOrderFragmentsReassembleInOrder)
{
    Ring send, recv;
    Bytes a = pattern(2500, 1), b = pattern(10, 2);
    ASSERT_EQ(insertDataToSend(send, 0x0201, a.data(), 2500), 3);
    ASSERT_EQ(insertDataToSend(send, 0x0403, b.data(), 10), 1);
    std::vector<Bytes> wire;
    // getPacketToSend only finds the next due slot; setSendPacket records that it went out.
    // Without the second call the loop would get the same slot again and never end.
    while (PACKETINFO* slot = getPacketToSend(send)) {
        wire.push_back(serialize(slot));
        setSendPacket(slot);
    }
    ASSERT_EQ(wire.size(), 4u);
    // On a send ring nMark is the newest sequence sent, here 3 for the four packets 0 to 3.
    EXPECT_EQ(send->nMark, 3);

    // Sequence 3 is a complete message of its own, yet nothing may be delivered while sequence 1
    // is missing, because messages come out strictly in order.
    for (int order : {3, 0, 2}) {
        EXPECT_EQ(insertDataToRead(recv, wire[order].data(), static_cast<int>(wire[order].size())), 1);
        EXPECT_EQ(getSizeOfPacketToProcess(recv), -1);
    }
    // On a receive ring nMark is the lowest sequence still missing and nNext is one past the
    // highest received.
    EXPECT_EQ(recv->nMark, 1);
    EXPECT_EQ(recv->nNext, 4);
    EXPECT_EQ(insertDataToRead(recv, wire[2].data(), static_cast<int>(wire[2].size())), 0);  // duplicate
    EXPECT_EQ(insertDataToRead(recv, wire[1].data(), static_cast<int>(wire[1].size())), 1);
    // Filling the gap moves nMark over everything already held, from 1 to 4 in one step.
    EXPECT_EQ(recv->nMark, 4);

    Bytes out(5000);
    ASSERT_EQ(getSizeOfPacketToProcess(recv), 2500);
    // Returns the message's command and gives up its slots, so the next size asked for is that of
    // the following message.
    EXPECT_EQ(getPacketData(recv, out.data(), static_cast<int>(out.size())), 0x0201);
    EXPECT_EQ(0, memcmp(out.data(), a.data(), 2500));
    ASSERT_EQ(getSizeOfPacketToProcess(recv), 10);
    EXPECT_EQ(getPacketData(recv, out.data(), static_cast<int>(out.size())), 0x0403);
    EXPECT_EQ(0, memcmp(out.data(), b.data(), 10));
    EXPECT_EQ(getSizeOfPacketToProcess(recv), -1);
    EXPECT_EQ(getPacketData(recv, out.data(), static_cast<int>(out.size())), -1);
    EXPECT_EQ(recv->nBase, 4);
    // Delivered fragments are out of range now.
    EXPECT_EQ(insertDataToRead(recv, wire[0].data(), static_cast<int>(wire[0].size())), -1);
}

TEST_F(PacketBufferTest, ReceivedFragmentsAreCheckedAgainstTheBytesThatArrived)
{
    Ring recv;
    struct Case {
        const char* what;
        Bytes wire;
        int expected;
    };
    // The cases run in turn on one ring whose base stays 0, so sequences 0 to 1999 are in range.
    // Each refused case must leave the ring as it was.
    const Case cases[] = {
        {"well formed", datagram(0, 100, 100), 1},
        {"shorter than a header", Bytes(19), -1},
        {"payload claims more than arrived", datagram(1, 980, 980, PACKET_TYPE_DATA, 1, 979), -1},
        {"payload beyond the fragment size", datagram(1, 2000, 981), -1},
        {"negative payload length", datagram(1, 10, -1, PACKET_TYPE_DATA, 1, 0), -1},
        {"negative total", datagram(1, -5, 0), -1},
        {"total no message can have", datagram(1, 2000 * 980 + 1, 980), -1},
        {"sequence 2000 beyond the base", datagram(2000, 10, 10), -1},
        {"negative sequence", datagram(-1, 10, 10), -1},
        {"last in range", datagram(1999, 10, 10), 1},
        {"extra bytes after the payload are ignored", datagram(5, 4, 4, PACKET_TYPE_DATA, 1, 30), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(insertDataToRead(recv, c.wire.data(), static_cast<int>(c.wire.size())), c.expected);
    }
    // Only 0, 1999 and 5 were accepted. That puts nNext at 1999 + 1 and leaves sequence 1 as the
    // first gap, which also shows that the refused datagrams for sequence 1 left no trace.
    EXPECT_EQ(recv->nNext, 2000);
    EXPECT_EQ(recv->nMark, 1);
    EXPECT_EQ(insertDataToRead(recv, nullptr, 40), -1);
}

TEST_F(PacketBufferTest, MessagesWhoseFragmentsDoNotAddUpAreCutOrZeroFilled)
{
    // Fragments claim 980 + 980 bytes for a message of 1500: cut at 1500.
    {
        Ring recv;
        // Both fragments carry offset 0. The second is still expected right behind the first, so
        // placement follows sequence order and fragment lengths, not the offset field.
        Bytes f0 = datagram(0, 1500, 980), f1 = datagram(1, 1500, 980);
        insertDataToRead(recv, f0.data(), static_cast<int>(f0.size()));
        insertDataToRead(recv, f1.data(), static_cast<int>(f1.size()));
        Bytes out(1500 + 16, 0xEE);
        ASSERT_EQ(getSizeOfPacketToProcess(recv), 1500);
        getPacketData(recv, out.data(), 1500);
        EXPECT_EQ(0, memcmp(out.data(), f0.data() + 20, 980));
        // Only 1500 - 980 = 520 bytes of the second fragment fit. The 0xEE bytes behind the
        // message show that nothing was written past its end.
        EXPECT_EQ(0, memcmp(out.data() + 980, f1.data() + 20, 520));
        EXPECT_EQ(out[1500], 0xEE);
    }
    // Fragments of 10 + 10 bytes for a message of 1500: the rest is zero.
    {
        Ring recv;
        Bytes f0 = datagram(0, 1500, 10), f1 = datagram(1, 1500, 10);
        insertDataToRead(recv, f0.data(), static_cast<int>(f0.size()));
        insertDataToRead(recv, f1.data(), static_cast<int>(f1.size()));
        // Filled with 0xEE first, so the zeros after byte 20 must have been written by the call
        // and were not there before.
        Bytes out(1500, 0xEE);
        getPacketData(recv, out.data(), 1500);
        EXPECT_EQ(0, memcmp(out.data() + 10, f1.data() + 20, 10));
        for (size_t i = 20; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0) << i;
    }
    // A destination smaller than the message is never overrun.
    {
        Ring recv;
        Bytes f0 = datagram(0, 100, 100);
        insertDataToRead(recv, f0.data(), static_cast<int>(f0.size()));
        // The call is told 50 bytes and the byte after them is a guard. The command is still
        // returned although the message of 100 bytes is cut.
        Bytes out(50 + 1, 0xEE);
        EXPECT_EQ(getPacketData(recv, out.data(), 50), 0x0201);
        EXPECT_EQ(out[50], 0xEE);
    }
}

TEST_F(PacketBufferTest, MissedPacketReportListsTheGaps)
{
    // The report is worked out from the receive ring but queued in a separate command ring, from
    // which it is sent like any other command.
    Ring recv, commands;
    for (int s : {0, 1, 2, 3, 4, 6, 8}) {
        Bytes d = datagram(s, 10, 10);
        insertDataToRead(recv, d.data(), static_cast<int>(d.size()));
    }
    EXPECT_EQ(recv->nMark, 5);
    EXPECT_EQ(recv->nNext, 9);
    ASSERT_EQ(CalcMissedPacket(commands, recv), 1);
    PACKETINFO* slot = getCommandPacket(commands);
    ASSERT_NE(slot, nullptr);
    Bytes wire = serialize(slot);
    // Sequences 5 and 7 are the holes below the highest one received, 8. The report gives 5 as the
    // next expected and 9 as one past the highest, and its payload is 12 + 2 * 4 = 20 bytes.
    EXPECT_EQ(wire, report(5, 9, 2, {5, 7}));
    EXPECT_EQ(slot->nLength, 20);
    EXPECT_EQ(slot->nTotalLength, 4);
    EXPECT_EQ(slot->wType, PACKET_TYPE_ACK);
    EXPECT_EQ(slot->nSequence, -1);
    EXPECT_EQ(getCommandPacket(commands), nullptr);
}

TEST_F(PacketBufferTest, ReportListsAtMostThe150LowestGaps)
{
    Ring recv, commands;
    // The 200 odd sequences from 1 to 399 arrive, leaving 200 gaps, 50 more than a report lists.
    for (int s = 1; s < 400; s += 2) {  // 0, 2, 4, ... missing
        Bytes d = datagram(s, 0, 0);
        insertDataToRead(recv, d.data(), static_cast<int>(d.size()));
    }
    CalcMissedPacket(commands, recv);
    PACKET_MISSED_REPORT r;
    Bytes wire = serialize(getCommandPacket(commands));
    // The largest report: three words and 150 entries make 12 + 600 = 612 bytes after the header.
    // The entries are the gaps 0 to 298; higher ones have to wait for a later report.
    EXPECT_EQ(wire.size(), 20u + 612u);
    ASSERT_EQ(PacketBuffer_ParseReport(wire.data(), static_cast<int>(wire.size()), &r), 0);
    EXPECT_EQ(r.nNextExpected, 0);
    EXPECT_EQ(r.nHighest, 400);
    ASSERT_EQ(r.nCount, 150);
    for (int i = 0; i < 150; ++i)
        ASSERT_EQ(r.missing[i], 2 * i);
}

TEST_F(PacketBufferTest, ReportParserReadsOnlyWhatArrived)
{
    PACKET_MISSED_REPORT r;
    Bytes full = report(3, 9, 3, {3, 5, 7});
    struct Case {
        const char* what;
        Bytes wire;
        int result;
        int count;
    };
    Bytes cut = full;
    cut.resize(cut.size() - 5);  // the last entry and one byte of the one before are missing
    // The count used is the smallest of what is claimed and what fits in the bytes that arrived,
    // and never below zero. The shortened report has 7 bytes left for entries, which is one whole
    // entry. The last case has 11 bytes where the three words need 12, so it fails altogether.
    const Case cases[] = {
        {"whole", full, 0, 3},
        {"count claims more than arrived", report(3, 9, 1000, {3, 5}), 0, 2},
        {"negative count", report(3, 9, -4, {3}), 0, 0},
        {"entries cut short", cut, 0, 1},
        {"no room for the three words", Bytes(full.begin(), full.begin() + 31), -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A value the parser would not produce, so a count left unwritten is noticed.
        r.nCount = -99;
        EXPECT_EQ(PacketBuffer_ParseReport(c.wire.data(), static_cast<int>(c.wire.size()), &r), c.result);
        if (c.result == 0) {
            EXPECT_EQ(r.nCount, c.count);
        }
    }
}

// A send ring with sequences 0..9 sent at tick 1000.
struct SentRing : Ring {
    // Each message is one fragment, so message and sequence numbers agree. The packets get the
    // tick of the moment of construction, so a test that moves the clock first gets a ring sent
    // later.
    SentRing()
    {
        for (int i = 0; i < 10; ++i)
            insertDataToSend(p, 0x0201, "abcd", 4);
        while (PACKETINFO* slot = getPacketToSend(p))
            setSendPacket(slot);
    }
};

TEST_F(PacketBufferTest, ReportedPacketsAreResentAfterTenMilliseconds)
{
    SentRing send;
    EXPECT_EQ(send->nMark, 9);
    // Acknowledges 0 to 2 by naming 3 as the next expected, and asks for 4 and 6 again. Packet 5
    // is not listed and so stays done.
    Bytes r = report(3, 10, 2, {4, 6});
    ASSERT_EQ(ProcessMissedPacket(send, r.data(), static_cast<int>(r.size())), 1);
    EXPECT_EQ(send->nBase, 3);
    EXPECT_EQ(send->pSlots[4].bDone, 0);
    // Marking for resend stores the current tick plus 10. The sending side then waits until 10
    // more have passed, which makes a resend due at 1021 and not at 1020.
    EXPECT_EQ(send->pSlots[4].nSendTick, 1010);
    EXPECT_EQ(send->pSlots[5].bDone, 1);

    g_now = 1010;
    EXPECT_EQ(getPacketToSend(send), nullptr);
    g_now = 1020;  // eligible once nSendTick + 10 < now: 21 ms after the report
    EXPECT_EQ(getPacketToSend(send), nullptr);
    g_now = 1021;
    PACKETINFO* slot = getPacketToSend(send);
    ASSERT_EQ(slot, &send->pSlots[4]);
    setSendPacket(slot);
    EXPECT_EQ(slot->nSendCount, 2);
    // Packets that are due come out in sequence order, so 6 follows once 4 has been recorded as
    // sent again.
    EXPECT_EQ(getPacketToSend(send), &send->pSlots[6]);
    EXPECT_EQ(send->nMark, 9);  // resends do not move the mark
}

TEST_F(PacketBufferTest, ListedAgainBeforeResendKeepsTheFirstMark)
{
    SentRing send;
    Bytes r = report(0, 10, 1, {4});
    ProcessMissedPacket(send, r.data(), static_cast<int>(r.size()));
    g_now = 1015;
    ProcessMissedPacket(send, r.data(), static_cast<int>(r.size()));
    // A new mark at 1015 would have moved the tick to 1025. Keeping the first one matters because
    // a peer that reports often would otherwise push the resend back each time.
    EXPECT_EQ(send->pSlots[4].nSendTick, 1010);
}

TEST_F(PacketBufferTest, StaleOrImpossibleReportsChangeNothing)
{
    SentRing send;
    Bytes first = report(5, 10, 0, {});
    ProcessMissedPacket(send, first.data(), static_cast<int>(first.size()));
    EXPECT_EQ(send->nBase, 5);

    // Reports can overtake each other. One whose next expected sequence lies below nBase is older
    // than what is already known, so its list is ignored too, and the result is 0 rather than an
    // error.
    Bytes stale = report(4, 10, 1, {7});
    EXPECT_EQ(ProcessMissedPacket(send, stale.data(), static_cast<int>(stale.size())), 0);
    EXPECT_EQ(send->nBase, 5);
    EXPECT_EQ(send->pSlots[7].bDone, 1);

    Bytes beyond = report(11, 11, 1, {7});  // acknowledges more than was sent
    EXPECT_EQ(ProcessMissedPacket(send, beyond.data(), static_cast<int>(beyond.size())), -1);
    EXPECT_EQ(send->nBase, 5);
    EXPECT_EQ(send->pSlots[7].bDone, 1);

    // Sequences that the ring does not hold are not touched.
    Bytes foreign = report(5, 10, 3, {-1, 2005, 7 + 2000});
    // In a ring of 2000 slots, 2005 and 2007 fall on the slots of 5 and 7. Those slots hold other
    // sequences, so the entries are skipped while the report itself still counts as processed.
    EXPECT_EQ(ProcessMissedPacket(send, foreign.data(), static_cast<int>(foreign.size())), 1);
    EXPECT_EQ(send->pSlots[7].bDone, 1);
    EXPECT_EQ(send->pSlots[5].bDone, 1);
}

TEST_F(PacketBufferTest, LostTailIsResentAfter300Milliseconds)
{
    SentRing send;
    // A receiver lists only gaps below its highest packet, so it cannot name a lost newest one.
    // The sender has to infer that loss from the report's highest value, 9 where 10 would cover
    // everything sent, and from the packet's age.
    Bytes tail = report(9, 9, 0, {});  // the peer lacks the newest packet
    g_now = 1300;
    ProcessMissedPacket(send, tail.data(), static_cast<int>(tail.size()));
    EXPECT_EQ(send->pSlots[9].bDone, 1);  // not older than 300 ms yet
    // Sent at 1000, the packet is 301 ms old now and passes the limit, which 300 did not. The
    // resend mark is again the current tick plus 10.
    g_now = 1301;
    ProcessMissedPacket(send, tail.data(), static_cast<int>(tail.size()));
    EXPECT_EQ(send->pSlots[9].bDone, 0);
    EXPECT_EQ(send->pSlots[9].nSendTick, 1311);

    SentRing other;
    // With everything acknowledged the tail rule must stay quiet, however old the packets are.
    Bytes all = report(10, 10, 0, {});  // everything arrived
    g_now = 5000;
    ProcessMissedPacket(other, all.data(), static_cast<int>(all.size()));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(other->pSlots[i].bDone, 1);
    EXPECT_EQ(other->nBase, 10);
}

TEST_F(PacketBufferTest, WindowHoldsBackNewPacketsButNotResends)
{
    Ring send;
    for (int i = 0; i < 1300; ++i)
        insertDataToSend(send, 0x0201, "x", 1);
    int sent = 0;
    // A new packet may go while its sequence is no more than 1200 above nBase. With nBase 0 that
    // allows 0 to 1200, one packet more than the window's number.
    while (PACKETINFO* slot = getPacketToSendWithin(send, 1200)) {
        setSendPacket(slot);
        ++sent;
    }
    EXPECT_EQ(sent, 1201);  // sequences 0..1200
    EXPECT_EQ(send->nMark, 1200);

    // All in flight lost: the tail rule still finds the newest packet sent.
    g_now += 301;
    // Reports that nothing at all has arrived. It lists no gaps, so only the tail rule applies,
    // and it marks sequence 1200.
    Bytes nothing = report(0, 0, 0, {});
    ProcessMissedPacket(send, nothing.data(), static_cast<int>(nothing.size()));
    g_now += 21;
    EXPECT_EQ(getPacketToSendWithin(send, 1200), &send->pSlots[1200]);

    // Moves nBase to 100 and asks for 150. That packet comes out ahead of 1200, which is due as
    // well, because the lower sequence goes first.
    Bytes r = report(100, 1201, 1, {150});
    ProcessMissedPacket(send, r.data(), static_cast<int>(r.size()));
    g_now += 21;
    EXPECT_EQ(getPacketToSendWithin(send, 1200), &send->pSlots[150]);
    setSendPacket(&send->pSlots[150]);
    setSendPacket(&send->pSlots[1200]);
    // The window moved with nBase: 1201..1300 may go now.
    EXPECT_EQ(getPacketToSendWithin(send, 1200), &send->pSlots[1201]);
}

// Packets sent their copies are passed over, and the others go as before.
TEST_F(PacketBufferTest, CappedCopiesArePassedOver)
{
    SentRing send;
    Bytes r = report(0, 10, 2, {2, 5});
    ProcessMissedPacket(send, r.data(), static_cast<int>(r.size()));
    g_now += 21;
    // Recording a send clears the resend mark, so the second report marks 2 afresh, while 5 is
    // still waiting from the first report.
    setSendPacket(&send->pSlots[2]);  // 2 has had two copies now, 5 one
    Bytes again = report(0, 10, 2, {2, 5});
    ProcessMissedPacket(send, again.data(), static_cast<int>(again.size()));
    g_now += 21;
    // The last argument is the number of copies after which a packet is passed over. With 2,
    // packet 2 is skipped and 5 goes; with 0 there is no such limit and 2 comes first again.
    EXPECT_EQ(getPacketToSendCapped(send, 0, 2), &send->pSlots[5]);
    EXPECT_EQ(getPacketToSendCapped(send, 0, 0), &send->pSlots[2]);
    setSendPacket(&send->pSlots[5]);
    EXPECT_EQ(getPacketToSendCapped(send, 0, 2), nullptr);
    EXPECT_EQ(send->pSlots[2].bDone, 0);  // still due, for a ring without the cap
}

// A ring takes over what a small one of the same kind holds: counters,
// held sequences with their payload and send state; nothing it does not hold.
TEST_F(PacketBufferTest, ABigRingAdoptsWhatASmallOneHolds)
{
    // Both rings keep the same sequence numbers, though a sequence may lie in a different slot
    // once the small ring has wrapped round.
    Ring small(32), big;
    for (int32_t s : {0, 1, 2, 4, 6})
        insertDataToRead(small, datagram(s, 8, 8).data(), PACKET_HEADER_SIZE + 8);
    Bytes message(8);
    ASSERT_EQ(getPacketData(small, message.data(), 8), 0x0201);  // 0 read: nBase 1
    ASSERT_EQ(PacketBuffer_Adopt(big, small), 1);
    EXPECT_EQ(big->nBase, 1);
    EXPECT_EQ(big->nMark, 3);
    EXPECT_EQ(big->nNext, 7);
    for (int32_t s : {1, 2, 4, 6}) {
        EXPECT_EQ(big->pSlots[s].nSequence, s);
        EXPECT_EQ(serialize(&big->pSlots[s]), datagram(s, 8, 8));
    }
    // The gaps stay gaps in the big ring, so 3 and 5 can still be received and reported as
    // missing.
    EXPECT_NE(big->pSlots[3].nSequence, 3);
    EXPECT_NE(big->pSlots[5].nSequence, 5);
    // Fragments arriving later complete it as if it had held them all along.
    insertDataToRead(big, datagram(3, 8, 8).data(), PACKET_HEADER_SIZE + 8);
    EXPECT_EQ(big->nMark, 5);
    EXPECT_EQ(PacketBuffer_Adopt(big, small), 0);  // only into a new ring

    Ring smallSend(16), bigSend;
    for (int i = 0; i < 5; ++i)
        insertDataToSend(smallSend, 0x0201, "abcd", 4);
    for (int i = 0; i < 3; ++i)
        setSendPacket(getPacketToSend(smallSend));
    // Acknowledges only packet 0. The small ring then holds 1 and 2 as sent and 3 and 4 as not yet
    // sent, and the big ring has to take over that difference.
    Bytes acked = report(1, 3, 0, {});
    ProcessMissedPacket(smallSend, acked.data(), static_cast<int>(acked.size()));
    ASSERT_EQ(PacketBuffer_Adopt(bigSend, smallSend), 1);
    EXPECT_EQ(bigSend->nBase, 1);
    EXPECT_EQ(bigSend->nMark, 2);
    EXPECT_EQ(bigSend->nNext, 5);
    EXPECT_EQ(bigSend->pSlots[2].nSendCount, 1);
    EXPECT_EQ(bigSend->pSlots[2].bDone, 1);
    // Packets 1 and 2 were sent and are not marked for resending, so they must not go out again
    // just because the ring changed.
    EXPECT_EQ(getPacketToSend(bigSend), &bigSend->pSlots[3]);  // the next never sent
    EXPECT_EQ(insertDataToSend(bigSend, 0x0201, "ef", 2), 1);
    EXPECT_EQ(bigSend->pSlots[5].nSequence, 5);
}

TEST_F(PacketBufferTest, CommandRingIsABoundedFifo)
{
    // Of the four slots only three can be filled at once. The one held back keeps a packet that
    // was just handed out from being overwritten while it is still being sent.
    Ring commands(4, PACKET_FRAGMENT_SIZE);
    Bytes big(997);
    // A command is never split: it has to fit one pool block of 996 bytes.
    EXPECT_EQ(insertUrgentDataToSend(commands, 0xFF0B, big.data(), 997), 0);  // more than one block
    EXPECT_EQ(insertUrgentDataToSend(commands, 0xFF0B, big.data(), 996), 1);
    EXPECT_EQ(insertUrgentDataToSend(commands, 0xFF0B, "ab", 2), 1);
    EXPECT_EQ(insertUrgentDataToSend(commands, 0xFF0B, "cd", 2), 1);
    EXPECT_EQ(insertUrgentDataToSend(commands, 0xFF0B, "ef", 2), 0);  // full: the slot in use is kept

    PACKETINFO* first = getCommandPacket(commands);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->nLength, 996);
    PACKETINFO* second = getCommandPacket(commands);
    Bytes wire = serialize(second);
    PACKET_HEADER h;
    PacketHeader_Read(wire.data(), static_cast<int>(wire.size()), &h);
    EXPECT_EQ(h.nSequence, -1);
    EXPECT_EQ(h.nTotalLength, 2);
    EXPECT_EQ(h.nLength, 2);
    EXPECT_EQ(h.nOffset, 0);
    EXPECT_EQ(h.wType, PACKET_TYPE_URGENT);
    EXPECT_EQ(h.wCommand, 0xFF0B);
    EXPECT_EQ(0, memcmp(wire.data() + 20, "ab", 2));
    // Remembers the block of slot 0, to compare once the ring has come round to that slot again.
    void* kept = first->pData;
    // Two packets have been taken out, so there is room for two more. They go into slot 3 and then
    // slot 0, behind "cd" which is still waiting in slot 2.
    EXPECT_EQ(insertUrgentDataToSend(commands, 0xFF0B, "gh", 2), 1);
    EXPECT_EQ(insertUrgentDataToSend(commands, 0xFF0B, "ij", 2), 1);
    EXPECT_EQ(0, memcmp(getCommandPacket(commands)->pData, "cd", 2));
    EXPECT_EQ(0, memcmp(getCommandPacket(commands)->pData, "gh", 2));
    PACKETINFO* reused = getCommandPacket(commands);
    EXPECT_EQ(reused, first);  // slot 0 again
    EXPECT_EQ(0, memcmp(reused->pData, "ij", 2));
    EXPECT_EQ(reused->pData, kept);  // command slots keep their block
    EXPECT_EQ(getCommandPacket(commands), nullptr);
}

// Sender and receiver rings joined by a seeded lossy, reordering link that
// carries data one way and reports the other.
TEST_F(PacketBufferTest, MessagesSurviveLossAndReorderingThroughReports)
{
    Ring send, recv, commands;
    // The fixed seed repeats the same lengths and losses on every run, so a failure can be
    // reproduced.
    std::mt19937 rng(42);
    std::vector<Bytes> messages, received;
    // Lengths run from 0 to 5999 bytes, so a message takes one to seven fragments and empty
    // messages can occur too.
    for (int i = 0; i < 60; ++i)
        messages.push_back(pattern(static_cast<int>(rng() % 6000), i));
    size_t queued = 0;
    Bytes out;
    std::vector<Bytes> inFlight;
    // The limit on rounds turns an exchange that gets stuck into a failed test instead of an
    // endless one.
    for (int round = 0; round < 5000 && received.size() < messages.size(); ++round) {
        // A packet marked for resending is due 21 ms later, which is three rounds of 7 ms.
        g_now += 7;
        // Queues another message only while fewer than 392 sequences are outstanding. With at most
        // seven fragments added, the ring of 2000 slots is never near full, so the insert needs no
        // check.
        while (queued < messages.size() && send->nNext - send->nBase + 8 < 400) {
            const Bytes& m = messages[queued++];
            insertDataToSend(send, 0x0201, m.data(), static_cast<int>(m.size()));
        }
        for (int k = 0; k < 40; ++k) {
            PACKETINFO* slot = getPacketToSendWithin(send, 1200);
            if (!slot)
                break;
            Bytes wire = serialize(slot);
            // Recorded as sent even if the link then drops it, since a real sender cannot know.
            // Only the reports can reveal the loss.
            setSendPacket(slot);
            if (rng() % 100 >= 20)
                inFlight.push_back(wire);
        }
        std::shuffle(inFlight.begin(), inFlight.end(), rng);
        // The result is ignored on purpose: resends can bring duplicates or fragments already
        // delivered, which the ring turns away by itself.
        for (const Bytes& wire : inFlight)
            insertDataToRead(recv, wire.data(), static_cast<int>(wire.size()));
        inFlight.clear();
        // A size of 0 is a real, empty message and only -1 means none is ready, hence >= 0.
        while (getSizeOfPacketToProcess(recv) >= 0) {
            out.assign(static_cast<size_t>(getSizeOfPacketToProcess(recv)), 0);
            EXPECT_EQ(getPacketData(recv, out.data(), static_cast<int>(out.size())), 0x0201);
            received.push_back(out);
        }
        CalcMissedPacket(commands, recv);
        while (PACKETINFO* ack = getCommandPacket(commands)) {
            Bytes wire = serialize(ack);
            // Reports are lost as often as data. No report is repeated; the one made in the next
            // round describes the state anew.
            if (rng() % 100 >= 20)
                ProcessMissedPacket(send, wire.data(), static_cast<int>(wire.size()));
        }
    }
    ASSERT_EQ(received.size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i)
        ASSERT_EQ(received[i], messages[i]) << i;
}

} // namespace

namespace {

// Sender, send thread and acknowledging receive thread on one small send
// ring, as the transport runs them: every datagram copied out is whole.
std::atomic<uint32_t> g_racingNow{0};
// Every reading moves the time on by 100. A resend becomes due a little over 20 ms after it was
// marked, so the next reading already finds it due. The counter is atomic because several threads
// read the clock.
uint32_t racingNow()
{
    return g_racingNow += 100;  // every marked packet is due at once
}

TEST(PacketBufferThreads, DatagramsStayWholeWhileAcknowledgedSlotsAreReused)
{
    PacketBuffer_SetClock(racingNow);
    // Small on purpose: 64 slots of 100 bytes are reused all the time, which makes an
    // acknowledgement likely to meet a copy still being made.
    PACKETBUFFER* ring = initPacketBuffer(64, 100);
    ASSERT_NE(ring, nullptr);
    constexpr int kMessages = 3000;
    std::atomic<int> totalFragments{0};
    std::atomic<bool> done{false};
    std::atomic<int32_t> acked{0};
    std::atomic<int> bad{0};
    std::mutex lock;
    std::vector<int32_t> sent;

    std::thread sender([&] {
        Bytes message;
        for (int i = 0; i < kMessages; ++i) {
            // Lengths run from 1 to 450, so a message has one to five fragments and is never
            // empty. For i = 12 the length is 1 + 444 = 445, which makes five fragments.
            int length = 1 + (i * 37) % 450;
            int fragments = (length - 1) / 100 + 1;
            // Waits until the ring has one slot more than the message needs. The insert below is
            // not checked, so this wait is what guarantees that it has room.
            while (64 + ring->nBase - ring->nNext < fragments + 1)
                std::this_thread::yield();
            // Every byte of a message equals the low byte of its command. The send thread can then
            // judge each datagram on its own, without knowing what was queued.
            message.assign(static_cast<size_t>(length), static_cast<uint8_t>(i));
            insertDataToSend(ring, static_cast<unsigned short>(i), message.data(), length);
            totalFragments += fragments;
        }
    });
    std::thread sendThread([&] {
        Bytes out(PACKET_HEADER_SIZE + 100);
        while (!done) {
            int32_t sequence;
            // Copies the datagram out and returns its sequence, so the slot may be acknowledged
            // and reused while the copy is being checked.
            int n = PacketBuffer_TakeDatagram(ring, 0, out.data(), static_cast<int>(out.size()), &sequence);
            if (n <= 0) {
                std::this_thread::yield();
                continue;
            }
            PACKET_HEADER h;
            PacketHeader_Read(out.data(), n, &h);
            // A slot refilled during the copy would show up as a wrong sequence or length, or as
            // payload bytes that do not match the command in the same datagram.
            bool whole = h.nSequence == sequence && n == PACKET_HEADER_SIZE + h.nLength && h.nLength > 0;
            for (int k = 0; whole && k < h.nLength; ++k)
                whole = out[static_cast<size_t>(PACKET_HEADER_SIZE + k)] == static_cast<uint8_t>(h.wCommand);
            if (!whole)
                ++bad;
            PacketBuffer_MarkSent(ring, sequence);
            std::lock_guard<std::mutex> hold(lock);
            sent.push_back(sequence);
        }
    });
    std::thread receiveThread([&] {
        while (!done) {
            int32_t next;
            {
                std::lock_guard<std::mutex> hold(lock);
                if (sent.empty()) {
                    next = -1;
                } else {
                    // Plays a receiver that loses nothing. New packets go out in ascending order,
                    // so everything up to the highest one sent can be acknowledged.
                    next = *std::max_element(sent.begin(), sent.end()) + 1;
                    sent.clear();
                }
                // If only resends were recorded since the last pass, their highest sequence may
                // lie below what was already acknowledged. The maximum keeps the acknowledgement
                // from going back.
                next = std::max(next, acked.load());
            }
            if (next < 0) {
                std::this_thread::yield();
                continue;
            }
            // Every other report asks for the oldest packet again, so resends
            // of packets that the next report acknowledges are under way.
            int32_t base = ring->nBase;
            if (base < next) {
                Bytes again = report(base, next, 1, {base});
                ProcessMissedPacket(ring, again.data(), static_cast<int>(again.size()));
                // Gives the send thread a chance to take up the resend just requested before the
                // next report acknowledges that same packet.
                std::this_thread::yield();
            }
            Bytes r = report(next, next, 0, {});
            ProcessMissedPacket(ring, r.data(), static_cast<int>(r.size()));
            acked = next;
        }
    });
    // The sender is joined first because only then is the total final. The other two threads run
    // on until everything is acknowledged or ten seconds of real time have passed.
    sender.join();
    uint64_t deadline = PoClock_NowMs() + 10000;
    while (acked.load() < totalFragments.load() && PoClock_NowMs() < deadline)
        std::this_thread::yield();
    done = true;
    sendThread.join();
    receiveThread.join();
    // Sequences start at 0, so one past the last acknowledged equals the number of fragments
    // queued.
    EXPECT_EQ(acked.load(), totalFragments.load());
    EXPECT_EQ(bad.load(), 0);
    // The ring is released only after all three threads have been joined, since each of them uses
    // it.
    releasePacketBuffer(ring);
    PacketBuffer_SetClock(nullptr);
}

} // namespace
