/*
 * Maps an SDP crypto suite name to a libsrtp policy setter and a key length, then builds an SRTP
 * session from that entry. find_suite matches either spelling of a suite without regard to case.
 * srtp_suite_key_len and srtp_session_create both use the same table entry, so the key length a
 * caller checks is the one the session is built with.
 */
#include "srtp_suite.h"

#include <cstring>
#include <strings.h>

#include "sys_log.h"

namespace {

struct Suite {
    const char *name;
    const char *alias;
    void (*set)(srtp_crypto_policy_t *);
    int key_len;
};

// Each key_len is the master key plus the 14-byte salt: 16+14=30 for AES-128, 24+14=38 for AES-192
// and 32+14=46 for AES-256.
const Suite k_suites[] = {
    {"AES_CM_128_HMAC_SHA1_80", "SRTP_AES128_CM_HMAC_SHA1_80", srtp_crypto_policy_set_rtp_default, 30},
    {"AES_CM_128_HMAC_SHA1_32", "SRTP_AES128_CM_HMAC_SHA1_32", srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32, 30},
    {"AES_CM_256_HMAC_SHA1_80", "SRTP_AES256_CM_HMAC_SHA1_80", srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80, 46},
    {"AES_CM_256_HMAC_SHA1_32", "SRTP_AES256_CM_HMAC_SHA1_32", srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32, 46},
    {"AES_CM_192_HMAC_SHA1_80", "SRTP_AES192_CM_HMAC_SHA1_80", srtp_crypto_policy_set_aes_cm_192_hmac_sha1_80, 38},
    {"AES_CM_192_HMAC_SHA1_32", "SRTP_AES192_CM_HMAC_SHA1_32", srtp_crypto_policy_set_aes_cm_192_hmac_sha1_32, 38},
};

const Suite *find_suite(const char *name)
{
    for (const Suite &s : k_suites) {
        // Because either column matches, the same table serves SDP attribute names and DTLS-SRTP
        // profile names.
        if (strcasecmp(name, s.name) == 0 || strcasecmp(name, s.alias) == 0) {
            return &s;
        }
    }
    return nullptr;
}

}  // namespace

int srtp_suite_key_len(const char *suite)
{
    const Suite *s = find_suite(suite);
    return s != nullptr ? s->key_len : 0;
}

int srtp_session_create(const char *suite, uint8_t *key, int key_len, int outbound, srtp_policy_t *policy,
                        srtp_t *session)
{
    *session = nullptr;
    const Suite *s = find_suite(suite);
    if (s == nullptr) {
        log_print(VLOG_ERROR, "unsupport crypto suite : %s\r\n", suite);
        return 0;
    }
    // A key of another length would make libsrtp read past it or use a
    // short key.
    if (key_len >= 0 && key_len != s->key_len) {
        log_print(VLOG_ERROR, "%s, key of %d bytes refused for %s\r\n", "srtp_session_create", key_len, s->name);
        return 0;
    }
    // Zeroing first leaves every policy field that the suite setter and the lines below do not set
    // at zero.
    memset(policy, 0, sizeof(*policy));
    s->set(&policy->rtp);
    s->set(&policy->rtcp);
    // ssrc_any_inbound lets the session unprotect packets from any SSRC, and ssrc_any_outbound
    // lets it protect packets for any SSRC.
    policy->ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    // The policy keeps only a pointer to the caller's key buffer, not a copy.
    policy->key = key;
    policy->next = nullptr;
    if (srtp_create(session, policy) != srtp_err_status_ok) {
        *session = nullptr;
        log_print(VLOG_ERROR, "Error creating inbound SRTP session\r\n");
        return 0;
    }
    return 1;
}
