// One outgoing HTTP or HTTPS connection (HTTPREQ) and the URL probe.
//
// Typical use (notification, probe, tunnel, MJPEG):
//
//   HTTPREQ req;                       // always cleared first
//   memset(&req, 0, sizeof(req));
//   snprintf(req.host, ...); req.port = 443; snprintf(req.path, ...);
//   req.flags |= HTTP_REQ_TLS;          // https
//   http_cln_set_deadline(&req, 2000);  // optional: one bound for all below
//   if (http_cln_connect(&req, 2000)) { // resolve, TCP, TLS
//       http_cln_tx(&req, text, len);   // whole buffer or -1
//       if (http_cln_rx_timeout(&req, 2000)) { ... req.rx_msg ... }
//   }
//   http_cln_free_req(&req);            // always; the record may connect again
//
// Streaming users (tunnel GET, MJPEG) read the socket themselves after the
// response head with http_cln_read, which waits at most its time-out and
// takes the TLS lock only around each SSL_read.
//
// Safety rules kept here: the socket is non-blocking and every wait is a
// poll with a bound (the deadline when set); TLS verifies the server's chain
// against the default trust store (SSL_CERT_FILE / SSL_CERT_DIR are honoured)
// and its name or IP address; a Content-Length that is not a plain number,
// or a body above HTTP_CLN_MAX_BODY, fails the response; the DEBUG log masks
// Authorization values and URL credentials.
#pragma once

#include <cstdint>

#include <openssl/ssl.h>

#include "http_auth.h"
#include "http_msg.h"
#include "sys_os.h"

enum : uint32_t {
    HTTP_REQ_NEED_AUTH = 0x1,  // requests carry an Authorization line
    HTTP_REQ_TLS = 0x2,
    HTTP_REQ_DEADLINE = 0x4,   // deadline is set
};

constexpr int HTTP_CLN_BUF_SIZE = 2048;
constexpr int HTTP_CLN_MAX_BODY = 2097152;  // also the bound of a body read until close
constexpr int HTTP_CLN_SEND_TIMEOUT_MS = 5000;

struct HTTPREQ {
    uint32_t flags;  // HTTP_REQ_*
    int sock;        // 0 when not connected
    uint32_t port;
    char host[256];  // name or address literal, without brackets
    char path[256];  // request target
    int16_t family;  // AF_INET or AF_INET6 of the connected address
    char rcv_buf[HTTP_CLN_BUF_SIZE + 4];
    char *dyn_recv_buf;
    int32_t rcv_dlen;
    int32_t hdr_len;
    int32_t ctt_len;
    char boundary[256];
    char *rbuf;
    int32_t mlen;
    HTTPMSG *rx_msg;  // the response once complete
    int32_t auth_mode;  // HTTP_AUTH_BASIC or HTTP_AUTH_DIGEST
    HTTP_AUTH_INFO auth_info;
    SSL *ssl;
    SYS_MUTEX ssl_mutex;
    uint32_t deadline;    // sys_os_get_ms() value, with HTTP_REQ_DEADLINE
    int32_t until_close;  // the body runs until the peer closes
};

// Sets one absolute bound (from now) for every later wait of the record:
// connect, TLS handshake, sends and the whole response.
void http_cln_set_deadline(HTTPREQ *req, int timeout_ms);
// Milliseconds a wait may last: the smaller of timeout_ms and what is left
// until the deadline.
int http_cln_wait_ms(const HTTPREQ *req, int timeout_ms);

// Resolves host, connects to its IPv4 address (else IPv6) and, with
// HTTP_REQ_TLS, runs the verified handshake; all within timeout_ms (and the
// deadline). 1 connected, 0 failed (logged; the caller frees the record).
int http_cln_connect(HTTPREQ *req, int timeout_ms);
// TLS client handshake on the connected socket. 1 ok, 0 failed.
int http_cln_ssl_conn(HTTPREQ *req, int timeout_ms);
// Sends the whole buffer within HTTP_CLN_SEND_TIMEOUT_MS (and the deadline);
// len, or -1 (also without a socket).
int http_cln_tx(HTTPREQ *req, const char *data, int len);
// Waits at most timeout_ms for bytes and reads them: >0 bytes, 0 nothing
// within the time, -1 closed by the peer or failed.
int http_cln_read(HTTPREQ *req, char *buf, int size, int timeout_ms);
int http_cln_pending(HTTPREQ *req);  // decrypted TLS bytes held, 0 for plain
// Reads what is there and advances the response; 1 go on, 0 failed or
// closed. rx_msg is set once the response is complete.
int http_cln_rx(HTTPREQ *req);
// Waits for a complete response: 1 rx_msg set, 0 time-out or failure.
int http_cln_rx_timeout(HTTPREQ *req, int timeout_ms);
// Waits for a response head only (a body never has to arrive): 1 with
// rx_msg set (its body empty); bytes that came after the head stay in
// rcv_buf from hdr_len to rcv_dlen. 0 time-out or failure.
int http_cln_rx_head(HTTPREQ *req, int timeout_ms);
// Takes the challenge of rx_msg with the given credentials (each cut to 63
// characters): 1 Digest (auth_mode Digest, uri = path), 0 none (Basic;
// over a plain connection said once per peer, as the password then crosses
// the network in clear). Sets HTTP_REQ_NEED_AUTH in both cases.
int http_cln_auth_process(HTTPREQ *req, const char *user, const char *pass);
// The Authorization line for method into buf (0 when none is needed or it
// cannot be built).
int http_cln_auth_line(HTTPREQ *req, const char *method, char *buf, int size);
// "host:port" for a Host header; brackets around IPv6 literals only.
int http_cln_host_header(const HTTPREQ *req, char *buf, int size);
// Wakes a thread blocked on the connection (shutdown); the socket stays
// open until http_cln_free_req.
void http_cln_shutdown(HTTPREQ *req);
// Closes TLS and socket, frees buffers and the response; host, path,
// credentials and flags stay.
void http_cln_free_req(HTTPREQ *req);

// Fills a cleared record from an http or https URL (TLS flag, host, port
// with its default, path, Digest uri) and the credentials: the URL's when it
// names a user, else user and pass (either may be null). 0 for another
// scheme or an empty host.
int http_cln_req_from_url(HTTPREQ *req, const char *url, const char *user, const char *pass);

// Probes an http or https URL: 1 when it answers 200 (within one or, after
// a Digest 401, two connections), with its content type code in *ctt_type.
int http_test(const char *url, const char *user, const char *pass, int *ctt_type, int timeout_ms);

// Logs "TX >> %s" at DEBUG with the secrets masked.
void http_cln_log_tx(const char *caller, const char *text);
