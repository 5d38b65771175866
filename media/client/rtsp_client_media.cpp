// The media side of the RTSP pull client: routing of interleaved packets and
// UDP or multicast datagrams through SRTP to the depacketizers, the UDP
// receive thread, inbound SRTP of a track, the client port allocator, and
// the parameter sets handed to the video callback.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>

#include "base64.h"
#include "media_codec.h"
#include "rtsp_client.h"
#include "srtp_suite.h"
#include "sys_bytes.h"
#include "sys_log.h"
#include "sys_net.h"

namespace {

// Guards g_next_port, which every client of the process draws from.
std::mutex g_port_mutex;
uint16_t g_next_port = 30000;


// Decodes one base64 parameter set behind a start code; its total length or
// 0.
int decode_set(const char *b64, size_t len, uint8_t *out, int size)
{
    if (size <= 4 || len == 0) {
        return 0;
    }
    memcpy(out, "\0\0\0\1", 4);
    int n = base64_decode(b64, (unsigned)len, out + 4, (unsigned)(size - 4));
    return n > 0 ? n + 4 : 0;
}

}  // namespace

// Ports come in steps of 2, so the next port always stays even: 30000, 30002, and so on. The sum
// is computed in int, so 65534 + 2 = 65536 exceeds the limit and wraps back to 30000 with no
// 16-bit overflow. 65532 still hands out 65534 next.
uint16_t rtsp_get_udp_port()
{
    std::lock_guard<std::mutex> lock(g_port_mutex);
    uint16_t port = g_next_port;
    g_next_port = port + 2 > 65534 ? 30000 : (uint16_t)(port + 2);
    return port;
}

// The index RCUA_TRACK_BC passes 1 to srtp_session_create, every other track 0. The policy and
// session are stored in the track for track_rx.
int rtsp_srtp_setup(RCUA_TRACK *t, int index)
{
    return srtp_session_create(t->crypto_suite, t->srtp_key, t->srtp_key_len, index == RCUA_TRACK_BC ? 1 : 0,
                               &t->srtp_policy, &t->srtp_session);
}

// The callback pointer is read through the member pointer while cb_mutex is held, so a concurrent
// setter cannot swap it in mid-call. The callback itself also runs with cb_mutex held.
void CRtspClient::frame_cb(rtsp_client_frame_cb CRtspClient::*which, uint8_t *data, int len, uint32_t ts,
                           uint16_t seq)
{
    sys_os_mutex_enter(cb_mutex);
    rtsp_client_frame_cb cb = this->*which;
    if (cb != nullptr) {
        cb(data, len, ts, seq, user);
    }
    sys_os_mutex_leave(cb_mutex);
}

// user is the CRtspClient that init_depacketizers registers with each depacketizer.
void rtsp_client_video_cb(uint8_t *data, int len, uint32_t ts, uint16_t seq, void *user)
{
    auto *c = static_cast<CRtspClient *>(user);
    c->frame_cb(&CRtspClient::video_cb, data, len, ts, seq);
}

void rtsp_client_audio_cb(uint8_t *data, int len, uint32_t ts, uint16_t seq, void *user)
{
    auto *c = static_cast<CRtspClient *>(user);
    c->frame_cb(&CRtspClient::audio_cb, data, len, ts, seq);
}

void rtsp_client_metadata_cb(uint8_t *data, int len, uint32_t ts, uint16_t seq, void *user)
{
    auto *c = static_cast<CRtspClient *>(user);
    c->frame_cb(&CRtspClient::metadata_cb, data, len, ts, seq);
}

// Only tracks with an SDP control get a depacketizer.
void CRtspClient::init_depacketizers()
{
    if (rcua.tracks[RCUA_TRACK_VIDEO].control[0] != '\0') {
        int ok = 0;
        switch (rcua.video_codec) {
        case VIDEO_CODEC_H264:
            ok = h264_rx_init(&video_rx, rtsp_client_video_cb, this);
            break;
        case VIDEO_CODEC_H265: {
            ok = h265_rx_init(&video_rx, rtsp_client_video_cb, this);
            char fmtp[1024];
            char v[16];
            if (ok && rcua_get_h265_fmtp(&rcua, nullptr, fmtp, sizeof(fmtp)) &&
                rcua_fmtp_param(fmtp, "sprop-depack-buf-nalus=", v, sizeof(v))) {
                video_rx.donl = atoi(v) > 0 ? 1 : 0;
            }
            break;
        }
        case VIDEO_CODEC_JPEG:
            ok = video_rx_init(&video_rx, rtsp_client_video_cb, this);
            video_rx.width = jpeg_width;
            video_rx.height = jpeg_height;
            break;
        case VIDEO_CODEC_MP4: {
            ok = video_rx_init(&video_rx, rtsp_client_video_cb, this);
            char hex[1000];
            if (ok && rcua_get_mp4v_config(&rcua, nullptr, hex, sizeof(hex))) {
                uint32_t n = 0;
                uint8_t *config = hex_to_bin(hex, &n);
                if (config != nullptr) {
                    mpeg4_rx_set_config(&video_rx, config, (int)n);
                    free(config);
                }
            }
            break;
        }
        default:
            break;
        }
        // video_kind stays 0 when the codec is unhandled or its init failed, and track_rx then
        // drops every video packet.
        video_kind = ok ? rcua.video_codec : 0;
    }
    if (rcua.tracks[RCUA_TRACK_AUDIO].control[0] != '\0' && rcua.audio_codec != 0) {
        if (rcua.audio_codec == AUDIO_CODEC_AAC) {
            // These lengths start at 13, 3 and 3 before the SDP's AAC configuration is read.
            int sl = 13;
            int il = 3;
            int dl = 3;
            char hex[256];
            if (rcua_get_aac_config(&rcua, nullptr, &sl, &il, &dl, hex, sizeof(hex)) && hex[0] != '\0') {
                uint32_t n = 0;
                uint8_t *config = hex_to_bin(hex, &n);
                // The configuration is kept only up to 64 bytes, the size of Info::aac_config.
                // rcua takes ownership of the buffer, and it is stored under cb_mutex because
                // get_info copies it under that lock. A longer buffer is freed.
                if (config != nullptr && n <= 64) {
                    sys_os_mutex_enter(cb_mutex);
                    rcua.aac_config = config;
                    rcua.aac_config_len = n;
                    sys_os_mutex_leave(cb_mutex);
                } else {
                    free(config);
                }
            }
            // Widths a peer chose outside their ranges refuse the track.
            if (!aac_rx_init(&audio_rx, rtsp_client_audio_cb, this) || !aac_rx_set_lengths(&audio_rx, sl, il, dl)) {
                aac_rx_deinit(&audio_rx);
                // Clearing audio_codec makes track_rx drop the track's packets.
                rcua.audio_codec = 0;
            }
        } else if (!pcm_rx_init(&audio_rx, rtsp_client_audio_cb, this)) {
            rcua.audio_codec = 0;
        } else {
            // Opus is marked as one frame per packet; the other codecs get 0.
            audio_rx.frame_per_packet = rcua.audio_codec == AUDIO_CODEC_OPUS ? 1 : 0;
        }
    }
    if (rcua.tracks[RCUA_TRACK_METADATA].control[0] != '\0') {
        pcm_rx_init(&metadata_rx, rtsp_client_metadata_cb, this);
    }
}

void CRtspClient::free_depacketizers()
{
    // All kinds free their block the same way.
    h264_rx_deinit(&video_rx);
    aac_rx_deinit(&audio_rx);
    pcm_rx_deinit(&metadata_rx);
    video_kind = 0;
}

// Handles one RTP or RTCP packet of a track, already stripped of any interleaved header.
void CRtspClient::track_rx(int track, uint8_t *packet, int len, bool rtcp)
{
    RCUA_TRACK &t = rcua.tracks[track];
    if (t.tflags & RCUA_TF_SRTP) {
        // An SRTP track without a session drops everything rather than passing protected bytes on.
        if (t.srtp_session == nullptr) {
            return;
        }
        int n = len;
        // Unprotects the packet in place. n shrinks to the plain length, and a failed check drops
        // the packet.
        srtp_err_status_t st =
            rtcp ? srtp_unprotect_rtcp(t.srtp_session, packet, &n) : srtp_unprotect(t.srtp_session, packet, &n);
        if (st != srtp_err_status_ok) {
            return;
        }
        len = n;
    }
    // RTCP only reaches rtcp_cb, under cb_mutex, and never a depacketizer.
    if (rtcp) {
        sys_os_mutex_enter(cb_mutex);
        if (rtcp_cb != nullptr) {
            rtcp_cb(packet, len, track, user);
        }
        sys_os_mutex_leave(cb_mutex);
        return;
    }
    // 12 bytes is the fixed RTP header, and the SSRC sits at bytes 8 to 11. The first packet's
    // SSRC locks the track, and later packets with another SSRC are dropped.
    if (udp_multicast && len >= 12) {
        // Another sender on the same group is not this stream.
        uint32_t ssrc = get_u32_be(packet + 8);
        if (!t.ssrc_locked) {
            t.locked_ssrc = ssrc;
            t.ssrc_locked = 1;
        } else if (ssrc != t.locked_ssrc) {
            return;
        }
    }
    switch (track) {
    case RCUA_TRACK_VIDEO:
        switch (video_kind) {
        case VIDEO_CODEC_H264:
            h264_rtp_rx(&video_rx, packet, len);
            break;
        case VIDEO_CODEC_H265:
            h265_rtp_rx(&video_rx, packet, len);
            break;
        case VIDEO_CODEC_JPEG:
            mjpeg_rtp_rx(&video_rx, packet, len);
            break;
        case VIDEO_CODEC_MP4:
            mpeg4_rtp_rx(&video_rx, packet, len);
            break;
        default:
            break;
        }
        break;
    case RCUA_TRACK_AUDIO:
        if (rcua.audio_codec == AUDIO_CODEC_AAC) {
            aac_rtp_rx(&audio_rx, packet, len);
        } else if (rcua.audio_codec != 0) {
            pcm_rtp_rx(&audio_rx, packet, len);
        }
        break;
    case RCUA_TRACK_METADATA:
        pcm_rtp_rx(&metadata_rx, packet, len);
        break;
    default:
        break;
    }
}

// An interleaved frame is '$', a channel byte, a 2-byte length and the packet from offset 4.
void CRtspClient::rtsp_interleaved_rx(uint8_t *packet, int len)
{
    if (len < 4 || packet[0] != '$') {
        return;
    }
    int ch = packet[1];
    // Only tracks below RCUA_TRACK_BC whose setup is done are matched. A track on channel 2 takes
    // RTP on 2 and RTCP on 3. An unmatched channel is dropped.
    for (int i = 0; i < RCUA_TRACK_BC; i++) {
        RCUA_TRACK &t = rcua.tracks[i];
        if (!t.setup_done) {
            continue;
        }
        if (ch == t.channel) {
            track_rx(i, packet + 4, len - 4, false);
            return;
        }
        if (ch == t.channel + 1) {
            track_rx(i, packet + 4, len - 4, true);
            return;
        }
    }
}

// Returns 1 when a datagram counts as data for the idle logic, short ones included. It returns 0
// for no datagram, a rejected one or a truncated one.
int CRtspClient::rtsp_udp_rx(int track, bool rtcp_socket)
{
    RCUA_TRACK &t = rcua.tracks[track];
    int fd = rtcp_socket ? t.rtcp_fd : t.rtp_fd;
    uint8_t buf[2048];
    sockaddr_storage from{};
    socklen_t flen = sizeof(from);
    // MSG_TRUNC makes the length returned the datagram's real size even when it exceeds buf, which
    // lets the size check below spot truncation. MSG_DONTWAIT keeps a spurious wakeup from
    // blocking the thread.
    ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &flen);
    if (n < 0) {
        return 0;
    }
    // Unicast media comes only from the server we set the session up with.
    if (!udp_multicast && !net_same_host(&from, &rcua.peer_addr)) {
        return 0;
    }
    if (n > (ssize_t)sizeof(buf)) {
        return 0;  // truncated: never a whole packet
    }
    if (n <= 12) {
        // Logs at most once every 10 s, and the first time while short_log_ms is still 0. Unsigned
        // subtraction stays correct across the millisecond counter's wrap.
        uint32_t now = sys_os_get_ms();
        if (now - short_log_ms >= 10000 || short_log_ms == 0) {
            short_log_ms = now;
            log_print(VLOG_ERROR, "%s, recvfrom return %d, err[%s]!!!\r\n", "CRtspClient::rtsp_udp_rx", (int)n,
                      strerror(errno));
        }
        return 1;
    }
    // Packets on the RTP socket can still be RTCP when both share one port.
    bool rtcp = rtcp_socket || rtp_is_rtcp(buf, (int)n);
    track_rx(track, buf, (int)n, rtcp);
    return 1;
}

void CRtspClient::udp_rx_thread()
{
    int idle = 0;
    bool outage = false;
    while (running) {
        // The poll set is rebuilt each round, so sockets opened or closed by the receive thread
        // are picked up within a second.
        pollfd fds[8];
        int track_of[8];
        bool rtcp_of[8];
        int n = 0;
        for (int i = 0; i < RCUA_TRACKS; i++) {
            RCUA_TRACK &t = rcua.tracks[i];
            if (t.rtp_fd > 0) {
                fds[n] = {t.rtp_fd, POLLIN, 0};
                track_of[n] = i;
                rtcp_of[n++] = false;
            }
            if (t.rtcp_fd > 0) {
                fds[n] = {t.rtcp_fd, POLLIN, 0};
                track_of[n] = i;
                rtcp_of[n++] = true;
            }
        }
        // With no sockets yet the round just sleeps 1 s and counts as idle.
        int r = n > 0 ? poll(fds, (nfds_t)n, 1000) : (sys_os_sleep_ms(1000), 0);
        bool data = false;
        for (int k = 0; r > 0 && k < n; k++) {
            if (fds[k].revents & POLLIN) {
                // The read comes before ||, so every ready socket is drained even after data was
                // already seen.
                data = rtsp_udp_rx(track_of[k], rtcp_of[k]) || data;
            }
        }
        if (data) {
            if (outage) {
                outage = false;
                notify(RTSP_EVT_DATA_RESUMED);
            }
            idle = 0;
        } else if (r <= 0 && ++idle >= idle_rounds && !outage) {
            outage = true;
            notify(RTSP_EVT_NODATA);
        }
    }
    log_print(VLOG_DEBUG, "%s, exit\r\n", "CRtspClient::udp_rx_thread");
}

int CRtspClient::get_h264_params(uint8_t *sps, int *sps_len, uint8_t *pps, int *pps_len)
{
    char sprop[1024];
    // The capacities are saved before the lengths are zeroed for the 'not found' result.
    int sps_cap = *sps_len;
    int pps_cap = *pps_len;
    *sps_len = 0;
    *pps_len = 0;
    if (rcua_get_h264_sprop(&rcua, nullptr, sprop, sizeof(sprop))) {
        const char *p = sprop;
        bool first = true;
        while (*p != '\0') {
            size_t len = strcspn(p, ",");
            uint8_t set[1024];
            int n = decode_set(p, len, set, sizeof(set));
            // An undecodable first set fails the call. Later bad sets are skipped.
            if (first && n == 0) {
                return 0;
            }
            first = false;
            if (n > 4) {
                // The NAL type is the low 5 bits of the byte after the start code: 7 is SPS, 8 is
                // PPS. The first fitting set of each type is kept.
                int type = set[4] & 0x1F;
                if (type == 7 && n <= sps_cap && *sps_len == 0) {
                    memcpy(sps, set, (size_t)n);
                    *sps_len = n;
                } else if (type == 8 && n <= pps_cap && *pps_len == 0) {
                    memcpy(pps, set, (size_t)n);
                    *pps_len = n;
                }
            }
            p += len;
            if (*p == ',') {
                p++;
            }
        }
        // Returns 1 whenever the SDP has a sprop value, even when neither set was found or fit.
        return 1;
    }
    // Without SDP sets, it falls back to the sets the depacketizer caught in the stream. Both are
    // needed, and both must fit.
    const RTP_PS_SLOT &s = video_rx.sps;
    const RTP_PS_SLOT &q = video_rx.pps;
    if (s.len == 0 || q.len == 0 || s.len > sps_cap || q.len > pps_cap) {
        return 0;
    }
    memcpy(sps, s.bytes, (size_t)s.len);
    *sps_len = s.len;
    memcpy(pps, q.bytes, (size_t)q.len);
    *pps_len = q.len;
    return 1;
}

int CRtspClient::get_h265_params(uint8_t *sps, int *sps_len, uint8_t *pps, int *pps_len, uint8_t *vps,
                                 int *vps_len)
{
    char t_vps[512];
    char t_sps[512];
    char t_pps[512];
    int donl = 0;
    struct Out {
        uint8_t *buf;
        int *len;
        int cap;
        const char *text;
        const RTP_PS_SLOT *slot;
    } outs[3] = {{vps, vps_len, *vps_len, t_vps, &video_rx.vps},
                 {sps, sps_len, *sps_len, t_sps, &video_rx.sps},
                 {pps, pps_len, *pps_len, t_pps, &video_rx.pps}};
    for (Out &o : outs) {
        *o.len = 0;
    }
    if (rcua_get_h265_sprop(&rcua, nullptr, &donl, t_vps, sizeof(t_vps), t_sps, sizeof(t_sps), t_pps,
                            sizeof(t_pps)) &&
        (t_vps[0] != '\0' || t_sps[0] != '\0' || t_pps[0] != '\0')) {
        // Every set the SDP names must decode into its output. A set the SDP leaves empty is left
        // at length 0.
        for (Out &o : outs) {
            if (o.text[0] != '\0') {
                *o.len = decode_set(o.text, strlen(o.text), o.buf, o.cap);
                if (*o.len == 0) {
                    return 0;
                }
            }
        }
        return 1;
    }
    // The fallback to sets caught in the stream needs all three, each within its capacity, before
    // anything is copied.
    for (Out &o : outs) {
        if (o.slot->len == 0 || o.slot->len > o.cap) {
            return 0;
        }
    }
    for (Out &o : outs) {
        memcpy(o.buf, o.slot->bytes, (size_t)o.slot->len);
        *o.len = o.slot->len;
    }
    return 1;
}

void CRtspClient::send_h264_params()
{
    char sprop[1024];
    if (!rcua_get_h264_sprop(&rcua, nullptr, sprop, sizeof(sprop))) {
        return;
    }
    sys_os_mutex_enter(cb_mutex);
    const char *p = sprop;
    // Each set goes to video_cb with timestamp 0 and sequence 0, all under cb_mutex. The loop
    // stops at the first undecodable set or when no callback is set.
    while (*p != '\0' && video_cb != nullptr) {
        size_t len = strcspn(p, ",");
        uint8_t set[1000];
        int n = decode_set(p, len, set, sizeof(set));
        if (n == 0) {
            break;
        }
        video_cb(set, n, 0, 0, user);
        p += len;
        if (*p == ',') {
            p++;
        }
    }
    sys_os_mutex_leave(cb_mutex);
}

void CRtspClient::send_h265_params()
{
    char vps[512];
    char sps[512];
    char pps[512];
    int donl = 0;
    if (!rcua_get_h265_sprop(&rcua, nullptr, &donl, vps, sizeof(vps), sps, sizeof(sps), pps, sizeof(pps))) {
        return;
    }
    sys_os_mutex_enter(cb_mutex);
    // Sets are sent in the order VPS, SPS, PPS. An empty text decodes to 0 and stops the rest from
    // being sent.
    for (const char *text : {(const char *)vps, (const char *)sps, (const char *)pps}) {
        uint8_t set[1024];
        int n = decode_set(text, strlen(text), set, sizeof(set));
        if (n == 0 || video_cb == nullptr) {
            break;
        }
        video_cb(set, n, 0, 0, user);
    }
    sys_os_mutex_leave(cb_mutex);
}
