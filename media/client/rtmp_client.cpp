#include "rtmp_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string_view>

#include <librtmp/log.h>
#include <librtmp/rtmp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "sys_log.h"
#include "sys_net.h"

namespace {

const int kConnectMs = 5000;      // TCP connect, TLS handshake, RTMP handshake
const int kConnectStreamMs = 10000;  // connect/createStream/play answers
const int kSockBuf = 2097152;

void rtmp_log_cb(int level, const char *fmt, va_list args)
{
    char line[1024];
    vsnprintf(line, sizeof(line), fmt, args);
    int ours = level <= RTMP_LOGERROR ? VLOG_ERROR : level == RTMP_LOGWARNING ? VLOG_WARN : VLOG_DEBUG;
    log_print(ours, "librtmp: %s\r\n", line);
}

void rtmp_library_start()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The library writes with plain send(): a peer gone must not kill us.
        signal(SIGPIPE, SIG_IGN);
        RTMP_LogSetCallback(rtmp_log_cb);
        RTMP_LogSetLevel(RTMP_LOGWARNING);
    });
}

void *rtmp_rx_thread(void *arg)
{
    static_cast<CRtmpClient *>(arg)->rx_thread();
    return nullptr;
}

// Waits until fd is ready for events, within what is left of limit_ms
// since start; false when the time ran out, the client stops or poll fails.
bool wait_ready(int fd, short events, uint32_t start, int limit_ms, const std::atomic<int> &running)
{
    while (running) {
        int left = limit_ms - static_cast<int>(sys_os_get_ms() - start);
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, left < 1000 ? left : 1000);
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return false;
}

void *rtmp_pump_thread(void *arg)
{
    static_cast<CRtmpClient *>(arg)->pump_thread();
    return nullptr;
}

uint32_t be16(const uint8_t *p)
{
    return uint32_t(p[0]) << 8 | p[1];
}

uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The URL as it may be logged: without "user:password@".
void url_for_log(const char *url, char *out, size_t size)
{
    const char *p = strstr(url, "://");
    const char *host = p != nullptr ? p + 3 : url;
    const char *end = host + strcspn(host, "/?");
    const char *at = nullptr;
    for (const char *q = host; q < end; q++) {
        if (*q == '@') {
            at = q;
        }
    }
    if (at == nullptr) {
        snprintf(out, size, "%s", url);
    } else {
        snprintf(out, size, "%.*s%s", static_cast<int>(host - url), url, at + 1);
    }
}

int aac_rate(int index)
{
    static const int rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};
    return index >= 0 && index < 13 ? rates[index] : 44100;
}

}  // namespace

CRtmpClient::CRtmpClient() = default;

CRtmpClient::~CRtmpClient()
{
    rtmp_close();
}

int CRtmpClient::rtmp_start(const char *in_url, const char *in_user, const char *in_pass)
{
    if (thread != nullptr) {
        return 0;
    }
    if (in_url != nullptr && in_url[0] != '\0') {
        snprintf(url, sizeof(url), "%s", in_url);
    }
    keep_credentials(in_user, in_pass);
    rtmp_library_start();
    return start_rx_thread(rtmp_rx_thread, this, "CRtmpClient::rtmp_start");
}

int CRtmpClient::rtmp_close()
{
    // The pump sees the cleared flag within a second and shuts the pair
    // down; the library then reads end-of-file and the receive loop ends.
    stop_rx_thread();
    disconnect();
    video_announced = 0;
    audio_announced = 0;
    return 1;
}

void CRtmpClient::disconnect()
{
    pump_run = 0;
    if (pump != nullptr) {
        sys_os_thread_join(&pump);
        pump = nullptr;
    }
    if (rtmp != nullptr) {
        RTMP_Close(rtmp);  // closes the library's end of the pair
        RTMP_Free(rtmp);
        rtmp = nullptr;
    }
    free(socks_copy);
    socks_copy = nullptr;
    if (pair_fd >= 0) {
        close(pair_fd);
        pair_fd = -1;
    }
    if (ssl != nullptr) {
        SSL_free(ssl);
        ssl = nullptr;
    }
    if (ssl_ctx != nullptr) {
        SSL_CTX_free(ssl_ctx);
        ssl_ctx = nullptr;
    }
    if (net_fd >= 0) {
        close(net_fd);
        net_fd = -1;
    }
}

void CRtmpClient::deliver_video(const uint8_t *data, int len, uint32_t ts)
{
    client_cb_video(&cb, data, len, ts);
}

void CRtmpClient::deliver_audio(const uint8_t *data, int len, uint32_t ts)
{
    client_cb_audio(&cb, data, len, ts);
}

// Non-blocking connect to the first address of the host (IPv4 before IPv6),
// bounded and stoppable; the socket stays non-blocking for the pump.
int CRtmpClient::net_connect(const char *host, int port)
{
    NET_ADDRS addrs{};
    if (host[0] == '\0' || !get_address_by_name(host, 0, &addrs) || (!addrs.has_v4 && !addrs.has_v6)) {
        log_print(VLOG_ERROR, "%s, invalid host %s\r\n", "RTMP_Connect0", host);
        return -1;
    }
    sockaddr_storage ss{};
    socklen_t sslen = net_pick_addr(&addrs, port, &ss);
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        log_print(VLOG_ERROR, "%s, failed to create socket. Error: %d\r\n", "RTMP_Connect0", errno);
        return -1;
    }
    int r = connect(fd, reinterpret_cast<sockaddr *>(&ss), sslen);
    if (r != 0 && errno == EINPROGRESS) {
        r = -1;
        errno = ETIMEDOUT;
        if (wait_ready(fd, POLLOUT, sys_os_get_ms(), kConnectMs, running)) {
            int err = 0;
            socklen_t len = sizeof(err);
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            r = err == 0 ? 0 : -1;
            errno = err;
        }
    }
    if (r != 0) {
        int err = errno;
        log_print(VLOG_ERROR, "%s, failed to connect socket. %d (%s)\r\n", "RTMP_Connect0", err, strerror(err));
        close(fd);
        return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSockBuf, sizeof(kSockBuf));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSockBuf, sizeof(kSockBuf));
    net_fd = fd;
    return 0;
}

// SOCKS4 CONNECT to the URL's host through the proxy net_fd is connected
// to, as the library's own SOCKS support does it: the host resolved here
// (SOCKS4 carries an IPv4 address only), no user id, and the 8-byte answer
// must grant it (90). Bounded by the connect time like the TCP connect.
int CRtmpClient::socks_connect(const char *host, int port)
{
    log_print(VLOG_DEBUG, "%s ... SOCKS negotiation\r\n", "SocksNegotiate");
    NET_ADDRS addrs{};
    if (!get_address_by_name(host, 0, &addrs) || !addrs.has_v4) {
        log_print(VLOG_ERROR, "%s, %s has no IPv4 address for a SOCKS4 proxy\r\n", "SocksNegotiate", host);
        return -1;
    }
    uint8_t req[9] = {4, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)};
    memcpy(req + 4, &addrs.addr_v4.sin_addr.s_addr, 4);  // network order already
    req[8] = 0;
    uint32_t start = sys_os_get_ms();
    size_t sent = 0;
    while (sent < sizeof(req)) {
        if (!wait_ready(net_fd, POLLOUT, start, kConnectMs, running)) {
            return -1;
        }
        ssize_t n = send(net_fd, req + sent, sizeof(req) - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return -1;
        }
        sent += n > 0 ? static_cast<size_t>(n) : 0;
    }
    // Nothing more than the answer may be read here: what follows is the
    // RTMP server's and belongs to the library.
    uint8_t ans[8];
    size_t got = 0;
    while (got < sizeof(ans)) {
        if (!wait_ready(net_fd, POLLIN, start, kConnectMs, running)) {
            return -1;
        }
        ssize_t n = recv(net_fd, ans + got, sizeof(ans) - got, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return -1;
        }
        got += n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (ans[0] != 0 || ans[1] != 90) {
        log_print(VLOG_ERROR, "%s, proxy answered %d\r\n", "SocksNegotiate", ans[1]);
        return -1;
    }
    return 0;
}

// TLS with the default trust store (SSL_CERT_FILE / SSL_CERT_DIR honoured),
// the URL's host name or address checked, SNI sent for names.
int CRtmpClient::tls_connect(const char *host)
{
    ssl_ctx = SSL_CTX_new(TLS_client_method());
    if (ssl_ctx == nullptr) {
        return -1;
    }
    SSL_CTX_set_default_verify_paths(ssl_ctx);
    SSL_CTX_set_verify(ssl_ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(ssl_ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ssl = SSL_new(ssl_ctx);
    if (ssl == nullptr) {
        return -1;
    }
    SSL_set_fd(ssl, net_fd);
    if (is_ip_address(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host);
    } else {
        SSL_set1_host(ssl, host);
        SSL_set_tlsext_host_name(ssl, host);
    }
    uint32_t start = sys_os_get_ms();
    while (running) {
        ERR_clear_error();
        int r = SSL_connect(ssl);
        if (r == 1) {
            return 0;
        }
        int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            unsigned long code = ERR_peek_error();
            log_print(VLOG_ERROR, "%s, TLS handshake: %s, verify: %s\r\n", "RTMP_Connect1",
                      code ? ERR_reason_error_string(code) : "closed",
                      X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
            return -1;
        }
        int left = kConnectMs - static_cast<int>(sys_os_get_ms() - start);
        if (left <= 0) {
            return -1;
        }
        pollfd p{net_fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        poll(&p, 1, left < 1000 ? left : 1000);
    }
    return -1;
}

int CRtmpClient::rtmp_connect()
{
    static const char *fn = "CRtmpClient::rtmp_connect";
    char shown[512];
    url_for_log(url, shown, sizeof(shown));

    rtmp = RTMP_Alloc();
    if (rtmp == nullptr) {
        log_print(VLOG_ERROR, "%s, RTMP_Alloc failed\r\n", fn);
        return -1;
    }
    RTMP_Init(rtmp);
    rtmp->Link.timeout = 30;
    // The library's URL parser knows no bracketed IPv6 literal: it gets the
    // URL with a host name in its place, and the literal is put back as the
    // host we connect to. The library keeps pointers into its copy.
    char literal[64] = {};
    snprintf(lib_url, sizeof(lib_url), "%s", url);
    char *open_br = strstr(lib_url, "://[");
    char *close_br = open_br != nullptr ? strchr(open_br, ']') : nullptr;
    if (close_br != nullptr && close_br - open_br - 4 < static_cast<int>(sizeof(literal)) &&
        strlen(lib_url) + 9 < sizeof(lib_url)) {
        memcpy(literal, open_br + 4, static_cast<size_t>(close_br - open_br - 4));
        memmove(open_br + 3 + 9, close_br + 1, strlen(close_br + 1) + 1);
        memcpy(open_br + 3, "localhost", 9);
    }
    if (!RTMP_SetupURL(rtmp, lib_url)) {
        log_print(VLOG_ERROR, "%s, RTMP_SetupURL failed. url=%s\r\n", fn, shown);
        return -1;
    }
    // A successful set-up leaves the SOCKS host in a copy of the library's
    // own that nothing in the library frees.
    socks_copy = rtmp->Link.sockshost.av_len > 0 ? rtmp->Link.sockshost.av_val : nullptr;
    if (literal[0] != '\0') {
        snprintf(host6, sizeof(host6), "%s", literal);
        rtmp->Link.hostname.av_val = host6;
        rtmp->Link.hostname.av_len = static_cast<int>(strlen(host6));
    }
    rtmp->Link.lFlags |= RTMP_LF_LIVE;
    RTMP_SetBufferMS(rtmp, 36000000);

    char host[256];
    int hlen = rtmp->Link.hostname.av_len;
    // With a SOCKS proxy named in the URL (socks=host:port) we connect to
    // the proxy and ask it for the URL's host: the library never connects.
    char socks_host[256] = {};
    int slen = rtmp->Link.socksport != 0 ? rtmp->Link.sockshost.av_len : 0;
    if (hlen <= 0 || hlen >= static_cast<int>(sizeof(host)) || slen < 0 ||
        slen >= static_cast<int>(sizeof(socks_host)) || (rtmp->Link.socksport != 0 && slen == 0)) {
        log_print(VLOG_ERROR, "%s, RTMP_Connect failed. url=%s\r\n", fn, shown);
        return -1;
    }
    memcpy(host, rtmp->Link.hostname.av_val, static_cast<size_t>(hlen));
    host[hlen] = '\0';
    if (slen > 0) {
        memcpy(socks_host, rtmp->Link.sockshost.av_val, static_cast<size_t>(slen));
    }
    bool tls = (rtmp->Link.protocol & RTMP_FEATURE_SSL) != 0;
    bool socks = slen > 0;
    if (net_connect(socks ? socks_host : host, socks ? rtmp->Link.socksport : rtmp->Link.port) != 0) {
        log_print(VLOG_ERROR, "%s, RTMP_Connect failed. url=%s\r\n", fn, shown);
        return -1;
    }
    if (socks && socks_connect(host, rtmp->Link.port) != 0) {
        log_print(VLOG_ERROR, "%s, SOCKS negotiation failed.\r\n", "RTMP_Connect0");
        log_print(VLOG_ERROR, "%s, RTMP_Connect failed. url=%s\r\n", fn, shown);
        return -1;
    }
    if (tls && tls_connect(host) != 0) {
        log_print(VLOG_ERROR, "%s, TLS_Connect failed\r\n", "RTMP_Connect1");
        log_print(VLOG_ERROR, "%s, RTMP_Connect failed. url=%s\r\n", fn, shown);
        return -1;
    }
    // TLS is ours: the library speaks plain RTMP into the pair.
    rtmp->Link.protocol &= ~RTMP_FEATURE_SSL;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        log_print(VLOG_ERROR, "%s, RTMP_Connect failed. url=%s\r\n", fn, shown);
        return -1;
    }
    rtmp->m_sb.sb_socket = sv[0];
    pair_fd = sv[1];
    fcntl(pair_fd, F_SETFL, fcntl(pair_fd, F_GETFL) | O_NONBLOCK);
    pump_run = 1;
    deadline = sys_os_get_ms() + kConnectMs;
    deadline_set = 1;
    pump = sys_os_create_thread(rtmp_pump_thread, this);
    if (pump == nullptr) {
        log_print(VLOG_ERROR, "%s, RTMP_Connect failed. url=%s\r\n", fn, shown);
        return -1;
    }
    rtmp->m_bSendCounter = 1;
    if (!RTMP_Connect1(rtmp, nullptr)) {
        log_print(VLOG_ERROR, "%s, RTMP_Connect failed. url=%s\r\n", fn, shown);
        return -1;
    }
    deadline = sys_os_get_ms() + kConnectStreamMs;
    if (!RTMP_ConnectStream(rtmp, 0)) {
        log_print(VLOG_ERROR, "%s, RTMP_ConnectStream failed. url=%s\r\n", fn, shown);
        return -1;
    }
    deadline_set = 0;
    return 0;
}

// Moves bytes between the network (plain or TLS) and our end of the pair.
// Every wait is at most a second; a cleared run flag, a passed deadline or
// either side ending shuts the pair down, so the library reads end-of-file
// and its writes fail instead of blocking.
void CRtmpClient::pump_thread()
{
    const int kBuf = 65536;
    auto *in = new uint8_t[kBuf];
    auto *out = new uint8_t[kBuf];
    int in_len = 0, in_off = 0, out_len = 0, out_off = 0;
    bool net_eof = false;
    while (pump_run && running) {
        int timeout = 1000;
        if (deadline_set) {
            int left = static_cast<int>(deadline.load() - sys_os_get_ms());
            if (left <= 0) {
                log_print(VLOG_ERROR, "%s, RTMP peer did not answer in time\r\n", "CRtmpClient::pump_thread");
                break;
            }
            timeout = left < timeout ? left : timeout;
        }
        bool tls_ready = ssl != nullptr && in_len == 0 && !net_eof && SSL_pending(ssl) > 0;
        pollfd p[2] = {{net_fd, 0, 0}, {pair_fd, 0, 0}};
        if (!net_eof && in_len == 0) {
            p[0].events |= POLLIN;
        }
        if (out_len > out_off) {
            p[0].events |= POLLOUT;
        }
        if (in_len > in_off) {
            p[1].events |= POLLOUT;
        }
        if (out_len == 0) {
            p[1].events |= POLLIN;
        }
        int n = poll(p, 2, tls_ready ? 0 : timeout);
        if (n < 0 && errno != EINTR) {
            break;
        }
        // Network to library.
        if (!net_eof && in_len == 0 && (tls_ready || (p[0].revents & (POLLIN | POLLHUP | POLLERR)))) {
            int r;
            if (ssl != nullptr) {
                r = SSL_read(ssl, in, kBuf);
                if (r <= 0) {
                    int e = SSL_get_error(ssl, r);
                    r = (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) ? -1 : 0;
                }
            } else {
                r = static_cast<int>(recv(net_fd, in, kBuf, MSG_DONTWAIT));
                if (r < 0) {
                    r = (errno == EAGAIN || errno == EINTR) ? -1 : 0;
                }
            }
            if (r > 0) {
                in_len = r;
                in_off = 0;
            } else if (r == 0) {
                net_eof = true;
            }
        }
        if (in_len > in_off) {
            ssize_t w = send(pair_fd, in + in_off, static_cast<size_t>(in_len - in_off), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w > 0) {
                in_off += static_cast<int>(w);
                if (in_off == in_len) {
                    in_len = in_off = 0;
                }
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                break;
            }
        }
        if (net_eof && in_len == 0) {
            log_print(VLOG_DEBUG, "%s, RTMP socket closed by peer\r\n", "CRtmpClient::pump_thread");
            break;
        }
        // Library to network.
        if (out_len == 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t r = recv(pair_fd, out, kBuf, MSG_DONTWAIT);
            if (r > 0) {
                out_len = static_cast<int>(r);
                out_off = 0;
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                break;  // the library closed its end
            }
        }
        if (out_len > out_off && (p[0].revents & POLLOUT || ssl != nullptr)) {
            int w;
            if (ssl != nullptr) {
                w = SSL_write(ssl, out + out_off, out_len - out_off);
                if (w <= 0) {
                    int e = SSL_get_error(ssl, w);
                    w = (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) ? 0 : -1;
                }
            } else {
                w = static_cast<int>(send(net_fd, out + out_off, static_cast<size_t>(out_len - out_off),
                                          MSG_DONTWAIT | MSG_NOSIGNAL));
                if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
                    w = 0;
                }
            }
            if (w < 0) {
                log_print(VLOG_DEBUG, "%s, RTMP send error %d (%d bytes)\r\n", "CRtmpClient::pump_thread", errno,
                          out_len - out_off);
                // Abortive close: nothing more is sent on a broken link.
                linger lg{1, 0};
                setsockopt(net_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
                shutdown(net_fd, SHUT_RDWR);
                break;
            }
            out_off += w;
            if (out_off == out_len) {
                out_len = out_off = 0;
            }
        }
    }
    shutdown(pair_fd, SHUT_RDWR);
    delete[] in;
    delete[] out;
}

// RTMP_ReadPacket with the library's faults kept out: a compressed chunk
// header on a channel without a full one is refused, and after a failed
// read the body is freed once, only when it is ours alone.
int CRtmpClient::read_packet(RTMPPacket *pkt)
{
    memset(pkt, 0, sizeof(*pkt));
    RTMP *r = rtmp;
    bool owned_by_channel = false;
    if (!(r->Link.protocol & RTMP_FEATURE_HTTP)) {
        RTMPSockBuf *sb = &r->m_sb;
        auto need = [&](int n) {
            while (sb->sb_size < n) {
                if (sb->sb_start != sb->sb_buf) {
                    memmove(sb->sb_buf, sb->sb_start, static_cast<size_t>(sb->sb_size));
                    sb->sb_start = sb->sb_buf;
                }
                if (RTMPSockBuf_Fill(sb) < 1) {
                    return false;
                }
            }
            return true;
        };
        if (!need(1)) {
            return 0;
        }
        auto *b = reinterpret_cast<uint8_t *>(sb->sb_start);
        int fmt = b[0] >> 6;
        int csid = b[0] & 0x3F;
        if (csid == 0) {
            if (!need(2)) {
                return 0;
            }
            b = reinterpret_cast<uint8_t *>(sb->sb_start);
            csid = b[1] + 64;
        } else if (csid == 1) {
            if (!need(3)) {
                return 0;
            }
            b = reinterpret_cast<uint8_t *>(sb->sb_start);
            csid = b[2] * 256 + b[1] + 64;
        }
        RTMPPacket *ch = csid < r->m_channelsAllocatedIn ? r->m_vecChannelsIn[csid] : nullptr;
        if (fmt != 0 && ch == nullptr) {
            log_print(VLOG_ERROR, "%s, tha last message is null!\r\n", "RTMP_ReadPacket");
            return 0;
        }
        if (ch != nullptr && ch->m_body != nullptr && ch->m_nBytesRead > 0) {
            if (fmt == 0) {
                // A new message replaces a partial one: the library would
                // forget the old body.
                RTMPPacket_Free(ch);
                ch->m_nBytesRead = 0;
            } else {
                owned_by_channel = true;
            }
        }
    }
    if (!RTMP_ReadPacket(r, pkt)) {
        if (!owned_by_channel) {
            RTMPPacket_Free(pkt);
        }
        memset(pkt, 0, sizeof(*pkt));
        return 0;
    }
    return 1;
}

void CRtmpClient::rx_thread()
{
    client_cb_notify(&cb, RTMP_EVT_CONNECTING);
    if (rtmp_connect() != 0) {
        disconnect();
        client_cb_notify(&cb, RTMP_EVT_CONN_FAILED);
        return;
    }
    RTMPPacket pkt;
    while (running) {
        if (!RTMP_IsConnected(rtmp) || !read_packet(&pkt)) {
            break;
        }
        if (!RTMPPacket_IsReady(&pkt) || pkt.m_nBodySize == 0) {
            // Not complete: the library keeps the body and completes it.
            if (RTMPPacket_IsReady(&pkt)) {
                RTMPPacket_Free(&pkt);
            }
            continue;
        }
        int ret = 0;
        if (RTMP_ClientPacket(rtmp, &pkt)) {
            auto *body = reinterpret_cast<uint8_t *>(pkt.m_body);
            int len = static_cast<int>(pkt.m_nBodySize);
            if (pkt.m_packetType == RTMP_PACKET_TYPE_VIDEO) {
                ret = rtmp_video_rx(body, len, pkt.m_nTimeStamp);
            } else if (pkt.m_packetType == RTMP_PACKET_TYPE_AUDIO) {
                ret = rtmp_audio_rx(body, len, pkt.m_nTimeStamp);
            } else if (pkt.m_packetType == RTMP_PACKET_TYPE_INFO) {
                rtmp_metadata_rx(body, len);
            }
        }
        RTMPPacket_Free(&pkt);
        if (ret < 0) {
            log_print(VLOG_ERROR, "%s, ret = %d\r\n", "CRtmpClient::rx_thread", ret);
            break;
        }
    }
    client_cb_notify(&cb, RTMP_EVT_STOPPED);
}

void CRtmpClient::store_param(CLIENT_PARAM_SET *set, const uint8_t *nal, int len)
{
    static const uint8_t start_code[4] = {0, 0, 0, 1};
    client_params_store(&cb, set, start_code, 4, nal, len);
}

void CRtmpClient::announce_video()
{
    if (!video_announced) {
        video_announced = 1;
        client_cb_notify(&cb, RTMP_EVT_VIDEO_READY);
    }
}

void CRtmpClient::announce_audio()
{
    if (!audio_announced) {
        audio_announced = 1;
        client_cb_notify(&cb, RTMP_EVT_AUDIO_READY);
    }
}

int CRtmpClient::rtmp_video_rx(uint8_t *data, int len, uint32_t ts)
{
    if (len < 1) {
        return 0;
    }
    int codec_id = data[0] & 0x0F;
    if (codec_id == 7) {
        video_codec = 1;
        return rtmp_h264_rx(data, len, ts);
    }
    if (codec_id == 12) {
        video_codec = 4;
        return rtmp_h265_rx(data, len, ts);
    }
    return 0;
}

// NAL units behind 32-bit lengths from byte 5, rebuilt in Annex-B form (a
// start code in place of each length, unless the unit already carries one)
// and handed on together: one message is one picture, and its slices must
// reach the sessions as one frame, or each gets a time stamp of its own. A
// length past the message end skips the rest.
int CRtmpClient::nal_units(const char *fn, uint8_t *data, int len, uint32_t ts)
{
    static const uint8_t start_code[4] = {0, 0, 0, 1};
    if (len < 10) {
        log_print(VLOG_WARN, "%s, dataLen=%d\r\n", fn, len);
        return 0;
    }
    access_unit.clear();
    int pos = 5;
    while (len - pos >= 4) {
        uint32_t n = be32(data + pos);
        if (n > static_cast<uint32_t>(len - pos - 4)) {
            log_print(VLOG_WARN, "%s, nal length %u past the message end (%d)\r\n", fn, n, len - pos - 4);
            break;
        }
        const uint8_t *unit = data + pos + 4;
        if (n > 0 && !(n >= 4 && be32(unit) == 1)) {
            access_unit.insert(access_unit.end(), start_code, start_code + 4);
        }
        access_unit.insert(access_unit.end(), unit, unit + n);
        pos += 4 + static_cast<int>(n);
    }
    if (!access_unit.empty()) {
        deliver_video(access_unit.data(), static_cast<int>(access_unit.size()), ts);
    }
    return 0;
}

// Byte 1 of an AVC or HEVC message tells a sequence header (0), whose
// decoder configuration record carries the parameter sets, from NAL units
// (1). The two differ only in the record; a malformed one refuses the
// message, and the sets go on once all that the codec needs are stored.
int CRtmpClient::video_message(const char *fn, uint8_t *data, int len, uint32_t ts, bool hevc)
{
    if (len < 2) {
        return 0;
    }
    if (data[1] == 0) {
        if (len < (hevc ? 32 : 15)) {
            log_print(VLOG_WARN, "%s, dataLen=%d\r\n", fn, len);
            return 0;
        }
        if ((hevc ? store_hevc_record(data, len) : store_avc_record(data, len)) < 0) {
            return -1;
        }
        announce_video();
        if (params.sps.len > 0 && params.pps.len > 0 && (!hevc || params.vps.len > 0)) {
            client_params_send(&cb, &params, hevc);
        }
        return 0;
    }
    if (data[1] == 1) {
        return nal_units(fn, data, len, ts);
    }
    log_print(VLOG_WARN, "%s, tag type [%02x]!!!\r\n", fn, data[1]);
    return 0;
}

// The SPS and PPS arrays of an AVCDecoderConfigurationRecord from byte 10.
int CRtmpClient::store_avc_record(const uint8_t *data, int len)
{
    int pos = 10;
    for (int kind = 0; kind < 2; kind++) {
        if (pos >= len) {
            return -1;  // the record's count byte lies past the message
        }
        int count = data[pos] & (kind == 0 ? 0x1F : 0xFF);
        pos = store_param_array(data, len, pos + 1, count, kind == 0 ? &params.sps : &params.pps);
        if (pos < 0) {
            return -1;
        }
    }
    return 0;
}

// The NAL-unit arrays of an HEVCDecoderConfigurationRecord from byte 27;
// VPS, SPS and PPS are kept, other types skipped.
int CRtmpClient::store_hevc_record(const uint8_t *data, int len)
{
    int arrays = data[27];
    int pos = 28;
    for (int a = 0; a < arrays; a++) {
        if (len - pos < 3) {
            return -1;
        }
        int type = data[pos] & 0x3F;
        int count = static_cast<int>(be16(data + pos + 1));
        CLIENT_PARAM_SET *set =
            type == 32 ? &params.vps : type == 33 ? &params.sps : type == 34 ? &params.pps : nullptr;
        pos = store_param_array(data, len, pos + 3, count, set);
        if (pos < 0) {
            return -1;
        }
    }
    return 0;
}

// count units behind 16-bit lengths from pos, each kept in set unless it is
// null; the position after them, or -1 when one runs past the message.
int CRtmpClient::store_param_array(const uint8_t *data, int len, int pos, int count, CLIENT_PARAM_SET *set)
{
    for (int i = 0; i < count; i++) {
        if (len - pos < 2) {
            return -1;
        }
        int n = static_cast<int>(be16(data + pos));
        if (n > len - pos - 2) {
            return -1;
        }
        if (set != nullptr) {
            store_param(set, data + pos + 2, n);
        }
        pos += 2 + n;
    }
    return pos;
}

int CRtmpClient::rtmp_h264_rx(uint8_t *data, int len, uint32_t ts)
{
    return video_message("CRtmpClient::rtmp_h264_rx", data, len, ts, false);
}

int CRtmpClient::rtmp_h265_rx(uint8_t *data, int len, uint32_t ts)
{
    return video_message("CRtmpClient::rtmp_h265_rx", data, len, ts, true);
}

int CRtmpClient::rtmp_audio_rx(uint8_t *data, int len, uint32_t ts)
{
    if (len < 1) {
        return 0;
    }
    int format = data[0] >> 4;
    if (format == 7 || format == 8) {
        audio_codec = format == 7 ? 1 : 2;
        if (!audio_announced) {
            samplerate = 8000;
            channels = (data[0] & 1) + 1;
            announce_audio();
        }
        if (len > 1) {
            deliver_audio(data + 1, len - 1, ts);
        }
        return 0;
    }
    if (format != 10) {
        return 0;
    }
    audio_codec = 4;
    if (len < 4) {
        return -1;
    }
    if (data[1] == 0) {
        uint32_t asc = be16(data + 2);
        int index = static_cast<int>((asc >> 7) & 0x0F);
        samplerate = aac_rate(index);
        // Configuration 0 leaves the count to a program element inside the
        // stream: the last known count stays.
        int config = static_cast<int>((asc >> 3) & 0x0F);
        if (config != 0) {
            channels = config;
        }
        sys_os_mutex_enter(cb.mutex);
        aac_config_len = len - 2 < static_cast<int>(sizeof(aac_config)) ? len - 2 : static_cast<int>(sizeof(aac_config));
        memcpy(aac_config, data + 2, static_cast<size_t>(aac_config_len));
        sys_os_mutex_leave(cb.mutex);
        announce_audio();
    } else if (data[1] == 1) {
        deliver_audio(data + 2, len - 2, ts);
    }
    return 0;
}

namespace {

// A bounded AMF0 reader for metadata. librtmp's decoder leaks what it
// decoded when a nested value fails, so peer bytes are walked here instead.
struct AmfCursor {
    const uint8_t *p;
    const uint8_t *end;
    bool take(size_t n, const uint8_t **at = nullptr)
    {
        if (static_cast<size_t>(end - p) < n) {
            return false;
        }
        if (at != nullptr) {
            *at = p;
        }
        p += n;
        return true;
    }
};

struct MetaFields {
    int video_codec, audio_codec, samplerate, channels;
};

bool amf_value(AmfCursor *c, int depth, MetaFields *out, std::string_view name);

// Properties up to the end marker (00 00 09); the fields of interest are
// read from the first level only.
bool amf_props(AmfCursor *c, int depth, MetaFields *out)
{
    for (;;) {
        const uint8_t *n;
        if (!c->take(2, &n)) {
            return false;
        }
        size_t len = be16(n);
        if (len == 0 && c->p < c->end && *c->p == 0x09) {
            c->p++;
            return true;
        }
        const uint8_t *name;
        if (!c->take(len, &name)) {
            return false;
        }
        if (!amf_value(c, depth + 1, depth == 0 ? out : nullptr,
                       std::string_view(reinterpret_cast<const char *>(name), len))) {
            return false;
        }
    }
}

bool amf_value(AmfCursor *c, int depth, MetaFields *out, std::string_view name)
{
    const uint8_t *t;
    if (depth > 16 || !c->take(1, &t)) {
        return false;
    }
    const uint8_t *v;
    auto is = [&](const char *want) {
        return name.size() == strlen(want) && strncasecmp(name.data(), want, name.size()) == 0;
    };
    switch (*t) {
    case 0: {  // number
        if (!c->take(8, &v)) {
            return false;
        }
        uint64_t bits = uint64_t(be32(v)) << 32 | be32(v + 4);
        double d;
        memcpy(&d, &bits, sizeof(d));
        if (out == nullptr) {
            return true;
        }
        if (is("videocodecid")) {
            out->video_codec = d == 7 ? 1 : d == 12 ? 4 : out->video_codec;
        } else if (is("audiocodecid")) {
            out->audio_codec = d == 7 ? 1 : d == 8 ? 2 : d == 10 ? 4 : out->audio_codec;
        } else if (is("audiosamplerate") && d >= 8000 && d <= 96000) {
            // Anything outside the rates audio codecs use keeps the last.
            out->samplerate = static_cast<int>(d);
        }
        return true;
    }
    case 1:  // boolean
        if (!c->take(1, &v)) {
            return false;
        }
        if (out != nullptr && name == "stereo") {
            out->channels = *v ? 2 : 1;
        }
        return true;
    case 2:  // string
        return c->take(2, &v) && c->take(be16(v));
    case 3:  // object
        return amf_props(c, depth, nullptr);
    case 5:  // null
    case 6:  // undefined
        return true;
    case 7:  // reference
        return c->take(2);
    case 8:  // ECMA array
        return c->take(4) && amf_props(c, depth, nullptr);
    case 10: {  // strict array
        if (!c->take(4, &v)) {
            return false;
        }
        for (uint32_t i = 0, n = be32(v); i < n; i++) {
            if (!amf_value(c, depth + 1, nullptr, {})) {
                return false;
            }
        }
        return true;
    }
    case 11:  // date
        return c->take(10);
    case 12:  // long string
    case 15:  // XML document
        return c->take(4, &v) && c->take(be32(v));
    default:
        return false;
    }
}

}  // namespace

int CRtmpClient::rtmp_metadata_rx(const uint8_t *data, int len)
{
    MetaFields f{video_codec, audio_codec, samplerate, channels};
    AmfCursor c{data, data + (len > 0 ? len : 0)};
    while (c.p < c.end) {
        uint8_t type = *c.p;
        bool ok;
        if (type == 3 || type == 8) {
            c.p++;
            ok = (type == 3 || c.take(4)) && amf_props(&c, 0, &f);
        } else {
            ok = amf_value(&c, 0, nullptr, {});
        }
        if (!ok) {
            log_print(VLOG_ERROR, "%s, error decoding invoke packet\r\n", "CRtmpClient::rtmp_metadata_rx");
            return 0;
        }
    }
    video_codec = f.video_codec;
    audio_codec = f.audio_codec;
    // Audio is announced by its own first message instead: G.711's carries
    // the channel count, AAC's sequence header the rate and the channel
    // count (relays such as nginx-rtmp drop "stereo" and the rate, and the
    // defaults would describe a mono stream as stereo). What that message
    // said stands.
    if (!audio_announced) {
        samplerate = f.samplerate;
        channels = f.channels;
    }
    if (video_codec != 0) {
        announce_video();
    }
    return 0;
}

int CRtmpClient::get_aac_config(uint8_t *buf, int size)
{
    sys_os_mutex_enter(cb.mutex);
    int n = aac_config_len <= size ? aac_config_len : 0;
    memcpy(buf, aac_config, static_cast<size_t>(n));
    sys_os_mutex_leave(cb.mutex);
    return n;
}
