/*
 * Pins the numeric value of network command codes and the text returned for them. One test runs
 * through the whole 16-bit range against a table of named codes, so both a missing name and an
 * unexpected one fail. The other ties enumerators to their numbers and texts, including some that
 * have no text of their own.
 */
#include "PoNetCommand.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Every code with a text in the name table.
const std::map<int, std::string> kNamed = {
    {0x0001, "AUTH"}, {0x0002, "AUTH_REPLY"}, {0x0004, "KEY_CHAR"},
    {0x0200, "STREAMING_START"}, {0x0201, "STREAMING_START_REPLY"}, {0x0202, "STREAMING_CONTROL"},
    {0x0203, "STREAMING_STOP"}, {0x0204, "STREAMING_END"}, {0x0205, "STREAMING_PAUSE"},
    {0x0206, "STREAMING_RESUME"}, {0x0207, "STREAMING_TIMEOUT"}, {0x0208, "STREAMING_ERROR"},
    {0x0300, "SESSIONLOGOUT"}, {0x0301, "SESSIONLOGOUT_CONFIRM"},
    {0x0400, "DIR"}, {0x0401, "DIR_REPLY"}, {0x0402, "ROOTLIST"}, {0x0403, "ROOTLIST_REPLY"},
    {0x0404, "DIR_MUSIC"}, {0x0405, "DIR_MUSIC_REPLY"}, {0x0406, "MONITOR_CHANGE_REPLY"},
    {0x0409, "DEVICES"}, {0x040A, "DEVICES_REPLY"},
    {0x1900, "SESSION"}, {0x1901, "SESSION_REPLY"}, {0x1902, "BROADCAST"}, {0x1903, "BROADCAST_REPLY"},
    {0x2000, "HOLEPUNCHING_PING"}, {0x2001, "HOLEPUNCHING_PONG"}, {0x2002, "HOLEPUNCHING_PING_REQUEST"},
    {0x2003, "SERVER_ALIVE"}, {0x2004, "SERVER_ALIVE_ACK"}, {0x2005, "SERVER_REGISTER"},
    {0x2006, "SERVER_REGISTER_ACK"}, {0x2007, "SERVER_REQUEST"}, {0x2008, "SERVER_REQUEST_ACK"},
    {0x2009, "SERVER_LIST"}, {0x200A, "SERVER_LIST_ACK"}, {0x200B, "SERVER_FIND"},
    {0x200C, "SERVER_FIND_ACK"}, {0x200D, "SERVER_DELETE"}, {0x200E, "SERVER_DELETE_ACK"},
    {0x200F, "USER_LOGIN"}, {0x2010, "USER_LOGIN_ACK"}, {0x2011, "USER_REGISTER"},
    {0x2012, "USER_REGISTER_ACK"},
    {0xFF01, "MOUSE_MOVE"}, {0xFF02, "MOUSE_L_DOWN"}, {0xFF03, "MOUSE_L_UP"}, {0xFF04, "MOUSE_R_DOWN"},
    {0xFF05, "MOUSE_R_UP"}, {0xFF06, "MOUSE_WHEEL"}, {0xFF07, "MOUSE_DBLCLICK"}, {0xFF08, "INPUTFOCUS"},
    {0xFF0A, "VIDEO_FRAME"}, {0xFF0B, "AUDIO_FRAME"}, {0xFF0C, "FORCE_VIDEO_KEY_FRAME"},
    {0xFF0D, "SCREEN_COORDINATE"}, {0xFF0F, "SCREEN_MODE_CHANGE"}, {0xFF10, "SCREEN_SIZE_CHANGE"},
    {0xFF11, "MONITOR_CHANGE"}, {0xFF14, "AUDIO_CONFIG"}, {0xFF15, "AUDIO_CONFIG_REPLY"},
    {0xFF16, "AUDIO_CONFIG_CHANGED"},
};

TEST(PoNetCommand, EveryCodeHasItsTableText)
{
    // All 16-bit codes and a few outside: named ones give their text, the rest "UKNOWN".
    for (int code = -1; code <= 0x10000; ++code) {
        // The named codes have gaps: 0x0406 and 0x0409 have a text, 0x0407 and 0x0408 do not. A
        // code absent from the map must give the fallback, which is compared exactly as spelled
        // here.
        auto it = kNamed.find(code);
        const char* expected = it == kNamed.end() ? "UKNOWN" : it->second.c_str();
        ASSERT_STREQ(PoNet_GetProtocolStr(code), expected) << "code 0x" << std::hex << code;
    }
}

// An enumerator's name and its text can differ, as DIR_REQUEST gives "DIR", so each case states
// the two separately.
TEST(PoNetCommand, EnumeratorsCarryTheWireCodes)
{
    struct Case {
        PO_NET_COMMAND command;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {AUTH, 1, "AUTH"},
        {RESET_NETWORK, 3, "UKNOWN"},
        {KEY_UP, 5, "UKNOWN"},
        {KEY_DOWN, 6, "UKNOWN"},
        {STREAMING_START_REPLY, 0x0201, "STREAMING_START_REPLY"},
        {DIR_REQUEST, 0x0400, "DIR"},
        {DIR_LIST, 0x0407, "UKNOWN"},
        {DIR_LIST_REPLY, 0x0408, "UKNOWN"},
        {FILE_REMOVE, 0x040B, "UKNOWN"},
        {SUBTITLE, 0x040D, "UKNOWN"},
        {CAPTURE_CURSOR, 0x040E, "UKNOWN"},
        {SESSION, 0x1900, "SESSION"},
        {USER_REGISTER_ACK, 0x2012, "USER_REGISTER_ACK"},
        {SCREEN_COORDINATE_POINTER, 0xFF0E, "UKNOWN"},
        {RESOLUTION_CHANGE, 0xFF12, "UKNOWN"},
        {AUDIO_CONFIG_CHANGED, 0xFF16, "AUDIO_CONFIG_CHANGED"},
    };
    for (const Case& c : cases) {
        // The codes from 0xFF00 up need an unsigned underlying type. In a signed 16-bit one,
        // 0xFF16 would widen to -234 instead of 65302 and the comparison would fail.
        EXPECT_EQ(static_cast<int>(c.command), c.code);
        EXPECT_STREQ(PoNet_GetProtocolStr(c.command), c.text);
    }
    // Keeps the type at two bytes, so a change of the underlying type stops the build instead of
    // altering the size of whatever stores a command.
    static_assert(sizeof(PO_NET_COMMAND) == 2);
}

} // namespace
