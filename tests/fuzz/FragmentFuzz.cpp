// Received data fragments: storing, reassembly and the missed-packet report
// built from the receive ring, on datagrams cut from the input.
#include "PacketBuffer.h"
#include "fuzz/FuzzInput.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    // The ring gets 4 to 63 slots of 16 to 47 bytes each. Once the input runs out the bytes read
    // as zero, so an empty input builds the smallest ring, 4 slots of 16.
    int slots = 4 + in.byte() % 60;
    int fragment = 16 + in.byte() % 32;
    PACKETBUFFER* recv = initPacketBuffer(slots, fragment);
    PACKETBUFFER* commands = initPacketBuffer(8, PACKET_FRAGMENT_SIZE);
    if (!recv || !commands)
        abort();
    std::vector<uint8_t> message, wire(PACKET_HEADER_SIZE + PACKET_REPORT_MAX_SIZE);
    while (!in.empty()) {
        size_t length;
        // The length byte is consumed before the take, so each pass uses up at least one byte of
        // input and the loop ends. A datagram has at most 255 bytes, fewer at the end of the
        // input.
        const uint8_t* datagram = in.take(in.byte(), &length);
        // A private copy of exactly the received bytes, so ASan sees any overread.
        std::vector<uint8_t> copy(datagram, datagram + length);
        insertDataToRead(recv, copy.data(), static_cast<int>(copy.size()));
        FUZZ_CHECK(recv->nBase <= recv->nMark && recv->nMark <= recv->nNext);
        // The sum is done in 64 bits, so a base near the top of the int32_t range can't overflow
        // and upset the check itself.
        FUZZ_CHECK(static_cast<int64_t>(recv->nNext) <= static_cast<int64_t>(recv->nBase) + slots);

        int total;
        // Zero is a valid size, a complete message without payload; only a negative result means
        // that nothing is ready.
        while ((total = getSizeOfPacketToProcess(recv)) >= 0) {
            FUZZ_CHECK(total <= slots * fragment);
            message.assign(static_cast<size_t>(total), 0xEE);
            int32_t before = recv->nBase;
            FUZZ_CHECK(getPacketData(recv, message.data(), total) >= 0);
            // The base has to move with each message taken out, or this loop would never end.
            FUZZ_CHECK(recv->nBase > before && recv->nBase <= recv->nMark);
        }

        if (in.byte() & 1) {
            if (CalcMissedPacket(commands, recv) == 1) {
                PACKETINFO* slot = getCommandPacket(commands);
                FUZZ_CHECK(slot != nullptr);
                int n = PacketInfo_Serialize(slot, wire.data(), static_cast<int>(wire.size()));
                FUZZ_CHECK(n >= PACKET_HEADER_SIZE + PACKET_REPORT_FIXED_SIZE);
                PACKET_MISSED_REPORT report;
                FUZZ_CHECK(PacketBuffer_ParseReport(wire.data(), n, &report) == 0);
                FUZZ_CHECK(report.nNextExpected == recv->nMark && report.nHighest == recv->nNext);
                // Each missing number adds four bytes to the fixed 32, so a report of three has 44
                // bytes.
                FUZZ_CHECK(report.nCount <= PACKET_MAX_MISSED && n == 32 + 4 * report.nCount);
                for (int i = 0; i < report.nCount; ++i)
                    FUZZ_CHECK(report.missing[i] >= report.nNextExpected && report.missing[i] < report.nHighest);
            }
        }
    }
    releasePacketBuffer(commands);
    releasePacketBuffer(recv);
    return 0;
}
