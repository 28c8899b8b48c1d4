/*
 * Encrypts and decrypts buffers in place with AES-256 in ECB mode through OpenSSL. Block and
 * buffer calls share one routine that sets up a fresh cipher context each time; aes256_context
 * carries only the key, so it must be initialised before the block calls.
 */
#include "aes256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace {

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

int transform(const uint8_t key[32], uint8_t* buf, int length, int encrypt)
{
    if (!key || (!buf && length > 0))
        return -1;
    // Only whole blocks are processed: of 40 bytes, 32 are transformed and the last 8 stay as they
    // were.
    int bytes = length > 0 ? length / 16 * 16 : 0;
    if (bytes == 0)
        return 0;
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return -1;
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), buf, &written, buf, bytes) != 1 || written != bytes)
        return -1;
    return 0;
}

} // namespace

void aes256_init(aes256_context* ctx, const uint8_t key[32])
{
    if (ctx && key)
        memcpy(ctx->key, key, sizeof ctx->key);
}

void aes256_done(aes256_context* ctx)
{
    if (ctx)
        OPENSSL_cleanse(ctx->key, sizeof ctx->key);
}

int aes256_encrypt_ecb(aes256_context* ctx, uint8_t block[16])
{
    return ctx ? transform(ctx->key, block, 16, 1) : -1;
}

int aes256_decrypt_ecb(aes256_context* ctx, uint8_t block[16])
{
    return ctx ? transform(ctx->key, block, 16, 0) : -1;
}

int aes256_encrypt(const uint8_t key[32], uint8_t* buf, int length)
{
    return transform(key, buf, length, 1);
}

int aes256_decrypt(const uint8_t key[32], uint8_t* buf, int length)
{
    return transform(key, buf, length, 0);
}
