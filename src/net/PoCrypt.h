#pragma once
#include <cstdint>

// Packet encryption: at most the first 128 bytes of a message, AES-256 ECB,
// with the session key (commands below 0x1900) or the master key (from
// 0x1900). Commands from 0xFF00 are never encrypted; the callers keep to that.

constexpr int PO_CRYPT_KEY_SIZE = 32;
constexpr int PO_CRYPT_SPAN_MAX = 128;

// The master key: the setting "MasterKey", 32 printable ASCII characters that
// clients and the hub share. Until loaded (or when the setting is not such a
// text) it is the shared default.
constexpr const char* PO_CRYPT_MASTER_KEY_SETTING = "MasterKey";
// Reads the setting: 0, or -1 when it is not 32 printable ASCII characters
// (the default stays in force).
int PoCrypt_LoadMasterKey();
// 0, or -1 (key unchanged) when key is not 32 printable ASCII characters.
int PoCrypt_SetMasterKey(const char* key);
const char* PoCrypt_DefaultMasterKey();

// Bytes encrypted of a message of length L: 0 for L <= 0, ((L + 1) / 16) x 16
// up to 128, then 128. For L = 15, 31, ... 127 the span reaches one byte past
// the message, so the buffer must hold the span.
int PoNet_GetEncryptSpan(int length);
// Copies the span of src to dst (when they differ) and encrypts it in place
// with the command's key: the span, or -1 for NULL buffers.
int PoNet_EncryptPacket(unsigned short command, const void* src, int length, void* dst);
// The same with decryption; SERVER_FIND_ACK, SERVER_DELETE_ACK,
// USER_LOGIN_ACK and USER_REGISTER_ACK are left as received (result 0).
int PoNet_DecryptPacket(unsigned short command, const void* src, int length, void* dst);

// Whole-buffer transforms (length / 16 blocks) of a copy of src in dst (or in
// place): 0, or -1 for a NULL pointer. Master key, then session key.
int PoCrypt_Encrypt(const void* src, int length, void* dst);
int PoCrypt_Decrypt(const void* src, int length, void* dst);
int PoCrypt_EncryptSession(const void* src, int length, void* dst);
int PoCrypt_DecryptSession(const void* src, int length, void* dst);

// A fresh 32-byte session id from the system's cryptographic random source:
// 0, or -1 (output zeroed) when none is available.
int PoCrypt_CreateSessionId(uint8_t id[32]);
// Session key = id XOR (the code's characters, at most 16, zero-filled to 32
// bytes): 0, or -1 for a NULL pointer.
int PoCrypt_CreateSessionKey(const uint8_t id[32], const char* securityCode);
// The session key in force (all zero before the first session).
void PoCrypt_GetSessionKey(uint8_t key[32]);
// The key that PoCrypt_CreateSessionKey would make, without putting it in
// force: 0, or -1 for a NULL pointer.
int PoCrypt_DeriveSessionKey(const uint8_t id[32], const char* securityCode, uint8_t key[32]);
// Puts a key in force.
void PoCrypt_SetSessionKey(const uint8_t key[32]);

// While it lives, the session-key operations of this thread (the packet
// functions and the Session transforms) use key instead of the key in force.
// Scopes nest.
class PoCryptSessionScope {
public:
    explicit PoCryptSessionScope(const uint8_t key[32]);
    ~PoCryptSessionScope();
    PoCryptSessionScope(const PoCryptSessionScope&) = delete;
    PoCryptSessionScope& operator=(const PoCryptSessionScope&) = delete;

private:
    uint8_t m_key[32];
    const uint8_t* m_saved;
};

// Generator of 24 words (a Mersenne Twister recurrence, N 24, M 17).
constexpr uint32_t CG_INVALID_PARAMETER = 0xC000000D;
// Fills the state from a seed with x' = x * 69069 + 1.
void CG_InitRandomState(uint32_t seed, uint32_t state[24]);
// Regenerates the state and returns the tempered first word; 0xC000000D for NULL.
uint32_t CG_GetRandomNumber(uint32_t state[24]);
// count bytes (a positive multiple of 4) of words stored little-endian:
// 0, or 0xC000000D.
uint32_t CG_GetRandomStream(int count, uint32_t state[24], void* out);
// out[i] = a[i] XOR b[i] for 32 bytes: 0, or 0xC000000D for NULL.
uint32_t CG_CreateSessionKey(const uint8_t* a, const uint8_t* b, uint8_t* out);
