/*
 * Computes HTTP Digest answers (MD5 and SHA-256 families, each with a -sess form, qop auth or
 * auth-int) and Basic credentials, for a server checking a client's Authorization value and for a
 * client answering a WWW-Authenticate challenge. All hashing goes through a Hash table of function
 * pointers that hash_for picks from the algorithm name, so digest_ha1, digest_response and
 * digest_response_hex serve both families, and the public http_digest_* and http_cln_* functions
 * only choose the table. On the client side, http_parse_auth_challenge fills an HTTP_AUTH_INFO,
 * and http_build_auth_line reaches build_digest, which calls http_calc_auth_digest to advance nc,
 * make a cnonce and store the hex response before it formats the line. On the server side,
 * http_parse_auth_header fills the record and http_digest_verify recomputes the response and
 * compares it. A process-wide set behind a mutex records which peers were already warned about
 * Basic on unencrypted connections.
 */
#include "http_auth.h"

#include "base64.h"
#include "sys_hash.h"
#include "sys_log.h"
#include "sys_text.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <strings.h>

namespace {

// One digest family: MD5 or SHA-256.
struct Hash {
    // The calls run as init, then update any number of times, then final; hash_raw counts only a
    // final return of 1 as success.
    void (*init)(HASH_CTX *);
    void (*update)(HASH_CTX *, const void *, unsigned);
    int (*final)(HASH_CTX *, uint8_t *);
    int len;       // raw digest bytes
    const char *sess;  // the "-sess" algorithm name
};

// These are the only two families, and hash_for returns pointers to these constants, so callers
// hold a pointer and never free it.
const Hash k_md5 = {md5_init, md5_update, md5_final, MD5_DIGEST_LEN, "md5-sess"};
const Hash k_sha256 = {sha256_init, sha256_update, sha256_final, SHA256_DIGEST_LEN, "sha-256-sess"};

// The family for an algorithm name, or null for one we do not know. Only
// the names of RFC 7616 for these two hashes are accepted, so an algorithm
// such as "SHA-512-256" is never answered with some other hash.
const Hash *hash_for(const char *algorithm)
{
    // Null, empty and either MD5 spelling select MD5, compared ignoring case. The -sess names map
    // to the same family as the plain ones because digest_ha1 decides on the session step later,
    // by comparing the name against Hash::sess.
    if (algorithm == nullptr || algorithm[0] == '\0' || strcasecmp(algorithm, "MD5") == 0 ||
        strcasecmp(algorithm, "MD5-sess") == 0) {
        return &k_md5;
    }
    if (strcasecmp(algorithm, "SHA-256") == 0 || strcasecmp(algorithm, "SHA-256-sess") == 0) {
        return &k_sha256;
    }
    // Null is a refusal: http_digest_verify, http_parse_auth_challenge and http_calc_auth_digest
    // all return 0 on it.
    return nullptr;
}

// H over the pieces joined with ':' (no terminator hashed).
bool hash_raw(const Hash &h, const char *const *pieces, int count, uint8_t *out)
{
    HASH_CTX ctx;
    h.init(&ctx);
    for (int i = 0; i < count; i++) {
        if (i > 0) {
            // The separator goes before every piece except the first, so three pieces hash as
            // p0:p1:p2 with no trailing colon.
            h.update(&ctx, ":", 1);
        }
        // A null piece hashes as empty text but still gets its separator, so {"a", null, "b"}
        // hashes "a::b".
        const char *p = pieces[i] != nullptr ? pieces[i] : "";
        h.update(&ctx, p, (unsigned)strlen(p));
    }
    return h.final(&ctx, out) == 1;
}

// The same as lower-case hex.
bool hash_hex(const Hash &h, const char *const *pieces, int count, char *out, int out_size)
{
    // The buffer is sized for the larger digest, so it serves both families. Only h.len bytes
    // become hex: 16 bytes give 32 characters for MD5, and 32 bytes give 64 for SHA-256.
    uint8_t d[SHA256_DIGEST_LEN];
    return hash_raw(h, pieces, count, d) && bin_to_hex_str(d, h.len, out, out_size) == 1;
}

int digest_ha1(const Hash &h, const char *algorithm, const char *user, const char *realm, const char *password,
               const char *nonce, const char *cnonce, char *out, int out_size)
{
    // out must hold the hex and its terminator, so it needs at least 33 bytes for MD5 or 65 for
    // SHA-256. A smaller buffer returns 0 before anything is hashed.
    if (out == nullptr || out_size <= 2 * h.len) {
        return 0;
    }
    const char *a1[] = {user, realm, password};
    if (!hash_hex(h, a1, 3, out, out_size)) {
        return 0;
    }
    // The session step runs only when the name equals this family's own -sess name. "SHA-256-sess"
    // given with k_md5 does not match "md5-sess", so the plain HA1 is returned.
    if (algorithm != nullptr && strcasecmp(algorithm, h.sess) == 0) {
        // RFC 7616 (and every client in use) hashes the hex text of the
        // first HA1 here, not its raw bytes.
        char first[2 * SHA256_DIGEST_LEN + 1];
        // out is both the input and the output of the second hash, so the first hex is copied
        // aside before hash_hex overwrites out.
        snprintf(first, sizeof(first), "%s", out);
        const char *sess[] = {first, nonce, cnonce};
        if (!hash_hex(h, sess, 3, out, out_size)) {
            return 0;
        }
    }
    return 1;
}

int digest_response(const Hash &h, const char *ha1_hex, const char *nonce, const char *nc_text, const char *cnonce,
                    const char *qop, const char *method, const char *uri, const char *entity_hex, uint8_t *out)
{
    if (out == nullptr) {
        return 0;
    }
    char ha2[2 * SHA256_DIGEST_LEN + 1];
    // The match is case-sensitive: only the exact text "auth-int" adds the entity hash, giving HA2
    // = H(method:uri:entity_hex). Any other qop gives H(method:uri).
    bool int_qop = qop != nullptr && strcmp(qop, "auth-int") == 0;
    const char *a2[] = {method, uri, entity_hex};
    if (!hash_hex(h, a2, int_qop ? 3 : 2, ha2, sizeof(ha2))) {
        return 0;
    }
    // Any non-empty qop gives H(HA1:nonce:nc:cnonce:qop:HA2). Without a qop the result is
    // H(HA1:nonce:HA2), and nc and cnonce are ignored. out receives h.len raw bytes.
    if (qop != nullptr && qop[0] != '\0') {
        const char *kd[] = {ha1_hex, nonce, nc_text, cnonce, qop, ha2};
        return hash_raw(h, kd, 6, out) ? 1 : 0;
    }
    const char *kd[] = {ha1_hex, nonce, ha2};
    return hash_raw(h, kd, 3, out) ? 1 : 0;
}

int digest_response_hex(const Hash &h, const char *ha1_hex, const char *nonce, const char *nc_text,
                        const char *cnonce, const char *qop, const char *method, const char *uri,
                        const char *entity_hex, char *out, int out_size)
{
    uint8_t raw[SHA256_DIGEST_LEN];
    if (!digest_response(h, ha1_hex, nonce, nc_text, cnonce, qop, method, uri, entity_hex, raw)) {
        return 0;
    }
    // bin_to_hex_str checks that out_size is large enough; its return value is passed back
    // unchanged.
    return bin_to_hex_str(raw, h.len, out, out_size);
}

// The path part of a URI: an absolute "scheme://authority/path" loses its
// scheme and authority; anything else is taken as it is.
const char *uri_path(const char *uri)
{
    const char *sep = strstr(uri, "://");
    if (sep == nullptr || strchr(uri, '/') < sep) {
        return uri;
    }
    const char *path = strchr(sep + 3, '/');
    return path != nullptr ? path : "/";
}

// The digest-uri must name the resource of the request line: the same
// text, or the same path when one side is written absolute and the other
// not (or names the host differently).
bool uri_matches(const char *digest_uri, const char *request_uri)
{
    if (strcmp(digest_uri, request_uri) == 0) {
        return true;
    }
    return strcmp(uri_path(digest_uri), uri_path(request_uri)) == 0;
}

// Constant-time equality of two hex texts, letter case ignored.
bool hex_equal(const char *expected, const char *given)
{
    size_t n = strlen(expected);
    // The lengths must be equal and at most 64 characters, the SHA-256 hex size, so the lowered
    // copy fits lower[], which has no room for a terminator.
    if (strlen(given) != n || n > 2 * SHA256_DIGEST_LEN) {
        return false;
    }
    char lower[2 * SHA256_DIGEST_LEN];
    // Only given is folded to lower case. expected is compared as it stands, so it must be the
    // lower-case hex made by hash_hex.
    for (size_t i = 0; i < n; i++) {
        lower[i] = (char)tolower((unsigned char)given[i]);
    }
    // CRYPTO_memcmp takes the same time wherever the first difference is.
    return CRYPTO_memcmp(expected, lower, n) == 0;
}

// The qop the client answers with: "auth" when offered as a word of its own
// (the list may also offer auth-int), else none.
void normalise_qop(char *qop)
{
    // The word boundaries are NUL, space, comma and the control characters 9 to 13 (tab through
    // carriage return).
    auto boundary = [](char c) { return c == '\0' || c == ' ' || c == ',' || (c >= 9 && c <= 13); };
    // For "auth-int,auth", the hit at 0 is followed by '-' and is skipped. The hit at 9 has ','
    // before it and NUL after it, so qop becomes "auth". "auth-int" alone empties qop, and the
    // client then answers without a qop.
    for (const char *p = strstr(qop, "auth"); p != nullptr; p = strstr(p + 1, "auth")) {
        if ((p == qop || boundary(p[-1])) && boundary(p[4])) {
            // The bound of 32 is the size of HTTP_AUTH_INFO::qop, the only buffer passed here.
            snprintf(qop, 32, "auth");
            return;
        }
    }
    qop[0] = '\0';
}

// A value that would end the header line or its quoted string early.
bool unsafe_in_header(const char *s)
{
    // build_basic checks only the username; the password reaches the line only inside the base64
    // text.
    return strpbrk(s, "\r\n\"") != nullptr;
}

// The scheme word of a header value and where its parameters start.
bool scheme_is(const char *value, const char *scheme, int *params_at)
{
    char token[128];
    int next = 0;
    int len = (int)strlen(value);
    // params_at is written only when the first word matches the scheme, ignoring case, so "DIGEST"
    // is accepted.
    get_token(value, 0, len, token, sizeof(token), &next, TOKEN_ANY);
    if (strcasecmp(token, scheme) != 0) {
        return false;
    }
    *params_at = next;
    return true;
}

int cln_response(const Hash &h, HTTP_AUTH_INFO *info, const char *method)
{
    char ha1[2 * SHA256_DIGEST_LEN + 1];
    // HA1 comes from the username, realm and password; nonce and cnonce matter only for a -sess
    // algorithm. entity_hex is passed as null, which hash_raw hashes as an empty piece.
    if (!digest_ha1(h, info->algorithm, info->username, info->realm, info->password, info->nonce, info->cnonce, ha1,
                    sizeof(ha1))) {
        return 0;
    }
    return digest_response_hex(h, ha1, info->nonce, info->nc_text, info->cnonce, info->qop, method, info->uri,
                               nullptr, info->response, sizeof(info->response));
}

// Bounded append; false once something did not fit.
struct Line {
    char *buf;
    int size;
    int len;
    bool ok;

    template <typename... Args>
    void add(const char *fmt, Args... args)
    {
        if (!ok) {
            return;
        }
        // snprintf returns the full length it wanted, so n >= size - len means the text was cut.
        // For example, with size 10, len 6 and a 4-character piece, n = 4 >= 4 fails because the
        // terminator needs a tenth byte. After a failure every later add does nothing, and len
        // counts only complete pieces.
        int n = snprintf(buf + len, (size_t)(size - len), fmt, args...);
        if (n < 0 || n >= size - len) {
            ok = false;
            return;
        }
        len += n;
    }
};

int build_basic(HTTP_AUTH_INFO *info, char *buf, int size)
{
    if (unsafe_in_header(info->username)) {
        return 0;
    }
    char plain[131];
    int n = snprintf(plain, sizeof(plain), "%s:%s", info->username, info->password);
    // n > 130 means the text was cut. With 64-byte username and password fields, the joined text
    // is at most 127 characters.
    if (n < 0 || n > 130) {
        return 0;
    }
    char b64[256];
    // 130 bytes encode to 176 base64 characters, well inside b64. A return of 0 counts as failure.
    unsigned bl = base64_encode((const uint8_t *)plain, (unsigned)n, b64, sizeof(b64));
    // OPENSSL_cleanse is not removed as a dead store, so the joined password text does not stay in
    // this stack buffer; b64 is wiped the same way below.
    OPENSSL_cleanse(plain, sizeof(plain));
    if (bl == 0) {
        return 0;
    }
    Line line = {buf, size, 0, true};
    line.add("Authorization: Basic %s\r\n", b64);
    OPENSSL_cleanse(b64, sizeof(b64));
    // The returned length does not count the terminator. A line that did not fit returns 0, never
    // a partial line.
    return line.ok ? line.len : 0;
}

int build_digest(HTTP_AUTH_INFO *info, const char *method, char *buf, int size)
{
    // Every call makes a new cnonce, advances info->nc by one and computes a new response.
    // Building the line twice for one request therefore produces two different nc values.
    if (!http_calc_auth_digest(info, method)) {
        log_print(VLOG_ERROR, "%s, cannot answer digest algorithm \"%s\"\r\n", "http_build_auth_line",
                  info->algorithm);
        return 0;
    }
    // Only fields taken from outside are checked. nc_text comes from "%08X" and response from hex
    // output, so neither can hold a quote or a line end.
    const char *fields[] = {info->username, info->realm, info->nonce, info->uri, info->opaque, info->qop,
                            info->cnonce,   info->algorithm};
    for (const char *f : fields) {
        if (unsafe_in_header(f)) {
            log_print(VLOG_ERROR, "%s, a credential field holds a quote or line end\r\n", "http_build_auth_line");
            return 0;
        }
    }
    Line line = {buf, size, 0, true};
    line.add("Authorization: Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", response=\"%s\"",
             info->username, info->realm, info->nonce, info->uri, info->response);
    // opaque is echoed whenever the challenge carried one, even an empty one; opaque_flag tells an
    // absent opaque from an empty one.
    if (info->opaque_flag) {
        line.add(", opaque=\"%s\"", info->opaque);
    }
    // qop, cnonce and nc are sent together and only with a qop, since digest_response uses nc and
    // cnonce only then.
    if (info->qop[0] != '\0') {
        line.add(", qop=\"%s\", cnonce=\"%s\", nc=%s", info->qop, info->cnonce, info->nc_text);
    }
    // The algorithm goes unquoted, exactly as received, such as SHA-256-sess. An empty algorithm
    // sends no parameter, and hash_for reads that as MD5.
    if (info->algorithm[0] != '\0') {
        line.add(", algorithm=%s", info->algorithm);
    }
    line.add("\r\n");
    return line.ok ? line.len : 0;
}

}  // namespace

void http_auth_warn_basic_plain(const char *fn, const char *host, int port)
{
    // Remembered for the life of the process: a relay that reconnects every
    // few seconds must not repeat it. Past the bound every new peer is still
    // told, only no longer remembered.
    static std::mutex mutex;
    // Function-local statics are initialised once and thread-safely, and the mutex guards every
    // later use of the set.
    static std::set<std::string> warned;
    const size_t k_max_remembered = 4096;
    char key[320];
    // The key is "host:port". A null host gives ":554" for port 554.
    snprintf(key, sizeof(key), "%s:%d", host != nullptr ? host : "", port);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (warned.count(key) != 0) {
            return;
        }
        // After 4096 entries new keys are no longer stored, so those peers are warned on every
        // call. The set never shrinks.
        if (warned.size() < k_max_remembered) {
            // A failed insert only loses the record of this peer; the warning below is still
            // logged.
            try {
                warned.insert(key);
            } catch (const std::bad_alloc &) {
            }
        }
    }
    // The warning is logged after the lock is released, so logging never holds the mutex.
    log_print(VLOG_WARN,
              "%s, %s offers only Basic authentication: the password crosses the network in clear\r\n", fn, key);
}

// Each public wrapper fixes the family. Here MD5 is used whatever algorithm says, and the name
// only decides whether the -sess step applies.
int http_digest_ha1(const char *algorithm, const char *user, const char *realm, const char *password,
                    const char *nonce, const char *cnonce, char *out, int out_size)
{
    return digest_ha1(k_md5, algorithm, user, realm, password, nonce, cnonce, out, out_size);
}

int http_digest_sha256_ha1(const char *algorithm, const char *user, const char *realm, const char *password,
                           const char *nonce, const char *cnonce, char *out, int out_size)
{
    return digest_ha1(k_sha256, algorithm, user, realm, password, nonce, cnonce, out, out_size);
}

int http_digest_response(const char *ha1_hex, const char *nonce, const char *nc_text, const char *cnonce,
                         const char *qop, const char *method, const char *uri, const char *entity_hex,
                         uint8_t *out)
{
    // out receives 16 bytes from this MD5 form and 32 from the SHA-256 form.
    return digest_response(k_md5, ha1_hex, nonce, nc_text, cnonce, qop, method, uri, entity_hex, out);
}

int http_digest_sha256_response(const char *ha1_hex, const char *nonce, const char *nc_text, const char *cnonce,
                                const char *qop, const char *method, const char *uri, const char *entity_hex,
                                uint8_t *out)
{
    return digest_response(k_sha256, ha1_hex, nonce, nc_text, cnonce, qop, method, uri, entity_hex, out);
}

int http_digest_response_hex(const char *ha1_hex, const char *nonce, const char *nc_text, const char *cnonce,
                             const char *qop, const char *method, const char *uri, const char *entity_hex,
                             char *out, int out_size)
{
    return digest_response_hex(k_md5, ha1_hex, nonce, nc_text, cnonce, qop, method, uri, entity_hex, out,
                               out_size);
}

int http_digest_sha256_response_hex(const char *ha1_hex, const char *nonce, const char *nc_text,
                                    const char *cnonce, const char *qop, const char *method, const char *uri,
                                    const char *entity_hex, char *out, int out_size)
{
    return digest_response_hex(k_sha256, ha1_hex, nonce, nc_text, cnonce, qop, method, uri, entity_hex, out,
                               out_size);
}

int http_digest_verify(const HTTP_AUTH_INFO *client, const HTTP_AUTH_INFO *server, const char *method,
                       const char *password, const char *request_uri)
{
    if (client == nullptr || server == nullptr || method == nullptr || password == nullptr ||
        request_uri == nullptr) {
        return 0;
    }
    // The family is the one the client named. An unknown name fails before any hashing.
    const Hash *h = hash_for(client->algorithm);
    if (h == nullptr || !uri_matches(client->uri, request_uri)) {
        return 0;
    }
    char ha1[2 * SHA256_DIGEST_LEN + 1];
    // HA1 uses the server's realm and the caller's password, with the client's nonce and cnonce
    // for -sess.
    if (!digest_ha1(*h, client->algorithm, client->username, server->realm, password, client->nonce,
                    client->cnonce, ha1, sizeof(ha1))) {
        return 0;
    }
    // Requests checked here carry no body, so auth-int covers the empty one.
    char entity[2 * SHA256_DIGEST_LEN + 1];
    // For qop auth-int, HA2 becomes H(method:uri:H("")), the hash of an empty body.
    const char *no_body[] = {""};
    if (!hash_hex(*h, no_body, 1, entity, sizeof(entity))) {
        return 0;
    }
    char expected[2 * SHA256_DIGEST_LEN + 1];
    // The expected response is computed over server->nonce, the nonce this server issued, so a
    // response computed over any other nonce does not match.
    if (!digest_response_hex(*h, ha1, server->nonce, client->nc_text, client->cnonce, client->qop, method,
                             client->uri, entity, expected, sizeof(expected))) {
        return 0;
    }
    int ok = hex_equal(expected, client->response) ? 1 : 0;
    // ha1 holds password-derived data and is wiped before returning.
    OPENSSL_cleanse(ha1, sizeof(ha1));
    return ok;
}

int http_parse_auth_header(const char *value, HTTP_AUTH_INFO *info)
{
    if (value == nullptr || info == nullptr) {
        return 0;
    }
    int at = 0;
    // Only the Digest scheme is accepted; a Basic header returns 0.
    if (!scheme_is(value, "digest", &at)) {
        return 0;
    }
    const char *p = value + at;
    int len = (int)strlen(p);
    // All five parameters are required. On failure, info may already hold the parameters read
    // before the missing one.
    if (!get_param_value(p, len, "username", info->username, sizeof(info->username)) ||
        !get_param_value(p, len, "realm", info->realm, sizeof(info->realm)) ||
        !get_param_value(p, len, "nonce", info->nonce, sizeof(info->nonce)) ||
        !get_param_value(p, len, "uri", info->uri, sizeof(info->uri)) ||
        !get_param_value(p, len, "response", info->response, sizeof(info->response))) {
        return 0;
    }
    // algorithm is optional, and a missing one is cleared so a value left from an earlier parse
    // into the same record is not used.
    if (!get_param_value(p, len, "algorithm", info->algorithm, sizeof(info->algorithm))) {
        info->algorithm[0] = '\0';
    }
    // With a qop present, cnonce and nc are optional and default to empty. An empty nc_text leaves
    // nc at 0.
    if (get_param_value(p, len, "qop", info->qop, sizeof(info->qop))) {
        if (!get_param_value(p, len, "cnonce", info->cnonce, sizeof(info->cnonce))) {
            info->cnonce[0] = '\0';
        }
        if (!get_param_value(p, len, "nc", info->nc_text, sizeof(info->nc_text))) {
            info->nc_text[0] = '\0';
        }
        info->nc = 0;
        // Each hex digit shifts nc left by 4 bits in uint32_t: "0000001a" gives 26. Any character
        // that is not a hex digit fails the whole parse.
        for (const char *c = info->nc_text; *c != '\0'; c++) {
            if (!isxdigit((unsigned char)*c)) {
                return 0;
            }
            info->nc = (int32_t)(((uint32_t)info->nc << 4) |
                                 (uint32_t)(isdigit((unsigned char)*c) ? *c - '0' : (tolower(*c) - 'a' + 10)));
        }
        return 1;
    }
    // Without a qop, the fields left from an earlier parse into the same record are cleared.
    info->qop[0] = '\0';
    info->cnonce[0] = '\0';
    info->nc_text[0] = '\0';
    info->nc = 0;
    return 1;
}

int http_get_digest_params(const char *text, int len, HTTP_AUTH_INFO *info)
{
    if (text == nullptr || info == nullptr || len < 0) {
        return 0;
    }
    // An absent algorithm is cleared, which later selects MD5.
    if (!get_param_value(text, len, "algorithm", info->algorithm, sizeof(info->algorithm))) {
        info->algorithm[0] = '\0';
    }
    // algorithm is already written when a missing realm or nonce returns 0.
    if (!get_param_value(text, len, "realm", info->realm, sizeof(info->realm)) ||
        !get_param_value(text, len, "nonce", info->nonce, sizeof(info->nonce))) {
        return 0;
    }
    // qop is reduced to "auth" or empty. A challenge that offers only auth-int is answered in the
    // form without a qop.
    if (get_param_value(text, len, "qop", info->qop, sizeof(info->qop))) {
        normalise_qop(info->qop);
    } else {
        info->qop[0] = '\0';
    }
    if (get_param_value(text, len, "opaque", info->opaque, sizeof(info->opaque))) {
        info->opaque_flag = 1;
    } else {
        info->opaque[0] = '\0';
        info->opaque_flag = 0;
    }
    return 1;
}

int http_parse_auth_challenge(const char *value, HTTP_AUTH_INFO *info)
{
    if (value == nullptr || info == nullptr) {
        return 0;
    }
    int at = 0;
    if (!scheme_is(value, "digest", &at)) {
        return 0;
    }
    if (!http_get_digest_params(value + at, (int)strlen(value + at), info)) {
        return 0;
    }
    // An unknown algorithm still fills info but returns 0, so the challenge is refused.
    return hash_for(info->algorithm) != nullptr ? 1 : 0;
}

int http_cln_md5_response(HTTP_AUTH_INFO *info, const char *method)
{
    // A null info returns 0 before any hashing.
    return info != nullptr ? cln_response(k_md5, info, method) : 0;
}

int http_cln_sha256_response(HTTP_AUTH_INFO *info, const char *method)
{
    return info != nullptr ? cln_response(k_sha256, info, method) : 0;
}

int http_calc_auth_digest(HTTP_AUTH_INFO *info, const char *method)
{
    if (info == nullptr || method == nullptr) {
        return 0;
    }
    const Hash *h = hash_for(info->algorithm);
    if (h == nullptr) {
        // response is emptied on every failure path, so a 0 return never leaves an older response
        // in place.
        info->response[0] = '\0';
        return 0;
    }
    uint32_t r[2];
    // 8 random bytes become the cnonce, 16 upper-case hex characters: r = {0x1, 0xABC} gives
    // "0000000100000ABC".
    if (RAND_bytes((unsigned char *)r, sizeof(r)) != 1) {
        info->response[0] = '\0';
        return 0;
    }
    // nc is raised before hashing, so after a fresh record (nc 0) the first request sends
    // "00000001".
    info->nc += 1;
    snprintf(info->nc_text, sizeof(info->nc_text), "%08X", (uint32_t)info->nc);
    snprintf(info->cnonce, sizeof(info->cnonce), "%08X%08X", r[0], r[1]);
    if (!cln_response(*h, info, method)) {
        info->response[0] = '\0';
        return 0;
    }
    return 1;
}

int http_build_auth_line(int auth_mode, HTTP_AUTH_INFO *info, const char *method, char *buf, int size)
{
    if (info == nullptr || buf == nullptr || size <= 0) {
        return 0;
    }
    // buf is emptied first, and again whenever n is 0, so a 0 return always leaves an empty
    // string.
    buf[0] = '\0';
    int n = 0;
    if (auth_mode == HTTP_AUTH_DIGEST) {
        // Digest needs the method because the response hashes it; Basic does not. Any mode other
        // than the two constants returns 0.
        n = method != nullptr ? build_digest(info, method, buf, size) : 0;
    } else if (auth_mode == HTTP_AUTH_BASIC) {
        n = build_basic(info, buf, size);
    }
    if (n == 0) {
        buf[0] = '\0';
    }
    return n;
}
