/*
 * Checks packet encryption from the bottom up: AES-256 against published vectors first, then the
 * PoCrypt and PoNet functions against expected buffers built with those same AES calls. The master
 * key and the session key in force are held behind the PoCrypt functions and outlive a single
 * test. Tests that rely on the session key therefore set it themselves, and the master-key fixture
 * puts the default back when it ends. The last tests cover the random generator and the loading of
 * a master key from the settings.
 */
#include "PoConf.h"
#include "PoCrypt.h"
#include "aes256.h"
#include "support/ConfigHome.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits at a time as one byte, so "0a10" becomes 0x0A, 0x10. The bound i + 1 < size
// drops an odd last digit and is also right for an empty string, where size - 1 would wrap around.
// A pair such as "zz" makes std::stoi throw.
Bytes hex(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Bytes run 5, 18, 31 and so on, modulo 256. As 13 is odd, no value repeats within 256 bytes, so a
// skipped or misplaced block shows up. The same length gives the same bytes, which lets tests call
// this again instead of keeping a copy of the original.
Bytes pattern(size_t length)
{
    Bytes b(length);
    for (size_t i = 0; i < length; ++i)
        b[i] = static_cast<uint8_t>(i * 13 + 5);
    return b;
}

// Returns the default key, not the one in force, so expectations built with it hold only while the
// default is active.
const uint8_t* masterKey()
{
    return reinterpret_cast<const uint8_t*>(PoCrypt_DefaultMasterKey());
}

TEST(Aes256, Fips197AndSp80038aKnownAnswers)
{
    struct Vector {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Vector vectors[] = {
        // FIPS-197 appendix C.3
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
         "8ea2b7ca516745bfeafc49904b496089"},
        // SP 800-38A F.1.5, ECB-AES256, all four blocks in one buffer
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
         "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
         "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
         "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
    };
    for (const Vector& v : vectors) {
        Bytes key = hex(v.key), plain = hex(v.plain), cipher = hex(v.cipher);
        Bytes buf = plain;
        // Works in place, so buf has to be compared with cipher before the decryption overwrites
        // it. The second vector passes 64 bytes in one call and expects four blocks encrypted
        // independently, without chaining.
        ASSERT_EQ(aes256_encrypt(key.data(), buf.data(), static_cast<int>(buf.size())), 0);
        EXPECT_EQ(buf, cipher);
        ASSERT_EQ(aes256_decrypt(key.data(), buf.data(), static_cast<int>(buf.size())), 0);
        EXPECT_EQ(buf, plain);

        // The context functions take one 16-byte block per call, so only the first block of the
        // longer vector is used. One context serves the encryption and then the decryption without
        // a second aes256_init.
        aes256_context ctx;
        aes256_init(&ctx, key.data());
        Bytes block(plain.begin(), plain.begin() + 16);
        ASSERT_EQ(aes256_encrypt_ecb(&ctx, block.data()), 0);
        EXPECT_EQ(block, Bytes(cipher.begin(), cipher.begin() + 16));
        ASSERT_EQ(aes256_decrypt_ecb(&ctx, block.data()), 0);
        EXPECT_EQ(block, Bytes(plain.begin(), plain.begin() + 16));
        aes256_done(&ctx);
        EXPECT_EQ(ctx.key[0], 0);
    }
}

// A length of 47 gives two blocks, 32 bytes, and a tail of 15 that must come out as it went in.
// With 0 and 15 there is no whole block, yet the call still returns 0, so the result does not tell
// a caller that nothing was encrypted.
TEST(Aes256, WholeBlocksOnlyAndTheTailStays)
{
    Bytes key = pattern(32);
    for (int length : {0, 15, 20, 47}) {
        SCOPED_TRACE(length);
        Bytes buf = pattern(static_cast<size_t>(length)), expected = buf;
        int blocks = length / 16 * 16;
        if (blocks > 0)
            aes256_encrypt(key.data(), expected.data(), blocks);
        EXPECT_EQ(aes256_encrypt(key.data(), buf.data(), length), 0);
        EXPECT_EQ(buf, expected);
        // Checks the tail against fresh pattern bytes, because expected went through the same
        // function as buf. The temporary vector lives until the full expression ends, so its
        // iterator stays valid.
        EXPECT_TRUE(std::equal(buf.begin() + blocks, buf.end(), pattern(static_cast<size_t>(length)).begin() + blocks));
    }
    EXPECT_EQ(aes256_encrypt(nullptr, key.data(), 16), -1);
}

// The table follows min((length + 1) / 16 * 16, 128). Length 30 gives 31 / 16 = 1 block, 16 bytes,
// while 31 gives 32. The span can be one byte longer than the packet, as 15 gives 16, so a packet
// buffer needs room for that extra byte.
TEST(PoCrypt, EncryptionSpans)
{
    const std::pair<int, int> spans[] = {
        {-1, 0},  {0, 0},    {1, 0},    {14, 0},   {15, 16},  {16, 16},  {30, 16},   {31, 32},  {46, 32},
        {47, 48}, {62, 48},  {63, 64},  {78, 64},  {79, 80},  {94, 80},  {95, 96},   {110, 96}, {111, 112},
        {126, 112}, {127, 128}, {128, 128}, {129, 128}, {2740, 128},
    };
    for (auto [length, span] : spans)
        EXPECT_EQ(PoNet_GetEncryptSpan(length), span) << length;
}

// The buffer after PoNet_EncryptPacket equals the plain buffer with its span
// put through AES under the expected key, and nothing else changed.
TEST(PoCrypt, KeyByCommandRangeAndSpan)
{
    uint8_t id[32] = {};
    for (int i = 0; i < 32; ++i)
        id[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_EQ(PoCrypt_CreateSessionKey(id, "1234"), 0);
    uint8_t sessionKey[32];
    PoCrypt_GetSessionKey(sessionKey);

    struct Case {
        unsigned short command;
        bool master;
    };
    // The keys change over at 0x1900: 0x18FF still takes the session key. 0x200C is encrypted like
    // its neighbours here, although PoNet_DecryptPacket leaves that command alone.
    const Case commands[] = {{0x0000, false}, {0x0001, false}, {0x18FF, false}, {0x1900, true},
                             {0x2008, true},  {0x200C, true},  {0xFEFF, true},  {0xFF0A, true}};
    for (const Case& c : commands) {
        for (int length : {14, 15, 16, 30, 127, 128, 129, 2740}) {
            SCOPED_TRACE(testing::Message() << std::hex << c.command << std::dec << " length " << length);
            // At least 128 bytes, because the span may pass the length: 127 is encrypted as 128.
            // For length 14 the span is 0, so the buffer must stay unchanged and the call returns
            // 0.
            Bytes buf = pattern(static_cast<size_t>(std::max(length, 128))), expected = buf;
            int span = PoNet_GetEncryptSpan(length);
            aes256_encrypt(c.master ? masterKey() : sessionKey, expected.data(), span);
            EXPECT_EQ(PoNet_EncryptPacket(c.command, buf.data(), length, buf.data()), span);
            EXPECT_EQ(buf, expected);
        }
    }
}

// A result of 0 means that no byte was transformed; it is not a failure, which is reported as -1.
TEST(PoCrypt, DecryptLeavesTheFourHubAcknowledgementsAsReceived)
{
    for (unsigned short ack : {0x200C, 0x200E, 0x2010, 0x2012}) {
        Bytes buf = pattern(128);
        EXPECT_EQ(PoNet_DecryptPacket(ack, buf.data(), 128, buf.data()), 0);
        EXPECT_EQ(buf, pattern(128)) << std::hex << ack;
    }
    // 0x2008 lies close to the four acknowledgements but is decrypted with the master key, so the
    // exception must not be widened to the whole 0x20xx range.
    Bytes buf = pattern(128), expected = pattern(128);
    aes256_decrypt(masterKey(), expected.data(), 128);
    EXPECT_EQ(PoNet_DecryptPacket(0x2008, buf.data(), 128, buf.data()), 128);  // SERVER_REQUEST_ACK
    EXPECT_EQ(buf, expected);
}

TEST(PoCrypt, RoundTripsAndSeparateBuffers)
{
    PoCrypt_CreateSessionKey(pattern(32).data(), "secret");
    // 0x0201 takes the session key and 0x1901 the master key, so both make the round trip.
    for (unsigned short command : {0x0201, 0x1901}) {
        for (int length : {15, 64, 128, 129, 1000}) {
            // The extra byte is needed for length 15, whose span of 16 would otherwise run past
            // the end of the vector.
            Bytes plain = pattern(static_cast<size_t>(length) + 1), buf = plain;
            PoNet_EncryptPacket(command, buf.data(), length, buf.data());
            EXPECT_NE(buf, plain);
            PoNet_DecryptPacket(command, buf.data(), length, buf.data());
            EXPECT_EQ(buf, plain);
        }
    }
    // Different buffers: only the span is copied and transformed.
    Bytes src = pattern(200), dst(200, 0xEE);
    // The 0xEE fill shows where writing stops. A caller with separate buffers has to copy the
    // bytes from 128 onward itself.
    EXPECT_EQ(PoNet_EncryptPacket(0x1901, src.data(), 200, dst.data()), 128);
    EXPECT_EQ(src, pattern(200));
    Bytes back = dst;
    PoNet_DecryptPacket(0x1901, back.data(), 200, back.data());
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 128, src.begin()));
    EXPECT_EQ(dst[128], 0xEE);

    EXPECT_EQ(PoNet_EncryptPacket(0x1901, nullptr, 128, dst.data()), -1);
    EXPECT_EQ(PoCrypt_Encrypt(nullptr, 16, dst.data()), -1);
    EXPECT_EQ(PoCrypt_DecryptSession(src.data(), 16, nullptr), -1);
}

// Forty bytes are two blocks and a tail of 8. As dst starts out as zeros, equality with the
// expected buffers shows that these functions copy the tail too, unlike PoNet_EncryptPacket. They
// return 0 on success, not a byte count, and accept the same buffer as source and destination.
TEST(PoCrypt, WholeBufferFunctionsUseTheirKeys)
{
    uint8_t sessionKey[32];
    PoCrypt_CreateSessionKey(pattern(32).data(), "abc");
    PoCrypt_GetSessionKey(sessionKey);
    Bytes src = pattern(40), expectedMaster = src, expectedSession = src, dst(40);
    aes256_encrypt(masterKey(), expectedMaster.data(), 40);
    aes256_encrypt(sessionKey, expectedSession.data(), 40);
    EXPECT_EQ(PoCrypt_Encrypt(src.data(), 40, dst.data()), 0);
    EXPECT_EQ(dst, expectedMaster);
    EXPECT_EQ(PoCrypt_Decrypt(dst.data(), 40, dst.data()), 0);
    EXPECT_EQ(dst, src);
    EXPECT_EQ(PoCrypt_EncryptSession(src.data(), 40, dst.data()), 0);
    EXPECT_EQ(dst, expectedSession);
    EXPECT_EQ(PoCrypt_DecryptSession(dst.data(), 40, dst.data()), 0);
    EXPECT_EQ(dst, src);
}

// The code is XORed into the first 16 bytes of the id, and the other 16 pass through unchanged. An
// all-zero id leaves the code itself visible in the key.
TEST(PoCrypt, SessionKeyIsIdXorCodeBlock)
{
    uint8_t zero[32] = {}, key[32];
    ASSERT_EQ(PoCrypt_CreateSessionKey(zero, "0123456789abcdefXYZ"), 0);  // at most 16 characters
    PoCrypt_GetSessionKey(key);
    EXPECT_EQ(0, memcmp(key, "0123456789abcdef", 16));
    for (int i = 16; i < 32; ++i)
        EXPECT_EQ(key[i], 0);

    ASSERT_EQ(PoCrypt_CreateSessionKey(zero, "42"), 0);  // shorter code: zeros after it
    PoCrypt_GetSessionKey(key);
    EXPECT_EQ(key[0], '4');
    EXPECT_EQ(key[1], '2');
    for (int i = 2; i < 32; ++i)
        EXPECT_EQ(key[i], 0) << i;

    // With a non-zero id the first byte is 0x05 ^ 0x70 = 0x75 and the second 0x12 ^ 0x77 = 0x65.
    // From the third byte on the key equals the id, as "pw" has no more characters.
    Bytes id = pattern(32);
    ASSERT_EQ(PoCrypt_CreateSessionKey(id.data(), "pw"), 0);
    PoCrypt_GetSessionKey(key);
    EXPECT_EQ(key[0], id[0] ^ 'p');
    EXPECT_EQ(key[1], id[1] ^ 'w');
    EXPECT_EQ(0, memcmp(key + 2, id.data() + 2, 30));

    EXPECT_EQ(PoCrypt_CreateSessionKey(nullptr, "x"), -1);
    EXPECT_EQ(PoCrypt_CreateSessionKey(zero, nullptr), -1);
    PoCrypt_GetSessionKey(key);
    EXPECT_EQ(key[0], id[0] ^ 'p');  // unchanged
}

// A scope's key serves the session-key operations of its own thread only,
// and scopes nest; the key in force stays as it is.
TEST(PoCrypt, ASessionScopeKeysOnlyItsOwnThread)
{
    // Three different keys, so the ciphertext of one fixed block tells which of them was used.
    Bytes inForce = pattern(32), scoped(32, 0x5C), inner(32, 0xA3);
    PoCrypt_SetSessionKey(inForce.data());
    // Encrypts on whichever thread calls it, so the same lambda can probe the scope from inside
    // and from another thread. At 128 bytes the span covers the whole block.
    auto encrypted = [](unsigned short command) {
        Bytes block(128, 0x11);
        PoNet_EncryptPacket(command, block.data(), 128, block.data());
        return block;
    };
    auto with = [](const Bytes& key) {
        Bytes block(128, 0x11);
        aes256_encrypt(key.data(), block.data(), 128);
        return block;
    };
    EXPECT_EQ(encrypted(0x0002), with(inForce));
    {
        PoCryptSessionScope scope(scoped.data());
        EXPECT_EQ(encrypted(0x0002), with(scoped));
        Bytes other;
        // The thread must run while the scope is still alive, or the check would prove nothing
        // about separation. The join also completes the write to other before it is read.
        std::thread([&] { other = encrypted(0x0002); }).join();
        EXPECT_EQ(other, with(inForce));
        {
            PoCryptSessionScope nested(inner.data());
            EXPECT_EQ(encrypted(0x0002), with(inner));
        }
        EXPECT_EQ(encrypted(0x0002), with(scoped));
        EXPECT_EQ(encrypted(0x1901), with(Bytes(masterKey(), masterKey() + 32)));  // the master key stays
        uint8_t key[32];
        // PoCrypt_GetSessionKey reports the key in force even inside a scope, so it does not tell
        // which key PoNet_EncryptPacket applies on this thread.
        PoCrypt_GetSessionKey(key);
        EXPECT_EQ(Bytes(key, key + 32), inForce);
    }
    EXPECT_EQ(encrypted(0x0002), with(inForce));
    uint8_t derived[32];
    ASSERT_EQ(PoCrypt_DeriveSessionKey(inForce.data(), "pw", derived), 0);
    EXPECT_EQ(derived[0], inForce[0] ^ 'p');
    uint8_t key[32];
    PoCrypt_GetSessionKey(key);
    EXPECT_EQ(Bytes(key, key + 32), inForce);  // derived, not put in force
}

TEST(PoCrypt, SessionIdsAreFreshRandomBytes)
{
    // Two ids made within the same second differ (a time-seeded generator
    // would give the same 32 bytes).
    uint8_t a[32], b[32], zero[32] = {};
    ASSERT_EQ(PoCrypt_CreateSessionId(a), 0);
    ASSERT_EQ(PoCrypt_CreateSessionId(b), 0);
    EXPECT_NE(0, memcmp(a, b, 32));
    EXPECT_NE(0, memcmp(a, zero, 32));
    EXPECT_EQ(PoCrypt_CreateSessionId(nullptr), -1);
}

TEST(PoCrypt, GeneratorValues)
{
    // A fresh first word depends only on words 0, 1 and 17 of the state.
    uint32_t state[24] = {};
    // Words 0, 1 and 17 are set and the rest stay zero, so a wrong index into the state changes
    // the result.
    state[0] = 0x80000000u;
    state[1] = 3;
    state[17] = 0x12345678u;
    EXPECT_EQ(CG_GetRandomNumber(state), 0x91A1B152u);

    CG_InitRandomState(1234567890u, state);
    EXPECT_EQ(state[0], 0x49968E16u);
    // In these values the high half of a word repeats the low half of the one before: 0x49968E16
    // is followed by 0x8E16DE84, then 0xDE843550.
    EXPECT_EQ(state[1], 0x8E16DE84u);
    EXPECT_EQ(state[2], 0xDE843550u);
    // Copied before the draws below advance the state, so the stream starts from the same point as
    // the single numbers.
    uint32_t copy[24];
    memcpy(copy, state, sizeof state);
    EXPECT_EQ(CG_GetRandomNumber(state), 0x14C97B18u);
    EXPECT_EQ(CG_GetRandomNumber(state), 0x1903BD60u);
    EXPECT_EQ(CG_GetRandomNumber(state), 0x989DAAE7u);

    uint8_t stream[32];
    // The stream is the same sequence of words, low byte first: 0x14C97B18 appears as 18 7b c9 14.
    // Thirty-two bytes take eight words.
    ASSERT_EQ(CG_GetRandomStream(32, copy, stream), 0u);
    EXPECT_EQ(Bytes(stream, stream + 32), hex("187bc91460bd0319e7aa9d9826ee1f2b1dfc0a0bda917f2d7d3fd4d0e54d7f41"));

    uint32_t zeros[24] = {};
    EXPECT_EQ(CG_GetRandomNumber(zeros), 0u);
    // The error code comes back through the same return value as the random numbers, so callers
    // should check the pointer beforehand.
    EXPECT_EQ(CG_GetRandomNumber(nullptr), CG_INVALID_PARAMETER);
    // The count must be positive, and 6 is refused because it is not a whole number of 4-byte
    // words.
    for (int count : {0, -4, 6})
        EXPECT_EQ(CG_GetRandomStream(count, state, stream), CG_INVALID_PARAMETER) << count;
    EXPECT_EQ(CG_GetRandomStream(4, nullptr, stream), CG_INVALID_PARAMETER);
    EXPECT_EQ(CG_GetRandomStream(4, state, nullptr), CG_INVALID_PARAMETER);

    uint8_t a[32], b[32], out[32];
    for (int i = 0; i < 32; ++i) {
        a[i] = static_cast<uint8_t>(i);
        b[i] = 0xFF;
    }
    // The result is the bytewise XOR of both inputs; with 0xFF on one side, byte 1 becomes 0xFE,
    // which equals 0xFF - 1.
    ASSERT_EQ(CG_CreateSessionKey(a, b, out), 0u);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(out[i], 0xFF - i) << i;
    EXPECT_EQ(CG_CreateSessionKey(nullptr, b, out), CG_INVALID_PARAMETER);
}

// The home member is constructed before SetUp and destroyed after TearDown, so both resets run
// while the temporary configuration exists. TearDown restores the default master key because other
// tests build their expectations with masterKey().
class MasterKeySetting : public ::testing::Test {
protected:
    ScopedConfigHome home;
    void SetUp() override { PoConf_Reset(); }
    void TearDown() override
    {
        PoCrypt_SetMasterKey(PoCrypt_DefaultMasterKey());
        PoConf_Reset();
    }
};

TEST_F(MasterKeySetting, ReadFromTheSettingAndChecked)
{
    // Ten digits and the letters A to V make exactly 32 characters, used directly as the key
    // bytes.
    const char* key = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
    ASSERT_EQ(PoConf_WriteString(PO_CRYPT_MASTER_KEY_SETTING, key), 1);
    ASSERT_EQ(PoCrypt_LoadMasterKey(), 0);
    Bytes buf = pattern(128), expected = pattern(128);
    aes256_encrypt(reinterpret_cast<const uint8_t*>(key), expected.data(), 128);
    PoNet_EncryptPacket(0x1901, buf.data(), 128, buf.data());
    EXPECT_EQ(buf, expected);

    // Not 32 printable characters: the default is in force.
    for (const char* bad : {"short", "0123456789ABCDEFGHIJKLMNOPQRSTUVW", "0123456789ABCDEFGHIJKLMNOPQRSTU\t"}) {
        // The bad values have 5 characters, 33 characters, and 32 with a tab at the end. The first
        // pass starts with the valid key loaded above, so it shows that a failed load replaces the
        // earlier key instead of keeping it, even though it returns -1.
        PoConf_WriteString(PO_CRYPT_MASTER_KEY_SETTING, bad);
        EXPECT_EQ(PoCrypt_LoadMasterKey(), -1) << bad;
        buf = pattern(128);
        expected = pattern(128);
        aes256_encrypt(masterKey(), expected.data(), 128);
        PoNet_EncryptPacket(0x1901, buf.data(), 128, buf.data());
        EXPECT_EQ(buf, expected) << bad;
    }
    EXPECT_EQ(PoCrypt_SetMasterKey(nullptr), -1);
    EXPECT_EQ(strlen(PoCrypt_DefaultMasterKey()), 32u);
}

} // namespace
