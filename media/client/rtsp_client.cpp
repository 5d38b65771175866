/*
 * Runs one RTSP client session: it parses a URL, connects over plain TCP, TLS or an HTTP or
 * WebSocket carrier, drives the OPTIONS, DESCRIBE, SETUP and PLAY exchange, and receives both
 * responses and media. rtsp_start_url and rtsp_start start a receive thread that connects, sends
 * OPTIONS and then loops reading bytes. Each complete response goes to handle_answer under
 * exchange_mutex, which advances rcua.state and sends the next request. Interleaved packets go to
 * rtsp_interleaved_rx, and UDP media uses a second thread started after the last SETUP. cb_mutex
 * guards the callbacks, and rtsp_close clears them, wakes and joins both threads, then frees
 * sockets and key material.
 */
#include "rtsp_client.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base64.h"
#include "http_auth.h"
#include "media_codec.h"
#include "rtsp_msg.h"
#include "rtsp_request.h"
#include "rtsp_util.h"
#include "sys_buf.h"
#include "sys_bytes.h"
#include "sys_log.h"
#include "sys_text.h"

namespace {

// Thread entry for the connection and receive loop; arg is the client passed by rtsp_start.
void *tcp_entry(void *arg)
{
    static_cast<CRtspClient *>(arg)->tcp_rx_thread();
    return nullptr;
}

// Thread entry for UDP media reception, started by setup_next once every track is set up without
// interleaving.
void *udp_entry(void *arg)
{
    static_cast<CRtspClient *>(arg)->udp_rx_thread();
    return nullptr;
}

void copy_text(char *dst, size_t size, const char *src)
{
    // A null source gives an empty string, and the result is always terminated and cut to size.
    snprintf(dst, size, "%s", src != nullptr ? src : "");
}

int load_fd(const int *fd)
{
    // Reads the shared socket number atomically, because rtsp_close reads it on another thread
    // while the receive thread may be storing it.
    return __atomic_load_n(fd, __ATOMIC_SEQ_CST);
}

int bounded_int(const char *text, int lo, int hi, int fallback)
{
    // Only text that begins with a digit is parsed, so a sign, a space or an empty value gives the
    // fallback.
    if (text == nullptr || *text < '0' || *text > '9') {
        return fallback;
    }
    // strtol stops at the first non-digit, so "44100/2" yields 44100 and the rest is ignored.
    long v = strtol(text, nullptr, 10);
    return (v < lo || v > hi) ? fallback : (int)v;
}

// Codec of the video track from its first payload type and rtpmap.
int video_codec_of(RCUA_TRACK &t)
{
    // Static payload type 26 selects JPEG before any rtpmap is read; an rtpmap with an unknown
    // name leaves this value in place.
    int codec = 0;
    if (t.pt_count > 0 && t.pts[0] == 26) {
        codec = VIDEO_CODEC_JPEG;
    }
    static const struct {
        const char *name;
        int codec;
    } k_map[] = {{"H264/90000", VIDEO_CODEC_H264},
                 {"JPEG/90000", VIDEO_CODEC_JPEG},
                 {"MP4V-ES/90000", VIDEO_CODEC_MP4},
                 {"H265/90000", VIDEO_CODEC_H265}};
    // Only the first a=rtpmap line is examined, because the loop breaks after it whether or not a
    // name matched.
    for (int i = 0; i < t.attr_count; i++) {
        if (strncasecmp(t.attrs[i], "a=rtpmap:", 9) != 0) {
            continue;
        }
        const char *sp = strchr(t.attrs[i] + 9, ' ');
        if (sp != nullptr) {
            for (const auto &m : k_map) {
                // The encoding must match an entry exactly apart from case, clock rate included;
                // for example "a=rtpmap:96 H264/90000" gives H.264, while "H264/45000" matches
                // nothing.
                if (strcasecmp(sp + 1, m.name) == 0) {
                    codec = m.codec;
                }
            }
        }
        break;
    }
    return codec;
}

void audio_codec_of(RCUA *p)
{
    RCUA_TRACK &t = p->tracks[RCUA_TRACK_AUDIO];
    // The first static payload type gives a default codec (0, 8 or 9), and a later rtpmap match
    // overrides it.
    if (t.pt_count > 0) {
        switch (t.pts[0]) {
        case 0:
            p->audio_codec = AUDIO_CODEC_G711U;
            break;
        case 8:
            p->audio_codec = AUDIO_CODEC_G711A;
            break;
        case 9:
            p->audio_codec = AUDIO_CODEC_G722;
            break;
        default:
            break;
        }
    }
    for (int i = 0; i < t.attr_count; i++) {
        if (strncasecmp(t.attrs[i], "a=rtpmap:", 9) != 0) {
            continue;
        }
        const char *sp = strchr(t.attrs[i] + 9, ' ');
        // An rtpmap with no encoding after the space ends the search and keeps the payload-type
        // default.
        if (sp == nullptr || sp[1] == '\0') {
            break;
        }
        char enc[128];
        copy_text(enc, sizeof(enc), sp + 1);
        // The encoding is upper-cased so the substring tests below ignore case; the table is
        // searched in order and the first hit wins, so "G726" is tested before the other names.
        str_to_upper(enc);
        static const struct {
            const char *name;
            int codec;
        } k_map[] = {{"G726", AUDIO_CODEC_G726}, {"G722", AUDIO_CODEC_G722},         {"PCMU", AUDIO_CODEC_G711U},
                     {"PCMA", AUDIO_CODEC_G711A}, {"MPEG4-GENERIC", AUDIO_CODEC_AAC}, {"OPUS", AUDIO_CODEC_OPUS}};
        for (const auto &m : k_map) {
            if (strstr(enc, m.name) != nullptr) {
                p->audio_codec = m.codec;
                break;
            }
        }
        if (p->audio_codec == AUDIO_CODEC_G726) {
            const char *g = strstr(enc, "G726-");
            // The bit rate after "G726-" is turned into bits per sample: "G726-32/8000" gives 32/8
            // = 4. A missing or out-of-range value (outside 2..5) falls back to 2.
            int bits = g != nullptr ? atoi(g + 5) / 8 : 0;
            p->g726_bits = (bits >= 2 && bits <= 5) ? bits : 2;
        }
        // Peer numbers are bounded before anything is sized by them.
        const char *slash = strchr(enc, '/');
        if (slash != nullptr) {
            // The clock rate follows the first slash and the channel count follows a second one;
            // for example "MPEG4-GENERIC/44100/2" gives 44100 Hz and 2 channels, and with no
            // second slash the channel count is 1.
            p->sample_rate = bounded_int(slash + 1, 1, 192000, 8000);
            const char *second = strchr(slash + 1, '/');
            p->channels = second != nullptr ? bounded_int(second + 1, 1, 8, 1) : 1;
        }
        break;
    }
    // G.722 and Opus override whatever rtpmap gave: G.722 becomes 16000 Hz mono, and Opus gets
    // 48000 Hz while keeping the parsed channel count.
    if (p->audio_codec == AUDIO_CODEC_G722) {
        p->sample_rate = 16000;
        p->channels = 1;
    } else if (p->audio_codec == AUDIO_CODEC_OPUS) {
        p->sample_rate = 48000;
    }
}

void read_crypto(RCUA_TRACK &t)
{
    // Only the first a=crypto line is used. Its form is a tag, then the suite name, then "inline:"
    // followed by the base64 key, which may be followed by '|' or ';' parameters.
    for (int i = 0; i < t.attr_count; i++) {
        if (strncasecmp(t.attrs[i], "a=crypto:", 9) != 0) {
            continue;
        }
        const char *s = strchr(t.attrs[i] + 9, ' ');  // after the tag
        if (s == nullptr) {
            return;
        }
        while (*s == ' ') {
            s++;
        }
        size_t slen = strcspn(s, " ");
        // A suite name that would not fit crypto_suite with its terminator drops the whole
        // attribute, so no SRTP flag is set.
        if (slen == 0 || slen >= sizeof(t.crypto_suite)) {
            return;
        }
        memcpy(t.crypto_suite, s, slen);
        t.crypto_suite[slen] = '\0';
        const char *k = strstr(s + slen, "inline:");
        if (k == nullptr) {
            return;
        }
        k += 7;
        // The key ends at the first parameter separator or whitespace, and only that span is
        // decoded into srtp_key.
        size_t klen = strcspn(k, "|; \r\n");
        int n = base64_decode(k, (unsigned)klen, t.srtp_key, sizeof(t.srtp_key));
        if (n <= 0) {
            return;
        }
        // RCUA_TF_SRTP is set only after a successful decode, and setup_res then calls
        // rtsp_srtp_setup for that track.
        t.srtp_key_len = n;
        t.tflags |= RCUA_TF_SRTP;
        return;
    }
}

}  // namespace

void rtsp_client_read_sdp(RCUA *p, RTSPMSG *msg, int *jpeg_width, int *jpeg_height)
{
    // The index into k_media is also the index into tracks, so the control URLs are stored in that
    // order.
    static const char *const k_media[3] = {"video", "audio", "application"};
    for (int i = 0; i < 3; i++) {
        rtsp_get_remote_media_control(msg, k_media[i], p->tracks[i].control, sizeof(p->tracks[i].control), nullptr);
    }
    // If the media info cannot be read, the codecs, dimensions and crypto settings all stay as
    // they were.
    if (!rcua_get_media_info(p, msg)) {
        return;
    }
    RCUA_TRACK &v = p->tracks[RCUA_TRACK_VIDEO];
    // A video track without a control URL is treated as absent and gets codec 0.
    p->video_codec = v.control[0] != '\0' ? video_codec_of(v) : 0;
    if (p->tracks[RCUA_TRACK_AUDIO].control[0] != '\0') {
        audio_codec_of(p);
    }
    if (p->video_codec == VIDEO_CODEC_JPEG) {
        for (int i = 0; i < v.attr_count; i++) {
            int w = 0;
            int h = 0;
            // Only the first a=x-dimensions line is used, and the width and height are stored only
            // when each lies in 1..65535; a value out of that range leaves the caller's numbers
            // unchanged.
            if (strncasecmp(v.attrs[i], "a=x-dimensions:", 15) == 0 && sscanf(v.attrs[i] + 15, "%d,%d", &w, &h) == 2) {
                if (w >= 1 && w <= 65535 && h >= 1 && h <= 65535) {
                    *jpeg_width = w;
                    *jpeg_height = h;
                }
                break;
            }
        }
    }
    // Every track is scanned for crypto, including tracks with no control URL.
    for (RCUA_TRACK &t : p->tracks) {
        read_crypto(t);
    }
}

CRtspClient::CRtspClient()
{
    // rcua is zeroed before its mutex is created, and init_members then gives it defaults; running
    // starts at 1 so that a later start can go ahead.
    memset(&rcua, 0, sizeof(rcua));
    rcua.send_mutex = sys_os_create_mutex();
    cb_mutex = sys_os_create_mutex();
    exchange_mutex = sys_os_create_mutex();
    init_members();
    running = 1;
}

CRtspClient::~CRtspClient()
{
    // rtsp_close joins the threads and uses cb_mutex, exchange_mutex and send_mutex, so it must
    // run before the mutexes are destroyed.
    rtsp_close();
    sys_os_destroy_mutex(cb_mutex);
    sys_os_destroy_mutex(exchange_mutex);
    sys_os_destroy_mutex(rcua.send_mutex);
}

void CRtspClient::init_members()
{
    // Called by the constructor and at the end of rtsp_close, so a closed client can be started
    // again with fresh session state.
    rcua_init(&rcua);
    jpeg_width = 0;
    jpeg_height = 0;
    video_kind = 0;
    udp_multicast = false;
}

void CRtspClient::set_notify_cb(client_event_cb cb, void *u)
{
    // Callbacks are swapped under cb_mutex, the same lock notify holds while it calls them, so a
    // callback is never replaced halfway through a call.
    sys_os_mutex_enter(cb_mutex);
    notify_cb = cb;
    user = u;
    sys_os_mutex_leave(cb_mutex);
}

// Defines one setter per media or RTCP callback, each storing the pointer under cb_mutex like
// set_notify_cb.
#define RTSP_CLIENT_SETTER(fn, member, type) \
    void CRtspClient::fn(type cb)            \
    {                                        \
        sys_os_mutex_enter(cb_mutex);        \
        member = cb;                         \
        sys_os_mutex_leave(cb_mutex);        \
    }
RTSP_CLIENT_SETTER(set_video_cb, video_cb, rtsp_client_frame_cb)
RTSP_CLIENT_SETTER(set_audio_cb, audio_cb, rtsp_client_frame_cb)
RTSP_CLIENT_SETTER(set_metadata_cb, metadata_cb, rtsp_client_frame_cb)
RTSP_CLIENT_SETTER(set_rtcp_cb, rtcp_cb, rtsp_client_rtcp_cb)

void CRtspClient::set_rtp_over_udp(int on)
{
    // Turning UDP on clears interleaving and turning it off sets it. rtsp_start_url sets
    // interleaving again for rtsps, whatever was chosen here.
    if (on) {
        rcua.flags &= ~RCUA_F_INTERLEAVED;
    } else {
        rcua.flags |= RCUA_F_INTERLEAVED;
    }
}

void CRtspClient::set_multicast(int on)
{
    // Multicast needs UDP, so asking for it also clears interleaving; it is only used if the
    // DESCRIBE answer shows a broadcast SDP.
    if (on) {
        rcua.flags &= ~RCUA_F_INTERLEAVED;
        rcua.flags |= RCUA_F_MC_REQUESTED;
    } else {
        rcua.flags &= ~RCUA_F_MC_REQUESTED;
    }
}

void CRtspClient::set_connect_timeout(int seconds)
{
    // Zero or a negative value selects 5 seconds. The value bounds both the TCP connect and the
    // TLS handshake.
    connect_timeout = seconds > 0 ? seconds : 5;
}

void CRtspClient::set_idle_rounds(int rounds)
{
    // Each round is one receive attempt whose poll waits up to one second, so the default of 10
    // reports a data outage after about ten seconds without bytes.
    idle_rounds = rounds > 0 ? rounds : 10;
}

void CRtspClient::notify(int event)
{
    // The callback runs while cb_mutex is held, so any setter called from another thread waits
    // until it returns.
    sys_os_mutex_enter(cb_mutex);
    if (notify_cb != nullptr) {
        notify_cb(event, user);
    }
    sys_os_mutex_leave(cb_mutex);
}

void CRtspClient::auth_refused(const char *fn)
{
    // The upstream by host, port and path up to its query (a query may hold
    // a token).
    char where[360];
    // The path is cut at '?' and a missing leading slash is added; for example host cam, port 554
    // and path "live?x=1" are logged as "cam:554/live".
    snprintf(where, sizeof(where), "%s:%d%s%.*s", rcua.host, rcua.port, rcua.path[0] == '/' ? "" : "/",
             (int)strcspn(rcua.path, "?"), rcua.path);
    // The log tells apart a server asking for credentials when none are set from one refusing the
    // credentials given.
    if (rcua.auth.username[0] == '\0') {
        log_print(VLOG_ERROR, "%s, %s asks for a user name and password, and none is configured\r\n", fn, where);
    } else {
        log_print(VLOG_ERROR, "%s, %s refused the user name \"%s\" or its password\r\n", fn, where,
                  rcua.auth.username);
    }
    notify(RTSP_EVT_AUTH_FAILED);
}

void CRtspClient::get_info(Info *out)
{
    sys_os_mutex_enter(cb_mutex);
    out->video_codec = rcua.video_codec;
    out->audio_codec = rcua.audio_codec;
    out->sample_rate = rcua.sample_rate;
    out->channels = rcua.channels;
    out->g726_bits = rcua.g726_bits;
    out->aac_config_len = 0;
    // The AAC configuration is copied only when it fits the caller's buffer; otherwise
    // aac_config_len stays 0.
    if (rcua.aac_config != nullptr && rcua.aac_config_len <= sizeof(out->aac_config)) {
        memcpy(out->aac_config, rcua.aac_config, rcua.aac_config_len);
        out->aac_config_len = (int)rcua.aac_config_len;
    }
    sys_os_mutex_leave(cb_mutex);
}

int CRtspClient::rtsp_start_url(const char *url, const char *user_name, const char *pass)
{
    char sch[32] = {0};
    char u[64] = {0};
    char pw[64] = {0};
    char host[128] = {0};
    char path[200] = {0};
    int port = -1;
    if (url == nullptr) {
        return 0;
    }
    // A port left unset by the split stays -1 and is replaced by the scheme's default below.
    url_split(url, sch, sizeof(sch), u, sizeof(u), pw, sizeof(pw), host, sizeof(host), &port, path, sizeof(path));
    int def_port;
    if (strcasecmp(sch, "rtsp") == 0) {
        def_port = 554;
    } else if (strcasecmp(sch, "rtsps") == 0) {
        // rtsps forces TLS and interleaved media and cancels any multicast request, so the media
        // stays on the encrypted connection.
        def_port = 322;
        rcua.flags |= RCUA_F_TLS | RCUA_F_INTERLEAVED;
        rcua.flags &= ~RCUA_F_MC_REQUESTED;
    } else if (strcasecmp(sch, "http") == 0 || strcasecmp(sch, "ws") == 0) {
        def_port = 80;
    } else if (strcasecmp(sch, "https") == 0 || strcasecmp(sch, "wss") == 0) {
        def_port = 443;
    } else {
        log_print(VLOG_ERROR, "%s, unsupported scheme %s\r\n", "CRtspClient::rtsp_start_url", sch);
        return 0;
    }
    if (host[0] == '\0') {
        return 0;
    }
    if (port <= 0 || port > 65535) {
        port = def_port;
    }
    // The default port marks the HTTP and WebSocket schemes, which need a carrier; a carrier left
    // over from an earlier start makes the call fail rather than replace it.
    if (def_port == 80 || def_port == 443) {
        if (rcua.http_get != nullptr || rcua.ws != nullptr || !http_carrier_init(sch, host, port, path)) {
            return 0;
        }
    }
    copy_text(scheme, sizeof(scheme), sch);
    copy_text(rcua.path, sizeof(rcua.path), path);
    snprintf(rcua.full_url, sizeof(rcua.full_url), path[0] == '/' ? "%s://%s:%d%s" : "%s://%s:%d/%s", sch, host,
             port, path);
    // Credentials inside the URL take precedence over the arguments, but only when the URL names a
    // user.
    const char *use_user = u[0] != '\0' ? u : user_name;
    const char *use_pass = u[0] != '\0' ? pw : pass;
    int r = rtsp_start(rcua.full_url, host, port, use_user, use_pass);
    // The local copy of the password is wiped once rtsp_start has copied it into rcua.auth.
    memset(pw, 0, sizeof(pw));
    return r;
}

int CRtspClient::rtsp_start(const char *url, const char *host, int port, const char *user_name, const char *pass)
{
    sys_os_mutex_enter(exchange_mutex);
    // A session already under way is not restarted: a PLAY with play_start cleared is sent on the
    // open connection, and its send result is returned.
    if (rcua.state != RCUA_STATE_IDLE) {
        rcua.cseq++;
        rcua.play_start = 0;
        int r = send_request(rcua_build_play(&rcua));
        sys_os_mutex_leave(exchange_mutex);
        return r;
    }
    // A null user name or password keeps the stored value, so repeated starts need not pass them
    // again.
    if (user_name != nullptr) {
        copy_text(rcua.auth.username, sizeof(rcua.auth.username), user_name);
    }
    if (pass != nullptr) {
        copy_text(rcua.auth.password, sizeof(rcua.auth.password), pass);
    }
    // rtsp_start_url passes rcua.full_url itself, and the check avoids copying the buffer onto
    // itself.
    if (url != nullptr && url != rcua.full_url) {
        copy_text(rcua.full_url, sizeof(rcua.full_url), url);
    }
    if (host != nullptr) {
        copy_text(rcua.host, sizeof(rcua.host), host);
    }
    rcua.port = port;
    // Inside a tunnel or WebSocket the requests name a plain rtsp URL.
    bool carried = (rcua.flags & (RCUA_F_HTTP_TUNNEL | RCUA_F_WEBSOCKET)) != 0;
    const char *sch = (rcua.flags & RCUA_F_TLS) && !carried ? "rtsps" : "rtsp";
    bool v6 = strchr(rcua.host, ':') != nullptr;
    const char *fmt = rcua.path[0] == '/' ? (v6 ? "%s://[%s]:%d%s" : "%s://%s:%d%s")
                                          : (v6 ? "%s://[%s]:%d/%s" : "%s://%s:%d/%s");
    snprintf(rcua.url, sizeof(rcua.url), fmt, sch, rcua.host, rcua.port, rcua.path);
    running = 1;
    // The handle is stored before the lock is let go: an owner that closes
    // on the thread's first event (a failed connect) waits for the lock and
    // finds the thread to join.
    tcp_thread = sys_os_create_thread(tcp_entry, this);
    bool started = tcp_thread != nullptr;
    sys_os_mutex_leave(exchange_mutex);
    if (!started) {
        log_print(VLOG_ERROR, "%s, sys_os_create_thread failed!!!\r\n", "CRtspClient::rtsp_start");
        return 0;
    }
    return 1;
}

int CRtspClient::send_request(RTSPMSG *msg)
{
    // A null message means its builder failed; the result is then 0 and nothing is sent.
    if (msg == nullptr) {
        return 0;
    }
    int r = rcua_send_rtsp_msg(&rcua, msg);
    // The message is freed whatever the send returns, so callers pass a freshly built message and
    // never reuse it.
    rtsp_free_msg(msg);
    return r;
}

int CRtspClient::rtsp_teardown()
{
    sys_os_mutex_enter(exchange_mutex);
    if (rcua.state != RCUA_STATE_IDLE) {
        // Setting up any single track is enough for a TEARDOWN to be sent.
        bool set_up = false;
        for (const RCUA_TRACK &t : rcua.tracks) {
            set_up = set_up || t.setup_done;
        }
        // The state drops to idle before the TEARDOWN is sent, so its answer falls to the default
        // case of handle_answer and is ignored.
        rcua.state = RCUA_STATE_IDLE;
        // A server that never set up a session (a refused login, a failed
        // DESCRIBE) has none to end: the request would name no session.
        if (set_up) {
            rcua.cseq++;
            send_request(rcua_build_teardown(&rcua));
        }
    }
    sys_os_mutex_leave(exchange_mutex);
    return 1;
}

int CRtspClient::rtsp_close()
{
    sys_os_mutex_enter(cb_mutex);
    // Callbacks are cleared first, so notifications from threads that are still stopping reach no
    // one.
    notify_cb = nullptr;
    video_cb = nullptr;
    audio_cb = nullptr;
    metadata_cb = nullptr;
    rtcp_cb = nullptr;
    user = nullptr;
    sys_os_mutex_leave(cb_mutex);

    running = 0;
    // Wake the receive thread; the socket is closed only after the join, so
    // no thread ever sends into a number the system has handed out again.
    int fd = load_fd(&rcua.fd);
    if (fd > 0) {
        // shutdown makes a blocked poll or recv on the receive thread return, which lets the join
        // below finish.
        shutdown(fd, SHUT_RDWR);
    }
    http_carrier_shutdown();
    sys_os_mutex_enter(exchange_mutex);
    // The handle is taken under exchange_mutex, so a rtsp_start that is still storing it has
    // finished before the join.
    SYS_THREAD rx = tcp_thread;
    tcp_thread = nullptr;
    sys_os_mutex_leave(exchange_mutex);
    // The receive thread is joined before the UDP thread, and no socket or buffer below is freed
    // until both have stopped.
    sys_os_thread_join(&rx);
    sys_os_thread_join(&udp_thread);

    for (RCUA_TRACK &t : rcua.tracks) {
        // A descriptor of 0 is treated as never opened throughout, so only positive numbers are
        // closed.
        if (t.rtp_fd > 0) {
            close(t.rtp_fd);
        }
        if (t.rtcp_fd > 0) {
            close(t.rtcp_fd);
        }
        if (t.srtp_session != nullptr) {
            srtp_dealloc(t.srtp_session);
        }
        // Key material and the SRTP policy are wiped from every track, whether or not SRTP was
        // used.
        OPENSSL_cleanse(t.srtp_key, sizeof(t.srtp_key));
        OPENSSL_cleanse(&t.srtp_policy, sizeof(t.srtp_policy));
    }
    free_depacketizers();
    free(rcua.aac_config);
    free(rcua.rtp_buf);
    if (rcua.ssl != nullptr) {
        // The SSL object is freed under send_mutex, the lock that sends and SSL_read take around
        // it.
        sys_os_mutex_enter(rcua.send_mutex);
        SSL_free(rcua.ssl);
        rcua.ssl = nullptr;
        sys_os_mutex_leave(rcua.send_mutex);
    }
    if (rcua.fd > 0) {
        close(rcua.fd);
    }
    http_carrier_free();
    // The password is wiped, but the user name stays until init_members resets rcua.
    OPENSSL_cleanse(rcua.auth.password, sizeof(rcua.auth.password));
    init_members();
    return 1;
}

int CRtspClient::rtsp_ssl_conn()
{
    const char *fn = "CRtspClient::rtsp_ssl_conn";
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        log_print(VLOG_ERROR, "%s, SSL_CTX_new failed!\r\n", fn);
        return 0;
    }
    // Peer certificates are checked against the system's default trust store, and a failed check
    // makes the handshake fail.
    SSL_CTX_set_options(ctx, SSL_OP_ALL);
    SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL *ssl = SSL_new(ctx);
    // The SSL object holds its own reference to the context, so the local reference can be dropped
    // at once.
    SSL_CTX_free(ctx);
    if (ssl == nullptr) {
        log_print(VLOG_ERROR, "%s, SSL_new failed!\r\n", fn);
        return 0;
    }
    SSL_set_fd(ssl, rcua.fd);
    // The certificate must name the host we asked for (or its IP).
    if (is_ip_address(rcua.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), rcua.host);
    } else {
        SSL_set_tlsext_host_name(ssl, rcua.host);
        SSL_set1_host(ssl, rcua.host);
    }
    // The socket stays non-blocking after the handshake, which is why the receive path handles
    // SSL_ERROR_WANT_READ and SSL_ERROR_WANT_WRITE.
    fcntl(rcua.fd, F_SETFL, fcntl(rcua.fd, F_GETFL) | O_NONBLOCK);
    uint32_t start = sys_os_get_ms();
    uint32_t limit = (uint32_t)connect_timeout * 1000;
    for (;;) {
        int r = SSL_connect(ssl);
        if (r == 1) {
            break;
        }
        int err = SSL_get_error(ssl, r);
        uint32_t spent = sys_os_get_ms() - start;
        if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) || spent >= limit || !running) {
            log_print(VLOG_ERROR, "%s, SSL_connect failed!\r\n", fn);
            SSL_free(ssl);
            return 0;
        }
        pollfd pfd = {rcua.fd, (short)(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        // Each wait is capped at one second so a cleared running flag is seen quickly; for
        // example, with a 5000 ms limit and 4600 ms spent, the last poll waits 400 ms.
        poll(&pfd, 1, (int)(limit - spent) < 1000 ? (int)(limit - spent) : 1000);
    }
    rcua.ssl = ssl;
    return 1;
}

int CRtspClient::rtsp_client_start()
{
    const char *fn = "CRtspClient::rtsp_client_start";
    // When the host resolves to both families, IPv4 is used.
    if (!get_address_by_name(rcua.host, 0, &rcua.server_addr)) {
        log_print(VLOG_ERROR, "%s, invalid ip: %s\r\n", fn, rcua.host);
        return 0;
    }
    sockaddr_storage addr{};
    if (rcua.server_addr.has_v4) {
        memcpy(&addr, &rcua.server_addr.addr_v4, sizeof(sockaddr_in));
        reinterpret_cast<sockaddr_in *>(&addr)->sin_port = htons((uint16_t)rcua.port);
    } else {
        memcpy(&addr, &rcua.server_addr.addr_v6, sizeof(sockaddr_in6));
        reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port = htons((uint16_t)rcua.port);
    }
    int fd = tcp_connect_timeout(reinterpret_cast<sockaddr *>(&addr), connect_timeout * 1000);
    if (fd <= 0) {
        log_print(VLOG_ERROR, "%s, %s:%d connect fail!!!\r\n", fn, rcua.host, rcua.port);
        return 0;
    }
    // Stored atomically, so rtsp_close on another thread can see the descriptor and shut it down.
    __atomic_store_n(&rcua.fd, fd, __ATOMIC_SEQ_CST);
    // If close began during the connect, the start is abandoned and rtsp_close closes the stored
    // socket.
    if (!running) {
        return 0;
    }
    // The local address is kept for binding the UDP and multicast media sockets in SETUP.
    socklen_t len = sizeof(rcua.local_addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&rcua.local_addr), &len);
    len = sizeof(rcua.peer_addr);
    getpeername(fd, reinterpret_cast<sockaddr *>(&rcua.peer_addr), &len);
    // Sends never wait for a stuck peer without a bound.
    timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if ((rcua.flags & RCUA_F_TLS) && !rtsp_ssl_conn()) {
        return 0;
    }
    // Requests 2 MiB send and receive buffers; if the system refuses, only a warning is logged.
    int size = 2 * 1024 * 1024;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
        log_print(VLOG_WARN, "%s, setsockopt SO_RCVBUF error!\n", fn);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
        log_print(VLOG_WARN, "%s, setsockopt SO_SNDBUF error!\n", fn);
    }
    return exchange_start();
}

int CRtspClient::exchange_start()
{
    sys_os_mutex_enter(exchange_mutex);
    // Every connection restarts the sequence at 1 with OPTIONS, and the state then moves on from
    // each response in handle_answer.
    rcua.cseq = 1;
    rcua.state = RCUA_STATE_OPTIONS;
    int r = send_request(rcua_build_options(&rcua));
    sys_os_mutex_leave(exchange_mutex);
    return r;
}

void CRtspClient::tcp_rx_thread()
{
    notify(RTSP_EVT_CONNECTING);
    bool tunnel = (rcua.flags & RCUA_F_HTTP_TUNNEL) != 0;
    bool ws = (rcua.flags & RCUA_F_WEBSOCKET) != 0;
    // One carrier is chosen from the flags for the life of the thread, and the same choice is used
    // for every receive below.
    int started = tunnel ? rtsp_over_http_start() : ws ? rtsp_over_ws_start() : rtsp_client_start();
    if (!started) {
        // On a failed start the socket may still be open; shutting it down leaves closing to
        // rtsp_close after the join.
        int fd = load_fd(&rcua.fd);
        if (fd > 0) {
            shutdown(fd, SHUT_RDWR);
        }
        notify(RTSP_EVT_CONN_FAILED);
        log_print(VLOG_DEBUG, "%s, exit\r\n", "CRtspClient::tcp_rx_thread");
        return;
    }
    int idle = 0;
    bool outage = false;
    while (running) {
        int r = tunnel ? rtsp_over_http_rx() : ws ? rtsp_over_ws_rx() : rtsp_over_tcp_rx();
        // -1 from a receive ends the session, 1 means a second passed with no data, and 2 means
        // bytes were handled.
        if (r < 0) {
            break;
        }
        // When media is interleaved, silent rounds are counted and a single NODATA is sent per
        // outage, followed by DATA_RESUMED when bytes return.
        if (rcua.flags & RCUA_F_INTERLEAVED) {
            if (r == 1) {
                if (++idle >= idle_rounds && !outage) {
                    outage = true;
                    notify(RTSP_EVT_NODATA);
                }
            } else {
                if (outage) {
                    outage = false;
                    notify(RTSP_EVT_DATA_RESUMED);
                }
                idle = 0;
            }
        } else if (r == 1) {
            // In UDP mode a silent connection is normal, because media arrives on the UDP thread.
            sys_os_sleep_ms(100);
        }
        sys_os_mutex_enter(exchange_mutex);
        // The keepalive goes out 5 seconds before the session would expire; for example a 60 s
        // timeout gives one every 55 s. GET_PARAMETER is used only if OPTIONS listed it in Public.
        if (rcua.state == RCUA_STATE_PLAYING &&
            sys_os_get_uptime() - rcua.keepalive_time >= (uint64_t)(rcua.session_timeout - 5)) {
            rcua.cseq++;
            rcua.keepalive_time = (uint32_t)sys_os_get_uptime();
            send_request((rcua.flags & RCUA_F_GET_PARAMETER) ? rcua_build_get_parameter(&rcua)
                                                              : rcua_build_options(&rcua));
        }
        sys_os_mutex_leave(exchange_mutex);
    }
    // Only woken up here: the owner closes the sockets after the join.
    if (rcua.fd > 0) {
        shutdown(rcua.fd, SHUT_RDWR);
    }
    http_carrier_shutdown();
    // A partly received interleaved packet is discarded so that it is not freed twice by
    // rtsp_close.
    free(rcua.rtp_buf);
    rcua.rtp_buf = nullptr;
    notify(RTSP_EVT_STOPPED);
    log_print(VLOG_DEBUG, "%s, exit\r\n", "CRtspClient::tcp_rx_thread");
}

int CRtspClient::rtsp_over_tcp_rx()
{
    int fd = rcua.fd;
    if (fd <= 0) {
        return -1;
    }
    // TLS may already hold decrypted bytes that poll cannot see, so the poll is skipped when some
    // are pending.
    bool pending = rcua.ssl != nullptr && SSL_pending(rcua.ssl) > 0;
    if (!pending) {
        pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, 1000);
        if (r == 0 || (r < 0 && errno == EINTR)) {
            return 1;
        }
    }
    uint8_t *dst = nullptr;
    int room = rx_target(&dst);
    if (room <= 0) {
        return -1;
    }
    int n;
    if (rcua.ssl != nullptr) {
        // SSL_read shares the SSL object with senders on other threads, so it runs under
        // send_mutex.
        sys_os_mutex_enter(rcua.send_mutex);
        n = SSL_read(rcua.ssl, dst, room);
        int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(rcua.ssl, n);
        sys_os_mutex_leave(rcua.send_mutex);
        // A TLS record still incomplete after the poll counts as activity and not as an error.
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            return 2;
        }
    } else {
        n = (int)recv(fd, dst, (size_t)room, 0);
    }
    if (n <= 0) {
        log_print(VLOG_WARN, "%s, ret = %d, err = %s\r\n", "CRtspClient::rtsp_over_tcp_rx", n, strerror(errno));
        return -1;
    }
    return rx_taken(n);
}

int CRtspClient::rx_target(uint8_t **dst)
{
    // While an interleaved packet is being assembled, bytes go straight into its remaining room
    // and never into rx_buf.
    if (rcua.rtp_buf != nullptr) {
        *dst = rcua.rtp_buf + rcua.rtp_have;
        return rcua.rtp_total - rcua.rtp_have;
    }
    *dst = reinterpret_cast<uint8_t *>(rcua.rx_buf) + rcua.rx_len;
    // A response that fills rx_buf without completing ends the session.
    int room = RCUA_RX_BUF - rcua.rx_len;
    if (room <= 0) {
        log_print(VLOG_ERROR, "%s, message larger than %d bytes\r\n", "CRtspClient::rtsp_over_tcp_rx", RCUA_RX_BUF);
        return -1;
    }
    return room;
}

int CRtspClient::rx_taken(int n)
{
    if (rcua.rtp_buf != nullptr) {
        rcua.rtp_have += n;
        // Once the packet is complete it is handed on whole and released, and later reads go back
        // to rx_buf.
        if (rcua.rtp_have == rcua.rtp_total) {
            rtsp_interleaved_rx(rcua.rtp_buf, rcua.rtp_total);
            free(rcua.rtp_buf);
            rcua.rtp_buf = nullptr;
        }
        return 2;
    }
    rcua.rx_len += n;
    rcua.rx_buf[rcua.rx_len] = '\0';
    // Fewer than 4 bytes cannot hold an interleaved header, so the parse waits for more.
    if (rcua.rx_len < 4) {
        return 2;
    }
    return rtsp_tcp_data_rx();
}

int CRtspClient::rtsp_tcp_data_rx()
{
    auto consume = [this](int n) {
        // Removes n handled bytes from the front of rx_buf and keeps the buffer terminated.
        memmove(rcua.rx_buf, rcua.rx_buf + n, (size_t)(rcua.rx_len - n));
        rcua.rx_len -= n;
        rcua.rx_buf[rcua.rx_len] = '\0';
    };
    while (rcua.rx_len > 0) {
        auto *b = reinterpret_cast<uint8_t *>(rcua.rx_buf);
        if (b[0] == '$') {
            if (rcua.rx_len < 4) {
                return 2;
            }
            // The interleaved header is '$', a channel byte and a big-endian length, so for the
            // bytes 24 00 05 DC, total is 1500 + 4 = 1504.
            int total = get_u16_be(b + 2) + 4;
            if (rcua.rx_len >= total) {
                rtsp_interleaved_rx(b, total);
                consume(total);
                continue;
            }
            // A packet longer than what has arrived moves to its own buffer of exactly total
            // bytes, and rx_target then reads the rest into it.
            rcua.rtp_buf = static_cast<uint8_t *>(malloc((size_t)total));
            if (rcua.rtp_buf == nullptr) {
                return -1;
            }
            memcpy(rcua.rtp_buf, b, (size_t)rcua.rx_len);
            rcua.rtp_total = total;
            rcua.rtp_have = rcua.rx_len;
            rcua.rx_len = 0;
            return 2;
        }
        // A partial "RTSP/1.0" prefix could still become a response, so the parse waits for more
        // bytes.
        if (rcua.rx_len < 8 && strncmp(rcua.rx_buf, "RTSP/1.0", (size_t)rcua.rx_len) == 0) {
            return 2;
        }
        if (rtsp_is_rtsp_msg(rcua.rx_buf)) {
            int r = rtsp_msg_parser();
            if (r < 0) {
                return -1;
            }
            // 0 means the response is not complete yet; it stays in rx_buf and is parsed again
            // from the start after the next read.
            if (r == 0) {
                return 2;
            }
            continue;
        }
        log_print(VLOG_WARN, "%s, magic[0x%02X]!!!\r\n", "CRtspClient::rtsp_tcp_data_rx", b[0]);
        // Unknown bytes are dropped up to the next '$' followed by the channel of track 0 or 1, or
        // all of them if there is no such pair.
        int skip = rcua.rx_len;
        for (int i = 1; i + 1 < rcua.rx_len; i++) {
            if (b[i] == '$' && (b[i + 1] == rcua.tracks[0].channel || b[i + 1] == rcua.tracks[1].channel)) {
                skip = i;
                break;
            }
        }
        consume(skip);
    }
    return 2;
}

int CRtspClient::rtsp_msg_parser()
{
    const char *fn = "CRtspClient::rtsp_msg_parser";
    // h is the header length including the blank line, and 0 means the header is not complete yet.
    int h = rtsp_pkt_len(rcua.rx_buf, rcua.rx_len);
    if (h == 0) {
        return 0;
    }
    if (h >= NET_BUF_SIZE) {
        return -1;
    }
    RTSPMSG *msg = rtsp_get_msg_buf();
    if (msg == nullptr) {
        log_print(VLOG_ERROR, "%s, rtsp_get_msg_buf return null!!!\r\n", fn);
        return -1;
    }
    memcpy(msg->msg_buf, rcua.rx_buf, (size_t)h);
    msg->msg_buf[h] = '\0';
    // Secrets such as credentials are masked in a separate buffer before logging, and only when
    // debug logging is on.
    char masked[NET_BUF_SIZE + 1];
    if (log_get_level() <= VLOG_DEBUG) {
        log_print(VLOG_DEBUG, "RX << %s\r\n", rtsp_mask_secrets(msg->msg_buf, masked, sizeof(masked)));
    }
    int r = rtsp_msg_parse_part1(msg->msg_buf, h, msg);
    // The first parse must use exactly the header length; any other result drops the buffered
    // bytes and ends the session.
    if (r != h) {
        log_print(VLOG_ERROR, "%s, rtsp_msg_parse_part1=%d, rtsp_pkt_len=%d!!!\r\n", fn, r, h);
        rcua.rx_len = 0;
        rtsp_free_msg(msg);
        return -1;
    }
    int body = msg->ctt_len > 0 ? msg->ctt_len : 0;
    if (body > 0) {
        // The whole answer must fit the receive buffer, or it never arrives.
        if (body >= NET_BUF_SIZE - h) {
            log_print(VLOG_ERROR, "%s, content length %d too large!!!\r\n", fn, body);
            rtsp_free_msg(msg);
            return -1;
        }
        // A body not fully received yet frees this parse; the whole message is parsed again once
        // more bytes arrive.
        if (rcua.rx_len < h + body) {
            rtsp_free_msg(msg);
            return 0;
        }
        memcpy(msg->msg_buf + h, rcua.rx_buf + h, (size_t)body);
        msg->msg_buf[h + body] = '\0';
        if (log_get_level() <= VLOG_DEBUG) {
            log_print(VLOG_DEBUG, "%s\r\n", rtsp_mask_secrets(msg->msg_buf + h, masked, sizeof(masked)));
        }
        if (rtsp_msg_parse_part2(msg->msg_buf + h, body, msg) < 0) {
            rtsp_free_msg(msg);
            return -1;
        }
    }
    int consumed = h + body;
    // Extra CR, LF or space after the message are consumed too, so the next item starts at '$' or
    // a status line.
    while (consumed < rcua.rx_len && (rcua.rx_buf[consumed] == '\r' || rcua.rx_buf[consumed] == '\n' ||
                                      rcua.rx_buf[consumed] == ' ')) {
        consumed++;
    }
    memmove(rcua.rx_buf, rcua.rx_buf + consumed, (size_t)(rcua.rx_len - consumed));
    rcua.rx_len -= consumed;
    rcua.rx_buf[rcua.rx_len] = '\0';
    int ok = 0;
    // Only responses reach handle_answer, under exchange_mutex; the result is 1 only when
    // handle_answer accepted the response.
    if (msg->msg_type == RTSP_MSG_RESPONSE) {
        sys_os_mutex_enter(exchange_mutex);
        ok = handle_answer(msg);
        sys_os_mutex_leave(exchange_mutex);
    }
    rtsp_free_msg(msg);
    return ok ? 1 : -1;
}

int CRtspClient::handle_answer(RTSPMSG *msg)
{
    if (msg->msg_sub_type == 401) {
        return handle_401(msg);
    }
    // Any answer other than 401 resets the retry count, so each request gets its own three tries.
    rcua.flags &= ~RCUA_F_401_MASK;
    bool ok = msg->msg_sub_type == 200;
    switch (rcua.state) {
    case RCUA_STATE_OPTIONS:
        if (!ok) {
            return 0;
        }
        // Recording support for GET_PARAMETER here decides which keepalive is used later.
        if (rtsp_match_headline(msg, "Public", "GET_PARAMETER")) {
            rcua.flags |= RCUA_F_GET_PARAMETER;
        }
        rcua.cseq++;
        rcua.state = RCUA_STATE_DESCRIBE;
        return send_request(rcua_build_describe(&rcua));
    case RCUA_STATE_DESCRIBE:
        return ok ? describe_res(msg) : 0;
    case RCUA_STATE_SETUP:
    // The SETUP states are consecutive, one per track, so state minus RCUA_STATE_SETUP is the
    // track index.
    case RCUA_STATE_SETUP + 1:
    case RCUA_STATE_SETUP + 2:
    case RCUA_STATE_SETUP + 3:
        // setup_res receives every status and decides itself, so a failure can fall back to UDP.
        return setup_res(msg, (int)rcua.state - RCUA_STATE_SETUP);
    case RCUA_STATE_PLAY:
        return ok ? play_res(msg) : 0;
    case RCUA_STATE_PLAYING:
        if (ok) {
            // Keepalive answers refresh the session id and timeout, and a failure in this state
            // does not end the session.
            rtsp_get_session_info(msg, rcua.sid, sizeof(rcua.sid), &rcua.session_timeout);
        }
        return 1;
    default:
        return 1;
    }
}

int CRtspClient::handle_401(RTSPMSG *msg)
{
    uint32_t count = (rcua.flags & RCUA_F_401_MASK) >> RCUA_F_401_SHIFT;
    // The session is given up after three retries once authentication is in use, or at once when
    // no user name is set; either way auth_refused logs and notifies.
    if (((rcua.flags & RCUA_F_AUTH) && count >= 3) || rcua.auth.username[0] == '\0') {
        auth_refused("CRtspClient::rtsp_msg_parser");
        return 0;
    }
    rcua.flags |= RCUA_F_AUTH;
    // Digest is used when the challenge can be parsed; otherwise Basic is used, with a warning
    // when the connection is not TLS.
    if (rtsp_get_auth_digest_info(msg, &rcua.auth)) {
        rcua.flags |= RCUA_F_AUTH_DIGEST;
    } else {
        rcua.flags &= ~RCUA_F_AUTH_DIGEST;
        // Cameras that know only Basic exist; they are served, and told.
        if (!(rcua.flags & RCUA_F_TLS)) {
            http_auth_warn_basic_plain("CRtspClient::rtsp_msg_parser", rcua.host, rcua.port);
        }
    }
    // The retry count is stored in its own bit field inside flags and goes up by one for each 401.
    rcua.flags = (rcua.flags & ~RCUA_F_401_MASK) | ((count + 1) << RCUA_F_401_SHIFT);
    rcua.cseq++;
    // The same request is built again with the new credentials and a new CSeq.
    return resend_current();
}

int CRtspClient::resend_current()
{
    switch (rcua.state) {
    case RCUA_STATE_OPTIONS:
        return send_request(rcua_build_options(&rcua));
    case RCUA_STATE_DESCRIBE:
        return send_request(rcua_build_describe(&rcua));
    case RCUA_STATE_SETUP:
    case RCUA_STATE_SETUP + 1:
    case RCUA_STATE_SETUP + 2:
    case RCUA_STATE_SETUP + 3:
        return send_request(rcua_build_setup(&rcua, (int)rcua.state - RCUA_STATE_SETUP));
    case RCUA_STATE_PLAY:
        return send_request(rcua_build_play(&rcua));
    case RCUA_STATE_PLAYING:
        // In PLAYING the request being retried is the keepalive, chosen in the same way as in the
        // receive loop.
        return send_request((rcua.flags & RCUA_F_GET_PARAMETER) ? rcua_build_get_parameter(&rcua)
                                                                 : rcua_build_options(&rcua));
    default:
        return 0;
    }
}

int CRtspClient::describe_res(RTSPMSG *msg)
{
    rtsp_get_session_info(msg, rcua.sid, sizeof(rcua.sid), &rcua.session_timeout);
    rtsp_get_content_base(msg, rcua.content_base, sizeof(rcua.content_base));
    rtsp_client_read_sdp(&rcua, msg, &jpeg_width, &jpeg_height);
    if (rcua.flags & RCUA_F_MC_REQUESTED) {
        // Multicast starts only if it was requested and the SDP describes a broadcast; otherwise
        // UDP unicast stays in use.
        if (rtsp_is_sdp_broadcast(msg)) {
            rcua.flags |= RCUA_F_MULTICAST;
        }
    }
    rcua.cseq++;
    // SETUP starts from track 0.
    return setup_next(0);
}

int CRtspClient::setup_next(int from)
{
    // The next track to set up is the first one from `from` on that has a control URL and is not
    // disabled.
    for (int i = from; i < RCUA_TRACKS; i++) {
        RCUA_TRACK &t = rcua.tracks[i];
        if (t.control[0] != '\0' && !(t.tflags & RCUA_TF_DISABLED)) {
            return rtsp_setup_channel(i);
        }
    }
    // If not even one track can be set up, the answer counts as failed.
    if (from == 0) {
        return 0;
    }
    init_depacketizers();
    // The UDP thread starts before PLAY so that it is already reading when media arrives.
    if (!(rcua.flags & RCUA_F_INTERLEAVED)) {
        udp_multicast = (rcua.flags & RCUA_F_MULTICAST) != 0;
        udp_thread = sys_os_create_thread(udp_entry, this);
    }
    rcua.state = RCUA_STATE_PLAY;
    return send_request(rcua_build_play(&rcua));
}

int CRtspClient::rtsp_setup_channel(int i)
{
    RCUA_TRACK &t = rcua.tracks[i];
    rcua.state = (uint32_t)(RCUA_STATE_SETUP + i);
    if (rcua.flags & RCUA_F_INTERLEAVED) {
        // Interleaved channels are even numbers indexed by track: track 1 uses channel 2.
        t.channel = (uint16_t)(2 * i);
    } else if (rcua.flags & RCUA_F_MULTICAST) {
        // For multicast a port is chosen only if none is known; the SETUP answer later supplies
        // the group and port.
        if (t.remote_port == 0) {
            t.remote_port = rtsp_get_udp_port();
        }
        t.client_port = t.remote_port;
    } else {
        // Other programs may hold ports of the range: a few pairs are tried.
        for (int attempt = 0; attempt < 16 && t.rtp_fd == 0; attempt++) {
            t.client_port = rtsp_get_udp_port();
            t.rtp_fd = rcua_init_udp_connection(&rcua.local_addr, t.client_port);
        }
        if (t.rtp_fd == 0) {
            return 0;
        }
        // RTCP uses the next port. Failing to open it only logs a warning, and media continues
        // without RTCP.
        t.rtcp_fd = rcua_init_udp_connection(&rcua.local_addr, (uint16_t)(t.client_port + 1));
        if (t.rtcp_fd == 0) {
            log_print(VLOG_WARN, "%s, init rtcp udp connection failed\r\n", "CRtspClient::rtsp_setup_channel");
        }
    }
    return send_request(rcua_build_setup(&rcua, i));
}

int CRtspClient::setup_res(RTSPMSG *msg, int i)
{
    RCUA_TRACK &t = rcua.tracks[i];
    if (msg->msg_sub_type != 200) {
        // Only a plain connection may move to UDP: out of TLS the media
        // would leave the encrypted connection.
        bool plain = !(rcua.flags & (RCUA_F_TLS | RCUA_F_HTTP_TUNNEL | RCUA_F_WEBSOCKET));
        // A refused interleaved SETUP on a plain connection is tried again over UDP for the same
        // track, with a new CSeq.
        if ((rcua.flags & RCUA_F_INTERLEAVED) && plain) {
            rcua.cseq++;
            rcua.flags &= ~RCUA_F_INTERLEAVED;
            return rtsp_setup_channel(i);
        }
        return 0;
    }
    rtsp_get_content_base(msg, rcua.content_base, sizeof(rcua.content_base));
    // The session id is taken only from the first answer that carries one.
    if (rcua.sid[0] == '\0') {
        rtsp_get_session_info(msg, rcua.sid, sizeof(rcua.sid), &rcua.session_timeout);
    }
    if (rcua.flags & RCUA_F_INTERLEAVED) {
        uint16_t ch = 0;
        if (!rtsp_get_tcp_transport(msg, &ch)) {
            return 0;
        }
        t.channel = ch;
    } else if (rcua.flags & RCUA_F_MULTICAST) {
        if (!rtsp_get_mc_transport(msg, t.mc_addr, &t.remote_port)) {
            return 0;
        }
        t.client_port = t.remote_port;
        t.rtp_fd = rcua_init_mc_connection(&rcua.local_addr, t.remote_port, t.mc_addr);
        if (t.rtp_fd == 0) {
            return 0;
        }
        t.rtcp_fd = rcua_init_mc_connection(&rcua.local_addr, (uint16_t)(t.remote_port + 1), t.mc_addr);
        if (t.rtcp_fd == 0) {
            log_print(VLOG_WARN, "%s, init rtcp multicast connection failed\r\n", "CRtspClient::rtsp_setup_res");
        }
    } else {
        uint16_t cport = 0;
        if (!rtsp_get_udp_transport(msg, &cport, &t.remote_port)) {
            return 0;
        }
    }
    // With no session id from the server, one is made from two random 32-bit values in hex.
    if (rcua.sid[0] == '\0') {
        uint32_t r[2] = {0, 0};
        RAND_bytes(reinterpret_cast<unsigned char *>(r), sizeof(r));
        snprintf(rcua.sid, sizeof(rcua.sid), "%x%x", r[0], r[1]);
    }
    // A track with SRTP keys fails its setup when the SRTP session cannot be created.
    if ((t.tflags & RCUA_TF_SRTP) && !rtsp_srtp_setup(&t, i)) {
        return 0;
    }
    t.setup_done = 1;
    rcua.cseq++;
    return setup_next(i + 1);
}

int CRtspClient::play_res(RTSPMSG *msg)
{
    rtsp_get_session_info(msg, rcua.sid, sizeof(rcua.sid), &rcua.session_timeout);
    rcua.state = RCUA_STATE_PLAYING;
    rcua.keepalive_time = (uint32_t)sys_os_get_uptime();
    notify(RTSP_EVT_PLAYING);
    // H.264 and H.265 parameter sets are sent once PLAY succeeds, so decoding can begin before the
    // stream repeats them.
    if (rcua.video_codec == VIDEO_CODEC_H264) {
        send_h264_params();
    } else if (rcua.video_codec == VIDEO_CODEC_H265) {
        send_h265_params();
    }
    return 1;
}

int CRtspClient::get_mp4v_fmtp(char *out, int size)
{
    return rcua_get_mp4v_fmtp(&rcua, nullptr, out, size);
}

int CRtspClient::get_mp4v_config(uint8_t *out, int size)
{
    char hex[1024];
    if (!rcua_get_mp4v_config(&rcua, nullptr, hex, sizeof(hex))) {
        return 0;
    }
    // The configuration held as hex is turned into bytes, and a failed conversion returns 0.
    int n = hex_str_to_bin(hex, (int)strlen(hex), out, size);
    return n > 0 ? n : 0;
}

int CRtspClient::get_aac_fmtp(char *out, int size)
{
    return rcua_get_aac_fmtp(&rcua, nullptr, out, size);
}
