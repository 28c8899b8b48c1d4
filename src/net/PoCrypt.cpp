#include "PoCrypt.h"

#include "PoConf.h"
#include "PoNetCommand.h"
#include "PoUtils.h"
#include "aes256.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// The value every deployment shares with its clients and hub; the only copy.
constexpr char kDefaultMasterKey[] = "RavlonMac-Shared-Master-Key-0001";
// sizeof counts the terminating NUL, hence the minus one. A text of another length would make the
// memcpy in copyMasterKey read too far or drop characters.
static_assert(sizeof kDefaultMasterKey - 1 == PO_CRYPT_KEY_SIZE);

constexpr int kStateWords = 24;
constexpr int kShift = 17;
constexpr uint32_t kMatrix = 0x9908B0DF;

std::mutex g_keyLock;
uint8_t g_pMasterKey[PO_CRYPT_KEY_SIZE];
bool g_masterKeySet = false;
uint8_t g_pSessionKey[PO_CRYPT_KEY_SIZE];
// The key of this thread's PoCryptSessionScope, if any.
thread_local const uint8_t* t_sessionKey = nullptr;

bool isMasterKeyText(const char* key)
{
    if (!key || strlen(key) != PO_CRYPT_KEY_SIZE)
        return false;
    for (int i = 0; i < PO_CRYPT_KEY_SIZE; ++i) {
        // Accepts space to tilde. Where char is signed, bytes from 0x80 up are negative and fail
        // the first test; elsewhere they fail the second.
        if (key[i] < 0x20 || key[i] > 0x7E)
            return false;
    }
    return true;
}

// A copy of one key, wiped when it goes.
struct KeyCopy {
    uint8_t bytes[PO_CRYPT_KEY_SIZE];
    // OPENSSL_cleanse rather than memset, because a compiler may drop a memset on memory that is
    // about to die.
    ~KeyCopy() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

void copyMasterKey(KeyCopy* out)
{
    std::lock_guard<std::mutex> hold(g_keyLock);
    if (!g_masterKeySet) {
        memcpy(g_pMasterKey, kDefaultMasterKey, PO_CRYPT_KEY_SIZE);
        g_masterKeySet = true;
    }
    memcpy(out->bytes, g_pMasterKey, PO_CRYPT_KEY_SIZE);
}

void copySessionKey(KeyCopy* out)
{
    if (t_sessionKey) {
        memcpy(out->bytes, t_sessionKey, PO_CRYPT_KEY_SIZE);
        return;
    }
    std::lock_guard<std::mutex> hold(g_keyLock);
    memcpy(out->bytes, g_pSessionKey, PO_CRYPT_KEY_SIZE);
}

int cryptBuffer(bool master, bool encrypt, const void* src, int length, void* dst)
{
    if (!src || !dst)
        return -1;
    // memmove permits partly overlapping buffers. The length test also keeps a negative length
    // from becoming a huge size_t.
    if (length > 0 && src != dst)
        memmove(dst, src, static_cast<size_t>(length));
    KeyCopy key;
    if (master)
        copyMasterKey(&key);
    else
        copySessionKey(&key);
    auto* bytes = static_cast<uint8_t*>(dst);
    return encrypt ? aes256_encrypt(key.bytes, bytes, length) : aes256_decrypt(key.bytes, bytes, length);
}

bool isLeftAsReceived(unsigned short command)
{
    return command == SERVER_FIND_ACK || command == SERVER_DELETE_ACK || command == USER_LOGIN_ACK ||
           command == USER_REGISTER_ACK;
}

int cryptPacket(bool encrypt, unsigned short command, const void* src, int length, void* dst)
{
    if (!src || !dst)
        return -1;
    int span = PoNet_GetEncryptSpan(length);
    // Up to 14 bytes hold no block, and dst is then not written at all. Longer messages are copied
    // only up to the span: of 40 bytes, 32 reach dst and the last 8 do not.
    if (span == 0)
        return 0;
    if (cryptBuffer(command >= PO_NET_COMMAND_MASTER_KEY_FIRST, encrypt, src, span, dst) < 0)
        return -1;
    return span;
}

void storeLE32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

} // namespace

const char* PoCrypt_DefaultMasterKey()
{
    return kDefaultMasterKey;
}

int PoCrypt_SetMasterKey(const char* key)
{
    if (!isMasterKeyText(key))
        return -1;
    std::lock_guard<std::mutex> hold(g_keyLock);
    memcpy(g_pMasterKey, key, PO_CRYPT_KEY_SIZE);
    g_masterKeySet = true;
    return 0;
}

int PoCrypt_LoadMasterKey()
{
    char* text = PoConf_ReadString(PO_CRYPT_MASTER_KEY_SETTING, kDefaultMasterKey);
    int result = PoCrypt_SetMasterKey(text);
    // The text is the key itself, so it is wiped before its block is freed.
    if (text)
        OPENSSL_cleanse(text, strlen(text));
    PoUtils_Free(text);
    if (result < 0) {
        PoUtils_StrErrorPrint("[PoCrypt_LoadMasterKey] MasterKey is not 32 printable ASCII characters.");
        // Replaces whatever key was in force, including one set earlier, while result still
        // reports the failure.
        PoCrypt_SetMasterKey(kDefaultMasterKey);
    }
    return result;
}

int PoNet_GetEncryptSpan(int length)
{
    if (length <= 0)
        return 0;
    // Tested before the sum, so length + 1 cannot overflow for a length near INT_MAX.
    if (length > PO_CRYPT_SPAN_MAX)
        return PO_CRYPT_SPAN_MAX;
    // For example, 30 gives 31 / 16 = 1 block, so 16 bytes; 31 gives 32 / 16 = 2 blocks, so 32
    // bytes.
    return (length + 1) / 16 * 16;
}

int PoNet_EncryptPacket(unsigned short command, const void* src, int length, void* dst)
{
    return cryptPacket(true, command, src, length, dst);
}

int PoNet_DecryptPacket(unsigned short command, const void* src, int length, void* dst)
{
    // Nothing is copied to dst for these commands, so a caller with separate buffers must read the
    // message from src.
    if (isLeftAsReceived(command))
        return (src && dst) ? 0 : -1;
    return cryptPacket(false, command, src, length, dst);
}

int PoCrypt_Encrypt(const void* src, int length, void* dst)
{
    return cryptBuffer(true, true, src, length, dst);
}

int PoCrypt_Decrypt(const void* src, int length, void* dst)
{
    return cryptBuffer(true, false, src, length, dst);
}

int PoCrypt_EncryptSession(const void* src, int length, void* dst)
{
    return cryptBuffer(false, true, src, length, dst);
}

int PoCrypt_DecryptSession(const void* src, int length, void* dst)
{
    return cryptBuffer(false, false, src, length, dst);
}

int PoCrypt_CreateSessionId(uint8_t id[32])
{
    if (!id)
        return -1;
    size_t have = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at have. Any other error falls through to OpenSSL.
    while (have < 32) {
        ssize_t n = getrandom(id + have, 32 - have, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        have += static_cast<size_t>(n);
    }
    if (have == 32 || RAND_bytes(id, 32) == 1)
        return 0;
    memset(id, 0, 32);
    return -1;
}

int PoCrypt_DeriveSessionKey(const uint8_t id[32], const char* securityCode, uint8_t key[32])
{
    if (!id || !securityCode || !key)
        return -1;
    KeyCopy block;
    memset(block.bytes, 0, sizeof block.bytes);
    for (int i = 0; i < 16 && securityCode[i] != '\0'; ++i)
        block.bytes[i] = static_cast<uint8_t>(securityCode[i]);
    CG_CreateSessionKey(id, block.bytes, key);
    return 0;
}

int PoCrypt_CreateSessionKey(const uint8_t id[32], const char* securityCode)
{
    KeyCopy key;
    if (PoCrypt_DeriveSessionKey(id, securityCode, key.bytes) != 0)
        return -1;
    PoCrypt_SetSessionKey(key.bytes);
    return 0;
}

void PoCrypt_SetSessionKey(const uint8_t key[32])
{
    if (!key)
        return;
    std::lock_guard<std::mutex> hold(g_keyLock);
    memcpy(g_pSessionKey, key, PO_CRYPT_KEY_SIZE);
}

PoCryptSessionScope::PoCryptSessionScope(const uint8_t key[32]) : m_saved(t_sessionKey)
{
    memcpy(m_key, key, sizeof m_key);
    t_sessionKey = m_key;
}

PoCryptSessionScope::~PoCryptSessionScope()
{
    t_sessionKey = m_saved;
    OPENSSL_cleanse(m_key, sizeof m_key);
}

void PoCrypt_GetSessionKey(uint8_t key[32])
{
    if (!key)
        return;
    std::lock_guard<std::mutex> hold(g_keyLock);
    memcpy(key, g_pSessionKey, PO_CRYPT_KEY_SIZE);
}

void CG_InitRandomState(uint32_t seed, uint32_t state[24])
{
    if (!state)
        return;
    uint32_t x = seed;
    for (int i = 0; i < kStateWords; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, as the recurrence needs. Seed 0 gives next = 1
        // and word 0; then x = 1 gives next = 69070 and word 1.
        uint32_t next = x * 69069u + 1u;
        state[i] = (x & 0xFFFF0000u) | (next >> 16);
        x = next;
    }
}

uint32_t CG_GetRandomNumber(uint32_t state[24])
{
    if (!state)
        return CG_INVALID_PARAMETER;
    for (int i = 0; i < kStateWords; ++i) {
        uint32_t y = (state[i] & 0x80000000u) | (state[(i + 1) % kStateWords] & 0x7FFFFFFFu);
        // The update is in place and its order matters: from i = 7 on, (i + 17) % 24 reaches words
        // already regenerated in this pass, and i = 23 takes its low bits from the new state[0].
        state[i] = state[(i + kShift) % kStateWords] ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
    }
    uint32_t y = state[0];
    // Tempering changes only the copy; state[0] keeps the raw word that the next call's recurrence
    // needs.
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

uint32_t CG_GetRandomStream(int count, uint32_t state[24], void* out)
{
    if (count <= 0 || count % 4 != 0 || !state || !out)
        return CG_INVALID_PARAMETER;
    auto* bytes = static_cast<uint8_t*>(out);
    // Every 4 output bytes cost one regeneration of the whole state, so 32 bytes advance it eight
    // times.
    for (int i = 0; i < count; i += 4)
        storeLE32(bytes + i, CG_GetRandomNumber(state));
    return 0;
}

uint32_t CG_CreateSessionKey(const uint8_t* a, const uint8_t* b, uint8_t* out)
{
    if (!a || !b || !out)
        return CG_INVALID_PARAMETER;
    for (int i = 0; i < PO_CRYPT_KEY_SIZE; ++i)
        out[i] = a[i] ^ b[i];
    return 0;
}
