/*
 * Lets a client publish a stream into the server over RTSP. ANNOUNCE binds the session to a
 * pusher, which is either a configured RTSP-mode pusher or a node added under the announced name.
 * It then reads the announced SDP for codecs, parameter sets and SRTP keys and hands them to that
 * pusher. RECORD starts UDP reception on the tracks' sockets, unless the session runs over TCP,
 * and marks the session as sending. Interleaved data goes through rtsp_rtp_data_rx, which
 * unprotects SRTP per track and routes RTP and sender reports by channel to the pusher. The
 * RUA_MF_PUSHER and RUA_MF_ANNOUNCED media flags, read atomically, gate both the data path and
 * rtsp_publish_release.
 */
#include "rtsp_publish.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "base64.h"
#include "media_codec.h"
#include "media_pusher.h"
#include "proxy_list.h"
#include "pusher_list.h"
#include "rtp_rx.h"
#include "rtsp_bc.h"
#include "rtsp_cfg.h"
#include "rtsp_media_src.h"
#include "rtsp_media_url.h"
#include "rtsp_msg.h"
#include "rtsp_request.h"
#include "rtsp_rsua.h"
#include "rtsp_rx.h"
#include "rtsp_sdp.h"
#include "rtsp_util.h"
#include "srtp_suite.h"
#include "sys_log.h"

namespace {

// Index i names the media of rua->track[i] in the loops below, so this table and k_media_flags
// must keep the same order.
const char *const k_media[3] = {"video", "audio", "application"};
const uint32_t k_media_flags[3] = {RUA_MF_VIDEO, RUA_MF_AUDIO, RUA_MF_METADATA};

// Read with the same sequentially consistent atomics that the fetch_or updates in this file use.
uint32_t media_flags(const RUA *rua)
{
    return __atomic_load_n(&rua->media_flags, __ATOMIC_SEQ_CST);
}

// Matches the prefix case-insensitively; an empty prefix matches any text.
bool starts_with_nocase(const char *text, const char *prefix)
{
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// The first "a=rtpmap:" line of a track: its payload type and its encoding
// token (at most 63 characters). 0 when there is none.
int track_rtpmap(const RUA_TRACK *t, int *pt, char *encoding, int size, const char *prefix)
{
    for (const auto &line : t->sdp_lines) {
        if (strncmp(line, "a=rtpmap:", 9) != 0) {
            continue;
        }
        char *end = nullptr;
        // The payload type is read as a decimal number; an rtpmap line without a number is skipped
        // rather than ending the search.
        long n = strtol(line + 9, &end, 10);
        if (end == line + 9) {
            continue;
        }
        while (*end == ' ') {
            end++;
        }
        char token[64];
        // The token runs to the next blank or line end. For "a=rtpmap:96 H264/90000" the result is
        // pt 96 and token "H264/90000".
        size_t len = strcspn(end, " \r\n");
        len = len < sizeof(token) - 1 ? len : sizeof(token) - 1;
        memcpy(token, end, len);
        token[len] = '\0';
        // The prefix is compared case-sensitively with the start of the token, so a null prefix
        // takes the first readable rtpmap line.
        if (prefix != nullptr && strncmp(token, prefix, strlen(prefix)) != 0) {
            continue;
        }
        *pt = (int)n;
        snprintf(encoding, (size_t)size, "%s", token);
        return 1;
    }
    return 0;
}

// Needs an rtpmap line with a payload type above 0, so static type 0 never matches. It returns 1
// even when no fmtp line exists, leaving fmtp empty.
int sdp_fmtp(RUA *rua, int track, const char *prefix, int *pt, char *fmtp, int size)
{
    char enc[64];
    int type = 0;
    if (!track_rtpmap(&rua->track[track], &type, enc, sizeof(enc), prefix) || type <= 0) {
        return 0;
    }
    if (pt != nullptr) {
        *pt = type;
    }
    if (fmtp != nullptr && size > 0) {
        fmtp[0] = '\0';
        char head[32];
        int hl = snprintf(head, sizeof(head), "a=fmtp:%d", type);
        for (const auto &line : rua->track[track].sdp_lines) {
            // The payload number must end at a blank or the line end. With pt 96, "a=fmtp:96
            // packetization-mode=1" yields "packetization-mode=1", while "a=fmtp:960 ..." is
            // passed over.
            if (strncmp(line, head, (size_t)hl) == 0 && (line[hl] == ' ' || line[hl] == '\0')) {
                const char *v = line + hl;
                if (*v == ' ') {
                    v++;
                }
                snprintf(fmtp, (size_t)size, "%s", v);
                break;
            }
        }
    }
    return 1;
}

// "name=" in an fmtp text: its value up to a blank or ';'.
const char *param_value(const char *fmtp, const char *name, size_t *len)
{
    const char *p = fmtp;
    size_t nl = strlen(name);
    // strcasestr finds the name anywhere, so a match counts only at the start or after ';' or a
    // blank. This keeps "config=" from matching inside "xconfig=". The returned length may be 0.
    while ((p = strcasestr(p, name)) != nullptr) {
        if (p == fmtp || p[-1] == ';' || p[-1] == ' ') {
            p += nl;
            *len = strcspn(p, " ;\r\n");
            return p;
        }
        p += nl;
    }
    return nullptr;
}

int clamp_int(int v, int lo, int hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// Names that stand for the server's own sources: a publisher must never
// replace what viewers of them get.
bool reserved_name(RUA *rua, const char *name)
{
    if (proxy_list_find(name) != nullptr || strcasecmp(name, "replay") == 0) {
        return true;
    }
    // Names the media layer takes as devices are reserved as well.
    if (rtsp_media_parse_device(rua, name)) {
        return true;
    }
    // An existing file that the media layer would serve under this name is also reserved.
    return rtsp_media_file_name_ok(name) && access(name, F_OK) == 0;
}

// Only logs and answers with the status; the caller still has to return its failure.
void refuse(RUA *rua, const char *status, const char *why, const char *name)
{
    log_print(VLOG_WARN, "%s, %s, path = %s\r\n", "rtsp_announce_req", why, name);
    rtsp_answer(rua, status);
}

}  // namespace

// A known name may be taken only when it is a configured pusher in RTSP mode. A configured pusher
// in another mode gets 403, and a dynamic node gets the wrong-state answer. An unknown name is
// refused when reserved; otherwise it becomes a dynamic node, with its suffix cut to 255
// characters.
int rtsp_publish_media_init(RUA *rua, const char *name)
{
    pusher_node *node = pusher_list_find(name);
    CMediaPusher *pusher = nullptr;
    if (node != nullptr) {
        // A configured TCP or UDP pusher has its own receive thread; a
        // dynamic node has its publisher already.
        if (!node->from_config || node->cfg.mode != PUSHER_MODE_RTSP) {
            if (node->from_config) {
                refuse(rua, "403 Forbidden", "pusher not in rtsp mode", name);
            } else {
                refuse(rua, RTSP_STATUS_WRONG_STATE, "path in use", name);
            }
            return 0;
        }
        pusher = media_get_pusher(node->cfg.suffix, &node->cfg);
    } else {
        if (reserved_name(rua, name)) {
            refuse(rua, "403 Forbidden", "reserved name", name);
            return 0;
        }
        pusher_cfg cfg{};
        snprintf(cfg.suffix, sizeof(cfg.suffix), "%.255s", name);
        cfg.mode = PUSHER_MODE_RTSP;
        // The check and the append are one step: a concurrent publisher of
        // the same name finds this node.
        if (pusher_list_add_dynamic(&cfg, rua) == nullptr) {
            refuse(rua, RTSP_STATUS_WRONG_STATE, "path in use", name);
            return 0;
        }
        pusher = media_get_pusher(cfg.suffix, &cfg);
    }
    // No answer is sent on this failure; the list entry is dropped with this session as its
    // holder.
    if (pusher == nullptr) {
        pusher_list_del(name, rua);
        return 0;
    }
    rua->pusher = pusher;
    // The pointer and flag are set before setRua. If binding fails, rtsp_publish_release still
    // finds the pusher, skips the unbind because isBoundTo is false, and deletes the list entry
    // and the pusher reference.
    __atomic_fetch_or(&rua->media_flags, RUA_MF_PUSHER, __ATOMIC_SEQ_CST);
    if (!pusher->setRua(rua)) {
        // Another session publishes into this pusher already.
        refuse(rua, RTSP_STATUS_WRONG_STATE, "pusher bound to another session", name);
        return 0;
    }
    return 1;
}

// Does nothing unless the session announced and holds a pusher. Stopping reception and unbinding
// happen only when the pusher is bound to this very session.
void rtsp_publish_release(RUA *rua)
{
    CMediaPusher *pusher = rua->pusher;
    if (pusher == nullptr || !(media_flags(rua) & RUA_MF_ANNOUNCED)) {
        return;
    }
    if (pusher->isBoundTo(rua)) {
        // Its receive thread ends here, before the session closes the
        // sockets it reads.
        pusher->stopRtspRx();
        pusher->setRua(nullptr);
    }
    rua->pusher = nullptr;
    // The list entry and the pusher reference are both looked up by the pusher's own key, not by
    // the session URL.
    pusher_list_del(pusher->key(), rua);
    media_release_pusher(pusher, pusher->key());
}

// For each of the three media it stores the remote port, the payload type list and up to 8
// attribute lines. Later readers of this file search those sdp_lines.
void rtsp_get_announce_media(RUA *rua, RTSPMSG *msg)
{
    for (int i = 0; i < 3; i++) {
        RUA_TRACK *t = &rua->track[i];
        int pt_num = 0;
        rtsp_get_remote_cap(msg, k_media[i], &t->port, t->pt_list, &pt_num, nullptr);
        t->pt_num = pt_num;
        int n = 0;
        rtsp_get_remote_media_attrs(msg, k_media[i], t->sdp_lines, 8, &n, nullptr);
    }
}

int rtsp_get_announce_audio(RUA *rua, int track, AUDIO_CFG *audio)
{
    RUA_TRACK *t = &rua->track[track];
    if (t->pt_num <= 0) {
        return 0;
    }
    AUDIO_CFG a{};
    // The first listed payload type settles the static codecs 0, 8 and 9; an rtpmap line, when
    // present, overrides the choice.
    switch (t->pt_list[0]) {
    case 0:
        a.codec = AUDIO_CODEC_G711U;
        break;
    case 8:
        a.codec = AUDIO_CODEC_G711A;
        break;
    case 9:
        a.codec = AUDIO_CODEC_G722;
        break;
    default:
        break;
    }
    a.samplerate = 8000;
    a.channels = 1;
    int pt = 0;
    char enc[64];
    if (track_rtpmap(t, &pt, enc, sizeof(enc), nullptr)) {
        // Upper-casing makes the name checks below case-insensitive.
        for (char *c = enc; *c != '\0'; c++) {
            *c = (char)toupper((unsigned char)*c);
        }
        const char *g726 = strstr(enc, "G726");
        if (g726 != nullptr) {
            a.codec = AUDIO_CODEC_G726;
            // "G726-32/8000" gives 32 kbps and extra 4. A bare "G726" or a rate under 8 gives
            // extra 2.
            int kbps = g726[4] == '-' ? atoi(g726 + 5) : 0;
            a.extra = kbps / 8 > 0 ? kbps / 8 : 2;
        } else if (strstr(enc, "G722") != nullptr) {
            a.codec = AUDIO_CODEC_G722;
        } else if (strstr(enc, "PCMU") != nullptr) {
            a.codec = AUDIO_CODEC_G711U;
        } else if (strstr(enc, "PCMA") != nullptr) {
            a.codec = AUDIO_CODEC_G711A;
        } else if (strstr(enc, "MPEG4-GENERIC") != nullptr) {
            a.codec = AUDIO_CODEC_AAC;
        } else if (strstr(enc, "OPUS") != nullptr) {
            a.codec = AUDIO_CODEC_OPUS;
        }
        // "MPEG4-GENERIC/44100/2" gives 44100 Hz and 2 channels. A missing or empty channel field
        // leaves 1 channel.
        const char *slash = strchr(enc, '/');
        if (slash != nullptr) {
            a.samplerate = atoi(slash + 1);
            const char *ch = strchr(slash + 1, '/');
            a.channels = ch != nullptr && ch[1] != '\0' ? atoi(ch + 1) : 1;
        }
    }
    // G722 is forced to 16000 Hz mono even when its rtpmap line says 8000.
    if (a.codec == AUDIO_CODEC_G722) {
        a.samplerate = 16000;
        a.channels = 1;
    }
    // The rate is the RTP clock and sizes buffers: no 0, nothing huge.
    a.samplerate = clamp_int(a.samplerate, 8000, 192000);
    a.channels = clamp_int(a.channels, 1, 8);
    *audio = a;
    return 1;
}

int rtsp_get_announce_video(RUA *rua, VIDEO_CFG *video)
{
    RUA_TRACK *t = &rua->track[RUA_TRACK_VIDEO];
    if (t->pt_num <= 0) {
        return 0;
    }
    VIDEO_CFG v{};
    // Static payload 26 means JPEG even without an rtpmap line.
    if (t->pt_list[0] == 26) {
        v.codec = VIDEO_CODEC_JPEG;
    }
    int pt = 0;
    char enc[64];
    if (track_rtpmap(t, &pt, enc, sizeof(enc), nullptr)) {
        static const struct {
            const char *name;
            int codec;
        } k_codecs[] = {{"H264/90000", VIDEO_CODEC_H264},
                        {"JPEG/90000", VIDEO_CODEC_JPEG},
                        {"MP4V-ES/90000", VIDEO_CODEC_MP4},
                        {"H265/90000", VIDEO_CODEC_H265}};
        for (const auto &k : k_codecs) {
            // The whole token must equal the name including its clock rate, so "H264/90000"
            // matches and "H264/48000" does not.
            if (strcasecmp(enc, k.name) == 0) {
                v.codec = k.codec;
            }
        }
    }
    // Only JPEG takes its size from the SDP. The scan stops at the first empty line; for
    // "a=x-dimensions:640,480" each side is clamped to the allowed range, and a non-positive side
    // becomes 0.
    if (v.codec == VIDEO_CODEC_JPEG) {
        for (const auto &line : t->sdp_lines) {
            if (line[0] == '\0') {
                break;
            }
            int w = 0;
            int h = 0;
            if (starts_with_nocase(line, "a=x-dimensions:") && sscanf(line + 15, "%d,%d", &w, &h) == 2) {
                v.width = w > 0 ? clamp_int(w, RTSP_MIN_SIZE, RTSP_MAX_WIDTH) : 0;
                v.height = h > 0 ? clamp_int(h, RTSP_MIN_SIZE, RTSP_MAX_HEIGHT) : 0;
                break;
            }
        }
    }
    *video = v;
    // A codec value of 0 means none was recognised, and the caller then leaves its video settings
    // untouched.
    return v.codec != 0 ? 1 : 0;
}

// Reads only the first a=crypto line, as "tag suite inline:key", with the key ending at '|' or a
// blank. It returns -1 on an unreadable line or a wrong key length and 1 once the key is stored.
// With no crypto line it returns the track's existing crypto flag.
int rtsp_get_announce_crypto(RUA *rua, int track)
{
    RUA_TRACK *t = &rua->track[track];
    for (const auto &line : t->sdp_lines) {
        if (strncmp(line, "a=crypto:", 9) != 0) {
            continue;
        }
        char suite[40] = "";
        char key_text[256] = "";
        int tag = 0;
        if (sscanf(line + 9, "%d %39s inline:%255[^| \r\n]", &tag, suite, key_text) != 3) {
            log_print(VLOG_ERROR, "%s, crypto line not read, track %d\r\n", "rtsp_get_announce_crypto", track);
            return -1;
        }
        uint8_t key[sizeof(t->key)];
        // The decoded key must exactly match the length the suite requires, and a suite unknown to
        // srtp_suite_key_len gives 0 and is refused.
        int n = base64_decode(key_text, (unsigned)strlen(key_text), key, sizeof(key));
        int want = srtp_suite_key_len(suite);
        // The key text and, on each path, the decoded copy are zeroed on the stack once they are
        // used.
        memset(key_text, 0, sizeof(key_text));
        if (n <= 0 || want == 0 || n != want) {
            // A short key would make libsrtp read past it.
            log_print(VLOG_ERROR, "%s, key of %d bytes refused for %s\r\n", "rtsp_get_announce_crypto", n, suite);
            memset(key, 0, sizeof(key));
            return -1;
        }
        snprintf(t->crypto_suite, sizeof(t->crypto_suite), "%s", suite);
        memcpy(t->key, key, (size_t)n);
        memset(key, 0, sizeof(key));
        t->crypto = 1;
        return 1;
    }
    return t->crypto;
}

int rsua_get_audio_sdp_fmtp(RUA *rua, const char *prefix, int *pt, char *fmtp, int size)
{
    return sdp_fmtp(rua, RUA_TRACK_AUDIO, prefix, pt, fmtp, size);
}

int rsua_get_video_sdp_fmtp(RUA *rua, const char *prefix, int *pt, char *fmtp, int size)
{
    return sdp_fmtp(rua, RUA_TRACK_VIDEO, prefix, pt, fmtp, size);
}

// Each of these getters selects the rtpmap whose token begins with the given codec name, compared
// case-sensitively.
int rsua_get_aac_fmtp(RUA *rua, char *fmtp, int size)
{
    return rsua_get_audio_sdp_fmtp(rua, "MPEG4-GENERIC", nullptr, fmtp, size);
}

int rsua_get_h264_fmtp(RUA *rua, char *fmtp, int size)
{
    return rsua_get_video_sdp_fmtp(rua, "H264/90000", nullptr, fmtp, size);
}

int rsua_get_h265_fmtp(RUA *rua, char *fmtp, int size)
{
    return rsua_get_video_sdp_fmtp(rua, "H265/90000", nullptr, fmtp, size);
}

int rsua_get_mp4v_fmtp(RUA *rua, char *fmtp, int size)
{
    return rsua_get_video_sdp_fmtp(rua, "MP4V-ES/90000", nullptr, fmtp, size);
}

// Outputs whose parameters are absent keep their value, so callers preset defaults. The config is
// copied only when it fits, including its terminator; if it does not fit, the function returns 0
// and leaves the numbers unread.
int rsua_get_aac_params(RUA *rua, int *pt, int *size_length, int *index_length, int *index_delta_length,
                        char *config, int size)
{
    char fmtp[1024];
    if (!rsua_get_audio_sdp_fmtp(rua, "MPEG4-GENERIC", pt, fmtp, sizeof(fmtp))) {
        return 0;
    }
    size_t len = 0;
    const char *v = param_value(fmtp, "config=", &len);
    if (v != nullptr && config != nullptr) {
        if ((int)len >= size) {
            return 0;
        }
        memcpy(config, v, len);
        config[len] = '\0';
    }
    struct {
        const char *name;
        int *out;
    } nums[] = {{"sizelength=", size_length},
                {"indexlength=", index_length},
                {"indexdeltalength=", index_delta_length}};
    for (const auto &n : nums) {
        v = param_value(fmtp, n.name, &len);
        if (v != nullptr && len > 0 && n.out != nullptr) {
            *n.out = atoi(v);
        }
    }
    return 1;
}

// Unlike the AAC reader, a missing config here makes the whole call fail.
int rsua_get_mp4v_config(RUA *rua, int *pt, char *config, int size)
{
    char fmtp[1024];
    if (!rsua_get_video_sdp_fmtp(rua, "MP4V-ES/90000", pt, fmtp, sizeof(fmtp))) {
        return 0;
    }
    size_t len = 0;
    const char *v = param_value(fmtp, "config=", &len);
    if (v == nullptr || (int)len >= size) {
        return 0;
    }
    memcpy(config, v, len);
    config[len] = '\0';
    return 1;
}

namespace {

// Codecs, parameter sets and keys of the announced description.
int read_announced_sdp(RUA *rua, RTSPMSG *msg, CMediaPusher *pusher)
{
    // Must run first: every reader below searches the track lines it stores.
    rtsp_get_announce_media(rua, msg);
    VIDEO_CFG v{};
    if (rtsp_get_announce_video(rua, &v)) {
        rua->video = v;
        pusher->setVideoInfo(&v);
    }
    AUDIO_CFG a{};
    if (rtsp_get_announce_audio(rua, RUA_TRACK_AUDIO, &a)) {
        rua->audio = a;
        pusher->setAudioInfo(&a);
    }
    for (int i = 0; i < RUA_TRACKS; i++) {
        // A bad key on any track fails the whole description, and the caller then answers 400.
        int c = rtsp_get_announce_crypto(rua, i);
        if (c < 0) {
            return 0;
        }
        if (c > 0 && !rtsp_srtp_inbound_init(rua, i)) {
            return 0;
        }
    }
    if (rua->audio.codec == AUDIO_CODEC_AAC) {
        // Defaults used for any AU header length absent from the fmtp line.
        int sl = 13, il = 3, idl = 3;
        rsua_get_aac_params(rua, nullptr, &sl, &il, &idl, nullptr, 0);
        pusher->setAacParams(sl, il, idl);
    }
    char fmtp[1024];
    // The H264 and H265 fmtp text goes to the pusher whole; the MPEG-4 config is hex and is
    // decoded to bytes before handing over.
    if (rua->video.codec == VIDEO_CODEC_H264 && rsua_get_h264_fmtp(rua, fmtp, sizeof(fmtp))) {
        pusher->setH264Sprop(fmtp);
    } else if (rua->video.codec == VIDEO_CODEC_H265 && rsua_get_h265_fmtp(rua, fmtp, sizeof(fmtp))) {
        pusher->setH265Sprop(fmtp);
    } else if (rua->video.codec == VIDEO_CODEC_MP4) {
        char config[999];
        if (rsua_get_mp4v_config(rua, nullptr, config, sizeof(config))) {
            uint32_t len = 0;
            uint8_t *bin = hex_to_bin(config, &len);
            pusher->setMpeg4Config(bin, (int)len);
            free(bin);
        }
    }
    return 1;
}

}  // namespace

int rtsp_announce_req(RUA *rua, RTSPMSG *msg)
{
    // A session has one source; a second ANNOUNCE would leak the first.
    if (rua_has_source(rua)) {
        return 0;
    }
    // Later track controls are resolved against the URL of this request.
    snprintf(rua->base_url, sizeof(rua->base_url), "%s", rua->url);
    uint32_t add = RUA_MF_ANNOUNCED;
    // Each media with a control attribute adds its flag, so a publisher announces only the tracks
    // it describes.
    for (int i = 0; i < 3; i++) {
        if (rtsp_get_remote_media_control(msg, k_media[i], rua->track[i].control, sizeof(rua->track[i].control),
                                          nullptr)) {
            add |= k_media_flags[i];
        }
    }
    // The flags are published before media init, which may depend on them.
    __atomic_fetch_or(&rua->media_flags, add, __ATOMIC_SEQ_CST);
    if (!rtsp_media_init(rua)) {
        log_print(VLOG_ERROR, "%s, media init failed\r\n", "rtsp_announce_req");
        return 0;
    }
    CMediaPusher *pusher = rua->pusher;
    // Media init must leave a pusher bound to this session; otherwise the request fails without an
    // answer here.
    if (pusher == nullptr || !pusher->isBoundTo(rua)) {
        return 0;
    }
    // A body without SDP skips codec and key setup.
    if (rtsp_msg_with_sdp(msg) && !read_announced_sdp(rua, msg, pusher)) {
        rtsp_answer(rua, "400 Bad Request");
        return 0;
    }
    if (!rtsp_http_notify(rua, RTSP_NOTIFY_CONNECT)) {
        return 0;
    }
    if (!rtsp_answer(rua, "200 OK")) {
        return 0;
    }
    // The state changes only after the 200 answer is sent.
    rua->state = RUA_STATE_ANNOUNCED;
    return 1;
}

int rtsp_record_req(RUA *rua, RTSPMSG *msg)
{
    (void)msg;
    CMediaPusher *pusher = rua->pusher;
    // RECORD is accepted only after a successful ANNOUNCE.
    if (pusher == nullptr || !(media_flags(rua) & RUA_MF_ANNOUNCED)) {
        rtsp_answer(rua, RTSP_STATUS_WRONG_STATE);
        return 0;
    }
    // Reception and the publish notice start only on the first RECORD; a repeated RECORD is
    // answered 200 again.
    if (rua->state != RUA_STATE_RECORDING) {
        if (!(rua_flags(rua) & RUA_F_TCP)) {
            // The IPv6 peer address is used only when the session has no IPv4 address.
            const sockaddr *peer = rua->is_v6 && !rua->is_v4 ? reinterpret_cast<const sockaddr *>(&rua->addr6)
                                                             : reinterpret_cast<const sockaddr *>(&rua->addr4);
            const RUA_TRACK *t = rua->track;
            pusher->startRtspRx(t[RUA_TRACK_VIDEO].rtp_fd, t[RUA_TRACK_AUDIO].rtp_fd, peer, t[RUA_TRACK_VIDEO].port,
                                t[RUA_TRACK_AUDIO].port, t[RUA_TRACK_VIDEO].rtcp_fd, t[RUA_TRACK_AUDIO].rtcp_fd);
        }
        if (!rtsp_http_notify(rua, RTSP_NOTIFY_PUBLISH)) {
            return 0;
        }
    }
    // The sending flag is set before the answer, so data that follows the answer at once is
    // already accepted.
    rua_set_flags(rua, RUA_F_SENDING);
    if (!rtsp_answer(rua, "200 OK")) {
        return 0;
    }
    rua->state = RUA_STATE_RECORDING;
    return 1;
}

// Routes by interleaved channel to the first set-up track that matches; data on any other channel
// is dropped.
void rtsp_pusher_rtp_rx(RUA *rua, int channel, uint8_t *packet, int len)
{
    CMediaPusher *pusher = rua->pusher;
    if (pusher == nullptr) {
        return;
    }
    const RUA_TRACK *t = rua->track;
    if (t[RUA_TRACK_VIDEO].setup && channel == t[RUA_TRACK_VIDEO].interleaved) {
        pusher->videoRtpRx(packet, len);
    } else if (t[RUA_TRACK_AUDIO].setup && channel == t[RUA_TRACK_AUDIO].interleaved) {
        pusher->audioRtpRx(packet, len);
    } else if (t[RUA_TRACK_METADATA].setup && channel == t[RUA_TRACK_METADATA].interleaved) {
        pusher->metadataRtpRx(packet, len);
    }
}

void rtsp_rtp_data_rx(RUA *rua, const uint8_t *data, int len)
{
    if (len < 4) {
        return;
    }
    // Interleaved frames carry a 4-byte header with the channel in byte 1, so a 4-byte frame
    // leaves an empty payload.
    int channel = data[1];
    // The bytes are the session's own receive buffer: unprotected in place.
    auto *payload = const_cast<uint8_t *>(data) + 4;
    int plen = len - 4;
    uint32_t mf = media_flags(rua);
    bool publishing = (mf & RUA_MF_PUSHER) && (mf & RUA_MF_ANNOUNCED);
    // Per-track handling is needed only for SRTP or a publisher; otherwise the data goes straight
    // to the checks below.
    if ((rua_flags(rua) & RUA_F_SRTP) || publishing) {
        for (RUA_TRACK &t : rua->track) {
            if (!t.setup) {
                continue;
            }
            // Each track's RTCP uses the channel after its RTP channel. For video interleaved on
            // 0, RTCP arrives on 1 and always ends processing here.
            if (channel == t.interleaved + 1) {
                // RTCP of the track: a publisher's sender reports keep its
                // audio and video together.
                int index = (int)(&t - rua->track);
                if (publishing && (rua_flags(rua) & RUA_F_SENDING) && rua->pusher != nullptr &&
                    (index == RUA_TRACK_VIDEO || index == RUA_TRACK_AUDIO) &&
                    (t.srtp == nullptr || srtp_unprotect_rtcp(t.srtp, payload, &plen) == srtp_err_status_ok)) {
                    rua->pusher->rtcpRx(index, payload, plen);
                }
                return;
            }
            if (channel == t.interleaved) {
                // A packet that fails SRTP unprotection is dropped.
                if (t.srtp != nullptr && srtp_unprotect(t.srtp, payload, &plen) != srtp_err_status_ok) {
                    return;
                }
                break;
            }
        }
    }
    // RTCP on a channel that matched no track is dropped here as well.
    if (rtp_is_rtcp(payload, plen)) {
        return;
    }
    if (rua_flags(rua) & RUA_F_BC) {
        rtsp_bc_data_rx(rua, channel, payload, plen);
    }
    // Data before RECORD is dropped.
    if (publishing && (rua_flags(rua) & RUA_F_SENDING)) {
        rtsp_pusher_rtp_rx(rua, channel, payload, plen);
    }
}

// Registers the ANNOUNCE and RECORD handlers and the interleaved data handler; it always returns
// 1.
int rtsp_publish_init()
{
    rtsp_set_req_handler(RTSP_METHOD_ANNOUNCE, rtsp_announce_req);
    rtsp_set_req_handler(RTSP_METHOD_RECORD, rtsp_record_req);
    rtsp_set_rtp_data_handler(rtsp_rtp_data_rx);
    return 1;
}
