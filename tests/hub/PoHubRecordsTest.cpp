/*
 * Pins down the memory layout of the 129-byte server record and the 75-byte find request. Tests
 * fill a record through its setters, copy its raw memory with bytesOf and compare it with bytes
 * placed by hand at fixed offsets, so a change in packing, field order or byte order fails. Where
 * leftovers matter, the memory is first filled with junk.
 */
#include "PoHubRecords.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const void* p, size_t n)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return Bytes(b, b + n);
}

// "Mac" in UTF-16LE, zero-filled to 34 bytes (the settings' buffer).
Bytes name(const char16_t* text)
{
    Bytes out(34, 0);
    for (size_t i = 0; text[i] && i < 16; ++i) {
        // Low byte first, whatever the host's order: U+00E9 becomes E9 00.
        out[2 * i] = static_cast<uint8_t>(text[i]);
        out[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    return out;
}

// The vector does not grow, so offset plus the number of values must stay within b.
void put(Bytes& b, size_t offset, std::initializer_list<uint8_t> values)
{
    for (uint8_t v : values)
        b[offset++] = v;
}

TEST(HubRecords, ServerRecordByteForByte)
{
    POSERVERINFO_TAG info;
    // Junk in every byte, so the zeros expected between the fields show that PoServerInfo_Clear
    // reached them.
    memset(&info, 0xAA, sizeof info);
    PoServerInfo_Clear(&info);
    PoServerInfo_SetAccount(&info, "alice", "pw");
    Bytes computer = name(u"Mac\u00e9");
    PoServerInfo_SetComputerName(&info, computer.data());
    const uint8_t mac[6] = {0x00, 0x1B, 0x63, 0x84, 0x45, 0xE6};
    PoServerInfo_SetMacAddress(&info, mac);
    info.capabilityFlags = PO_SERVER_CAPABILITY_BASE | PO_SERVER_CAPABILITY_CAPTURE;
    info.osVersion = 10;
    // inet_addr already gives network order, so the bytes lie in memory as 192, 168, 0, 5.
    PoServerInfo_SetAddress(&info, inet_addr("192.168.0.5"));
    PoServerInfo_SetPort(&info, 2500);
    info.serverVersion = 1.0;

    // The fields follow each other without padding: 17 bytes of id, 17 of password and 34 of name
    // put the MAC address at 68. Byte 74 stays zero, and the flags start at the unaligned offset
    // 75.
    Bytes expected(129, 0);
    put(expected, 0, {'a', 'l', 'i', 'c', 'e'});
    put(expected, 17, {'p', 'w'});
    put(expected, 34, {'M', 0, 'a', 0, 'c', 0, 0xE9, 0});
    put(expected, 68, {0x00, 0x1B, 0x63, 0x84, 0x45, 0xE6});
    put(expected, 75, {0x52, 0, 0, 0});             // 0x02 | 0x40 | 0x10, little-endian
    put(expected, 79, {10, 0, 0, 0});               // other OS version
    // One PoServerInfo_SetAddress call fills both address fields, as one PoServerInfo_SetPort call
    // fills both ports.
    put(expected, 83, {192, 168, 0, 5, 192, 168, 0, 5});
    put(expected, 91, {0x09, 0xC4, 0x09, 0xC4});    // port 2500 in network order, twice
    put(expected, 107, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F});  // 1.0 as a little-endian double
    EXPECT_EQ(bytesOf(&info, sizeof info), expected);

    POSERVERINFO_TAG back;
    ASSERT_EQ(PoServerInfo_Read(expected.data(), 129, &back), 0);
    EXPECT_EQ(bytesOf(&back, sizeof back), expected);
    // One byte less than a full record is refused.
    EXPECT_EQ(PoServerInfo_Read(expected.data(), 128, &back), -1);
}

TEST(HubRecords, AccountTextsKeepAtMost16BytesAndEndWithZero)
{
    struct Case {
        const char* id;
        const char* pw;
        int idLength;
        int pwLength;
    };
    const Case cases[] = {
        {"0123456789abcdef", "FEDCBA9876543210", 16, 16},
        {"0123456789abcdefX", "pw", 16, 2},  // a 17-byte id from the settings
        {"", "", 0, 0},
        {nullptr, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        POSERVERINFO_TAG info;
        PoServerInfo_Clear(&info);
        // Done after the clear, so the zeros checked below must come from PoServerInfo_SetAccount
        // itself; for an empty id it has to overwrite all 17 bytes.
        memset(info.userId, 'z', sizeof info.userId);  // whatever an earlier, longer text left
        PoServerInfo_SetAccount(&info, c.id, c.pw);
        Bytes b = bytesOf(&info, 34);
        EXPECT_EQ(PoHubRecord_TextLength(info.userId), c.idLength);
        EXPECT_EQ(PoHubRecord_TextLength(info.userPw), c.pwLength);
        // The id takes bytes 0 to 16 and the password 17 to 33. For "pw" the second loop checks
        // bytes 19 to 33.
        for (int i = c.idLength; i < 17; ++i)
            EXPECT_EQ(b[static_cast<size_t>(i)], 0) << i;
        for (int i = 17 + c.pwLength; i < 34; ++i)
            EXPECT_EQ(b[static_cast<size_t>(i)], 0) << i;
        // A null id leaves nothing to compare, and memcmp must not be given a null pointer even
        // for length 0.
        if (c.id) {
            EXPECT_EQ(0, memcmp(b.data(), c.id, static_cast<size_t>(c.idLength)));
        }
        // The account is a view of the record's first 34 bytes at the same address, not a copy.
        const POUSERINFO_TAG* account = PoServerInfo_Account(&info);
        EXPECT_EQ(static_cast<const void*>(account), static_cast<const void*>(&info));
        EXPECT_EQ(bytesOf(account, sizeof *account), b);
    }
}

TEST(HubRecords, SixteenUnitNameFillsItsFieldAndTheReservedWordStaysZero)
{
    POSERVERINFO_TAG info;
    PoServerInfo_Clear(&info);
    Bytes full = name(u"ABCDEFGHIJKLMNOP");
    PoServerInfo_SetComputerName(&info, full.data());
    Bytes b = bytesOf(&info, sizeof info);
    // Sixteen units take 32 bytes, 34 to 65, so the name has no terminator within them; the two
    // zero bytes after it end the text.
    EXPECT_EQ(Bytes(b.begin() + 34, b.begin() + 66), Bytes(full.begin(), full.begin() + 32));
    EXPECT_EQ(b[66], 0);
    EXPECT_EQ(b[67], 0);
    // No Ethernet address: its bytes stay zero.
    PoServerInfo_SetMacAddress(&info, nullptr);
    // b is a snapshot, so it has to be taken again after the setter.
    b = bytesOf(&info, sizeof info);
    for (int i = 68; i < 74; ++i)
        EXPECT_EQ(b[static_cast<size_t>(i)], 0);
}

TEST(HubRecords, FindRequestByteForByte)
{
    POSERVERINFO_TAG info;
    PoServerInfo_Clear(&info);
    PoServerInfo_SetAccount(&info, "bob", "secret");
    // A different name in the record shows that the request takes its name from the argument.
    Bytes old = name(u"Old");
    PoServerInfo_SetComputerName(&info, old.data());
    const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    PoServerInfo_SetMacAddress(&info, mac);
    // The port lies beyond byte 75 of the server record, so it must leave no trace in the request.
    PoServerInfo_SetPort(&info, 2500);

    POSERVERFINDINFO_TAG find;
    // PoServerFindInfo_Init gets no cleared memory, so it has to write all 75 bytes itself, byte
    // 74 included.
    memset(&find, 0xAA, sizeof find);
    Bytes proposed = name(u"New");
    PoServerFindInfo_Init(&find, &info, proposed.data());
    Bytes expected(75, 0);
    put(expected, 0, {'b', 'o', 'b'});
    put(expected, 17, {'s', 'e', 'c', 'r', 'e', 't'});
    put(expected, 34, {'N', 0, 'e', 0, 'w', 0});
    put(expected, 68, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(bytesOf(&find, sizeof find), expected);
    // The same layout as the first 75 bytes of the server record.
    PoServerInfo_SetComputerName(&info, proposed.data());
    EXPECT_EQ(bytesOf(&info, 75), expected);
}

TEST(HubRecords, RecordsFromTheNetworkEndTheirTexts)
{
    // No zero anywhere, so neither text ends by itself. PoServerInfo_Read has to put a zero at
    // index 16, which leaves 16 characters.
    Bytes wire(129, 'x');
    POSERVERINFO_TAG info;
    ASSERT_EQ(PoServerInfo_Read(wire.data(), 129, &info), 0);
    EXPECT_EQ(info.userId[16], 0);
    EXPECT_EQ(info.userPw[16], 0);
    EXPECT_EQ(PoHubRecord_TextLength(info.userId), 16);
    // A null buffer is refused even with the right length.
    EXPECT_EQ(PoServerInfo_Read(nullptr, 129, &info), -1);
}

} // namespace
