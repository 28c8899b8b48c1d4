// The per-source bound: a burst, then one per interval; a full table forgets
// only addresses whose allowance is whole again.
#include "PoSourceRate.h"

#include <gtest/gtest.h>

namespace {

// How many of count takes at time t source is given.
int given(CPoSourceRate& rate, uint32_t source, uint64_t t, int count)
{
    int n = 0;
    for (int i = 0; i < count; ++i)
        n += rate.Take(source, t) ? 1 : 0;
    return n;
}

TEST(PoSourceRate, ABurstThenOnePerIntervalForEachSource)
{
    CPoSourceRate rate(5, 1000, 16);
    struct Step {
        uint32_t source;
        uint64_t at;
        int asked;
        int expected;
    } steps[] = {
        {1, 10000, 20, 5},  // the burst, nothing more
        {2, 10000, 3, 3},   // another source has its own
        {1, 10999, 1, 0},   // not yet a whole interval
        {1, 11000, 3, 1},   // one per interval
        {1, 13000, 5, 2},
        {1, 20000, 9, 5},   // quiet long enough: the whole burst again
        {1, 20000 + 4 * 1000, 9, 4},
    };
    for (const Step& s : steps)
        EXPECT_EQ(given(rate, s.source, s.at, s.asked), s.expected) << "source " << s.source << " at " << s.at;
}

TEST(PoSourceRate, AFullTableForgetsOnlyWholeAllowances)
{
    CPoSourceRate rate(2, 1000, 3);
    for (uint32_t source : {1u, 2u, 3u})
        EXPECT_EQ(given(rate, source, 5000, 2), 2);
    EXPECT_EQ(given(rate, 4, 5000, 1), 0) << "no room while every source is short";
    EXPECT_EQ(given(rate, 4, 6999, 1), 0);
    EXPECT_EQ(given(rate, 4, 7000, 2), 2) << "a whole allowance makes room";
    // Crowded out and back, a source has no more than its share.
    for (uint32_t source = 10; source < 40; ++source)
        given(rate, source, 7000, 1);
    EXPECT_LE(given(rate, 4, 7000, 3), 0);
    rate.Reset();
    EXPECT_EQ(given(rate, 4, 7000, 3), 2);
}

} // namespace
