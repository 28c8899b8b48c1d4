/*
 * Pins down the wire format byte by byte: the field offsets of the packed records, the replies the
 * server builds and the way client payloads are parsed. Replies are built into memory filled with
 * junk where it matters, so that a field the builder forgot to clear shows up. Parsing tests write
 * a payload at fixed offsets and check that nothing beyond the received length is used. The last
 * tests cover the comparison of access codes, the limits on the client's size and the smallest
 * payload each command needs. Numbers in payloads are written in host order, so the expected bytes
 * assume a little-endian machine.
 */
#include "PoProtocol.h"

#include "PoNetCommand.h"
#include "PoUtils.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies the object's raw memory, so a comparison covers its size and any gaps as well as the
// fields.
std::vector<uint8_t> bytesOf(const void* p, size_t n)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

// Copies with memcpy because offsets in a payload need not be aligned. T sets how many bytes are
// written, so callers name it: put<uint16_t> with 'a' writes two bytes where a plain char would
// write one. The buffer must already be large enough.
template <typename T>
void put(std::vector<uint8_t>& buf, size_t offset, T value)
{
    memcpy(buf.data() + offset, &value, sizeof(value));
}

} // namespace

// These offsets are the contract with the client, so moving a field breaks clients even though the
// server still compiles.
TEST(PoProtocolLayout, OffsetsOfTheStreamRecordAndTheStartRequest)
{
    EXPECT_EQ(offsetof(_PO_STREAM, index), 4u);
    EXPECT_EQ(offsetof(_PO_STREAM, bitrate), 16u);
    EXPECT_EQ(offsetof(_PO_STREAM, frameRate), 20u);
    EXPECT_EQ(offsetof(_PO_STREAM, controlType), 24u);
    EXPECT_EQ(offsetof(_PO_STREAM, value), 28u);
    EXPECT_EQ(offsetof(_PO_STREAM, pathLength), 32u);
    // The tuner fields share the four bytes of pathLength at offset 32, so the channel decides how
    // those bytes are read.
    EXPECT_EQ(offsetof(_PO_STREAM, tuner.countryCode), 34u);
    EXPECT_EQ(offsetof(_PO_STREAM, path), 36u);

    EXPECT_EQ(offsetof(PO_STREAMING_START_REQUEST, clientWidth), 12u);
    EXPECT_EQ(offsetof(PO_STREAMING_START_REQUEST, clientHeight), 16u);
    EXPECT_EQ(offsetof(PO_STREAMING_START_REQUEST, screenMode), 20u);
    EXPECT_EQ(offsetof(PO_STREAMING_START_REQUEST, set1024), 24u);
    // The stream record starts at 32 and its fixed part is 36 bytes, which gives the 68 bytes a
    // start request needs at least.
    EXPECT_EQ(offsetof(PO_STREAMING_START_REQUEST, stream), 32u);

    EXPECT_EQ(offsetof(PO_STREAMING_START_REPLY, value), 8u);
    EXPECT_EQ(offsetof(PO_STREAMING_START_REPLY, monitorTable), 20u);

    EXPECT_EQ(offsetof(PO_MEDIA_FRAME_HEADER, pictureWidth), 52u);
    EXPECT_EQ(offsetof(PO_MEDIA_FRAME_HEADER, position), 56u);
    EXPECT_EQ(offsetof(PO_MEDIA_FRAME_HEADER, frameType), 64u);
    EXPECT_EQ(offsetof(PO_MEDIA_FRAME_HEADER, channel), 68u);
    EXPECT_EQ(offsetof(PO_MEDIA_FRAME_HEADER, extraLength), 70u);
    EXPECT_EQ(offsetof(PO_MEDIA_FRAME_HEADER, zero3), 74u);

    EXPECT_EQ(offsetof(PO_SCREEN_COORDINATE_POINTER, pointerX), 20u);
    // The name takes 128 characters and a NUL, which puts index at the odd offset 129. Only a
    // packed record has this layout; with kind at 131 it comes to 133 bytes.
    EXPECT_EQ(offsetof(PO_DEVICE_RECORD, index), 129u);
    EXPECT_EQ(offsetof(PO_DEVICE_RECORD, kind), 131u);
}

TEST(PoProtocolReplies, SessionReplyGoldenBytes)
{
    uint8_t id[32];
    for (int i = 0; i < 32; ++i)
        id[i] = static_cast<uint8_t>(0xA0 + i);
    PO_SESSION_REPLY reply;
    PoProtocol_BuildSessionReply(1.0f, id, &reply);
    // 1.0f is 0x3F800000, sent with the lowest byte first. The 32 id bytes follow directly, so the
    // reply is 36 bytes long.
    std::vector<uint8_t> expected = {0x00, 0x00, 0x80, 0x3F};
    expected.insert(expected.end(), id, id + 32);
    EXPECT_EQ(bytesOf(&reply, sizeof(reply)), expected);

    PoProtocol_BuildSessionReply(1.5f, id, &reply);
    EXPECT_EQ(bytesOf(&reply, 4), (std::vector<uint8_t>{0x00, 0x00, 0xC0, 0x3F}));
}

namespace {

// A record with every field set, as start-up fills it.
POSERVERINFO_TAG sampleRecord()
{
    POSERVERINFO_TAG r;
    // The record starts uninitialised, so it is cleared before the setters fill in their parts.
    PoServerInfo_Clear(&r);
    PoServerInfo_SetAccount(&r, "alice", "hunter22");
    // The name is UTF-16 with the low byte first, in a fixed field of 34 bytes or 17 units; the
    // rest is zero.
    uint8_t name[34] = {'M', 0, 'a', 0, 'c', 0};
    PoServerInfo_SetComputerName(&r, name);
    const uint8_t mac[6] = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x07};
    PoServerInfo_SetMacAddress(&r, mac);
    r.capabilityFlags = 0x42;
    r.osVersion = 10;
    PoServerInfo_SetAddress(&r, htonl(0x0A000005));
    PoServerInfo_SetPort(&r, 2505);
    r.serverVersion = 1.0;
    return r;
}

} // namespace

TEST(PoProtocolReplies, AuthReplyGoldenBytes)
{
    POSERVERINFO_TAG record = sampleRecord();
    PO_AUTH_REPLY reply;
    PoProtocol_BuildAuthReply(1, &record, &reply);
    // Result, capability flags and OS version take four bytes each, followed by the six bytes of
    // the MAC address: 18 in all. Nothing of the account is in the reply.
    EXPECT_EQ(bytesOf(&reply, sizeof(reply)),
              (std::vector<uint8_t>{0x01, 0, 0, 0, 0x42, 0, 0, 0, 0x0A, 0, 0, 0,
                                    0x02, 0x42, 0xAC, 0x11, 0x00, 0x07}));
    record.capabilityFlags |= 0x10;
    record.osVersion = 6;
    PoProtocol_BuildAuthReply(0, &record, &reply);
    // 0x42 with 0x10 added is 0x52. The result is 0 this time, yet flags and version are still
    // filled in.
    EXPECT_EQ(bytesOf(&reply, 12),
              (std::vector<uint8_t>{0, 0, 0, 0, 0x52, 0, 0, 0, 0x06, 0, 0, 0}));
}

TEST(PoProtocolReplies, BroadcastReplyGoldenBytes)
{
    POSERVERINFO_TAG record = sampleRecord();
    // Stale values the reply must not carry.
    memset(reinterpret_cast<uint8_t*>(&record) + 103, 0x77, 4);
    PoServerInfo_SetAddress(&record, htonl(0x0A000001));
    PoServerInfo_SetPort(&record, 2500);

    POSERVERINFO_TAG reply;
    // The address and port passed here replace the ones in the record, in both places where the
    // reply holds them.
    PoProtocol_BuildBroadcastReply(&record, htonl(0x7F000001), 2510, &reply);

    // The reply has the layout of the full server record, 129 bytes, but its password field must
    // stay zero.
    std::vector<uint8_t> expected(129, 0);
    const char* id = "alice";
    memcpy(expected.data(), id, 5);                                       // userId; userPw zero
    expected[34] = 'M';
    expected[36] = 'a';
    expected[38] = 'c';
    const uint8_t mac[6] = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x07};
    memcpy(expected.data() + 68, mac, 6);
    expected[75] = 0x42;                                                  // capabilityFlags
    expected[79] = 10;                                                    // osVersion
    const uint8_t ip[4] = {127, 0, 0, 1};
    memcpy(expected.data() + 83, ip, 4);
    memcpy(expected.data() + 87, ip, 4);
    // The port is sent with the high byte first, unlike the flags and the version, which start
    // with the low byte.
    expected[91] = 0x09;                                                  // 2510 = 0x09CE
    expected[92] = 0xCE;
    expected[93] = 0x09;
    expected[94] = 0xCE;
    const uint8_t one[8] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};                // 1.0 as a double
    memcpy(expected.data() + 107, one, 8);
    EXPECT_EQ(bytesOf(&reply, sizeof(reply)), expected);
    EXPECT_STREQ(record.userPw, "hunter22");                              // the original keeps it
}

TEST(PoProtocolReplies, AudioConfigReplyEndsInFourZeros)
{
    PO_CODEC_AUDIO_CONFIG config{48000, 2, 16, 960, 5, 96000};
    PO_AUDIO_CONFIG_REPLY reply;
    // The junk fill proves that the builder writes the four closing zeros itself.
    memset(&reply, 0xEE, sizeof(reply));
    PoProtocol_BuildAudioConfigReply(&config, &reply);
    // The six settings are sent as 32-bit integers in the order of the config's fields, so index 3
    // is the fourth value, 960.
    int32_t fields[6];
    memcpy(fields, &reply, sizeof(fields));
    EXPECT_EQ(fields[0], 48000);
    EXPECT_EQ(fields[3], 960);
    EXPECT_EQ(fields[5], 96000);
    EXPECT_EQ(bytesOf(reply.zero, 4), (std::vector<uint8_t>(4, 0)));
}

TEST(PoProtocolReplies, FailedStartReplyCarriesOnlyTheChannel)
{
    PO_STREAMING_START_REPLY reply;
    // A failed start must not send leftover memory, so everything after the channel byte has to be
    // cleared by the init call.
    memset(&reply, 0xEE, sizeof(reply));
    PoProtocol_InitStreamingStartReply(5, &reply);
    std::vector<uint8_t> expected(sizeof(reply), 0);
    expected[0] = 5;
    EXPECT_EQ(bytesOf(&reply, sizeof(reply)), expected);
}

TEST(PoProtocolReplies, MediaFrameHeaderOfADesktopKeyFrame)
{
    PO_MEDIA_FRAME_HEADER header;
    memset(&header, 0xEE, sizeof(header));
    // Init sets the channel and clears the rest; frame type and picture size are the caller's to
    // fill in afterwards.
    PoProtocol_InitMediaFrameHeader(PO_CHANNEL_DESKTOP, &header);
    header.frameType = PO_MEDIA_FRAME_VP8_KEY;
    header.pictureWidth = 1280;
    header.pictureHeight = 720;
    auto b = bytesOf(&header, sizeof(header));
    EXPECT_EQ(b[64], 6);
    EXPECT_EQ(b[68], 0);
    EXPECT_EQ(b[69], 1);
    // 1280 is 0x0500, so byte 52 holds 0 and byte 53 holds 5.
    EXPECT_EQ(b[52] | b[53] << 8, 1280);
    for (int i = 36; i < 52; ++i)
        EXPECT_EQ(b[i], 0) << i;
    for (int i = 66; i < 68; ++i)
        EXPECT_EQ(b[i], 0) << i;
    for (int i = 70; i < 106; ++i)
        EXPECT_EQ(b[i], 0) << i;
}

TEST(PoProtocolReplies, DevicesReply)
{
    // Room for a two-byte record count and three records of 133 bytes.
    uint8_t out[2 + 3 * 133];
    // Null lists are fine when their counts are 0; the reply is then just the count.
    EXPECT_EQ(PoProtocol_BuildDevicesReply(nullptr, 0, nullptr, 0, out, sizeof(out)), 2);
    EXPECT_EQ(out[0] | out[1] << 8, 0);

    std::string longName(200, 'x');
    const char* capture[] = {"Webcam", longName.c_str()};
    const char* tuner[] = {"Tuner"};
    // Capture devices come first, then tuners. The index starts again at 0 for each kind, so a
    // client needs index and kind together to name a device.
    ASSERT_EQ(PoProtocol_BuildDevicesReply(capture, 2, tuner, 1, out, sizeof(out)), 2 + 3 * 133);
    EXPECT_EQ(out[0], 3);
    PO_DEVICE_RECORD r[3];
    memcpy(r, out + 2, sizeof(r));
    EXPECT_STREQ(r[0].name, "Webcam");
    // The + yields a copy of the value. EXPECT_EQ takes its arguments by reference, and a
    // reference cannot be bound to a packed field.
    EXPECT_EQ(+r[0].index, 0);
    EXPECT_EQ(+r[0].kind, PO_DEVICE_KIND_CAPTURE);
    EXPECT_EQ(strlen(r[1].name), 128u);
    EXPECT_EQ(+r[1].index, 1);
    EXPECT_STREQ(r[2].name, "Tuner");
    EXPECT_EQ(+r[2].index, 0);
    EXPECT_EQ(+r[2].kind, PO_DEVICE_KIND_TUNER);

    // A buffer one byte short fails as a whole; the list is not shortened to fit.
    EXPECT_EQ(PoProtocol_BuildDevicesReply(capture, 2, tuner, 1, out, sizeof(out) - 1), -1);
}

TEST(PoProtocolParse, StreamingStartReadsOnlyWhatArrived)
{
    std::vector<uint8_t> wire(PO_STREAMING_START_FIXED_SIZE, 0);
    put<int32_t>(wire, 0, 3);
    put<uint32_t>(wire, 12, 1280);
    put<uint32_t>(wire, 16, 720);
    put<uint32_t>(wire, 24, 1);
    put<int32_t>(wire, 32, PO_CHANNEL_DESKTOP);
    // Offsets inside the stream record are counted from 32, so this is the bitrate at 16.
    put<int32_t>(wire, 32 + 16, 1500);
    PO_STREAMING_START_REQUEST req;
    // No path is sent, so the zeros checked below must come from the parser and not from the
    // memory it was given.
    memset(&req, 0xEE, sizeof(req));
    ASSERT_EQ(PoProtocol_ParseStreamingStart(wire.data(), static_cast<int>(wire.size()), &req), 0);
    EXPECT_EQ(+req.clientType, 3);
    EXPECT_EQ(+req.clientWidth, 1280u);
    EXPECT_EQ(+req.clientHeight, 720u);
    EXPECT_EQ(+req.set1024, 1u);
    EXPECT_EQ(+req.stream.channel, PO_CHANNEL_DESKTOP);
    EXPECT_EQ(+req.stream.bitrate, 1500);
    for (uint16_t unit : req.stream.path)
        ASSERT_EQ(unit, 0);

    // One byte less than the fixed part is refused, and so is a null payload whatever length is
    // claimed.
    EXPECT_EQ(PoProtocol_ParseStreamingStart(wire.data(), PO_STREAMING_START_FIXED_SIZE - 1, &req), -1);
    EXPECT_EQ(PoProtocol_ParseStreamingStart(nullptr, 100, &req), -1);
}

TEST(PoProtocolParse, MoviePathIsCutTerminatedAndItsLengthBounded)
{
    // 3000 bytes of path claimed and sent: 2048 are kept.
    std::vector<uint8_t> wire(32 + 36 + 3000, 0);
    put<int32_t>(wire, 32, PO_CHANNEL_MOVIE);
    put<uint32_t>(wire, 32 + 32, 3000);
    for (size_t i = 32 + 36; i < wire.size(); i += 2)
        put<uint16_t>(wire, i, 'a');
    PO_STREAMING_START_REQUEST req;
    ASSERT_EQ(PoProtocol_ParseStreamingStart(wire.data(), static_cast<int>(wire.size()), &req), 0);
    // The 2048 bytes kept are 1024 units, so the last one sits at index 1023. The array has one
    // more unit for the terminator, which the length does not count.
    EXPECT_EQ(+req.stream.path[PO_STREAM_PATH_UNITS - 1], 'a');
    EXPECT_EQ(+req.stream.path[PO_STREAM_PATH_UNITS], 0);
    EXPECT_EQ(+req.stream.pathLength, 2048u);

    // A length that claims more than arrived is cut to what arrived.
    std::vector<uint8_t> shortWire(36 + 10, 0);
    put<int32_t>(shortWire, 0, PO_CHANNEL_MOVIE);
    put<uint32_t>(shortWire, 32, 60000);
    put<uint16_t>(shortWire, 36, '\\');
    put<uint16_t>(shortWire, 38, 'm');
    _PO_STREAM s;
    ASSERT_EQ(PoProtocol_ParseStream(shortWire.data(), static_cast<int>(shortWire.size()), &s), 0);
    EXPECT_EQ(+s.pathLength, 10u);
    EXPECT_EQ(+s.path[0], '\\');
    EXPECT_EQ(+s.path[1], 'm');
    EXPECT_EQ(+s.path[5], 0);

    // An odd byte at the end is not half a unit of path.
    std::vector<uint8_t> odd(36 + 3, 0);
    put<int32_t>(odd, 0, PO_CHANNEL_MOVIE);
    put<uint32_t>(odd, 32, 3);
    put<uint16_t>(odd, 36, 'x');
    odd[38] = 'y';
    ASSERT_EQ(PoProtocol_ParseStream(odd.data(), static_cast<int>(odd.size()), &s), 0);
    EXPECT_EQ(+s.path[0], 'x');
    EXPECT_EQ(+s.path[1], 0);
    EXPECT_EQ(+s.pathLength, 2u);
}

TEST(PoProtocolParse, TunerFieldsAreLeftForTheServerToFill)
{
    // Read as a path length these bytes would be 82 * 65536 + 1 = 5373953. Bounding that to the
    // zero path bytes that arrived would wipe both tuner fields, so the limit must depend on the
    // channel.
    std::vector<uint8_t> wire(36, 0);
    put<int32_t>(wire, 0, PO_CHANNEL_CAMERA_TV);
    put<uint16_t>(wire, 32, 1);
    put<uint16_t>(wire, 34, 82);
    _PO_STREAM s;
    ASSERT_EQ(PoProtocol_ParseStream(wire.data(), 36, &s), 0);
    EXPECT_EQ(+s.tuner.signalType, 1);
    EXPECT_EQ(+s.tuner.countryCode, 82);
    EXPECT_EQ(PoProtocol_ParseStream(wire.data(), 35, &s), -1);
}

TEST(PoProtocolParse, FixedPayloads)
{
    std::vector<uint8_t> wire(12, 0);
    put<int32_t>(wire, 4, 1280);
    put<int32_t>(wire, 8, 800);
    PO_RESOLUTION_CHANGE r;
    // ParseFixed serves records without a variable part: the payload must cover the whole struct,
    // and one byte less is refused.
    ASSERT_EQ(PoProtocol_ParseFixed(wire.data(), 12, &r), 0);
    EXPECT_EQ(+r.width, 1280);
    EXPECT_EQ(+r.height, 800);
    EXPECT_EQ(PoProtocol_ParseFixed(wire.data(), 11, &r), -1);
}

TEST(PoProtocolAuth, CodeComparison)
{
    // The length is kept apart from the text because a code may arrive without a NUL, or with
    // bytes after it.
    struct Case {
        std::string sent;
        int length;          // bytes that arrived; -1: the text and its NUL
        const char* stored;
        int match;
    };
    // Sixteen is the most that is compared. A shorter code matches only if both texts end at the
    // same place; against a stored code of 15 characters, the sixteenth byte sent is 'f' where a
    // NUL is needed.
    std::string sixteen = "0123456789abcdef";
    const Case cases[] = {
        {"secret12", -1, "secret12", 1},
        {std::string("secret12\0garbage", 16), 16, "secret12", 1},   // garbage after the NUL
        {"secret12", 8, "secret12", 1},                                // ends with the payload
        {"secret123", -1, "secret12", 0},
        {"secret1", -1, "secret12", 0},
        {"Secret12", -1, "secret12", 0},
        {sixteen, 16, sixteen.c_str(), 1},                             // 16 characters, no NUL
        {sixteen + "XYZ", 19, sixteen.c_str(), 1},                     // only 16 bytes count
        {sixteen, 16, "0123456789abcde", 0},                           // no NUL before byte 16
        {"", 0, "secret12", 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buf(c.sent.begin(), c.sent.end());
        int length = c.length;
        if (length < 0) {
            buf.push_back(0);
            length = static_cast<int>(buf.size());
        }
        // data() of an empty vector may be null, so one byte is kept behind the empty code; the
        // length passed is still 0.
        buf.resize(std::max<size_t>(buf.size(), 1));
        // The zeroed seventeenth byte keeps the stored code terminated, as strncpy adds no NUL
        // after 16 characters.
        char stored[17] = {};
        strncpy(stored, c.stored, 16);
        EXPECT_EQ(PoProtocol_AuthCodeMatches(buf.data(), length, stored), c.match)
            << "sent '" << c.sent << "' (" << length << " bytes) against '" << c.stored << "'";
    }
}

TEST(PoProtocolLimits, ClientSizes)
{
    // Each side must be from 16 to 4096, both ends included.
    EXPECT_TRUE(PoProtocol_IsValidClientSize(1280, 720));
    EXPECT_TRUE(PoProtocol_IsValidClientSize(16, 16));
    EXPECT_TRUE(PoProtocol_IsValidClientSize(4096, 4096));
    EXPECT_FALSE(PoProtocol_IsValidClientSize(0, 720));
    EXPECT_FALSE(PoProtocol_IsValidClientSize(1280, 0));
    EXPECT_FALSE(PoProtocol_IsValidClientSize(15, 720));
    EXPECT_FALSE(PoProtocol_IsValidClientSize(4097, 720));
    // Negative or huge, these values fall outside the range whether they are read as signed or as
    // unsigned.
    EXPECT_FALSE(PoProtocol_IsValidClientSize(-1280, 720));
    EXPECT_FALSE(PoProtocol_IsValidClientSize(0xFFFFFFFFu, 720));
}

TEST(PoProtocolLimits, MinimumPayloadPerCommand)
{
    EXPECT_EQ(PoProtocol_MinPayloadLength(SESSION), 0);
    EXPECT_EQ(PoProtocol_MinPayloadLength(AUTH), 1);
    // 68 is the 32 bytes before the stream record plus its 36 fixed bytes. STREAMING_CONTROL needs
    // just those 36, the same bound that makes ParseStream refuse 35.
    EXPECT_EQ(PoProtocol_MinPayloadLength(STREAMING_START), 68);
    EXPECT_EQ(PoProtocol_MinPayloadLength(STREAMING_CONTROL), 36);
    EXPECT_EQ(PoProtocol_MinPayloadLength(STREAMING_PAUSE), 4);
    EXPECT_EQ(PoProtocol_MinPayloadLength(MOUSE_MOVE), 8);
    EXPECT_EQ(PoProtocol_MinPayloadLength(RESOLUTION_CHANGE), 12);
    EXPECT_EQ(PoProtocol_MinPayloadLength(SCREEN_COORDINATE_POINTER), 28);
    EXPECT_EQ(PoProtocol_MinPayloadLength(USER_LOGIN_ACK), 4);
    EXPECT_EQ(PoProtocol_MinPayloadLength(BROADCAST), 6);
    // Commands without a required payload give 0, so an empty message passes this check.
    EXPECT_EQ(PoProtocol_MinPayloadLength(STREAMING_END), 0);
}
