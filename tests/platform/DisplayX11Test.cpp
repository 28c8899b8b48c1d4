/*
 * Checks the X11 display service against a real Xvfb server, started anew for each fixture test.
 * The fixture gives the server's name to the service, and the tests then change monitors, modes
 * and screen contents through the server object, as another client would. The service has to show
 * the new state in its lists, bounds and grabbed pixels. Pixel tests draw a pattern computed from
 * the position, so the expected value follows from the screen coordinates. The EDID test at the
 * end needs no server and works on bytes built by hand.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Display.h"
#include "DisplayEdid.h"
#include "support/Xvfb.h"

namespace {

class DisplayX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The server has to run before its name is handed over, since the service connects by that
        // name.
        ASSERT_TRUE(m_x.Start(1920, 1080));
        Display_SetServerName(m_x.Name().c_str());
    }
    void TearDown() override
    {
        // Undone in reverse order: the name is withdrawn while the server still runs, so it does
        // not point to a stopped one.
        Display_SetServerName(nullptr);
        m_x.Stop();
    }

    std::vector<DisplayInfo> displays()
    {
        DisplayInfo info[8];
        DisplayService* d = Display_Get();
        // Without a connection the list is empty, so a test fails on its size check and not on a
        // null pointer.
        if (!d)
            return {};
        int n = d->ListDisplays(info, 8);
        return std::vector<DisplayInfo>(info, info + n);
    }

    std::vector<DisplayMode> modes(uint32_t id)
    {
        DisplayMode m[64];
        int n = Display_Get()->ListModes(id, m, 64);
        // An unknown display and one without modes both come out empty here. Tests that must tell
        // them apart call ListModes directly.
        if (n < 0)
            return {};
        return std::vector<DisplayMode>(m, m + n);
    }

    // Each pixel is computed from its own position, and the picture is drawn at the origin, so
    // buffer and screen coordinates agree.
    void drawPattern(int width, int height)
    {
        std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                pixels[static_cast<size_t>(y) * width + x] = XvfbPatternPixel(x, y);
        ASSERT_TRUE(m_x.Draw(0, 0, width, height, pixels.data()));
    }

    XvfbServer m_x;
};

// The stride counts pixels, not bytes. The mask drops the fourth byte, which carries no colour.
uint32_t pixelAt(const std::vector<uint32_t>& buf, int stride, int x, int y)
{
    return buf[static_cast<size_t>(y) * stride + x] & 0xFFFFFF;
}

TEST_F(DisplayX11Test, OneScreenIsOneDisplayNamedAfterItsOutput)
{
    std::vector<DisplayInfo> d = displays();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].x, 0);
    EXPECT_EQ(d[0].y, 0);
    EXPECT_EQ(d[0].width, 1920);
    EXPECT_EQ(d[0].height, 1080);
    EXPECT_EQ(d[0].name, "screen");
    std::vector<DisplayMode> m = modes(d[0].id);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].width, 1920);
    EXPECT_EQ(m[0].height, 1080);
    DisplayMode cur;
    ASSERT_EQ(Display_Get()->GetCurrentMode(d[0].id, &cur), 0);
    EXPECT_EQ(cur.width, 1920);
    EXPECT_EQ(cur.height, 1080);
}

TEST_F(DisplayX11Test, VirtualMonitorsAreDisplaysInServerOrder)
{
    // LEFT takes over the output "screen", so the display that stood for the whole screen
    // disappears and two remain, not three. RIGHT gets no output.
    ASSERT_TRUE(m_x.SetMonitor("LEFT", 0, 0, 960, 1080, "screen"));
    ASSERT_TRUE(m_x.SetMonitor("RIGHT", 960, 0, 960, 1080));
    std::vector<DisplayInfo> d = displays();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].name, "LEFT");
    EXPECT_EQ(d[0].x, 0);
    EXPECT_EQ(d[0].width, 960);
    EXPECT_EQ(d[1].name, "RIGHT");
    EXPECT_EQ(d[1].x, 960);
    EXPECT_EQ(d[1].height, 1080);
    // The monitor on the output has its modes; one without output has none
    // and cannot switch, and its current mode is its size.
    EXPECT_EQ(modes(d[0].id).size(), 1u);
    // No room for modes, so only the return value counts: 0 means a known display without modes,
    // while -1 would mean an unknown one.
    EXPECT_EQ(Display_Get()->ListModes(d[1].id, nullptr, 0), 0);
    DisplayMode cur;
    ASSERT_EQ(Display_Get()->GetCurrentMode(d[1].id, &cur), 0);
    EXPECT_EQ(cur.width, 960);
    // Even its present size is refused, since there is no output to switch.
    EXPECT_EQ(Display_Get()->SetMode(d[1].id, 960, 1080), -1);

    // A monitor that goes away is an unknown display from then on.
    uint32_t gone = d[1].id;
    ASSERT_TRUE(m_x.DeleteMonitor("RIGHT"));
    EXPECT_EQ(Display_Get()->ListModes(gone, nullptr, 0), -1);
    EXPECT_EQ(Display_Get()->GetCurrentMode(gone, &cur), -1);
    EXPECT_EQ(Display_Get()->SetMode(gone, 960, 1080), -1);
    EXPECT_EQ(displays().size(), 1u);
}

TEST_F(DisplayX11Test, ModesListSwitchAndSwitchBack)
{
    ASSERT_TRUE(m_x.AddMode(1280, 720));
    ASSERT_TRUE(m_x.AddMode(1024, 768));
    // at throws on an empty list, which GoogleTest reports as a failure; a plain index would read
    // past the end.
    uint32_t id = displays().at(0).id;
    std::vector<DisplayMode> m = modes(id);
    // The two added modes and the one the server started with.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].width, 1920);
    EXPECT_EQ(m[1].width, 1280);
    EXPECT_EQ(m[2].height, 768);

    // 800 x 600 was not added, so it must be refused, not replaced by a near size.
    EXPECT_EQ(Display_Get()->SetMode(id, 800, 600), -1);
    ASSERT_EQ(Display_Get()->SetMode(id, 1024, 768), 0);
    DisplayMode cur;
    ASSERT_EQ(Display_Get()->GetCurrentMode(id, &cur), 0);
    EXPECT_EQ(cur.width, 1024);
    EXPECT_EQ(cur.height, 768);
    // The list has to agree with the mode query after the switch.
    std::vector<DisplayInfo> d = displays();
    EXPECT_EQ(d.at(0).width, 1024);
    EXPECT_EQ(d.at(0).height, 768);

    // Another connection sees the new screen size too.
    auto other = Display_OpenX11(m_x.Name().c_str(), true);
    ASSERT_TRUE(other);
    DisplayInfo info;
    ASSERT_EQ(other->ListDisplays(&info, 1), 1);
    EXPECT_EQ(info.width, 1024);

    ASSERT_EQ(Display_Get()->SetMode(id, 1920, 1080), 0);
    ASSERT_EQ(Display_Get()->GetCurrentMode(id, &cur), 0);
    EXPECT_EQ(cur.width, 1920);
    EXPECT_EQ(cur.height, 1080);
}

TEST_F(DisplayX11Test, GrabDeliversBgrxPixelsAndBlackOutsideTheScreen)
{
    drawPattern(1920, 1080);
    // The same checks run with shared memory and with plain image requests, since both ways must
    // give the same picture.
    for (bool shm : {true, false}) {
        SCOPED_TRACE(shm ? "XShm" : "XGetImage");
        auto d = Display_OpenX11(m_x.Name().c_str(), shm);
        ASSERT_TRUE(d);
        const int w = 300, h = 200;
        // The filler reads as 0xADBEEF after masking, so a pixel left unwritten is not mistaken
        // for black.
        std::vector<uint32_t> buf(w * h, 0xDEADBEEF);
        // Buffer position (x, y) shows screen position (100 + x, 50 + y).
        ASSERT_EQ(d->Grab(100, 50, w, h, reinterpret_cast<uint8_t*>(buf.data()), w), 0);
        for (int y = 0; y < h; y += 7)
            for (int x = 0; x < w; x += 5)
                ASSERT_EQ(pixelAt(buf, w, x, y), XvfbPatternPixel(100 + x, 50 + y)) << x << "," << y;

        // Partly off the screen on two sides, into a wider destination.
        const int stride = 400;
        std::vector<uint32_t> wide(stride * h, 0xDEADBEEF);
        // The screen ends at column 1920, so columns 0 to 119 hold picture and 120 to 299 are
        // black. Rows 0 to 19 lie above the screen; row 20 is screen row 0 and row 199 is screen
        // row 179.
        ASSERT_EQ(d->Grab(1800, -20, w, h, reinterpret_cast<uint8_t*>(wide.data()), stride), 0);
        EXPECT_EQ(pixelAt(wide, stride, 0, 0), 0u);            // above the screen
        EXPECT_EQ(pixelAt(wide, stride, 0, 20), XvfbPatternPixel(1800, 0));
        EXPECT_EQ(pixelAt(wide, stride, 119, 199), XvfbPatternPixel(1919, 179));
        EXPECT_EQ(pixelAt(wide, stride, 120, 100), 0u);        // right of the screen
        EXPECT_EQ(wide[static_cast<size_t>(50) * stride + 350], 0xDEADBEEFu); // beyond the width: untouched

        // Wholly off the screen: all black, still a picture.
        std::fill(buf.begin(), buf.end(), 0xDEADBEEF);
        ASSERT_EQ(d->Grab(5000, 5000, w, h, reinterpret_cast<uint8_t*>(buf.data()), w), 0);
        EXPECT_EQ(pixelAt(buf, w, 10, 10), 0u);
        // Nonsense sizes fail without touching anything.
        EXPECT_EQ(d->Grab(0, 0, 0, 10, reinterpret_cast<uint8_t*>(buf.data()), w), -1);
        // A stride of 5 is shorter than the width of 10, so rows would overwrite each other.
        EXPECT_EQ(d->Grab(0, 0, 10, 10, reinterpret_cast<uint8_t*>(buf.data()), 5), -1);
    }
}

// Pictures shared with the server get the same pixels as ordinary memory,
// also at an offset, off the screen, freed and made anew at the same place,
// and freed by another thread.
TEST_F(DisplayX11Test, SharedPicturesGetTheSamePixels)
{
    drawPattern(1920, 1080);
    const int w = 1920, h = 1080;
    // Four bytes per pixel: 1920 * 1080 * 4 = 8294400.
    const size_t bytes = static_cast<size_t>(w) * h * 4;
    for (bool shm : {true, false}) {
        SCOPED_TRACE(shm ? "XShm" : "XGetImage");
        auto d = Display_OpenX11(m_x.Name().c_str(), shm);
        ASSERT_TRUE(d);
        std::vector<uint32_t> plain(static_cast<size_t>(w) * h);
        // The grab into ordinary memory is the reference for the shared pictures below.
        ASSERT_EQ(d->Grab(0, 0, w, h, reinterpret_cast<uint8_t*>(plain.data()), w), 0);
        // Several rounds, so that a picture is also allocated after an earlier one was freed and a
        // leftover of the old one would show.
        for (int round = 0; round < 4; round++) {
            uint8_t* picture = Display_AllocPicture(bytes);
            ASSERT_NE(picture, nullptr);
            auto* px = reinterpret_cast<uint32_t*>(picture);
            std::fill(px, px + static_cast<size_t>(w) * h, 0xDEADBEEF);
            ASSERT_EQ(d->Grab(0, 0, w, h, picture, w), 0);
            // 997 has no factor in common with the width of 1920, so the samples move through
            // different columns. About 2080 of the 2073600 pixels are compared.
            for (size_t i = 0; i < plain.size(); i += 997)
                ASSERT_EQ(px[i] & 0xFFFFFF, plain[i] & 0xFFFFFF) << "round " << round << " pixel " << i;

            // Rows 100.. of the picture from the screen's rows 500..
            std::fill(px, px + static_cast<size_t>(w) * h, 0xDEADBEEF);
            // The target starts 100 * 1920 * 4 = 768000 bytes into the picture. The 200 rows fill
            // rows 100 to 299, so rows 99 and 300 must keep the filler.
            ASSERT_EQ(d->Grab(0, 500, w, 200, picture + static_cast<size_t>(100) * w * 4, w), 0);
            EXPECT_EQ(px[static_cast<size_t>(99) * w], 0xDEADBEEFu);
            EXPECT_EQ(pixelAt(std::vector<uint32_t>(px, px + static_cast<size_t>(w) * h), w, 7, 100),
                      XvfbPatternPixel(7, 500));
            EXPECT_EQ(px[static_cast<size_t>(300) * w], 0xDEADBEEFu);

            // Partly below the screen: black there.
            ASSERT_EQ(d->Grab(0, 1000, w, 200, picture, w), 0);
            // The grab began at screen row 1000 of 1080, so rows 0 to 79 hold picture. Row 150
            // would be screen row 1150 and is black.
            EXPECT_EQ(px[5] & 0xFFFFFF, XvfbPatternPixel(5, 1000));
            EXPECT_EQ(px[static_cast<size_t>(150) * w + 5] & 0xFFFFFF, 0u);

            if (round % 2) {
                // Rounds 1 and 3 free the picture on a thread that did not allocate it. The join
                // follows at once, so the picture is gone before the next round allocates.
                std::thread([picture] { EXPECT_TRUE(Display_FreePicture(picture)); }).join();
            } else {
                EXPECT_TRUE(Display_FreePicture(picture));
            }
        }
    }
    std::vector<uint8_t> ordinary(64);
    // False tells the caller that the memory did not come from Display_AllocPicture; here it still
    // belongs to the vector.
    EXPECT_FALSE(Display_FreePicture(ordinary.data()));
    EXPECT_FALSE(Display_FreePicture(nullptr));
    EXPECT_EQ(Display_AllocPicture(0), nullptr);
}

TEST_F(DisplayX11Test, GrabFollowsAScreenSizeChangedElsewhere)
{
    ASSERT_TRUE(m_x.AddMode(1280, 720));
    drawPattern(1920, 1080);
    DisplayService* d = Display_Get();
    std::vector<uint32_t> buf(1920 * 40);
    // This grab makes the service work with the old screen size first. Without it, the later grab
    // could simply start out with the new size.
    ASSERT_EQ(d->Grab(0, 700, 1920, 4, reinterpret_cast<uint8_t*>(buf.data()), 1920), 0);
    // Changed through the server object and not through d, so the service has to notice by itself.
    ASSERT_TRUE(m_x.SetOutputMode(1280, 720));
    drawPattern(1280, 720);
    std::fill(buf.begin(), buf.end(), 0xDEADBEEF);
    // Asks for the old width and for rows 700 to 739, while the screen now ends at 1280 x 720.
    // Buffer row 19 is the last screen row, 719; row 20 and column 1280 are already outside.
    ASSERT_EQ(d->Grab(0, 700, 1920, 40, reinterpret_cast<uint8_t*>(buf.data()), 1920), 0);
    EXPECT_EQ(pixelAt(buf, 1920, 1279, 19), XvfbPatternPixel(1279, 719));
    EXPECT_EQ(pixelAt(buf, 1920, 1280, 0), 0u);
    EXPECT_EQ(pixelAt(buf, 1920, 0, 20), 0u);
    std::vector<DisplayInfo> info = displays();
    EXPECT_EQ(info.at(0).width, 1280);
}

// The bounds of one display, asked on every frame, agree with the list and
// follow changes made by other clients at once.
TEST_F(DisplayX11Test, BoundsFollowChangesMadeElsewhereAtOnce)
{
    ASSERT_TRUE(m_x.AddMode(1280, 720));
    DisplayService* service = Display_Get();
    const uint32_t screen = displays().at(0).id;
    DisplayInfo b;
    for (int round = 0; round < 6; round++) {
        // Starts with the smaller size, because the server comes up at 1920 x 1080. In this way
        // every round really changes the size.
        const int w = round % 2 ? 1920 : 1280, h = round % 2 ? 1080 : 720;
        ASSERT_TRUE(m_x.SetOutputMode(w, h));
        // Asked straight after the change, with no listing in between that could have refreshed
        // the service.
        ASSERT_EQ(service->GetBounds(screen, &b), 0);
        EXPECT_EQ(b.width, w) << "round " << round;
        EXPECT_EQ(b.height, h) << "round " << round;

        // Splits the screen into halves: with a width of 1280, RIGHT starts at 640 and is 640
        // wide.
        ASSERT_TRUE(m_x.SetMonitor("LEFT", 0, 0, w / 2, h, "screen"));
        ASSERT_TRUE(m_x.SetMonitor("RIGHT", w / 2, 0, w / 2, h));
        std::vector<DisplayInfo> d = displays();
        ASSERT_EQ(d.size(), 2u);
        ASSERT_EQ(service->GetBounds(d[1].id, &b), 0);
        EXPECT_EQ(b.id, d[1].id);
        EXPECT_EQ(b.x, w / 2);
        EXPECT_EQ(b.width, w / 2);
        EXPECT_EQ(b.height, h);
        EXPECT_EQ(service->GetBounds(screen, &b), -1) << "the whole screen is no display while split";
        ASSERT_TRUE(m_x.DeleteMonitor("RIGHT"));
        EXPECT_EQ(service->GetBounds(d[1].id, &b), -1) << "round " << round;
        // Once LEFT gives up the output, the whole screen is a display again, under the same id as
        // before.
        ASSERT_TRUE(m_x.DeleteMonitor("LEFT"));
        ASSERT_EQ(service->GetBounds(screen, &b), 0) << "round " << round;
        EXPECT_EQ(b.width, w);
    }
    EXPECT_EQ(service->GetBounds(0xFFFFFFF0u, &b), -1);
    // The id is valid here, so the missing destination alone causes the refusal.
    EXPECT_EQ(service->GetBounds(screen, nullptr), -1);
}

TEST_F(DisplayX11Test, EachThreadHasItsOwnConnection)
{
    DisplayService* mine = Display_Get();
    DisplayService* theirs = nullptr;
    int count = 0;
    std::thread t([&] {
        theirs = Display_Get();
        DisplayInfo info[8];
        count = theirs ? theirs->ListDisplays(info, 8) : -1;
    });
    // The thread writes theirs and count, so they may be read only after the join. The two
    // pointers are then compared as addresses and not used.
    t.join();
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(count, 1);
}

// An EDID block has 128 bytes, begins with the fixed header below and holds descriptors of 18
// bytes each, among them those at offsets 72 and 90. Byte 3 of a descriptor gives its kind: 0xFF
// for a serial number, 0xFC for the name. Its text starts at byte 5 and ends at 0x0A or after 13
// characters.
TEST(DisplayEdid, ProductNameFromTheNameDescriptor)
{
    uint8_t edid[128] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    // A serial-number descriptor first, then the name.
    const uint8_t serial[18] = {0, 0, 0, 0xFF, 0, '1', '2', '3', 0x0A, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    const uint8_t name[18] = {0, 0, 0, 0xFC, 0, 'D', 'E', 'L', 'L', ' ', 'U', '2', '4', 0x0A, ' ', ' ', ' ', ' '};
    memcpy(edid + 72, serial, 18);
    memcpy(edid + 90, name, 18);
    EXPECT_EQ(DisplayEdid_ProductName(edid, sizeof edid), "DELL U24");
    // One byte short of a block, so nothing is read from it.
    EXPECT_EQ(DisplayEdid_ProductName(edid, 127), "");
    // Damages the header while the name descriptor stays intact, so an empty result can only come
    // from the header check. The byte is restored for the cases that follow.
    edid[1] = 0;
    EXPECT_EQ(DisplayEdid_ProductName(edid, sizeof edid), "");
    edid[1] = 0xFF;
    // Thirteen letters fill the descriptor without an end mark, so reading has to stop at its last
    // byte.
    const uint8_t full[18] = {0, 0, 0, 0xFC, 0, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M'};
    memcpy(edid + 90, full, 18);
    EXPECT_EQ(DisplayEdid_ProductName(edid, sizeof edid), "ABCDEFGHIJKLM");
    // Only the serial number is left, and it must not be taken for a name.
    memset(edid + 90, 0, 18);
    EXPECT_EQ(DisplayEdid_ProductName(edid, sizeof edid), "");
    // 0xE9 becomes two bytes in UTF-8: 0xC0 with its top two bits gives 0xC3, and 0x80 with the
    // lower six gives 0xA9.
    EXPECT_EQ(DisplayEdid_Latin1ToUtf8("Caf\xe9"), "Caf\xc3\xa9");
}

} // namespace
