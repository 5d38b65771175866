/*
 * Runs an HTTP MJPEG pull: a receive thread connects, sends one GET, then passes every read to a
 * buffer parser that first takes the response head and then splits the multipart body into JPEG
 * parts, handing each to video_cb. The thread and mjpeg_close share the request record: the socket
 * is installed and freed only under sock_mutex, and video_cb changes and deliveries happen under
 * cb.mutex. mjpeg_feed drives the same parser with no socket. A 401 answered with credentials
 * yields result 2 and the thread connects again; other failures end the thread with a STOPPED or
 * CONN_FAILED event.
 */
#include "http_mjpeg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "http_io.h"
#include "http_msg.h"
#include "sys_log.h"
#include "sys_text.h"

namespace {

// Bound in milliseconds handed to http_cln_connect for each connection attempt.
constexpr int k_connect_ms = 10000;
// Asked for as both the receive and the send buffer size; a refusal is only logged and the
// connection goes on.
constexpr int k_sock_buf = 2097152;

// arg is the CHttpMjpeg that mjpeg_start passed to the new thread.
void *mjpeg_rx_thread(void *arg)
{
    static_cast<CHttpMjpeg *>(arg)->rx_thread();
    return nullptr;
}

// A line that, after its leading dashes, begins with the boundary. Without
// a boundary in the response, two dashes at least mark the delimiter.
bool is_delimiter(const char *line, const char *boundary)
{
    const char *p = line;
    while (*p == '-') {
        p++;
    }
    if (boundary[0] == '\0') {
        return p - line >= 2;
    }
    // A prefix comparison: whatever follows the boundary on the same line is not looked at.
    return strncmp(p, boundary, strlen(boundary)) == 0;
}

}  // namespace

int mjpeg_parse_part_head(const char *text, int len, const char *boundary, int *head_len, size_t *body_len)
{
    // CR and LF left after the previous part's body are skipped here and counted into *head_len,
    // so the caller drops them with the head.
    int skip = 0;
    while (skip < len && (text[skip] == '\r' || text[skip] == '\n')) {
        skip++;
    }
    if (skip >= len) {
        return 0;
    }
    // hl is the head length from the first byte after the skipped line breaks; 0 or less, or more
    // than is held, means the head is not all here yet.
    int hl = http_pkt_len(text + skip);
    if (hl <= 0 || hl > len - skip) {
        return 0;
    }
    // The head is copied into a buffer one byte larger so it can be NUL-terminated and parsed
    // there, leaving the caller's text as it was.
    HTTPMSG *msg = http_get_msg_buf(hl + 1);
    if (msg == nullptr) {
        log_print(VLOG_ERROR, "%s, get msg buf failed\r\n", "CHttpMjpeg::mjpeg_parse_header_ex");
        return MJPEG_RX_PROTOCOL;
    }
    memcpy(msg->msg_buf, text + skip, (size_t)hl);
    msg->msg_buf[hl] = '\0';

    // Lines up to the delimiter; the headers follow it.
    char *p = msg->msg_buf;
    int left = hl;
    bool found = false;
    // Lines before the delimiter are passed over; an empty line, or no line after the current one,
    // ends the search.
    while (left > 0 && !found) {
        int used = 0;
        int more = 0;
        if (!get_line(p, left, &used, &more) || p[0] == '\0') {
            break;
        }
        found = is_delimiter(p, boundary != nullptr ? boundary : "");
        p += used;
        left -= used;
        if (!more) {
            break;
        }
    }
    int ret = MJPEG_RX_PROTOCOL;
    if (!found) {
        log_print(VLOG_ERROR, "%s, no boundary line\r\n", "CHttpMjpeg::mjpeg_parse_header_ex");
    } else if (left <= 0 ||
               http_line_parse(p, left, ':', &msg->hdr_ctx, "CHttpMjpeg::mjpeg_parse_header_ex") < 0) {
        log_print(VLOG_ERROR, "%s, bad part head\r\n", "CHttpMjpeg::mjpeg_parse_header_ex");
    } else {
        http_ctt_parse(msg);
        // For example a Content-Length of 20000000 exceeds MJPEG_MAX_PART (16777216) and is
        // refused, as is 0.
        if (msg->ctt_bad || msg->ctt_len <= 0 || (size_t)msg->ctt_len > MJPEG_MAX_PART) {
            // Without a length we trust, the body's end is unknown: the
            // stream cannot go on.
            log_print(VLOG_ERROR, "%s, part Content-Length missing or above %zu\r\n",
                      "CHttpMjpeg::mjpeg_parse_header_ex", MJPEG_MAX_PART);
        } else if (msg->ctt_type != HTTP_CTT_JPG) {
            log_print(VLOG_ERROR, "%s, part is not image/jpeg (%d)\r\n", "CHttpMjpeg::mjpeg_parse_header_ex",
                      msg->ctt_type);
        } else {
            *head_len = skip + hl;
            *body_len = (size_t)msg->ctt_len;
            ret = 1;
        }
    }
    // The message buffer is freed on every path once it was obtained.
    http_free_msg(msg);
    return ret;
}

CHttpMjpeg::CHttpMjpeg()
{
    client_cb_init(&cb);
    sock_mutex = sys_os_create_mutex();
}

CHttpMjpeg::~CHttpMjpeg()
{
    // The thread is joined before the mutexes it takes are destroyed.
    mjpeg_close();
    sys_os_destroy_mutex(sock_mutex);
    client_cb_destroy(&cb);
}

void CHttpMjpeg::set_notify_cb(client_event_cb fn, void *u)
{
    client_cb_set_notify(&cb, fn, u);
}

// video_cb is guarded by the callbacks' mutex, so a change waits for a delivery in progress.
void CHttpMjpeg::set_video_cb(mjpeg_frame_cb fn)
{
    sys_os_mutex_enter(cb.mutex);
    video_cb = fn;
    sys_os_mutex_leave(cb.mutex);
}

void CHttpMjpeg::notify(int event)
{
    client_cb_notify(&cb, event);
}

int CHttpMjpeg::mjpeg_start(const char *u, const char *user_in, const char *pass_in)
{
    // A thread handle still held refuses a second start.
    if (u == nullptr || thread != nullptr) {
        return 0;
    }
    if (!http_cln_req_from_url(&req, u, user_in, pass_in)) {
        // On a URL that does not parse, the record is zeroed so no partial request remains.
        memset(&req, 0, sizeof(req));
        return 0;
    }
    snprintf(url, sizeof(url), "%s", u);
    // The first bytes of the new connection must be parsed as the response head.
    header_done = 0;
    // Set before the thread exists, since its loops test it from their first round.
    running = 1;
    thread = sys_os_create_thread(mjpeg_rx_thread, this);
    if (thread == nullptr) {
        running = 0;
        log_print(VLOG_ERROR, "%s, sys_os_create_thread failed!!!\r\n", "CHttpMjpeg::mjpeg_start");
        return 0;
    }
    return 1;
}

int CHttpMjpeg::mjpeg_stop()
{
    return mjpeg_close();
}

int CHttpMjpeg::mjpeg_close()
{
    // Callbacks are cleared first, so no frame or event is delivered once close has gone on past
    // this.
    sys_os_mutex_enter(cb.mutex);
    video_cb = nullptr;
    sys_os_mutex_leave(cb.mutex);
    client_cb_clear(&cb);

    // The thread replaces and closes the socket only under this lock, so the
    // number shut down here is always the thread's open connection.
    sys_os_mutex_enter(sock_mutex);
    running = 0;
    // Shutting the socket down wakes the thread from a wait or read, so the join below returns.
    http_cln_shutdown(&req);
    sys_os_mutex_leave(sock_mutex);
    sys_os_thread_join(&thread);

    // The request is freed only after the join, when no other thread can touch it.
    http_cln_free_req(&req);
    header_done = 0;
    memset(&req, 0, sizeof(req));
    return 1;
}

void CHttpMjpeg::drop_connection()
{
    // Closing under sock_mutex keeps close's shutdown from acting on a descriptor freed here.
    sys_os_mutex_enter(sock_mutex);
    http_cln_free_req(&req);
    sys_os_mutex_leave(sock_mutex);
}

int CHttpMjpeg::mjpeg_conn()
{
    // The connection is made in a record of its own and installed under the
    // socket lock: a stop meanwhile finds no socket to shut down, and the
    // new one is closed here instead.
    HTTPREQ tmp;
    memcpy(&tmp, &req, sizeof(tmp));
    // The copy owns no connection or buffer of req's, so freeing it on failure leaves req intact.
    tmp.sock = 0;
    tmp.ssl = nullptr;
    tmp.ssl_mutex = nullptr;
    tmp.rx_msg = nullptr;
    tmp.dyn_recv_buf = nullptr;
    tmp.rbuf = nullptr;
    if (!http_cln_connect(&tmp, k_connect_ms)) {
        log_print(VLOG_ERROR, "%s, tcp_connect_timeout\r\n", "CHttpMjpeg::mjpeg_conn");
        http_cln_free_req(&tmp);
        return 0;
    }
    if (setsockopt(tmp.sock, SOL_SOCKET, SO_RCVBUF, &k_sock_buf, sizeof(k_sock_buf)) != 0) {
        log_print(VLOG_WARN, "%s, setsockopt SO_RCVBUF error!\n", "CHttpMjpeg::mjpeg_conn");
    }
    if (setsockopt(tmp.sock, SOL_SOCKET, SO_SNDBUF, &k_sock_buf, sizeof(k_sock_buf)) != 0) {
        log_print(VLOG_WARN, "%s, setsockopt SO_SNDBUF error!\n", "CHttpMjpeg::mjpeg_conn");
    }
    sys_os_mutex_enter(sock_mutex);
    // Tested under the lock close takes: either close sees the new socket and shuts it down, or
    // the thread sees the cleared flag and closes it here.
    bool go = running != 0;
    if (go) {
        req.sock = tmp.sock;
        req.ssl = tmp.ssl;
        req.ssl_mutex = tmp.ssl_mutex;
        req.family = tmp.family;
    }
    sys_os_mutex_leave(sock_mutex);
    if (!go) {
        http_cln_free_req(&tmp);
        return 0;
    }
    // Each connection starts with the fixed buffer empty and the response head still to parse.
    rx_between_parts();
    header_done = 0;
    return 1;
}

int CHttpMjpeg::mjpeg_send_request()
{
    char host[300];
    char auth[1024];
    char buf[2048];
    http_cln_host_header(&req, host, sizeof(host));
    http_cln_auth_line(&req, "GET", auth, sizeof(auth));
    // The auth line, when present, ends in its own line break; the final CRLF is the blank line
    // closing the head.
    int n = snprintf(buf, sizeof(buf),
                     "GET %s HTTP/1.1\r\nHost: %s\r\nAccept: */*\r\nUser-Agent: quorbeline/1.0\r\n"
                     "Range: bytes=0-\r\n%s\r\n",
                     req.path, host, auth);
    // The credentials in auth and buf are wiped once the request is built and sent.
    memset(auth, 0, sizeof(auth));
    // n of at least the buffer size means snprintf cut the request.
    if (n <= 0 || n >= (int)sizeof(buf)) {
        log_print(VLOG_ERROR, "%s, request too long\r\n", "CHttpMjpeg::mjpeg_conn");
        return 0;
    }
    http_cln_log_tx("CHttpMjpeg::rx_thread", buf);
    int sent = http_cln_tx(&req, buf, n);
    memset(buf, 0, sizeof(buf));
    // A partial send counts as a failure.
    return sent == n ? 1 : 0;
}

void CHttpMjpeg::rx_between_parts()
{
    // Any part-sized buffer is freed and reads go back to the fixed rcv_buf with nothing held and
    // no part head pending.
    free(req.dyn_recv_buf);
    req.dyn_recv_buf = nullptr;
    req.rbuf = req.rcv_buf;
    req.mlen = HTTP_CLN_BUF_SIZE;
    req.rcv_dlen = 0;
    req.hdr_len = 0;
    req.ctt_len = 0;
    req.rcv_buf[0] = '\0';
}

void CHttpMjpeg::rx_thread()
{
    notify(MJPEG_EVT_CONNECTING);
    for (;;) {
        if (!mjpeg_conn() || !mjpeg_send_request()) {
            drop_connection();
            notify(MJPEG_EVT_CONN_FAILED);
            log_print(VLOG_DEBUG, "%s, exit\r\n", "CHttpMjpeg::rx_thread");
            return;
        }
        int rounds = 0;
        bool nodata = false;
        int ret = 0;
        while (running) {
            // Bytes already held by the connection layer are read without waiting; otherwise each
            // round waits at most one second.
            if (http_cln_pending(&req) <= 0 && !http_wait_fd(req.sock, POLLIN, sys_os_get_ms() + 1000)) {
                // With the default of 10, the tenth empty wait raises NODATA once; rounds keeps
                // counting, so it is not raised again until data comes. A timeout of 0 or less
                // never fires.
                if (++rounds == nodata_rounds) {
                    nodata = true;
                    notify(MJPEG_EVT_NODATA);
                }
                continue;
            }
            if (nodata) {
                nodata = false;
                notify(MJPEG_EVT_DATA_RESUMED);
            }
            rounds = 0;
            ret = mjpeg_rx();
            if (ret == MJPEG_RX_RECONNECT) {
                break;
            }
            if (ret < 0) {
                if (ret == MJPEG_RX_REFUSED) {
                    notify(MJPEG_EVT_AUTH_FAILED);
                }
                // A stop shuts the socket down and the read then fails, so that failure is not
                // logged.
                if (running) {
                    log_print(VLOG_ERROR, "%s, mjpeg_rx failed. ret = %d\r\n", "CHttpMjpeg::rx_thread", ret);
                }
                break;
            }
        }
        // Only a reconnect result while still running loops; CONNECTING is not raised again for
        // it.
        if (ret != MJPEG_RX_RECONNECT || !running) {
            break;
        }
    }
    drop_connection();
    notify(MJPEG_EVT_STOPPED);
    log_print(VLOG_DEBUG, "%s, exit\r\n", "CHttpMjpeg::rx_thread");
}

int CHttpMjpeg::mjpeg_rx()
{
    if (req.rbuf == nullptr) {
        rx_between_parts();
    }
    int room = req.mlen - req.rcv_dlen;
    // No room left in the buffer is treated as a failed read.
    int n = room > 0 ? http_cln_read(&req, req.rbuf + req.rcv_dlen, room, 0) : -1;
    // A read of 0 returns 0 and the thread waits again.
    if (n == 0) {
        return 0;
    }
    if (n < 0) {
        log_print(VLOG_INFO, "%s, recv return = %d, dlen[%d], mlen[%d]\r\n", "CHttpMjpeg::mjpeg_rx", n,
                  req.rcv_dlen, req.mlen);
        drop_connection();
        return MJPEG_RX_READ_FAIL;
    }
    return mjpeg_rx_data(n);
}

int CHttpMjpeg::mjpeg_feed(const char *data, int len)
{
    if (req.rbuf == nullptr) {
        rx_between_parts();
    }
    int ret = 0;
    int off = 0;
    // Each slice is at most the room left, so the parser runs between slices as it does after real
    // reads.
    while (off < len) {
        int room = req.mlen - req.rcv_dlen;
        if (room <= 0) {
            // Where mjpeg_rx would report a failed read, a full buffer here ends the feed as a
            // protocol error.
            return MJPEG_RX_PROTOCOL;
        }
        int n = len - off < room ? len - off : room;
        memcpy(req.rbuf + req.rcv_dlen, data + off, (size_t)n);
        off += n;
        ret = mjpeg_rx_data(n);
        if (ret < 0 || ret == MJPEG_RX_RECONNECT) {
            return ret;
        }
    }
    return ret;
}

// n new bytes sit behind the held ones. The buffer always has one byte
// beyond mlen for the terminator.
int CHttpMjpeg::mjpeg_rx_data(int n)
{
    req.rcv_dlen += n;
    req.rbuf[req.rcv_dlen] = '\0';
    // Fewer than 16 bytes held are not parsed yet.
    if (req.rcv_dlen < 16) {
        return 0;
    }
    if (!header_done) {
        int r = mjpeg_parse_header();
        if (r != 1) {
            return r;
        }
    }
    return mjpeg_parse_part();
}

// 1 accepted (parts follow), 0 not all here, 2 reconnect with credentials,
// negative to end.
int CHttpMjpeg::mjpeg_parse_header()
{
    if (!http_is_http_msg(req.rbuf)) {
        log_print(VLOG_ERROR, "%s, not an HTTP response\r\n", "CHttpMjpeg::mjpeg_parse_header");
        return MJPEG_RX_PROTOCOL;
    }
    int hl = http_pkt_len(req.rbuf);
    if (hl <= 0) {
        // The head phase uses the fixed buffer; a full buffer with no complete head means the head
        // is too long.
        if (req.rcv_dlen >= req.mlen) {
            log_print(VLOG_ERROR, "%s, response head too long\r\n", "CHttpMjpeg::mjpeg_parse_header");
            return MJPEG_RX_PROTOCOL;
        }
        return 0;
    }
    HTTPMSG *msg = http_msg_take(req.rbuf, hl, 0, "CHttpMjpeg::mjpeg_parse_header");
    if (msg == nullptr) {
        return MJPEG_RX_PROTOCOL;
    }
    // The copy fits: during the head phase hl is at most mlen, which is HTTP_CLN_BUF_SIZE.
    if (log_get_level() <= VLOG_DEBUG) {
        char head[HTTP_CLN_BUF_SIZE + 1];
        char masked[HTTP_CLN_BUF_SIZE + 1];
        memcpy(head, req.rbuf, (size_t)hl);
        head[hl] = '\0';
        log_print(VLOG_DEBUG, "RX from %s << %s\r\n", req.host, http_mask_secrets(head, masked, sizeof(masked)));
    }
    // The +1 moves the terminator too; bytes after the head stay held and are parsed as parts in
    // the same call.
    memmove(req.rbuf, req.rbuf + hl, (size_t)(req.rcv_dlen - hl) + 1);
    req.rcv_dlen -= hl;

    if (msg->msg_type != HTTP_MSG_RESPONSE) {
        http_free_msg(msg);
        return MJPEG_RX_PROTOCOL;
    }
    if (msg->msg_sub_type == 401) {
        // With the flag set or no user name the 401 is final; otherwise the challenge goes to
        // http_cln_auth_process and the thread connects again.
        if ((req.flags & HTTP_REQ_NEED_AUTH) || req.auth_info.username[0] == '\0') {
            log_print(VLOG_ERROR, "%s, authentication failed\r\n", "CHttpMjpeg::mjpeg_parse_header");
            http_free_msg(msg);
            return MJPEG_RX_REFUSED;
        }
        // The message is not freed here but left in req.rx_msg for http_cln_auth_process.
        req.rx_msg = msg;
        http_cln_auth_process(&req, nullptr, nullptr);
        drop_connection();
        return MJPEG_RX_RECONNECT;
    }
    if (msg->ctt_type != HTTP_CTT_MULTIPART) {
        log_print(VLOG_ERROR, "%s, status %d, content type %d is not multipart/x-mixed-replace\r\n",
                  "CHttpMjpeg::mjpeg_parse_header", msg->msg_sub_type, msg->ctt_type);
        http_free_msg(msg);
        return MJPEG_RX_PROTOCOL;
    }
    // A boundary longer than req.boundary is cut to fit.
    snprintf(req.boundary, sizeof(req.boundary), "%s", msg->boundary);
    http_free_msg(msg);
    header_done = 1;
    // Raised for each accepted response, so again after a reconnect.
    notify(MJPEG_EVT_PLAYING);
    return 1;
}

// Parts out of the held bytes: every complete one is delivered.
int CHttpMjpeg::mjpeg_parse_part()
{
    for (;;) {
        // hdr_len 0 means no part head is parsed yet; otherwise the held bytes are the body of a
        // known part.
        if (req.hdr_len == 0) {
            if (req.rcv_dlen < 16) {
                return 0;
            }
            int hl = 0;
            size_t bl = 0;
            int r = mjpeg_parse_part_head(req.rbuf, req.rcv_dlen, req.boundary, &hl, &bl);
            if (r < 0) {
                return r;
            }
            if (r == 0) {
                if (req.rcv_dlen >= req.mlen) {
                    log_print(VLOG_ERROR, "%s, part head too long\r\n", "CHttpMjpeg::mjpeg_parse_header_ex");
                    return MJPEG_RX_PROTOCOL;
                }
                return 0;
            }
            req.hdr_len = hl;
            req.ctt_len = (int32_t)bl;
            size_t total = (size_t)hl + bl;
            // For example with hl 80 and bl 300000, total 300080 exceeds the fixed buffer: a
            // 300081-byte buffer takes the held bytes and mlen becomes 300080, so reads stop
            // exactly at the part's end.
            if (total > (size_t)req.mlen) {
                // One buffer of the part's exact size (and its terminator);
                // the rest of the part is read straight into it.
                auto *buf = static_cast<char *>(malloc(total + 1));
                if (buf == nullptr) {
                    log_print(VLOG_ERROR, "%s, malloc %zu failed\r\n", "CHttpMjpeg::mjpeg_rx", total + 1);
                    return MJPEG_RX_NO_MEMORY;
                }
                memcpy(buf, req.rbuf, (size_t)req.rcv_dlen);
                buf[req.rcv_dlen] = '\0';
                free(req.dyn_recv_buf);
                req.dyn_recv_buf = buf;
                req.rbuf = buf;
                req.mlen = (int32_t)total;
                return 0;
            }
        }
        size_t total = (size_t)req.hdr_len + (size_t)req.ctt_len;
        // Body not complete yet: the thread reads more.
        if ((size_t)req.rcv_dlen < total) {
            return 1;
        }
        // Delivering under the callbacks' mutex makes a close that clears video_cb wait for this
        // call.
        sys_os_mutex_enter(cb.mutex);
        if (video_cb != nullptr) {
            video_cb(reinterpret_cast<uint8_t *>(req.rbuf + req.hdr_len), req.ctt_len, cb.user);
        }
        sys_os_mutex_leave(cb.mutex);
        if (req.dyn_recv_buf != nullptr) {
            // Read to the part's exact size: nothing follows it here.
            rx_between_parts();
            return 1;
        }
        // For example total 5000 with 5300 bytes held moves the 300 bytes of the next part to the
        // front.
        int rest = req.rcv_dlen - (int)total;
        memmove(req.rbuf, req.rbuf + total, (size_t)rest);
        req.rbuf[rest] = '\0';
        req.rcv_dlen = rest;
        req.hdr_len = 0;
        req.ctt_len = 0;
        // 16 or fewer bytes left wait for the next read.
        if (rest <= 16) {
            return 1;
        }
    }
}
