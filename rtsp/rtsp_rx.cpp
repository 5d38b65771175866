#include "rtsp_rx.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <unistd.h>

#include "rtsp_cfg.h"
#include "rtsp_msg.h"
#include "rtsp_request.h"
#include "rtsp_rsua.h"
#include "rtsp_srv.h"
#include "rtsp_task.h"
#include "sys_log.h"

namespace {

rtsp_rtp_data_cb g_rtp_data_handler = nullptr;

const char *ssl_reason()
{
    unsigned long e = ERR_peek_last_error();
    const char *r = e != 0 ? ERR_reason_error_string(e) : nullptr;
    return r != nullptr ? r : "unknown";
}

void hand_packet(RUA *rua, const char *data, int len)
{
    if (g_rtp_data_handler != nullptr) {
        g_rtp_data_handler(rua, reinterpret_cast<const uint8_t *>(data), len);
    }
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

void log_text(const char *format, const char *text)
{
    if (log_get_level() <= VLOG_DEBUG) {
        char masked[NET_BUF_SIZE + 1];
        log_print(VLOG_DEBUG, format, rtsp_mask_secrets(text, masked, sizeof(masked)));
    }
}

}  // namespace

void rtsp_set_rtp_data_handler(rtsp_rtp_data_cb handler)
{
    g_rtp_data_handler = handler;
}

int rtsp_init_sockaddr(RTSP_LISTENER *listener, int port)
{
    NET_ADDRS &a = listener->addrs;
    memset(&a, 0, sizeof(a));
    a.addr_v4.sin_family = AF_INET;
    a.addr_v6.sin6_family = AF_INET6;
    const char *ip = g_rtsp_cfg.serverip;
    bool v6_wanted = (g_rtsp_cfg.flags & RTSP_CFG_IPV6_ENABLE) != 0;

    if (ip[0] != '\0') {
        if (is_ip_address(ip)) {
            if (!get_address_by_name(ip, 0, &a)) {
                log_print(VLOG_ERROR, "%s, invalid ip: %s\r\n", "rtsp_init_sockaddr", ip);
                return 0;
            }
            // A literal binds its own family alone.
            bool v4 = is_ipv4_address(ip) != 0;
            a.has_v4 = v4 ? 1 : 0;
            a.has_v6 = v4 ? 0 : 1;
        } else {
            a.has_v4 = 1;
            a.has_v6 = v6_wanted ? 1 : 0;
        }
        snprintf(listener->host4, sizeof(listener->host4), "%s", ip);
        snprintf(listener->host6, sizeof(listener->host6), "%s", ip);
    } else {
        sockaddr_storage local{};
        local.ss_family = AF_INET;
        if (get_local_ip_addr(reinterpret_cast<sockaddr *>(&local)) &&
            !is_loopback_addr(reinterpret_cast<sockaddr *>(&local))) {
            a.has_v4 = 1;
            get_ip_str(reinterpret_cast<sockaddr *>(&local), listener->host4, sizeof(listener->host4));
        }
        if (v6_wanted) {
            memset(&local, 0, sizeof(local));
            local.ss_family = AF_INET6;
            if (get_local_ip_addr(reinterpret_cast<sockaddr *>(&local)) &&
                !is_loopback_addr(reinterpret_cast<sockaddr *>(&local))) {
                a.has_v6 = 1;
                get_ip_str(reinterpret_cast<sockaddr *>(&local), listener->host6, sizeof(listener->host6));
            }
        }
    }
    a.addr_v4.sin_family = AF_INET;
    a.addr_v6.sin6_family = AF_INET6;
    a.addr_v4.sin_port = htons((uint16_t)port);
    a.addr_v6.sin6_port = htons((uint16_t)port);
    return 1;
}

int rtsp_srv_socket_init(const sockaddr *addr, socklen_t len)
{
    int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (addr->sa_family == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    }
    if (bind(fd, addr, len) != 0) {
        char text[128];
        log_print(VLOG_ERROR, "%s, %s:%d, bind errno=%d!!!\r\n", "rtsp_srv_socket_init",
                  get_ip_str(addr, text, sizeof(text)), get_ip_port(addr), errno);
        close(fd);
        return 0;
    }
    if (listen(fd, 128) != 0) {
        log_print(VLOG_ERROR, "%s, listen errno=%d!!!\r\n", "rtsp_srv_socket_init", errno);
        close(fd);
        return 0;
    }
    return fd;
}

int rtsp_srv_listen_init(RTSP_LISTENER *listener)
{
    NET_ADDRS &a = listener->addrs;
    if (a.has_v4) {
        listener->fd4 = rtsp_srv_socket_init(reinterpret_cast<sockaddr *>(&a.addr_v4), sizeof(a.addr_v4));
        a.has_v4 = listener->fd4 > 0 ? 1 : 0;
    }
    if (a.has_v6) {
        listener->fd6 = rtsp_srv_socket_init(reinterpret_cast<sockaddr *>(&a.addr_v6), sizeof(a.addr_v6));
        a.has_v6 = listener->fd6 > 0 ? 1 : 0;
    }
    return (listener->fd4 > 0 || listener->fd6 > 0) ? 1 : 0;
}

int rtsp_srv_init()
{
    RTSP_LISTENER *l = &rtsp_srv_ctx.rtsp_listener;
    if (!rtsp_init_sockaddr(l, g_rtsp_cfg.rtsp_port)) {
        log_print(VLOG_ERROR, "%s, init sockaddr failed!!!\r\n", "rtsp_srv_init");
        return 0;
    }
    if (!rtsp_srv_listen_init(l)) {
        log_print(VLOG_ERROR, "%s, init net failed!!!\r\n", "rtsp_srv_init");
        return 0;
    }
    return 1;
}

SSL_CTX *rtsp_init_ssl_ctx()
{
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        log_print(VLOG_ERROR, "%s, SSL_CTX_new failed\r\n", "rtsp_init_ssl_ctx");
        return nullptr;
    }
    SSL_CTX_set_options(ctx, SSL_OP_ALL);
    SSL_CTX_set_default_verify_paths(ctx);
    return ctx;
}

int rtsp_load_certificates(SSL_CTX *ctx, const char *cert_file, const char *key_file)
{
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file) != 1) {
        log_print(VLOG_ERROR, "%s, SSL_CTX_use_certificate_chain_file failed\r\n", "rtsp_load_certificates");
        return 0;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) != 1) {
        log_print(VLOG_ERROR, "%s, SSL_CTX_use_PrivateKey_file failed\r\n", "rtsp_load_certificates");
        return 0;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        log_print(VLOG_ERROR, "%s, Private key does not match the public certificate\r\n", "rtsp_load_certificates");
        return 0;
    }
    return 1;
}

int rtsps_srv_init()
{
    RTSP_LISTENER *l = &rtsp_srv_ctx.rtsps_listener;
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
        log_print(VLOG_ERROR, "%s, init net failed!!!\r\n", "rtsps_srv_init");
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

void rtsp_listen_rx(RTSP_LISTENER *listener, int fd, int family)
{
    sockaddr_storage peer{};
    socklen_t plen = sizeof(peer);
    int cfd = accept4(fd, reinterpret_cast<sockaddr *>(&peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (cfd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            log_print(VLOG_ERROR, "%s, accept ret error[%d]\r\n", "rtsp_listen_rx", errno);
        }
        return;
    }
    (void)family;
    int one = 1;
    int size = RTSP_SOCK_BUF_SIZE;
    if (setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        log_print(VLOG_WARN, "%s, setsockopt TCP_NODELAY error[%d]\r\n", "rtsp_listen_rx", errno);
    }
    if (setsockopt(cfd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
        log_print(VLOG_WARN, "%s, setsockopt SO_SNDBUF error[%d]\r\n", "rtsp_listen_rx", errno);
    }
    if (setsockopt(cfd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
        log_print(VLOG_WARN, "%s, setsockopt SO_RCVBUF error[%d]\r\n", "rtsp_listen_rx", errno);
    }

    SSL *ssl = nullptr;
    if (listener->ssl_ctx != nullptr) {
        ssl = SSL_new(listener->ssl_ctx);
        if (ssl == nullptr) {
            log_print(VLOG_ERROR, "%s, SSL_new failed, %s\r\n", "rtsp_listen_rx", ssl_reason());
            close(cfd);
            return;
        }
        SSL_set_fd(ssl, cfd);
        SSL_set_accept_state(ssl);
        // The socket is non-blocking: the handshake goes as far as the bytes
        // that are here, and the session's reads complete it.
        int r = SSL_accept(ssl);
        int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
        if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            log_print(VLOG_ERROR, "%s, SSL_accept failed, %s\r\n", "rtsp_listen_rx", ssl_reason());
            ERR_clear_error();
            SSL_free(ssl);
            close(cfd);
            return;
        }
    }

    RUA *rua = rsua_get_idle_rua();
    if (rua == nullptr) {
        log_print(VLOG_ERROR, "%s, rua_get_idle_rua return NULL, close cfd(%d)!!!\r\n", "rtsp_listen_rx", cfd);
        SSL_free(ssl);
        close(cfd);
        return;
    }
    rua->sock = cfd;
    if (peer.ss_family == AF_INET6) {
        rua->is_v6 = 1;
        memcpy(&rua->addr6, &peer, sizeof(rua->addr6));
    } else {
        rua->is_v4 = 1;
        memcpy(&rua->addr4, &peer, sizeof(rua->addr4));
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
    RTSPMSG *msg = rtsp_get_msg_buf();
    if (msg == nullptr) {
        log_print(VLOG_ERROR, "%s, rtsp_get_msg_buf return null!!!\r\n", "rtsp_msg_parser");
        return -1;
    }
    memcpy(msg->msg_buf, rua->rx_buf, (size_t)h);
    msg->msg_buf[h] = '\0';
    log_text("%s", msg->msg_buf);
    int r = rtsp_msg_parse_part1(msg->msg_buf, h, msg);
    if (r != h) {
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
        log_text("%s\r\n\r\n", msg->msg_buf + h);
        int b = rtsp_msg_parse_part2(msg->msg_buf + h, body, msg);
        if (b != body) {
            log_print(VLOG_ERROR, "%s, rtsp_msg_parse_part2 = %d, ctx_len = %d!!!\r\n", "rtsp_msg_parser", b, body);
            rtsp_free_msg(msg);
            return -1;
        }
    }
    int consumed = h + body;
    while (consumed < rua->rx_len &&
           (rua->rx_buf[consumed] == '\r' || rua->rx_buf[consumed] == '\n' || rua->rx_buf[consumed] == ' ')) {
        consumed++;
    }
    rx_consume(rua, consumed);

    if (!rtsp_task_post(rsua_get_index(rua), RTSP_TASK_MSG, msg, rua->generation)) {
        rtsp_free_msg(msg);
        log_print(VLOG_ERROR, "%s, send rx msg to main task failed!!!\r\n", "rtsp_msg_parser");
    }
    return 1;
}

int rtsp_data_parser(RUA *rua)
{
    bool need16 = true;
    for (;;) {
        if (need16 && rua->rx_len < 16) {
            return 1;
        }
        need16 = true;
        if (rua->rx_len <= 0) {
            return 1;
        }
        if (rtsp_is_rtsp_msg(rua->rx_buf)) {
            int r = rtsp_msg_parser(rua);
            if (r < 0) {
                log_print(VLOG_ERROR, "%s, rtsp_msg_parser failed\r\n", "rtsp_data_parser");
                return 0;
            }
            if (r == 0) {
                return 1;
            }
            continue;
        }
        if (rua->rx_buf[0] == '$') {
            if (rua->rx_len < 4) {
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
                return 1;
            }
            hand_packet(rua, rua->rx_buf, n + 4);
            rx_consume(rua, n + 4);
            continue;
        }

        log_print(VLOG_WARN, "%s, magic[0x%02X]!!!\r\n", "rtsp_data_parser", (uint8_t)rua->rx_buf[0]);
        int found = 0;
        for (int i = 1; i <= rua->rx_len - 4; i++) {
            uint8_t ch = (uint8_t)rua->rx_buf[i + 1];
            if (rua->rx_buf[i] == '$' && (ch == rua->track[0].interleaved || ch == rua->track[1].interleaved)) {
                found = i;
                break;
            }
        }
        if (found == 0) {
            rua->rx_len = 0;
            rua->rx_buf[0] = '\0';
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
        if (n <= 0) {
            const char *why = n == 0 ? "closed by peer" : (tls ? "tls error" : strerror(err_num));
            if (big) {
                log_print(VLOG_WARN, "%s, ret=%d, err=%s\r\n", "rtsp_tcp_rx", n, why);
            } else {
                log_print(VLOG_WARN, "%s, ret=%d, rcv_dlen=%d, err=%s\r\n", "rtsp_tcp_rx", n, rua->rx_len, why);
            }
            return 0;
        }
        if (big) {
            pkt_collected(rua, n);
        } else {
            rua->rx_len += n;
            rua->rx_buf[rua->rx_len] = '\0';
            if (rua->rx_len > 15 && !rtsp_data_parser(rua)) {
                return 0;
            }
        }
        if (!tls) {
            return 1;
        }
        sys_os_mutex_enter(rua->ssl_mutex);
        int pending = rua->ssl != nullptr ? SSL_pending(rua->ssl) : 0;
        sys_os_mutex_leave(rua->ssl_mutex);
        if (pending <= 0) {
            return 1;
        }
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

    while (__atomic_load_n(&rtsp_srv_ctx.flags, __ATOMIC_SEQ_CST) & SRV_RX_RUN) {
        pollfd fds[4 + RTSP_MAX_SESSIONS];
        const Listen *which_listen[4];
        RUA *which_rua[RTSP_MAX_SESSIONS];
        uint32_t which_gen[RTSP_MAX_SESSIONS];
        int nl = 0;
        int n = 0;
        if (idx == 0) {
            for (const Listen &l : listens) {
                if (l.fd > 0) {
                    which_listen[nl++] = &l;
                    fds[n++] = pollfd{l.fd, POLLIN, 0};
                }
            }
        }
        int ns = 0;
        for (uint32_t i = (uint32_t)idx * 60; i < RTSP_MAX_SESSIONS && i < (uint32_t)idx * 60 + 60; i++) {
            RUA *rua = rsua_get_rua_by_index(i);
            int fd = rua != nullptr ? rua_fd(rua) : 0;
            if (fd == 0 || !(rua_flags(rua) & RUA_F_USED)) {
                continue;
            }
            which_rua[ns] = rua;
            which_gen[ns] = __atomic_load_n(&rua->generation, __ATOMIC_SEQ_CST);
            ns++;
            fds[n++] = pollfd{fd, POLLIN, 0};
        }
        if (n == 0) {
            sys_os_sleep_ms(100);
            continue;
        }
        int r = poll(fds, (nfds_t)n, 1000);
        if (r == 0) {
            continue;
        }
        if (r < 0) {
            if (errno != EINTR) {
                log_print(VLOG_ERROR, "%s, select err[%s], sret[%d]!!!\r\n", "rtsp_rx_thread", strerror(errno), r);
                sys_os_sleep_ms(100);
            }
            continue;
        }
        for (int i = 0; i < nl; i++) {
            if (fds[i].revents & POLLIN) {
                rtsp_listen_rx(which_listen[i]->listener, which_listen[i]->fd, which_listen[i]->family);
            }
        }
        for (int i = 0; i < ns; i++) {
            if ((fds[nl + i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) == 0) {
                continue;
            }
            RUA *rua = which_rua[i];
            if (!rua_rx_enter(rua, which_gen[i])) {
                continue;
            }
            int keep = rtsp_tcp_rx(rua);
            if (keep) {
                rua_set_activity(rua, (uint32_t)rtsp_uptime());
            }
            rua_rx_leave(rua);
            if (!keep) {
                rtsp_stop_rua(rua);
            }
        }
    }
    log_print(VLOG_DEBUG, "%s, exit\r\n", "rtsp_rx_thread");
    return nullptr;
}

int rtsp_rx_start()
{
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
    for (uint32_t i = 0; i < rtsp_srv_ctx.rx_thread_num; i++) {
        sys_os_thread_join(&rtsp_srv_ctx.rx_threads[i]);
    }
    rtsp_srv_ctx.rx_thread_num = 0;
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
