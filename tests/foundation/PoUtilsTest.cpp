#include "PoCpu.h"
#include "PoUtils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sched.h>
#include <unistd.h>
#include <cstring>

namespace {

TEST(PoUtils, ZeroSizeGivesNullAndFreeingNullIsFine)
{
    EXPECT_EQ(PoUtils_Malloc(0), nullptr);
    EXPECT_EQ(PoUtils_Malloc0(0), nullptr);
    PoUtils_Free(nullptr);
    unsigned char* p = static_cast<unsigned char*>(PoUtils_Malloc0(64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(p[i], 0);
    PoUtils_Free(p);
    void* q = PoUtils_Malloc(16);
    EXPECT_NE(q, nullptr);
    PoUtils_Free(q);
}

TEST(PoUtils, ChannelNames)
{
    struct Case {
        int type;
        const char* name;
    } cases[] = {{0, "DESKTOP"}, {1, "MOVIE"}, {2, "TV"}, {3, "CAMERA & TV"}, {4, "HDTV"}, {5, "UNKNOWN"},
                 {-1, "UNKNOWN"}};
    for (const Case& c : cases)
        EXPECT_STREQ(PoUtils_GetChannelTypeName(c.type), c.name);
}

TEST(PoUtils, ErrorNumberAndText)
{
    errno = ENOENT;
    EXPECT_EQ(PoGetLastError(), ENOENT);
    EXPECT_STREQ(PoUtils_StrErrorPrint("[setListen] failed socket bind at UDP port:2500."), strerror(ENOENT));
}

// A process confined to one processor sizes its threads for one (the probe
// runs in a fresh process here, so it sees the confinement).
TEST(PoCpuDeath, CountIsTheProcessorsTheProcessMayRunOn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(0, &one);
            sched_setaffinity(0, sizeof one, &one);
            _exit(PoCpu_GetCount());
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(PoCpu, ProbeRunsOnceAndFindsTheBasics)
{
    EXPECT_GE(PoCpu_GetCount(), 1);
    EXPECT_EQ(po_cpu_checked, 1);
#if defined(__x86_64__)
    // Every x86-64 processor has SSE2, and with it MMX, SSE and the MMX extensions.
    EXPECT_EQ(po_cpu_flag & 0x0F, 0x0F);
#endif
    const int flags = po_cpu_flag;
    PoCpu_GetReadInfo();
    EXPECT_EQ(po_cpu_flag, flags);
}

} // namespace
