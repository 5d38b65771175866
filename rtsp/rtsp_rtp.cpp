/*
 * Turns a session's media frames into RTP packets and sends them. Each codec path cuts a frame
 * into payloads: H.264 and H.265 NAL units whole or fragmented, AAC behind an AU header, plain
 * chunks otherwise. Each payload goes to rtp_build. rtp_build writes the RTP header into the bytes
 * in front of the payload, plus the interleaved prefix and replay extension when used. It protects
 * a copy with SRTP when asked, and sends over the RTSP connection or UDP. Frames are thus
 * rewritten in place and need writable room before their data: up to 32 bytes of prefix plus the 2
 * to 4 bytes of a fragment or AU header.
 */
#include "rtsp_rtp.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

#include "media_util.h"
#include "rtsp_rsua.h"
#include "rtsp_rtcp.h"
#include "sys_bytes.h"
#include "sys_log.h"
#include "sys_net.h"
#include "sys_os.h"

namespace {

// Largest SRTP packet, prefix included; a longer one fails with -1.
constexpr int k_srtp_buf = 1600;

bool sending(RUA *rua)
{
    return (rua_flags(rua) & RUA_F_SENDING) != 0;
}

int h264_type(uint8_t b)
{
    return b & 0x1F;
}

int h265_type(uint8_t b)
{
    return (b >> 1) & 0x3F;
}

// Walks the NAL units of an Annex-B frame: *nal and *nal_len get the unit
// without its start code; returns false at the end.
struct NalWalker {
    const uint8_t *p;
    const uint8_t *end;

    // Skips the zeros of the start code found and takes the next byte as its 01; the unit runs to
    // the next start code or the end, and last marks the frame's final unit.
    bool next(uint8_t **nal, int *nal_len, bool *last)
    {
        const uint8_t *sc = find_start_code(p, end);
        if (sc >= end) {
            return false;
        }
        while (sc < end && *sc == 0) {
            sc++;
        }
        const uint8_t *start = sc + 1;  // past the 01
        const uint8_t *stop = find_start_code(start, end);
        *nal = const_cast<uint8_t *>(start);
        *nal_len = (int)(stop - start);
        *last = stop >= end;
        p = stop;
        return true;
    }
};

// Chunks of at most RTP_MAX_PAYLOAD bytes, marker on the last.
int send_chunks(RUA *rua, int track, uint8_t *data, int len, uint32_t ts)
{
    // The result is the last packet's, so an empty frame sends nothing and returns 0; a frame of
    // two and a half maximum payloads goes as three packets, marker on the third.
    int ret = 0;
    int off = 0;
    while (off < len) {
        int n = len - off > RTP_MAX_PAYLOAD ? RTP_MAX_PAYLOAD : len - off;
        ret = rtp_build(rua, track, data + off, n, ts, off + n >= len ? 1 : 0);
        if (ret < 0) {
            return -1;
        }
        off += n;
    }
    return ret;
}

int send_nal_units(RUA *rua, uint8_t *data, int len, uint32_t ts, bool h265)
{
    RUA_TRACK *t = &rua->track[RUA_TRACK_VIDEO];
    NalWalker w{data, data + len};
    uint8_t *nal = nullptr;
    int nal_len = 0;
    bool last = false;
    // A frame with no start code sends nothing: 1 for H.264, -1 for H.265.
    if (find_start_code(data, data + len) >= data + len) {
        return h265 ? -1 : 1;
    }
    // A replay session whose last PLAY set frames to 2 sends key units only.
    bool intra_only = (rua_flags(rua) & RUA_F_REPLAY) && rua->frames == 2;
    int ret = 0;
    const int hdr = h265 ? 2 : 1;
    while (w.next(&nal, &nal_len, &last)) {
        if (nal_len < hdr) {
            continue;
        }
        int type = h265 ? h265_type(nal[0]) : h264_type(nal[0]);
        // Key units are H.264 type 5 and H.265 types 16 to 23. The C bit is cleared before each
        // unit so it never lingers from an earlier one.
        bool key = h265 ? (type >= 16 && type <= 23) : type == 5;
        __atomic_fetch_and(&t->ext_flags, ~RTP_EXT_C, __ATOMIC_SEQ_CST);
        if (key) {
            __atomic_fetch_or(&t->ext_flags, RTP_EXT_C, __ATOMIC_SEQ_CST);
        }
        if (intra_only && !key) {
            continue;
        }
        // A unit that fits goes whole, marker on the frame's last unit.
        if (nal_len <= RTP_NAL_FRAGMENT) {
            ret = rtp_build(rua, RUA_TRACK_VIDEO, nal, nal_len, ts, last ? 1 : 0);
            if (ret < 0) {
                return -1;
            }
            continue;
        }
        // Fragments: the payload header and FU header go over bytes already
        // sent (or over the NAL header itself for the first fragment).
        uint8_t h0 = nal[0];
        // The first fragment starts past the NAL header and loses hdr bytes of room; h0 and type
        // are kept because its headers overwrite nal[0].
        int pos = hdr;
        bool first = true;
        while (pos < nal_len) {
            int room = first ? RTP_NAL_FRAGMENT - hdr : RTP_NAL_FRAGMENT;
            int n = nal_len - pos > room ? room : nal_len - pos;
            bool end_frag = pos + n >= nal_len;
            uint8_t *payload;
            int plen;
            if (h265) {
                // Two payload-header bytes, then the FU header with start (0x80) and end (0x40)
                // bits; at pos 2 they cover the start code's last byte and the NAL header.
                payload = nal + pos - 3;
                payload[0] = 0x62;
                payload[1] = 0x01;
                payload[2] = (uint8_t)(type | (first ? 0x80 : 0) | (end_frag ? 0x40 : 0));
                plen = 3 + n;
            } else {
                // The indicator keeps the unit's NRI bits with type 28, then the FU header; at pos
                // 1 both cover the start code's last byte and the NAL header.
                payload = nal + pos - 2;
                payload[0] = (uint8_t)((h0 & 0x60) | 28);
                payload[1] = (uint8_t)(type | (first ? 0x80 : 0) | (end_frag ? 0x40 : 0));
                plen = 2 + n;
            }
            // Marker only on the final fragment of the frame's last unit.
            ret = rtp_build(rua, RUA_TRACK_VIDEO, payload, plen, ts, (end_frag && last) ? 1 : 0);
            if (ret < 0) {
                return -1;
            }
            pos += n;
            first = false;
        }
    }
    return ret;
}

int send_all_udp(RUA *rua, int fd, const uint8_t *data, int len, const sockaddr *dst, socklen_t dst_len)
{
    // Would-block and interrupted sends are retried every 1 ms until the deadline; the signed
    // difference stays right across a wrap of the ms tick.
    uint32_t deadline = sys_os_get_ms() + RTSP_SEND_TIMEOUT_MS;
    int sent = 0;
    while (sent < len) {
        if (!sending(rua)) {
            // Sending stopped: 0, which rtp_build counts as a failed packet.
            return 0;
        }
        ssize_t n = sendto(fd, data + sent, (size_t)(len - sent), MSG_NOSIGNAL | MSG_DONTWAIT, dst, dst_len);
        if (n > 0) {
            sent += (int)n;
            continue;
        }
        int err = errno;
        if ((n < 0 && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)) &&
            (int32_t)(deadline - sys_os_get_ms()) > 0) {
            sys_os_sleep_ms(1);
            continue;
        }
        log_print(VLOG_ERROR, "%s, send failed, fd[%d], tlen[%d,%d], err[%d][%s]!!!\r\n", "rtp_udp_tx", fd, (int)n,
                  len - sent, err, strerror(err));
        return -1;
    }
    return sent;
}

}  // namespace

int rtp_udp_dest(RUA *rua, int track, int port_add, sockaddr_storage *dst, socklen_t *dst_len)
{
    RUA_TRACK *t = &rua->track[track];
    memset(dst, 0, sizeof(*dst));
    // port_add is 0 for RTP and 1 for RTCP.
    uint16_t port = (uint16_t)(t->port + port_add);
    // Unicast goes to the client's address; otherwise to the track's multicast name, resolved on
    // each call, IPv4 preferred when both resolve.
    if (rua_flags(rua) & RUA_F_UNICAST) {
        if (rua->is_v4) {
            auto *a = reinterpret_cast<sockaddr_in *>(dst);
            *a = rua->addr4;
            a->sin_port = htons(port);
            *dst_len = sizeof(sockaddr_in);
            return 1;
        }
        if (rua->is_v6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(dst);
            *a = rua->addr6;
            a->sin6_port = htons(port);
            *dst_len = sizeof(sockaddr_in6);
            return 1;
        }
        return 0;
    }
    NET_ADDRS addrs;
    memset(&addrs, 0, sizeof(addrs));
    if (!get_address_by_name(t->mcast_addr, 1, &addrs)) {
        return 0;
    }
    if (addrs.has_v6 && !addrs.has_v4) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(dst);
        *a = addrs.addr_v6;
        a->sin6_port = htons(port);
        *dst_len = sizeof(sockaddr_in6);
        return 1;
    }
    if (addrs.has_v4) {
        auto *a = reinterpret_cast<sockaddr_in *>(dst);
        *a = addrs.addr_v4;
        a->sin_port = htons(port);
        *dst_len = sizeof(sockaddr_in);
        return 1;
    }
    return 0;
}

int rtp_tcp_tx(RUA *rua, const uint8_t *data, int len)
{
    if (!rua_conn_open(rua)) {
        return -1;
    }
    // 0 while not sending, -1 once the connection ended; both differ from len, so rtp_build
    // returns -1.
    if (!sending(rua)) {
        return 0;
    }
    // Whole packet under the connection lock, bounded in time; a peer that
    // stops reading ends its own connection and nobody else's.
    int n = rtsp_conn_send(rua, reinterpret_cast<const char *>(data), len);
    if (n < 0) {
        // A client that has gone (reset, or its connection already ended)
        // is no fault of the server's.
        int err = errno;
        bool gone = err == ECONNRESET || err == EPIPE || err == ENOTCONN;
        log_print(gone ? VLOG_INFO : VLOG_ERROR, "%s, send failed, fd[%d], tlen[%d,%d], err[%d][%s]!!!\r\n",
                  "rtp_tcp_tx", rua->sock, n, len, err, strerror(err));
    }
    return n;
}

int rtp_udp_tx(RUA *rua, int track, const uint8_t *data, int len)
{
    sockaddr_storage dst;
    socklen_t dst_len = 0;
    if (!rtp_udp_dest(rua, track, 0, &dst, &dst_len)) {
        return -1;
    }
    int fd = rua->track[track].rtp_fd;
    if (fd <= 0) {
        return -1;
    }
    if (!sending(rua)) {
        return 0;
    }
    return send_all_udp(rua, fd, data, len, reinterpret_cast<sockaddr *>(&dst), dst_len);
}

int rtp_build(RUA *rua, int track, uint8_t *payload, int len, uint32_t ts, int marker)
{
    RUA_TRACK *t = &rua->track[track];
    // A due report goes out just before this packet, carrying the timestamp about to be used;
    // t->ts keeps it for the BYE.
    rtcp_check_sr(rua, track, ts);
    t->ts = ts;

    uint32_t flags = rua_flags(rua);
    bool tcp = (flags & RUA_F_TCP) != 0;
    bool replay = (flags & RUA_F_REPLAY) != 0;
    int rtp_len = 12 + (replay ? 16 : 0);
    int prefix = rtp_len + (tcp ? 4 : 0);
    uint8_t *p = payload - prefix;
    uint8_t *q = p;
    if (tcp) {
        q[0] = '$';
        q[1] = (uint8_t)(t->interleaved & 0xFF);
        put_u16_be(q + 2, (uint16_t)(rtp_len + len));
        q += 4;
    }
    // 0x90 adds the extension bit. The extension carries its profile, a length of 3 words, NTP
    // seconds and fraction, the flag and CSeq bytes and two zeros.
    q[0] = replay ? 0x90 : 0x80;
    q[1] = (uint8_t)((marker ? 0x80 : 0) | (t->pt & 0x7F));
    put_u16_be(q + 2, (uint16_t)(t->seq & 0xFFFF));
    put_u32_be(q + 4, ts);
    put_u32_be(q + 8, t->ssrc);
    if (replay) {
        // Reading and clearing D in one step puts it on exactly one packet after it was set; other
        // bits stay.
        uint32_t ext = __atomic_fetch_and(&t->ext_flags, ~RTP_EXT_D, __ATOMIC_SEQ_CST);
        put_u16_be(q + 12, RTP_REPLAY_EXT_PROFILE);
        put_u16_be(q + 14, 3);
        put_u32_be(q + 16, t->ext_ntp_sec);
        put_u32_be(q + 20, t->ext_ntp_frac);
        q[24] = (uint8_t)(ext & 0xFF);
        q[25] = (uint8_t)((ext >> 8) & 0xFF);
        q[26] = 0;
        q[27] = 0;
    }
    int total = prefix + len;

    int ret;
    // The copy is protected past the 4-byte interleaved prefix, whose length is then rewritten to
    // include the trailer; the caller's buffer keeps the clear packet.
    if (flags & RUA_F_SRTP) {
        uint8_t buf[k_srtp_buf + SRTP_MAX_TRAILER_LEN];
        if (t->srtp == nullptr) {
            log_print(VLOG_ERROR, "%s, srtp is null!\r\n", "rtp_build");
            ret = -1;
        } else if (total > k_srtp_buf) {
            ret = -1;
        } else {
            memcpy(buf, p, (size_t)total);
            int off = tcp ? 4 : 0;
            int plen = total - off;
            if (srtp_protect(t->srtp, buf + off, &plen) != srtp_err_status_ok) {
                log_print(VLOG_ERROR, "%s, srtp_protect failed\r\n", "rtp_build");
                ret = -1;
            } else {
                if (tcp) {
                    put_u16_be(buf + 2, (uint16_t)plen);
                }
                int n = off + plen;
                int sent = tcp ? rtp_tcp_tx(rua, buf, n) : rtp_udp_tx(rua, track, buf, n);
                ret = sent == n ? sent : -1;
            }
        }
    } else {
        int sent = tcp ? rtp_tcp_tx(rua, p, total) : rtp_udp_tx(rua, track, p, total);
        ret = sent == total ? sent : -1;
    }
    // A PLAY answer names the next number from another thread.
    __atomic_store_n(&t->seq, (t->seq + 1) & 0xFFFF, __ATOMIC_SEQ_CST);
    // Sequence and counters advance even after a failed send; octet_count counts payload bytes
    // only.
    t->octet_count += (uint32_t)len;
    t->pkt_count++;
    return ret;
}

int rtp_h264_video_tx(RUA *rua, uint8_t *data, int len, uint32_t ts)
{
    return send_nal_units(rua, data, len, ts, false);
}

int rtp_h265_video_tx(RUA *rua, uint8_t *data, int len, uint32_t ts)
{
    return send_nal_units(rua, data, len, ts, true);
}

int rtp_video_tx(RUA *rua, uint8_t *data, int len, uint32_t ts)
{
    return send_chunks(rua, RUA_TRACK_VIDEO, data, len, ts);
}

int rtp_audio_tx(RUA *rua, uint8_t *data, int len, uint32_t ts)
{
    return send_chunks(rua, RUA_TRACK_AUDIO, data, len, ts);
}

int rtp_metadata_tx(RUA *rua, uint8_t *data, int len, uint32_t ts)
{
    return send_chunks(rua, RUA_TRACK_METADATA, data, len, ts);
}

int rtp_aac_audio_tx(RUA *rua, uint8_t *data, int len, uint32_t ts)
{
    // A 7-byte ADTS header (sync 0xFFF) is dropped; a frame without one is sent as it is.
    if (len >= 7 && data[0] == 0xFF && data[1] >= 0xF0) {
        data += 7;
        len -= 7;
    }
    int ret = 0;
    int off = 0;
    // One 16-bit AU header: the size above a 3-bit index of 0, so 200 bytes give 200 << 3 =
    // 0x0640.
    uint16_t au = (uint16_t)((len & 0x1FFF) << 3);
    while (off < len) {
        int n = len - off > RTP_MAX_PAYLOAD ? RTP_MAX_PAYLOAD : len - off;
        // The 4-byte AU header section goes over the bytes before each chunk: the ADTS tail, or
        // bytes already sent. Every fragment names the whole AU's size.
        uint8_t *p = data + off - 4;
        put_u16_be(p, 16);
        put_u16_be(p + 2, au);
        ret = rtp_build(rua, RUA_TRACK_AUDIO, p, 4 + n, ts, off + n >= len ? 1 : 0);
        if (ret < 0) {
            return -1;
        }
        off += n;
    }
    return ret;
}
