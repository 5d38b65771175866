/*
 * Pulls an MPEG-TS stream over SRT and hands its H.264, H.265, MPEG-4 visual and AAC elementary
 * streams to the client callbacks. srt_start splits the URL into host, port and stream id, starts
 * libsrt once per process and launches the receive thread. That thread connects, waits on an SRT
 * epoll set and feeds each received message to the TS parser, raising no-data and resumed events
 * as data stops and returns. The parser's callback routes each stream to on_stream: video
 * parameter sets are stored before the first ready event, and each ADTS frame of a PES goes out
 * separately with its own timestamp. srt_close stops the thread, releases the socket and epoll
 * set, and clears the announced flags so the next session announces its streams again.
 */
#include "srt_client.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <srt/srt.h>

#include "media_util.h"
#include "sys_log.h"
#include "sys_net.h"
#include "sys_text.h"

namespace {

// libsrt's own messages go to our log instead of stderr.
void srt_log_handler(void *, int level, const char *file, int line, const char *area, const char *message)
{
    // libsrt uses syslog numbering: LOG_ERR and more severe levels (lower numbers) map to errors,
    // LOG_WARNING to warnings, and everything else to debug.
    int ours = level <= LOG_ERR ? VLOG_ERROR : level == LOG_WARNING ? VLOG_WARN : VLOG_DEBUG;
    log_print(ours, "libsrt %s %s:%d: %s", area != nullptr ? area : "", file != nullptr ? file : "", line,
              message != nullptr ? message : "");
}

// libsrt is started once for the process and cleaned up once at exit.
void srt_library_start()
{
    static std::once_flag once;
    // call_once makes concurrent first calls run startup once. The cleanup registered with atexit
    // then runs once, at process exit.
    std::call_once(once, [] {
        srt_startup();
        srt_setloglevel(LOG_WARNING);
        srt_setloghandler(nullptr, srt_log_handler);
        atexit([] { srt_cleanup(); });
    });
}

// Thread entry point; arg is the client that started the thread.
void *srt_rx_thread(void *arg)
{
    static_cast<CSrtClient *>(arg)->rx_thread();
    return nullptr;
}

// Parser callback; user is the client passed in the constructor.
void srt_ts_cb(const uint8_t *payload, int len, int type, uint64_t pts, void *user)
{
    static_cast<CSrtClient *>(user)->on_stream(payload, len, type, pts);
}

void copy_text(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src);
}

// Stream types the client hands on: H.264, H.265, MPEG-4 visual, AAC (ADTS).
const uint8_t kUsedTypes[] = {0x1B, 0x24, 0x10, 0x0F};

}  // namespace

int adts_sample_rate(int index)
{
    static const int rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};
    // The rate index is a 4-bit field, but only 13 rates are defined. Indexes 13 to 15 give 0,
    // which adts_parse_header treats as an invalid frame.
    return index >= 0 && index < 13 ? rates[index] : 0;
}

int adts_parse_header(const uint8_t *p, int len, int *rate, int *channels, int *header_len, int *frame_len)
{
    // An ADTS frame starts with 12 set bits: all of byte 0 and the high nibble of byte 1.
    if (len < 7 || p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) {
        return 0;
    }
    int protection_absent = p[1] & 1;
    int r = adts_sample_rate((p[2] >> 2) & 0x0F);
    // The channel configuration is 3 bits: the low bit of byte 2 and the top two bits of byte 3.
    // The frame length is 13 bits spread over bytes 3 to 5 and includes the header. For example,
    // bytes 3 to 5 of 0x80, 0x2E, 0x7F give 2 channels and a frame length of 46*8 + 3 = 371.
    int ch = ((p[2] & 1) << 2) | (p[3] >> 6);
    int flen = ((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5);
    // The header is 9 bytes when a CRC follows it (protection_absent is 0), otherwise 7.
    int hlen = protection_absent ? 7 : 9;
    if (r == 0 || flen <= 6 || flen < hlen) {
        return 0;
    }
    *rate = r;
    *channels = ch;
    *header_len = hlen;
    *frame_len = flen;
    return 1;
}

CSrtClient::CSrtClient()
{
    // The callback and the stream-type filter are set before any data can reach the parser, so
    // streams of other types are never passed on.
    ts_parser_init(&ts);
    ts_parser_set_callback(&ts, srt_ts_cb, this);
    ts_parser_set_stream_types(&ts, kUsedTypes, sizeof(kUsedTypes));
}

CSrtClient::~CSrtClient()
{
    // srt_close runs first, so the receive thread has stopped before the parser it feeds is
    // released.
    srt_close();
    ts_parser_deinit(&ts);
}

int CSrtClient::srt_start(const char *in_url, const char *in_user, const char *in_pass)
{
    // A second start is refused while a receive thread exists.
    if (in_url == nullptr || thread != nullptr) {
        return 0;
    }
    char scheme[32], uuser[64], upass[64], uhost[100], rest[200];
    int uport = 0;
    url_split(in_url, scheme, sizeof(scheme), uuser, sizeof(uuser), upass, sizeof(upass), uhost, sizeof(uhost),
              &uport, rest, sizeof(rest));
    if (strcasecmp(scheme, "srt") != 0 || uport <= 0 || uhost[0] == '\0') {
        return 0;
    }
    port = uport;
    copy_text(host, sizeof(host), uhost);
    // The stream id is everything after "streamid" and one more character, which is expected to be
    // '='. For example, "?streamid=live/cam1" gives "live/cam1", and any later query text is
    // copied too.
    const char *sid = strstr(rest, "streamid");
    if (sid != nullptr && sid[8] != '\0') {
        copy_text(streamid, sizeof(streamid), sid + 9);
    } else {
        streamid[0] = '\0';
    }
    copy_text(url, sizeof(url), in_url);
    keep_credentials(in_user, in_pass);
    log_print(VLOG_INFO, "%s, url=%s, ip=%s, port=%d, streamid=%s\r\n", "CSrtClient::srt_start", url, host, port,
              streamid);
    srt_library_start();
    return start_rx_thread(srt_rx_thread, this, "CSrtClient::srt_start");
}

int CSrtClient::srt_close()
{
    // The thread is stopped before the socket and epoll set it waits on are released.
    stop_rx_thread();
    if (sock != 0) {
        ::srt_close(sock);
        sock = 0;
    }
    if (has_epoll) {
        srt_epoll_release(epoll_id);
        has_epoll = false;
        epoll_id = 0;
    }
    video_announced = 0;
    audio_announced = 0;
    return 1;
}

int CSrtClient::srt_connect()
{
    static const char *fn = "CSrtClient::srt_connect";
    // The event is raised before any work, so a listener sees CONNECTING even when socket creation
    // fails.
    client_cb_notify(&cb, SRT_EVT_CONNECTING);

    SRTSOCKET s = srt_create_socket();
    if (s == SRT_INVALID_SOCK) {
        log_print(VLOG_ERROR, "%s, srt_create_socket failure. err=%s\r\n", fn, srt_getlasterror_str());
        return -1;
    }
    // The stream id is set before srt_connect, because libsrt takes this option only on an
    // unconnected socket.
    if (srt_setsockopt(s, 0, SRTO_STREAMID, streamid, static_cast<int>(strlen(streamid))) != 0) {
        log_print(VLOG_ERROR, "%s, srt_setsockopt SRTO_STREAMID failure. err=%s\r\n", fn, srt_getlasterror_str());
        ::srt_close(s);
        return -1;
    }
    NET_ADDRS addrs{};
    if (!get_address_by_name(host, 1, &addrs) || (!addrs.has_v4 && !addrs.has_v6)) {
        log_print(VLOG_ERROR, "%s, invalid ip %s\r\n", fn, host);
        ::srt_close(s);
        return -1;
    }
    sockaddr_storage ss{};
    // net_pick_addr chooses one of the resolved addresses, fills in the port and returns the
    // address length passed to srt_connect.
    int sslen = static_cast<int>(net_pick_addr(&addrs, port, &ss));
    if (::srt_connect(s, reinterpret_cast<sockaddr *>(&ss), sslen) == SRT_ERROR) {
        log_print(VLOG_ERROR, "%s, srt_connect failure. ip=%s, port=%d, %s\r\n", fn, host, port,
                  srt_getlasterror_str());
        ::srt_close(s);
        return -1;
    }
    int eid = srt_epoll_create();
    if (eid < 0) {
        log_print(VLOG_ERROR, "%s, srt_epoll_create failure. ip=%s, port=%d, %s\r\n", fn, host, port,
                  srt_getlasterror_str());
        ::srt_close(s);
        return -1;
    }
    int modes = SRT_EPOLL_IN | SRT_EPOLL_ERR;
    if (srt_epoll_add_usock(eid, s, &modes) != 0) {
        log_print(VLOG_ERROR, "%s, srt_epoll_add_usock failed, epoll=%d, fd=%d, modes=%d, %s\r\n", fn, eid, s, modes,
                  srt_getlasterror_str());
        ::srt_close(s);
        srt_epoll_release(eid);
        return -1;
    }
    // The members are set only after every step succeeds. Each failure path above closes whatever
    // it had already created.
    sock = s;
    epoll_id = eid;
    has_epoll = true;
    return 0;
}

void CSrtClient::rx_thread()
{
    // Connecting runs on the receive thread, so srt_start returns without waiting for the network.
    // A failure raises CONN_FAILED and never STOPPED.
    if (srt_connect() != 0) {
        client_cb_notify(&cb, SRT_EVT_CONN_FAILED);
        return;
    }
    // The whole live message: a smaller buffer would silently cut messages
    // of senders that fill the payload (1456 bytes).
    char buf[SRT_RECV_BUF_SIZE];
    int empty_waits = 0;
    bool nodata_raised = false;
    while (running) {
        SRTSOCKET ready[1];
        int nready = 1;
        // Each wait lasts at most 1000 ms, so nodata_limit counts seconds of silence. With a limit
        // of 5, about 5 s without data raises NODATA once.
        int r = srt_epoll_wait(epoll_id, ready, &nready, nullptr, nullptr, 1000, nullptr, nullptr, nullptr, nullptr);
        if (r < 0) {
            int err = srt_getlasterror(nullptr);
            if (err == SRT_ETIMEOUT) {
                empty_waits++;
                if (empty_waits >= nodata_limit && !nodata_raised) {
                    nodata_raised = true;
                    client_cb_notify(&cb, SRT_EVT_NODATA);
                }
                continue;
            }
            log_print(VLOG_ERROR, "%s, srt_epoll_wait failed. err=%d\r\n", "CSrtClient::rx_thread", err);
            break;
        }
        if (nready <= 0) {
            continue;
        }
        // A broken, closed or vanished socket ends the loop even when epoll reported it as ready.
        SRT_SOCKSTATUS st = srt_getsockstate(sock);
        if (st == SRTS_BROKEN || st == SRTS_CLOSED || st == SRTS_NONEXIST) {
            break;
        }
        int n = srt_recvmsg(sock, buf, sizeof(buf));
        if (n == SRT_ERROR) {
            int err = srt_getlasterror(nullptr);
            // SRT_EASYNCRCV means nothing is readable yet, so the loop waits again instead of
            // failing.
            if (err == SRT_EASYNCRCV) {
                continue;
            }
            log_print(VLOG_WARN, "%s, srt_recvmsg failed, sock=%d, ret=%d, err=%s\r\n", "CSrtClient::rx_thread", sock,
                      n, srt_getlasterror_str());
            break;
        }
        // The first message after a NODATA event raises DATA_RESUMED, and the silence count starts
        // over.
        if (nodata_raised) {
            nodata_raised = false;
            client_cb_notify(&cb, SRT_EVT_DATA_RESUMED);
        }
        empty_waits = 0;
        ts_parser_parse(&ts, reinterpret_cast<uint8_t *>(buf), n);
    }
    // Raised on every exit after a successful connect, whether running was cleared or an error
    // ended the loop.
    client_cb_notify(&cb, SRT_EVT_STOPPED);
}

void CSrtClient::store_params(const uint8_t *data, int len, bool hevc)
{
    const uint8_t *p = data;
    int remaining = len;
    while (remaining > 0) {
        // Scanning stops once every set the codec needs has a stored value: VPS, SPS and PPS for
        // H.265, SPS and PPS for H.264.
        if (hevc ? (params.vps.len && params.sps.len && params.pps.len) : (params.sps.len && params.pps.len)) {
            return;
        }
        int sc_len = 0, nal_len = 0;
        const uint8_t *next = next_nal_unit(p, remaining, &sc_len, &nal_len);
        if (next == nullptr) {
            return;
        }
        // next_nal_unit measures the first unit from its start code; find it.
        const uint8_t *unit = find_start_code(p, p + remaining);
        if (unit < p + remaining && nal_len > sc_len) {
            uint8_t header = unit[sc_len];
            CLIENT_PARAM_SET *target = nullptr;
            if (hevc) {
                // The H.265 NAL type sits in bits 1 to 6 of the header byte, so 0x40, 0x42 and
                // 0x44 are types 32, 33 and 34 (VPS, SPS, PPS). H.264 keeps its type in the low 5
                // bits, where 7 is SPS and 8 is PPS.
                int t = header & 0x7E;
                target = t == 0x40 ? &params.vps : t == 0x42 ? &params.sps : t == 0x44 ? &params.pps : nullptr;
            } else {
                int t = header & 0x1F;
                target = t == 7 ? &params.sps : t == 8 ? &params.pps : nullptr;
            }
            if (target != nullptr) {
                client_params_store(&cb, target, nullptr, 0, unit, nal_len);
            }
        }
        // Moves to the next unit. remaining shrinks by the bytes skipped, so the loop ends at the
        // end of data.
        remaining -= static_cast<int>(next - p);
        p = next;
    }
}

void CSrtClient::on_adts(const uint8_t *data, int len, uint64_t pts)
{
    // One access unit per call: a PES may carry several ADTS frames.
    int pos = 0;
    int index = 0;
    // Fewer than 7 remaining bytes cannot hold a header and are dropped. A bad or overlong frame
    // ends the rest of this PES.
    while (len - pos >= 7) {
        int rate, ch, hlen, flen;
        if (!adts_parse_header(data + pos, len - pos, &rate, &ch, &hlen, &flen) || flen > len - pos) {
            log_print(VLOG_WARN, "%s, bad ADTS frame at %d of %d\r\n", "CSrtClient::on_stream", pos, len);
            return;
        }
        // Frames after the first are stamped as a demuxer interpolates them:
        // 1024 samples each, rounded to the nearest 90 kHz tick.
        uint64_t frame_pts = pts + (uint64_t(index) * 1024 * 90000 + uint64_t(rate) / 2) / uint64_t(rate);
        // Only the raw AAC payload is passed on, with the ADTS header stripped. The timestamp is
        // cut to 32 bits.
        client_cb_audio(&cb, data + pos + hlen, flen - hlen, static_cast<uint32_t>(frame_pts));
        pos += flen;
        index++;
    }
}

void CSrtClient::on_stream(const uint8_t *data, int len, int type, uint64_t pts)
{
    // The 90 kHz timestamp is cut to 32 bits for the video callbacks.
    uint32_t ts32 = static_cast<uint32_t>(pts);
    switch (type) {
    case 0x1B:
    case 0x24: {
        bool hevc = type == 0x24;
        // Parameter sets are in place before the event that makes the proxy
        // ask for them.
        store_params(data, len, hevc);
        // Only the first video stream type seen sets video_codec; later types do not change it
        // until srt_close clears the flag.
        if (!video_announced) {
            video_codec = hevc ? 4 : 1;
            video_announced = 1;
            client_cb_notify(&cb, SRT_EVT_VIDEO_READY);
        }
        client_cb_video(&cb, data, len, ts32);
        break;
    }
    case 0x10:
        if (!video_announced) {
            video_codec = 2;
            video_announced = 1;
            client_cb_notify(&cb, SRT_EVT_VIDEO_READY);
        }
        client_cb_video(&cb, data, len, ts32);
        break;
    case 0x0F:
        if (!audio_announced) {
            int rate, ch, hlen, flen;
            // Rate and channels come from the first frame's header only if it parses. AUDIO_READY
            // is raised either way, with samplerate and channels as they stood before.
            if (adts_parse_header(data, len, &rate, &ch, &hlen, &flen)) {
                samplerate = rate;
                channels = ch;
            }
            audio_codec = 4;
            audio_announced = 1;
            client_cb_notify(&cb, SRT_EVT_AUDIO_READY);
        }
        on_adts(data, len, pts);
        break;
    default:
        break;
    }
}
