/*
 * Builds RTCP packets, sends them on each track's RTCP path, and watches what clients send back.
 * rtp_build calls rtcp_check_sr before every RTP packet, which decides whether a report is due. A
 * report is an SR followed by an SDES CNAME (rtcp_make_sr). rtcp_build then wraps it in SRTP and
 * the interleaved '$' header, or sends it to the UDP port after the RTP one. The receive thread
 * only refreshes the session's activity, and runs while RUA_F_RTCP stays set.
 */
#include "rtsp_rtcp.h"

#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "rtsp_rsua.h"
#include "rtsp_rtp.h"
#include "rtsp_task.h"
#include "sys_bytes.h"
#include "sys_log.h"
#include "sys_net.h"
#include "sys_os.h"

// rtcp_make_sr pads the SDES chunk to 32-bit words; these 21 characters make the chunk exactly 32
// bytes and the compound packet 60.
static_assert(sizeof(RTCP_CNAME) - 1 == 21, "the CNAME is 21 characters");

int rtcp_make_sr(uint8_t *out, uint32_t ssrc, uint64_t ntp_us, uint32_t rtp_ts, uint32_t packets, uint32_t octets,
                 const char *cname)
{
    uint8_t *p = out;
    // 0x80 is version 2 with no report blocks; the length counts 32-bit words minus one, so the
    // 28-byte SR gives 6.
    p[0] = 0x80;
    p[1] = 200;
    put_u16_be(p + 2, 6);
    put_u32_be(p + 4, ssrc);
    // ntp_us 1,500,000 gives seconds 1 and fraction (500000 << 32) / 1000000 = 0x80000000.
    put_u32_be(p + 8, (uint32_t)(ntp_us / 1000000));
    put_u32_be(p + 12, (uint32_t)(((ntp_us % 1000000) << 32) / 1000000));
    put_u32_be(p + 16, rtp_ts);
    put_u32_be(p + 20, packets);
    put_u32_be(p + 24, octets);
    int len = 28;
    size_t n = cname != nullptr ? strlen(cname) : 0;
    if (n == 0) {
        return len;
    }
    // The item length is one byte.
    if (n > 255) {
        n = 255;
    }
    uint8_t *s = p + len;
    // One chunk (count 1 in 0x81) with a CNAME item (type 1). The length field (n + 10) / 4 is the
    // padded chunk's words minus one: n = 21 gives 31 bytes plus the end byte, 32 bytes, 8 words,
    // length 7.
    s[0] = 0x81;
    s[1] = 202;
    put_u16_be(s + 2, (uint16_t)((n + 10) / 4));
    put_u32_be(s + 4, ssrc);
    s[8] = 1;
    s[9] = (uint8_t)n;
    memcpy(s + 10, cname, n);
    int sdes = 10 + (int)n;
    s[sdes++] = 0;  // end of items
    while (sdes % 4 != 0) {
        s[sdes++] = 0;
    }
    return len + sdes;
}

int rtcp_build(RUA *rua, int track, uint8_t *packet, int len)
{
    RUA_TRACK *t = &rua->track[track];
    uint32_t flags = rua_flags(rua);
    bool tcp = (flags & RUA_F_TCP) != 0;
    uint8_t protected_buf[2048 + SRTP_MAX_TRAILER_LEN + 4];
    // The 4 free bytes in front of packet take the interleaved header, so a plain packet is sent
    // without a copy; the SRTP copy keeps the same gap.
    uint8_t *p = packet - 4;
    int plen = len;
    if (flags & RUA_F_SRTP) {
        if (t->srtp == nullptr) {
            log_print(VLOG_ERROR, "%s, srtp is null!\r\n", "rtcp_build");
            return -1;
        }
        memcpy(protected_buf + 4, packet, (size_t)len);
        // plen grows by the SRTP trailer and is what gets framed and sent; the return value stays
        // the clear length.
        if (srtp_protect_rtcp(t->srtp, protected_buf + 4, &plen) != srtp_err_status_ok) {
            log_print(VLOG_ERROR, "%s, srtp_protect_rtcp failed\r\n", "rtcp_build");
            return -1;
        }
        p = protected_buf;
    }
    if (tcp) {
        p[0] = '$';
        // RTCP takes the channel after the track's RTP channel.
        p[1] = (uint8_t)((t->interleaved + 1) & 0xFF);
        put_u16_be(p + 2, (uint16_t)plen);
        int n = rtp_tcp_tx(rua, p, plen + 4);
        return n == plen + 4 ? len : -1;
    }
    sockaddr_storage dst;
    socklen_t dst_len = 0;
    if (!rtp_udp_dest(rua, track, 1, &dst, &dst_len) || t->rtcp_fd <= 0) {
        return -1;
    }
    // A single non-blocking attempt: a report that cannot leave at once is dropped.
    ssize_t n = sendto(t->rtcp_fd, p + 4, (size_t)plen, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&dst),
                       dst_len);
    if (n != plen) {
        char ip[128];
        log_print(VLOG_ERROR, "%s, slen = %d, size = %d, ip=%s\r\n", "rtcp_udp_tx", (int)n, plen,
                  get_ip_str(reinterpret_cast<sockaddr *>(&dst), ip, sizeof(ip)));
        return -1;
    }
    return len;
}

void rtcp_send_sr(RUA *rua, int track, uint32_t rtp_ts, uint64_t ntp_us)
{
    RUA_TRACK *t = &rua->track[track];
    snprintf(t->cname, sizeof(t->cname), "%s", RTCP_CNAME);
    uint8_t buf[2048];
    memset(buf, 0, sizeof(buf));
    // Starting 64 bytes in leaves room for the header rtcp_build writes in front.
    uint8_t *packet = buf + 64;
    int len = rtcp_make_sr(packet, t->ssrc, ntp_us, rtp_ts, t->pkt_count, t->octet_count, t->cname);
    rtcp_build(rua, track, packet, len);
    // rtcp_check_sr overwrites this with the current time, so the report interval is measured on
    // the clock rather than on frame time.
    t->sr_time = ntp_us;
}

int rtcp_make_bye(uint8_t *out, uint32_t ssrc)
{
    out[0] = 0x81;
    out[1] = 203;
    put_u16_be(out + 2, 1);
    put_u32_be(out + 4, ssrc);
    return 8;
}

void rtcp_send_bye(RUA *rua, int track)
{
    RUA_TRACK *t = &rua->track[track];
    snprintf(t->cname, sizeof(t->cname), "%s", RTCP_CNAME);
    uint8_t buf[2048];
    memset(buf, 0, sizeof(buf));
    uint8_t *packet = buf + 64;
    // A compound packet starts with a report: the last one of this source.
    int len = rtcp_make_sr(packet, t->ssrc, sys_get_ntp_time(), t->ts, t->pkt_count, t->octet_count, t->cname);
    // The report carries t->ts, the last timestamp rtp_build used; the BYE follows it in the same
    // datagram or frame.
    len += rtcp_make_bye(packet + len, t->ssrc);
    rtcp_build(rua, track, packet, len);
}

void rtcp_check_sr(RUA *rua, int track, uint32_t rtp_ts)
{
    RUA_TRACK *t = &rua->track[track];
    uint64_t now = sys_get_ntp_time();
    // The first report goes out with the first packet; later ones need both tests. The unsigned
    // octet difference survives wrap-around. delta * 5 / 1000 >= 28 means at least 5600 new
    // octets, and more than 5 seconds must have passed. A clock that went back holds reports off.
    if (t->sr_sent) {
        bool enough_octets = (uint64_t)(t->octet_count - t->sr_octets) * 5 / 1000 >= 28;
        bool enough_time = now > t->sr_time && now - t->sr_time > RTCP_SR_INTERVAL_US;
        if (!enough_octets || !enough_time) {
            return;
        }
    }
    // A timestamp that stands for another instant than now (a file frame's
    // place on the session's time line, a relayed frame's source time) is
    // reported with that instant: players map it as the packets say.
    rtcp_send_sr(rua, track, rtp_ts, t->frame_ntp_us != 0 ? t->frame_ntp_us : now);
    t->sr_time = now;
    t->sr_octets = t->octet_count;
    t->sr_sent = 1;
}

namespace {

// Addresses only, not ports; a family the session has no address for never matches.
bool rtcp_from_client(const RUA *rua, const sockaddr_storage &from)
{
    if (from.ss_family == AF_INET && rua->is_v4) {
        return reinterpret_cast<const sockaddr_in &>(from).sin_addr.s_addr == rua->addr4.sin_addr.s_addr;
    }
    if (from.ss_family == AF_INET6 && rua->is_v6) {
        return memcmp(&reinterpret_cast<const sockaddr_in6 &>(from).sin6_addr, &rua->addr6.sin6_addr,
                      sizeof(in6_addr)) == 0;
    }
    return false;
}

}  // namespace

void *rtsp_rtcp_rx_thread(void *arg)
{
    auto *rua = static_cast<RUA *>(arg);
    while (rua_flags(rua) & RUA_F_RTCP) {
        pollfd fds[RUA_TRACKS];
        int tracks[RUA_TRACKS];
        int n = 0;
        // Rebuilt each round, so an RTCP socket opened later is polled too; tracks maps poll
        // entries back to tracks.
        for (int i = 0; i < RUA_TRACKS; i++) {
            if (rua->track[i].rtcp_fd > 0) {
                fds[n] = pollfd{rua->track[i].rtcp_fd, POLLIN, 0};
                tracks[n++] = i;
            }
        }
        if (n == 0) {
            sys_os_sleep_ms(1000);
            continue;
        }
        int r = poll(fds, (nfds_t)n, 1000);
        if (r == 0) {
            continue;
        }
        if (r < 0) {
            sys_os_sleep_ms(10);
            continue;
        }
        for (int k = 0; k < n; k++) {
            if (!(fds[k].revents & (POLLIN | POLLERR))) {
                continue;
            }
            uint8_t buf[2048];
            sockaddr_storage from;
            // The address buffer is sized as sockaddr_in6 (28) for v6-only sessions, sockaddr_in
            // (16) otherwise.
            socklen_t from_len = rua->is_v6 && !rua->is_v4 ? 28 : 16;
            ssize_t got = recvfrom(rua->track[tracks[k]].rtcp_fd, buf, sizeof(buf), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr *>(&from), &from_len);
            // The datagram's content is never parsed; only its sender counts.
            if (got > 0) {
                // Only the session's own client keeps it alive: anyone can
                // send datagrams to the port.
                if (rtcp_from_client(rua, from)) {
                    rua_set_activity(rua, (uint32_t)rtsp_uptime());
                }
            } else {
                log_print(VLOG_ERROR, "%s, recvfrom return %d,err[%s]!!!\r\n", "rtsp_rtcp_rx_thread", (int)got,
                          sys_os_get_socket_error());
            }
        }
    }
    return nullptr;
}
