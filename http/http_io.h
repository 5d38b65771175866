// Socket and TLS input/output shared by the HTTP client and server: every
// wait is a poll with a bound, and the TLS lock is held around one SSL call
// at a time, so a slow peer never keeps another thread from its reads. The
// TLS set-up at the end serves the RTSP server's TLS listener too.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <openssl/ssl.h>

#include "sys_os.h"

// Waits until fd is ready for events or the sys_os_get_ms() time end
// passes; 1 ready (an error or hang-up also counts: the next call sees it).
int http_wait_fd(int fd, short events, uint32_t end);

// One non-blocking read or write: with ssl (under ssl_mutex) or on fd.
// >0 bytes; 0 would block (*wait_for says for what); -1 ended or failed.
int http_io_once(int fd, SSL *const *ssl, SYS_MUTEX ssl_mutex, char *buf, int len, bool write, short *wait_for);

// Writes the whole buffer before end; the bytes written (len on success).
int http_send_all(int fd, SSL *const *ssl, SYS_MUTEX ssl_mutex, const char *data, int len, uint32_t end);

// The receive buffer of a connection record (HTTPCLN, HTTPREQ): rbuf over
// mlen bytes (and a terminator), rcv_dlen of them held; the record's own
// rcv_buf, or dyn_recv_buf once a message outgrew it.

// Back to the record's own buffer of own_size bytes, nothing held.
template <class Conn>
void http_rx_own_buf(Conn *c, int own_size)
{
    free(c->dyn_recv_buf);
    c->dyn_recv_buf = nullptr;
    c->rbuf = c->rcv_buf;
    c->mlen = own_size;
    c->rcv_dlen = 0;
    c->hdr_len = 0;
    c->ctt_len = 0;
}

// Room for size bytes, the held ones kept; false when out of memory (then
// nothing changed).
template <class Conn>
bool http_rx_grow(Conn *c, int size)
{
    if (size <= c->mlen) {
        return true;
    }
    auto *buf = static_cast<char *>(malloc((size_t)size + 1));
    if (buf == nullptr) {
        return false;
    }
    memcpy(buf, c->rbuf, (size_t)c->rcv_dlen);
    buf[c->rcv_dlen] = '\0';
    free(c->dyn_recv_buf);
    c->dyn_recv_buf = buf;
    c->rbuf = buf;
    c->mlen = size;
    return true;
}

// TLS set-up. Failures are logged under the caller's name, who.

// The reason text of the last OpenSSL error, "unknown" when there is none.
const char *http_ssl_reason();

// A server context with the usual options and the default trust paths, or
// nullptr when OpenSSL cannot make one.
SSL_CTX *http_tls_server_ctx(const char *who);

// Loads the certificate chain and the private key (PEM) into ctx and checks
// that they match; 1 done, 0 not.
int http_tls_load_certificates(SSL_CTX *ctx, const char *cert_file, const char *key_file, const char *who);

// A server session in accept state on the accepted socket fd, or nullptr when
// OpenSSL cannot make one; fd stays the caller's either way.
SSL *http_tls_accept_session(SSL_CTX *ctx, int fd, const char *who);
