#include "rtsp_http.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base64.h"
#include "http_srv.h"
#include "rtsp_cfg.h"
#include "rtsp_rsua.h"
#include "rtsp_rx.h"
#include "rtsp_task.h"
#include "rtsp_ws.h"
#include "sys_log.h"

namespace {

HTTPSRV g_http_srv;
HTTPSRV g_https_srv;
bool g_http_on = false;
bool g_https_on = false;

// Guards the binding fields of sessions (cookie, http_get, http_post,
// ws_cln) between the two listeners' threads and the release. Where both
// are held, a connection's user_mutex comes first: the data and end
// callbacks hold it when they stop a session, whose shutdown takes this
// lock. No thread takes a user_mutex while it holds this lock alone.
SYS_MUTEX g_bind_mutex = nullptr;

void bind_lock()
{
    sys_os_mutex_enter(g_bind_mutex);
}

void bind_unlock()
{
    sys_os_mutex_leave(g_bind_mutex);
}

// Binding a connection sets its user under the bind lock: its user_mutex is
// taken first, in the order of the callbacks (rtsp_http_attach takes it
// again; the mutex is recursive).
void bind_lock(HTTPCLN *cln)
{
    sys_os_mutex_enter(cln->user_mutex);
    bind_lock();
}

void bind_unlock(HTTPCLN *cln)
{
    bind_unlock();
    sys_os_mutex_leave(cln->user_mutex);
}

enum { HALF_NONE, HALF_GET, HALF_POST };

// Which connection of its session cln is. The release clears the session's
// connections under the bind lock, so they are read under it too; the
// caller holds cln's user_mutex. A WebSocket connection counts as a GET
// half: it carries its session.
int bound_half(const RUA *rua, const HTTPCLN *cln)
{
    if (rua == nullptr) {
        return HALF_NONE;
    }
    bind_lock();
    int half = (rua->http_get == cln || rua->ws_cln == cln) ? HALF_GET
               : rua->http_post == cln                      ? HALF_POST
                                                            : HALF_NONE;
    bind_unlock();
    return half;
}

// Detaches a half from the session and drops the session's reference.
void detach(HTTPCLN *cln)
{
    if (cln == nullptr) {
        return;
    }
    sys_os_mutex_enter(cln->user_mutex);
    cln->user = nullptr;
    sys_os_mutex_leave(cln->user_mutex);
    http_free_used_cln(cln->srv, cln);
}

int answer_get(HTTPCLN *cln)
{
    // No Content-Length: the answer's body is the session's whole stream,
    // and a length of 0 would tell HTTP clients (ffmpeg) it is empty.
    char buf[256];
    int n = snprintf(buf, sizeof(buf),
                     "HTTP/1.1 200 OK\r\nServer: quorbeline\r\nContent-Type: %s\r\n"
                     "Cache-Control: no-cache\r\nPragma: no-cache\r\n\r\n",
                     "application/x-rtsp-tunnelled");
    log_print(VLOG_DEBUG, "TX >> %s\r\n\r\n", buf);
    return http_srv_cln_post(cln, buf, n) == n ? 1 : 0;  // on the HTTP thread: never waits
}

int tunnel_get(HTTPCLN *cln, const char *cookie)
{
    size_t clen = strlen(cookie);
    if (clen == 0 || clen >= sizeof(RUA::cookie)) {
        log_print(VLOG_ERROR, "%s, bad cookie\r\n", "rtsp_http_msg_process");
        return 0;
    }
    bind_lock(cln);
    if (rsua_find_by_cookie(cookie) != nullptr) {
        bind_unlock(cln);
        log_print(VLOG_ERROR, "%s, cookie in use\r\n", "rtsp_http_msg_process");
        return 0;
    }
    RUA *rua = rsua_get_idle_rua();
    if (rua == nullptr) {
        bind_unlock(cln);
        log_print(VLOG_ERROR, "%s, rua_get_idle_rua failed\r\n", "rtsp_http_msg_process");
        return 0;
    }
    rua->carrier = RUA_CARRIER_TUNNEL;
    rua_set_flags(rua, RUA_F_TCP);
    rua->http_get = cln;
    memcpy(rua->cookie, cookie, clen + 1);
    // Notifications and SDP see the player's address: the GET half's peer.
    rtsp_http_take_peer(rua, cln);
    rtsp_http_attach(cln, rua, 0);
    __atomic_store_n(&rua->conn_open, 1u, __ATOMIC_SEQ_CST);
    rsua_add_rua(rua);
    bind_unlock(cln);
    if (!answer_get(cln)) {
        rtsp_stop_rua(rua);
        return 0;
    }
    return 1;
}

int tunnel_post(HTTPCLN *cln, const char *cookie)
{
    bind_lock(cln);
    RUA *rua = rsua_find_by_cookie(cookie);
    // Only the tunnel that announced this cookie on this listener, and only
    // while it has no POST: nobody's session can be taken over.
    bool ok = rua != nullptr && rua->http_get != nullptr && rua->http_get->srv == cln->srv &&
              rua->http_post == nullptr && rua_conn_open(rua);
    char *buf = ok ? static_cast<char *>(calloc(1, RTSP_HTTP_B64_SIZE)) : nullptr;
    if (ok && buf != nullptr) {
        free(rua->b64_buf);
        rua->b64_buf = buf;
        rua->b64_len = 0;
        rua->b64_size = RTSP_HTTP_B64_SIZE;
        rua->http_post = cln;
        rua_set_activity(rua, (uint32_t)rtsp_uptime());
        rtsp_http_attach(cln, rua, 0);
    }
    bind_unlock(cln);
    if (!ok || buf == nullptr) {
        log_print(VLOG_ERROR, "%s, no tunnel for this POST\r\n", "rtsp_http_msg_process");
        return 0;
    }
    return 1;
}

// Decodes the whole 4-character groups of the held text and feeds them to
// the session; a group cut by the segment waits for the rest. 1 keep.
int feed_base64(RUA *rua)
{
    char *b = rua->b64_buf;
    int n = rua->b64_len;
    // Compact: keep the alphabet and '=', step over line breaks and blanks,
    // leave interleaved packets the client sent unencoded.
    int w = 0;
    int i = 0;
    while (i < n) {
        char c = b[i];
        if (is_base64_char(c) || c == '=') {
            b[w++] = c;
            i++;
        } else if (c == '$' && w % 4 == 0) {
            if (n - i < 4) {
                break;
            }
            int plen = ((uint8_t)b[i + 2] << 8) | (uint8_t)b[i + 3];
            if (n - i < 4 + plen) {
                break;
            }
            i += 4 + plen;  // not used by the server
        } else {
            i++;
        }
    }
    // Bytes not yet walked (a cut '$' packet) stay behind the compacted text.
    memmove(b + w, b + i, (size_t)(n - i));
    int tail = n - i;
    int whole = (w / 4) * 4;
    unsigned char out[RTSP_HTTP_B64_SIZE];
    int o = 0;
    for (int g = 0; g < whole; g += 4) {
        int d = base64_decode(b + g, 4, out + o, (unsigned)(sizeof(out) - (size_t)o));
        if (d < 0) {
            log_print(VLOG_ERROR, "%s, base64_decode failed\r\n", "rtsp_http_data_process1");
            return 0;
        }
        o += d;
    }
    memmove(b, b + whole, (size_t)(w - whole + tail));
    rua->b64_len = w - whole + tail;
    return o > 0 ? rtsp_rx_feed(rua, reinterpret_cast<char *>(out), o) : 1;
}

}  // namespace

void rtsp_http_attach(HTTPCLN *cln, RUA *rua, int kind)
{
    http_srv_cln_ref(cln);
    sys_os_mutex_enter(cln->user_mutex);
    cln->user = rua;
    cln->kind = kind;
    sys_os_mutex_leave(cln->user_mutex);
    http_srv_cln_set_raw(cln);
}

void rtsp_http_take_peer(RUA *rua, HTTPCLN *cln)
{
    if (cln->has_v6) {
        rua->is_v6 = 1;
        rua->addr6 = cln->peer_v6;
    } else {
        rua->is_v4 = 1;
        rua->addr4 = cln->peer_v4;
    }
    rua_set_activity(rua, (uint32_t)rtsp_uptime());
}

int rtsp_http_msg_process(HTTPCLN *cln, HTTPMSG *msg)
{
    const char *cookie = http_get_headline(msg, "x-sessioncookie");
    if (cookie == nullptr) {
        return 0;
    }
    sys_os_mutex_enter(cln->user_mutex);
    bool bound = cln->user != nullptr;
    sys_os_mutex_leave(cln->user_mutex);
    if (bound) {
        log_print(VLOG_ERROR, "%s, rua already exist\r\n", "rtsp_http_msg_process");
        return 0;
    }
    if (strstr(msg->token, "GET") != nullptr) {
        return tunnel_get(cln, cookie);
    }
    if (strstr(msg->token, "POST") != nullptr) {
        return tunnel_post(cln, cookie);
    }
    return 1;
}

int rtsp_http_msg_cb(HTTPCLN *cln, HTTPMSG *msg, void *user)
{
    (void)user;
    if (msg != nullptr) {
        int keep = 1;
        if (http_get_headline(msg, "Sec-WebSocket-Key") != nullptr) {
            sys_os_mutex_enter(cln->user_mutex);
            bool bound = cln->user != nullptr;
            sys_os_mutex_leave(cln->user_mutex);
            keep = bound ? 0 : rtsp_ws_msg_process(cln, msg);
        } else if (http_get_headline(msg, "x-sessioncookie") != nullptr) {
            keep = rtsp_http_msg_process(cln, msg);
        }
        http_free_msg(msg);
        return keep;
    }
    // The connection ended. The GET half carries the session: it ends with
    // it. A POST half alone only lets go, so a client may open another.
    sys_os_mutex_enter(cln->user_mutex);
    auto *rua = static_cast<RUA *>(cln->user);
    bool is_get = bound_half(rua, cln) == HALF_GET;
    if (is_get) {
        rtsp_stop_rua(rua);
    } else {
        cln->user = nullptr;
    }
    sys_os_mutex_leave(cln->user_mutex);
    if (rua != nullptr && !is_get) {
        bind_lock();
        bool mine = rua->http_post == cln;
        if (mine) {
            rua->http_post = nullptr;
        }
        bind_unlock();
        if (mine) {
            http_free_used_cln(cln->srv, cln);
        }
    }
    http_free_used_cln(cln->srv, cln);  // the server's reference
    return 0;
}

int rtsp_http_data_process(HTTPCLN *cln, const char *data, int len)
{
    auto *rua = static_cast<RUA *>(cln->user);
    if (rua == nullptr) {
        log_print(VLOG_ERROR, "%s, rua is null\r\n", "rtsp_http_data_process");
        return 0;
    }
    rua_set_activity(rua, (uint32_t)rtsp_uptime());
    if (bound_half(rua, cln) != HALF_POST || rua->b64_buf == nullptr) {
        // Bytes on the GET half: the client has nothing to say there.
        return 0;
    }
    if (rua->b64_len + len > rua->b64_size) {
        log_print(VLOG_ERROR, "%s, len=%d, base64 buff len=%d, tlen=%d\r\n", "rtsp_http_data_process", len,
                  rua->b64_len, rua->b64_size);
        return 0;
    }
    memcpy(rua->b64_buf + rua->b64_len, data, (size_t)len);
    rua->b64_len += len;
    return feed_base64(rua);
}

int rtsp_http_data_cb(HTTPCLN *cln, char *data, int len, void *user)
{
    (void)user;
    sys_os_mutex_enter(cln->user_mutex);
    int keep = 0;
    if (cln->user != nullptr) {
        keep = cln->kind == 1 ? rtsp_ws_data_process(cln, data, len) : rtsp_http_data_process(cln, data, len);
    }
    if (!keep && cln->user != nullptr) {
        auto *rua = static_cast<RUA *>(cln->user);
        if (bound_half(rua, cln) != HALF_NONE) {
            rtsp_stop_rua(rua);
        }
    }
    sys_os_mutex_leave(cln->user_mutex);
    return keep;
}

void rtsp_http_conn_shutdown(RUA *rua)
{
    if (rua == nullptr || (rua->carrier != RUA_CARRIER_WEBSOCKET && rua->carrier != RUA_CARRIER_TUNNEL)) {
        return;
    }
    bind_lock();
    http_srv_cln_shutdown(rua->ws_cln);
    http_srv_cln_shutdown(rua->http_get);
    http_srv_cln_shutdown(rua->http_post);
    bind_unlock();
}

void rtsp_http_release(RUA *rua)
{
    if (rua != nullptr && rua->carrier == RUA_CARRIER_WEBSOCKET) {
        bind_lock();
        HTTPCLN *cln = rua->ws_cln;
        rua->ws_cln = nullptr;
        bind_unlock();
        detach(cln);
        // The data callback runs under the connection's user_mutex: once
        // detached, nothing reads the frame buffer any more.
        free(rua->ws.data);
        rua->ws.data = nullptr;
        rua->ws.rcv_len = 0;
        return;
    }
    if (rua == nullptr || rua->carrier != RUA_CARRIER_TUNNEL) {
        return;
    }
    bind_lock();
    HTTPCLN *post = rua->http_post;
    HTTPCLN *get = rua->http_get;
    rua->http_post = nullptr;
    rua->http_get = nullptr;
    rua->cookie[0] = '\0';
    bind_unlock();
    detach(post);
    detach(get);
    // The data callback runs under the halves' user_mutex: once detached,
    // nothing reads the buffer any more.
    free(rua->b64_buf);
    rua->b64_buf = nullptr;
    rua->b64_len = 0;
    rua->b64_size = 0;
}

namespace {

int start_listener(HTTPSRV *srv, bool *on, int *port, int default_port, bool tls)
{
    if (*port < 1 || *port > 65535) {
        *port = default_port;
    }
    if (g_bind_mutex == nullptr) {
        g_bind_mutex = sys_os_create_mutex();
    }
    int ipv6 = (g_rtsp_cfg.flags & RTSP_CFG_IPV6_ENABLE) ? 1 : 0;
    // The tunnels serve the same streams as RTSP: they listen where the
    // administrator let RTSP listen, all addresses only when no serverip
    // is set.
    if (g_bind_mutex == nullptr ||
        !http_srv_init(srv, g_rtsp_cfg.serverip, *port, RTSP_HTTP_MAX_CLN, tls ? 1 : 0, g_rtsp_cfg.https_cert,
                       g_rtsp_cfg.https_key, ipv6)) {
        log_print(VLOG_ERROR, "%s, http_srv_init port %d failed\r\n", tls ? "rtsp_https_start" : "rtsp_http_start",
                  *port);
        return 1;
    }
    http_srv_set_msg_cb(srv, rtsp_http_msg_cb, nullptr);
    http_srv_set_data_cb(srv, rtsp_http_data_cb, nullptr);
    *on = true;
    return 1;
}

}  // namespace

int rtsp_http_listening(int tls)
{
    return (tls ? g_https_on : g_http_on) ? 1 : 0;
}

int rtsp_http_start()
{
    if (!(g_rtsp_cfg.flags & RTSP_CFG_RTSP_OVER_HTTP)) {
        return 1;
    }
    return start_listener(&g_http_srv, &g_http_on, &g_rtsp_cfg.http_port, 80, false);
}

int rtsp_https_start()
{
    if (!(g_rtsp_cfg.flags & RTSP_CFG_RTSP_OVER_HTTPS)) {
        return 1;
    }
    return start_listener(&g_https_srv, &g_https_on, &g_rtsp_cfg.https_port, 443, true);
}

void rtsp_http_stop()
{
    if (g_http_on) {
        http_srv_stop(&g_http_srv);
    }
}

void rtsp_https_stop()
{
    if (g_https_on) {
        http_srv_stop(&g_https_srv);
    }
}

void rtsp_http_free()
{
    if (g_http_on) {
        http_srv_deinit(&g_http_srv);
        g_http_on = false;
    }
    if (g_https_on) {
        http_srv_deinit(&g_https_srv);
        g_https_on = false;
    }
    sys_os_destroy_mutex(g_bind_mutex);
    g_bind_mutex = nullptr;
}
