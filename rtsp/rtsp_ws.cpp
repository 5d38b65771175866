/*
 * Handles RTSP carried over WebSocket connections of the HTTP server. rtsp_ws_msg_process checks a
 * GET upgrade request and answers it with 101. It then binds an idle session slot (RUA) and a
 * fixed receive buffer to the HTTP connection. After that, rtsp_ws_data_process appends each
 * incoming chunk to that buffer, decodes whole frames one at a time, and passes text and binary
 * payloads through rtsp_ws_rtsp_process into the RTSP receive path, answering pings itself.
 * Outgoing session data goes through rtsp_ws_send_msg, which sends on rua->ws_cln only while the
 * connection is marked open.
 */
#include "rtsp_ws.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "base64.h"
#include "http_msg.h"
#include "http_srv.h"
#include "rtsp_http.h"
#include "rtsp_rsua.h"
#include "rtsp_rx.h"
#include "rtsp_task.h"
#include "sys_hash.h"
#include "sys_log.h"
#include "ws_frame.h"

namespace {

// Function name printed first in every refusal log line, so all refusals report the upgrade
// handler.
const char *k_fn = "rtsp_ws_msg_process";

// Logs with fmt taking k_fn and then arg, and returns 0 so callers can return its result directly;
// formats with one %s ignore the default empty arg.
int refuse(const char *fmt, const char *arg = "")
{
    log_print(VLOG_ERROR, fmt, k_fn, arg);
    return 0;
}

// Frames a payload into one buffer, so it is written in one call: by tx,
// which waits for the peer (senders of the session), or http_srv_cln_post,
// which never does (the HTTP thread).
int send_frame(HTTPCLN *cln, int opcode, const char *payload, int len,
               int (*tx)(HTTPCLN *, const char *, int) = http_srv_cln_tx)
{
    // WS_MAX_HEADER spare bytes sit in front of the payload, and the header is written into the
    // head bytes just before p, so header and payload are contiguous without a second copy; e.g.
    // len 10 gives 10 + WS_MAX_HEADER bytes with the payload at offset WS_MAX_HEADER.
    std::vector<uint8_t> frame((size_t)len + WS_MAX_HEADER);
    uint8_t *p = frame.data() + WS_MAX_HEADER;
    // A zero-length frame, such as an empty pong, copies nothing.
    if (len > 0) {
        memcpy(p, payload, (size_t)len);
    }
    int head = ws_encode_data(p, (uint32_t)len, opcode, 0);
    // A negative head means no header could be built; nothing is sent.
    if (head < 0) {
        return 0;
    }
    int total = head + len;
    int n = tx(cln, reinterpret_cast<const char *>(p - head), total);
    // A short write counts as a failure and is not retried, since the rest of a partial frame
    // could not be resent in order.
    if (n != total) {
        // The connection is over after its first failure; the HTTP server
        // counts the rest.
        if (http_srv_cln_tx_failures(cln) <= 1) {
            log_print(VLOG_ERROR, "%s, message send failed. slen=%d\r\n", "rtsp_ws_send_msg", n);
        }
        return 0;
    }
    return 1;
}

}  // namespace

// Builds the handshake answer as base64 of the 20-byte SHA-1 digest, which is 28 characters; out
// must also hold the terminator, so size must be at least 29, and 0 comes back if hashing fails or
// out is too small.
int rtsp_ws_accept_value(const char *key, char *out, int size)
{
    static const char k_guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    SHA1_CTX_T ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, key, (unsigned)strlen(key));
    sha1_update(&ctx, k_guid, (unsigned)strlen(k_guid));
    uint8_t digest[SHA1_DIGEST_LEN];
    if (!sha1_final(&ctx, digest)) {
        return 0;
    }
    return base64_encode(digest, SHA1_DIGEST_LEN, out, (unsigned)size) > 0 ? 1 : 0;
}

// Checks run in the order method, request line, version, Upgrade, subprotocol, WebSocket version,
// key, and each refusal returns before any slot or memory is taken, so nothing needs undoing.
int rtsp_ws_msg_process(HTTPCLN *cln, HTTPMSG *msg)
{
    if (strcasecmp(msg->token, "GET") != 0) {
        return refuse("%s, The request method (%s) is invalid.\r\n", msg->token);
    }
    char uri[512];
    char version[32];
    // The %511s and %31s widths bound the copies to the arrays; both tokens must be present.
    if (msg->rest == nullptr || sscanf(msg->rest, "%511s %31s", uri, version) != 2) {
        return refuse("%s, Can't parse request %s\r\n", msg->rest != nullptr ? msg->rest : "");
    }
    if (strcasecmp(version, "HTTP/1.1") != 0) {
        return refuse("%s, The http version (%s) is invalid.\r\n", version);
    }
    const char *upgrade = http_get_headline(msg, "Upgrade");
    // Compared case-insensitively over its first nine characters only.
    if (upgrade == nullptr || strncasecmp(upgrade, "websocket", 9) != 0) {
        return refuse("%s, Unknown upgrade value, %s\r\n", upgrade != nullptr ? upgrade : "");
    }
    const char *protocol = http_get_headline(msg, "Sec-WebSocket-Protocol");
    if (protocol == nullptr) {
        return refuse("%s, without protocol\r\n");
    }
    // The echo is bounded: a subprotocol is one short token.
    if (strlen(protocol) > 128) {
        // With this bound and the 28-character accept value, the 101 answer stays near 310 bytes,
        // inside answer[512].
        return refuse("%s, protocol too long\r\n");
    }
    const char *ver = http_get_headline(msg, "Sec-WebSocket-Version");
    if (ver == nullptr) {
        return refuse("%s, without version\r\n");
    }
    // atoi gives 0 for non-numeric text, which also mismatches; the 426 answer names the supported
    // version, is queued without waiting, and the upgrade still fails.
    if (atoi(ver) != RTSP_WS_VERSION) {
        char buf[96];
        int n = snprintf(buf, sizeof(buf), "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: %d\r\n\r\n",
                         RTSP_WS_VERSION);
        http_srv_cln_post(cln, buf, n);
        log_print(VLOG_ERROR, "%s, version %d mismatch\r\n", k_fn, atoi(ver));
        return 0;
    }
    const char *key = http_get_headline(msg, "Sec-WebSocket-Key");
    if (key == nullptr) {
        return refuse("%s, without key\r\n");
    }
    char accept[64];
    // Keys over 64 characters are refused before hashing; the 28-character accept text fits
    // accept[64].
    if (strlen(key) > 64 || !rtsp_ws_accept_value(key, accept, sizeof(accept))) {
        return refuse("%s, bad key\r\n");
    }

    // A slot and the buffer first: an upgrade is never followed by a close.
    RUA *rua = rsua_get_idle_rua();
    if (rua == nullptr) {
        return refuse("%s, rua_get_idle_rua failed\r\n");
    }
    // Fixed-size receive buffer; rtsp_ws_data_process ends the connection if buffered bytes would
    // exceed it.
    auto *buf = static_cast<uint8_t *>(malloc(RTSP_WS_BUF_SIZE));
    if (buf == nullptr) {
        // Returning the slot here means a failed upgrade leaves no slot taken.
        rsua_set_idle_rua(rua);
        return refuse("%s, malloc failed\r\n");
    }
    char answer[512];
    int n = snprintf(answer, sizeof(answer),
                     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: %s\r\nSec-WebSocket-Protocol: %s\r\nSec-WebSocket-Version: %d\r\n\r\n",
                     accept, protocol, RTSP_WS_VERSION);
    log_print(VLOG_DEBUG, "TX >> %s\r\n\r\n", answer);
    // Buffer and slot are both released on a failed post, restoring the state before the request.
    if (http_srv_cln_post(cln, answer, n) != n) {
        free(buf);
        rsua_set_idle_rua(rua);
        log_print(VLOG_ERROR, "%s, message send failed. %d\r\n", k_fn, n);
        return 0;
    }
    // The session is filled in only after the 101 is queued: carrier, TCP-style flag, the empty
    // receive buffer and the connection used for sending.
    rua->carrier = RUA_CARRIER_WEBSOCKET;
    rua_set_flags(rua, RUA_F_TCP);
    rua->ws.data = buf;
    rua->ws.buf_size = RTSP_WS_BUF_SIZE;
    rua->ws.rcv_len = 0;
    rua->ws_cln = cln;
    rtsp_http_take_peer(rua, cln);
    rtsp_http_attach(cln, rua, 1);
    // Set last and atomically, after ws_cln and the buffer are in place, because rtsp_ws_send_msg
    // refuses to send until rua_conn_open reads it as open.
    __atomic_store_n(&rua->conn_open, 1u, __ATOMIC_SEQ_CST);
    rsua_add_rua(rua);
    return 1;
}

int rtsp_ws_data_process(HTTPCLN *cln, const char *data, int len)
{
    // A connection with no bound session or no buffer ends here.
    auto *rua = static_cast<RUA *>(cln->user);
    if (rua == nullptr || rua->ws.data == nullptr) {
        log_print(VLOG_ERROR, "%s, rua is null\r\n", "rtsp_ws_data_process");
        return 0;
    }
    WS_FRAME *f = &rua->ws;
    // The 64-bit sum cannot overflow; a chunk that does not fit ends the connection rather than
    // dropping bytes, e.g. rcv_len 1048000 plus len 1000 exceeds 1048576.
    if ((int64_t)f->rcv_len + len > (int64_t)f->buf_size) {
        log_print(VLOG_ERROR, "%s, recv length(%d) bigger than buff length(%d)\r\n", "rtsp_ws_data_process",
                  (int)f->rcv_len + len, (int)f->buf_size);
        return 0;
    }
    rua_set_activity(rua, (uint32_t)rtsp_uptime());
    memcpy(f->data + f->rcv_len, data, (size_t)len);
    f->rcv_len += (uint32_t)len;
    // Two bytes is the smallest frame header; a 0 from ws_decode_data means the frame is
    // incomplete and keeps the bytes for the next call, and a negative result ends the connection.
    while (f->rcv_len >= 2) {
        int r = ws_decode_data(f);
        if (r == 0) {
            return 1;
        }
        if (r < 0) {
            return 0;
        }
        const char *payload = reinterpret_cast<const char *>(f->data + f->header_len);
        int plen = (int)f->payload_len;
        switch (ws_opcode(f)) {
        case WS_OP_TEXT:
        case WS_OP_BINARY:
            if (!rtsp_ws_rtsp_process(rua, payload, plen)) {
                return 0;
            }
            break;
        case WS_OP_CLOSE:
            log_print(VLOG_INFO, "%s, recv close message\r\n", "rtsp_ws_data_process");
            return 0;
        case WS_OP_PING:
            // Queued, never waited for: a client that pings and does not
            // read fills its own queue and its connection ends, while the
            // HTTP thread goes on serving everyone else.
            if (!send_frame(cln, WS_OP_PONG, payload, plen, http_srv_cln_post)) {
                return 0;
            }
            break;
        case WS_OP_PONG:
            log_print(VLOG_INFO, "%s, recv pong message\r\n", "rtsp_ws_data_process");
            break;
        default:
            log_print(VLOG_INFO, "%s, recv unkonw message %d\r\n", "rtsp_ws_data_process", ws_opcode(f));
            return 0;
        }
        // The handled frame is shifted out so the next starts at data[0]; e.g. rcv_len 100 with a
        // 2-byte header and a 30-byte payload leaves 68 bytes.
        uint32_t used = f->header_len + f->payload_len;
        memmove(f->data, f->data + used, f->rcv_len - used);
        f->rcv_len -= used;
    }
    return 1;
}

// Empty payloads are accepted without feeding anything.
int rtsp_ws_rtsp_process(RUA *rua, const char *payload, int len)
{
    // The payloads make one byte stream, framed like a socket's bytes (a
    // request or packet may span frames).
    return len > 0 ? rtsp_rx_feed(rua, payload, len) : 1;
}

// Refuses before the upgrade completes or while rua_conn_open reports the connection closed;
// otherwise it sends with the waiting http_srv_cln_tx.
int rtsp_ws_send_msg(RUA *rua, int opcode, const char *payload, int len)
{
    if (rua == nullptr || rua->ws_cln == nullptr || !rua_conn_open(rua)) {
        return 0;
    }
    return send_frame(rua->ws_cln, opcode, payload, len);
}
