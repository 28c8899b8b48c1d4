#include "PoThread.h"
#include "PoTime.h"

#include <gtest/gtest.h>

namespace {

void setFlag(void* p)
{
    static_cast<std::atomic<int>*>(p)->store(1);
}

TEST(PoThread, JoinableThreadRunsAndIsJoined)
{
    std::atomic<int> flag{0};
    _PO_THREAD* t = PoThread_Create(setFlag, &flag, "worker");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name, "worker");
    EXPECT_EQ(PoThread_Wait(t, 0), 0);
    EXPECT_EQ(flag.load(), 1);
}

TEST(PoThread, NullEntryStartsNothing)
{
    EXPECT_EQ(PoThread_Create(nullptr, nullptr, "x"), nullptr);
    EXPECT_EQ(PoThread_Wait(nullptr, 0), -1);
}

} // namespace
