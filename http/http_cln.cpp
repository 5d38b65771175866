/*
 * Runs the client side of one HTTP or HTTPS exchange on an HTTPREQ record. http_cln_req_from_url
 * fills host, port, path and credentials; http_cln_connect resolves the host and opens a
 * non-blocking socket, running the TLS handshake for https; http_cln_tx sends. http_cln_rx,
 * http_cln_rx_timeout and http_cln_rx_head gather the response in the record until http_msg_take
 * parses it into req->rx_msg. Each wait is cut short by an optional absolute deadline on the
 * record through http_cln_wait_ms. Receive state (rbuf, mlen, rcv_dlen, hdr_len, ctt_len,
 * until_close) carries over between http_cln_rx calls and is reset by rx_reset or
 * http_cln_free_req. http_test uses these calls as a probe: after a 401, http_cln_auth_process
 * picks Digest or Basic and one retry is made.
 */
#include "http_cln.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http_io.h"
#include "sys_log.h"
#include "sys_net.h"
#include "sys_text.h"

namespace {

// One client context for the process: loading the trust store once keeps
// every handshake cheap, and the settings never change.
SSL_CTX *client_ctx()
{
    // If creation fails, ctx stays null and call_once does not run the lambda again, so every
    // later call returns null and no TLS connection can be made.
    static SSL_CTX *ctx = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(0, nullptr);
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        SSL_CTX *c = SSL_CTX_new(TLS_client_method());
        if (c == nullptr) {
            log_print(VLOG_ERROR, "%s, SSL_CTX_new failed!, %s\r\n", "http_cln_ssl_conn", http_ssl_reason());
            return;
        }
        // SSL_OP_ALL turns on OpenSSL's workarounds for known peer bugs.
        SSL_CTX_set_options(c, SSL_OP_ALL);
        SSL_CTX_set_default_verify_paths(c);
        // SSL_VERIFY_PEER with no callback makes the handshake fail when the chain does not verify
        // against the default trust store.
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        ctx = c;
    });
    return ctx;
}

// Between responses: the connection's own buffer, nothing held.
void rx_reset(HTTPREQ *req)
{
    http_rx_own_buf(req, HTTP_CLN_BUF_SIZE);
    // rx_head sets until_close only for a response without a length. Clearing it here keeps that
    // setting from carrying over to the next response.
    req->until_close = 0;
}

void log_rx(const HTTPREQ *req)
{
    // The message is built only at debug level. The length check keeps the copy inside head[].
    if (log_get_level() <= VLOG_DEBUG && req->hdr_len <= HTTP_CLN_BUF_SIZE) {
        char head[HTTP_CLN_BUF_SIZE + 1];
        char masked[HTTP_CLN_BUF_SIZE + 1];
        // rbuf may already hold body bytes after the head; copying and terminating limits the log
        // to the head, which passes through http_mask_secrets before printing.
        memcpy(head, req->rbuf, (size_t)req->hdr_len);
        head[req->hdr_len] = '\0';
        log_print(VLOG_DEBUG, "RX from %s << %s\r\n", req->host, http_mask_secrets(head, masked, sizeof(masked)));
    }
}

// The held response is whole: parse it into a record of its own.
int rx_complete(HTTPREQ *req)
{
    // The parsed message belongs to the record until http_cln_free_req frees it.
    req->rx_msg = http_msg_take(req->rbuf, req->hdr_len, req->ctt_len, "http_cln_rx");
    return req->rx_msg != nullptr ? 1 : 0;
}

// The head is all here: measure what follows it.
int rx_head(HTTPREQ *req)
{
    log_rx(req);
    // The head is parsed on its own, with a body length of 0, only to learn the type and
    // Content-Length. That temporary message is freed below.
    HTTPMSG *msg = http_msg_take(req->rbuf, req->hdr_len, 0, "http_cln_rx");
    bool ok = msg != nullptr && msg->msg_type == HTTP_MSG_RESPONSE;
    if (!ok) {
        log_print(VLOG_ERROR, "%s, not a response!!!\r\n", "http_cln_rx");
    } else if (msg->ctt_len > HTTP_CLN_MAX_BODY) {
        log_print(VLOG_ERROR, "%s, content length %d too large!!!\r\n", "http_cln_rx", msg->ctt_len);
        ok = false;
    } else {
        req->ctt_len = msg->ctt_len;
        // With no Content-Length, a JPEG type or bytes already past the head mean the body runs
        // until close: hdr_len 200 with rcv_dlen 350 sets until_close. With nothing past the head,
        // the response completes with an empty body.
        if (req->ctt_len == 0 && (msg->ctt_type == HTTP_CTT_JPG || req->rcv_dlen > req->hdr_len)) {
            req->until_close = 1;
        }
    }
    http_free_msg(msg);
    return ok ? 1 : 0;
}

SSL *const *tls_of(const HTTPREQ *req)
{
    // Null means plain socket I/O; otherwise http_io_once gets the address of the record's SSL
    // pointer.
    return (req->flags & HTTP_REQ_TLS) ? &req->ssl : nullptr;
}

// One read of what is there: >0 bytes, 0 nothing yet, -1 closed or failed.
int read_now(HTTPREQ *req, char *buf, int size)
{
    // 0 is the no-socket value left by memset and http_cln_free_req, so any value of 0 or below
    // counts as closed.
    if (req->sock <= 0) {
        return -1;
    }
    return http_io_once(req->sock, tls_of(req), req->ssl_mutex, buf, size, false, nullptr);
}

}  // namespace

void http_cln_set_deadline(HTTPREQ *req, int timeout_ms)
{
    if (req != nullptr) {
        // The deadline is absolute on the uint32_t millisecond clock. A timeout of 0 or less sets
        // it to now.
        req->deadline = sys_os_get_ms() + (uint32_t)(timeout_ms > 0 ? timeout_ms : 0);
        req->flags |= HTTP_REQ_DEADLINE;
    }
}

int http_cln_wait_ms(const HTTPREQ *req, int timeout_ms)
{
    int ms = timeout_ms > 0 ? timeout_ms : 0;
    if (req != nullptr && (req->flags & HTTP_REQ_DEADLINE)) {
        // The signed difference survives the clock wrapping: a deadline of 100 and a clock of
        // 4294967290 give 106 ms left.
        int32_t left = (int32_t)(req->deadline - sys_os_get_ms());
        // A timeout of 5000 with 1200 ms left to the deadline gives 1200; a deadline already
        // passed gives 0.
        if (left < ms) {
            ms = left > 0 ? left : 0;
        }
    }
    return ms;
}

void http_cln_log_tx(const char *caller, const char *text)
{
    (void)caller;
    if (log_get_level() <= VLOG_DEBUG) {
        char masked[4096];
        // What is logged is the text returned by http_mask_secrets, not the raw request.
        log_print(VLOG_DEBUG, "TX >> %s\r\n\r\n", http_mask_secrets(text, masked, sizeof(masked)));
    }
}

int http_cln_ssl_conn(HTTPREQ *req, int timeout_ms)
{
    if (req == nullptr || req->sock <= 0) {
        return 0;
    }
    // end is fixed once, so every wait in the handshake loop draws on the same budget.
    uint32_t end = sys_os_get_ms() + (uint32_t)http_cln_wait_ms(req, timeout_ms);
    SSL_CTX *ctx = client_ctx();
    if (ctx == nullptr) {
        return 0;
    }
    SSL *ssl = SSL_new(ctx);
    if (ssl == nullptr) {
        log_print(VLOG_ERROR, "%s, SSL_new failed!, %s\r\n", "http_cln_ssl_conn", http_ssl_reason());
        return 0;
    }
    SSL_set_fd(ssl, req->sock);
    // The certificate must name what we connected to: a literal address is
    // checked against the certificate's IP entries, a name against its DNS
    // entries (and sent as SNI).
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    bool ok = true;
    // A literal address is matched against IP entries in the certificate. A name disallows partial
    // wildcards such as "f*.example.com", while a whole "*.example.com" still matches.
    if (is_ip_address(req->host)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(param, req->host) == 1;
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = SSL_set_tlsext_host_name(ssl, req->host) == 1 && SSL_set1_host(ssl, req->host) == 1;
    }
    if (!ok) {
        log_print(VLOG_ERROR, "%s, bad host %s\r\n", "http_cln_ssl_conn", req->host);
        SSL_free(ssl);
        return 0;
    }
    // The socket is non-blocking, so WANT_READ and WANT_WRITE wait for readiness until end and
    // then retry. Any other error, or a budget already spent, ends the loop.
    for (;;) {
        int r = SSL_connect(ssl);
        if (r == 1) {
            break;
        }
        int err = SSL_get_error(ssl, r);
        int left = (int32_t)(end - sys_os_get_ms());
        bool again = (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && left > 0 &&
                     http_wait_fd(req->sock, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, end);
        if (!again) {
            long vr = SSL_get_verify_result(ssl);
            // The reason logged is, first, a certificate verification failure; then "timeout" for
            // a wait that ran out of time; otherwise the library's error text.
            log_print(VLOG_ERROR, "%s, SSL_connect failed!, %s\r\n", "http_cln_ssl_conn",
                      vr != X509_V_OK ? X509_verify_cert_error_string(vr)
                      : (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) ? "timeout"
                      : http_ssl_reason());
            // The thread's OpenSSL error queue is cleared so later calls do not read this failure.
            ERR_clear_error();
            SSL_free(ssl);
            return 0;
        }
    }
    // One mutex per record is made on the first handshake and kept across reconnects. It guards
    // every use of req->ssl.
    if (req->ssl_mutex == nullptr) {
        req->ssl_mutex = sys_os_create_mutex();
        if (req->ssl_mutex == nullptr) {
            SSL_free(ssl);
            return 0;
        }
    }
    // req->ssl is set only after a completed handshake.
    req->ssl = ssl;
    return 1;
}

int http_cln_connect(HTTPREQ *req, int timeout_ms)
{
    if (req == nullptr) {
        return 0;
    }
    // Name resolution, connect and handshake all draw on this one budget.
    uint32_t end = sys_os_get_ms() + (uint32_t)http_cln_wait_ms(req, timeout_ms);
    NET_ADDRS addrs;
    memset(&addrs, 0, sizeof(addrs));
    if (!get_address_by_name(req->host, 0, &addrs) || (!addrs.has_v4 && !addrs.has_v6)) {
        log_print(VLOG_ERROR, "%s, invalid host: %s\r\n", "http_cln_connect", req->host);
        return 0;
    }
    sockaddr_storage sa{};
    // IPv4 is preferred when both families resolve, and only that one address is tried.
    if (addrs.has_v4) {
        addrs.addr_v4.sin_port = htons((uint16_t)req->port);
        memcpy(&sa, &addrs.addr_v4, sizeof(addrs.addr_v4));
    } else {
        addrs.addr_v6.sin6_port = htons((uint16_t)req->port);
        memcpy(&sa, &addrs.addr_v6, sizeof(addrs.addr_v6));
    }
    int left = (int32_t)(end - sys_os_get_ms());
    // A budget already spent skips the connect, and fd 0 counts as failure.
    int fd = left > 0 ? tcp_connect_timeout(reinterpret_cast<sockaddr *>(&sa), left) : 0;
    if (fd <= 0) {
        log_print(VLOG_ERROR, "%s, %s:%u connect failed\r\n", "http_cln_connect", req->host, req->port);
        return 0;
    }
    // Every later wait is a poll with a bound.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    req->sock = fd;
    req->family = (int16_t)sa.ss_family;
    if (req->flags & HTTP_REQ_TLS) {
        left = (int32_t)(end - sys_os_get_ms());
        // On handshake failure the socket stays in req->sock for http_cln_free_req to close.
        if (left <= 0 || !http_cln_ssl_conn(req, left)) {
            return 0;
        }
    }
    return 1;
}

int http_cln_tx(HTTPREQ *req, const char *data, int len)
{
    if (req == nullptr || req->sock <= 0 || data == nullptr || len <= 0) {
        return -1;
    }
    // The send is bounded by HTTP_CLN_SEND_TIMEOUT_MS and the deadline. Anything short of len
    // returns -1, so success always returns len.
    uint32_t end = sys_os_get_ms() + (uint32_t)http_cln_wait_ms(req, HTTP_CLN_SEND_TIMEOUT_MS);
    int sent = http_send_all(req->sock, tls_of(req), req->ssl_mutex, data, len, end);
    if (sent < len) {
        log_print(VLOG_ERROR, "%s, send failed, %d of %d bytes\r\n", "http_cln_tx", sent, len);
        return -1;
    }
    return sent;
}

int http_cln_pending(HTTPREQ *req)
{
    // This reports decrypted bytes already buffered inside OpenSSL. Polling the socket would not
    // see them, so http_cln_rx_timeout checks this first.
    if (req == nullptr || !(req->flags & HTTP_REQ_TLS) || req->ssl_mutex == nullptr) {
        return 0;
    }
    sys_os_mutex_enter(req->ssl_mutex);
    int n = req->ssl != nullptr ? SSL_pending(req->ssl) : 0;
    sys_os_mutex_leave(req->ssl_mutex);
    return n;
}

int http_cln_read(HTTPREQ *req, char *buf, int size, int timeout_ms)
{
    if (req == nullptr || req->sock <= 0 || buf == nullptr || size <= 0) {
        return -1;
    }
    uint32_t end = sys_os_get_ms() + (uint32_t)http_cln_wait_ms(req, timeout_ms);
    for (;;) {
        // 0 means nothing is ready yet, so the loop waits for readability until end. A timeout
        // returns 0, while data or -1 returns at once.
        int n = read_now(req, buf, size);
        if (n != 0) {
            return n;
        }
        if (!http_wait_fd(req->sock, POLLIN, end)) {
            return 0;
        }
    }
}

// Each call does one read step. It returns 1 to continue, with rx_msg set once the response is
// complete, and 0 on error.
int http_cln_rx(HTTPREQ *req)
{
    if (req == nullptr) {
        return 0;
    }
    if (req->rbuf == nullptr) {
        rx_reset(req);
    }
    // Once the head is known, the buffer grows to the head plus the body: hdr_len 300 with ctt_len
    // 5000 grows it to 5300. A response without a length reserves HTTP_CLN_MAX_BODY.
    int want = req->until_close ? HTTP_CLN_MAX_BODY : req->ctt_len;
    if (req->hdr_len > 0 && !http_rx_grow(req, req->hdr_len + want)) {
        log_print(VLOG_INFO, "%s, malloc failed\r\n", "http_cln_rx");
        return 0;
    }
    int room = req->mlen - req->rcv_dlen;
    // A full buffer (room 0) becomes -1 and is handled like a closed connection.
    int n = room > 0 ? read_now(req, req->rbuf + req->rcv_dlen, room) : -1;
    if (n == 0) {
        return 1;
    }
    if (n < 0) {
        // A close counts as the end of the body only for a response without a length and with room
        // left. A full buffer fails instead.
        if (req->hdr_len > 0 && req->until_close && room > 0) {
            // The body ran until the peer closed: it is what arrived.
            req->ctt_len = req->rcv_dlen - req->hdr_len;
            return rx_complete(req);
        }
        log_print(VLOG_INFO, "%s, recv return = %d, dlen[%d], mlen[%d]\r\n", "http_cln_rx", n, req->rcv_dlen,
                  req->mlen);
        return 0;
    }
    req->rcv_dlen += n;
    req->rbuf[req->rcv_dlen] = '\0';
    // Fewer than 16 bytes are too few for http_is_http_msg to judge, so the call waits for more.
    if (req->rcv_dlen < 16) {
        return 1;
    }
    if (!http_is_http_msg(req->rbuf)) {
        return 0;
    }
    if (req->hdr_len == 0) {
        // 0 means the blank line ending the head has not arrived yet.
        req->hdr_len = http_pkt_len(req->rbuf);
        if (req->hdr_len == 0) {
            return 1;
        }
        if (!rx_head(req)) {
            return 0;
        }
    }
    // For example, hdr_len 300 and ctt_len 5000 complete once rcv_dlen reaches 5300.
    if (!req->until_close && req->rcv_dlen >= req->hdr_len + req->ctt_len) {
        return rx_complete(req);
    }
    return 1;
}

int http_cln_rx_timeout(HTTPREQ *req, int timeout_ms)
{
    if (req == nullptr || req->sock <= 0) {
        return 0;
    }
    uint32_t end = sys_os_get_ms() + (uint32_t)http_cln_wait_ms(req, timeout_ms);
    while (req->rx_msg == nullptr) {
        // The socket is polled only when TLS has nothing buffered, and all waits share the one
        // end.
        if (http_cln_pending(req) <= 0) {
            if (!http_wait_fd(req->sock, POLLIN, end)) {
                log_print(VLOG_WARN, "%s, timeout!!!\r\n", "http_cln_rx_timeout");
                return 0;
            }
        }
        if (!http_cln_rx(req)) {
            log_print(VLOG_ERROR, "%s, http_cln_rx failed\r\n", "http_cln_rx_timeout");
            return 0;
        }
    }
    return 1;
}

int http_cln_auth_process(HTTPREQ *req, const char *user, const char *pass)
{
    if (req == nullptr) {
        return 0;
    }
    // The given credentials replace the stored ones only when not null; http_test passes null to
    // keep the ones from the URL.
    if (user != nullptr) {
        snprintf(req->auth_info.username, sizeof(req->auth_info.username), "%s", user);
    }
    if (pass != nullptr) {
        snprintf(req->auth_info.password, sizeof(req->auth_info.password), "%s", pass);
    }
    // This is set whichever scheme wins, so every later request line gets an Authorization header.
    req->flags |= HTTP_REQ_NEED_AUTH;
    if (http_get_auth_digest_info(req->rx_msg, &req->auth_info)) {
        req->auth_mode = HTTP_AUTH_DIGEST;
        // Digest hashes the path that the request line sends.
        snprintf(req->auth_info.uri, sizeof(req->auth_info.uri), "%s", req->path);
        return 1;
    }
    // 0 means Basic. The warning is given only when there is no TLS and there is a username to
    // send.
    req->auth_mode = HTTP_AUTH_BASIC;
    if (!(req->flags & HTTP_REQ_TLS) && req->auth_info.username[0] != '\0') {
        http_auth_warn_basic_plain("http_cln_auth_process", req->host, (int)req->port);
    }
    return 0;
}

int http_cln_auth_line(HTTPREQ *req, const char *method, char *buf, int size)
{
    if (req == nullptr || buf == nullptr || size <= 0) {
        return 0;
    }
    buf[0] = '\0';
    // No Authorization line is built before http_cln_auth_process has run.
    if (!(req->flags & HTTP_REQ_NEED_AUTH)) {
        return 0;
    }
    return http_build_auth_line(req->auth_mode, &req->auth_info, method, buf, size);
}

int http_cln_host_header(const HTTPREQ *req, char *buf, int size)
{
    if (req == nullptr || buf == nullptr || size <= 0) {
        return 0;
    }
    // An IPv6 literal is bracketed, giving "[fe80::1]:80". The port is always written, even the
    // default one. Cut text returns 0.
    int n = is_ipv6_address(req->host) ? snprintf(buf, (size_t)size, "[%s]:%u", req->host, req->port)
                                       : snprintf(buf, (size_t)size, "%s:%u", req->host, req->port);
    return (n > 0 && n < size) ? n : 0;
}

void http_cln_shutdown(HTTPREQ *req)
{
    if (req != nullptr && req->sock > 0) {
        // Both directions are shut while the descriptor stays open; http_cln_free_req still closes
        // it.
        shutdown(req->sock, SHUT_RDWR);
    }
}

void http_cln_free_req(HTTPREQ *req)
{
    if (req == nullptr) {
        return;
    }
    // The SSL object is freed under its mutex, and then the mutex itself is destroyed.
    if (req->ssl_mutex != nullptr) {
        sys_os_mutex_enter(req->ssl_mutex);
        if (req->ssl != nullptr) {
            // A quiet close: the peer may be gone, and nothing waits here.
            SSL_set_quiet_shutdown(req->ssl, 1);
            SSL_shutdown(req->ssl);
            SSL_free(req->ssl);
            req->ssl = nullptr;
        }
        ERR_clear_error();
        sys_os_mutex_leave(req->ssl_mutex);
        sys_os_destroy_mutex(req->ssl_mutex);
        req->ssl_mutex = nullptr;
    }
    if (req->sock > 0) {
        close(req->sock);
    }
    req->sock = 0;
    // Only connection and receive state is reset. host, path, flags, auth_mode and auth_info
    // remain, so http_test can reconnect the same record. A null rbuf makes the next http_cln_rx
    // start from rx_reset.
    free(req->dyn_recv_buf);
    req->dyn_recv_buf = nullptr;
    http_free_msg(req->rx_msg);
    req->rx_msg = nullptr;
    req->rcv_dlen = 0;
    req->hdr_len = 0;
    req->ctt_len = 0;
    req->until_close = 0;
    req->rbuf = nullptr;
    req->mlen = 0;
}

int http_cln_rx_head(HTTPREQ *req, int timeout_ms)
{
    if (req == nullptr || req->sock <= 0) {
        return 0;
    }
    uint32_t end = sys_os_get_ms() + (uint32_t)http_cln_wait_ms(req, timeout_ms);
    rx_reset(req);
    for (;;) {
        int left = (int32_t)(end - sys_os_get_ms());
        int room = HTTP_CLN_BUF_SIZE - req->rcv_dlen;
        // A timeout, a close and a full buffer all give a value of 0 or below, and each is logged
        // as a timeout.
        int got = room > 0 && left > 0 ? http_cln_read(req, req->rcv_buf + req->rcv_dlen, room, left) : -1;
        if (got <= 0) {
            log_print(VLOG_WARN, "%s, timeout!!!\r\n", "http_cln_rx_head");
            return 0;
        }
        req->rcv_dlen += got;
        req->rcv_buf[req->rcv_dlen] = '\0';
        // Once 16 bytes have arrived, data that does not look like HTTP ends the read.
        if (req->rcv_dlen >= 16 && !http_is_http_msg(req->rcv_buf)) {
            return 0;
        }
        req->hdr_len = http_pkt_len(req->rcv_buf);
        if (req->hdr_len > 0) {
            log_rx(req);
            // The body is not read: the message holds the head only, and any body bytes already
            // received stay in rcv_buf.
            req->ctt_len = 0;
            return rx_complete(req);
        }
    }
}

namespace {

// Sends the probe's GET and waits for the response head; the body is not
// read. 1 with rx_msg set.
int http_test_once(HTTPREQ *req, int timeout_ms)
{
    if (!http_cln_connect(req, timeout_ms)) {
        return 0;
    }
    uint32_t r[2] = {0, 0};
    // r starts at zero, so a failed RAND_bytes leaves zeros in the cookie.
    RAND_bytes(reinterpret_cast<unsigned char *>(r), sizeof(r));
    char host[300];
    char auth[1024];
    char buf[1024];
    http_cln_host_header(req, host, sizeof(host));
    // auth is empty before authentication is needed; otherwise it already ends with "\r\n". The
    // final "\r\n" in the format ends the header either way.
    http_cln_auth_line(req, "GET", auth, sizeof(auth));
    int n = snprintf(buf, sizeof(buf),
                     "GET %s HTTP/1.1\r\nHost: %s\r\nAccept: */*\r\nx-sessioncookie: %x%x%x\r\n"
                     "User-Agent: quorbeline\r\n%s\r\n",
                     req->path, host, r[0], r[1], sys_os_get_ms(), auth);
    if (n <= 0 || n >= (int)sizeof(buf)) {
        log_print(VLOG_ERROR, "%s, request too long\r\n", "http_test");
        return 0;
    }
    http_cln_log_tx("http_test", buf);
    if (http_cln_tx(req, buf, n) != n) {
        log_print(VLOG_ERROR, "%s, http_cln_tx failed\r\n", "http_test");
        return 0;
    }
    return http_cln_rx_head(req, timeout_ms);
}

}  // namespace

int http_cln_req_from_url(HTTPREQ *req, const char *url, const char *user, const char *pass)
{
    char scheme[32];
    char u[64];
    char p[64];
    char host[100];
    char path[200];
    int port = -1;
    if (req == nullptr || url == nullptr) {
        return 0;
    }
    url_split(url, scheme, sizeof(scheme), u, sizeof(u), p, sizeof(p), host, sizeof(host), &port, path,
              sizeof(path));
    // The whole record is zeroed, including sock and ssl, so it must not be called on a connected
    // record.
    memset(req, 0, sizeof(*req));
    if (strcasecmp(scheme, "https") == 0) {
        req->flags |= HTTP_REQ_TLS;
    } else if (strcasecmp(scheme, "http") != 0) {
        return 0;
    }
    if (host[0] == '\0') {
        return 0;
    }
    // Without a port in the URL, https defaults to 443 and http to 80.
    req->port = port > 0 ? (uint32_t)port : ((req->flags & HTTP_REQ_TLS) ? 443u : 80u);
    snprintf(req->host, sizeof(req->host), "%s", host);
    snprintf(req->path, sizeof(req->path), "%s", path[0] != '\0' ? path : "/");
    const char *use_user = u[0] != '\0' ? u : user;
    const char *use_pass = u[0] != '\0' ? p : pass;
    snprintf(req->auth_info.username, sizeof(req->auth_info.username), "%s", use_user != nullptr ? use_user : "");
    snprintf(req->auth_info.password, sizeof(req->auth_info.password), "%s", use_pass != nullptr ? use_pass : "");
    snprintf(req->auth_info.uri, sizeof(req->auth_info.uri), "%s", req->path);
    // The local copy of the password is wiped before returning.
    memset(p, 0, sizeof(p));
    return 1;
}

int http_test(const char *url, const char *user, const char *pass, int *ctt_type, int timeout_ms)
{
    HTTPREQ req;
    if (!http_cln_req_from_url(&req, url, user, pass)) {
        return 0;
    }
    // One deadline covers both attempts.
    http_cln_set_deadline(&req, timeout_ms);

    int ret = 0;
    for (int attempt = 0; attempt < 2; attempt++) {
        int ok = http_test_once(&req, timeout_ms);
        int status = ok && req.rx_msg != nullptr ? req.rx_msg->msg_sub_type : 0;
        if (status == 200) {
            if (ctt_type != nullptr) {
                *ctt_type = req.rx_msg->ctt_type;
            }
            ret = 1;
        } else if (status == 401 && attempt == 0) {
            // The challenge is read from rx_msg before http_cln_free_req frees it. The retry then
            // reconnects with an Authorization line. A second 401, or any other status, ends the
            // loop with 0.
            http_cln_auth_process(&req, nullptr, nullptr);
            http_cln_free_req(&req);
            continue;
        }
        break;
    }
    http_cln_free_req(&req);
    // The credentials lived in this stack record and are wiped before returning.
    memset(&req.auth_info, 0, sizeof(req.auth_info));
    return ret;
}
