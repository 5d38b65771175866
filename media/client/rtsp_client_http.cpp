// The pull client's carriers through HTTP infrastructure: the RTSP-over-HTTP
// tunnel (answers and interleaved packets on a GET connection, requests
// base64-encoded on a POST connection, tied by an x-sessioncookie) and RTSP
// over WebSocket (everything in frames of one upgraded connection). Both end
// their set-up by sending OPTIONS; from then on the RTSP exchange runs as on
// a plain connection, always with RTP interleaved, and every received byte
// goes through the same splitter as a TCP connection's.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include "base64.h"
#include "http_cln.h"
#include "rtsp_client.h"
#include "rtsp_request.h"
#include "sys_log.h"

namespace {

// The subprotocol ONVIF defines for RTSP over WebSocket.
const char k_ws_protocol[] = "rtsp.onvif.org";
constexpr int k_ws_block = WS_MAX_PAYLOAD;
constexpr int k_sock_buf = 2 * 1024 * 1024;

void set_sock_bufs(int fd, const char *fn)
{
    int size = k_sock_buf;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
        log_print(VLOG_WARN, "%s, setsockopt SO_RCVBUF error!\n", fn);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
        log_print(VLOG_WARN, "%s, setsockopt SO_SNDBUF error!\n", fn);
    }
}

}  // namespace

int CRtspClient::http_carrier_init(const char *scheme_name, const char *host, int port, const char *path)
{
    bool ws = strcasecmp(scheme_name, "ws") == 0 || strcasecmp(scheme_name, "wss") == 0;
    bool tls = strcasecmp(scheme_name, "https") == 0 || strcasecmp(scheme_name, "wss") == 0;
    int count = ws ? 1 : 2;
    HTTPREQ *reqs[2] = {nullptr, nullptr};
    for (int i = 0; i < count; i++) {
        reqs[i] = new (std::nothrow) HTTPREQ();
        if (reqs[i] == nullptr) {
            delete reqs[0];
            return 0;
        }
        reqs[i]->flags = tls ? (uint32_t)HTTP_REQ_TLS : 0u;
        reqs[i]->port = (uint32_t)port;
        snprintf(reqs[i]->host, sizeof(reqs[i]->host), "%s", host);
        snprintf(reqs[i]->path, sizeof(reqs[i]->path), path[0] == '/' ? "%s" : "/%s", path);
    }
    if (ws) {
        rcua.ws = reqs[0];
        rcua.flags |= RCUA_F_WEBSOCKET;
    } else {
        rcua.http_get = reqs[0];
        rcua.http_post = reqs[1];
        rcua.flags |= RCUA_F_HTTP_TUNNEL;
    }
    // Packets always travel on the carrier; a TLS carrier protects the
    // login as a TLS connection does.
    rcua.flags |= RCUA_F_INTERLEAVED | (tls ? (uint32_t)RCUA_F_TLS : 0u);
    rcua.flags &= ~RCUA_F_MC_REQUESTED;
    return 1;
}

void CRtspClient::http_carrier_shutdown()
{
    sys_os_mutex_enter(rcua.send_mutex);
    http_cln_shutdown(rcua.http_get);
    http_cln_shutdown(rcua.http_post);
    http_cln_shutdown(rcua.ws);
    sys_os_mutex_leave(rcua.send_mutex);
}

void CRtspClient::http_carrier_free()
{
    for (HTTPREQ **slot : {&rcua.http_get, &rcua.http_post, &rcua.ws}) {
        HTTPREQ *req = *slot;
        if (req == nullptr) {
            continue;
        }
        sys_os_mutex_enter(rcua.send_mutex);
        http_cln_free_req(req);
        *slot = nullptr;
        sys_os_mutex_leave(rcua.send_mutex);
        OPENSSL_cleanse(&req->auth_info, sizeof(req->auth_info));
        delete req;
    }
    free(rcua.ws_frame.data);
    memset(&rcua.ws_frame, 0, sizeof(rcua.ws_frame));
}

// Closes one connection of the carrier; under the send lock, so the owner
// never shuts down a number the system has handed out again.
void CRtspClient::http_close(HTTPREQ *req)
{
    sys_os_mutex_enter(rcua.send_mutex);
    http_cln_free_req(req);
    sys_os_mutex_leave(rcua.send_mutex);
}

int CRtspClient::http_open(HTTPREQ *req, const char *fn)
{
    if (!http_cln_connect(req, connect_timeout * 1000)) {
        log_print(VLOG_ERROR, "%s, %s:%d connect failed\r\n", fn, req->host, (int)req->port);
        return 0;
    }
    // A close that came during the connect could not see the socket.
    if (!running) {
        return 0;
    }
    set_sock_bufs(req->sock, fn);
    return 1;
}

// Sends a request head and, with want_answer, waits for the answer's head.
int CRtspClient::http_exchange(HTTPREQ *req, const char *fn, const char *head, bool want_answer)
{
    char auth[1024];
    char text[RCUA_RX_BUF];
    http_cln_auth_line(req, "GET", auth, sizeof(auth));
    int n = snprintf(text, sizeof(text), "%s%s\r\n", head, want_answer ? auth : "");
    OPENSSL_cleanse(auth, sizeof(auth));
    if (n <= 0 || n >= (int)sizeof(text)) {
        log_print(VLOG_ERROR, "%s, request too long\r\n", fn);
        return 0;
    }
    http_cln_log_tx(fn, text);
    int sent = http_cln_tx(req, text, n);
    OPENSSL_cleanse(text, sizeof(text));
    if (sent != n) {
        log_print(VLOG_ERROR, "%s, http_cln_tx failed\r\n", fn);
        return 0;
    }
    if (want_answer && !http_cln_rx_head(req, connect_timeout * 1000)) {
        log_print(VLOG_ERROR, "%s, http_cln_rx_timeout failed\r\n", fn);
        return 0;
    }
    return 1;
}

// A 401 to the tunnel GET or the upgrade: the first is answered once with
// the credentials on a new connection, a second is the end. 1 try again.
int CRtspClient::http_auth_retry(HTTPREQ *req)
{
    if ((req->flags & HTTP_REQ_NEED_AUTH) || rcua.auth.username[0] == '\0') {
        auth_refused("CRtspClient::http_auth_retry");
        return 0;
    }
    http_cln_auth_process(req, rcua.auth.username, rcua.auth.password);
    http_close(req);
    return 1;
}

// Connects req and sends the GET head built by head_fn until an answer other
// than a first 401 arrives. 1 with req->rx_msg set.
int CRtspClient::http_get_answer(HTTPREQ *req, const char *fn, const char *head_fmt, const char *token)
{
    for (;;) {
        if (!http_open(req, fn)) {
            return 0;
        }
        char host[300];
        char head[RCUA_RX_BUF];
        http_cln_host_header(req, host, sizeof(host));
        int n = snprintf(head, sizeof(head), head_fmt, req->path, host, token);
        if (n <= 0 || n >= (int)sizeof(head) || !http_exchange(req, fn, head, true)) {
            return 0;
        }
        if (req->rx_msg->msg_sub_type != 401) {
            return 1;
        }
        if (!http_auth_retry(req)) {
            return 0;
        }
    }
}

int CRtspClient::carrier_ready()
{
    rcua.flags |= RCUA_F_INTERLEAVED;
    return exchange_start();
}

int CRtspClient::rtsp_over_http_start()
{
    const char *fn = "CRtspClient::rtsp_over_http_start";
    HTTPREQ *get = rcua.http_get;
    HTTPREQ *post = rcua.http_post;
    uint32_t r[2] = {0, 0};
    if (RAND_bytes(reinterpret_cast<unsigned char *>(r), sizeof(r)) != 1) {
        return 0;
    }
    char cookie[100];
    snprintf(cookie, sizeof(cookie), "%x%x%x", r[0], r[1], sys_os_get_ms());
    static const char k_get[] =
        "GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: Quorbeline rtsp client\r\nx-sessioncookie: %s\r\n"
        "Accept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n";
    int ok = http_get_answer(get, fn, k_get, cookie);
    if (ok) {
        HTTPMSG *m = get->rx_msg;
        if (m->msg_sub_type != 200 || m->ctt_type != HTTP_CTT_RTSP_TUNNELLED) {
            log_print(VLOG_ERROR, "%s, msg_sub_type=%d, ctt_type=%d\r\n", fn, m->msg_sub_type, m->ctt_type);
            ok = 0;
        }
    }
    // Bytes after the answer's head already belong to the RTSP stream.
    int extra_len = ok ? get->rcv_dlen - get->hdr_len : 0;
    char extra[HTTP_CLN_BUF_SIZE];
    if (extra_len > 0) {
        memcpy(extra, get->rcv_buf + get->hdr_len, (size_t)extra_len);
    }
    if (ok) {
        // The POST carries no Authorization: the cookie binds it to the GET.
        char host[300];
        char head[RCUA_RX_BUF];
        http_cln_host_header(post, host, sizeof(host));
        snprintf(head, sizeof(head),
                 "POST %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: Quorbeline rtsp client\r\nx-sessioncookie: %s\r\n"
                 "Content-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
                 "Content-Length: 32767\r\n",
                 post->path, host, cookie);
        ok = http_open(post, fn) && http_exchange(post, fn, head, false) && carrier_ready();
    }
    if (ok && extra_len > 0 && rtsp_stream_feed(reinterpret_cast<uint8_t *>(extra), extra_len) < 0) {
        ok = 0;
    }
    if (!ok) {
        http_close(get);
        http_close(post);
    }
    return ok;
}

int CRtspClient::rtsp_over_ws_start()
{
    const char *fn = "CRtspClient::rtsp_over_ws_start";
    HTTPREQ *ws = rcua.ws;
    unsigned char nonce[16];
    char key[32];
    if (RAND_bytes(nonce, sizeof(nonce)) != 1 || base64_encode(nonce, sizeof(nonce), key, sizeof(key)) == 0) {
        return 0;
    }
    char fmt[512];
    snprintf(fmt, sizeof(fmt),
             "GET %%s HTTP/1.1\r\nHost: %%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: %%s\r\n"
             "Sec-WebSocket-Protocol: %s\r\nSec-WebSocket-Version: %d\r\n",
             k_ws_protocol, 13);
    int ok = http_get_answer(ws, fn, fmt, key);
    if (ok && ws->rx_msg->msg_sub_type != 101) {
        log_print(VLOG_ERROR, "%s, msg_sub_type=%d, ctt_type=%d\r\n", fn, ws->rx_msg->msg_sub_type,
                  ws->rx_msg->ctt_type);
        ok = 0;
    }
    if (ok) {
        WS_FRAME &f = rcua.ws_frame;
        f.data = static_cast<uint8_t *>(malloc(k_ws_block));
        if (f.data == nullptr) {
            log_print(VLOG_ERROR, "%s, malloc failed!\r\n", fn);
            ok = 0;
        } else {
            f.buf_size = k_ws_block;
            f.rcv_len = 0;
            // Frames that came right behind the answer's head.
            int extra = ws->rcv_dlen - ws->hdr_len;
            if (extra > 0) {
                memcpy(f.data, ws->rcv_buf + ws->hdr_len, (size_t)extra);
                f.rcv_len = (uint32_t)extra;
            }
            ok = carrier_ready() && rtsp_ws_data_process();
        }
    }
    if (!ok) {
        http_close(ws);
    }
    return ok;
}

int CRtspClient::rtsp_over_http_rx()
{
    HTTPREQ *get = rcua.http_get;
    if (get == nullptr || get->sock <= 0) {
        return -1;
    }
    uint8_t *dst = nullptr;
    int room = rx_target(&dst);
    if (room <= 0) {
        return -1;
    }
    int n = http_cln_read(get, reinterpret_cast<char *>(dst), room, 1000);
    if (n == 0) {
        return 1;
    }
    if (n < 0) {
        log_print(VLOG_WARN, "%s, ret = %d, err = %s\r\n", "CRtspClient::rtsp_over_http_rx", n, "closed");
        return -1;
    }
    return rx_taken(n);
}

int CRtspClient::rtsp_over_ws_rx()
{
    HTTPREQ *ws = rcua.ws;
    WS_FRAME &f = rcua.ws_frame;
    if (ws == nullptr || ws->sock <= 0 || f.data == nullptr) {
        return -1;
    }
    int room = (int)(f.buf_size - f.rcv_len);
    int n = room > 0 ? http_cln_read(ws, reinterpret_cast<char *>(f.data + f.rcv_len), room, 1000) : -1;
    if (n == 0) {
        return 1;
    }
    if (n < 0) {
        log_print(VLOG_WARN, "%s, ret = %d, err = %s\r\n", "CRtspClient::rtsp_over_ws_rx", n,
                  room > 0 ? "closed" : "frame larger than the receive block");
        return -1;
    }
    f.rcv_len += (uint32_t)n;
    return rtsp_ws_data_process() ? 2 : -1;
}

int CRtspClient::rtsp_ws_data_process()
{
    const char *fn = "CRtspClient::rtsp_ws_data_process";
    WS_FRAME *f = &rcua.ws_frame;
    while (f->rcv_len >= 2) {
        int r = ws_decode_data(f);
        if (r == 0) {
            break;
        }
        if (r < 0) {
            return 0;
        }
        uint8_t *payload = f->data + f->header_len;
        int plen = (int)f->payload_len;
        int keep = 1;
        switch (ws_opcode(f)) {
        case WS_OP_TEXT:
        case WS_OP_BINARY:
            keep = rtsp_ws_rtsp_process(payload, plen) ? 1 : 0;
            break;
        case WS_OP_PING:
            rcua_ws_send(&rcua, WS_OP_PONG, payload, plen);
            break;
        case WS_OP_PONG:
            log_print(VLOG_INFO, "%s, recv pong message\r\n", fn);
            break;
        case WS_OP_CLOSE:
            log_print(VLOG_INFO, "%s, recv close message\r\n", fn);
            keep = 0;
            break;
        default:
            log_print(VLOG_INFO, "%s, recv unkonw message %d\r\n", fn, ws_opcode(f));
            keep = 0;
            break;
        }
        uint32_t used = f->header_len + f->payload_len;
        memmove(f->data, f->data + used, f->rcv_len - used);
        f->rcv_len -= used;
        if (!keep) {
            return 0;
        }
    }
    return 1;
}

int CRtspClient::rtsp_ws_rtsp_process(const uint8_t *payload, int len)
{
    // Frames cut the stream anywhere: a message or packet may span several.
    return rtsp_stream_feed(payload, len) < 0 ? 0 : 1;
}

int CRtspClient::rtsp_stream_feed(const uint8_t *data, int len)
{
    while (len > 0) {
        uint8_t *dst = nullptr;
        int room = rx_target(&dst);
        if (room <= 0) {
            return -1;
        }
        int n = len < room ? len : room;
        memcpy(dst, data, (size_t)n);
        data += n;
        len -= n;
        if (rx_taken(n) < 0) {
            return -1;
        }
    }
    return 2;
}
