// A small multi-connection HTTP and HTTPS server. It accepts, assembles
// whole messages and hands each to the message callback; a connection the
// callback switches to raw mode hands every later chunk, unparsed, to the
// data callback. It never answers by itself: callbacks write with
// http_srv_cln_tx.
//
// Connections and their lifetime:
// - a connection carries references: the server's own (from accept) and one
//   per user that attached itself (http_srv_cln_ref). The socket is closed
//   and the unit returned only when the last reference is dropped
//   (http_free_used_cln), so no thread ever uses a number the system gave to
//   another socket;
// - when the connection ends (peer closed, error, a callback's 0, a bound
//   passed) the receive thread calls the message callback once with a null
//   message; that call owns the server's reference and must drop it;
// - any thread may wake a connection with http_srv_cln_shutdown (no lock
//   taken: a blocked writer may hold the send lock); the receive thread then
//   sees it end.
// Every wait has a bound: sends give up after HTTP_SRV_SEND_TIMEOUT_MS (and
// end the connection), the receive thread never waits for a peer to read
// (what it sends is queued, and a connection whose queue is full ends), TLS handshakes are non-blocking and must finish, and
// a head must be complete, within HTTP_SRV_HEAD_TIMEOUT_S of the accept or
// of the previous message, whether any byte came or not; HTTP-mode
// keep-alive connections idle for HTTP_SRV_KEEPALIVE_S are closed. Raw
// connections have no idle rule here (their users have one).
#pragma once

#include <cstdint>

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include "http_msg.h"
#include "ppstack.h"
#include "sys_net.h"
#include "sys_os.h"

struct HTTPSRV;
struct HTTPCLN;

// Callbacks run on the receive thread under the server mutex. The message
// callback owns msg (http_free_msg) and returns 0 to have the connection
// closed; the data callback gets a view valid during the call and returns
// 0 to have it closed.
typedef int (*http_msg_cb)(HTTPCLN *cln, HTTPMSG *msg, void *user);
typedef int (*http_data_cb)(HTTPCLN *cln, char *data, int len, void *user);
typedef int (*http_accept_cb)(HTTPSRV *srv, const sockaddr *peer, void *user);

enum : uint32_t {
    HTTP_SRV_SERVING = 0x1,
    HTTP_SRV_RUN = 0x2,
    HTTP_SRV_HTTPS = 0x4,
    HTTP_SRV_IPV6 = 0x8,
};

enum : uint32_t {
    HTTP_CLN_RAW = 0x1,
    HTTP_CLN_TLS = 0x2,
    HTTP_CLN_KEEPALIVE = 0x4,
    HTTP_CLN_ENDED = 0x10,     // the receive side is over; the null message was (or is being) delivered
    HTTP_CLN_SHUT = 0x20,      // woken by http_srv_cln_shutdown
    HTTP_CLN_WANT_OUT = 0x40,  // TLS waits to write before it can read
};

constexpr int HTTP_SRV_BUF_SIZE = 2048;
constexpr int HTTP_SRV_MAX_BODY = 65536;  // larger requests are refused
constexpr int HTTP_SRV_SEND_TIMEOUT_MS = 5000;
// What the receive thread may have queued for one connection that has not
// left yet: answers to pings and upgrades are small, a peer that lets this
// much pile up is not reading.
constexpr int HTTP_SRV_OUT_MAX = 65536;
constexpr uint32_t HTTP_SRV_KEEPALIVE_S = 5;
constexpr uint32_t HTTP_SRV_HEAD_TIMEOUT_S = 10;

struct HTTPCLN {
    uint32_t flags;  // HTTP_CLN_*; atomic
    int sock;        // closed at the last reference only
    int has_v4;
    int has_v6;
    sockaddr_in peer_v4;
    sockaddr_in6 peer_v6;
    char rcv_buf[HTTP_SRV_BUF_SIZE + 4];
    char *dyn_recv_buf;
    int32_t rcv_dlen;
    int32_t hdr_len;
    int32_t ctt_len;
    int32_t ctt_type;
    char *rbuf;
    int32_t mlen;
    HTTPSRV *srv;
    int32_t ref_count;  // under the server's cln_mutex
    uint32_t last_activity;  // up-time seconds of the last receive or send (atomic access)
    uint32_t head_since;     // ms clock since a head (or handshake) is due, 0 none (raw)
    void *user;              // the session attached (tunnel, WebSocket)
    SYS_MUTEX user_mutex;    // guards user
    int32_t kind;            // 0 HTTP tunnel, 1 WebSocket (set by the user)
    SSL *ssl;
    SYS_MUTEX ssl_mutex;  // around each SSL call
    SYS_MUTEX tx_mutex;   // one writer at a time, for the whole buffer
    SYS_MUTEX out_mutex;  // the queue below; held for a copy or one non-blocking write
    char *out_buf;        // queued by http_srv_cln_post, written before anything else
    int32_t out_len;
    int32_t listener;     // which listening socket accepted it (0 IPv4, 1 IPv6)
    uint32_t tx_failures;  // failed http_srv_cln_tx calls; atomic
};

struct HTTPSRV {
    uint32_t flags;  // HTTP_SRV_*; atomic
    NET_ADDRS addrs;
    int sock_v4;
    int sock_v6;
    char host_v4[64];
    char host_v6[128];
    int32_t max_cln;
    PPSN_CTX *cln_pool;
    PPSN_CTX *cln_list;
    SYS_MUTEX cln_mutex;  // references and the used list
    uint32_t thread_count;
    SYS_THREAD threads[4];
    SYS_MUTEX mutex;  // callbacks and their user data
    http_msg_cb msg_cb;
    http_data_cb data_cb;
    http_accept_cb accept_cb;
    void *msg_user;
    void *data_user;
    void *accept_user;
    SSL_CTX *ssl_ctx;
};

int http_srv_init(HTTPSRV *srv, const char *host, int port, int max_cln, int https, const char *cert_file,
                  const char *key_file, int ipv6);
// Stops the receive threads and the listeners; connections still open end
// (null-message callback) so their users let go. Callbacks run no more.
void http_srv_stop(HTTPSRV *srv);
// http_srv_stop, then frees everything; call after every user dropped its
// references.
void http_srv_deinit(HTTPSRV *srv);
void http_srv_set_msg_cb(HTTPSRV *srv, http_msg_cb cb, void *user);
void http_srv_set_data_cb(HTTPSRV *srv, http_data_cb cb, void *user);
void http_srv_set_accept_cb(HTTPSRV *srv, http_accept_cb cb, void *user);
void http_srv_set_serving(HTTPSRV *srv, int on);

// Writes the whole buffer; len, or -1 (ended connection, bound passed: the
// connection is then shut down). The first failure of a connection is
// logged; later ones are counted and reported once when it is released.
int http_srv_cln_tx(HTTPCLN *cln, const char *data, int len);
// The same for the receive thread (callbacks), which serves every other
// connection and so never waits: the bytes are written as far as the peer
// takes them now and the rest is queued, to go out before anything sent
// later. A queue that cannot take them ends the connection; len, or -1.
int http_srv_cln_post(HTTPCLN *cln, const char *data, int len);
uint32_t http_srv_cln_tx_failures(const HTTPCLN *cln);  // failed sends so far
void http_srv_cln_ref(HTTPCLN *cln);           // one more reference
void http_free_used_cln(HTTPSRV *srv, HTTPCLN *cln);  // drops one; the last releases
void http_srv_cln_shutdown(HTTPCLN *cln);      // wakes every thread blocked on it
int http_srv_cln_open(HTTPCLN *cln);           // neither ended nor shut down
void http_srv_cln_set_raw(HTTPCLN *cln);
uint32_t http_srv_cln_index(HTTPSRV *srv, HTTPCLN *cln);
HTTPCLN *http_srv_cln_by_index(HTTPSRV *srv, uint32_t index);
// The server-side address of the connection; 0 when it has no family.
int http_get_local_addr(HTTPCLN *cln, sockaddr_storage *local, sockaddr_storage *peer);
// The peer's address (IPv4 or IPv6 socket address) into out; 1 done.
int http_srv_cln_peer(const HTTPCLN *cln, sockaddr_storage *out);
