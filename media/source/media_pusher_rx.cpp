// The pusher's receive side: listening and receiving sockets of modes 0
// and 1, the TCP records and UDP datagrams, the receive threads, a
// publisher's UDP sockets in mode 2, and the depacketizers by codec.
#include "media_pusher.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include "media_codec.h"
#include "rtsp_rsua.h"
#include "rtsp_task.h"
#include "sys_bytes.h"
#include "sys_log.h"
#include "sys_net.h"

namespace {

// Video depacketizer callback: user is the pusher, the RTP time stamp is mapped through videoTime,
// and the sequence argument is ignored. A frame goes on with a null time only when the mapping
// reports false.
void pusher_video_cb(uint8_t *data, int len, uint32_t ts, uint16_t, void *user)
{
    auto *pusher = static_cast<CMediaPusher *>(user);
    MEDIA_TIME t{};
    pusher->onVideoFrame(data, len, pusher->videoTime(ts, &t) ? &t : nullptr);
}

// Audio counterpart of the video callback. audioTime returns false for codecs it cannot time, and
// those frames go on with a null time.
void pusher_audio_cb(uint8_t *data, int len, uint32_t ts, uint16_t, void *user)
{
    auto *pusher = static_cast<CMediaPusher *>(user);
    MEDIA_TIME t{};
    pusher->onAudioFrame(data, len, pusher->audioTime(ts, &t) ? &t : nullptr);
}

// Metadata frames are delivered without a mapped time; both the time stamp and the sequence
// argument are dropped.
void pusher_metadata_cb(uint8_t *data, int len, uint32_t, uint16_t, void *user)
{
    static_cast<CMediaPusher *>(user)->deliverFrame(data, len, 2, 0);
}

// Thread entry that runs the TCP receive loop of the pusher passed as the argument until that loop
// returns.
void *pusher_tcp_thread(void *arg)
{
    static_cast<CMediaPusher *>(arg)->tcpRecvThread();
    return nullptr;
}

// Thread entry for the UDP receive loop, which serves both the UDP mode and an RTSP publisher.
void *pusher_udp_thread(void *arg)
{
    static_cast<CMediaPusher *>(arg)->udpRecvThread();
    return nullptr;
}

// Zero marks "no socket" throughout this file, so only positive descriptors are closed. The field
// is always set back to 0, which makes a second call harmless.
void close_fd(int *fd)
{
    if (*fd > 0) {
        close(*fd);
    }
    *fd = 0;
}

// Sets both the send and the receive buffer to PUSHER_SOCK_BUF. A refusal is only logged and the
// socket is still used; with_errno picks whether the message carries errno.
void set_buffers(int fd, const char *fn, bool with_errno)
{
    int size = PUSHER_SOCK_BUF;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
        if (with_errno) {
            log_print(VLOG_WARN, "%s, setsockopt SO_SNDBUF error[%d]\r\n", fn, errno);
        } else {
            log_print(VLOG_WARN, "%s, setsockopt SO_SNDBUF error!!!\r\n", fn);
        }
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
        if (with_errno) {
            log_print(VLOG_WARN, "%s, setsockopt SO_RCVBUF error[%d]\r\n", fn, errno);
        } else {
            log_print(VLOG_WARN, "%s, setsockopt SO_RCVBUF error!!!\r\n", fn);
        }
    }
}

// Drops a partly received TCP record and its buffer, so the next read starts again at the 4-byte
// header.
void free_record(PUSHER_RX *rec)
{
    free(rec->pkt);
    rec->pkt = nullptr;
    rec->received = 0;
    rec->pkt_size = 0;
}

// Port in host order; any family other than AF_INET6 is read as IPv4.
int port_of(const sockaddr_storage *a)
{
    if (a->ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(a)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in *>(a)->sin_port);
}

// One wait of the receive threads: at most a second, so that a stop is
// seen soon. The ready count, 0 or -1 (an error is logged and slowed down).
int wait_readable(const char *fn, pollfd *fds, int n)
{
    // A return of -1 with EINTR is neither logged nor slowed, and callers treat it like a timeout
    // and go round again. The 10 ms sleep keeps a poll that fails every time from spinning.
    int r = poll(fds, (nfds_t)n, 1000);
    if (r < 0 && errno != EINTR) {
        log_print(VLOG_ERROR, "%s, select err[%s], max fd[%d], sret[%d]!!!\r\n", fn, strerror(errno), fds[n - 1].fd,
                  r);
        sys_os_sleep_ms(10);
    }
    return r;
}

}  // namespace

// Reassembles one framed record from a TCP stream with a single recv per call, so a slow sender
// never blocks the poll loop. Returns 0 while bytes are missing and -1 when the peer closed or
// failed or the length is too large. Otherwise it returns the record's total size, and the buffer,
// header included, then belongs to the caller, who frees it. Example: 0x05DC at offset 2 gives a
// 1500-byte payload, a 1504-byte buffer and a return of 1504 once all of it has arrived.
int pusher_tcp_packet_rx(int fd, PUSHER_RX *rec, uint8_t **record)
{
    const char *fn = "CMediaPusher::tcpPacketRx";
    *record = nullptr;
    // Header phase: rec->hdr collects up to 4 bytes, possibly across several calls.
    if (rec->received < 4) {
        ssize_t n = recv(fd, rec->hdr + rec->received, 4 - rec->received, 0);
        if (n <= 0) {
            log_print(VLOG_ERROR, "%s, recv ret=%d, offset=%d\r\n", fn, (int)n, (int)rec->received);
            return -1;
        }
        rec->received += (uint32_t)n;
        if (rec->received < 4) {
            return 0;
        }
        // Only bytes 2 and 3 are read, as a big-endian payload length; bytes 0 and 1 are kept in
        // the record but not checked.
        uint32_t len = get_u16_be(rec->hdr + 2);
        if (len > (uint32_t)PUSHER_TCP_MAX_LEN) {
            log_print(VLOG_ERROR, "%s, len[%d] > %d !!!\r\n", fn, (int)len + 4, 65536);
            return -1;
        }
        rec->pkt = static_cast<uint8_t *>(malloc(len + 4));
        if (rec->pkt == nullptr) {
            log_print(VLOG_ERROR, "%s, dyn_recv_buf len = %d memory failed!!!\r\n", fn, (int)len + 4);
            return -1;
        }
        // The header is copied into the record, so callers see the whole frame and must skip its
        // first 4 bytes themselves.
        memcpy(rec->pkt, rec->hdr, 4);
        rec->pkt_size = len + 4;
        // A zero-length payload needs no further read and completes at once with a return of 4.
        if (len > 0) {
            return 0;
        }
    } else {
        // Once the header is done the buffer must exist; a missing one is treated like a broken
        // connection.
        if (rec->pkt == nullptr) {
            log_print(VLOG_ERROR, "%s, recv_offset[%u],dyn_recv_buf is null!!!\r\n", fn, rec->received);
            return -1;
        }
        ssize_t n = recv(fd, rec->pkt + rec->received, rec->pkt_size - rec->received, 0);
        if (n <= 0) {
            log_print(VLOG_ERROR, "%s, recv ret %d, offset=%d\r\n", fn, (int)n, (int)rec->received);
            return -1;
        }
        rec->received += (uint32_t)n;
        if (rec->received < rec->pkt_size) {
            return 0;
        }
    }
    // Ownership passes to the caller, and the state is cleared for the next record.
    int total = (int)rec->pkt_size;
    *record = rec->pkt;
    rec->pkt = nullptr;
    rec->received = 0;
    rec->pkt_size = 0;
    return total;
}

// run is set before the thread starts so that its loop does not exit at once. The TCP mode gets
// the accepting loop, and every other mode gets the UDP loop.
void CMediaPusher::startThread()
{
    run = 1;
    thread = sys_os_create_thread(cfg.mode == PUSHER_MODE_TCP ? pusher_tcp_thread : pusher_udp_thread, this);
}

// The loops check run after each poll wait of at most a second, so the join returns within about
// that time.
void CMediaPusher::stopThread()
{
    run = 0;
    sys_os_thread_join(&thread);
}

// Resolves ip, or takes the local IPv4 address when ip is empty, and sets the port. It then opens,
// binds and, for TCP, listens with a backlog of 5; IPv6 is preferred when the name has both
// families. Returns the descriptor and its family, or -1. optional only lowers a bind or listen
// failure to a warning, and any mode other than TCP or UDP gives -1 before a socket is made.
int CMediaPusher::initSocket(const char *ip, int port, int mode, int *family, bool optional)
{
    const char *fn = "CMediaPusher::initSocket";
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (ip != nullptr && ip[0] != '\0') {
        NET_ADDRS a{};
        if (!get_address_by_name(ip, mode == PUSHER_MODE_UDP ? 1 : 0, &a) || (!a.has_v4 && !a.has_v6)) {
            log_print(VLOG_ERROR, "%s, invalid ip: %s\r\n", fn, ip);
            return -1;
        }
        if (a.has_v6) {
            memcpy(&addr, &a.addr_v6, sizeof(a.addr_v6));
            len = sizeof(sockaddr_in6);
        } else {
            memcpy(&addr, &a.addr_v4, sizeof(a.addr_v4));
            len = sizeof(sockaddr_in);
        }
    } else {
        addr.ss_family = AF_INET;
        if (!get_local_ip_addr(reinterpret_cast<sockaddr *>(&addr))) {
            return -1;
        }
        len = sizeof(sockaddr_in);
    }
    if (addr.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port = htons((uint16_t)port);
    } else {
        reinterpret_cast<sockaddr_in *>(&addr)->sin_port = htons((uint16_t)port);
    }
    int type = mode == PUSHER_MODE_TCP ? SOCK_STREAM : (mode == PUSHER_MODE_UDP ? SOCK_DGRAM : -1);
    if (type < 0) {
        return -1;
    }
    int fd = socket(addr.ss_family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (mode == PUSHER_MODE_TCP) {
        int on = 1;
        // Lets a restarted pusher bind its TCP port while old connections on it are still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    set_buffers(fd, fn, false);
    int failed = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        failed = TCP_LISTEN_BIND;
    } else if (mode == PUSHER_MODE_TCP && listen(fd, 5) != 0) {
        failed = TCP_LISTEN_LISTEN;
    }
    if (failed != 0) {
        // The address, the port and why, as the other listeners say it.
        int err = errno;
        char text[256];
        tcp_listen_failure_text(reinterpret_cast<sockaddr *>(&addr), failed, err, text, sizeof(text));
        log_print(optional ? VLOG_WARN : VLOG_ERROR, "%s, %s (errno=%d)!!!\r\n", fn, text, err);
        close(fd);
        return -1;
    }
    *family = addr.ss_family;
    return fd;
}

// RTP senders send their reports to the RTP port + 1; without them the
// tracks still play, anchored together where the stream started.
void CMediaPusher::initRtcpSockets()
{
    // Example: vport 5000 and aport 5002 get report sockets on 5001 and 5003. With aport 5001 the
    // video track gets none, because 5001 is already the audio RTP port, and audio reports go to
    // 5002. Port 65535 has no next port. A failed bind leaves rtcp at 0 and is logged only as a
    // warning.
    for (PUSHER_RX *rec : {&vrx, &arx}) {
        int port = rec == &vrx ? cfg.vport : cfg.aport;
        int other = rec == &vrx ? cfg.aport : cfg.vport;
        if (rec->sock > 0 && port < 65535 && port + 1 != other) {
            int family = 0;
            int fd = initSocket(cfg.ip, port + 1, PUSHER_MODE_UDP, &family, true);
            rec->rtcp = fd > 0 ? fd : 0;
        }
    }
}

// Accepts a sender on a track's listening socket. TCP_NODELAY and the buffer sizes are applied
// before the one-connection check, so a socket that is turned away gets them too.
void CMediaPusher::tcpListenRx(PUSHER_RX *rec)
{
    const char *fn = "CMediaPusher::tcpListenRx";
    int fd = accept4(rec->sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        log_print(VLOG_ERROR, "%s, accept ret error[%d]!!!\r\n", fn, errno);
        return;
    }
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        log_print(VLOG_WARN, "%s, setsockopt TCP_NODELAY error[%d]\r\n", fn, errno);
    }
    set_buffers(fd, fn, true);
    if (rec->conn != 0) {
        // One sender per port: a second one is turned away at once.
        close(fd);
        return;
    }
    rec->conn = fd;
}

// Rebuilds the video depacketizer and the track-0 clock at 90 kHz, and forgets any held sender
// report and the known SSRC. A new sender is thus timed from scratch, and its first report waits
// for its first RTP packet.
void CMediaPusher::resetVideoRx()
{
    std::lock_guard<std::recursive_mutex> lock(rx_mutex);
    h265_rx_deinit(&vrx.rx);
    h265_rx_init(&vrx.rx, pusher_video_cb, this);
    media_sync_track_init(&clocks, 0, 90000);
    reports[0] = SenderReport{};
    ssrc_known[0] = 0;
}

void CMediaPusher::resetAudioRx()
{
    std::lock_guard<std::recursive_mutex> lock(rx_mutex);
    aac_rx_deinit(&arx.rx);
    aac_rx_init(&arx.rx, pusher_audio_cb, this);
    aac_rx_set_lengths(&arx.rx, 13, 3, 3);
    // The audio clock starts with rate 0; audioTime sets the configured sample rate before each
    // mapping.
    media_sync_track_init(&clocks, 1, 0);
    reports[1] = SenderReport{};
    ssrc_known[1] = 0;
}

// rx_mutex is recursive, so this also works when called under a lock the caller already holds. It
// always returns true, so video frames always carry a time.
bool CMediaPusher::videoTime(uint32_t ts, MEDIA_TIME *out)
{
    std::lock_guard<std::recursive_mutex> lock(rx_mutex);
    *out = media_time_live(media_sync_map(&clocks, 0, ts, media_wall_us()), 90000);
    return true;
}

// Returns false, leaving out untouched, for a non-positive sample rate or any codec besides AAC
// and the two G.711 laws. Those frames are then delivered without a time.
bool CMediaPusher::audioTime(uint32_t ts, MEDIA_TIME *out)
{
    std::lock_guard<std::recursive_mutex> lock(rx_mutex);
    int codec = cfg.audio.codec;
    int rate = cfg.audio.samplerate;
    // Formats whose RTP clock runs at the sample rate; AAC units (1024
    // samples) may share a packet and its time stamp.
    if (rate <= 0 || (codec != AUDIO_CODEC_AAC && codec != AUDIO_CODEC_G711A && codec != AUDIO_CODEC_G711U)) {
        return false;
    }
    media_sync_set_rate(&clocks, 1, rate);
    // G.711 passes a step of 0.
    uint32_t step = codec == AUDIO_CODEC_AAC ? 1024 : 0;
    *out = media_time_live(media_sync_map_unit(&clocks, 1, ts, step, media_wall_us()), rate);
    return true;
}

// Closes only the accepted TCP connections; listening and UDP sockets stay open. The video and
// audio resets lock for themselves, so the lock here covers just the metadata depacketizer.
void CMediaPusher::resetRx()
{
    close_fd(&vrx.conn);
    close_fd(&arx.conn);
    free_record(&vrx);
    free_record(&arx);
    resetVideoRx();
    resetAudioRx();
    std::lock_guard<std::recursive_mutex> lock(rx_mutex);
    pcm_rx_deinit(&meta_rx);
    pcm_rx_init(&meta_rx, pusher_metadata_cb, this);
}

// Called when reading a TCP record fails. The listening socket stays, so the next sender can
// connect, and it starts with fresh depacketizer and clock state for that track.
void CMediaPusher::dropConn(PUSHER_RX *rec, bool video)
{
    close_fd(&rec->conn);
    free_record(rec);
    if (video) {
        resetVideoRx();
    } else {
        resetAudioRx();
    }
}

// The SSRC is noted before depacketizing, so a held sender report for it reaches the clock before
// any frame of the packet is timed. A codec outside the four cases is ignored and gives 0.
int CMediaPusher::videoPacket(uint8_t *packet, int len)
{
    std::lock_guard<std::recursive_mutex> lock(rx_mutex);
    noteSsrc(0, packet, len);
    switch (cfg.video.codec) {
    case VIDEO_CODEC_H264:
        return h264_rtp_rx(&vrx.rx, packet, len);
    case VIDEO_CODEC_H265:
        return h265_rtp_rx(&vrx.rx, packet, len);
    case VIDEO_CODEC_MP4:
        return mpeg4_rtp_rx(&vrx.rx, packet, len);
    case VIDEO_CODEC_JPEG:
        return mjpeg_rtp_rx(&vrx.rx, packet, len);
    default:
        return 0;
    }
}

int CMediaPusher::audioPacket(uint8_t *packet, int len)
{
    std::lock_guard<std::recursive_mutex> lock(rx_mutex);
    noteSsrc(1, packet, len);
    int codec = cfg.audio.codec;
    if (codec == AUDIO_CODEC_AAC) {
        return aac_rtp_rx(&arx.rx, packet, len);
    }
    // Every codec value from G711A through OPUS in the codec enumeration goes to the shared PCM
    // depacketizer, so this rests on that enumeration's order.
    if (codec >= AUDIO_CODEC_G711A && codec <= AUDIO_CODEC_OPUS) {
        return pcm_rtp_rx(&arx.rx, packet, len);
    }
    return 0;
}

// Rebuilds the poll set on each pass because connections come and go: at most two listening
// sockets and two connections. The loop also ends when neither track has any socket.
void CMediaPusher::tcpRecvThread()
{
    const char *fn = "CMediaPusher::tcpRecvThread";
    log_print(VLOG_DEBUG, "%s, start\r\n", fn);
    while (run == 1) {
        pollfd fds[4];
        PUSHER_RX *owner[4];
        bool listening[4];
        int n = 0;
        for (PUSHER_RX *rec : {&vrx, &arx}) {
            if (rec->sock > 0) {
                fds[n] = {rec->sock, POLLIN, 0};
                owner[n] = rec;
                listening[n++] = true;
            }
            if (rec->conn > 0) {
                fds[n] = {rec->conn, POLLIN, 0};
                owner[n] = rec;
                listening[n++] = false;
            }
        }
        if (n == 0) {
            break;
        }
        int r = wait_readable(fn, fds, n);
        if (r <= 0) {
            continue;
        }
        for (int i = 0; i < n; i++) {
            if (fds[i].revents == 0) {
                continue;
            }
            PUSHER_RX *rec = owner[i];
            bool video = rec == &vrx;
            if (listening[i]) {
                tcpListenRx(rec);
                continue;
            }
            // Skips an entry whose descriptor is no longer the track's current connection.
            if (rec->conn != fds[i].fd) {
                continue;
            }
            uint8_t *record = nullptr;
            int len = pusher_tcp_packet_rx(rec->conn, rec, &record);
            if (len < 0) {
                dropConn(rec, video);
                continue;
            }
            // The payload starts after the 4-byte header. Sender reports feed the clocks, other
            // packets go to the track's depacketizer, and a header-only record is just freed.
            if (len > 4 && rtp_is_rtcp(record + 4, len - 4)) {
                rtcpRx(video ? 0 : 1, record + 4, len - 4);
            } else if (len > 4) {
                if (video) {
                    videoPacket(record + 4, len - 4);
                } else {
                    audioPacket(record + 4, len - 4);
                }
            }
            free(record);
        }
    }
    log_print(VLOG_DEBUG, "%s, exit\r\n", fn);
}

// Reads one datagram without blocking. MSG_TRUNC makes recvfrom report the full datagram length,
// so an oversized datagram can be seen and dropped. Every path returns true.
bool CMediaPusher::udpDataRx(PUSHER_RX *rec, int track)
{
    const char *fn = "CMediaPusher::udpDataRx";
    uint8_t buf[PUSHER_UDP_BUF];
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    ssize_t n = recvfrom(rec->sock, buf, sizeof(buf), MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                         &from_len);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return true;
    }
    // An error or an empty datagram resets that track's depacketizer and clock and leaves the
    // socket open.
    if (n <= 0) {
        log_print(VLOG_ERROR, "%s, ret=%d, err=[%s]!!!\r\n", fn, (int)n, n < 0 ? strerror(errno) : "empty");
        if (track == 0) {
            resetVideoRx();
        } else {
            resetAudioRx();
        }
        return true;
    }
    if (n > (ssize_t)sizeof(buf)) {
        // A cut datagram would be depacketized as a broken frame.
        log_print(VLOG_WARN, "%s, datagram of %d bytes dropped\r\n", fn, (int)n);
        return true;
    }
    int len = (int)n;
    if (cfg.mode == PUSHER_MODE_RTSP) {
        // Only the publisher feeds its stream.
        int want_port = track == 0 ? peer_vport : peer_aport;
        // The source must be the publisher's host and, when the session gave a port, that exact
        // port; a peer port of 0 accepts any port.
        if (!net_same_host(&from, &peer) || (want_port != 0 && port_of(&from) != want_port)) {
            return true;
        }
        bool rtcp = rtp_is_rtcp(buf, len);
        {
            // The session pointer is read and used only under session_mutex, and the lock is
            // released before depacketizing.
            std::lock_guard<std::mutex> lock(session_mutex);
            if (session == nullptr) {
                return true;
            }
            srtp_t srtp = session->track[track].srtp;
            // Packets that fail SRTP are dropped without a log; with no SRTP context they pass as
            // received.
            if (srtp != nullptr &&
                (rtcp ? srtp_unprotect_rtcp(srtp, buf, &len) : srtp_unprotect(srtp, buf, &len)) != srtp_err_status_ok) {
                return true;
            }
            rua_set_activity(session, (uint32_t)rtsp_uptime());
        }
        if (rtcp) {
            rtcpRx(track, buf, len);
            return true;
        }
    } else if (rtp_is_rtcp(buf, len)) {
        rtcpRx(track, buf, len);
        return true;
    }
    if (track == 0) {
        videoPacket(buf, len);
    } else {
        audioPacket(buf, len);
    }
    return true;
}

// Reads one datagram from a track's RTCP socket. In RTSP mode the source must be the publisher's
// host and, when a port was given, that port plus one. SRTCP protection is removed when the
// session has a context.
void CMediaPusher::udpRtcpRx(PUSHER_RX *rec, int track)
{
    uint8_t buf[PUSHER_UDP_BUF];
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    ssize_t n = recvfrom(rec->rtcp, buf, sizeof(buf), MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                         &from_len);
    if (n <= 0 || n > (ssize_t)sizeof(buf)) {
        return;  // reports are only hints: a lost one is followed by the next
    }
    int len = (int)n;
    if (cfg.mode == PUSHER_MODE_RTSP) {
        int want_port = track == 0 ? peer_vport : peer_aport;
        if (!net_same_host(&from, &peer) || (want_port != 0 && port_of(&from) != want_port + 1)) {
            return;
        }
        std::lock_guard<std::mutex> lock(session_mutex);
        if (session == nullptr) {
            return;
        }
        srtp_t srtp = session->track[track].srtp;
        if (srtp != nullptr && srtp_unprotect_rtcp(srtp, buf, &len) != srtp_err_status_ok) {
            return;
        }
        rua_set_activity(session, (uint32_t)rtsp_uptime());
    }
    rtcpRx(track, buf, len);
}

// Only sender reports are used. Before the track's first RTP packet its SSRC is unknown, so the
// report is held, replacing any earlier one. After that, a report reaches the clock only when its
// SSRC matches that of the latest RTP packet.
void CMediaPusher::rtcpRx(int track, const uint8_t *packet, int len)
{
    int64_t ntp_us = 0;
    uint32_t rtp = 0, ssrc = 0;
    if (track < 0 || track >= MEDIA_SYNC_TRACKS || !media_rtcp_sender_report(packet, len, &ssrc, &ntp_us, &rtp)) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(rx_mutex);
    if (!ssrc_known[track]) {
        reports[track] = SenderReport{1, ssrc, ntp_us, rtp};
    } else if (ssrc == rtp_ssrc[track]) {
        media_sync_report(&clocks, track, ntp_us, rtp);
    }
}

// The SSRC is read from bytes 8 to 11 of the RTP header, and shorter packets change nothing. It is
// stored on every packet, so a sender that changes its SSRC is followed. A held report is applied
// only if it came from this SSRC, and it is discarded either way.
void CMediaPusher::noteSsrc(int track, const uint8_t *packet, int len)
{
    if (len < 12) {
        return;
    }
    uint32_t ssrc = get_u32_be(packet + 8);
    rtp_ssrc[track] = ssrc;
    ssrc_known[track] = 1;
    SenderReport &r = reports[track];
    if (r.pending && r.ssrc == ssrc) {
        media_sync_report(&clocks, track, r.ntp_us, r.rtp);
    }
    r.pending = 0;
}

// Polls each track's media socket and, when present, its RTCP socket. The loop ends once no media
// socket remains; report sockets alone do not keep it running.
void CMediaPusher::udpRecvThread()
{
    const char *fn = "CMediaPusher::udpRecvThread";
    log_print(VLOG_DEBUG, "%s, start\r\n", fn);
    while (run == 1) {
        pollfd fds[4];
        int track[4];
        bool rtcp[4];
        int n = 0;
        bool media = false;
        for (int k = 0; k < 2; k++) {
            PUSHER_RX *rec = k == 0 ? &vrx : &arx;
            if (rec->sock > 0) {
                fds[n] = {rec->sock, POLLIN, 0};
                rtcp[n] = false;
                track[n++] = k;
                media = true;
            }
            if (rec->rtcp > 0) {
                fds[n] = {rec->rtcp, POLLIN, 0};
                rtcp[n] = true;
                track[n++] = k;
            }
        }
        if (!media) {
            break;
        }
        int r = wait_readable(fn, fds, n);
        if (r <= 0) {
            continue;
        }
        for (int i = 0; i < n; i++) {
            if (fds[i].revents == 0) {
                continue;
            }
            PUSHER_RX *rec = track[i] == 0 ? &vrx : &arx;
            if (rtcp[i]) {
                udpRtcpRx(rec, track[i]);
            } else {
                udpDataRx(rec, track[i]);
            }
        }
    }
    log_print(VLOG_DEBUG, "%s, exit\r\n", fn);
}

// Works only in RTSP mode and returns 0 otherwise. The old thread is joined before the sockets are
// swapped, so it never reads them mid-change. An RTCP socket is kept only with its track's media
// socket, and a port of 0 accepts any source port. Returns 1 once the UDP thread is started.
int CMediaPusher::startRtspRx(int video_socket, int audio_socket, const sockaddr *from, int vport, int aport,
                              int video_rtcp, int audio_rtcp)
{
    if (cfg.mode != PUSHER_MODE_RTSP) {
        return 0;
    }
    stopThread();
    vrx.sock = video_socket > 0 ? video_socket : 0;
    arx.sock = audio_socket > 0 ? audio_socket : 0;
    vrx.rtcp = video_socket > 0 && video_rtcp > 0 ? video_rtcp : 0;
    arx.rtcp = audio_socket > 0 && audio_rtcp > 0 ? audio_rtcp : 0;
    memset(&peer, 0, sizeof(peer));
    if (from != nullptr) {
        // Copies only as many bytes as the family's address structure holds; a null from leaves
        // peer zeroed.
        memcpy(&peer, from, from->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    }
    peer_vport = vport;
    peer_aport = aport;
    run = 1;
    thread = sys_os_create_thread(pusher_udp_thread, this);
    return 1;
}

// The thread is joined before the fields are cleared, so the loop never polls a descriptor the
// session then closes. resetRx then clears the receive state.
void CMediaPusher::stopRtspRx()
{
    if (cfg.mode != PUSHER_MODE_RTSP) {
        return;
    }
    stopThread();
    // The sockets stay the session's, which closes them after this.
    vrx.sock = 0;
    arx.sock = 0;
    vrx.rtcp = 0;
    arx.rtcp = 0;
    resetRx();
}

// Same path as the receive threads, with the same lock, SSRC tracking and depacketizer.
int CMediaPusher::videoRtpRx(uint8_t *packet, int len)
{
    return videoPacket(packet, len);
}

int CMediaPusher::audioRtpRx(uint8_t *packet, int len)
{
    return audioPacket(packet, len);
}

// Metadata goes through its own depacketizer, with no SSRC or clock tracking.
int CMediaPusher::metadataRtpRx(uint8_t *packet, int len)
{
    std::lock_guard<std::recursive_mutex> lock(rx_mutex);
    return pcm_rtp_rx(&meta_rx, packet, len);
}

// Outside RTSP mode the sockets are closed here; in RTSP mode the session closes them. The
// depacketizers are torn down without being rebuilt, and the receive thread is not stopped here.
void CMediaPusher::releaseRx()
{
    if (cfg.mode != PUSHER_MODE_RTSP) {
        close_fd(&vrx.sock);
        close_fd(&arx.sock);
        close_fd(&vrx.rtcp);
        close_fd(&arx.rtcp);
    }
    close_fd(&vrx.conn);
    close_fd(&arx.conn);
    free_record(&vrx);
    free_record(&arx);
    h265_rx_deinit(&vrx.rx);
    aac_rx_deinit(&arx.rx);
    pcm_rx_deinit(&meta_rx);
}
