// RTSP 1.0 messages: a pooled record over one network buffer, parsed in place
// (start line, header lines, SDP or "name: value" body) and built by
// formatting lines into the same buffer.
#pragma once

#include <cstdint>

#include "ppstack.h"
#include "sys_buf.h"

struct RTSPMSG;

int rtsp_msg_buf_init(int n);  // 1 ok (also when the pool exists), 0 failed
void rtsp_msg_buf_deinit();
RTSPMSG *rtsp_get_msg_buf();  // null when no record or buffer is free
void rtsp_free_msg(RTSPMSG *msg);

int rtsp_is_rtsp_msg(const char *bytes);  // begins with a method name or "RTSP/1.0"
int rtsp_msg_parse_part1(char *text, int len, RTSPMSG *msg);  // start line + headers; bytes or -1
int rtsp_msg_parse_part2(char *text, int len, RTSPMSG *msg);  // body; bytes or -1
int rtsp_msg_parse(char *text, int len, RTSPMSG *msg);        // both; bytes or -1
int rtsp_ctt_parse(RTSPMSG *msg);

void rtsp_add_tx_msg_fline(RTSPMSG *msg, const char *token, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void rtsp_add_tx_msg_line(RTSPMSG *msg, const char *name, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void rtsp_add_tx_msg_sdp_line(RTSPMSG *msg, const char *name, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int rtsp_msg_with_sdp(RTSPMSG *msg);

// Length of the head of text[0, len) up to and including the first blank
// line ("\r\n\r\n"), or 0 when it is not all there; a NUL ends the scan.
int rtsp_pkt_len(const char *text, int len);

// Further operations.
JDRV *rtsp_get_headline(RTSPMSG *msg, const char *name);  // first header of that name
JDRV *rtsp_get_sdp_line(RTSPMSG *msg, const char *name);  // first body line of that name
int rtsp_copy_msg_line(RTSPMSG *src, RTSPMSG *dst, const char *name);
uint32_t rtsp_msg_buf_idle_num();
// Records the receive paths leave in the pool, so the task thread always
// finds one for its answer.
constexpr uint32_t RTSP_MSG_RESERVE = 1;
void rtsp_free_msg_content(RTSPMSG *msg);  // lists and buffer only
int rtsp_method_code(const char *name);    // 0 when not in the table
const char *rtsp_method_name(int code);    // null when not in the table

// Writes the text form of msg (start line, headers, blank line, body) into
// buf; returns its length, or -1 when it does not fit (nothing is cut).
int rtsp_msg_serialize(RTSPMSG *msg, char *buf, int size, int value_only_names);

enum {
    RTSP_MSG_INVALID = -1,
    RTSP_MSG_REQUEST = 0,
    RTSP_MSG_RESPONSE = 1,
};

enum {
    RTSP_METHOD_DESCRIBE = 1,
    RTSP_METHOD_ANNOUNCE = 2,
    RTSP_METHOD_OPTIONS = 3,
    RTSP_METHOD_PAUSE = 4,
    RTSP_METHOD_PLAY = 5,
    RTSP_METHOD_RECORD = 6,
    RTSP_METHOD_REDIRECT = 7,
    RTSP_METHOD_SETUP = 8,
    RTSP_METHOD_SET_PARAMETER = 9,
    RTSP_METHOD_GET_PARAMETER = 10,
    RTSP_METHOD_TEARDOWN = 11,
};

constexpr uint32_t RTSP_CTT_SDP = 2;
constexpr int RTSP_BUILD_BUDGET = 1600;  // bytes of msg_buf an outgoing message may use

struct RTSPMSG {
    int32_t msg_type;       // RTSP_MSG_INVALID, _REQUEST or _RESPONSE
    uint32_t msg_sub_type;  // method code of a request, status code of a response
    char token[32];         // method name or "RTSP/1.0"
    char *rest;             // start line after the first word, inside msg_buf
    PPSN_CTX hdr_ctx;       // JDRV header lines, unguarded
    PPSN_CTX sdp_ctx;       // JDRV body lines, unguarded
    int32_t hdr_len;
    int32_t sdp_len;
    uint32_t ctt_type;
    int32_t ctt_len;
    char *msg_buf;  // one network buffer
    int32_t msg_buf_offset;
    int32_t build_failed;  // an add operation left a line out: the message must not be sent
};
