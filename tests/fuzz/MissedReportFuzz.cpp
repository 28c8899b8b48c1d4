// Missed-packet reports applied to a send ring, mixed with sending and the
// passing of time, on reports cut from the input.
#include "PacketBuffer.h"
#include "fuzz/FuzzInput.h"

#include <vector>

namespace {

uint32_t g_now;
uint32_t fakeNow()
{
    return g_now;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PacketBuffer_SetClock(fakeNow);
    g_now = 0xFFFFF000u;  // crosses the wrap of the tick
    FuzzInput in(data, size);
    int slots = 4 + in.byte() % 60;
    int window = in.byte() % (slots + 1);
    PACKETBUFFER* send = initPacketBuffer(slots, 32);
    if (!send)
        abort();
    std::vector<uint8_t> payload(32 * 70, 0x5A);
    while (!in.empty()) {
        switch (in.byte() % 4) {
        case 0: {  // a new message, when the ring has room for it
            int length = in.byte() % (32 * 8);
            int fragments = length == 0 ? 1 : (length - 1) / 32 + 1;
            if (slots - (send->nNext - send->nBase) > fragments)
                FUZZ_CHECK(insertDataToSend(send, 0x0201, payload.data(), length) == fragments);
            break;
        }
        case 1: {  // the send thread's turn
            int turns = in.byte() % 8;
            for (int i = 0; i < turns; ++i) {
                PACKETINFO* slot = getPacketToSendWithin(send, window);
                if (!slot)
                    break;
                int32_t s = slot->nSequence;
                FUZZ_CHECK(s >= send->nBase && s < send->nNext && slot == &send->pSlots[s % slots]);
                setSendPacket(slot);
            }
            break;
        }
        case 2:
            g_now += in.u16() % 700;
            break;
        case 3: {  // a report datagram
            size_t length;
            const uint8_t* datagram = in.take(in.byte(), &length);
            std::vector<uint8_t> copy(datagram, datagram + length);
            int32_t base = send->nBase;
            int result = ProcessMissedPacket(send, copy.data(), static_cast<int>(copy.size()));
            FUZZ_CHECK(result >= -1 && result <= 1);
            FUZZ_CHECK(send->nBase >= base && send->nBase <= send->nNext);
            FUZZ_CHECK(send->nMark < send->nNext || send->nNext == 0);
            break;
        }
        }
    }
    releasePacketBuffer(send);
    PacketBuffer_SetClock(nullptr);
    return 0;
}
