// HTTP Digest (RFC 2617, RFC 7616: MD5, MD5-sess, SHA-256, SHA-256-sess;
// qop auth and auth-int) and Basic authentication, for both roles: the
// server verifies a client's Digest response; the client answers a
// WWW-Authenticate challenge with an Authorization line. Shared by HTTP and
// RTSP. Nothing here logs a password or an Authorization line.
//
// These functions work on header values. The message layer finds the
// headers and hands their values in:
//   http_get_auth_info(msg, info): the first "Authorization" header's value
//       -> http_parse_auth_header.
//   http_get_auth_digest_info(msg, info): clear info->response, then each
//       "WWW-Authenticate" value in order -> http_parse_auth_challenge until
//       one returns 1.
#pragma once

#include <cstdint>

struct HTTP_AUTH_INFO {
    char username[64];
    char password[64];   // client role; never sent in a Digest line
    char uri[300];       // digest-uri
    char qop[32];        // the client role keeps only "auth" or empty
    char nonce[128];
    char cnonce[128];
    char realm[128];
    char algorithm[32];  // as received; empty means MD5
    int32_t opaque_flag;
    char opaque[128];
    int32_t nc;
    char nc_text[12];    // "%08X"
    char response[100];  // lower-case hex
};

// Connection auth modes (http_build_auth_line).
#define HTTP_AUTH_BASIC  0
#define HTTP_AUTH_DIGEST 1

// ---- server role ----

// 1 when the client's response is the one its user's password gives for
// this request: the algorithm is one we know, the digest-uri names
// request_uri (the URI of the request line) and the digests match (compared
// in constant time, hex case ignored). server holds the realm and nonce this
// server issued.
int http_digest_verify(const HTTP_AUTH_INFO *client, const HTTP_AUTH_INFO *server, const char *method,
                       const char *password, const char *request_uri);

// Parses one Authorization header value ("Digest username=..., ...") into
// info. 1 when it is a Digest value with username, realm, nonce, uri and
// response (and, with qop, a hex nc).
int http_parse_auth_header(const char *value, HTTP_AUTH_INFO *info);

// ---- client role ----

// One WWW-Authenticate value: 1 when it is a Digest challenge with realm and
// nonce and an algorithm we can answer; fills algorithm, realm, nonce, qop,
// opaque.
int http_parse_auth_challenge(const char *value, HTTP_AUTH_INFO *info);

// Challenge parameters (after the scheme word) of text[0..len) into info.
// 0 when realm or nonce is missing.
int http_get_digest_params(const char *text, int len, HTTP_AUTH_INFO *info);

// Advances the nonce count, makes a new client nonce and computes response.
// 1 done, 0 for an algorithm we do not know or no random source.
int http_calc_auth_digest(HTTP_AUTH_INFO *info, const char *method);

// Writes the whole "Authorization: ...\r\n" line for the connection's mode
// and returns its length; 0 when nothing can be sent: an unknown mode or
// algorithm, a field that would break the header line, or a line that does
// not fit. Basic is written over any connection: a peer that takes only
// Basic gets it, and over an unencrypted one the caller says so once with
// http_auth_warn_basic_plain.
int http_build_auth_line(int auth_mode, HTTP_AUTH_INFO *info, const char *method, char *buf, int size);

// One WARN per peer (host and port) for the life of the process: its
// password goes as Basic over an unencrypted connection. Never the
// password.
void http_auth_warn_basic_plain(const char *fn, const char *host, int port);

// The response of one algorithm family into info->response; 1 done.
int http_cln_md5_response(HTTP_AUTH_INFO *info, const char *method);
int http_cln_sha256_response(HTTP_AUTH_INFO *info, const char *method);

// ---- digest cores (MD5, and the same with SHA-256) ----

// Hex HA1 = H(user:realm:password); for "md5-sess" / "sha-256-sess" (any
// case) H(that hex:nonce:cnonce), as real clients compute it. out needs 33
// (65) bytes; 1 done.
int http_digest_ha1(const char *algorithm, const char *user, const char *realm, const char *password,
                    const char *nonce, const char *cnonce, char *out, int out_size);
int http_digest_sha256_ha1(const char *algorithm, const char *user, const char *realm, const char *password,
                           const char *nonce, const char *cnonce, char *out, int out_size);

// Raw response digest (16 or 32 bytes) from hex HA1 and the request; the
// entity hex is used only for qop "auth-int". 1 done.
int http_digest_response(const char *ha1_hex, const char *nonce, const char *nc_text, const char *cnonce,
                         const char *qop, const char *method, const char *uri, const char *entity_hex,
                         uint8_t *out);
int http_digest_sha256_response(const char *ha1_hex, const char *nonce, const char *nc_text, const char *cnonce,
                                const char *qop, const char *method, const char *uri, const char *entity_hex,
                                uint8_t *out);

// The same as lower-case hex; out needs 33 (65) bytes.
int http_digest_response_hex(const char *ha1_hex, const char *nonce, const char *nc_text, const char *cnonce,
                             const char *qop, const char *method, const char *uri, const char *entity_hex,
                             char *out, int out_size);
int http_digest_sha256_response_hex(const char *ha1_hex, const char *nonce, const char *nc_text,
                                    const char *cnonce, const char *qop, const char *method, const char *uri,
                                    const char *entity_hex, char *out, int out_size);
