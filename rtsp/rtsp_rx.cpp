#include "rtsp_rx.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "http_io.h"
#include "rtsp_cfg.h"
#include "rtsp_msg.h"
#include "rtsp_request.h"
#include "rtsp_rsua.h"
#include "rtsp_srv.h"
#include "rtsp_task.h"
#include "sys_log.h"

namespace {

rtsp_rtp_data_cb g_rtp_data_handler = nullptr;

void hand_packet(RUA *rua, const char *data, int len)
{
    if (g_rtp_data_handler != nullptr) {
        g_rtp_data_handler(rua, reinterpret_cast<const uint8_t *>(data), len);
    }
}

// The RTP or RTCP channel of any track the session has (described,
// announced or set up, the back-channel included): where a resync after
// garbage may start again.
bool is_track_channel(const RUA *rua, uint8_t ch)
{
    for (int i = 0; i < RUA_TRACKS; i++) {
        const RUA_TRACK &t = rua->track[i];
        bool known = i < 2 || t.setup || t.control[0] != '\0';
        if (known && (ch == t.interleaved || ch == t.interleaved + 1)) {
            return true;
        }
    }
    return false;
}

// A large packet collected outside rx_buf: hand it on when whole.
void pkt_collected(RUA *rua, int n)
{
    rua->pkt_rcvd += n;
    if (rua->pkt_rcvd == rua->pkt_total) {
        hand_packet(rua, rua->pkt_buf, rua->pkt_total);
        free(rua->pkt_buf);
        rua->pkt_buf = nullptr;
        rua->pkt_total = 0;
        rua->pkt_rcvd = 0;
    }
}

void close_socket(int fd)
{
    if (fd > 0) {
        close(fd);
    }
}

// Drops the first n bytes of the receive buffer.
void rx_consume(RUA *rua, int n)
{
    memmove(rua->rx_buf, rua->rx_buf + n, (size_t)(rua->rx_len - n));
    rua->rx_len -= n;
    rua->rx_buf[rua->rx_len] = '\0';
}

// Logs len bytes of received text with its secrets masked.
void log_text(const char *format, const char *text, int len)
{
    if (log_get_level() <= VLOG_DEBUG) {
        char copy[NET_BUF_SIZE + 1];
        int n = len < NET_BUF_SIZE ? len : NET_BUF_SIZE;
        memcpy(copy, text, (size_t)n);
        copy[n] = '\0';
        char masked[NET_BUF_SIZE + 1];
        log_print(VLOG_DEBUG, format, rtsp_mask_secrets(copy, masked, sizeof(masked)));
    }
}

// Decrypted bytes of a TLS session wait in its stream.
bool tls_pending(RUA *rua)
{
    sys_os_mutex_enter(rua->ssl_mutex);
    int pending = rua->ssl != nullptr ? SSL_pending(rua->ssl) : 0;
    sys_os_mutex_leave(rua->ssl_mutex);
    return pending > 0;
}

// Starts the deadline of an incomplete message at its first byte seen, or
// clears it when nothing is awaited from the client.
void rx_pending(RUA *rua, bool waiting)
{
    if (!waiting) {
        rua->rx_head_ms = 0;
    } else if (rua->rx_head_ms == 0) {
        rua->rx_head_ms = sys_os_get_ms() | 1u;
    }
}

// Wakes the receive thread from another thread: an eventfd that lives as
// long as the process, so a late wake never writes to a reused number.
int g_wake_fd = 0;

// Connections refused for want of a free slot wait here briefly for their
// first request, so that the answer "503 Service Unavailable" carries its
// CSeq; then they are closed. Receive thread only.
constexpr int RTSP_PARKED_MAX = 8;
constexpr uint32_t RTSP_PARKED_WAIT_MS = 1000;
constexpr int RTSP_PARKED_POLL_MS = 100;

struct Parked {
    int fd;
    uint32_t since_ms;
    int len;
    char buf[1024];
};
Parked g_parked[RTSP_PARKED_MAX];

int parked_count()
{
    int c = 0;
    for (const Parked &p : g_parked) {
        c += p.fd > 0 ? 1 : 0;
    }
    return c;
}

void refuse(int fd, const char *head)
{
    char cseq[32] = "";
    for (const char *p = head; p != nullptr && *p != '\0'; p = strchr(p, '\n'), p = p != nullptr ? p + 1 : nullptr) {
        if (strncasecmp(p, "CSeq:", 5) == 0) {
            const char *v = p + 5 + strspn(p + 5, " \t");
            size_t digits = strspn(v, "0123456789");
            if (digits > 0 && digits < sizeof(cseq)) {
                memcpy(cseq, v, digits);
                cseq[digits] = '\0';
            }
            break;
        }
    }
    // The shared Date text belongs to the task thread.
    char date[100];
    rtsp_format_date((int64_t)time(nullptr), date, sizeof(date));
    char answer[512];
    int len = cseq[0] != '\0'
                  ? snprintf(answer, sizeof(answer), "RTSP/1.0 %s\r\nServer: %s\r\nCSeq: %s\r\nDate: %s\r\n\r\n",
                             RTSP_STATUS_UNAVAILABLE, rtsp_srv_ctx.server_name, cseq, date)
                  : snprintf(answer, sizeof(answer), "RTSP/1.0 %s\r\nServer: %s\r\nDate: %s\r\n\r\n",
                             RTSP_STATUS_UNAVAILABLE, rtsp_srv_ctx.server_name, date);
    ssize_t sent = send(fd, answer, (size_t)len, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)sent;  // best effort: the connection is closed either way
    close(fd);
}

void park(int fd)
{
    for (Parked &p : g_parked) {
        if (p.fd <= 0) {
            p.fd = fd;
            p.since_ms = sys_os_get_ms();
            p.len = 0;
            p.buf[0] = '\0';
            return;
        }
    }
    refuse(fd, "");
}

int parked_poll(pollfd *out)
{
    int n = 0;
    for (const Parked &p : g_parked) {
        if (p.fd > 0) {
            out[n++] = pollfd{p.fd, POLLIN, 0};
        }
    }
    return n;
}

// Reads what the parked connections sent and answers those whose request
// head is here, whose peer gave up, or whose wait is over. fds are the poll
// entries of parked_poll, in the same order.
void parked_service(const pollfd *fds)
{
    uint32_t now = sys_os_get_ms();
    int k = 0;
    for (Parked &p : g_parked) {
        if (p.fd <= 0) {
            continue;
        }
        bool done = now - p.since_ms >= RTSP_PARKED_WAIT_MS;
        if (fds[k++].revents != 0) {
            ssize_t got = recv(p.fd, p.buf + p.len, sizeof(p.buf) - 1 - (size_t)p.len, MSG_DONTWAIT);
            if (got > 0) {
                p.len += (int)got;
                p.buf[p.len] = '\0';
            }
            done = done || got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR) ||
                   strstr(p.buf, "\r\n\r\n") != nullptr || p.len >= (int)sizeof(p.buf) - 1;
        }
        if (done) {
            refuse(p.fd, p.buf);
            p.fd = 0;
        }
    }
}

}  // namespace

void rtsp_set_rtp_data_handler(rtsp_rtp_data_cb handler)
{
    g_rtp_data_handler = handler;
}

namespace {

// Why the last listening socket did not open, for the start's own failure
// line: the cause is what an administrator needs to read last.
char g_listen_failure[256];

}  // namespace

int rtsp_init_sockaddr(RTSP_LISTENER *listener, int port)
{
    NET_ADDRS &a = listener->addrs;
    memset(&a, 0, sizeof(a));
    a.addr_v4.sin_family = AF_INET;
    a.addr_v6.sin6_family = AF_INET6;
    listener->loopback_only = 0;
    const char *ip = g_rtsp_cfg.serverip;
    bool v6_wanted = (g_rtsp_cfg.flags & RTSP_CFG_IPV6_ENABLE) != 0;

    if (ip[0] != '\0') {
        if (!net_listen_host_families(ip, v6_wanted, &a)) {
            if (is_ip_address(ip)) {
                log_print(VLOG_ERROR, "%s, invalid ip: %s\r\n", "rtsp_init_sockaddr", ip);
            } else {
                snprintf(g_listen_failure, sizeof(g_listen_failure),
                         "serverip %s does not resolve to an address to listen on", ip);
                printf("%s\r\n", g_listen_failure);
                log_print(VLOG_ERROR, "%s, %s\r\n", "rtsp_init_sockaddr", g_listen_failure);
            }
            return 0;
        }
        // A name is announced by the addresses it stands for: players and
        // SDP need an address, and an IPv6 URL cannot bracket a name.
        if (is_ip_address(ip)) {
            snprintf(listener->host4, sizeof(listener->host4), "%s", ip);
            snprintf(listener->host6, sizeof(listener->host6), "%s", ip);
        } else {
            get_ip_str(reinterpret_cast<sockaddr *>(&a.addr_v4), listener->host4, sizeof(listener->host4));
            get_ip_str(reinterpret_cast<sockaddr *>(&a.addr_v6), listener->host6, sizeof(listener->host6));
        }
    } else {
        if (net_local_host_text(AF_INET, listener->host4, sizeof(listener->host4))) {
            a.has_v4 = 1;
        }
        if (v6_wanted && net_local_host_text(AF_INET6, listener->host6, sizeof(listener->host6))) {
            a.has_v6 = 1;
        }
        if (!a.has_v4 && !a.has_v6) {
            // An offline laptop or a container: this machine's own players
            // can still be served.
            listener->loopback_only = 1;
            a.has_v4 = 1;
            a.addr_v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            snprintf(listener->host4, sizeof(listener->host4), "127.0.0.1");
            // IPv6 only where the machine has it at all (containers often
            // run with it switched off, and ::1 is then missing).
            sockaddr_storage any6{};
            any6.ss_family = AF_INET6;
            if (v6_wanted && get_local_ip_addr(reinterpret_cast<sockaddr *>(&any6))) {
                a.has_v6 = 1;
                a.addr_v6.sin6_addr = in6addr_loopback;
                snprintf(listener->host6, sizeof(listener->host6), "::1");
            }
        }
    }
    net_addrs_set_port(&a, port);
    return 1;
}

int rtsp_srv_socket_init(const sockaddr *addr, socklen_t len)
{
    int failed = 0;
    int fd = tcp_listen_socket(addr, len, &failed);
    if (fd <= 0) {
        int err = errno;
        tcp_listen_failure_text(addr, failed, err, g_listen_failure, sizeof(g_listen_failure));
        log_print(VLOG_ERROR, "%s, %s (errno=%d)!!!\r\n", "rtsp_srv_socket_init", g_listen_failure, err);
        printf("%s\r\n", g_listen_failure);
        fflush(stdout);
    }
    return fd;
}

int rtsp_srv_listen_init(RTSP_LISTENER *listener)
{
    return tcp_listen_addrs(&listener->addrs, rtsp_srv_socket_init, &listener->fd4, &listener->fd6);
}

const char *rtsp_listen_failure()
{
    return g_listen_failure;
}

int rtsp_srv_init()
{
    RTSP_LISTENER *l = &rtsp_srv_ctx.rtsp_listener;
    g_listen_failure[0] = '\0';
    if (!rtsp_init_sockaddr(l, g_rtsp_cfg.rtsp_port)) {
        log_print(VLOG_ERROR, "%s, init sockaddr failed!!!\r\n", "rtsp_srv_init");
        return 0;
    }
    if (!rtsp_srv_listen_init(l)) {
        log_print(VLOG_ERROR, "%s, init net failed!!! %s\r\n", "rtsp_srv_init", g_listen_failure);
        return 0;
    }
    if (l->loopback_only) {
        printf("No network address other than loopback: listening on loopback only\r\n");
        log_print(VLOG_WARN, "%s, no network address other than loopback: listening on loopback only\r\n",
                  "rtsp_srv_init");
    }
    return 1;
}

SSL_CTX *rtsp_init_ssl_ctx()
{
    return http_tls_server_ctx("rtsp_init_ssl_ctx");
}

int rtsp_load_certificates(SSL_CTX *ctx, const char *cert_file, const char *key_file)
{
    return http_tls_load_certificates(ctx, cert_file, key_file, "rtsp_load_certificates");
}

int rtsps_srv_init()
{
    RTSP_LISTENER *l = &rtsp_srv_ctx.rtsps_listener;
    g_listen_failure[0] = '\0';
    if (!rtsp_init_sockaddr(l, g_rtsp_cfg.rtsps_port)) {
        log_print(VLOG_ERROR, "%s, init sockaddr failed!!!\r\n", "rtsps_srv_init");
        return 0;
    }
    l->ssl_ctx = rtsp_init_ssl_ctx();
    if (l->ssl_ctx == nullptr) {
        log_print(VLOG_ERROR, "%s, rtsp_init_ssl_ctx failed\r\n", "rtsps_srv_init");
        return 0;
    }
    if (!rtsp_load_certificates(l->ssl_ctx, g_rtsp_cfg.rtsps_cert, g_rtsp_cfg.rtsps_key)) {
        log_print(VLOG_ERROR, "%s, rtsp_load_certificates failed\r\n", "rtsps_srv_init");
        return 0;
    }
    if (!rtsp_srv_listen_init(l)) {
        log_print(VLOG_ERROR, "%s, init net failed!!! %s\r\n", "rtsps_srv_init", g_listen_failure);
        return 0;
    }
    return 1;
}

void rtsp_listener_close(RTSP_LISTENER *listener)
{
    close_socket(listener->fd4);
    close_socket(listener->fd6);
    listener->fd4 = 0;
    listener->fd6 = 0;
    if (listener->ssl_ctx != nullptr) {
        SSL_CTX_free(listener->ssl_ctx);
        listener->ssl_ctx = nullptr;
    }
}

namespace {

// Every refused connection would write one: a storm of them must not wipe
// the log.
LOG_LIMIT g_refused_log = LOG_LIMIT_INIT("rtsp_listen_rx, rua_get_idle_rua return NULL, connections closed");

}  // namespace

void rtsp_listen_rx(RTSP_LISTENER *listener, int fd, int family)
{
    sockaddr_storage peer{};
    int accept_err = 0;
    int cfd = tcp_accept_peer(fd, &peer, &accept_err);
    if (cfd < 0) {
        if (accept_err != 0) {
            log_print(VLOG_ERROR, "%s, accept ret error[%d]\r\n", "rtsp_listen_rx", accept_err);
        }
        return;
    }
    (void)family;
    tcp_set_stream_options(cfd, RTSP_SOCK_BUF_SIZE, "rtsp_listen_rx");

    SSL *ssl = nullptr;
    if (listener->ssl_ctx != nullptr) {
        ssl = http_tls_accept_session(listener->ssl_ctx, cfd, "rtsp_listen_rx");
        if (ssl == nullptr) {
            close(cfd);
            return;
        }
        // The socket is non-blocking: the handshake goes as far as the bytes
        // that are here, and the session's reads complete it.
        int r = SSL_accept(ssl);
        int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
        if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            log_print(VLOG_ERROR, "%s, SSL_accept failed, %s\r\n", "rtsp_listen_rx", http_ssl_reason());
            ERR_clear_error();
            SSL_free(ssl);
            close(cfd);
            return;
        }
    }

    RUA *rua = rsua_get_idle_rua();
    if (rua == nullptr) {
        log_limited(&g_refused_log, VLOG_ERROR, "%s, rua_get_idle_rua return NULL, close cfd(%d)!!!\r\n",
                    "rtsp_listen_rx", cfd);
        if (ssl != nullptr) {
            SSL_free(ssl);
            close(cfd);
        } else {
            park(cfd);  // answered 503 before the close
        }
        return;
    }
    rua->sock = cfd;
    if (net_copy_peer(&peer, &rua->addr4, &rua->addr6)) {
        rua->is_v6 = 1;
    } else {
        rua->is_v4 = 1;
    }
    rua_set_activity(rua, (uint32_t)rtsp_uptime());
    if (ssl != nullptr) {
        rua->ssl = ssl;
        rua_set_flags(rua, RUA_F_TLS);
    }
    __atomic_store_n(&rua->fd, cfd, __ATOMIC_SEQ_CST);

    char text[128];
    log_print(VLOG_INFO, "new user over tcp from [%s:%u]\r\n",
              get_ip_str(reinterpret_cast<sockaddr *>(&peer), text, sizeof(text)),
              (unsigned)get_ip_port(reinterpret_cast<sockaddr *>(&peer)));
    rsua_add_rua(rua);
}

int rtsp_msg_parser(RUA *rua)
{
    int h = rtsp_pkt_len(rua->rx_buf, rua->rx_len);
    if (h == 0) {
        return 0;
    }
    if (h >= NET_BUF_SIZE) {
        return -1;  // no room for its terminator: it can never be taken
    }
    // One record stays free for the task thread's answer, and one connection
    // never holds more than its share of the pool.
    if (__atomic_load_n(&rua->rx_inflight, __ATOMIC_SEQ_CST) >= RTSP_RX_INFLIGHT_MAX ||
        rtsp_msg_buf_idle_num() <= RTSP_MSG_RESERVE) {
        return RTSP_RX_WAIT;
    }
    RTSPMSG *msg = rtsp_get_msg_buf();
    if (msg == nullptr) {
        return RTSP_RX_WAIT;
    }
    memcpy(msg->msg_buf, rua->rx_buf, (size_t)h);
    msg->msg_buf[h] = '\0';
    int r = rtsp_msg_parse_part1(msg->msg_buf, h, msg);
    if (r != h) {
        log_text("%s", rua->rx_buf, h);
        log_print(VLOG_ERROR, "%s, rtsp_msg_parse_part1=%d, rtsp_pkt_len=%d!!!\r\n", "rtsp_msg_parser", r, h);
        rtsp_free_msg(msg);
        return -1;
    }
    int body = msg->ctt_len > 0 ? msg->ctt_len : 0;
    if (body > 0) {
        // The peer's Content-Length decides how much is awaited: a body that
        // cannot fit the buffer could never arrive whole.
        if (body >= NET_BUF_SIZE - h) {
            log_print(VLOG_ERROR, "%s, content length %d too large!!!\r\n", "rtsp_msg_parser", body);
            rtsp_free_msg(msg);
            return -1;
        }
        if (rua->rx_len < h + body) {
            rtsp_free_msg(msg);
            return 0;
        }
        memcpy(msg->msg_buf + h, rua->rx_buf + h, (size_t)body);
        msg->msg_buf[h + body] = '\0';
        int b = rtsp_msg_parse_part2(msg->msg_buf + h, body, msg);
        if (b != body) {
            log_print(VLOG_ERROR, "%s, rtsp_msg_parse_part2 = %d, ctx_len = %d!!!\r\n", "rtsp_msg_parser", b, body);
            rtsp_free_msg(msg);
            return -1;
        }
    }
    // Counted before the post: the task thread may answer it at once.
    __atomic_fetch_add(&rua->rx_inflight, 1u, __ATOMIC_SEQ_CST);
    if (!rtsp_task_post(rsua_get_index(rua), RTSP_TASK_MSG, msg, rua->generation)) {
        __atomic_fetch_sub(&rua->rx_inflight, 1u, __ATOMIC_SEQ_CST);
        rtsp_free_msg(msg);
        // The bytes stay: the request is posted again once the queue has room.
        log_print(VLOG_ERROR, "%s, send rx msg to main task failed!!!\r\n", "rtsp_msg_parser");
        return RTSP_RX_WAIT;
    }
    // Logged from the receive buffer: the parse wrote terminators into the
    // message's copy.
    log_text("%s", rua->rx_buf, h);
    if (body > 0) {
        log_text("%s\r\n\r\n", rua->rx_buf + h, body);
    }
    int consumed = h + body;
    while (consumed < rua->rx_len &&
           (rua->rx_buf[consumed] == '\r' || rua->rx_buf[consumed] == '\n' || rua->rx_buf[consumed] == ' ')) {
        consumed++;
    }
    rx_consume(rua, consumed);
    return 1;
}

int rtsp_data_parser(RUA *rua)
{
    bool need16 = true;
    rua->rx_waiting = 0;
    for (;;) {
        if ((need16 && rua->rx_len < 16) || rua->rx_len <= 0) {
            rx_pending(rua, rua->rx_len > 0);
            return 1;
        }
        need16 = true;
        if (rtsp_is_rtsp_msg(rua->rx_buf)) {
            int r = rtsp_msg_parser(rua);
            if (r < 0) {
                log_print(VLOG_ERROR, "%s, rtsp_msg_parser failed\r\n", "rtsp_data_parser");
                return 0;
            }
            if (r == RTSP_RX_WAIT) {
                // Not the client's delay: no deadline while it waits.
                rua->rx_waiting = 1;
                rx_pending(rua, false);
                return 1;
            }
            if (r == 0) {
                rx_pending(rua, true);
                return 1;
            }
            rx_pending(rua, false);
            continue;
        }
        if (rua->rx_buf[0] == '$') {
            if (rua->rx_len < 4) {
                rx_pending(rua, true);
                return 1;
            }
            int n = ((uint8_t)rua->rx_buf[2] << 8) | (uint8_t)rua->rx_buf[3];
            if (n > rua->rx_len - 4) {
                free(rua->pkt_buf);
                rua->pkt_buf = static_cast<char *>(malloc((size_t)n + 4));
                if (rua->pkt_buf == nullptr) {
                    return 0;
                }
                memcpy(rua->pkt_buf, rua->rx_buf, (size_t)rua->rx_len);
                rua->pkt_rcvd = rua->rx_len;
                rua->pkt_total = n + 4;
                rua->rx_len = 0;
                rua->rx_buf[0] = '\0';
                rx_pending(rua, true);
                return 1;
            }
            hand_packet(rua, rua->rx_buf, n + 4);
            rx_consume(rua, n + 4);
            rx_pending(rua, false);
            continue;
        }

        log_print(VLOG_WARN, "%s, magic[0x%02X]!!!\r\n", "rtsp_data_parser", (uint8_t)rua->rx_buf[0]);
        int found = 0;
        for (int i = 1; i <= rua->rx_len - 4 && found == 0; i++) {
            if (rua->rx_buf[i] == '$' && is_track_channel(rua, (uint8_t)rua->rx_buf[i + 1])) {
                found = i;
            }
        }
        if (found == 0) {
            rua->rx_len = 0;
            rua->rx_buf[0] = '\0';
            rx_pending(rua, false);
            return 1;
        }
        rx_consume(rua, found);
        need16 = false;
    }
}

int rtsp_rx_feed(RUA *rua, const char *data, int len)
{
    while (len > 0) {
        if (rua->pkt_buf != nullptr && rua->pkt_total != 0) {
            int n = rua->pkt_total - rua->pkt_rcvd;
            n = n < len ? n : len;
            memcpy(rua->pkt_buf + rua->pkt_rcvd, data, (size_t)n);
            pkt_collected(rua, n);
            data += n;
            len -= n;
            continue;
        }
        int room = RTSP_RX_BUF_SIZE - rua->rx_len;
        if (room <= 0) {
            // Nothing in the buffer can be taken: a head that never fits.
            log_print(VLOG_WARN, "%s, receive buffer full\r\n", "rtsp_rx_feed");
            return 0;
        }
        int n = room < len ? room : len;
        memcpy(rua->rx_buf + rua->rx_len, data, (size_t)n);
        rua->rx_len += n;
        rua->rx_buf[rua->rx_len] = '\0';
        data += n;
        len -= n;
        if (rua->rx_len > 15 && !rtsp_data_parser(rua)) {
            return 0;
        }
    }
    return 1;
}

int rtsp_tcp_rx(RUA *rua)
{
    if (rua_fd(rua) == 0) {
        return 0;
    }
    bool tls = (rua_flags(rua) & RUA_F_TLS) != 0;
    for (;;) {
        bool big = rua->pkt_buf != nullptr && rua->pkt_total != 0;
        char *dst = big ? rua->pkt_buf + rua->pkt_rcvd : rua->rx_buf + rua->rx_len;
        int room = big ? rua->pkt_total - rua->pkt_rcvd : RTSP_RX_BUF_SIZE - rua->rx_len;
        if (room <= 0) {
            if (rua->rx_waiting) {
                return 1;  // whole requests wait for room; read on once they are taken
            }
            log_print(VLOG_WARN, "%s, ret=%d, rcv_dlen=%d, err=%s\r\n", "rtsp_tcp_rx", 0, rua->rx_len, "buffer full");
            return 0;
        }
        int n = -1;
        bool again = false;
        int err_num = 0;
        if (tls) {
            sys_os_mutex_enter(rua->ssl_mutex);
            if (rua->ssl != nullptr) {
                n = SSL_read(rua->ssl, dst, room);
                if (n <= 0) {
                    int e = SSL_get_error(rua->ssl, n);
                    again = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
                    ERR_clear_error();
                }
            }
            sys_os_mutex_leave(rua->ssl_mutex);
        } else {
            n = (int)recv(rua->sock, dst, (size_t)room, MSG_DONTWAIT);
            err_num = errno;
            again = n < 0 && (err_num == EAGAIN || err_num == EWOULDBLOCK || err_num == EINTR);
        }
        if (again) {
            return 1;
        }
        if (n == 0 && !big && (rua->rx_len > 0 || __atomic_load_n(&rua->rx_inflight, __ATOMIC_SEQ_CST) > 0)) {
            // The client sent its requests and closed its side: they are
            // still answered, in order, before the connection ends.
            rua->rx_eof = 1;
            return 1;
        }
        if (n <= 0) {
            const char *why = n == 0 ? "closed by peer" : (tls ? "tls error" : strerror(err_num));
            // A peer that closes or resets its connection ends its session
            // in the ordinary way.
            bool gone = n == 0 || (!tls && (err_num == ECONNRESET || err_num == EPIPE));
            int level = gone ? VLOG_INFO : VLOG_WARN;
            if (big) {
                log_print(level, "%s, ret=%d, err=%s\r\n", "rtsp_tcp_rx", n, why);
            } else {
                log_print(level, "%s, ret=%d, rcv_dlen=%d, err=%s\r\n", "rtsp_tcp_rx", n, rua->rx_len, why);
            }
            return 0;
        }
        if (big) {
            pkt_collected(rua, n);
            if (rua->pkt_buf == nullptr) {
                rx_pending(rua, false);
            }
        } else {
            rua->rx_len += n;
            rua->rx_buf[rua->rx_len] = '\0';
            if (rua->rx_len > 15) {
                if (!rtsp_data_parser(rua)) {
                    return 0;
                }
            } else {
                rx_pending(rua, true);
            }
        }
        if (!tls || !tls_pending(rua)) {
            return 1;
        }
    }
}

int rtsp_rx_check(RUA *rua, uint32_t now_ms)
{
    if (rua->rx_waiting && __atomic_load_n(&rua->rx_inflight, __ATOMIC_SEQ_CST) < RTSP_RX_INFLIGHT_MAX) {
        if (!rtsp_data_parser(rua)) {
            return 0;
        }
        // Bytes TLS has already decrypted raise no poll event: take them now.
        if (!rua->rx_waiting && !rua->rx_eof && (rua_flags(rua) & RUA_F_TLS) && tls_pending(rua) &&
            !rtsp_tcp_rx(rua)) {
            return 0;
        }
    }
    // Signed: the first byte may have come after now_ms was taken.
    if (rua->rx_head_ms != 0 && (int32_t)(now_ms - rua->rx_head_ms) > (int32_t)RTSP_RX_HEAD_TIMEOUT_MS) {
        log_print(VLOG_WARN, "%s, request not complete %u ms after its first byte, rcv_dlen=%d\r\n", "rtsp_rx_check",
                  now_ms - rua->rx_head_ms, rua->rx_len);
        return 0;
    }
    if (rua->rx_eof && !rua->rx_waiting && __atomic_load_n(&rua->rx_inflight, __ATOMIC_SEQ_CST) == 0) {
        log_print(VLOG_DEBUG, "%s, closed by peer, every request answered\r\n", "rtsp_rx_check");
        return 0;
    }
    return 1;
}

void rtsp_rx_wake()
{
    int fd = __atomic_load_n(&g_wake_fd, __ATOMIC_SEQ_CST);
    if (fd > 0) {
        uint64_t one = 1;
        ssize_t n = write(fd, &one, sizeof(one));
        (void)n;  // a full counter already wakes the thread
    }
}

void *rtsp_rx_thread(void *arg)
{
    int idx = 0;
    if (arg != nullptr) {
        idx = *static_cast<int *>(arg);
        free(arg);
    }
    log_print(VLOG_DEBUG, "%s, start, idx=%d\r\n", "rtsp_rx_thread", idx);

    struct Listen {
        RTSP_LISTENER *listener;
        int fd;
        int family;
    };
    RTSP_LISTENER *rtsp = &rtsp_srv_ctx.rtsp_listener;
    RTSP_LISTENER *rtsps = &rtsp_srv_ctx.rtsps_listener;
    const Listen listens[4] = {
        {rtsp, rtsp->fd4, AF_INET}, {rtsp, rtsp->fd6, AF_INET6}, {rtsps, rtsps->fd4, AF_INET}, {rtsps, rtsps->fd6, AF_INET6}};
    uint32_t first = (uint32_t)idx * 60;
    uint32_t last = first + 60 < RTSP_MAX_SESSIONS ? first + 60 : RTSP_MAX_SESSIONS;

    while (__atomic_load_n(&rtsp_srv_ctx.flags, __ATOMIC_SEQ_CST) & SRV_RX_RUN) {
        log_limit_flush(&g_refused_log);
        pollfd fds[4 + 1 + RTSP_PARKED_MAX + RTSP_MAX_SESSIONS];
        const Listen *which_listen[4];
        int slot_pos[RTSP_MAX_SESSIONS];
        uint32_t slot_gen[RTSP_MAX_SESSIONS];
        int n = 0;
        int nl = 0;
        if (idx == 0) {
            for (const Listen &l : listens) {
                if (l.fd > 0) {
                    which_listen[nl++] = &l;
                    fds[n++] = pollfd{l.fd, POLLIN, 0};
                }
            }
        }
        int wake_pos = -1;
        if (g_wake_fd > 0) {
            wake_pos = n;
            fds[n++] = pollfd{g_wake_fd, POLLIN, 0};
        }
        int parked_pos = n;
        n += parked_poll(fds + n);
        // A connection is read only while it may post more requests and has
        // not ended its side; the slot's fields are looked at only inside it.
        for (uint32_t i = first; i < last; i++) {
            slot_pos[i] = -1;
            RUA *rua = rsua_get_rua_by_index(i);
            uint32_t gen = __atomic_load_n(&rua->generation, __ATOMIC_SEQ_CST);
            if (!rua_rx_enter(rua, gen)) {
                continue;
            }
            if (!rua->rx_waiting && !rua->rx_eof) {
                slot_pos[i] = n;
                slot_gen[i] = gen;
                fds[n++] = pollfd{rua_fd(rua), POLLIN, 0};
            }
            rua_rx_leave(rua);
        }
        if (n == 0) {
            sys_os_sleep_ms(100);
            continue;
        }
        int r = poll(fds, (nfds_t)n, parked_count() > 0 ? RTSP_PARKED_POLL_MS : 1000);
        if (r < 0) {
            if (errno != EINTR) {
                log_print(VLOG_ERROR, "%s, select err[%s], sret[%d]!!!\r\n", "rtsp_rx_thread", strerror(errno), r);
                sys_os_sleep_ms(100);
            }
            continue;
        }
        if (wake_pos >= 0 && (fds[wake_pos].revents & POLLIN)) {
            uint64_t count;
            ssize_t got = read(g_wake_fd, &count, sizeof(count));
            (void)got;
        }
        // Parked connections first: an accept below may park another one,
        // which has no poll entry yet.
        parked_service(fds + parked_pos);
        for (int i = 0; i < nl; i++) {
            if (fds[i].revents & POLLIN) {
                rtsp_listen_rx(which_listen[i]->listener, which_listen[i]->fd, which_listen[i]->family);
            }
        }
        uint32_t now_ms = sys_os_get_ms();
        for (uint32_t i = first; i < last; i++) {
            RUA *rua = rsua_get_rua_by_index(i);
            uint32_t gen = __atomic_load_n(&rua->generation, __ATOMIC_SEQ_CST);
            if (!rua_rx_enter(rua, gen)) {
                continue;
            }
            int keep = 1;
            bool ready = slot_pos[i] >= 0 && slot_gen[i] == gen &&
                         (fds[slot_pos[i]].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
            if (ready) {
                keep = rtsp_tcp_rx(rua);
                if (keep) {
                    rua_set_activity(rua, (uint32_t)rtsp_uptime());
                }
            }
            if (keep) {
                keep = rtsp_rx_check(rua, now_ms);
            }
            // Ended while still inside the slot, so that its release, which
            // waits for this thread to leave, never races the ending.
            if (!keep) {
                rtsp_stop_rua(rua);
            }
            rua_rx_leave(rua);
        }
    }
    log_print(VLOG_DEBUG, "%s, exit\r\n", "rtsp_rx_thread");
    return nullptr;
}

int rtsp_rx_start()
{
    if (g_wake_fd <= 0) {
        int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        __atomic_store_n(&g_wake_fd, fd > 0 ? fd : 0, __ATOMIC_SEQ_CST);
    }
    __atomic_fetch_or(&rtsp_srv_ctx.flags, SRV_RX_RUN, __ATOMIC_SEQ_CST);
    rtsp_srv_ctx.rx_thread_num = 1;
    for (uint32_t i = 0; i < rtsp_srv_ctx.rx_thread_num; i++) {
        int *cell = static_cast<int *>(malloc(sizeof(int)));
        if (cell == nullptr) {
            return 0;
        }
        *cell = (int)i;
        rtsp_srv_ctx.rx_threads[i] = sys_os_create_thread(rtsp_rx_thread, cell);
        if (rtsp_srv_ctx.rx_threads[i] == nullptr) {
            free(cell);
            return 0;
        }
    }
    return 1;
}

void rtsp_rx_stop()
{
    __atomic_fetch_and(&rtsp_srv_ctx.flags, ~(uint32_t)SRV_RX_RUN, __ATOMIC_SEQ_CST);
    rtsp_rx_wake();
    for (uint32_t i = 0; i < rtsp_srv_ctx.rx_thread_num; i++) {
        sys_os_thread_join(&rtsp_srv_ctx.rx_threads[i]);
    }
    rtsp_srv_ctx.rx_thread_num = 0;
    for (Parked &p : g_parked) {
        if (p.fd > 0) {
            close(p.fd);
            p.fd = 0;
        }
    }
}

void rtsp_get_base_urls(char urls[4][164])
{
    struct Base {
        RTSP_LISTENER *listener;
        bool v6;
        const char *scheme;
        int default_port;
    };
    const Base bases[4] = {{&rtsp_srv_ctx.rtsp_listener, false, "rtsp", 554},
                           {&rtsp_srv_ctx.rtsps_listener, false, "rtsps", 322},
                           {&rtsp_srv_ctx.rtsp_listener, true, "rtsp", 554},
                           {&rtsp_srv_ctx.rtsps_listener, true, "rtsps", 322}};
    for (int i = 0; i < 4; i++) {
        const Base &b = bases[i];
        urls[i][0] = '\0';
        const NET_ADDRS &a = b.listener->addrs;
        if (b.v6 ? b.listener->fd6 <= 0 : b.listener->fd4 <= 0) {
            continue;
        }
        int port = ntohs(b.v6 ? a.addr_v6.sin6_port : a.addr_v4.sin_port);
        const char *host = b.v6 ? b.listener->host6 : b.listener->host4;
        const char *open = b.v6 ? "[" : "";
        const char *close_b = b.v6 ? "]" : "";
        if (port == b.default_port) {
            snprintf(urls[i], 164, "%s://%s%s%s", b.scheme, open, host, close_b);
        } else {
            snprintf(urls[i], 164, "%s://%s%s%s:%d", b.scheme, open, host, close_b, port);
        }
    }
}
