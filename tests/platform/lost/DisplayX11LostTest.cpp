#include <gtest/gtest.h>

#include <vector>

#include "Display.h"
#include "support/Xvfb.h"

// Kept out of the ThreadSanitizer run: after an I/O error whose exit handler
// returns, libX11 unlocks the display lock twice, which TSan reports.
namespace {

TEST(DisplayX11Lost, AServerThatGoesAwayFailsCallsWithoutEndingTheProcess)
{
    XvfbServer x;
    ASSERT_TRUE(x.Start(640, 480));
    auto d = Display_OpenX11(x.Name().c_str(), true);
    ASSERT_TRUE(d);
    std::vector<uint32_t> buf(64 * 64);
    ASSERT_EQ(d->Grab(0, 0, 64, 64, reinterpret_cast<uint8_t*>(buf.data()), 64), 0);
    x.Stop();
    EXPECT_EQ(d->Grab(0, 0, 64, 64, reinterpret_cast<uint8_t*>(buf.data()), 64), -1);
    DisplayInfo info[8];
    EXPECT_EQ(d->ListDisplays(info, 8), 0);
    EXPECT_EQ(d->SetMode(1, 640, 480), -1);
    d.reset();
    // No server at all: opening fails cleanly.
    EXPECT_EQ(Display_OpenX11(":999999", true), nullptr);
}

} // namespace
