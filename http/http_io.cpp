#include "http_io.h"

#include <cerrno>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include "sys_log.h"

int http_wait_fd(int fd, short events, uint32_t end)
{
    for (;;) {
        int left = (int32_t)(end - sys_os_get_ms());
        if (left <= 0) {
            return 0;
        }
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return r > 0 ? 1 : 0;
    }
}

int http_io_once(int fd, SSL *const *ssl, SYS_MUTEX ssl_mutex, char *buf, int len, bool write, short *wait_for)
{
    short dummy = 0;
    short *w = wait_for != nullptr ? wait_for : &dummy;
    *w = write ? POLLOUT : POLLIN;
    if (len <= 0) {
        return -1;
    }
    if (ssl != nullptr) {
        sys_os_mutex_enter(ssl_mutex);
        SSL *s = *ssl;
        int n = s != nullptr ? (write ? SSL_write(s, buf, len) : SSL_read(s, buf, len)) : -1;
        int err = n > 0 ? SSL_ERROR_NONE : (s != nullptr ? SSL_get_error(s, n) : SSL_ERROR_SSL);
        if (err != SSL_ERROR_NONE) {
            ERR_clear_error();
        }
        sys_os_mutex_leave(ssl_mutex);
        if (n > 0) {
            return n;
        }
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            // A record split over segments, or a handshake under way.
            *w = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            return 0;
        }
        return -1;
    }
    ssize_t n = write ? send(fd, buf, (size_t)len, MSG_NOSIGNAL | MSG_DONTWAIT) : recv(fd, buf, (size_t)len, MSG_DONTWAIT);
    if (n > 0) {
        return (int)n;
    }
    return (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) ? 0 : -1;
}

int http_send_all(int fd, SSL *const *ssl, SYS_MUTEX ssl_mutex, const char *data, int len, uint32_t end)
{
    int sent = 0;
    while (sent < len) {
        short wait_for = POLLOUT;
        int n = http_io_once(fd, ssl, ssl_mutex, const_cast<char *>(data) + sent, len - sent, true, &wait_for);
        if (n < 0) {
            break;
        }
        sent += n;
        if (n == 0 && !http_wait_fd(fd, wait_for, end)) {
            break;
        }
    }
    return sent;
}

const char *http_ssl_reason()
{
    unsigned long e = ERR_peek_last_error();
    const char *r = e != 0 ? ERR_reason_error_string(e) : nullptr;
    return r != nullptr ? r : "unknown";
}

SSL_CTX *http_tls_server_ctx(const char *who)
{
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        log_print(VLOG_ERROR, "%s, SSL_CTX_new failed\r\n", who);
        return nullptr;
    }
    SSL_CTX_set_options(ctx, SSL_OP_ALL);
    SSL_CTX_set_default_verify_paths(ctx);
    return ctx;
}

int http_tls_load_certificates(SSL_CTX *ctx, const char *cert_file, const char *key_file, const char *who)
{
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file) != 1) {
        log_print(VLOG_ERROR, "%s, SSL_CTX_use_certificate_chain_file failed\r\n", who);
        return 0;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) != 1) {
        log_print(VLOG_ERROR, "%s, SSL_CTX_use_PrivateKey_file failed\r\n", who);
        return 0;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        log_print(VLOG_ERROR, "%s, Private key does not match the public certificate\r\n", who);
        return 0;
    }
    return 1;
}

SSL *http_tls_accept_session(SSL_CTX *ctx, int fd, const char *who)
{
    SSL *ssl = SSL_new(ctx);
    if (ssl == nullptr) {
        log_print(VLOG_ERROR, "%s, SSL_new failed, %s\r\n", who, http_ssl_reason());
        return nullptr;
    }
    SSL_set_fd(ssl, fd);
    SSL_set_accept_state(ssl);
    return ssl;
}
