/*
 * Builds the RTSP requests of a pull client from one RCUA record and sends them on whichever
 * transport the record holds: an HTTP tunnel's POST connection, a WebSocket, TLS or a plain TCP
 * socket. Each builder takes a pooled message, writes the first line, CSeq, an optional
 * Authorization line and the method's own headers, and frees the message again if authentication
 * cannot be added. After DESCRIBE, the SDP answer fills each track's payload types and attribute
 * lines, and the fmtp helpers read codec parameters back out of those lines. The UDP and multicast
 * helpers open receive sockets and return the descriptor or 0.
 */
#include "rtsp_rcua.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base64.h"
#include "http_cln.h"
#include "rtsp_msg.h"
#include "rtsp_request.h"
#include "rtsp_util.h"
#include "sys_buf.h"
#include "sys_log.h"

namespace {

// Requested size for both kernel buffers of each media socket; a refusal is only logged, and the
// socket is still used.
constexpr int k_sock_buf = 2 * 1024 * 1024;
constexpr int k_send_timeout_ms = 5000;

// Returns a pooled message marked as a request of method, or null when the pool is empty. The
// caller owns it and must release it with rtsp_free_msg, as the builders do on their failure
// paths.
RTSPMSG *new_request(const char *fn, int method)
{
    RTSPMSG *msg = rtsp_get_msg_buf();
    if (msg == nullptr) {
        log_print(VLOG_ERROR, "%s, rtsp_get_msg_buf return NULL!!!\r\n", fn);
        return nullptr;
    }
    msg->msg_type = RTSP_MSG_REQUEST;
    msg->msg_sub_type = (uint32_t)method;
    return msg;
}

// Shared builder for requests that target the session URL. session_required forces a Session
// header even while sid is still empty (PAUSE, GET_PARAMETER, TEARDOWN). OPTIONS passes false, so
// it carries one only once a session id is known.
RTSPMSG *build_simple(RCUA *p, const char *fn, int method, bool session_required)
{
    RTSPMSG *msg = new_request(fn, method);
    if (msg == nullptr) {
        return nullptr;
    }
    const char *name = rtsp_method_name(method);
    rtsp_add_tx_msg_fline(msg, name, "%s RTSP/1.0", p->url);
    rtsp_add_tx_msg_line(msg, "CSeq", "%u", p->cseq);
    if (!rcua_add_auth_line(p, msg, name, p->url)) {
        rtsp_free_msg(msg);
        return nullptr;
    }
    if (session_required || p->sid[0] != '\0') {
        rtsp_add_tx_msg_line(msg, "Session", "%s", p->sid);
    }
    rtsp_add_tx_msg_line(msg, "User-Agent", "%s", p->user_agent);
    return msg;
}

void set_buffers(int fd, const char *fn)
{
    int size = k_sock_buf;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
        log_print(VLOG_WARN, "%s, setsockopt SO_RCVBUF error!\r\n", fn);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
        log_print(VLOG_WARN, "%s, setsockopt SO_SNDBUF error!\r\n", fn);
    }
}

socklen_t addr_len(const sockaddr_storage *a)
{
    // Any family other than AF_INET6 is treated as IPv4 when the length is chosen.
    return a->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void set_port(sockaddr_storage *a, uint16_t port)
{
    if (a->ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 *>(a)->sin6_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in *>(a)->sin_port = htons(port);
    }
}

// Returns fd on success. On failure it closes fd and returns 0, so callers can pass the result
// straight through.
int bind_or_close(int fd, const sockaddr_storage *addr, uint16_t port, const char *fn)
{
    if (bind(fd, reinterpret_cast<const sockaddr *>(addr), addr_len(addr)) != 0) {
        log_print(VLOG_ERROR, "%s, Bind udp socket fail, port = %d, error = %s\r\n", fn, port, strerror(errno));
        close(fd);
        return 0;
    }
    return fd;
}

// Writes all of buf on a TLS connection within the send time-out.
bool tls_send_all(SSL *ssl, int fd, const char *buf, int len)
{
    // The whole write, including every retry and poll, shares one 5000 ms budget measured from
    // start.
    int off = 0;
    uint32_t start = sys_os_get_ms();
    while (off < len) {
        int n = SSL_write(ssl, buf + off, len - off);
        if (n > 0) {
            off += n;
            continue;
        }
        int err = SSL_get_error(ssl, n);
        uint32_t spent = sys_os_get_ms() - start;
        // Only WANT_READ and WANT_WRITE can be retried. Any other TLS error, or an exhausted
        // budget, fails the send even if part of buf has already gone out.
        if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) || spent >= (uint32_t)k_send_timeout_ms) {
            return false;
        }
        // Waits for the direction TLS asked for, for at most the remaining time. For example,
        // after 1200 ms spent the poll waits up to 3800 ms. The poll result is not checked; the
        // loop simply tries SSL_write again.
        pollfd pfd = {fd, (short)(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        poll(&pfd, 1, (int)(k_send_timeout_ms - spent));
    }
    return true;
}

// First rtpmap attribute of the track whose encoding begins with name.
int find_rtpmap(RCUA_TRACK *t, const char *name, int *pt_out)
{
    size_t nlen = strlen(name);
    // Only the first 8 attribute slots exist, matching attrs[8] in RCUA_TRACK.
    for (int i = 0; i < 8 && i < t->attr_count; i++) {
        const char *a = t->attrs[i];
        if (strncasecmp(a, "a=rtpmap:", 9) != 0) {
            continue;
        }
        const char *num = a + 9;
        const char *sp = strchr(num, ' ');
        // An rtpmap line with no encoding after the payload number ends the whole search with 0
        // instead of moving on to the next line.
        if (sp == nullptr || sp[1] == '\0') {
            return 0;
        }
        if (strncasecmp(sp + 1, name, nlen) != 0) {
            continue;
        }
        int pt = 0;
        for (const char *c = num; c < sp; c++) {
            // Checking pt > 127 before each multiply stops a long digit run from overflowing. A
            // non-digit anywhere in the number also fails the lookup.
            if (*c < '0' || *c > '9' || pt > 127) {
                return 0;
            }
            pt = pt * 10 + (*c - '0');
        }
        if (pt <= 0 || pt > 127) {
            return 0;
        }
        *pt_out = pt;
        return 1;
    }
    return 0;
}

// Returns 1 whenever a matching rtpmap exists. It stores the payload type even when out is null,
// and leaves out empty when the track has no fmtp line for that type.
int get_fmtp(RCUA_TRACK *t, const char *name, int *pt, char *out, int size)
{
    int found = 0;
    if (!find_rtpmap(t, name, &found)) {
        return 0;
    }
    if (pt != nullptr) {
        *pt = found;
    }
    if (out == nullptr || size <= 0) {
        return 1;
    }
    out[0] = '\0';
    char prefix[32];
    int plen = snprintf(prefix, sizeof(prefix), "a=fmtp:%d", found);
    for (int i = 0; i < 8 && i < t->attr_count; i++) {
        // The character after the prefix must be a blank or the end, so "a=fmtp:9" does not match
        // a line for payload 96. The text after that one blank is copied, cut to size if it is
        // longer.
        if (strncmp(t->attrs[i], prefix, (size_t)plen) == 0 &&
            (t->attrs[i][plen] == ' ' || t->attrs[i][plen] == '\0')) {
            const char *v = t->attrs[i] + plen;
            if (*v == ' ') {
                v++;
            }
            snprintf(out, (size_t)size, "%s", v);
            break;
        }
    }
    return 1;
}

}  // namespace

void rcua_init(RCUA *p)
{
    // The mutex handle survives the memset, so a reset record still uses the same lock for its
    // sends.
    SYS_MUTEX keep = p->send_mutex;
    memset(p, 0, sizeof(*p));
    p->send_mutex = keep;
    p->port = 554;
    p->flags = RCUA_F_INTERLEAVED;
    p->session_timeout = 60;
    snprintf(p->user_agent, sizeof(p->user_agent), "%s", "quorbeline rtsp client");
    p->sample_rate = 8000;
    p->channels = 1;
}

int rcua_setup_uri(RCUA *p, int track, char *out, int size)
{
    // track is not range-checked here; rcua_build_setup checks it before calling.
    const char *control = p->tracks[track].control;
    int n;
    if (strncasecmp(control, "rtsp://", 7) == 0 || strncasecmp(control, "rtsps://", 8) == 0) {
        n = snprintf(out, (size_t)size, "%s", control);
    } else {
        size_t ulen = strlen(p->url);
        bool slash = ulen > 0 && p->url[ulen - 1] == '/';
        n = snprintf(out, (size_t)size, slash ? "%s%s" : "%s/%s", p->url, control);
    }
    // A negative n or n >= size means the URI was cut or not written, so the SETUP is not built.
    return (n > 0 && n < size) ? 1 : 0;
}

int rcua_add_auth_line(RCUA *p, RTSPMSG *msg, const char *method, const char *uri)
{
    if (!(p->flags & RCUA_F_AUTH)) {
        return 1;
    }
    // The Digest uri is the request's own URI, so every request verifies.
    snprintf(p->auth.uri, sizeof(p->auth.uri), "%s", uri);
    char line[600];
    int mode = (p->flags & RCUA_F_AUTH_DIGEST) ? HTTP_AUTH_DIGEST : HTTP_AUTH_BASIC;
    int n = http_build_auth_line(mode, &p->auth, method, line, sizeof(line));
    // The helper must produce "Authorization: " (15 characters), a value and a trailing CR LF (2
    // characters). A line of 17 bytes or fewer has no value and is refused.
    if (n <= 17 || strncmp(line, "Authorization: ", 15) != 0) {
        return 0;
    }
    line[n - 2] = '\0';  // the CR LF
    // Only the value after the 15-character name is added, because the header name is passed
    // separately.
    rtsp_add_tx_msg_line(msg, "Authorization", "%s", line + 15);
    // Clears the credential text from the stack buffer before returning.
    memset(line, 0, sizeof(line));
    return 1;
}

RTSPMSG *rcua_build_options(RCUA *p)
{
    return build_simple(p, "rcua_build_options", RTSP_METHOD_OPTIONS, false);
}

RTSPMSG *rcua_build_describe(RCUA *p)
{
    RTSPMSG *msg = new_request("rcua_build_describe", RTSP_METHOD_DESCRIBE);
    if (msg == nullptr) {
        return nullptr;
    }
    // DESCRIBE never carries a Session header; it goes out before any session exists.
    rtsp_add_tx_msg_fline(msg, "DESCRIBE", "%s RTSP/1.0", p->url);
    rtsp_add_tx_msg_line(msg, "CSeq", "%u", p->cseq);
    if (!rcua_add_auth_line(p, msg, "DESCRIBE", p->url)) {
        rtsp_free_msg(msg);
        return nullptr;
    }
    rtsp_add_tx_msg_line(msg, "Accept", "%s", "application/sdp");
    rtsp_add_tx_msg_line(msg, "User-Agent", "%s", p->user_agent);
    return msg;
}

RTSPMSG *rcua_build_setup(RCUA *p, int track)
{
    char uri[400];
    // The index is checked before the URI is built, because rcua_setup_uri indexes tracks without
    // checking.
    if (track < 0 || track >= RCUA_TRACKS || !rcua_setup_uri(p, track, uri, sizeof(uri))) {
        return nullptr;
    }
    RTSPMSG *msg = new_request("rcua_build_setup", RTSP_METHOD_SETUP);
    if (msg == nullptr) {
        return nullptr;
    }
    RCUA_TRACK &t = p->tracks[track];
    rtsp_add_tx_msg_fline(msg, "SETUP", "%s RTSP/1.0", uri);
    rtsp_add_tx_msg_line(msg, "CSeq", "%u", p->cseq);
    // The first SETUP has no session id yet. Later SETUPs join the session the server returned.
    if (p->sid[0] != '\0') {
        rtsp_add_tx_msg_line(msg, "Session", "%s", p->sid);
    }
    if (!rcua_add_auth_line(p, msg, "SETUP", uri)) {
        rtsp_free_msg(msg);
        return nullptr;
    }
    // Interleaving wins over multicast, and multicast wins over unicast UDP. Each form names a
    // pair of numbers for RTP and RTCP, for example channel 2 gives "interleaved=2-3".
    if (p->flags & RCUA_F_INTERLEAVED) {
        rtsp_add_tx_msg_line(msg, "Transport", "RTP/AVP/TCP;unicast;interleaved=%u-%u", t.channel, t.channel + 1);
    } else if (p->flags & RCUA_F_MULTICAST) {
        rtsp_add_tx_msg_line(msg, "Transport", "RTP/AVP;multicast;port=%u-%u", t.remote_port, t.remote_port + 1);
    } else {
        rtsp_add_tx_msg_line(msg, "Transport", "RTP/AVP;unicast;client_port=%u-%u", t.client_port,
                             t.client_port + 1);
    }
    rtsp_add_tx_msg_line(msg, "User-Agent", "%s", p->user_agent);
    return msg;
}

RTSPMSG *rcua_build_play(RCUA *p)
{
    RTSPMSG *msg = new_request("rcua_build_play", RTSP_METHOD_PLAY);
    if (msg == nullptr) {
        return nullptr;
    }
    rtsp_add_tx_msg_fline(msg, "PLAY", "%s RTSP/1.0", p->url);
    rtsp_add_tx_msg_line(msg, "CSeq", "%u", p->cseq);
    if (!rcua_add_auth_line(p, msg, "PLAY", p->url)) {
        rtsp_free_msg(msg);
        return nullptr;
    }
    rtsp_add_tx_msg_line(msg, "Session", "%s", p->sid);
    rtsp_add_tx_msg_line(msg, "User-Agent", "%s", p->user_agent);
    // play_start is in milliseconds, so 1500 becomes "npt=1.500-".
    rtsp_add_tx_msg_line(msg, "Range", "npt=%0.3f-", p->play_start / 1000.0);
    return msg;
}

RTSPMSG *rcua_build_pause(RCUA *p)
{
    return build_simple(p, "rcua_build_pause", RTSP_METHOD_PAUSE, true);
}

RTSPMSG *rcua_build_get_parameter(RCUA *p)
{
    return build_simple(p, "rcua_build_get_parameter", RTSP_METHOD_GET_PARAMETER, true);
}

RTSPMSG *rcua_build_teardown(RCUA *p)
{
    return build_simple(p, "rcua_build_teardown", RTSP_METHOD_TEARDOWN, true);
}

int rcua_ws_send(RCUA *p, int opcode, const uint8_t *payload, int len)
{
    if (p->ws == nullptr || len < 0) {
        return 0;
    }
    // The buffer reserves WS_MAX_HEADER bytes in front of the payload. The encoder writes the
    // header into that space, so body - head is where the frame starts and no second copy is
    // needed.
    std::vector<uint8_t> frame((size_t)len + WS_MAX_HEADER);
    uint8_t *body = frame.data() + WS_MAX_HEADER;
    if (len > 0) {
        memcpy(body, payload, (size_t)len);
    }
    int head = ws_encode_data(body, (uint32_t)len, opcode, 1);
    if (head < 0) {
        return 0;
    }
    // The frame goes out in one call under send_mutex, so it cannot interleave with another
    // thread's send. Anything other than a full write returns 0.
    int total = head + len;
    sys_os_mutex_enter(p->send_mutex);
    int n = http_cln_tx(p->ws, reinterpret_cast<const char *>(body - head), total);
    sys_os_mutex_leave(p->send_mutex);
    if (n != total) {
        log_print(VLOG_ERROR, "%s, message send failed. slen=%d\r\n", "CRtspClient::rtsp_ws_send_msg", n);
        return 0;
    }
    return 1;
}

namespace {

// A request on the tunnel's POST connection: one base64 text without line
// breaks. len bytes sent, or 0.
int tunnel_send(RCUA *p, const char *buf, int len)
{
    // Sized for the base64 form of a full receive buffer: 2048 * 4 / 3 + 8 = 2738 bytes, and a
    // 2047-byte request encodes to 2732.
    char b64[RCUA_RX_BUF * 4 / 3 + 8];
    unsigned n = base64_encode(reinterpret_cast<const unsigned char *>(buf), (unsigned)len, b64, sizeof(b64));
    int sent = 0;
    if (n > 0) {
        sys_os_mutex_enter(p->send_mutex);
        // Returns the plaintext length on success, because the caller compares the result with the
        // length of the serialised message, not the encoded one.
        sent = http_cln_tx(p->http_post, b64, (int)n) == (int)n ? len : 0;
        sys_os_mutex_leave(p->send_mutex);
    }
    memset(b64, 0, sizeof(b64));
    return sent;
}

}  // namespace

int rcua_send_rtsp_msg(RCUA *p, RTSPMSG *msg)
{
    // Needs at least one transport: a socket above 0, a tunnel POST connection or a WebSocket.
    if (msg == nullptr || (p->fd <= 0 && p->http_post == nullptr && p->ws == nullptr)) {
        return 0;
    }
    char buf[RCUA_RX_BUF];
    // A message that does not fit fails whole; it never goes out cut.
    int len = rtsp_msg_serialize(msg, buf, sizeof(buf) - 1, 0);
    if (len <= 0) {
        log_print(VLOG_ERROR, "%s, message does not fit, not sent\r\n", "rcua_send_rtsp_msg");
        return 0;
    }
    buf[len] = '\0';
    if (log_get_level() <= VLOG_DEBUG) {
        char masked[RCUA_RX_BUF + 1];
        // The debug copy goes through rtsp_mask_secrets first, so the logged text is not the raw
        // buffer.
        log_print(VLOG_DEBUG, "TX >> %s\r\n", rtsp_mask_secrets(buf, masked, sizeof(masked)));
    }
    int sent = 0;
    // The tunnel comes first, then the WebSocket, then the socket itself. A record with both
    // http_post and fd set sends only through the tunnel.
    if (p->http_post != nullptr) {
        sent = tunnel_send(p, buf, len);
    } else if (p->ws != nullptr) {
        sent = rcua_ws_send(p, WS_OP_BINARY, reinterpret_cast<const uint8_t *>(buf), len) ? len : 0;
    } else {
        sys_os_mutex_enter(p->send_mutex);
        if (p->ssl != nullptr) {
            sent = tls_send_all(p->ssl, p->fd, buf, len) ? len : 0;
        } else {
            // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. There is a
            // single send call, so a partial write fails the check below.
            ssize_t n = send(p->fd, buf, (size_t)len, MSG_NOSIGNAL);
            sent = n > 0 ? (int)n : 0;
        }
        sys_os_mutex_leave(p->send_mutex);
    }
    // Clears the serialised request, which may hold credentials, before returning.
    memset(buf, 0, sizeof(buf));
    if (sent != len) {
        log_print(VLOG_ERROR, "%s, slen=%d, offset=%d, send message failed!!!\r\n", "rcua_send_rtsp_msg", sent, len);
        return 0;
    }
    return 1;
}

int rcua_get_media_info(RCUA *p, RTSPMSG *msg)
{
    static const char *const k_media[3] = {"video", "audio", "application"};
    if (!rtsp_msg_with_sdp(msg)) {
        return 0;
    }
    // Tracks 0 to 2 map to the SDP media "video", "audio" and "application". The back-channel
    // track is not filled here.
    for (int i = 0; i < 3; i++) {
        RCUA_TRACK &t = p->tracks[i];
        int n = 0;
        if (rtsp_get_remote_cap(msg, k_media[i], &t.remote_port, t.pts, &n, nullptr)) {
            // pt_count is capped at the 8 slots of pts. When the media is absent, the previous
            // count is left as it was.
            t.pt_count = n > 8 ? 8 : n;
        }
        rtsp_get_remote_media_attrs(msg, k_media[i], t.attrs, 8, &t.attr_count, nullptr);
    }
    return 1;
}

int rcua_get_video_fmtp(RCUA *p, const char *name, int *pt, char *out, int size)
{
    return get_fmtp(&p->tracks[RCUA_TRACK_VIDEO], name, pt, out, size);
}

int rcua_get_audio_fmtp(RCUA *p, const char *name, int *pt, char *out, int size)
{
    return get_fmtp(&p->tracks[RCUA_TRACK_AUDIO], name, pt, out, size);
}

int rcua_get_h264_fmtp(RCUA *p, int *pt, char *out, int size)
{
    return rcua_get_video_fmtp(p, "H264/90000", pt, out, size);
}

int rcua_get_h265_fmtp(RCUA *p, int *pt, char *out, int size)
{
    return rcua_get_video_fmtp(p, "H265/90000", pt, out, size);
}

int rcua_get_mp4v_fmtp(RCUA *p, int *pt, char *out, int size)
{
    return rcua_get_video_fmtp(p, "MP4V-ES/90000", pt, out, size);
}

int rcua_get_aac_fmtp(RCUA *p, int *pt, char *out, int size)
{
    return rcua_get_audio_fmtp(p, "MPEG4-GENERIC", pt, out, size);
}

int rcua_fmtp_param(const char *fmtp, const char *name, char *out, int size)
{
    size_t nlen = strlen(name);
    const char *s = fmtp;
    // The name must start a parameter, not end another one ("config=" is
    // not inside "xconfig=").
    while ((s = strstr(s, name)) != nullptr) {
        if (s == fmtp || s[-1] == ';' || s[-1] == ' ') {
            break;
        }
        s += nlen;
    }
    if (s == nullptr) {
        return 0;
    }
    s += nlen;
    // The value ends at ';', blank, CR or LF. A value of size bytes or more is refused rather than
    // cut, which keeps room for the terminator.
    size_t vlen = strcspn(s, "; \r\n");
    if ((int)vlen >= size) {
        return 0;
    }
    memcpy(out, s, vlen);
    out[vlen] = '\0';
    return 1;
}

int rcua_get_h264_sprop(RCUA *p, int *pt, char *out, int size)
{
    // fmtp text longer than 1023 bytes is cut by get_fmtp, so a parameter beyond that point is not
    // found.
    char fmtp[1024];
    if (!rcua_get_h264_fmtp(p, pt, fmtp, sizeof(fmtp))) {
        return 0;
    }
    return rcua_fmtp_param(fmtp, "sprop-parameter-sets=", out, size);
}

int rcua_get_h265_sprop(RCUA *p, int *pt, int *donl, char *vps, int vps_size, char *sps, int sps_size, char *pps,
                        int pps_size)
{
    char fmtp[1024];
    if (!rcua_get_h265_fmtp(p, pt, fmtp, sizeof(fmtp))) {
        return 0;
    }
    char value[32];
    *donl = 0;
    // The parameter is optional. If it is present, its value must be readable, and donl becomes 1
    // only for a value above 0.
    if (strstr(fmtp, "sprop-depack-buf-nalus=") != nullptr) {
        if (!rcua_fmtp_param(fmtp, "sprop-depack-buf-nalus=", value, sizeof(value)) || value[0] == '\0') {
            return 0;
        }
        *donl = atoi(value) > 0 ? 1 : 0;
    }
    struct {
        const char *name;
        char *out;
        int size;
    } sets[3] = {{"sprop-vps=", vps, vps_size}, {"sprop-sps=", sps, sps_size}, {"sprop-pps=", pps, pps_size}};
    for (auto &s : sets) {
        // Every output is emptied first, so a set the SDP does not list stays empty while the call
        // still succeeds. A listed set that does not fit fails the call. Each buffer must be
        // writable with a size of at least 1.
        s.out[0] = '\0';
        if (strstr(fmtp, s.name) != nullptr && !rcua_fmtp_param(fmtp, s.name, s.out, s.size)) {
            return 0;
        }
    }
    return 1;
}

int rcua_get_mp4v_config(RCUA *p, int *pt, char *out, int size)
{
    char fmtp[1024];
    if (!rcua_get_mp4v_fmtp(p, pt, fmtp, sizeof(fmtp))) {
        return 0;
    }
    return rcua_fmtp_param(fmtp, "config=", out, size);
}

int rcua_get_aac_config(RCUA *p, int *pt, int *sizelength, int *indexlength, int *indexdeltalength, char *config,
                        int size)
{
    char fmtp[1024];
    if (!rcua_get_aac_fmtp(p, pt, fmtp, sizeof(fmtp))) {
        return 0;
    }
    config[0] = '\0';
    // config is optional and stays empty when missing or too long.
    rcua_fmtp_param(fmtp, "config=", config, size);
    struct {
        const char *name;
        int *out;
    } lengths[3] = {{"sizelength=", sizelength}, {"indexlength=", indexlength}, {"indexdeltalength=", indexdeltalength}};
    for (auto &l : lengths) {
        char v[16];
        // Each length output is written only when its parameter is present and non-empty, so the
        // caller's defaults survive otherwise.
        if (rcua_fmtp_param(fmtp, l.name, v, sizeof(v)) && v[0] != '\0') {
            *l.out = atoi(v);
        }
    }
    return 1;
}

int rcua_init_udp_connection(const sockaddr_storage *local, uint16_t port)
{
    int fd = socket(local->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_print(VLOG_ERROR, "%s, socket SOCK_DGRAM error!\n", "rcua_init_udp_connection");
        return 0;
    }
    set_buffers(fd, "rcua_init_udp_connection");
    // Binds to the address of the RTSP connection's local end, with only the port replaced.
    sockaddr_storage addr = *local;
    set_port(&addr, port);
    return bind_or_close(fd, &addr, port, "rcua_init_udp_connection");
}

int rcua_init_mc_connection(const sockaddr_storage *local, uint16_t port, const char *group)
{
    const char *fn = "rcua_init_mc_connection";
    sockaddr_storage g{};
    // The group text is tried as IPv4 first and then IPv6. The socket's family follows the group,
    // not local.
    if (inet_pton(AF_INET, group, &reinterpret_cast<sockaddr_in *>(&g)->sin_addr) == 1) {
        g.ss_family = AF_INET;
    } else if (inet_pton(AF_INET6, group, &reinterpret_cast<sockaddr_in6 *>(&g)->sin6_addr) == 1) {
        g.ss_family = AF_INET6;
    } else {
        log_print(VLOG_ERROR, "%s, invalid multicase address %s!\n", fn, group);
        return 0;
    }
    int fd = socket(g.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_print(VLOG_ERROR, "%s, socket SOCK_DGRAM error!\n", fn);
        return 0;
    }
    int one = 1;
    // SO_REUSEADDR lets several sockets bind the same group and port.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        log_print(VLOG_WARN, "%s, setsockopt SO_REUSEADDR error!\r\n", fn);
    }
    set_buffers(fd, fn);
    int ok;
    if (g.ss_family == AF_INET) {
        int zero = 0;
        // On Linux, IP_MULTICAST_ALL set to 0 limits the socket to groups it joined itself. The
        // result is not checked.
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof(zero));
        ip_mreq mreq{};
        mreq.imr_multiaddr = reinterpret_cast<sockaddr_in *>(&g)->sin_addr;
        // The interface of the RTSP connection: "any" fails on hosts
        // without a default route.
        if (local->ss_family == AF_INET) {
            mreq.imr_interface = reinterpret_cast<const sockaddr_in *>(local)->sin_addr;
        }
        ok = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq));
        if (ok != 0) {
            log_print(VLOG_ERROR, "%s, setsockopt IP_ADD_MEMBERSHIP error!%s\r\n", fn, strerror(errno));
        }
    } else {
        ipv6_mreq mreq{};
        mreq.ipv6mr_multiaddr = reinterpret_cast<sockaddr_in6 *>(&g)->sin6_addr;
        if (local->ss_family == AF_INET6) {
            // For IPv6 the interface is given by index, taken from the local address's scope id.
            // It stays 0 otherwise.
            mreq.ipv6mr_interface = reinterpret_cast<const sockaddr_in6 *>(local)->sin6_scope_id;
        }
        ok = setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof(mreq));
        if (ok != 0) {
            log_print(VLOG_ERROR, "%s, setsockopt IPV6_JOIN_GROUP error!%s\r\n", fn, strerror(errno));
        }
    }
    if (ok != 0) {
        close(fd);
        return 0;
    }
    // Bound to the group itself, so another group on the same port never
    // reaches this socket.
    set_port(&g, port);
    return bind_or_close(fd, &g, port, fn);
}
