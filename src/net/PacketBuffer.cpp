/*
 * Keeps transport packets in rings addressed by sequence number and converts them to and from the
 * 20-byte wire header. To send, insertDataToSend fills slots and raises nNext,
 * getPacketToSendCapped picks what is due, setSendPacket records the transmission, and
 * ProcessMissedPacket advances nBase and reopens what the peer lacks. To receive, insertDataToRead
 * stores fragments in any order and moves nMark over the unbroken run, getPacketData hands out
 * messages below nMark, and CalcMissedPacket queues a report of the gaps on a command ring.
 * Threads meet at the counters: a slot is filled before the release store that publishes it.
 */
#include "PacketBuffer.h"

#include "PoClock.h"
#include "PoUtils.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Shared by all rings of the process; NULL selects getTick.
std::atomic<PACKETBUFFER_CLOCK> g_clock{nullptr};

int32_t readLE32(const uint8_t* p)
{
    // Each byte is widened to unsigned before the shift, since a top byte of 0x80 or more shifted
    // by 24 does not fit a signed int. Four bytes of 0xFF give -1, the sequence of unsequenced
    // packets.
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

uint16_t readLE16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void writeLE32(uint8_t* p, int32_t value)
{
    auto v = static_cast<uint32_t>(value);
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void writeLE16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Sequences one ring length apart share a slot: with 2000 slots, 5 and 2005 both land in slot 5,
// and -1 lands in slot 1295. The slot found may therefore belong to another sequence, which holds
// tells.
PACKETINFO& slotOf(const PACKETBUFFER* ring, int32_t sequence)
{
    // Sequences from the network may be negative: map them into the ring too.
    return ring->pSlots[static_cast<uint32_t>(sequence) % static_cast<uint32_t>(ring->nSlotCount)];
}

bool holds(const PACKETINFO& slot, int32_t sequence)
{
    return slot.nSequence.load(std::memory_order_acquire) == sequence;
}

// Fragments of a message of total length T: (T - 1) / size + 1, truncating
// toward zero, so an empty message is one fragment.
int fragmentsOf(int totalLength, int fragmentSize)
{
    // With a fragment size of 980, lengths 0 and 980 give 1 fragment and 981 gives 2.
    return (totalLength - 1) / fragmentSize + 1;
}

// "later than" on 32-bit ticks, safe across the wrap.
bool tickAfter(uint32_t now, int32_t tick)
{
    return PoClock_TickDiff(now, static_cast<uint32_t>(tick)) > 0;
}

void setHeaderFields(PACKETINFO& slot, int32_t sequence, int32_t total, int32_t offset, int32_t length,
                     uint16_t type, uint16_t command)
{
    slot.nTotalLength = total;
    slot.nOffset = offset;
    slot.nLength = length;
    slot.wType = type;
    slot.wCommand = command;
    // Stored last, with release, so that a thread that finds the sequence through holds also sees
    // the fields written above.
    slot.nSequence.store(sequence, std::memory_order_release);
}

// Command-ring slots keep their one block for every later use.
void* commandBlock(PACKETBUFFER* ring, PACKETINFO& slot)
{
    // When no block can be had pData stays NULL, and the next use of the slot tries again.
    if (!slot.pData)
        slot.pData = mc_alloc(ring->pPool);
    return slot.pData;
}

// One slot stays unused because getCommandPacket advances nBase while its caller still reads the
// slot. With 4 slots, after sequence 0 is taken, 1 to 3 can be queued; sequence 4, which would
// overwrite slot 0, is refused until the next take.
bool commandRingFull(const PACKETBUFFER* ring)
{
    int32_t used = ring->nNext.load(std::memory_order_relaxed) - ring->nBase.load(std::memory_order_acquire);
    return used >= ring->nSlotCount - 1;
}

// The load and the store are separate steps, so a command ring takes appends from one thread at a
// time.
void publishCommand(PACKETBUFFER* ring)
{
    ring->nNext.store(ring->nNext.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

} // namespace

// Checks only that 20 bytes are there. The fields come out as sent, so nLength may be negative or
// exceed the datagram; insertDataToRead checks them before use.
int PacketHeader_Read(const void* data, int length, PACKET_HEADER* header)
{
    if (!data || !header || length < PACKET_HEADER_SIZE)
        return -1;
    const auto* p = static_cast<const uint8_t*>(data);
    header->nSequence = readLE32(p);
    header->nTotalLength = readLE32(p + 4);
    header->nOffset = readLE32(p + 8);
    header->nLength = readLE32(p + 12);
    header->wType = readLE16(p + 16);
    header->wCommand = readLE16(p + 18);
    return 0;
}

// out must have room for 20 bytes. Writing byte by byte keeps the layout independent of the host's
// byte order and of the alignment of out.
void PacketHeader_Write(const PACKET_HEADER* header, void* out)
{
    auto* p = static_cast<uint8_t*>(out);
    writeLE32(p, header->nSequence);
    writeLE32(p + 4, header->nTotalLength);
    writeLE32(p + 8, header->nOffset);
    writeLE32(p + 12, header->nLength);
    writeLE16(p + 16, header->wType);
    writeLE16(p + 18, header->wCommand);
}

void PacketInfo_GetHeader(const PACKETINFO* slot, PACKET_HEADER* header)
{
    header->nSequence = slot->nSequence.load(std::memory_order_acquire);
    header->nTotalLength = slot->nTotalLength;
    header->nOffset = slot->nOffset;
    header->nLength = slot->nLength;
    header->wType = slot->wType;
    header->wCommand = slot->wCommand;
}

int PacketInfo_Serialize(const PACKETINFO* slot, void* out, int outSize)
{
    if (!slot || !out)
        return -1;
    // A slot without a block yields the bare header, whatever its nLength says.
    int payload = slot->pData ? std::max(slot->nLength, 0) : 0;
    if (outSize < PACKET_HEADER_SIZE + payload)
        return -1;
    PACKET_HEADER header;
    PacketInfo_GetHeader(slot, &header);
    PacketHeader_Write(&header, out);
    if (payload > 0)
        memcpy(static_cast<uint8_t*>(out) + PACKET_HEADER_SIZE, slot->pData, static_cast<size_t>(payload));
    return PACKET_HEADER_SIZE + payload;
}

void PacketBuffer_SetClock(PACKETBUFFER_CLOCK clock)
{
    g_clock.store(clock);
}

uint32_t PacketBuffer_Now()
{
    // Read once into a local, so a concurrent PacketBuffer_SetClock(nullptr) cannot slip in
    // between the test and the call.
    PACKETBUFFER_CLOCK clock = g_clock.load();
    return clock ? clock() : getTick();
}

PACKETBUFFER* initPacketBuffer(int slotCount, int fragmentSize)
{
    if (slotCount <= 0 || fragmentSize <= 0)
        return nullptr;
    // Computed in 64 bits so that the product can be checked before it is narrowed to int. For
    // 2000 slots of 980 bytes it is 3,920,000 bytes in blocks of 996, nearly two blocks per slot.
    int64_t poolSize = static_cast<int64_t>(slotCount) * fragmentSize * 2;
    if (poolSize > 0x7FFFFFF0 || fragmentSize > 0x7FFFFFF0 - 16)
        return nullptr;
    auto* ring = new (std::nothrow) PACKETBUFFER{};
    if (!ring)
        return nullptr;
    ring->pSlots = new (std::nothrow) PACKETINFO[static_cast<size_t>(slotCount)]{};
    ring->pPool = mc_init_alloc(static_cast<int>(poolSize), fragmentSize + 16);
    // nSlotCount is still 0 here, so releasePacketBuffer walks no slots and frees just what was
    // obtained.
    if (!ring->pSlots || !ring->pPool) {
        releasePacketBuffer(ring);
        return nullptr;
    }
    ring->nFragmentSize = fragmentSize;
    ring->nSlotCount = slotCount;
    // The slots start zeroed, so slot 0 would seem to hold sequence 0 before it arrives. The other
    // slots need no mark, because sequence 0 maps to slot 0 alone.
    ring->pSlots[0].nSequence = -1;
    return ring;
}

// No thread may still use the ring. The slots' blocks go before the pool, since mc_free needs the
// pool's address range to tell its blocks from heap blocks.
void releasePacketBuffer(PACKETBUFFER* ring)
{
    if (!ring)
        return;
    if (ring->pSlots) {
        // Pool blocks go with the pool; heap blocks of the fallback are freed here.
        for (int i = 0; i < ring->nSlotCount; ++i)
            mc_free(ring->pSlots[i].pData, ring->pPool);
        delete[] ring->pSlots;
    }
    mc_free_alloc(ring->pPool);
    delete ring;
}

int isSequenceInRange(const PACKETBUFFER* ring, int sequence)
{
    if (!ring)
        return 0;
    // 64 bits, because nBase + nSlotCount can pass the largest int32_t.
    int64_t base = ring->nBase.load(std::memory_order_acquire);
    return sequence >= base && sequence < base + ring->nSlotCount ? 1 : 0;
}

// Overwrites pData without freeing it, so the slot must not own a block. wCommand becomes 0.
void createCommand(PACKETINFO* slot, unsigned short value)
{
    if (!slot)
        return;
    slot->nSendTick = 0;
    slot->nSendCount = 0;
    slot->bDone = 0;
    slot->pData = nullptr;
    setHeaderFields(*slot, -1, 0, 0, 0, value, 0);
}

int insertDataToSend(PACKETBUFFER* ring, unsigned short command, const void* data, int length)
{
    if (!ring || length < 0 || (length > 0 && !data))
        return -1;
    // A message of 2000 bytes with fragments of 980 takes 3 slots, at offsets 0, 980 and 1960, the
    // last holding 40 bytes.
    int count = fragmentsOf(length, ring->nFragmentSize);
    if (count > ring->nSlotCount)
        return -1;
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> hold(ring->slotLock);
    int32_t next = ring->nNext.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
        PACKETINFO& slot = slotOf(ring, next + i);
        int offset = i * ring->nFragmentSize;
        int fragment = i == count - 1 ? length - offset : ring->nFragmentSize;
        // The block of the acknowledged packet is released here, on reuse, and not in
        // ProcessMissedPacket. The pool has no lock, so the thread that handles reports must stay
        // out of it.
        mc_free(slot.pData, ring->pPool);
        slot.pData = nullptr;
        if (length > 0) {
            // Asks for a full fragment even for a short last one. Pool blocks are at least 16
            // bytes larger than a fragment, so this is a run of one block.
            slot.pData = mc_alloc_size(ring->nFragmentSize, ring->pPool);
            if (slot.pData)
                memcpy(slot.pData, bytes + offset, static_cast<size_t>(fragment));
        }
        slot.nSendCount.store(0, std::memory_order_relaxed);
        slot.nSendTick.store(0, std::memory_order_relaxed);
        slot.bDone.store(0, std::memory_order_relaxed);
        setHeaderFields(slot, next + i, length, offset, fragment, PACKET_TYPE_DATA, command);
    }
    // Moved once, after the last fragment, so a sender that reads nNext without the lock does not
    // meet a half-written message.
    ring->nNext.store(next + count, std::memory_order_release);
    return count;
}

PACKETINFO* getPacketToSendWithin(PACKETBUFFER* ring, int window)
{
    return getPacketToSendCapped(ring, window, 0);
}

// Walks from nBase to nNext and returns the first slot that is due. It takes no lock and does not
// record the send: until setSendPacket sets bDone to 1 the packet stays due and can be returned
// again.
PACKETINFO* getPacketToSendCapped(PACKETBUFFER* ring, int window, int maxCopies)
{
    if (!ring)
        return nullptr;
    uint32_t now = PacketBuffer_Now();
    int32_t base = ring->nBase.load(std::memory_order_acquire);
    int32_t next = ring->nNext.load(std::memory_order_acquire);
    for (int32_t s = base; s < next; ++s) {
        PACKETINFO& slot = slotOf(ring, s);
        if (slot.bDone.load(std::memory_order_acquire) == 1)
            continue;
        int32_t copies = slot.nSendCount.load(std::memory_order_relaxed);
        if (maxCopies > 0 && copies >= maxCopies)
            continue;
        // With nBase 50 and a window of 100, new sequence 150 still goes and 151 is held back.
        if (copies == 0) {
            // Every later packet is new too: first transmissions go in order.
            if (window > 0 && s - base > window)
                return nullptr;
            ring->nMark.store(s, std::memory_order_release);
            return &slot;
        }
        // Reached by packets sent before and reopened by ProcessMissedPacket, which has already
        // put nSendTick 10 ms ahead.
        if (tickAfter(now, slot.nSendTick.load(std::memory_order_acquire) + 10))
            return &slot;
    }
    return nullptr;
}

PACKETINFO* getPacketToSend(PACKETBUFFER* ring)
{
    // A window of 0 switches the hold-back off.
    return getPacketToSendWithin(ring, 0);
}

void setSendPacket(PACKETINFO* slot)
{
    if (!slot)
        return;
    slot->nSendTick.store(static_cast<int32_t>(PacketBuffer_Now()), std::memory_order_relaxed);
    slot->nSendCount.fetch_add(1, std::memory_order_relaxed);
    // Stored last, with release: ProcessMissedPacket reads nSendTick after it has seen bDone 1,
    // and then gets the tick of this transmission.
    slot->bDone.store(1, std::memory_order_release);
}

// Call it, send the bytes, then call PacketBuffer_MarkSent with the sequence. Without the last
// step the packet counts as unsent and comes up again.
int PacketBuffer_TakeDatagram(PACKETBUFFER* ring, int window, void* out, int outSize, int32_t* sequence)
{
    if (!ring || !out || !sequence)
        return -1;
    // std::mutex is not recursive, so the functions called under it must not take slotLock
    // themselves.
    std::lock_guard<std::mutex> hold(ring->slotLock);
    PACKETINFO* slot = getPacketToSendWithin(ring, window);
    if (!slot)
        return 0;
    *sequence = slot->nSequence.load(std::memory_order_relaxed);
    return PacketInfo_Serialize(slot, out, outSize);
}

void PacketBuffer_MarkSent(PACKETBUFFER* ring, int32_t sequence)
{
    if (!ring)
        return;
    std::lock_guard<std::mutex> hold(ring->slotLock);
    PACKETINFO& slot = slotOf(ring, sequence);
    // While the datagram was being sent, its slot may have been acknowledged and refilled: with
    // 2000 slots, 5 may have become 2005. Marking it regardless would record 2005 as sent when it
    // never was.
    if (holds(slot, sequence))
        setSendPacket(&slot);
}

// Locks only the target, so nothing may write to from during the copy.
int PacketBuffer_Adopt(PACKETBUFFER* to, const PACKETBUFFER* from)
{
    if (!to || !from || to == from || to->nFragmentSize != from->nFragmentSize)
        return 0;
    int32_t base = from->nBase.load(std::memory_order_acquire);
    int32_t next = from->nNext.load(std::memory_order_acquire);
    if (next - base > to->nSlotCount || to->nNext.load(std::memory_order_relaxed) != 0)
        return 0;
    std::lock_guard<std::mutex> hold(to->slotLock);
    for (int32_t s = base; s < next; ++s) {
        const PACKETINFO& source = slotOf(from, s);
        // A receive ring can have gaps. They are left out, so the new ring lacks the same
        // sequences and they can still be reported missing.
        if (!holds(source, s))
            continue;
        PACKETINFO& slot = slotOf(to, s);
        mc_free(slot.pData, to->pPool);
        slot.pData = nullptr;
        int length = source.pData ? std::clamp(source.nLength, 0, to->nFragmentSize) : 0;
        if (source.pData) {
            slot.pData = mc_alloc(to->pPool);
            // The counters of to are not yet set at this point. Blocks already copied stay with
            // its slots and are freed when the ring is released.
            if (!slot.pData)
                return 0;
            memcpy(slot.pData, source.pData, static_cast<size_t>(length));
        }
        slot.nSendTick.store(source.nSendTick.load(std::memory_order_relaxed), std::memory_order_relaxed);
        slot.nSendCount.store(source.nSendCount.load(std::memory_order_relaxed), std::memory_order_relaxed);
        slot.bDone.store(source.bDone.load(std::memory_order_relaxed), std::memory_order_relaxed);
        setHeaderFields(slot, s, source.nTotalLength, source.nOffset, length, source.wType, source.wCommand);
    }
    // The counters follow the slots, with nNext last, so a reader that sees the new nNext finds
    // the slots filled.
    to->nBase.store(base, std::memory_order_release);
    to->nMark.store(from->nMark.load(std::memory_order_acquire), std::memory_order_release);
    to->nNext.store(next, std::memory_order_release);
    return 1;
}

int PacketBuffer_ParseReport(const void* datagram, int length, PACKET_MISSED_REPORT* report)
{
    if (!datagram || !report || length < PACKET_HEADER_SIZE + PACKET_REPORT_FIXED_SIZE)
        return -1;
    const auto* p = static_cast<const uint8_t*>(datagram) + PACKET_HEADER_SIZE;
    report->nNextExpected = readLE32(p);
    report->nHighest = readLE32(p + 4);
    int claimed = readLE32(p + 8);
    // The claimed count is not relied on: a 44-byte datagram has room for 3 entries after its 32
    // fixed bytes, so a claim of 200 is cut to 150 and then to 3. A negative claim becomes 0.
    int held = (length - PACKET_HEADER_SIZE - PACKET_REPORT_FIXED_SIZE) / 4;
    int count = std::clamp(claimed, 0, PACKET_MAX_MISSED);
    count = std::min(count, held);
    for (int i = 0; i < count; ++i)
        report->missing[i] = readLE32(p + PACKET_REPORT_FIXED_SIZE + 4 * i);
    report->nCount = count;
    return 0;
}

// nBase moves only forward here. A report equal to nBase is still applied, since it may name
// packets to resend.
int ProcessMissedPacket(PACKETBUFFER* ring, const void* datagram, int length)
{
    if (!ring)
        return -1;
    PACKET_MISSED_REPORT report;
    if (PacketBuffer_ParseReport(datagram, length, &report) < 0)
        return -1;
    int32_t base = ring->nBase.load(std::memory_order_acquire);
    if (report.nNextExpected < base)
        return 0;
    // The peer cannot have received more than was sent.
    if (report.nNextExpected > ring->nNext.load(std::memory_order_acquire))
        return -1;
    uint32_t now = PacketBuffer_Now();
    // A packet marked at tick 1000 gets nSendTick 1010, and getPacketToSendCapped wants more than
    // 10 ms beyond that, so it goes out from tick 1021. Further reports find bDone 0 meanwhile and
    // do not postpone it.
    auto markForResend = [now](PACKETINFO& slot) {
        slot.nSendTick.store(static_cast<int32_t>(now + 10), std::memory_order_relaxed);
        slot.bDone.store(0, std::memory_order_release);
    };
    for (int i = 0; i < report.nCount; ++i) {
        int32_t s = report.missing[i];
        PACKETINFO& slot = slotOf(ring, s);
        // The sequences come from the peer and may name anything, so a slot is touched only if it
        // holds that very sequence and has been sent.
        if (holds(slot, s) && slot.bDone.load(std::memory_order_acquire) == 1)
            markForResend(slot);
    }
    // Comes after the marks, because the slots that nBase passes become free for new messages.
    ring->nBase.store(report.nNextExpected, std::memory_order_release);
    int32_t mark = ring->nMark.load(std::memory_order_acquire);
    if (report.nCount == 0 && report.nNextExpected <= mark) {
        // The peer lacks everything from next expected on: the tail was lost.
        PACKETINFO& slot = slotOf(ring, mark);
        // Only the newest packet is repeated, and only when over 300 ms have passed since it was
        // sent. If 10 to 14 were sent and the peer holds up to 11, it reports 12 with no gaps;
        // once 14 arrives again, its next report can list 12 and 13.
        if (holds(slot, mark) && slot.bDone.load(std::memory_order_acquire) == 1 &&
            tickAfter(now, slot.nSendTick.load(std::memory_order_relaxed) + 300))
            markForResend(slot);
    }
    return 1;
}

int insertDataToRead(PACKETBUFFER* ring, const void* datagram, int length)
{
    if (!ring)
        return -1;
    PACKET_HEADER header;
    if (PacketHeader_Read(datagram, length, &header) < 0)
        return -1;
    int32_t s = header.nSequence;
    // A sequence below nBase belongs to a message already read. One at nBase + nSlotCount or
    // beyond would land on a slot that may still be unread.
    if (!isSequenceInRange(ring, s))
        return -1;
    // The fragment size keeps the payload within one pool block; the datagram length keeps the
    // copy within the bytes received.
    if (header.nLength < 0 || header.nLength > ring->nFragmentSize || header.nLength > length - PACKET_HEADER_SIZE)
        return -1;
    // A message needs at most one fragment per slot.
    if (header.nTotalLength < 0 ||
        static_cast<int64_t>(header.nTotalLength) > static_cast<int64_t>(ring->nSlotCount) * ring->nFragmentSize)
        return -1;
    PACKETINFO& slot = slotOf(ring, s);
    if (holds(slot, s))
        return 0;
    // The sequence is in range and not a duplicate, so any block here is left from an earlier lap,
    // below nBase and already read.
    mc_free(slot.pData, ring->pPool);
    slot.pData = nullptr;
    if (header.nLength > 0) {
        slot.pData = mc_alloc(ring->pPool);
        // The slot keeps its old sequence, so this fragment still counts as missing and a resend
        // can fill it.
        if (!slot.pData)
            return -1;
        memcpy(slot.pData, static_cast<const uint8_t*>(datagram) + PACKET_HEADER_SIZE,
               static_cast<size_t>(header.nLength));
    }
    slot.bDone.store(0, std::memory_order_relaxed);
    setHeaderFields(slot, s, header.nTotalLength, header.nOffset, header.nLength, header.wType, header.wCommand);
    if (s >= ring->nNext.load(std::memory_order_relaxed))
        ring->nNext.store(s + 1, std::memory_order_release);
    int32_t mark = ring->nMark.load(std::memory_order_relaxed);
    // With 5, 6 and 8 held, nMark is 7; when 7 arrives it moves to 9. The walk ends within one
    // lap, since a slot cannot hold two sequences at once.
    while (holds(slotOf(ring, mark), mark))
        ++mark;
    ring->nMark.store(mark, std::memory_order_release);
    return 1;
}

// 0 is a complete message without data; only a negative result means there is nothing to read.
int getSizeOfPacketToProcess(PACKETBUFFER* ring)
{
    if (!ring)
        return -1;
    int32_t base = ring->nBase.load(std::memory_order_relaxed);
    int32_t mark = ring->nMark.load(std::memory_order_acquire);
    // Only slots below nMark are complete; the one at nBase must be held.
    if (base >= mark)
        return -1;
    int total = slotOf(ring, base).nTotalLength;
    int count = fragmentsOf(total, ring->nFragmentSize);
    // With nBase 10 and a total of 2000 bytes in fragments of 980, sequences 10 to 12 are needed,
    // so nMark must have reached 13.
    return static_cast<int64_t>(base) + count <= mark ? total : -1;
}

// Consumes the whole message even when destSize is smaller: for 2000 bytes and a destSize of 1000
// it copies 980 and 20 bytes, drops the rest and still advances nBase by 3. To get everything,
// size dest by getSizeOfPacketToProcess first.
int getPacketData(PACKETBUFFER* ring, void* dest, int destSize)
{
    int total = getSizeOfPacketToProcess(ring);
    if (total < 0 || (!dest && total > 0))
        return -1;
    int32_t base = ring->nBase.load(std::memory_order_relaxed);
    int count = fragmentsOf(total, ring->nFragmentSize);
    int limit = std::min(total, std::max(destSize, 0));
    auto* out = static_cast<uint8_t*>(dest);
    int written = 0;
    int command = slotOf(ring, base).wCommand;
    for (int i = 0; i < count; ++i) {
        PACKETINFO& slot = slotOf(ring, base + i);
        // Fragments are joined in sequence order; nOffset is not consulted.
        int n = std::min(slot.pData ? slot.nLength : 0, limit - written);
        if (n > 0) {
            memcpy(out + written, slot.pData, static_cast<size_t>(n));
            written += n;
        }
        // The block is not freed here: insertDataToRead does that when it reuses the slot, which
        // keeps the unlocked pool out of the reader's hands.
        slot.bDone.store(1, std::memory_order_relaxed);
    }
    // Fragments that fall short of the total leave no stale bytes behind.
    if (written < limit)
        memset(out + written, 0, static_cast<size_t>(limit - written));
    // Last, because it opens these slots to insertDataToRead, which may then overwrite them.
    ring->nBase.store(base + count, std::memory_order_release);
    return command;
}

int CalcMissedPacket(PACKETBUFFER* commandRing, const PACKETBUFFER* receiveRing)
{
    if (!commandRing || !receiveRing || commandRingFull(commandRing))
        return 0;
    // Built in the free slot at nNext, which the consumer does not see before publishCommand, so
    // giving up below leaves the queue as it was.
    PACKETINFO& slot = slotOf(commandRing, commandRing->nNext.load(std::memory_order_relaxed));
    auto* payload = static_cast<uint8_t*>(commandBlock(commandRing, slot));
    if (!payload || commandRing->pPool->nBlockSize < PACKET_REPORT_MAX_SIZE)
        return 0;
    int32_t mark = receiveRing->nMark.load(std::memory_order_acquire);
    int32_t next = receiveRing->nNext.load(std::memory_order_acquire);
    int count = 0;
    // With nMark 7, nNext 11 and 8 and 10 held, the list is 7 and 9, and the payload is 12 + 8 =
    // 20 bytes. Gaps beyond the first 150 wait for a later report.
    for (int32_t s = mark; s < next && count < PACKET_MAX_MISSED; ++s) {
        if (!holds(slotOf(receiveRing, s), s))
            writeLE32(payload + PACKET_REPORT_FIXED_SIZE + 4 * count++, s);
    }
    writeLE32(payload, mark);
    writeLE32(payload + 4, next);
    writeLE32(payload + 8, count);
    slot.nSendCount.store(0, std::memory_order_relaxed);
    slot.bDone.store(0, std::memory_order_relaxed);
    setHeaderFields(slot, -1, 4, 0, PACKET_REPORT_FIXED_SIZE + 4 * count, PACKET_TYPE_ACK, 0);
    publishCommand(commandRing);
    return 1;
}

int insertUrgentDataToSend(PACKETBUFFER* ring, unsigned short command, const void* data, int length)
{
    // An urgent packet is never cut into fragments, so the limit is the pool block, which is
    // somewhat larger than a fragment.
    if (!ring || length < 0 || (length > 0 && !data) || length > ring->pPool->nBlockSize ||
        commandRingFull(ring))
        return 0;
    PACKETINFO& slot = slotOf(ring, ring->nNext.load(std::memory_order_relaxed));
    void* payload = commandBlock(ring, slot);
    if (!payload)
        return 0;
    if (length > 0)
        memcpy(payload, data, static_cast<size_t>(length));
    slot.nSendCount.store(0, std::memory_order_relaxed);
    slot.bDone.store(0, std::memory_order_relaxed);
    setHeaderFields(slot, -1, length, 0, length, PACKET_TYPE_URGENT, command);
    publishCommand(ring);
    return 1;
}

// For one consumer thread. Each slot is handed out once: nothing here waits for an acknowledgement
// or puts it back.
PACKETINFO* getCommandPacket(PACKETBUFFER* ring)
{
    if (!ring)
        return nullptr;
    int32_t base = ring->nBase.load(std::memory_order_relaxed);
    if (base == ring->nNext.load(std::memory_order_acquire))
        return nullptr;
    PACKETINFO& slot = slotOf(ring, base);
    ring->nBase.store(base + 1, std::memory_order_release);
    return &slot;
}
