// Bulk transfers through the lossy relay: every message arrives, once, whole
// and in order, whatever the loss, duplication and reordering.
#include "TransportFixtures.h"

#include "PoNetCommand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int64_t kBulkBytes = 6 * 1024 * 1024;  // the race checker is slow; the paths are the same
#else
constexpr int64_t kBulkBytes = 50 * 1024 * 1024;
#endif
// The longest message the ring takes: 1999 fragments.
constexpr int kLongest = 1999 * UDP_FRAGMENT_SIZE;

// The offset * 7 part repeats after 256 bytes, so offset >> 9 is added to tell apart blocks that
// lie 512 bytes from each other. Message 1 has 131 at offset 0, but 131 + 3584 + 1 = 3716, cut to
// 132, at offset 512.
uint8_t patternByte(size_t message, size_t offset)
{
    return static_cast<uint8_t>(message * 131 + offset * 7 + (offset >> 9));
}

// Sizes from 1 byte to the longest, log-uniform, with the fragment edges first.
std::vector<int> messageSizes(uint32_t seed, int64_t totalBytes)
{
    // 980 and 1960 are each tried with one byte less and one byte more.
    std::vector<int> sizes = {1, 2, 127, 128, 979, 980, 981, 1959, 1960, 1961, 1900000, kLongest};
    std::mt19937 random(seed);
    // Drawing the exponent evenly makes sizes from 10 to 100 as frequent as sizes from 100 to
    // 1000. A plain uniform draw would hardly ever give a short message.
    std::uniform_real_distribution<double> exponent(0.0, std::log(static_cast<double>(kLongest)));
    int64_t total = 0;
    for (int s : sizes)
        total += s;
    // Stops at the first sum that reaches totalBytes, so the excess is less than one longest
    // message.
    while (total < totalBytes) {
        int s = std::max(1, static_cast<int>(std::exp(exponent(random))));
        sizes.push_back(s);
        total += s;
    }
    return sizes;
}

// The count of messages received is also the index of the next one expected. A message lost,
// repeated or out of order is therefore compared with the wrong entry and counts as a fault. The
// separate load and store in check need calls that come one at a time.
struct Verifier {
    std::vector<int> sizes;
    std::atomic<size_t> received{0};
    std::atomic<int> faults{0};
    void check(unsigned short command, const uint8_t* data, int length)
    {
        size_t i = received.load();
        // The index test comes first, so a message beyond the list is a fault and sizes[i] is not
        // read.
        bool ok = i < sizes.size() && command == VIDEO_FRAME && length == sizes[i];
        for (int k = 0; ok && k < length; ++k)
            ok = data[k] == patternByte(i, static_cast<size_t>(k));
        if (!ok)
            faults.fetch_add(1);
        // Stored last: whoever sees the full count also sees the faults of the last message.
        received.store(i + 1);
    }
};

// Sends every message from the server, checks them at the client.
void runTransfer(TransportPair& pair, const std::vector<int>& sizes, int timeoutMs)
{
    Verifier verifier;
    verifier.sizes = sizes;
    // The hook refers to the local verifier, so it must be removed before this function returns.
    pair.clientLog.setHook([&](unsigned short c, const uint8_t* d, int n) { verifier.check(c, d, n); });
    std::atomic<int> refused{0};
    // Sending on its own thread lets the timeout below cover the sending time too.
    std::thread sender([&] {
        std::vector<uint8_t> buffer;
        for (size_t i = 0; i < sizes.size(); ++i) {
            buffer.resize(static_cast<size_t>(sizes[i]));
            for (size_t k = 0; k < buffer.size(); ++k)
                buffer[k] = patternByte(i, k);
            if (sendToQueue(pair.server, VIDEO_FRAME, buffer.data(), sizes[i], 0) != 1)
                refused.fetch_add(1);
        }
    });
    bool done = WaitUntil([&] { return verifier.received.load() >= sizes.size(); }, timeoutMs);
    sender.join();
    EXPECT_TRUE(done) << verifier.received.load() << " of " << sizes.size() << " messages arrived";
    // The wait accepts a count that is too high; this equality catches an extra message.
    EXPECT_EQ(verifier.received.load(), sizes.size());
    EXPECT_EQ(verifier.faults.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    pair.clientLog.setHook(nullptr);
}

struct LossCase {
    const char* name;
    double drop;
};

// GoogleTest finds this overload by the argument's namespace and prints the name instead of raw
// bytes.
void PrintTo(const LossCase& c, std::ostream* os)
{
    *os << c.name;
}

class LossyTransfer : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossyTransfer, MixedMessagesArriveCompleteAndInOrder)
{
    TransportPair pair;
    ASSERT_TRUE(pair.open(1234));
    LossyRelay::Impairment im;
    im.drop = GetParam().drop;
    im.duplicate = 0.01;
    im.reorder = 0.02;
    im.reorderMs = 4;
    pair.relay->setImpairment(im);
    runTransfer(pair, messageSizes(42, kBulkBytes), 120000);
    // Without these counts the test could pass over a relay that disturbed nothing. The lossless
    // case cannot ask for drops.
    LossyRelay::Stats stats = pair.relay->stats();
    EXPECT_GT(stats.duplicated[LossyRelay::ToClient], 0u);
    if (GetParam().drop > 0) {
        EXPECT_GT(stats.dropped[LossyRelay::ToClient], 0u);
    }
    // The session is still alive and usable in the other direction.
    uint8_t ping[4] = {1, 2, 3, 4};
    EXPECT_EQ(sendToQueue(pair.client, VIDEO_FRAME, ping, 4, 0), 1);
    EXPECT_TRUE(pair.serverLog.waitForCount(VIDEO_FRAME, 1, 10000));
}

INSTANTIATE_TEST_SUITE_P(Loss, LossyTransfer,
                         ::testing::Values(LossCase{"NoLoss", 0.0}, LossCase{"FivePercent", 0.05},
                                           LossCase{"TwentyPercent", 0.20}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
