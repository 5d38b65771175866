// MD5, SHA-1 and SHA-256 in the usual init / update / final steps. The
// algorithms are OpenSSL's; these wrappers keep the protocol code free of
// OpenSSL types and give every digest the same calling shape.
#pragma once

#include <cstdint>

struct evp_md_ctx_st;

// One context per running digest. init starts it (allocating the OpenSSL
// state), final writes the digest and releases that state; a context must
// not be re-initialised while a digest is running, nor used after final
// until the next init.
struct HASH_CTX {
    evp_md_ctx_st *md;
    int failed;  // set when OpenSSL refused a step; final then reports 0
};

typedef HASH_CTX MD5_CTX_T;
typedef HASH_CTX SHA1_CTX_T;
typedef HASH_CTX SHA256_CTX_T;

#define MD5_DIGEST_LEN    16
#define SHA1_DIGEST_LEN   20
#define SHA256_DIGEST_LEN 32

void md5_init(MD5_CTX_T *ctx);
void md5_update(MD5_CTX_T *ctx, const void *data, unsigned len);
int md5_final(MD5_CTX_T *ctx, uint8_t digest[MD5_DIGEST_LEN]);  // 1 ok, 0 failed (digest zeroed)

void sha1_init(SHA1_CTX_T *ctx);
void sha1_update(SHA1_CTX_T *ctx, const void *data, unsigned len);
int sha1_final(SHA1_CTX_T *ctx, uint8_t digest[SHA1_DIGEST_LEN]);

void sha256_init(SHA256_CTX_T *ctx);
void sha256_update(SHA256_CTX_T *ctx, const void *data, unsigned len);
int sha256_final(SHA256_CTX_T *ctx, uint8_t digest[SHA256_DIGEST_LEN]);
