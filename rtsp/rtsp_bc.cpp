#include "rtsp_bc.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include <netinet/in.h>

#include <srtp2/srtp.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "audio_decoder.h"
#include "audio_play.h"
#include "jqueue.h"
#include "media_codec.h"
#include "media_util.h"
#include "rtp_rx.h"
#include "rtsp_cfg.h"
#include "rtsp_media_url.h"
#include "rtsp_rsua.h"
#include "rtsp_sdp.h"
#include "rtsp_util.h"
#include "sys_log.h"

namespace {

// Decoded frames waiting for the play thread; a full queue drops. A player
// sends what its encoder held back in one burst when the track opens (a
// quarter of a second and more), which must not be lost: about a second
// of audio fits.
constexpr uint32_t k_queue_units = 64;
constexpr int k_udp_buf = 2048;

// RUA.bc_notes: what was logged once for the session already.
enum : uint32_t {
    NOTE_QUEUE_FULL = 0x1,
    NOTE_STRANGER = 0x2,
    NOTE_TRUNCATED = 0x4,
    NOTE_OUTPUT_LOST = 0x8,
};

// True the first time the note is taken for this session.
bool note_once(RUA *rua, uint32_t note)
{
    return (__atomic_fetch_or(&rua->bc_notes, note, __ATOMIC_SEQ_CST) & note) == 0;
}

bool play_running(RUA *rua)
{
    return __atomic_load_n(&rua->bc_play_run, __ATOMIC_SEQ_CST) != 0;
}

void release_frame(AVFrame *frame)
{
    av_frame_free(&frame);
}

void clear_queue(RUA *rua)
{
    AVFrame *frame = nullptr;
    while (rua->bc_queue != nullptr && !jqueue_is_empty(rua->bc_queue) && jqueue_get(rua->bc_queue, &frame)) {
        release_frame(frame);
    }
}

// Runs on the thread that feeds the decoder, under bc_mutex: never waits.
// A sender faster than real time loses frames here rather than holding up
// the receive thread every session shares.
void rtsp_bc_frame_cb(AVFrame *frame, void *user)
{
    auto *rua = static_cast<RUA *>(user);
    AVFrame *copy = av_frame_clone(frame);
    if (copy == nullptr) {
        return;
    }
    if (!jqueue_put(rua->bc_queue, &copy)) {
        release_frame(copy);
        if (note_once(rua, NOTE_QUEUE_FULL)) {
            log_print(VLOG_WARN, "%s, play queue full, audio dropped\r\n", "rtsp_bc_frame_cb");
        }
    }
}

void rtsp_bc_decode_cb(uint8_t *data, int len, uint32_t, uint16_t, void *user)
{
    auto *rua = static_cast<RUA *>(user);
    if ((rua_flags(rua) & RUA_F_BC_READY) && rua->bc_decoder != nullptr) {
        rua->bc_decoder->decode(data, len, AV_NOPTS_VALUE);
    }
}

void *rtsp_bc_play_thread(void *arg)
{
    auto *rua = static_cast<RUA *>(arg);
    while (play_running(rua)) {
        AVFrame *frame = nullptr;
        if (!jqueue_get(rua->bc_queue, &frame)) {
            break;
        }
        if (frame->data[0] == nullptr) {
            release_frame(frame);  // the stop marker
            break;
        }
        int channels = frame->ch_layout.nb_channels;
        CAudioPlay *player = rua->bc_player;
        // A decoder may put out another rate or layout than the track
        // named (G.722 decodes at 16 kHz on an 8 kHz clock): play what
        // comes, at its own pace.
        if (player->isPlaying() && (frame->sample_rate != player->getSampleRate() || channels != player->getChannels()) &&
            frame->sample_rate > 0 && channels > 0 && play_running(rua)) {
            player->startPlay(frame->sample_rate, channels);
        }
        player->playAudio(frame->data[0], frame->nb_samples * channels * 2);
        release_frame(frame);
        // The sound server went away: the broken output goes now, and what
        // the player sends from here on is dropped; the session's own media
        // go on, and the next session connects to the server anew.
        if (player->isPlaying() && player->hasFailed()) {
            player->stopPlay();
            if (note_once(rua, NOTE_OUTPUT_LOST)) {
                log_print(VLOG_WARN, "%s, audio output lost, back-channel audio is dropped\r\n", "rtsp_bc_play_thread");
            }
        }
    }
    clear_queue(rua);
    return nullptr;
}

// The depacketizer for the track's codec, under bc_mutex.
void feed(RUA *rua, uint8_t *rtp, int len, const char *fn)
{
    // A player's reports on the RTP path are no audio: as RTP they would
    // read as another sender with other numbers.
    if (rtp_is_rtcp(rtp, len)) {
        return;
    }
    sys_os_mutex_enter(rua->bc_mutex);
    if ((rua_flags(rua) & RUA_F_BC_READY) && rua->bc_rx != nullptr) {
        int codec = rua->bc.codec;
        if (codec == AUDIO_CODEC_AAC) {
            aac_rtp_rx(rua->bc_rx, rtp, len);
        } else if (codec >= AUDIO_CODEC_G711A && codec <= AUDIO_CODEC_OPUS) {
            pcm_rtp_rx(rua->bc_rx, rtp, len);
        } else {
            log_print(VLOG_ERROR, "%s, unsupport audio codec\r\n", fn);
        }
    }
    sys_os_mutex_leave(rua->bc_mutex);
}

// Opens the decoder, with the AAC configuration the SDP announced.
bool open_decoder(RUA *rua)
{
    const BACKCHANNEL_CFG &bc = rua->bc;
    rua->bc_decoder = new CAudioDecoder();
    int ok;
    if (bc.codec == AUDIO_CODEC_AAC) {
        uint8_t config[2];
        int n = make_aac_config(bc.samplerate, bc.channels, config, sizeof(config));
        ok = rua->bc_decoder->initCodecId(audio_codec_to_avcodec(bc.codec), bc.samplerate, bc.channels, 0, config, n);
    } else {
        ok = rua->bc_decoder->init(bc.codec, bc.samplerate, bc.channels, 0);
    }
    if (!ok) {
        return false;
    }
    rua->bc_decoder->setCallback(rtsp_bc_frame_cb, rua);
    return true;
}

}  // namespace

int rtsp_bc_slot_init(RUA *rua)
{
    rua->bc_mutex = sys_os_create_mutex();
    return rua->bc_mutex != nullptr ? 1 : 0;
}

void rtsp_bc_slot_deinit(RUA *rua)
{
    sys_os_destroy_mutex(rua->bc_mutex);
    rua->bc_mutex = nullptr;
}

void rtsp_bc_describe(RUA *rua, RTSPMSG *msg)
{
    char require[256];
    if (!rtsp_get_headline_string(msg, "Require", require, sizeof(require)) ||
        strstr(require, RTSP_ONVIF_BACKCHANNEL) == nullptr) {
        rua_clear_flags(rua, RUA_F_BC);
        return;
    }
    rua_set_flags(rua, RUA_F_BC);
    rtsp_get_backchannel_cfg(&rua->bc);
    rtsp_bc_parse_codec(rua);
    rtsp_sdp_backchannel(rua);
}

int rtsp_bc_init_audio(RUA *rua)
{
    if (rua_flags(rua) & RUA_F_BC_READY) {
        return 1;
    }
    const BACKCHANNEL_CFG &bc = rua->bc;
    bool ok = open_decoder(rua);
    if (ok) {
        if (rua->bc_player == nullptr) {
            rua->bc_player = new CWAudioPlay();
        }
        // Started first, so that the volume has a stream to apply to.
        ok = rua->bc_player->startPlay(bc.samplerate, bc.channels) == 1;
        if (ok) {
            rua->bc_player->setVolume(255);
        }
    }
    if (ok) {
        rua->bc_queue = jqueue_create(k_queue_units, sizeof(AVFrame *), JQUEUE_F_GET_WAIT);
        rua->bc_rx = new rtp_rx_ctx;
        ok = rua->bc_queue != nullptr &&
             (bc.codec == AUDIO_CODEC_AAC ? aac_rx_init(rua->bc_rx, rtsp_bc_decode_cb, rua)
                                          : pcm_rx_init(rua->bc_rx, rtsp_bc_decode_cb, rua)) == 1;
    }
    if (ok && bc.codec == AUDIO_CODEC_AAC) {
        ok = aac_rx_set_lengths(rua->bc_rx, 13, 3, 3) == 1;
    }
    if (ok) {
        // Every packet is decoded on its own: the audio reaches the player
        // as it comes, not in runs.
        rua->bc_rx->frame_per_packet = 1;
        __atomic_store_n(&rua->bc_play_run, 1, __ATOMIC_SEQ_CST);
        rua->bc_play_thread = sys_os_create_thread(rtsp_bc_play_thread, rua);
        ok = rua->bc_play_thread != nullptr;
    }
    if (!ok) {
        rtsp_bc_uninit_audio(rua);
        return 0;
    }
    // Feeds look at the flag under bc_mutex, which every slot has.
    sys_os_mutex_enter(rua->bc_mutex);
    rua_set_flags(rua, RUA_F_BC_READY);
    sys_os_mutex_leave(rua->bc_mutex);
    return 1;
}

void rtsp_bc_uninit_audio(RUA *rua)
{
    if (rua == nullptr) {
        return;
    }
    sys_os_mutex_enter(rua->bc_mutex);
    rua_clear_flags(rua, RUA_F_BC_READY);
    __atomic_store_n(&rua->bc_play_run, 0, __ATOMIC_SEQ_CST);
    if (rua->bc_queue != nullptr) {
        AVFrame *stop = av_frame_alloc();
        // A full queue keeps the play thread taking frames, and it then sees
        // the cleared flag.
        if (stop != nullptr && !jqueue_put(rua->bc_queue, &stop)) {
            release_frame(stop);
        }
    }
    // A play thread waiting for room in the output returns at once.
    if (rua->bc_player != nullptr) {
        rua->bc_player->stopPlay();
    }
    sys_os_thread_join(&rua->bc_play_thread);
    clear_queue(rua);
    jqueue_destroy(rua->bc_queue);
    rua->bc_queue = nullptr;
    delete rua->bc_decoder;
    rua->bc_decoder = nullptr;
    delete rua->bc_player;
    rua->bc_player = nullptr;
    if (rua->bc_rx != nullptr) {
        // The depacketizers of audio share one release.
        pcm_rx_deinit(rua->bc_rx);
        delete rua->bc_rx;
        rua->bc_rx = nullptr;
    }
    sys_os_mutex_leave(rua->bc_mutex);
    log_print(VLOG_DEBUG, "%s, exit\r\n", "rtsp_bc_uninit_audio");
}

int rtsp_bc_play(RUA *rua)
{
    if (!(rua_flags(rua) & RUA_F_BC)) {
        return 1;
    }
    if (!rtsp_bc_init_audio(rua)) {
        log_print(VLOG_ERROR, "%s, rtsp_bc_init_audio failed\r\n", "rtsp_play_req");
        return 0;
    }
    uint32_t f = rua_flags(rua);
    if (!(f & (RUA_F_TCP | RUA_F_BC_UDP)) && rua->track[RUA_TRACK_BACKCHANNEL].rtp_fd > 0) {
        rua_set_flags(rua, RUA_F_BC_UDP);
        rua->bc_rx_thread = sys_os_create_thread(rtsp_bc_udp_rx_thread, rua);
        if (rua->bc_rx_thread == nullptr) {
            rua_clear_flags(rua, RUA_F_BC_UDP);
        }
    }
    return 1;
}

void rtsp_bc_release(RUA *rua)
{
    rua_clear_flags(rua, RUA_F_BC_UDP);
    sys_os_thread_join(&rua->bc_rx_thread);
    rtsp_bc_uninit_audio(rua);
}

void rtsp_bc_data_rx(RUA *rua, int channel, uint8_t *rtp, int len)
{
    if (channel != rua->track[RUA_TRACK_BACKCHANNEL].interleaved) {
        return;
    }
    feed(rua, rtp, len, "rtsp_bc_data_rx");
}

int rtsp_bc_from_player(const RUA *rua, const void *from, uint32_t from_len)
{
    const auto *sa = static_cast<const sockaddr *>(from);
    uint16_t want_port = rua->track[RUA_TRACK_BACKCHANNEL].port;
    if (sa->sa_family == AF_INET && from_len >= sizeof(sockaddr_in) && rua->is_v4) {
        const auto *in = static_cast<const sockaddr_in *>(from);
        return in->sin_addr.s_addr == rua->addr4.sin_addr.s_addr && (want_port == 0 || ntohs(in->sin_port) == want_port);
    }
    if (sa->sa_family == AF_INET6 && from_len >= sizeof(sockaddr_in6) && rua->is_v6) {
        const auto *in6 = static_cast<const sockaddr_in6 *>(from);
        return memcmp(&in6->sin6_addr, &rua->addr6.sin6_addr, sizeof(in6->sin6_addr)) == 0 &&
               (want_port == 0 || ntohs(in6->sin6_port) == want_port);
    }
    return 0;
}

void *rtsp_bc_udp_rx_thread(void *arg)
{
    auto *rua = static_cast<RUA *>(arg);
    const char *fn = "rtsp_bc_udp_rx_thread";
    int fd = rua->track[RUA_TRACK_BACKCHANNEL].rtp_fd;
    uint8_t buf[k_udp_buf];
    while (rua_flags(rua) & RUA_F_BC_UDP) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 1000);
        if (r == 0) {
            continue;
        }
        if (r < 0) {
            sys_os_sleep_ms(10);
            continue;
        }
        sockaddr_storage from{};
        socklen_t from_len = sizeof(from);
        // MSG_TRUNC gives a datagram's whole length: a cut packet would
        // reach the decoder as a different one.
        ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                             &from_len);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;
        }
        if (n <= 12) {
            log_print(VLOG_ERROR, "%s, recvfrom return %d, err[%s]!!!\r\n", fn, (int)n, sys_os_get_socket_error());
            continue;
        }
        if (!rtsp_bc_from_player(rua, &from, from_len)) {
            if (note_once(rua, NOTE_STRANGER)) {
                log_print(VLOG_WARN, "%s, datagram from another sender than the player dropped\r\n", fn);
            }
            continue;
        }
        if (n > (ssize_t)sizeof(buf)) {
            if (note_once(rua, NOTE_TRUNCATED)) {
                log_print(VLOG_WARN, "%s, datagram of %d bytes dropped\r\n", fn, (int)n);
            }
            continue;
        }
        int len = (int)n;
        if (rua_flags(rua) & RUA_F_SRTP) {
            srtp_t s = rua->track[RUA_TRACK_BACKCHANNEL].srtp;
            if (s == nullptr || srtp_unprotect(s, buf, &len) != srtp_err_status_ok) {
                continue;
            }
        }
        feed(rua, buf, len, "rtsp_bc_udp_rx_thread");
    }
    log_print(VLOG_DEBUG, "%s, exit!!!\r\n", fn);
    return nullptr;
}
