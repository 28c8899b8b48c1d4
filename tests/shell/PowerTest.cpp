// Sleep and wake through a login manager of the tests' own on a private
// system bus, and the display-sleep counter with a fake power source.
#include "DisplaySleep.h"
#include "DisplaySleepWatch.h"
#include "PoAgentApp.h"
#include "Power.h"
#include "ShellTestApp.h"
#include "support/FakeLogind.h"
#include "support/Xvfb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

std::atomic<int> g_sleeps{0};
std::atomic<int> g_wakes{0};

void willSleep(void*)
{
    g_sleeps++;
}

void hasPoweredOn(void*)
{
    g_wakes++;
}

TEST(PowerLogind, HoldsADelayInhibitorUntilTheSleepWorkIsDoneAndTakesANewOneAfterWake)
{
    ShellTestApp();
    CFakeLogind logind;
    ASSERT_TRUE(logind.Start());
    setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.Address().c_str(), 1);
    ASSERT_EQ(PoPower_Init(PO_POWER_HANDLER{willSleep, hasPoweredOn, nullptr}), 0);
    EXPECT_EQ(logind.InhibitCalls(), 1);
    EXPECT_EQ(logind.LastInhibit(), "sleep/delay");
    EXPECT_EQ(logind.HeldInhibitors(), 1);
    EXPECT_EQ(PoPower_HoldsInhibitor(), 1);

    for (int round = 1; round <= 2; round++) {
        logind.PrepareForSleep(true);
        ASSERT_TRUE(ShellWaitFor([&] { return g_sleeps == round; }));
        // The sleep waits for the work: the inhibitor stays held meanwhile.
        for (int i = 0; i < 20; i++)
            QCoreApplication::processEvents();
        EXPECT_EQ(logind.HeldInhibitors(), 1);
        // Done from another thread, as the sleep body does it.
        std::thread([] { PoPower_SleepWorkDone(); }).join();
        EXPECT_TRUE(ShellWaitFor([&] { return logind.HeldInhibitors() == 0; }));
        EXPECT_EQ(PoPower_HoldsInhibitor(), 0);

        logind.PrepareForSleep(false);
        ASSERT_TRUE(ShellWaitFor([&] { return g_wakes == round; }));
        EXPECT_EQ(logind.InhibitCalls(), round + 1);
        EXPECT_EQ(logind.HeldInhibitors(), 1);
    }
    PoPower_Uninit();
    EXPECT_TRUE(ShellWaitFor([&] { return logind.HeldInhibitors() == 0; }));
    // After the end no notice arrives.
    logind.PrepareForSleep(true);
    for (int i = 0; i < 50; i++)
        QCoreApplication::processEvents();
    EXPECT_EQ(g_sleeps, 2);
}

TEST(PowerLogind, WithoutASystemBusItReportsFailureAndRunsOn)
{
    ShellTestApp();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ravlon-test-bus", 1);
    EXPECT_EQ(PoPower_Init(PO_POWER_HANDLER{willSleep, hasPoweredOn, nullptr}), -1);
    EXPECT_EQ(PoPower_HoldsInhibitor(), 0);
    PoPower_SleepWorkDone();
    PoPower_Uninit();
}

TEST(DisplaySleepCounter, FollowsTheNoticeTable)
{
    struct Case {
        int countBefore;  // power-off notices given first
        uint32_t notice;
        int flagBefore;
        int flagAfter;
    } cases[] = {
        {0, PO_DISPLAY_WILL_POWER_OFF, 0, 0},  // first: unchanged
        {1, PO_DISPLAY_WILL_POWER_OFF, 0, 1},  // second: asleep
        {2, PO_DISPLAY_WILL_POWER_OFF, 1, 1},  // more: unchanged
        {1, PO_DISPLAY_HAS_POWERED_ON, 0, 0},  // single power-off then on: unchanged
        {0, PO_DISPLAY_HAS_POWERED_ON, 1, 0},  // on from 0: awake
        {3, PO_DISPLAY_HAS_POWERED_ON, 1, 0},  // on after several: awake
        {2, 0xE0000270, 1, 1},                 // other notices: ignored
    };
    for (const Case& c : cases) {
        PoDisplaySleep_ResetCounter();
        for (int i = 0; i < c.countBefore; i++)
            displayCallback(PO_DISPLAY_WILL_POWER_OFF);
        g_bDisplaySleep = static_cast<uint8_t>(c.flagBefore);
        displayCallback(c.notice);
        EXPECT_EQ(g_bDisplaySleep.load(), c.flagAfter) << c.countBefore << " " << std::hex << c.notice;
    }
    // The count starts again after power-on: one power-off is not asleep.
    PoDisplaySleep_ResetCounter();
    displayCallback(PO_DISPLAY_WILL_POWER_OFF);
    displayCallback(PO_DISPLAY_WILL_POWER_OFF);
    displayCallback(PO_DISPLAY_HAS_POWERED_ON);
    displayCallback(PO_DISPLAY_WILL_POWER_OFF);
    EXPECT_EQ(g_bDisplaySleep.load(), 0);
}

PoDisplayPower g_fakeLevel = PO_DISPLAY_POWER_ON;

PoDisplayPower fakeRead()
{
    return g_fakeLevel;
}

TEST(DisplaySleepWatch, DimmingStaysAwakeAndTurningOffSleepsUntilPowerOn)
{
    ShellTestApp();
    PoDisplaySleep_ResetCounter();
    CDisplaySleepWatch watch(fakeRead, 1000000);
    struct Step {
        PoDisplayPower level;
        int asleep;
    } steps[] = {
        {PO_DISPLAY_POWER_DIMMED, 0}, {PO_DISPLAY_POWER_ON, 0},  // dims and comes back
        {PO_DISPLAY_POWER_DIMMED, 0}, {PO_DISPLAY_POWER_OFF, 1},  // dims, then turns off
        {PO_DISPLAY_POWER_ON, 0},     {PO_DISPLAY_POWER_OFF, 1},  // straight off
        {PO_DISPLAY_POWER_OFF, 1},    {PO_DISPLAY_POWER_DIMMED, 1}, {PO_DISPLAY_POWER_ON, 0},
    };
    for (const Step& s : steps) {
        g_fakeLevel = s.level;
        watch.Poll();
        EXPECT_EQ(g_bDisplaySleep.load(), s.asleep) << s.level;
    }
}

TEST(DisplaySleepDpms, AServerWithoutDpmsReportsAwake)
{
    XvfbServer x;
    ASSERT_TRUE(x.Start(640, 480));
    setenv("DISPLAY", x.Name().c_str(), 1);
    EXPECT_EQ(PoDisplaySleep_HasDpms(), 0);
    EXPECT_EQ(PoDisplaySleep_Read(), PO_DISPLAY_POWER_ON);
    setenv("DISPLAY", ":999", 1);
    EXPECT_EQ(PoDisplaySleep_Read(), PO_DISPLAY_POWER_ON);
}

} // namespace
