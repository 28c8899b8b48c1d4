// The TCP fallback's message reader on a byte stream cut into chunks by the
// input, checked against a whole-buffer parse of the same stream.
#include "PoNet_TcpSocket.h"
#include "PacketBuffer.h"
#include "fuzz/FuzzInput.h"

#include <cstring>
#include <vector>

namespace {

struct Seen {
    unsigned short command;
    int length;
    uint32_t sum;
};

// Order matters to this sum, which wraps at 32 bits: the bytes 1, 2 give 33, while 2, 1 give 63.
uint32_t checksum(const uint8_t* p, int n)
{
    uint32_t s = 0;
    for (int i = 0; i < n; ++i)
        s = s * 31 + p[i];
    return s;
}

struct Context {
    std::vector<Seen> seen;
    int stopAfter;
};

// Records each message and asks the reader to stop, by returning 1, when the count reaches
// stopAfter. The count is already at least 1 when compared, so a stopAfter of 0 never stops the
// stream.
int handler(void* context, unsigned short command, uint8_t* payload, int length)
{
    auto* c = static_cast<Context*>(context);
    FUZZ_CHECK(length >= 0 && length <= TCP_MAX_MESSAGE && payload);
    // The sink may decrypt 128 bytes in place; beyond a short message they are zero.
    for (int i = length; i < 128; ++i)
        FUZZ_CHECK(payload[i] == 0);
    c->seen.push_back({command, length, checksum(payload, length)});
    return static_cast<int>(c->seen.size()) == c->stopAfter ? 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    Context context{{}, in.byte()};
    // The lowest bit is set so that the seed is never zero.
    int chunkSeed = in.byte() | 1;
    size_t streamLength;
    const uint8_t* stream = in.take(size, &streamLength);
    std::vector<uint8_t> bytes(stream, stream + streamLength);

    TCP_MESSAGE_READER reader;
    FUZZ_CHECK(TcpReader_Init(&reader) == 0);
    size_t pos = 0;
    int rc = 0;
    for (int step = 0; pos < bytes.size() && rc == 0; ++step) {
        // Chunks have 1 to 97 bytes and vary with the step: seed 1 starts with 8, 9 and 10, while
        // seed 97 feeds single bytes. Headers and payloads therefore get split at many places.
        size_t chunk = 1 + static_cast<size_t>((chunkSeed * (step + 7)) % 97);
        if (chunk > bytes.size() - pos)
            chunk = bytes.size() - pos;
        // Each chunk gets its own allocation, so ASan sees a read past its end.
        std::vector<uint8_t> piece(bytes.begin() + static_cast<long>(pos), bytes.begin() + static_cast<long>(pos + chunk));
        rc = TcpReader_Feed(&reader, piece.data(), static_cast<int>(piece.size()), handler, &context);
        pos += chunk;
    }
    TcpReader_Free(&reader);

    // The same stream parsed whole.
    std::vector<Seen> expected;
    size_t at = 0;
    // The position never passes the end, since a message is skipped only after its whole length
    // was found present; the unsigned subtraction can't wrap.
    while (bytes.size() - at >= PACKET_HEADER_SIZE) {
        PACKET_HEADER header;
        PacketHeader_Read(bytes.data() + at, PACKET_HEADER_SIZE, &header);
        if (header.nTotalLength < 0 || header.nTotalLength > TCP_MAX_MESSAGE) {
            FUZZ_CHECK(rc != 0);  // the reader refuses that header too
            break;
        }
        if (bytes.size() - at - PACKET_HEADER_SIZE < static_cast<size_t>(header.nTotalLength))
            break;
        expected.push_back({header.wCommand, header.nTotalLength,
                            checksum(bytes.data() + at + PACKET_HEADER_SIZE, header.nTotalLength)});
        at += PACKET_HEADER_SIZE + static_cast<size_t>(header.nTotalLength);
    }
    // The handler may have stopped the reader early, so what it saw need only be a prefix of the
    // whole parse. With rc still 0 the counts must match, and an incomplete message at the end
    // counts on neither side.
    FUZZ_CHECK(context.seen.size() <= expected.size());
    if (rc == 0)
        FUZZ_CHECK(context.seen.size() == expected.size());
    for (size_t i = 0; i < context.seen.size(); ++i) {
        FUZZ_CHECK(context.seen[i].command == expected[i].command);
        FUZZ_CHECK(context.seen[i].length == expected[i].length);
        FUZZ_CHECK(context.seen[i].sum == expected[i].sum);
    }
    return 0;
}
