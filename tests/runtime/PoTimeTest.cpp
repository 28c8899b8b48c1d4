/*
 * Checks the delay, date, timeval, tick and log helpers against worked numbers or the system's
 * monotonic clock. A sleep may last longer than asked, so the delays are held to lower bounds and
 * upper bounds are wide or cover only quick calls. The local time test sets TZ for the whole
 * process and removes it at the end.
 */
#include "PoClock.h"
#include "PoDebugLog.h"
#include "PoTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

TEST(PoTime, DelaySleepsAtLeastOneMillisecond)
{
    // Zero and negative delays count as 1 ms, so a loop around the call always gives up the
    // processor.
    for (int ms : {0, -5, 1}) {
        const uint64_t before = PoClock_NowMs();
        EXPECT_EQ(PoTime_Delay(ms), 0);
        EXPECT_GE(PoClock_NowMs(), before + 1);
    }
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    EXPECT_EQ(PoTime_Delay(1500), 0);
    clock_gettime(CLOCK_MONOTONIC, &b);
    const double took = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
    EXPECT_GE(took, 1.5);
    EXPECT_EQ(PoTime_DelayUsec(0), 0);
}

TEST(PoTime, MonthLengths)
{
    // 1900 is divisible by 100 but not by 400, so it has no leap day, while 2000 has one. Months
    // outside 1 to 12 give 31.
    struct Case {
        int year, month, days;
    } cases[] = {{2000, 2, 29}, {1900, 2, 28}, {2012, 2, 29}, {2013, 2, 28}, {2012, 12, 31}, {2012, 4, 30},
                 {2012, 6, 30}, {2012, 9, 30}, {2012, 11, 30}, {2012, 1, 31}, {2012, 0, 31}, {2012, 13, 31}};
    for (const Case& c : cases)
        EXPECT_EQ(PoTime_GetMonthTotal(c.year, c.month), c.days) << c.year << "-" << c.month;
}

TEST(PoTime, PackedDate)
{
    PoTimeDate d{2012, 3, 26, 0, 0, 0};
    // The year counts from 1970, so 2012 is stored as 42 in the top six bits. Month, day, hour,
    // minute and second follow downwards, so later dates give larger numbers.
    EXPECT_EQ(PoTime_Sum(&d), (42u << 26) | (3u << 22) | (26u << 17));
    PoTimeDate e{1970, 1, 1, 23, 59, 58};
    EXPECT_EQ(PoTime_Sum(&e), (1u << 22) | (1u << 17) | (23u << 12) | (59u << 6) | 58u);
}

TEST(PoTime, YesterdayAndSecondsInLocalTime)
{
    // Fixes the zone so that the expected seconds do not depend on the machine; tzset makes the C
    // library read the variable again.
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        PoTimeDate day, yesterday;
    } cases[] = {
        {{2012, 3, 1, 15, 4, 5}, {2012, 2, 29, 0, 0, 0}},
        {{2013, 1, 1, 0, 0, 0}, {2012, 12, 31, 0, 0, 0}},
        {{2012, 3, 26, 8, 0, 0}, {2012, 3, 25, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        PoTimeDate out{};
        PoTime_GetYesterday(&c.day, &out);
        // Packed fields: compare copies, never references.
        EXPECT_EQ(int{out.year}, int{c.yesterday.year});
        EXPECT_EQ(int{out.month}, int{c.yesterday.month});
        EXPECT_EQ(int{out.day}, int{c.yesterday.day});
        EXPECT_EQ(out.hour + out.minute + out.second, 0);
    }
    PoTimeDate epochPlus{1970, 1, 2, 0, 0, 1};
    // One whole day of 86400 seconds plus 1.
    EXPECT_EQ(PoTime_SumSec(&epochPlus), 86401u);
    unsetenv("TZ");
    tzset();
}

TEST(PoTime, TimevalArithmetic)
{
    timeval tv{10, 999000};
    // The 2500 ms split into 2 s and 500000 us; 999000 + 500000 = 1499000 carries one more second.
    PoTime_Add(&tv, 2500);
    EXPECT_EQ(tv.tv_sec, 13);
    EXPECT_EQ(tv.tv_usec, 499000);
    timeval u{1, 999999};
    PoTime_add_usec(&u, 1);
    EXPECT_EQ(u.tv_sec, 2);
    EXPECT_EQ(u.tv_usec, 0);
}

TEST(PoClock, TicksFollowTheMonotonicClock)
{
    // Holds only if nothing in this process called getTick much earlier.
    const uint32_t first = getTick();
    EXPECT_LT(first, 100u); // milliseconds since this process first asked
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t mono = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
    // The difference is unsigned, so a clock behind the reference wraps to a huge value and fails
    // too.
    EXPECT_LE(PoClock_NowMs() - mono, 5u);
    EXPECT_LE(static_cast<uint32_t>(GetTickCount() - static_cast<uint32_t>(mono)), 5u);
    PoTime_Delay(100);
    const int32_t step = PoClock_TickDiff(getTick(), first);
    EXPECT_GE(step, 100);
    EXPECT_LT(step, 5000);
}

TEST(PoClock, TickDifferenceAcrossTheWrap)
{
    // 0xFFFFFFFB lies 5 ticks before the wrap and 5 lies 5 after it, which makes 10.
    EXPECT_EQ(PoClock_TickDiff(5u, 0xFFFFFFFBu), 10);
    EXPECT_EQ(PoClock_TickDiff(0xFFFFFFFBu, 5u), -10);
    EXPECT_EQ(PoClock_TickDiff(1000u, 1000u), 0);
}

TEST(PoDebugLog, OneLineCutAt1023Characters)
{
    ::testing::internal::CaptureStderr();
    DEBUGLOG_OSX("[%s] %d", "PoNet_TcpOpen", 5);
    DEBUGLOG_OSX("%s", std::string(5000, 'x').c_str());
    std::string out = ::testing::internal::GetCapturedStderr();
    // The newline comes on top of the 1023 characters, so a cut line still ends properly.
    EXPECT_EQ(out, "[PoNet_TcpOpen] 5\n" + std::string(1023, 'x') + "\n");
}

} // namespace
