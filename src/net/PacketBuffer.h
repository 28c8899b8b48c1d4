#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "MCMemoryBlock.h"

// The 20-byte header at the start of every transport datagram, TCP fallback
// message and LAN discovery datagram. Little-endian on the wire.
struct PACKET_HEADER {
    int32_t nSequence;     // -1 for every unsequenced packet
    int32_t nTotalLength;  // length of the whole message
    int32_t nOffset;       // offset of this fragment within the message
    int32_t nLength;       // payload bytes that follow the header
    uint16_t wType;        // PACKET_TYPE
    uint16_t wCommand;     // PO_NET_COMMAND
};
static_assert(sizeof(PACKET_HEADER) == 20);

constexpr int PACKET_HEADER_SIZE = 20;

enum PACKET_TYPE : uint16_t {
    PACKET_TYPE_ACK = 2,
    PACKET_TYPE_DATA = 3,
    PACKET_TYPE_URGENT = 4,
    PACKET_TYPE_KEEPALIVE = 5,
    PACKET_TYPE_BROADCAST = 7,
};

// Sizes the transport uses.
constexpr int PACKET_FRAGMENT_SIZE = 980;
constexpr int PACKET_SLOT_COUNT = 2000;
// A missed-packet report lists at most this many sequences.
constexpr int PACKET_MAX_MISSED = 150;
// Report payload: next expected, highest + 1, count, then the list.
constexpr int PACKET_REPORT_FIXED_SIZE = 12;
constexpr int PACKET_REPORT_MAX_SIZE = PACKET_REPORT_FIXED_SIZE + 4 * PACKET_MAX_MISSED;

// Reads a header from received bytes: 0, or -1 when fewer than 20 bytes came.
int PacketHeader_Read(const void* data, int length, PACKET_HEADER* header);
// Writes the 20 wire bytes of a header.
void PacketHeader_Write(const PACKET_HEADER* header, void* out);

// One slot of a packet ring. The first six fields are the transport header.
// Fields that two threads touch without a lock are atomic; the others are
// complete before the counter that publishes the slot moves past it.
struct PACKETINFO {
    std::atomic<int32_t> nSequence;
    int32_t nTotalLength;
    int32_t nOffset;
    int32_t nLength;
    uint16_t wType;
    uint16_t wCommand;
    // Tick of the last transmission; for a packet marked for resending, the
    // mark time + 10 ms.
    std::atomic<int32_t> nSendTick;
    std::atomic<int32_t> nSendCount;
    // Send and command rings: 1 sent and waiting, 0 (still or again) to send.
    // Receive ring: 1 handed to the reader.
    std::atomic<int32_t> bDone;
    void* pData;  // payload block, or NULL for a packet without payload
};

// The header fields of a slot.
void PacketInfo_GetHeader(const PACKETINFO* slot, PACKET_HEADER* header);
// The datagram of a slot (header, then nLength payload bytes) written to out:
// its length, or -1 when out holds fewer bytes.
int PacketInfo_Serialize(const PACKETINFO* slot, void* out, int outSize);

// A ring of slots indexed by sequence number, with its own block pool.
//   counter  send ring                      receive ring                      command ring
//   nBase    lowest unacknowledged          first seq of next message to read next slot to transmit
//   nMark    newest seq sent the first time first seq not yet held            not used
//   nNext    next seq to assign             highest seq received + 1          next free slot
struct PACKETBUFFER {
    PACKETINFO* pSlots;
    MCMemoryBlock* pPool;
    int nFragmentSize;
    int nSlotCount;
    std::atomic<int32_t> nBase;
    std::atomic<int32_t> nMark;
    std::atomic<int32_t> nNext;
    // Send ring: held while slots are written (insertDataToSend) and while a
    // slot is chosen and copied out (PacketBuffer_TakeDatagram), so a slot
    // that an acknowledgement has just freed is never rewritten mid-copy.
    std::mutex slotLock;
};

// The tick source of the resend timings; getTick unless replaced (tests).
typedef uint32_t (*PACKETBUFFER_CLOCK)();
void PacketBuffer_SetClock(PACKETBUFFER_CLOCK clock);
uint32_t PacketBuffer_Now();

PACKETBUFFER* initPacketBuffer(int slotCount, int fragmentSize);
void releasePacketBuffer(PACKETBUFFER* ring);
// 1 when nBase <= sequence < nBase + nSlotCount.
int isSequenceInRange(const PACKETBUFFER* ring, int sequence);
// A bare header: sequence -1, no lengths, and the 32-bit word of wType (low
// half) and wCommand (high half) set to value, so 5 is packet type 5.
void createCommand(PACKETINFO* slot, unsigned short value);

// Send ring.
// Cuts a message into fragments: their number, or -1 for bad arguments or a
// message too long for the ring. Does not check that the slots it reuses have
// been acknowledged; the caller waits for room first.
int insertDataToSend(PACKETBUFFER* ring, unsigned short command, const void* data, int length);
// The slot to transmit next, or NULL.
PACKETINFO* getPacketToSend(PACKETBUFFER* ring);
// The same, but a packet never sent is held back (NULL, nMark unchanged)
// while its sequence is more than window beyond nBase. Resends are not held.
PACKETINFO* getPacketToSendWithin(PACKETBUFFER* ring, int window);
// The same, also passing over packets already sent maxCopies times (0: no
// such limit); those stay unsent.
PACKETINFO* getPacketToSendCapped(PACKETBUFFER* ring, int window, int maxCopies);
// Records a transmission: nSendTick now, nSendCount + 1, bDone 1.
void setSendPacket(PACKETINFO* slot);
// For the send thread: chooses the next packet as getPacketToSendWithin does
// and copies its datagram to out, all under the ring's slot lock. The
// datagram's length (its sequence in *sequence), 0 when nothing is due, -1
// when out is too small.
int PacketBuffer_TakeDatagram(PACKETBUFFER* ring, int window, void* out, int outSize, int32_t* sequence);
// Records the transmission of what TakeDatagram gave, unless the slot has
// been reused for a newer sequence meanwhile.
void PacketBuffer_MarkSent(PACKETBUFFER* ring, int32_t sequence);
// Applies a received missed-packet report (the whole datagram): 1 applied,
// 0 stale, -1 refused (too short, or acknowledging what was never sent).
int ProcessMissedPacket(PACKETBUFFER* ring, const void* datagram, int length);

// A missed-packet report as read from a datagram.
struct PACKET_MISSED_REPORT {
    int32_t nNextExpected;
    int32_t nHighest;  // highest sequence received + 1
    int32_t nCount;    // entries read: at most the claim, 150 and what the datagram holds
    int32_t missing[PACKET_MAX_MISSED];
};
// 0, or -1 when the datagram is shorter than header plus the three words.
int PacketBuffer_ParseReport(const void* datagram, int length, PACKET_MISSED_REPORT* report);

// Takes over what another ring of the same kind and fragment size holds:
// its counters, and every sequence from its nBase to nNext - 1 that it holds,
// with the slot's send state. to must be new (nothing stored yet) and have
// room for them all. 1, or 0 when it cannot take them.
int PacketBuffer_Adopt(PACKETBUFFER* to, const PACKETBUFFER* from);

// Receive ring.
// Stores a received fragment (the whole datagram): 1 stored, 0 duplicate,
// -1 refused (short, sequence out of range, a payload longer than the
// fragment size or than what arrived, a total length no message can have).
int insertDataToRead(PACKETBUFFER* ring, const void* datagram, int length);
// Total length of the next message when all its fragments are held, else -1.
int getSizeOfPacketToProcess(PACKETBUFFER* ring);
// Copies the next message (at most its total length and destSize; a short
// message is zero-filled to its total length) and returns its command, or -1
// when none is complete.
int getPacketData(PACKETBUFFER* ring, void* dest, int destSize);

// Command ring: a first-in, first-out queue of nSlotCount - 1 entries.
// Appends a report describing the receive ring: 1, or 0 when the queue is full.
int CalcMissedPacket(PACKETBUFFER* commandRing, const PACKETBUFFER* receiveRing);
// Appends an urgent packet: 1, or 0 when the queue is full or the message
// does not fit one pool block.
int insertUrgentDataToSend(PACKETBUFFER* ring, unsigned short command, const void* data, int length);
// The next slot to transmit (nBase advances), or NULL. The slot stays intact
// until the following call.
PACKETINFO* getCommandPacket(PACKETBUFFER* ring);
