/*
 * Checks how the monitor table is filled, how resolutions are switched and how changed monitors
 * are put back. One fixture runs the code against a real Xvfb server, the other against a fake
 * display service that records its switches and can drop a display. In both, a refresh fills the
 * table and the saved sizes, a caller switches a monitor and marks its entry as changed, and the
 * restore step uses the mark and the saved sizes to undo it. The refresh therefore has to come
 * before the switch. The table is compared with bytes assembled by hand, because its memory layout
 * is also its wire layout.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DisplayPosts.h"
#include "PoCaptureSource_Mac.h"
#include "support/FakeDisplay.h"
#include "support/Xvfb.h"

namespace {

// Writes the low byte first by shifting, so the expected bytes do not depend on the byte order of
// the host.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
void putFloat(std::vector<uint8_t>& b, size_t at, float f)
{
    // Copies the bits of the float; reading it through a cast pointer would break the aliasing
    // rules.
    uint32_t v;
    memcpy(&v, &f, 4);
    put32(b, at, v);
}

// Builds one expected entry byte by byte from the wire layout.
void expectEntry(std::vector<uint8_t>& b, int index, int x, int y, int w, int h, std::vector<uint32_t> modes,
                 const std::string& name)
{
    // An entry is 340 bytes: 20 bytes of flags and geometry, 64 modes of 4 bytes up to offset 276,
    // then 32 name units of 2 bytes. Slots not written here stay zero, as the caller's buffer
    // starts out zeroed.
    size_t e = static_cast<size_t>(index) * 340;
    put16(b, e + 0, 1);
    put16(b, e + 2, 0);
    putFloat(b, e + 4, static_cast<float>(x));
    putFloat(b, e + 8, static_cast<float>(y));
    putFloat(b, e + 12, static_cast<float>(w));
    putFloat(b, e + 16, static_cast<float>(h));
    for (size_t i = 0; i < modes.size(); i++)
        put32(b, e + 20 + 4 * i, modes[i]);
    for (size_t i = 0; i < name.size(); i++)
        put16(b, e + 276 + 2 * i, static_cast<uint8_t>(name[i]));
}

class MonitorTableXvfb : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_x.Start(1920, 1080));
        Display_SetServerName(m_x.Name().c_str());
    }
    void TearDown() override
    {
        // Runs before m_x is destroyed, so the display code no longer names this server once it
        // goes.
        Display_SetServerName(nullptr);
    }
    XvfbServer m_x;
};

TEST_F(MonitorTableXvfb, TwoMonitorEntriesByteForByteAndStaleEntriesZero)
{
    ASSERT_TRUE(m_x.AddMode(1280, 720));
    // LEFT is tied to the output "screen" and so lists that output's modes. RIGHT has no output,
    // and its mode list is expected to be empty.
    ASSERT_TRUE(m_x.SetMonitor("LEFT", 0, 0, 1000, 1080, "screen"));
    ASSERT_TRUE(m_x.SetMonitor("RIGHT", 1000, 0, 920, 1080));

    PO_MONITOR_ENTRY table[PO_MAX_MONITORS];
    // Left over from an earlier refresh with more displays.
    memset(table, 0xA5, sizeof table);
    // Makes all eight entries look in use, so the six that the refresh does not fill must be
    // cleared by it. The changed field is set to 0 because the expected bytes hold zero there.
    for (PO_MONITOR_ENTRY& e : table) {
        e.valid = 1;
        e.changed = 0;
    }
    int savedW[8] = {}, savedH[8] = {};
    ASSERT_EQ(PoMonitorTable_Refresh(table, savedW, savedH), 2);

    std::vector<uint8_t> expected(PO_MONITOR_TABLE_BYTES, 0);
    // A mode packs the height in the upper and the width in the lower 16 bits: 0x0438 is 1080 and
    // 0x0780 is 1920, then 0x02D0 is 720 and 0x0500 is 1280.
    expectEntry(expected, 0, 0, 0, 1000, 1080, {0x04380780, 0x02D00500}, "LEFT");
    expectEntry(expected, 1, 1000, 0, 920, 1080, {}, "RIGHT");
    std::vector<uint8_t> actual(reinterpret_cast<uint8_t*>(table), reinterpret_cast<uint8_t*>(table) + sizeof table);
    ASSERT_EQ(actual.size(), 2720u);
    // Stops at the first difference and says where it is: byte 616 would be entry 1, offset 276,
    // the start of its name.
    for (size_t i = 0; i < actual.size(); i++)
        ASSERT_EQ(actual[i], expected[i]) << "byte " << i << " (entry " << i / 340 << ", offset " << i % 340 << ")";

    EXPECT_EQ(savedW[0], 1920);   // the output's mode, not the virtual monitor's width
    EXPECT_EQ(savedH[0], 1080);
    EXPECT_EQ(savedW[1], 920);    // no output: its size
}

TEST_F(MonitorTableXvfb, ChangedFieldSurvivesARefreshAndRestoreSwitchesBack)
{
    ASSERT_TRUE(m_x.AddMode(1024, 768));
    // Created before the switch so that it is there when the new size is posted.
    DisplayPosts posts;
    PO_MONITOR_ENTRY table[PO_MAX_MONITORS] = {};
    int savedW[8] = {}, savedH[8] = {};
    ASSERT_EQ(PoMonitorTable_Refresh(table, savedW, savedH), 1);
    // What the 1024 x 768 start option does.
    setResolution(0, 1024, 768);
    // setResolution gets only an index and a size and never sees the table, so the caller has to
    // set the mark itself.
    table[0].changed = 1;
    EXPECT_TRUE(posts.WaitFor(DisplayPosts::Pack(1024, 768)));
    int w[8], h[8];
    ASSERT_EQ(getCurrentResolution(w, h), 0);
    EXPECT_EQ(w[0], 1024);

    // Switches back to the 1920 x 1080 saved before the change and clears the mark.
    PoMonitorTable_RestoreChanged(table, 1, savedW, savedH);
    EXPECT_EQ(table[0].changed, 0);
    ASSERT_EQ(getCurrentResolution(w, h), 0);
    EXPECT_EQ(w[0], 1920);
    EXPECT_EQ(h[0], 1080);
    EXPECT_TRUE(posts.WaitFor(DisplayPosts::Pack(1920, 1080)));
}

class MonitorServicesFake : public ::testing::Test {
protected:
    void SetUp() override { Display_SetOverride(&m_fake); }
    // The fake is a member of the fixture, so the override must be removed before it is destroyed.
    void TearDown() override { Display_SetOverride(nullptr); }
    FakeDisplayService m_fake;
};

TEST_F(MonitorServicesFake, NamesAreCutTo32UnitsAndModesTo64Distinct)
{
    std::vector<DisplayMode> many;
    // The widths run from 640 to 1272 in steps of 8. Only the first 64 distinct sizes fit, up to
    // 1144; if duplicates counted, the slots would be full after 32 sizes.
    for (int i = 0; i < 80; i++) {
        many.push_back({640 + 8 * i, 480});
        many.push_back({640 + 8 * i, 480});   // listed twice, as outputs do
    }
    m_fake.AddDisplay(7, 0, 0, 1440, 900, "A product name of more than thirty-two characters", many);
    m_fake.AddDisplay(9, 1440, 0, 800, 600, "\xC3\x89\xF0\x9F\x96\xA5", {{800, 600}});   // "É" and a non-BMP character
    m_fake.AddDisplay(11, 0, 900, 800, 600, "", {});

    _PO_MONITOR_INFO info[8] = {};
    uint32_t modes[8 * 64];
    // A non-zero fill tells slots that were cleared from slots that were never written.
    memset(modes, 0xFF, sizeof modes);
    uint32_t ids[8] = {};
    ASSERT_EQ(getMonitorInfo(info, modes, ids), 3);
    EXPECT_EQ(ids[0], 7u);
    EXPECT_EQ(ids[2], 11u);
    EXPECT_EQ(info[1].x, 1440);
    // The cut name fills all 32 units and leaves no room for a terminator, so the length has to be
    // given.
    std::u16string first(reinterpret_cast<char16_t*>(info[0].name), 32);
    EXPECT_EQ(first, u"A product name of more than thir");
    EXPECT_EQ(info[1].name[0], 0x00C9);
    // The character outside the BMP takes two units, a surrogate pair, so a name can use more
    // units than it has characters.
    EXPECT_EQ(info[1].name[1], 0xD83D);
    EXPECT_EQ(info[1].name[2], 0xDDA5);
    EXPECT_EQ(info[1].name[3], 0);
    for (uint16_t u : info[2].name)
        EXPECT_EQ(u, 0);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(modes[i], (480u << 16) | static_cast<uint32_t>(640 + 8 * i)) << i;
    // Each display owns a block of 64 modes, so the second one starts at 64, and the unused rest
    // of a block is zero.
    EXPECT_EQ(modes[64], (600u << 16) | 800u);
    EXPECT_EQ(modes[65], 0u);
    for (int i = 128; i < 192; i++)
        EXPECT_EQ(modes[i], 0u);
    // Records past the count and the mode blocks past it are not touched.
    EXPECT_EQ(modes[3 * 64], 0xFFFFFFFFu);
    EXPECT_EQ(screenNameForDisplay(9), "\xC3\x89\xF0\x9F\x96\xA5");
    EXPECT_EQ(screenNameForDisplay(1234), "");
}

TEST_F(MonitorServicesFake, SetResolutionSwitchesOnlyOfferedSizesAndPostsThem)
{
    m_fake.AddDisplay(1, 0, 0, 1440, 900, "one", {{1440, 900}, {1024, 768}});
    m_fake.AddDisplay(2, 1440, 0, 1280, 1024, "two", {{1280, 1024}, {800, 600}});
    DisplayPosts posts;
    // The first argument is a zero-based position, not a display id: index 1 is the display with
    // id 2. The result is 1 for refused and accepted calls alike, so the recorded switches and
    // posts are what tell them apart.
    EXPECT_EQ(setResolution(1, 1024, 768), 1);      // not offered by display 1
    EXPECT_EQ(setResolution(2, 800, 600), 1);       // no such display
    EXPECT_EQ(setResolution(-1, 800, 600), 1);
    EXPECT_TRUE(m_fake.Switches().empty());
    EXPECT_EQ(setResolution(1, 800, 600), 1);
    ASSERT_EQ(m_fake.Switches().size(), 1u);
    EXPECT_EQ(m_fake.Switches()[0].id, 2u);
    // 0x0258 is 600 and 0x0320 is 800, packed like a mode with the height on top.
    EXPECT_TRUE(posts.WaitFor(0x02580320));
    EXPECT_EQ(posts.Params().size(), 1u);
    EXPECT_EQ(getCurrentResolution(nullptr, nullptr), -1);
}

TEST_F(MonitorServicesFake, ControllerRestoresEveryMonitorItChanged)
{
    m_fake.AddDisplay(1, 0, 0, 1440, 900, "one", {{1440, 900}, {1024, 768}});
    m_fake.AddDisplay(2, 1440, 0, 1280, 1024, "two", {{1280, 1024}, {1024, 768}});
    m_fake.AddDisplay(3, 2720, 0, 800, 600, "three", {{800, 600}, {640, 480}});
    PO_MONITOR_ENTRY table[8] = {};
    int savedW[8] = {}, savedH[8] = {};
    ASSERT_EQ(PoMonitorTable_Refresh(table, savedW, savedH), 3);
    setResolution(0, 1024, 768);
    table[0].changed = 1;
    setResolution(1, 1024, 768);
    table[1].changed = 1;
    // A monitor someone else switched is not the server's to switch back.
    setResolution(2, 640, 480);
    // Entry 2 was switched but not marked, so it is passed over and keeps 640 x 480.
    PoMonitorTable_RestoreChanged(table, 3, savedW, savedH);
    EXPECT_EQ(m_fake.Current(1).width, 1440);
    EXPECT_EQ(m_fake.Current(2).width, 1280);
    EXPECT_EQ(m_fake.Current(2).height, 1024);
    EXPECT_EQ(m_fake.Current(3).width, 640);
    EXPECT_EQ(table[0].changed, 0);
    EXPECT_EQ(table[1].changed, 0);

    // A refresh after a display left zeroes its entry.
    m_fake.RemoveDisplay(3);
    ASSERT_EQ(PoMonitorTable_Refresh(table, savedW, savedH), 2);
    PO_MONITOR_ENTRY zero{};
    EXPECT_EQ(memcmp(&table[2], &zero, sizeof zero), 0);
}

} // namespace
