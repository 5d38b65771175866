/*
 * MD5, SHA-1 and SHA-256 share one HASH_CTX and three OpenSSL EVP helpers; the public functions
 * only pick the EVP digest and its length. A context goes through init, any number of updates,
 * then final. Once a step fails, failed stays set, later updates are ignored, and final zeroes the
 * digest and returns 0. Given a context and a digest buffer, final always frees the EVP state and
 * sets failed, so a context used again without a new init yields only 0.
 */
#include "sys_hash.h"

#include <openssl/evp.h>

#include <cstring>

namespace {

void hash_init(HASH_CTX *ctx, const EVP_MD *type)
{
    if (ctx == nullptr) {
        return;
    }
    ctx->failed = 0;
    ctx->md = EVP_MD_CTX_new();
    // A failed allocation or init is recorded rather than reported. The caller learns of it only
    // from final's return value.
    if (ctx->md == nullptr || EVP_DigestInit_ex(ctx->md, type, nullptr) != 1) {
        ctx->failed = 1;
    }
}

void hash_update(HASH_CTX *ctx, const void *data, unsigned len)
{
    // A zero-length update does nothing even when data is null, so empty input is not an error.
    if (ctx == nullptr || ctx->failed || ctx->md == nullptr || len == 0) {
        return;
    }
    if (data == nullptr || EVP_DigestUpdate(ctx->md, data, len) != 1) {
        ctx->failed = 1;
    }
}

int hash_final(HASH_CTX *ctx, uint8_t *digest, unsigned digest_len)
{
    if (ctx == nullptr || digest == nullptr) {
        return 0;
    }
    int ok = 0;
    if (!ctx->failed && ctx->md != nullptr) {
        unsigned n = 0;
        // The digest must also come out exactly digest_len bytes long; any other length counts as
        // a failure.
        ok = EVP_DigestFinal_ex(ctx->md, digest, &n) == 1 && n == digest_len;
    }
    if (!ok) {
        // Never leave a half-written digest that could be compared as valid.
        memset(digest, 0, digest_len);
    }
    EVP_MD_CTX_free(ctx->md);
    ctx->md = nullptr;
    ctx->failed = 1;
    return ok ? 1 : 0;
}

}  // namespace

void md5_init(MD5_CTX_T *ctx) { hash_init(ctx, EVP_md5()); }
void md5_update(MD5_CTX_T *ctx, const void *data, unsigned len) { hash_update(ctx, data, len); }
int md5_final(MD5_CTX_T *ctx, uint8_t digest[MD5_DIGEST_LEN]) { return hash_final(ctx, digest, MD5_DIGEST_LEN); }

void sha1_init(SHA1_CTX_T *ctx) { hash_init(ctx, EVP_sha1()); }
void sha1_update(SHA1_CTX_T *ctx, const void *data, unsigned len) { hash_update(ctx, data, len); }
int sha1_final(SHA1_CTX_T *ctx, uint8_t digest[SHA1_DIGEST_LEN]) { return hash_final(ctx, digest, SHA1_DIGEST_LEN); }

void sha256_init(SHA256_CTX_T *ctx) { hash_init(ctx, EVP_sha256()); }
void sha256_update(SHA256_CTX_T *ctx, const void *data, unsigned len) { hash_update(ctx, data, len); }
int sha256_final(SHA256_CTX_T *ctx, uint8_t digest[SHA256_DIGEST_LEN])
{
    return hash_final(ctx, digest, SHA256_DIGEST_LEN);
}
