#pragma once
#include <cstdint>

// AES-256 (FIPS-197) in ECB mode: every 16-byte block on its own, in place,
// no initialisation vector, no padding. Backed by OpenSSL's EVP.

struct aes256_context {
    uint8_t key[32];
};

void aes256_init(aes256_context* ctx, const uint8_t key[32]);
// Wipes the key from the context.
void aes256_done(aes256_context* ctx);
// One block in place: 0, or -1 when the cipher cannot run.
int aes256_encrypt_ecb(aes256_context* ctx, uint8_t block[16]);
int aes256_decrypt_ecb(aes256_context* ctx, uint8_t block[16]);

// The first length / 16 blocks of buf in place; the remaining length % 16
// bytes (and a buffer shorter than 16) stay unchanged. 0, or -1.
int aes256_encrypt(const uint8_t key[32], uint8_t* buf, int length);
int aes256_decrypt(const uint8_t key[32], uint8_t* buf, int length);
