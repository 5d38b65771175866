// RTSP and RTSPS listeners (IPv4 and IPv6), the RTSPS TLS context, and the
// one receive thread that accepts connections and turns each connection's
// bytes into whole RTSP messages (posted to the task thread) and
// interleaved packets.
#pragma once

#include <cstdint>

#include <openssl/ssl.h>
#include <sys/socket.h>

#include "sys_net.h"

struct RUA;

struct RTSP_LISTENER {
    NET_ADDRS addrs;  // has_v4 / has_v6: the families listened on
    int fd4;          // listen sockets, 0 = none
    int fd6;
    char host4[128];  // address texts for URLs and SDP (the size of serverip)
    char host6[128];
    SSL_CTX *ssl_ctx;  // RTSPS only
    int loopback_only;  // no serverip and no address but loopback: listens there
};

int rtsp_init_sockaddr(RTSP_LISTENER *listener, int port);
int rtsp_srv_socket_init(const sockaddr *addr, socklen_t len);  // listen socket or 0
int rtsp_srv_listen_init(RTSP_LISTENER *listener);
// Why the last listening socket of the RTSP or RTSPS listener did not open
// ("Bind 0.0.0.0:554 failed: already in use"); empty when none failed.
const char *rtsp_listen_failure();
int rtsp_srv_init();
int rtsps_srv_init();
SSL_CTX *rtsp_init_ssl_ctx();
int rtsp_load_certificates(SSL_CTX *ctx, const char *cert_file, const char *key_file);
void rtsp_listener_close(RTSP_LISTENER *listener);
void rtsp_listen_rx(RTSP_LISTENER *listener, int fd, int family);

// Wakes the receive thread, so that it goes on with connections whose
// buffered requests wait for room (any thread; does nothing before start).
void rtsp_rx_wake();

int rtsp_rx_start();  // sets SRV_RX_RUN and starts the receive thread
void rtsp_rx_stop();  // clears SRV_RX_RUN and joins it
void *rtsp_rx_thread(void *arg);
int rtsp_tcp_rx(RUA *rua);        // 1 keep, 0 the connection ended
int rtsp_data_parser(RUA *rua);   // 1 keep, 0 fatal
// 1 one message taken, 0 incomplete, -1 fatal, RTSP_RX_WAIT: a whole message
// is buffered but must wait (its connection has RTSP_RX_INFLIGHT_MAX requests
// unanswered, the message pool is short or the task queue is full); the bytes
// stay in the buffer and the message is taken later, in order.
int rtsp_msg_parser(RUA *rua);
constexpr int RTSP_RX_WAIT = 2;
// A message (or interleaved packet) not complete this long after its first
// byte ends the connection: a client that drips bytes must not hold a slot.
constexpr uint32_t RTSP_RX_HEAD_TIMEOUT_MS = 10000;
// Receive-side checks run by the receive thread on a slot it entered:
// 0 when the connection must end (a message overdue, or the peer closed and
// everything it sent was answered).
int rtsp_rx_check(RUA *rua, uint32_t now_ms);

// Bytes of the session's stream that arrive by another carrier (decoded
// tunnel or WebSocket payload): into the large-packet buffer or rx_buf, and
// through the same framing as a socket's bytes. 1 keep, 0 the stream can no
// longer be framed (a head that cannot fit, a parse failure).
int rtsp_rx_feed(RUA *rua, const char *data, int len);

// Interleaved packets ("$", channel, 16-bit length, payload) go to this
// handler, header included; without one they are dropped.
typedef void (*rtsp_rtp_data_cb)(RUA *rua, const uint8_t *data, int len);
void rtsp_set_rtp_data_handler(rtsp_rtp_data_cb handler);

// Base URLs for the banner, in the order RTSP IPv4, RTSPS IPv4, RTSP IPv6,
// RTSPS IPv6; empty for a family that does not listen.
void rtsp_get_base_urls(char urls[4][164]);

constexpr int RTSP_SOCK_BUF_SIZE = 0x200000;
