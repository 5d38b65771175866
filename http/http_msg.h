// HTTP/1.x messages, requests and responses: a pooled record whose text lives
// in one buffer it owns (a network buffer, or a heap block for a large
// message). Parsing cuts that buffer into NUL-terminated lines in place and
// keeps pointers into it; building formats lines into it.
//
// Receivers (server, client, MJPEG client) use it in three steps:
//   1. http_pkt_len(text) finds the end of the head (0: not all here yet);
//   2. http_get_msg_buf(head + body + 1), copy the head, http_msg_parse_part1
//      must return exactly the head length;
//   3. check msg->ctt_len against their own cap and against what arrived,
//      then copy the body behind the head and http_msg_parse_part2.
// A Content-Length that is not a plain decimal number within int32 (a sign,
// letters, too many digits, two headers that disagree) fails step 2.
#pragma once

#include <cstdint>

#include "ppstack.h"
#include "sys_buf.h"

struct HTTPMSG;

int http_msg_buf_init(int n);  // creates the pool once; 1 ok
void http_msg_buf_deinit();
// A cleared record with a buffer of at least size bytes; null when none.
HTTPMSG *http_get_msg_buf(int size);
void http_free_msg(HTTPMSG *msg);  // lists, buffer and record; null is fine

int http_is_http_msg(const char *text);  // begins with a method of the table or "HTTP/1.x"
// Head length up to and including CR LF CR LF (or LF LF) in the
// NUL-terminated text; 0 when not all here.
int http_pkt_len(const char *text);
int http_msg_parse_part1(char *text, int len, HTTPMSG *msg);  // bytes parsed or -1
int http_msg_parse_part2(char *body, int len, HTTPMSG *msg);  // body length or -1
int http_msg_parse(char *text, int len, HTTPMSG *msg);        // whole message or -1

const char *http_get_headline(HTTPMSG *msg, const char *name);  // value of the first such header
JDRV *http_find_headline(HTTPMSG *msg, const char *name);
JDRV *http_find_headline_next(HTTPMSG *msg, const char *name, JDRV *after);
int http_get_request_uri(HTTPMSG *msg, char *dst, int size);  // 0 when it does not fit
int http_ctt_parse(HTTPMSG *msg);  // 1 when a known type and a non-zero length were found
// Appends "name: value" built from the format; the outgoing text may use
// HTTP_BUILD_BUDGET bytes of the buffer.
void http_add_tx_line(HTTPMSG *msg, const char *name, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// A record holding buf[0, hdr_len + ctt_len) with its head parsed and its
// body attached; null (logged with caller's name) when no record is free or
// the head does not parse to exactly hdr_len.
HTTPMSG *http_msg_take(const char *buf, int hdr_len, int ctt_len, const char *caller);

// "name<sep> value" lines of text[0, len) into list (header lines of a
// message or of a multipart part). Bytes consumed up to and including the
// empty line, or -1. A null caller parses quietly (a first attempt that
// has a fallback).
int http_line_parse(char *text, int len, char sep, PPSN_CTX *list, const char *caller);
// The same; blank_before_sep false refuses "name : value" (RTSP).
int http_line_parse_ex(char *text, int len, char sep, PPSN_CTX *list, const char *caller, bool blank_before_sep);
JDRV *http_find_line(PPSN_CTX *list, const char *name, JDRV *after);

// Further operations.
void http_msg_push(HTTPMSG *msg);          // the record alone back to the pool
void http_free_msg_content(HTTPMSG *msg);  // lists and buffer, record kept
void http_free_msg_ctx(HTTPMSG *msg, int which);  // 0 headers, 1 content
char *http_get_ctt(HTTPMSG *msg);                  // the body, or null
JDRV *http_find_ctt_line(HTTPMSG *msg, const char *name);
uint32_t http_msg_buf_idle_num();
void http_msg_ctx_init(HTTPMSG *msg);
int http_method_code(const char *name);  // 0 outside the table
int http_ctt_type_code(const char *type_word);

// The first Authorization header as Digest credentials (server role); the
// first usable Digest challenge among the WWW-Authenticate headers (client
// role). 1 found.
struct HTTP_AUTH_INFO;
int http_get_auth_info(HTTPMSG *msg, HTTP_AUTH_INFO *info);
int http_get_auth_digest_info(HTTPMSG *msg, HTTP_AUTH_INFO *info);

// Copies text for the log with its secrets masked: Authorization header
// values, the password of "scheme://user:password@" and the values of query
// parameters named like a credential (token, key, password, secret, auth,
// sig, ...). Returns out.
char *http_mask_secrets(const char *text, char *out, int size);

// Reads a Content-Length value: 1 and *value for a plain decimal number
// (surrounding blanks allowed) within int32, else 0.
int http_parse_content_length(const char *text, int32_t *value);

enum {
    HTTP_MSG_INVALID = -1,
    HTTP_MSG_REQUEST = 0,
    HTTP_MSG_RESPONSE = 1,
};

enum {
    HTTP_METHOD_GET = 1,
    HTTP_METHOD_HEAD = 2,
    HTTP_METHOD_MPOST = 3,
    HTTP_METHOD_MSEARCH = 4,
    HTTP_METHOD_NOTIFY = 5,
    HTTP_METHOD_POST = 6,
    HTTP_METHOD_SUBSCRIBE = 7,
    HTTP_METHOD_UNSUBSCRIBE = 8,
};

enum {
    HTTP_CTT_NONE = 0,
    HTTP_CTT_SDP = 1,
    HTTP_CTT_TXT = 2,
    HTTP_CTT_HTM = 3,
    HTTP_CTT_XML = 4,
    HTTP_CTT_BIN = 5,
    HTTP_CTT_JPG = 6,
    HTTP_CTT_RTSP_TUNNELLED = 7,
    HTTP_CTT_MULTIPART = 8,
    HTTP_CTT_FLV = 9,
    HTTP_CTT_JSON = 10,
};
int http_is_text_ctt(int type);  // the types whose bodies are text

constexpr int HTTP_BUILD_BUDGET = 1600;

struct HTTPMSG {
    int32_t msg_type;      // HTTP_MSG_*
    int32_t msg_sub_type;  // method code of a request, status of a response
    char token[32];        // method name or protocol version
    char *rest;            // start line after the first word
    PPSN_CTX hdr_ctx;      // JDRV header lines, unguarded
    PPSN_CTX ctt_ctx;      // one JDRV with an empty name: the body
    int32_t hdr_len;
    int32_t ctt_len;
    int32_t ctt_type;
    char boundary[256];
    int32_t keep_alive;
    char *msg_buf;
    int32_t msg_buf_offset;
    int32_t msg_buf_size;  // bytes of msg_buf
    int32_t ctt_bad;       // Content-Length was not a number we accept
};
