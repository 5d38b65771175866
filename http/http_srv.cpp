/*
 * Serves HTTP/1.x and HTTPS on pooled connection records from a single receive thread. Each round,
 * the thread polls the listeners and up to 64 connections, accepts new peers and reads what
 * arrived. cln_assemble cuts the bytes into requests for the message callback; a raw connection's
 * bytes go to the data callback instead. Every record is reference counted under cln_mutex:
 * collect and http_srv_cln_ref add references, http_free_used_cln drops them, and the last drop
 * releases the record back to the pool. Senders either write under tx_mutex with a deadline
 * (http_srv_cln_tx) or append to a queue guarded by out_mutex (http_srv_cln_post). Whatever a
 * sender leaves queued is written by the next writer or by the receive thread. Callbacks run under
 * srv->mutex.
 */
#include "http_srv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/err.h>
#include <poll.h>
#include <unistd.h>

#include "http_io.h"
#include "sys_log.h"

namespace {

// Whole seconds are used for the idle accounting. Unsigned subtraction in cln_idle_s keeps the
// differences right even after the counter wraps.
uint32_t now_s()
{
    return (uint32_t)sys_os_get_uptime();
}

// Senders on any thread mark the activity the receive thread checks.
void cln_touch(HTTPCLN *cln)
{
    // Relaxed ordering is enough here, because the value is only compared against a bound and
    // orders no other data.
    __atomic_store_n(&cln->last_activity, now_s(), __ATOMIC_RELAXED);
}

uint32_t cln_idle_s(const HTTPCLN *cln, uint32_t now)
{
    return now - __atomic_load_n(&cln->last_activity, __ATOMIC_RELAXED);
}

uint32_t cln_flags(const HTTPCLN *cln)
{
    // The flags are changed both by sender threads and by the receive thread, so every read and
    // change uses sequentially consistent atomics.
    return __atomic_load_n(&cln->flags, __ATOMIC_SEQ_CST);
}

void cln_set(HTTPCLN *cln, uint32_t bits)
{
    __atomic_fetch_or(&cln->flags, bits, __ATOMIC_SEQ_CST);
}

void cln_clear(HTTPCLN *cln, uint32_t bits)
{
    __atomic_fetch_and(&cln->flags, ~bits, __ATOMIC_SEQ_CST);
}

void rx_reset(HTTPCLN *cln)
{
    http_rx_own_buf(cln, HTTP_SRV_BUF_SIZE);
    cln->ctt_type = 0;
}

// One non-blocking pass over the queue by the holder of tx_mutex: 1 it is
// empty, 0 bytes are left (*wait_for says what the peer must do first), -1
// the connection failed. The queue lock is never held over a wait.
int out_write_once(HTTPCLN *cln, short *wait_for)
{
    // out_mutex keeps http_srv_cln_post from appending while bytes are shifted out of the queue.
    sys_os_mutex_enter(cln->out_mutex);
    int r = 1;
    while (cln->out_len > 0) {
        SSL *const *ssl = (cln_flags(cln) & HTTP_CLN_TLS) ? &cln->ssl : nullptr;
        // With write set, http_io_once does a single send without waiting. A result of 0 means the
        // peer took nothing now, and *wait_for says which readiness to wait for.
        int n = http_io_once(cln->sock, ssl, cln->ssl_mutex, cln->out_buf, cln->out_len, true, wait_for);
        if (n <= 0) {
            r = n < 0 ? -1 : 0;
            break;
        }
        // Moves the unsent tail to the front. For example, out_len 1000 with n 600 leaves 400
        // bytes at the start. out_len is stored atomically because out_flush_nowait reads it
        // without out_mutex.
        memmove(cln->out_buf, cln->out_buf + n, (size_t)(cln->out_len - n));
        __atomic_store_n(&cln->out_len, cln->out_len - n, __ATOMIC_SEQ_CST);
    }
    // An emptied queue gives its block back, so the next post reallocates from null.
    if (r == 1) {
        free(cln->out_buf);
        cln->out_buf = nullptr;
    }
    sys_os_mutex_leave(cln->out_mutex);
    return r;
}

// Writes the queue before end; the caller holds tx_mutex. true when empty.
bool out_drain(HTTPCLN *cln, uint32_t end)
{
    for (;;) {
        short wait_for = POLLOUT;
        // The loop ends only on an empty queue (true) or a failed connection (false). Each partial
        // pass waits for the readiness the peer needs, until end.
        int r = out_write_once(cln, &wait_for);
        if (r != 0) {
            return r > 0;
        }
        if (!http_wait_fd(cln->sock, wait_for, end)) {
            return false;
        }
    }
}

enum OutState { OUT_EMPTY, OUT_WAITING, OUT_BUSY, OUT_FAILED };

// Writes what the queue holds as far as the peer takes it now, without
// waiting for the peer or for another writer (which empties the queue
// before it lets go). OUT_WAITING: poll for *wait_for.
OutState out_flush_nowait(HTTPCLN *cln, short *wait_for)
{
    // Skips the lock when nothing is queued, which is the usual case for each polled connection.
    if (__atomic_load_n(&cln->out_len, __ATOMIC_SEQ_CST) == 0) {
        return OUT_EMPTY;
    }
    // Zero timeout: never waits for a sender. A holder of tx_mutex empties the queue itself before
    // letting go (out_drain after the send), so nothing queued is stranded.
    if (!sys_os_mutex_enter_timeout(cln->tx_mutex, 0)) {
        return OUT_BUSY;
    }
    int r = out_write_once(cln, wait_for);
    sys_os_mutex_leave(cln->tx_mutex);
    return r > 0 ? OUT_EMPTY : (r == 0 ? OUT_WAITING : OUT_FAILED);
}

// A send that failed ends the connection. Senders may go on trying until
// they learn of the end: only the first failure is logged, the rest are
// counted (cln_release).
void tx_failed(HTTPCLN *cln, const char *fn, const char *why)
{
    if (__atomic_add_fetch(&cln->tx_failures, 1u, __ATOMIC_SEQ_CST) == 1) {
        log_print(VLOG_ERROR, "%s, send failed, %s!!!\r\n", fn, why);
    }
    // The shutdown makes the socket report an end to the receive thread's poll, which then ends
    // the connection through cln_end.
    http_srv_cln_shutdown(cln);
}

// The next request head is due within HTTP_SRV_HEAD_TIMEOUT_S from now,
// whether bytes come or not: a connection that says nothing must not hold
// one of the few slots.
void await_head(HTTPCLN *cln)
{
    // head_since is a millisecond stamp with its low bit set, so it is never 0. A value of 0 means
    // no head deadline, which is what raw connections get.
    cln->head_since = (cln_flags(cln) & HTTP_CLN_RAW) ? 0 : (sys_os_get_ms() | 1u);
}

int http_srv_socket_init(const sockaddr *addr, socklen_t len)
{
    int failed = 0;
    int fd = tcp_listen_socket(addr, len, &failed);
    // The failure text goes to the log and, with its reason, to stdout.
    if (fd <= 0) {
        int err = errno;
        char text[256];
        tcp_listen_failure_text(addr, failed, err, text, sizeof(text));
        log_print(VLOG_ERROR, "%s, %s, err[%s]!!!\r\n", "http_srv_socket_init", text, strerror(err));
        printf("%s\r\n", text);
        fflush(stdout);
    }
    return fd;
}

SSL_CTX *http_init_ssl_ctx(const char *cert_file, const char *key_file)
{
    SSL_CTX *ctx = http_tls_server_ctx("http_init_ssl_ctx");
    if (ctx == nullptr) {
        log_print(VLOG_ERROR, "%s, http_init_ssl_ctx failed\r\n", "http_srv_init");
        return nullptr;
    }
    if (!http_tls_load_certificates(ctx, cert_file, key_file, "http_load_certificates")) {
        log_print(VLOG_ERROR, "%s, http_load_certificates failed\r\n", "http_srv_init");
        // Drops the OpenSSL error queue left by the failed load, so later TLS calls on this thread
        // do not report it.
        ERR_clear_error();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Releases a unit whose last reference is gone.
void cln_release(HTTPSRV *srv, HTTPCLN *cln)
{
    log_print(VLOG_INFO, "%s, p_cln=%p, index[%u]\r\n", "http_free_used_cln", (void *)cln,
              http_srv_cln_index(srv, cln));
    uint32_t failures = __atomic_load_n(&cln->tx_failures, __ATOMIC_SEQ_CST);
    if (failures > 1) {
        log_print(VLOG_WARN, "%s, %u sends failed on this connection, only the first was logged, index[%u]\r\n",
                  "http_srv_cln_tx", failures, http_srv_cln_index(srv, cln));
    }
    // sock 0 means no socket, so only a real descriptor is closed.
    if (cln->sock > 0) {
        close(cln->sock);
    }
    cln->sock = 0;
    free(cln->dyn_recv_buf);
    cln->dyn_recv_buf = nullptr;
    free(cln->out_buf);
    cln->out_buf = nullptr;
    cln->out_len = 0;
    // The user is cleared under user_mutex before the mutexes are destroyed. Anyone holding
    // user_mutex sees either the old user or null, never a torn value.
    sys_os_mutex_enter(cln->user_mutex);
    cln->user = nullptr;
    sys_os_mutex_leave(cln->user_mutex);
    if (cln->ssl != nullptr) {
        SSL_free(cln->ssl);
        cln->ssl = nullptr;
    }
    sys_os_destroy_mutex(cln->user_mutex);
    sys_os_destroy_mutex(cln->ssl_mutex);
    sys_os_destroy_mutex(cln->tx_mutex);
    sys_os_destroy_mutex(cln->out_mutex);
    cln->user_mutex = nullptr;
    cln->ssl_mutex = nullptr;
    cln->tx_mutex = nullptr;
    cln->out_mutex = nullptr;
    // Back to the pool. http_listen_rx zeroes the record before reusing it.
    pps_fl_push_tail(srv->cln_pool, cln);
}

// The receive side is over: wake everyone, tell the user once.
void cln_end(HTTPSRV *srv, HTTPCLN *cln)
{
    // The fetch_or lets exactly one caller through, even when the receive thread and http_srv_stop
    // race to end the same connection.
    uint32_t old = __atomic_fetch_or(&cln->flags, (uint32_t)HTTP_CLN_ENDED, __ATOMIC_SEQ_CST);
    if (old & HTTP_CLN_ENDED) {
        return;
    }
    // Wakes senders blocked on this socket, so they fail and learn of the end.
    shutdown(cln->sock, SHUT_RDWR);
    sys_os_mutex_enter(srv->mutex);
    http_msg_cb cb = srv->msg_cb;
    void *user = srv->msg_user;
    // A null message tells the user the connection ended. With a callback set, the accept
    // reference stays with the user, who drops it with http_free_used_cln. Without one, it is
    // dropped right here.
    if (cb != nullptr) {
        cb(cln, nullptr, user);
    }
    sys_os_mutex_leave(srv->mutex);
    if (cb == nullptr) {
        http_free_used_cln(srv, cln);
    }
}

// One read of what is there: >0 bytes, 0 nothing yet, -1 ended.
int cln_read(HTTPCLN *cln, char *buf, int size)
{
    short wait_for = POLLIN;
    SSL *const *ssl = (cln_flags(cln) & HTTP_CLN_TLS) ? &cln->ssl : nullptr;
    int n = http_io_once(cln->sock, ssl, cln->ssl_mutex, buf, size, false, &wait_for);
    // A TLS read can need the socket writable. WANT_OUT adds POLLOUT to the next poll, so the read
    // resumes once the peer can take bytes.
    if (wait_for == POLLOUT) {
        cln_set(cln, HTTP_CLN_WANT_OUT);
    } else {
        cln_clear(cln, HTTP_CLN_WANT_OUT);
    }
    return n;
}

int call_data(HTTPSRV *srv, HTTPCLN *cln, char *data, int len)
{
    sys_os_mutex_enter(srv->mutex);
    // Under srv->mutex, a setter cannot swap the callback or its user during a call. With no data
    // callback the result is 0, which ends a raw connection.
    int keep = srv->data_cb != nullptr ? srv->data_cb(cln, data, len, srv->data_user) : 0;
    sys_os_mutex_leave(srv->mutex);
    return keep;
}

int call_msg(HTTPSRV *srv, HTTPCLN *cln, HTTPMSG *msg)
{
    sys_os_mutex_enter(srv->mutex);
    int keep = 0;
    if (srv->msg_cb != nullptr) {
        // The callback takes ownership of msg. Without a callback the message is freed here.
        keep = srv->msg_cb(cln, msg, srv->msg_user);
    } else {
        http_free_msg(msg);
    }
    sys_os_mutex_leave(srv->mutex);
    return keep;
}

void log_head(const char *text, int len)
{
    // The head is copied only at debug level, NUL-terminated, and masked before it is logged.
    if (log_get_level() <= VLOG_DEBUG) {
        char head[HTTP_SRV_BUF_SIZE + 1];
        char masked[HTTP_SRV_BUF_SIZE + 1];
        memcpy(head, text, (size_t)len);
        head[len] = '\0';
        log_print(VLOG_DEBUG, "RX << %s\r\n", http_mask_secrets(head, masked, sizeof(masked)));
    }
}

// Takes whole messages from the held bytes. 1 keep, 0 end.
int cln_assemble(HTTPSRV *srv, HTTPCLN *cln)
{
    for (;;) {
        // In raw mode every held byte goes to the data callback unparsed, and the buffer starts
        // over. An empty buffer keeps the connection.
        if (cln_flags(cln) & HTTP_CLN_RAW) {
            int keep = cln->rcv_dlen > 0 ? call_data(srv, cln, cln->rbuf, cln->rcv_dlen) : 1;
            rx_reset(cln);
            return keep;
        }
        // Fewer than 16 bytes cannot yet show a whole start line to judge.
        if (cln->rcv_dlen < 16) {
            return 1;
        }
        if (!http_is_http_msg(cln->rbuf)) {
            log_print(VLOG_WARN, "%s, not an http message\r\n", "http_data_rx");
            return 0;
        }
        // hdr_len stays non-zero from the parse of a head until its body has fully arrived. The
        // head is parsed only once, however many reads the body takes.
        if (cln->hdr_len == 0) {
            int h = http_pkt_len(cln->rbuf);
            if (h == 0) {
                // A head that cannot fit the buffer never completes.
                return cln->rcv_dlen < cln->mlen ? 1 : 0;
            }
            log_head(cln->rbuf, h);
            // This first take only learns the length, type and keep-alive of the message. The
            // record is freed, and the whole message is taken again once the body is in.
            HTTPMSG *msg = http_msg_take(cln->rbuf, h, 0, "http_data_rx");
            // Only requests are served: a response or a head that fails to parse ends the
            // connection.
            if (msg == nullptr || msg->msg_type != HTTP_MSG_REQUEST) {
                http_free_msg(msg);
                return 0;
            }
            cln->hdr_len = h;
            cln->ctt_len = msg->ctt_len;
            cln->ctt_type = msg->ctt_type;
            if (msg->keep_alive) {
                cln_set(cln, HTTP_CLN_KEEPALIVE);
            } else {
                cln_clear(cln, HTTP_CLN_KEEPALIVE);
            }
            if (cln->ctt_type == HTTP_CTT_RTSP_TUNNELLED) {
                // The two halves of a tunnel: the length announces a stream,
                // not a body.
                int after = cln->rcv_dlen - h;
                // A tunnel head goes to the callback at once. The callback may switch the
                // connection to raw mode, and the loop's raw branch then hands the bytes that
                // follow to the data callback.
                if (!call_msg(srv, cln, msg)) {
                    return 0;
                }
                if (after > 0) {
                    memmove(cln->rbuf, cln->rbuf + h, (size_t)after);
                }
                cln->rcv_dlen = after;
                cln->rbuf[after] = '\0';
                cln->hdr_len = 0;
                cln->ctt_len = 0;
                await_head(cln);
                if (after > 0 && !(cln_flags(cln) & HTTP_CLN_RAW)) {
                    return 0;  // bytes after a tunnel head that nobody takes
                }
                continue;
            }
            // Checked before http_rx_grow, so a peer cannot make the buffer grow past
            // HTTP_SRV_MAX_BODY.
            if (cln->ctt_len > HTTP_SRV_MAX_BODY) {
                log_print(VLOG_ERROR, "%s, content length %d too large!!!\r\n", "http_data_rx", cln->ctt_len);
                http_free_msg(msg);
                return 0;
            }
            http_free_msg(msg);
        }
        // For example, a 200-byte head with Content-Length 1000 gives 1200. The buffer is grown to
        // hold it, and the code waits until rcv_dlen reaches 1200.
        int total = cln->hdr_len + cln->ctt_len;
        if (!http_rx_grow(cln, total)) {
            log_print(VLOG_INFO, "%s, malloc failed\r\n", "http_data_rx");
            return 0;
        }
        if (cln->rcv_dlen < total) {
            return 1;
        }
        HTTPMSG *msg = http_msg_take(cln->rbuf, cln->hdr_len, cln->ctt_len, "http_data_rx");
        if (msg == nullptr) {
            return 0;
        }
        // What follows the message stays for the next one.
        int after = cln->rcv_dlen - total;
        // The bytes after the message are held aside across rx_reset, which may change what rbuf
        // points to. They then return to the start of the buffer as the next request's beginning.
        char rest[HTTP_SRV_BUF_SIZE];
        if (after > HTTP_SRV_BUF_SIZE) {
            after = 0;
        }
        memcpy(rest, cln->rbuf + total, (size_t)after);
        rx_reset(cln);
        memcpy(cln->rbuf, rest, (size_t)after);
        cln->rcv_dlen = after;
        cln->rbuf[after] = '\0';
        await_head(cln);
        // Passed after the buffer is reset, since the record holds its own copy. The loop then
        // tries any pipelined request already held.
        if (!call_msg(srv, cln, msg)) {
            return 0;
        }
    }
}

// Reads what the connection has; 1 keep, 0 end.
int http_data_rx(HTTPSRV *srv, HTTPCLN *cln)
{
    // The first read on a connection sets up its receive buffer.
    if (cln->rbuf == nullptr) {
        rx_reset(cln);
    }
    for (;;) {
        int room = cln->mlen - cln->rcv_dlen;
        errno = 0;
        int n = cln_read(cln, cln->rbuf + cln->rcv_dlen, room);
        if (n == 0) {
            return 1;
        }
        if (n < 0) {
            // A peer that closed or reset its connection ended it in the
            // ordinary way (an end of stream leaves errno 0).
            bool gone = errno == 0 || errno == ECONNRESET || errno == EPIPE;
            log_print(gone ? VLOG_INFO : VLOG_WARN, "%s, recv return = %d, dlen[%d], mlen[%d]\r\n", "http_data_rx", n,
                      cln->rcv_dlen, cln->mlen);
            return 0;
        }
        // The NUL after the data lets http_is_http_msg and http_pkt_len read the buffer as text.
        cln->rcv_dlen += n;
        cln->rbuf[cln->rcv_dlen] = '\0';
        cln_touch(cln);
        if (!cln_assemble(srv, cln)) {
            return 0;
        }
        // A plain socket is read again on its next readiness; TLS may hold
        // decrypted bytes that no poll would report.
        if (!(cln_flags(cln) & HTTP_CLN_TLS)) {
            return 1;
        }
    }
}

// Every refused connection would write one: a storm of them must not wipe
// the log. Shared by every server of the process.
LOG_LIMIT g_refused_log = LOG_LIMIT_INIT("http_listen_rx, http_get_idle_cln::ret null, connections closed");

void http_listen_rx(HTTPSRV *srv, int lfd, int which)
{
    sockaddr_storage peer{};
    int err = 0;
    // A negative result with err 0 means there was nothing to accept, so it is not logged.
    int cfd = tcp_accept_peer(lfd, &peer, &err);
    if (cfd < 0) {
        if (err != 0) {
            log_print(VLOG_ERROR, "%s, accept, cfd(%d), %s\r\n", "http_listen_rx", cfd, sys_os_get_socket_error());
        }
        return;
    }
    SSL *ssl = nullptr;
    // With HTTPS, a session is made now, but its handshake runs later on the connection's own
    // reads and writes.
    if (__atomic_load_n(&srv->flags, __ATOMIC_SEQ_CST) & HTTP_SRV_HTTPS) {
        // The handshake runs on the connection's own readiness, never here.
        ssl = http_tls_accept_session(srv->ssl_ctx, cfd, "http_listen_rx");
        if (ssl == nullptr) {
            close(cfd);
            return;
        }
    }
    // The accept callback can refuse a peer by its address. Without a callback, every peer is
    // accepted.
    sys_os_mutex_enter(srv->mutex);
    int accepted = srv->accept_cb != nullptr ? srv->accept_cb(srv, reinterpret_cast<sockaddr *>(&peer), srv->accept_user)
                                             : 1;
    sys_os_mutex_leave(srv->mutex);
    if (!accepted) {
        log_print(VLOG_INFO, "%s, http reject connection!\r\n", "http_listen_rx");
        SSL_free(ssl);
        close(cfd);
        return;
    }
    // When the pool is exhausted the peer is refused. The rate-limited log is flushed once per
    // round of http_rx_thread.
    auto *cln = static_cast<HTTPCLN *>(pps_fl_pop(srv->cln_pool));
    if (cln == nullptr) {
        log_limited(&g_refused_log, VLOG_ERROR, "%s, http_get_idle_cln::ret null!!!\r\n", "http_listen_rx");
        SSL_free(ssl);
        close(cfd);
        return;
    }
    // Pooled records are reused, so every field starts from zero.
    memset(cln, 0, sizeof(*cln));
    cln->user_mutex = sys_os_create_mutex();
    cln->ssl_mutex = sys_os_create_mutex();
    cln->tx_mutex = sys_os_create_mutex();
    cln->out_mutex = sys_os_create_mutex();
    // If any mutex fails, the created ones are destroyed and the record goes back to the pool. The
    // connection is closed.
    if (cln->user_mutex == nullptr || cln->ssl_mutex == nullptr || cln->tx_mutex == nullptr ||
        cln->out_mutex == nullptr) {
        sys_os_destroy_mutex(cln->user_mutex);
        sys_os_destroy_mutex(cln->ssl_mutex);
        sys_os_destroy_mutex(cln->tx_mutex);
        sys_os_destroy_mutex(cln->out_mutex);
        pps_fl_push(srv->cln_pool, cln);
        SSL_free(ssl);
        close(cfd);
        return;
    }
    tcp_set_stream_options(cfd, 2097152, "http_listen_rx");
    cln->sock = cfd;
    cln->srv = srv;
    // The connection holds this one reference until cln_end hands it to the user or drops it.
    cln->ref_count = 1;
    cln->listener = which;
    cln_touch(cln);
    if (net_copy_peer(&peer, &cln->peer_v4, &cln->peer_v6)) {
        cln->has_v6 = 1;
    } else {
        cln->has_v4 = 1;
    }
    if (ssl != nullptr) {
        // A queued write left pending is retried from a queue that may
        // have grown into another block meanwhile.
        SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        cln->ssl = ssl;
        // Plain assignment is enough here, since no other thread can see the record until it joins
        // cln_list.
        cln->flags = HTTP_CLN_TLS;
    }
    await_head(cln);  // the handshake, then the head, must come in time
    // The record joins the list only when fully set up, so collect never sees it half built.
    sys_os_mutex_enter(srv->cln_mutex);
    pps_ctx_ul_add(srv->cln_list, cln);
    sys_os_mutex_leave(srv->cln_mutex);
    log_print(VLOG_INFO, "%s, p_cln=%p, index[%u]\r\n", "http_get_idle_cln", (void *)cln, http_srv_cln_index(srv, cln));
    char text[128];
    log_print(VLOG_INFO, "http user over tcp from [%s:%u]\r\n",
              get_ip_str(reinterpret_cast<sockaddr *>(&peer), text, sizeof(text)),
              (unsigned)get_ip_port(reinterpret_cast<sockaddr *>(&peer)));
}

// Connections of the server that have not ended, each with a reference the
// caller drops.
int collect(HTTPSRV *srv, HTTPCLN **out, int max)
{
    int n = 0;
    sys_os_mutex_enter(srv->cln_mutex);
    for (auto *c = static_cast<HTTPCLN *>(pps_lookup_start(srv->cln_list)); c != nullptr && n < max;
         c = static_cast<HTTPCLN *>(pps_lookup_next(srv->cln_list, c))) {
        // A connection that has ended, or whose last reference is already gone, is skipped. Every
        // reference taken here is dropped at the end of the round.
        if (!(cln_flags(c) & HTTP_CLN_ENDED) && c->ref_count > 0) {
            c->ref_count++;
            out[n++] = c;
        }
    }
    pps_post_mutex(srv->cln_list);
    sys_os_mutex_leave(srv->cln_mutex);
    return n;
}

// A connection whose head, handshake or keep-alive wait passed its bound.
bool overdue(HTTPCLN *cln, uint32_t now, uint32_t now_ms)
{
    uint32_t f = cln_flags(cln);
    if (f & HTTP_CLN_RAW) {
        return false;
    }
    uint32_t since = cln->head_since;
    // Signed: the mark may lie a millisecond past a reading taken before it.
    if (since != 0 && (int32_t)(now_ms - since) >= (int32_t)(HTTP_SRV_HEAD_TIMEOUT_S * 1000u)) {
        return true;
    }
    // A TLS handshake still unfinished after HTTP_SRV_HEAD_TIMEOUT_S without received bytes is
    // overdue.
    if ((f & HTTP_CLN_TLS) && cln->ssl != nullptr && !SSL_is_init_finished(cln->ssl) &&
        cln_idle_s(cln, now) > HTTP_SRV_HEAD_TIMEOUT_S) {
        return true;
    }
    // A keep-alive connection ends after HTTP_SRV_KEEPALIVE_S seconds with no activity from either
    // side.
    return (f & HTTP_CLN_KEEPALIVE) && cln_idle_s(cln, now) > HTTP_SRV_KEEPALIVE_S;
}

void *http_rx_thread(void *arg)
{
    auto *srv = static_cast<HTTPSRV *>(arg);
    constexpr int k_max = 64;
    while (__atomic_load_n(&srv->flags, __ATOMIC_SEQ_CST) & HTTP_SRV_RUN) {
        log_limit_flush(&g_refused_log);
        // While SERVING is clear, nothing is accepted, read or timed out. The thread only checks
        // RUN every 100 ms.
        if (!(__atomic_load_n(&srv->flags, __ATOMIC_SEQ_CST) & HTTP_SRV_SERVING)) {
            sys_os_sleep_ms(100);
            continue;
        }
        // The listeners come first, so connection polled[i] sits at fds[nl + i].
        pollfd fds[2 + k_max];
        int lwhich[2];
        int nl = 0;
        if (srv->sock_v4 > 0) {
            lwhich[nl] = 0;
            fds[nl++] = pollfd{srv->sock_v4, POLLIN, 0};
        }
        if (srv->sock_v6 > 0) {
            lwhich[nl] = 1;
            fds[nl++] = pollfd{srv->sock_v6, POLLIN, 0};
        }
        HTTPCLN *clns[k_max];
        int nc = collect(srv, clns, k_max);
        uint32_t now = now_s();
        uint32_t now_ms = sys_os_get_ms();
        int n = nl;
        HTTPCLN *polled[k_max];
        int np = 0;
        for (int i = 0; i < nc; i++) {
            HTTPCLN *c = clns[i];
            // An overdue connection is ended and not polled. It stays in clns, so its collect
            // reference is still dropped below.
            if (overdue(c, now, now_ms)) {
                log_print(VLOG_INFO, "%s, idle connection closed, index[%u]\r\n", "http_rx_thread",
                          http_srv_cln_index(srv, c));
                cln_end(srv, c);
                continue;
            }
            short ev = POLLIN;
            if (cln_flags(c) & HTTP_CLN_WANT_OUT) {
                ev |= POLLOUT;
            }
            short wait_for = POLLOUT;
            // Flushes queued posts before polling. OUT_WAITING adds the readiness the peer must
            // give. OUT_BUSY needs nothing more, because the sender holding tx_mutex drains the
            // queue.
            OutState out = out_flush_nowait(c, &wait_for);
            if (out == OUT_WAITING) {
                ev |= wait_for;
            } else if (out == OUT_FAILED) {
                tx_failed(c, "http_rx_thread", "the queued answer could not be written");
            }
            polled[np++] = c;
            fds[n++] = pollfd{c->sock, ev, 0};
        }
        // The 100 ms bound makes the thread recheck the flags, deadlines and queued output
        // regularly, even when no socket stirs.
        int r = n > 0 ? poll(fds, (nfds_t)n, 100) : (sys_os_sleep_ms(100), 0);
        if (r < 0 && errno != EINTR) {
            log_print(VLOG_ERROR, "%s, select err, max fd[%d], sret[%d], [%d,%s]\r\n", "http_rx_thread", n, r, errno,
                      sys_os_get_socket_error());
            sys_os_sleep_ms(1);
        }
        if (r > 0) {
            for (int i = 0; i < nl; i++) {
                if (fds[i].revents & POLLIN) {
                    http_listen_rx(srv, fds[i].fd, lwhich[i]);
                }
            }
            for (int i = 0; i < np; i++) {
                HTTPCLN *c = polled[i];
                // Skips connections with no events and those already ended this round.
                if (fds[nl + i].revents == 0 || (cln_flags(c) & HTTP_CLN_ENDED)) {
                    continue;
                }
                if (!http_data_rx(srv, c)) {
                    cln_end(srv, c);
                }
            }
        }
        // Drops the references taken by collect. A connection ended without a callback is released
        // here, on its last reference.
        for (int i = 0; i < nc; i++) {
            http_free_used_cln(srv, clns[i]);
        }
    }
    log_print(VLOG_DEBUG, "%s, exit\r\n", "http_rx_thread");
    return nullptr;
}

}  // namespace

int http_srv_init(HTTPSRV *srv, const char *host, int port, int max_cln, int https, const char *cert_file,
                  const char *key_file, int ipv6)
{
    if (srv == nullptr || max_cln <= 0) {
        return 0;
    }
    // The record starts zeroed, so http_srv_deinit on a partly built server only frees what was
    // made.
    memset(srv, 0, sizeof(*srv));
    NET_ADDRS &a = srv->addrs;
    if (host != nullptr && host[0] != '\0') {
        if (!net_listen_host_families(host, ipv6, &a)) {
            log_print(VLOG_ERROR, "%s, get_address_by_name (%s) failed\r\n", "http_srv_init", host);
            return 0;
        }
        snprintf(srv->host_v4, sizeof(srv->host_v4), "%s", host);
        snprintf(srv->host_v6, sizeof(srv->host_v6), "%s", host);
    } else {
        net_local_host_text(AF_INET, srv->host_v4, sizeof(srv->host_v4));
        // All addresses: a loopback-only machine still serves its own players.
        a.has_v4 = 1;
        if (ipv6) {
            net_local_host_text(AF_INET6, srv->host_v6, sizeof(srv->host_v6));
            a.has_v6 = 1;
        }
    }
    net_addrs_set_port(&a, port);
    srv->max_cln = max_cln;
    srv->flags = (https ? (uint32_t)HTTP_SRV_HTTPS : 0u) | (ipv6 ? (uint32_t)HTTP_SRV_IPV6 : 0u);

    // Both the pool and the list hold max_cln records. Any failure from here on goes through
    // http_srv_deinit.
    srv->cln_pool = pps_ctx_fl_init((uint32_t)max_cln, sizeof(HTTPCLN), 1);
    srv->cln_list = srv->cln_pool != nullptr ? pps_ctx_ul_init(srv->cln_pool, 1) : nullptr;
    srv->cln_mutex = sys_os_create_mutex();
    srv->mutex = sys_os_create_mutex();
    if (srv->cln_list == nullptr || srv->cln_mutex == nullptr || srv->mutex == nullptr) {
        http_srv_deinit(srv);
        return 0;
    }
    if (https) {
        srv->ssl_ctx = http_init_ssl_ctx(cert_file, key_file);
        if (srv->ssl_ctx == nullptr) {
            http_srv_deinit(srv);
            return 0;
        }
    }
    if (!tcp_listen_addrs(&a, http_srv_socket_init, &srv->sock_v4, &srv->sock_v6)) {
        http_srv_deinit(srv);
        return 0;
    }
    // RUN must be set before the thread starts, because the thread exits as soon as it reads RUN
    // clear.
    __atomic_fetch_or(&srv->flags, HTTP_SRV_SERVING | HTTP_SRV_RUN, __ATOMIC_SEQ_CST);
    srv->thread_count = 1;  // poll serves every connection of a small server
    srv->threads[0] = sys_os_create_thread(http_rx_thread, srv);
    if (srv->threads[0] == nullptr) {
        http_srv_deinit(srv);
        return 0;
    }
    return 1;
}

void http_srv_stop(HTTPSRV *srv)
{
    if (srv == nullptr) {
        return;
    }
    // Clearing RUN and joining the thread guarantees no receive thread runs during the teardown
    // that follows.
    __atomic_fetch_and(&srv->flags, ~(uint32_t)HTTP_SRV_RUN, __ATOMIC_SEQ_CST);
    for (uint32_t i = 0; i < srv->thread_count; i++) {
        sys_os_thread_join(&srv->threads[i]);
    }
    srv->thread_count = 0;
    if (srv->sock_v4 > 0) {
        close(srv->sock_v4);
    }
    if (srv->sock_v6 > 0) {
        close(srv->sock_v6);
    }
    srv->sock_v4 = 0;
    srv->sock_v6 = 0;
    if (srv->cln_list == nullptr) {
        return;
    }
    HTTPCLN *clns[64];
    // The remaining connections are ended while the callbacks are still set, so each user learns
    // of its end. Then the collect references are dropped.
    int n = collect(srv, clns, 64);
    for (int i = 0; i < n; i++) {
        cln_end(srv, clns[i]);
        http_free_used_cln(srv, clns[i]);
    }
    // Nothing may call back into a user that is going away.
    http_srv_set_msg_cb(srv, nullptr, nullptr);
    http_srv_set_data_cb(srv, nullptr, nullptr);
    http_srv_set_accept_cb(srv, nullptr, nullptr);
}

void http_srv_deinit(HTTPSRV *srv)
{
    if (srv == nullptr) {
        return;
    }
    // After http_srv_stop, the list holds only records whose user kept a reference. Their
    // resources are closed here without callbacks.
    http_srv_stop(srv);
    if (srv->cln_list != nullptr) {
        // Units a user never let go of: close what they hold.
        for (auto *c = static_cast<HTTPCLN *>(pps_lookup_start(srv->cln_list)); c != nullptr;
             c = static_cast<HTTPCLN *>(pps_lookup_next(srv->cln_list, c))) {
            if (c->sock > 0) {
                close(c->sock);
            }
            free(c->dyn_recv_buf);
            free(c->out_buf);
            SSL_free(c->ssl);
            sys_os_destroy_mutex(c->user_mutex);
            sys_os_destroy_mutex(c->ssl_mutex);
            sys_os_destroy_mutex(c->tx_mutex);
            sys_os_destroy_mutex(c->out_mutex);
        }
        pps_post_mutex(srv->cln_list);
        pps_ctx_ul_deinit(srv->cln_list);
        free(srv->cln_list);
    }
    pps_fl_free(srv->cln_pool);
    sys_os_destroy_mutex(srv->cln_mutex);
    sys_os_destroy_mutex(srv->mutex);
    if (srv->ssl_ctx != nullptr) {
        SSL_CTX_free(srv->ssl_ctx);
    }
    memset(srv, 0, sizeof(*srv));
}

void http_srv_set_msg_cb(HTTPSRV *srv, http_msg_cb cb, void *user)
{
    // With no mutex, meaning before init or after deinit, the setter does nothing.
    if (srv != nullptr && srv->mutex != nullptr) {
        sys_os_mutex_enter(srv->mutex);
        srv->msg_cb = cb;
        srv->msg_user = user;
        sys_os_mutex_leave(srv->mutex);
    }
}

void http_srv_set_data_cb(HTTPSRV *srv, http_data_cb cb, void *user)
{
    if (srv != nullptr && srv->mutex != nullptr) {
        sys_os_mutex_enter(srv->mutex);
        srv->data_cb = cb;
        srv->data_user = user;
        sys_os_mutex_leave(srv->mutex);
    }
}

void http_srv_set_accept_cb(HTTPSRV *srv, http_accept_cb cb, void *user)
{
    if (srv != nullptr && srv->mutex != nullptr) {
        sys_os_mutex_enter(srv->mutex);
        srv->accept_cb = cb;
        srv->accept_user = user;
        sys_os_mutex_leave(srv->mutex);
    }
}

void http_srv_set_serving(HTTPSRV *srv, int on)
{
    if (on) {
        __atomic_fetch_or(&srv->flags, HTTP_SRV_SERVING, __ATOMIC_SEQ_CST);
    } else {
        __atomic_fetch_and(&srv->flags, ~(uint32_t)HTTP_SRV_SERVING, __ATOMIC_SEQ_CST);
    }
}

uint32_t http_srv_cln_tx_failures(const HTTPCLN *cln)
{
    return cln != nullptr ? __atomic_load_n(&cln->tx_failures, __ATOMIC_SEQ_CST) : 0;
}

int http_srv_cln_open(HTTPCLN *cln)
{
    // A connection is open only when the receive side has not ended it and no send has failed on
    // it.
    return (cln != nullptr && !(cln_flags(cln) & (HTTP_CLN_ENDED | HTTP_CLN_SHUT))) ? 1 : 0;
}

void http_srv_cln_set_raw(HTTPCLN *cln)
{
    if (cln != nullptr) {
        cln_set(cln, HTTP_CLN_RAW);
        // A raw connection has no head deadline, and overdue never ends it.
        cln->head_since = 0;
    }
}

void http_srv_cln_shutdown(HTTPCLN *cln)
{
    if (cln != nullptr) {
        cln_set(cln, HTTP_CLN_SHUT);
        // SHUT stops further sends at once. The shutdown lets the receive thread see the end and
        // run cln_end.
        shutdown(cln->sock, SHUT_RDWR);
    }
}

int http_srv_cln_tx(HTTPCLN *cln, const char *data, int len)
{
    if (cln == nullptr || data == nullptr || len <= 0) {
        return -1;
    }
    // One deadline covers draining the queue, the send, and the drain after it.
    uint32_t end = sys_os_get_ms() + HTTP_SRV_SEND_TIMEOUT_MS;
    sys_os_mutex_enter(cln->tx_mutex);
    int sent = -1;
    int err = 0;
    bool open = http_srv_cln_open(cln) != 0;
    bool queue_out = true;
    if (open) {
        // What the receive thread queued goes first; what it queues while
        // this writer holds the connection goes before it lets go.
        // The TLS lock is held for one call only: a slow peer never stops
        // the receive thread's reads.
        SSL *const *ssl = (cln_flags(cln) & HTTP_CLN_TLS) ? &cln->ssl : nullptr;
        queue_out = out_drain(cln, end);
        if (queue_out) {
            sent = http_send_all(cln->sock, ssl, cln->ssl_mutex, data, len, end);
            // errno is saved right after the send, before out_drain can overwrite it.
            err = errno;
            queue_out = sent < len || out_drain(cln, end);
        }
    }
    sys_os_mutex_leave(cln->tx_mutex);
    // The message names the first cause: the connection had already ended, the queue did not drain
    // in time, or the send itself failed.
    if (sent < len || !queue_out) {
        // A peer that takes nothing within the bound ends its connection.
        char why[160];
        if (!open) {
            snprintf(why, sizeof(why), "tlen[%d,%d], the connection has ended", sent, len);
        } else if (!queue_out) {
            snprintf(why, sizeof(why), "tlen[%d,%d], the queued answers did not leave in time", sent, len);
        } else {
            snprintf(why, sizeof(why), "tlen[%d,%d],err[%d][%s]", sent, len, err, strerror(err));
        }
        tx_failed(cln, "http_srv_cln_tx", why);
        return -1;
    }
    cln_touch(cln);
    return len;
}

int http_srv_cln_post(HTTPCLN *cln, const char *data, int len)
{
    if (cln == nullptr || data == nullptr || len <= 0) {
        return -1;
    }
    bool open = http_srv_cln_open(cln) != 0;
    bool queued = false;
    int waiting = 0;
    if (open) {
        sys_os_mutex_enter(cln->out_mutex);
        waiting = cln->out_len;
        // A post that would take the queue past HTTP_SRV_OUT_MAX is refused rather than waited
        // for. A failed realloc leaves the old queue intact.
        if (waiting + len <= HTTP_SRV_OUT_MAX) {
            auto *buf = static_cast<char *>(realloc(cln->out_buf, (size_t)(waiting + len)));
            if (buf != nullptr) {
                memcpy(buf + waiting, data, (size_t)len);
                cln->out_buf = buf;
                __atomic_store_n(&cln->out_len, waiting + len, __ATOMIC_SEQ_CST);
                queued = true;
            }
        }
        sys_os_mutex_leave(cln->out_mutex);
    }
    short wait_for = POLLOUT;
    // Success needs only that the bytes are queued and the connection has not failed. What the
    // peer does not take now is written by a later writer or by the receive thread.
    if (queued && out_flush_nowait(cln, &wait_for) != OUT_FAILED) {
        cln_touch(cln);
        return len;
    }
    char why[160];
    if (!open) {
        snprintf(why, sizeof(why), "tlen[%d], the connection has ended", len);
    } else if (queued) {
        snprintf(why, sizeof(why), "tlen[%d], the connection failed", len);
    } else {
        // Not waited for: the receive thread serves every other connection.
        snprintf(why, sizeof(why), "tlen[%d], %d bytes still queued, the peer is not reading", len, waiting);
    }
    tx_failed(cln, "http_srv_cln_post", why);
    return -1;
}

void http_srv_cln_ref(HTTPCLN *cln)
{
    if (cln != nullptr && cln->srv != nullptr) {
        sys_os_mutex_enter(cln->srv->cln_mutex);
        // ref_count changes only under cln_mutex, the same lock collect and http_free_used_cln
        // hold.
        cln->ref_count++;
        sys_os_mutex_leave(cln->srv->cln_mutex);
    }
}

void http_free_used_cln(HTTPSRV *srv, HTTPCLN *cln)
{
    if (srv == nullptr || cln == nullptr) {
        return;
    }
    sys_os_mutex_enter(srv->cln_mutex);
    bool last = false;
    // The ref_count > 0 test keeps an extra drop from wrapping the count. Removing the record from
    // the list under the lock keeps collect from finding it while cln_release runs.
    if (cln->ref_count > 0 && --cln->ref_count == 0) {
        pps_ctx_ul_del(srv->cln_list, cln);
        last = true;
    }
    sys_os_mutex_leave(srv->cln_mutex);
    if (last) {
        cln_release(srv, cln);
    }
}

uint32_t http_srv_cln_index(HTTPSRV *srv, HTTPCLN *cln)
{
    // Returns 0xFFFFFFFF when there is no server to index into.
    return srv != nullptr ? pps_get_index(srv->cln_pool, cln) : 0xFFFFFFFF;
}

HTTPCLN *http_srv_cln_by_index(HTTPSRV *srv, uint32_t index)
{
    return srv != nullptr ? static_cast<HTTPCLN *>(pps_get_node_by_index(srv->cln_pool, index)) : nullptr;
}

int http_srv_cln_peer(const HTTPCLN *cln, sockaddr_storage *out)
{
    if (cln == nullptr || out == nullptr) {
        return 0;
    }
    memset(out, 0, sizeof(*out));
    // At accept, net_copy_peer sets exactly one of has_v4 and has_v6.
    if (cln->has_v6) {
        memcpy(out, &cln->peer_v6, sizeof(cln->peer_v6));
    } else if (cln->has_v4) {
        memcpy(out, &cln->peer_v4, sizeof(cln->peer_v4));
    } else {
        return 0;
    }
    return 1;
}

int http_get_local_addr(HTTPCLN *cln, sockaddr_storage *local, sockaddr_storage *peer)
{
    // Without peer, local briefly serves as scratch for the peer check and is then overwritten by
    // getsockname.
    if (cln == nullptr || local == nullptr || !http_srv_cln_peer(cln, peer != nullptr ? peer : local)) {
        return 0;
    }
    socklen_t len = sizeof(*local);
    memset(local, 0, sizeof(*local));
    return getsockname(cln->sock, reinterpret_cast<sockaddr *>(local), &len) == 0 ? 1 : 0;
}
