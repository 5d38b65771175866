/*
 * Fills each session track with the SDP lines, payload type and starting RTP state it will
 * describe, then turns those tracks into the body of a DESCRIBE response and keeps the SRTP
 * sessions that protect them. The video, audio, metadata and backchannel setters each write a
 * track's payload types and up to eight attribute lines. rsua_build_sdp later reads only tracks
 * whose payload-type count is above zero, so the setters must run first. rsua_sdp_len then
 * measures the finished lines for Content-Length. SRTP keys come from OpenSSL's RAND_bytes, and
 * rtsp_srtp_release frees every session and wipes every key.
 */
#include "rtsp_sdp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <openssl/rand.h>
#include <strings.h>

#include "base64.h"
#include "media_codec.h"
#include "media_util.h"
#include "rtsp_bc.h"
#include "rtsp_cfg.h"
#include "rtsp_media_src.h"
#include "rtsp_msg.h"
#include "rtsp_request.h"
#include "rtsp_rsua.h"
#include "rtsp_rtp.h"
#include "rtsp_srv.h"
#include "srtp_suite.h"
#include "sys_log.h"

namespace {

// snprintf truncates text longer than the slot; an empty text leaves the slot empty, and
// rsua_build_sdp skips empty slots.
void set_line(RUA_TRACK *t, int index, const char *text)
{
    snprintf(t->sdp_lines[index], sizeof(t->sdp_lines[index]), "%s", text);
}

// The track ends up with exactly one payload type. It gets a random SSRC and a random 16-bit
// starting sequence number, and its timestamp restarts at 0.
void start_state(RUA_TRACK *t, int pt)
{
    t->pt_num = 1;
    t->pt_list[0] = (uint8_t)pt;
    t->pt = (uint8_t)pt;
    t->ts = 0;
    t->ssrc = rtsp_random_u32();
    t->seq = rtsp_random_u32() & 0xFFFF;
}

// Returns the index of the first empty line slot, or -1 when all 8 are taken.
int first_empty_line(RUA_TRACK *t)
{
    for (int i = 0; i < 8; i++) {
        if (t->sdp_lines[i][0] == '\0') {
            return i;
        }
    }
    return -1;
}

// The media word of the m= line, indexed by track number; two entries are "audio".
const char *k_media_words[RUA_TRACKS] = {"video", "audio", "application", "audio"};

// TLS connections take their host texts from the RTSPS listener, so the o= and c= addresses match
// the listener the client reached.
const RTSP_LISTENER *listener_of(RUA *rua)
{
    return (rua_flags(rua) & RUA_F_TLS) ? &rtsp_srv_ctx.rtsps_listener : &rtsp_srv_ctx.rtsp_listener;
}

}  // namespace

// Returns 1 when the buffer was filled; on failure it logs and returns 0, and the buffer's
// contents must not be used as a key.
int rtsp_random_bytes(void *buf, int len)
{
    if (RAND_bytes(static_cast<unsigned char *>(buf), len) == 1) {
        return 1;
    }
    log_print(VLOG_ERROR, "%s, RAND_bytes failed\r\n", "rtsp_random_bytes");
    return 0;
}

uint32_t rtsp_random_u32()
{
    // v starts at 0, so a failed RAND_bytes yields 0 rather than stack contents.
    uint32_t v = 0;
    rtsp_random_bytes(&v, sizeof(v));
    return v;
}

// The rtpmap goes in slot 0 and the fmtp in slot 1. If rtsp_media_video_fmtp writes nothing, slot
// 1 stays empty and is left out of the SDP.
void rsua_set_video_sdp(RUA *rua, int pt, const char *rtpmap)
{
    RUA_TRACK *t = &rua->track[RUA_TRACK_VIDEO];
    start_state(t, pt);
    set_line(t, 0, rtpmap);
    char fmtp[500] = "";
    rtsp_media_video_fmtp(rua, pt, fmtp, sizeof(fmtp));
    set_line(t, 1, fmtp);
}

void rtsp_sdp_video(RUA *rua)
{
    // Codecs not listed leave the video track as it was.
    switch (rua->video.codec) {
    case VIDEO_CODEC_H264:
        rsua_set_video_sdp(rua, 96, "a=rtpmap:96 H264/90000");
        break;
    case VIDEO_CODEC_H265:
        rsua_set_video_sdp(rua, 96, "a=rtpmap:96 H265/90000");
        break;
    case VIDEO_CODEC_MP4:
        rsua_set_video_sdp(rua, 96, "a=rtpmap:96 MP4V-ES/90000");
        break;
    case VIDEO_CODEC_JPEG: {
        rsua_set_video_sdp(rua, 26, "a=rtpmap:26 JPEG/90000");
        // The RTP JPEG header has 8 bits for width / 8 and height / 8; larger
        // pictures are sent with 0 there and described here.
        if (rtp_jpeg_blocks(rua->video.width) > 255 || rtp_jpeg_blocks(rua->video.height) > 255) {
            RUA_TRACK *t = &rua->track[RUA_TRACK_VIDEO];
            // Slots 0 and 1 hold rtpmap and fmtp, so x-dimensions goes in the next free slot; if
            // none is free, it is dropped.
            int i = first_empty_line(t);
            if (i >= 0) {
                snprintf(t->sdp_lines[i], sizeof(t->sdp_lines[i]), "a=x-dimensions:%d,%d", rua->video.width,
                         rua->video.height);
            }
        }
        break;
    }
    default:
        break;
    }
}

// Nonzero only for 8000 Hz mono, the one format the static G.711 payload types 0 and 8 can name.
int rtsp_sdp_g711_static(int samplerate, int channels)
{
    return samplerate == 8000 && channels == 1;
}

int rtsp_sdp_g726_kbps(int bitrate)
{
    // The encoder runs at 16, 24, 32 or 40 kbit/s; the name says which.
    if (bitrate <= 0) {
        return 16;
    }
    // Rounds down to a multiple of 8, then clamps. For example, 33 gives 32, 20 gives 16, 10 gives
    // 8 and then 16, and 45 gives 40.
    int kbps = bitrate / 8 * 8;
    return kbps < 16 ? 16 : (kbps > 40 ? 40 : kbps);
}

// pt starts as dyn_pt. G.711 at 8000 Hz mono takes its static type, G.722 always takes 9, and the
// other codecs keep dyn_pt. An unknown codec gets no rtpmap, and its direction line lands in slot
// 0.
void rtsp_sdp_audio(RUA *rua, int track, int codec, int samplerate, int channels, int bitrate, int dyn_pt,
                    const char *direction)
{
    RUA_TRACK *t = &rua->track[track];
    int pt = dyn_pt;
    char line[500] = "";
    switch (codec) {
    case AUDIO_CODEC_G711A:
        // The static types mean 8000 Hz mono; other rates take the dynamic one.
        pt = rtsp_sdp_g711_static(samplerate, channels) ? 8 : dyn_pt;
        snprintf(line, sizeof(line), "a=rtpmap:%d PCMA/%d/%d", pt, samplerate, channels);
        break;
    case AUDIO_CODEC_G711U:
        pt = rtsp_sdp_g711_static(samplerate, channels) ? 0 : dyn_pt;
        snprintf(line, sizeof(line), "a=rtpmap:%d PCMU/%d/%d", pt, samplerate, channels);
        break;
    case AUDIO_CODEC_G726:
        snprintf(line, sizeof(line), "a=rtpmap:%d G726-%d/%d/%d", pt, rtsp_sdp_g726_kbps(bitrate), samplerate,
                 channels);
        break;
    case AUDIO_CODEC_AAC:
        snprintf(line, sizeof(line), "a=rtpmap:%d MPEG4-GENERIC/%d/%d", pt, samplerate, channels);
        break;
    case AUDIO_CODEC_G722:
        pt = 9;
        snprintf(line, sizeof(line), "a=rtpmap:%d G722/%d/%d", pt, samplerate, channels);
        break;
    case AUDIO_CODEC_OPUS:
        snprintf(line, sizeof(line), "a=rtpmap:%d opus/%d/%d", pt, samplerate, channels);
        break;
    default:
        break;
    }
    // Runs after the switch so that the track's payload type is the one chosen above.
    start_state(t, pt);
    int i = 0;
    // Lines are packed from slot 0. For AAC, slot 0 holds the rtpmap, slot 1 the fmtp and slot 2
    // the direction; other codecs use slots 0 and 1.
    if (line[0] != '\0') {
        set_line(t, i++, line);
    }
    if (codec == AUDIO_CODEC_AAC) {
        char fmtp[500] = "";
        if (track == RUA_TRACK_BACKCHANNEL) {
            // What the player must send, not what the source plays: the
            // decoder is opened with this same configuration.
            uint8_t config[2];
            int n = make_aac_config(samplerate, channels, config, sizeof(config));
            build_aac_fmtp(fmtp, sizeof(fmtp), pt, config, n);
        } else {
            rtsp_media_audio_fmtp(rua, pt, fmtp, sizeof(fmtp));
        }
        set_line(t, i++, fmtp);
    }
    snprintf(t->sdp_lines[i], sizeof(t->sdp_lines[i]), "a=%s", direction);
}

void rtsp_sdp_metadata(RUA *rua)
{
    RUA_TRACK *t = &rua->track[RUA_TRACK_METADATA];
    // Set atomically because media_flags is read with atomic loads, as rsua_build_sdp does.
    __atomic_fetch_or(&rua->media_flags, RUA_MF_METADATA, __ATOMIC_SEQ_CST);
    snprintf(t->control, sizeof(t->control), "metadata");
    t->interleaved = 6;
    // Payload type 98, on interleaved channel 6, under control name "metadata".
    start_state(t, 98);
    set_line(t, 0, "a=rtpmap:98 vnd.onvif.metadata/90000");
}

void rtsp_sdp_backchannel(RUA *rua)
{
    RUA_TRACK *t = &rua->track[RUA_TRACK_BACKCHANNEL];
    snprintf(t->control, sizeof(t->control), "audioback");
    // The backchannel is received on interleaved channel 8 with dynamic payload type 99, and the
    // SDP marks it sendonly.
    t->interleaved = 8;
    BACKCHANNEL_CFG &bc = rua->bc;
    // Cut like the URL query's audio settings: 0 or huge values would break
    // the clocks and the buffer sizes of the chain.
    if (bc.codec < AUDIO_CODEC_NONE || bc.codec > AUDIO_CODEC_OPUS) {
        bc.codec = AUDIO_CODEC_NONE;
    }
    bc.samplerate = std::clamp(bc.samplerate, 0, RTSP_BC_MAX_RATE);
    bc.channels = std::clamp(bc.channels, 0, RTSP_BC_MAX_CHANNELS);
    // Any 0 left after the cut falls back to a default. With codec, rate and channels all 0, the
    // line becomes "a=rtpmap:0 PCMU/8000/1", because 8000 Hz mono picks static type 0.
    if (bc.codec == 0) {
        bc.codec = AUDIO_CODEC_G711U;
    }
    if (bc.samplerate == 0) {
        bc.samplerate = 8000;
    }
    if (bc.channels == 0) {
        bc.channels = 1;
    }
    // Opus is always described in SDP as 48000 Hz with 2 channels, whatever the configuration
    // held.
    if (bc.codec == AUDIO_CODEC_OPUS) {
        bc.channels = 2;
        bc.samplerate = 48000;
    }
    // With bitrate 0, a G.726 backchannel is named G726-16.
    rtsp_sdp_audio(rua, RUA_TRACK_BACKCHANNEL, bc.codec, bc.samplerate, bc.channels, 0, 99, "sendonly");
}

// Returns 0 when the connection is neither IPv4 nor IPv6, or when any line failed to be added to
// msg.
int rsua_build_sdp(RUA *rua, RTSPMSG *msg)
{
    const RTSP_LISTENER *l = listener_of(rua);
    rtsp_add_tx_msg_sdp_line(msg, "v", "0");
    bool v6;
    if (rua->is_v4) {
        v6 = false;
    } else if (rua->is_v6) {
        v6 = true;
    } else {
        return 0;
    }
    const char *host = v6 ? l->host6 : l->host4;
    rtsp_add_tx_msg_sdp_line(msg, "o", "- 0 0 IN %s %s", v6 ? "IP6" : "IP4", host);
    rtsp_add_tx_msg_sdp_line(msg, "c", "IN %s %s", v6 ? "IP6" : "IP4", host);
    rtsp_add_tx_msg_sdp_line(msg, "s", "session");
    rtsp_add_tx_msg_sdp_line(msg, "t", "0 0");
    rtsp_add_tx_msg_sdp_line(msg, "a", "control:*");
    uint32_t mf = __atomic_load_n(&rua->media_flags, __ATOMIC_SEQ_CST);
    // media_duration is in milliseconds. A file of 12345 ms gives "range:npt=0-12.345"; live
    // sources get an open range.
    if ((mf & RUA_MF_FILE) && rua->media_duration > 0) {
        rtsp_add_tx_msg_sdp_line(msg, "a", "range:npt=0-%0.3f", (double)rua->media_duration / 1000.0);
    } else {
        rtsp_add_tx_msg_sdp_line(msg, "a", "range:npt=0-");
    }
    // Multicast is described only when the configuration enables it and the session was not made
    // unicast.
    bool multicast = (g_rtsp_cfg.flags & RTSP_CFG_MULTICAST) && !(rua_flags(rua) & RUA_F_UNICAST);
    if (multicast) {
        rtsp_add_tx_msg_sdp_line(msg, "a", "type:broadcast");
    }
    bool srtp = (rua_flags(rua) & RUA_F_SRTP) != 0;
    for (int i = 0; i < RUA_TRACKS; i++) {
        RUA_TRACK *t = &rua->track[i];
        // Tracks never given a payload type get no m= section.
        if (t->pt_num <= 0) {
            continue;
        }
        char pts[40] = "";
        int n = 0;
        // At most 8 types of up to three digits each, with spaces between, fit in 40 bytes.
        for (int k = 0; k < t->pt_num && k < 8; k++) {
            n += snprintf(pts + n, sizeof(pts) - (size_t)n, "%s%u", k ? " " : "", t->pt_list[k]);
        }
        rtsp_add_tx_msg_sdp_line(msg, "m", "%s %u %s %s", k_media_words[i], t->server_port,
                                 srtp ? "RTP/SAVP" : "RTP/AVP", pts);
        if (multicast) {
            if (v6) {
                rtsp_add_tx_msg_sdp_line(msg, "c", "IN IP6 %s", t->mcast_addr);
            } else {
                // The IPv4 form carries a TTL of 255; the IPv6 c= line has no TTL field.
                rtsp_add_tx_msg_sdp_line(msg, "c", "IN IP4 %s/255", t->mcast_addr);
            }
        }
        for (auto &line : t->sdp_lines) {
            if (line[0] != '\0') {
                rtsp_add_tx_msg_sdp_line(msg, "", "%s", line);
            }
        }
        rtsp_add_tx_msg_sdp_line(msg, "a", "control:%s", t->control);
        if (srtp) {
            // The key's base64 text is wiped from the stack once it has been added to the message.
            char key[64];
            base64_encode(t->key, RTSP_SRTP_KEY_LEN, key, sizeof(key));
            rtsp_add_tx_msg_sdp_line(msg, "a", "crypto:1 AES_CM_128_HMAC_SHA1_80 inline:%s", key);
            memset(key, 0, sizeof(key));
        }
    }
    return msg->build_failed ? 0 : 1;
}

// Counts each line as it is sent: "h=value\r\n" is header + value + 3 bytes (so "v=0" is 5), and a
// line with an empty header is value + 2.
int rsua_sdp_len(RTSPMSG *msg)
{
    int len = 0;
    for (auto *rec = static_cast<JDRV *>(pps_lookup_start(&msg->sdp_ctx)); rec != nullptr;
         rec = static_cast<JDRV *>(pps_lookup_next(&msg->sdp_ctx, rec))) {
        if (rec->header[0] == '\0') {
            len += (int)strlen(rec->value_string) + 2;
        } else {
            len += (int)strlen(rec->header) + (int)strlen(rec->value_string) + 3;
        }
    }
    // Ends the walk that pps_lookup_start began on the SDP list.
    pps_post_mutex(&msg->sdp_ctx);
    return len;
}

RTSPMSG *rsua_build_ok_lines(RUA *rua, const char *caller, bool with_session)
{
    return rsua_build_head(rua, "200 OK", caller, with_session);
}

RTSPMSG *rsua_build_descibe_response(RUA *rua)
{
    RTSPMSG *msg = rsua_build_ok_lines(rua, "rsua_build_descibe_response", true);
    if (msg == nullptr) {
        return nullptr;
    }
    rtsp_add_tx_msg_line(msg, "Content-Base", "%s", rua->base_url);
    rtsp_add_tx_msg_line(msg, "Content-type", "%s", "application/sdp");
    if (!rsua_build_sdp(rua, msg)) {
        rtsp_free_msg(msg);
        return nullptr;
    }
    // Added last, after the SDP lines exist, so that the length counts them all.
    rtsp_add_tx_msg_line(msg, "Content-Length", "%d", rsua_sdp_len(msg));
    return msg;
}

namespace {

// The track's SRTP session from its key; none when the key is unset.
void srtp_track_create(RUA_TRACK *t, int track)
{
    // Any earlier session is freed first, so a rekey replaces it rather than leaking it.
    if (t->srtp != nullptr) {
        srtp_dealloc(t->srtp);
        t->srtp = nullptr;
    }
    memset(&t->srtp_policy, 0, sizeof(t->srtp_policy));
    srtp_crypto_policy_set_rtp_default(&t->srtp_policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&t->srtp_policy.rtcp);
    // Only the backchannel carries packets inbound from the client; every other track sends.
    t->srtp_policy.ssrc.type = track == RUA_TRACK_BACKCHANNEL ? ssrc_any_inbound : ssrc_any_outbound;
    // The policy points at t->key rather than a copy. rtsp_srtp_release wipes the key only after
    // freeing the session.
    t->srtp_policy.key = t->key;
    t->srtp_policy.next = nullptr;
    // On failure t->srtp stays null, and the callers read that as the track having no session.
    if (srtp_create(&t->srtp, &t->srtp_policy) != srtp_err_status_ok) {
        t->srtp = nullptr;
        log_print(VLOG_ERROR, "Error creating SRTP session\r\n");
    }
}

}  // namespace

// Always returns 1. A track whose key could not be drawn is skipped and keeps no new session.
int rtsp_srtp_outbound_init(RUA *rua)
{
    for (int i = 0; i < RUA_TRACKS; i++) {
        RUA_TRACK *t = &rua->track[i];
        if (t->pt_num <= 0) {
            continue;
        }
        if (!rtsp_random_bytes(t->key, RTSP_SRTP_KEY_LEN)) {
            continue;  // no key, no session: the track's packets are refused
        }
        srtp_track_create(t, i);
    }
    return 1;
}

// Builds a new session from the key already in the track, so the caller must store the new key
// first. Returns 1 only when a session exists afterwards.
int rtsp_srtp_outbound_rekey(RUA *rua, int track)
{
    if (track < 0 || track >= RUA_TRACKS) {
        return 0;
    }
    srtp_track_create(&rua->track[track], track);
    return rua->track[track].srtp != nullptr ? 1 : 0;
}

// Uses the crypto suite and key negotiated for the track, and returns srtp_session_create's
// result; an out-of-range track gives 0.
int rtsp_srtp_inbound_init(RUA *rua, int track)
{
    if (track < 0 || track >= RUA_TRACKS) {
        return 0;
    }
    RUA_TRACK *t = &rua->track[track];
    return srtp_session_create(t->crypto_suite, t->key, -1, 0, &t->srtp_policy, &t->srtp);
}

// Wipes the keys of every track, including those that never had a session.
void rtsp_srtp_release(RUA *rua)
{
    for (RUA_TRACK &t : rua->track) {
        if (t.srtp != nullptr) {
            srtp_dealloc(t.srtp);
            t.srtp = nullptr;
        }
        memset(t.key, 0, sizeof(t.key));
    }
}
