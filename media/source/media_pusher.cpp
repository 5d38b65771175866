/*
 * Opens the receive sockets that cfg asks for and passes every depacketized frame through a recode
 * decision that is made once and then reused. When a frame arrives, the onVideoFrame and
 * onAudioFrame paths either deliver it as it is or run it through the decoder and encoder, whose
 * callbacks reach deliverFrame. deliverFrame puts the stored parameter sets in front of
 * passed-through H.264/H.265 key frames. In publishing mode, the setters fill cfg and the
 * VPS/SPS/PPS slots from the session's description. The SDP helpers take their fmtp from the
 * encoder first, then the bound session, then the slots. rx_mutex guards cfg, the slots and the
 * coders, and session_mutex guards the bound session; no method holds both at once.
 */
#include "media_pusher.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/frame.h>
}

#include "audio_decoder.h"
#include "audio_encoder.h"
#include "base64.h"
#include "media_codec.h"
#include "media_util.h"
#include "recode_chain.h"
#include "rtsp_publish.h"
#include "rtsp_rsua.h"
#include "sys_log.h"
#include "video_decoder.h"
#include "video_encoder.h"
#include "video_size.h"

namespace {

// Slot indexes follow the order VPS, SPS, PPS of every slot array below, so the H.265 fmtp names
// in setH265Sprop map straight onto them.
enum { SLOT_VPS = 0, SLOT_SPS = 1, SLOT_PPS = 2 };

// Each stored parameter set starts with this start code, which is why getVideoAuxSDPLine skips the
// first 4 bytes of a slot.
const uint8_t k_start_code[4] = {0, 0, 0, 1};

// Trampolines for the coders: user is the pusher that registered them in needVideoRecodec or
// needAudioRecodec.
void pusher_decoded_video_cb(AVFrame *frame, void *user)
{
    static_cast<CMediaPusher *>(user)->onDecodedVideo(frame);
}

void pusher_decoded_audio_cb(AVFrame *frame, void *user)
{
    static_cast<CMediaPusher *>(user)->onDecodedAudio(frame);
}

// Re-encoded video goes out as type 0 with no time; the encoder's flag argument is not used.
void pusher_encoded_video_cb(uint8_t *data, int len, int, void *user)
{
    static_cast<CMediaPusher *>(user)->deliverFrame(data, len, 0, 0);
}

void pusher_encoded_audio_cb(uint8_t *data, int len, int samples, void *user)
{
    static_cast<CMediaPusher *>(user)->deliverFrame(data, len, 1, samples);
}

// The value of name= in an fmtp text, up to a blank, ';' or the end.
const char *fmtp_value(const char *fmtp, const char *name, int *len)
{
    // strstr takes the first match anywhere in the text. For "x=12;y=3" and name "x=", the result
    // points at "12" and *len is 2.
    const char *p = strstr(fmtp, name);
    if (p == nullptr) {
        return nullptr;
    }
    p += strlen(name);
    *len = (int)strcspn(p, " ;\t\r\n");
    return p;
}

}  // namespace

CMediaPusher::CMediaPusher(const pusher_cfg *c)
{
    // The receive side is reset before any socket opens. Mode RTSP opens nothing here, because its
    // sockets come later with startRtspRx.
    cfg = *c;
    resetRx();
    if (cfg.mode != PUSHER_MODE_RTSP) {
        // Bit 0x1 is the video input and bit 0x2 the audio input, the same bits setVideoInfo and
        // setAudioInfo set.
        if (cfg.in_flags & 0x1) {
            if (cfg.vport < 1 || cfg.vport > 65535) {
                // An early return leaves ready at 0, and a video socket opened before it stays
                // open until releaseRx.
                return;
            }
            vrx.sock = initSocket(cfg.ip, cfg.vport, cfg.mode, &vrx.family);
            if (vrx.sock <= 0) {
                // A socket number of 0 or below is a failure and is stored as 0, the value that
                // means no socket.
                vrx.sock = 0;
                return;
            }
        }
        if (cfg.in_flags & 0x2) {
            if (cfg.aport < 1 || cfg.aport > 65535) {
                return;
            }
            arx.sock = initSocket(cfg.ip, cfg.aport, cfg.mode, &arx.family);
            if (arx.sock <= 0) {
                arx.sock = 0;
                return;
            }
        }
        if (cfg.mode == PUSHER_MODE_UDP) {
            // Only plain UDP opens the RTCP sockets on port + 1.
            initRtcpSockets();
        }
        if (cfg.mode == PUSHER_MODE_TCP || cfg.mode == PUSHER_MODE_UDP) {
            startThread();
        }
    }
    // Reached only when every requested socket opened, or in RTSP mode.
    ready = 1;
}

CMediaPusher::~CMediaPusher()
{
    // The thread ends before the sockets close, so it never polls a number
    // the system has given to another socket.
    stopThread();
    releaseRx();
    delete video_decoder;
    delete audio_decoder;
    delete video_encoder;
    delete audio_encoder;
}

void CMediaPusher::addCallback(media_frame_cb fn, void *u)
{
    fanout.add(fn, u);
}

void CMediaPusher::requestKeyFrame()
{
    // Taken because needVideoRecodec sets video_encoder under this lock.
    std::lock_guard<std::recursive_mutex> lock(rx_mutex);
    if (video_encoder != nullptr) {
        video_encoder->requestKeyFrame();
    }
}

void CMediaPusher::delCallback(media_frame_cb fn, void *u)
{
    fanout.del(fn, u);
}

void CMediaPusher::getInfo(Info *out)
{
    std::lock_guard<std::recursive_mutex> lock(rx_mutex);
    out->ready = ready;
    out->mode = cfg.mode;
    out->in_flags = cfg.in_flags;
    out->video = cfg.video;
    out->audio = cfg.audio;
    out->has_output = (cfg.flags & PUSHER_CFG_OUTPUT) != 0;
    out->output = cfg.output;
    out->video_recodec = video_recodec;
    out->audio_recodec = audio_recodec;
}

int CMediaPusher::isBoundTo(const RUA *s)
{
    std::lock_guard<std::mutex> lock(session_mutex);
    // A null session never matches, even while nothing is bound.
    return s != nullptr && session == s ? 1 : 0;
}

void CMediaPusher::onVideoFrame(uint8_t *data, int len, const MEDIA_TIME *time)
{
    {
        std::lock_guard<std::recursive_mutex> lock(rx_mutex);
        // When cfg has no size, it is read from the frame itself, and only sizes from 1 to 65535
        // in each dimension are kept.
        if (cfg.video.width == 0 || cfg.video.height == 0) {
            int w = 0;
            int h = 0;
            if (avc_parse_video_size(cfg.video.codec, data, len, &w, &h) == 0 && w > 0 && h > 0 && w <= 65535 &&
                h <= 65535) {
                cfg.video.width = w;
                cfg.video.height = h;
            }
        }
    }
    // The lock is released first; needVideoRecodec takes it again. A decision of 0 drops the
    // frame, so it is neither decoded nor delivered.
    int decision = needVideoRecodec();
    if (decision == 1) {
        // video_decoder is set before video_recodec becomes 1, so it is not null here.
        video_decoder->decode(data, len, AV_NOPTS_VALUE);
    } else if (decision == -1) {
        deliverFrame(data, len, 0, 0, time);
    }
}

void CMediaPusher::onAudioFrame(uint8_t *data, int len, const MEDIA_TIME *time)
{
    int decision = needAudioRecodec();
    if (decision == 1) {
        audio_decoder->decode(data, len, AV_NOPTS_VALUE);
    } else if (decision == -1) {
        deliverFrame(data, len, 1, 0, time);
    }
}

void CMediaPusher::onDecodedVideo(AVFrame *frame)
{
    if (video_encoder != nullptr) {
        video_encoder->encode(frame);
    }
}

void CMediaPusher::onDecodedAudio(AVFrame *frame)
{
    if (audio_encoder != nullptr) {
        audio_encoder->encode(frame);
    }
}

int CMediaPusher::paramExtradata(uint8_t *out, int size)
{
    // Concatenates the stored sets, each with its start code, starting from VPS for H.265 and from
    // SPS otherwise. A set that would overflow is skipped, but later sets may still fit. With SPS
    // 14, PPS 8 and size 20, only the SPS is copied and the result is 14.
    const RTP_PS_SLOT *slots[3] = {&vrx.rx.vps, &vrx.rx.sps, &vrx.rx.pps};
    int first = cfg.video.codec == VIDEO_CODEC_H265 ? 0 : 1;
    int total = 0;
    for (int i = first; i < 3; i++) {
        int l = slots[i]->len;
        if (l > 0 && total + l <= size) {
            memcpy(out + total, slots[i]->bytes, (size_t)l);
            total += l;
        }
    }
    return total;
}

int CMediaPusher::needVideoRecodec()
{
    std::lock_guard<std::recursive_mutex> lock(rx_mutex);
    // A decision, once made, is final.
    if (video_recodec != 0) {
        return video_recodec;
    }
    const char *fn = "CMediaPusher::needVideoRecodec";
    // Output bit 0x1 asks for a video change; without it, video passes through.
    if (!(cfg.flags & PUSHER_CFG_OUTPUT) || !(cfg.output.flags & 0x1)) {
        video_recodec = -1;
        return video_recodec;
    }
    VIDEO_CFG &in = cfg.video;
    if (in.width == 0 || in.height == 0) {
        const RTP_PS_SLOT &sps = vrx.rx.sps;
        int w = 0;
        int h = 0;
        if ((in.codec == VIDEO_CODEC_H264 || in.codec == VIDEO_CODEC_H265) && sps.len > 0 &&
            avc_parse_video_size(in.codec, sps.bytes, sps.len, &w, &h) == 0 && w > 0 && h > 0) {
            in.width = w;
            in.height = h;
        }
        if (in.width == 0 || in.height == 0) {
            // The size is still unknown, so the answer stays undecided and the next frame asks
            // again.
            return 0;
        }
    }
    VIDEO_CFG &o = cfg.output.video;
    if (rtsp_output_video_same(&o, &in)) {
        video_recodec = -1;
        return video_recodec;
    }
    // Set before the chain is built, so a chain that fails to build leaves a final pass-through
    // and is not retried.
    video_recodec = -1;
    uint8_t extra[PUSHER_PREFIX_MAX];
    int extra_len = paramExtradata(extra, sizeof(extra));
    CVideoDecoder *dec = nullptr;
    CVideoEncoder *enc = nullptr;
    if (!make_video_recode_chain(fn, in, o, extra, extra_len, &dec, &enc)) {
        return video_recodec;
    }
    dec->setCallback(pusher_decoded_video_cb, this);
    enc->addCallback(pusher_encoded_video_cb, this);
    video_decoder = dec;
    video_encoder = enc;
    video_recodec = 1;
    const RTP_PS_SLOT *sets[3] = {&vrx.rx.vps, &vrx.rx.sps, &vrx.rx.pps};
    // The new decoder is fed the stored sets in stream order, starting from VPS for H.265 and from
    // SPS otherwise.
    for (int i = in.codec == VIDEO_CODEC_H265 ? 0 : 1; i < 3; i++) {
        if (sets[i]->len > 0) {
            dec->decode(sets[i]->bytes, sets[i]->len, AV_NOPTS_VALUE);
        }
    }
    return video_recodec;
}

int CMediaPusher::needAudioRecodec()
{
    std::lock_guard<std::recursive_mutex> lock(rx_mutex);
    if (audio_recodec != 0) {
        return audio_recodec;
    }
    const char *fn = "CMediaPusher::needAudioRecodec";
    // Audio never waits: any early return below is a final pass-through.
    audio_recodec = -1;
    if (!(cfg.flags & PUSHER_CFG_OUTPUT) || !(cfg.output.flags & 0x2)) {
        return audio_recodec;
    }
    const AUDIO_CFG &in = cfg.audio;
    AUDIO_CFG &o = cfg.output.audio;
    // A zero output field takes the input's value and is written back into cfg.output, so getInfo
    // reports the filled-in block. A block asking only for a codec keeps the input's rate and
    // channels.
    if (o.codec == 0) {
        o.codec = in.codec;
    }
    if (o.samplerate == 0) {
        o.samplerate = in.samplerate;
    }
    if (o.channels == 0) {
        o.channels = in.channels;
    }
    if (o.codec == in.codec && o.samplerate == in.samplerate && o.channels == in.channels) {
        return audio_recodec;
    }
    // G.726 with a positive extra uses extra; every other case uses bitrate / 8, so a bitrate of
    // 32000 gives 4000.
    int bits = in.codec == AUDIO_CODEC_G726 && in.extra > 0 ? in.extra : in.bitrate / 8;
    audio_encoder_params p{};
    p.SrcSamplerate = in.samplerate;
    p.SrcChannels = in.channels;
    p.SrcSamplefmt = 1;
    p.DstCodec = o.codec;
    p.DstSamplerate = o.samplerate;
    p.DstChannels = o.channels;
    p.DstBitrate = o.bitrate;
    p.DstSamplefmt = 1;
    CAudioDecoder *dec = nullptr;
    CAudioEncoder *enc = nullptr;
    if (!make_recode_chain(
            fn, "audio", [&](CAudioDecoder *d) { return d->init(in.codec, in.samplerate, in.channels, bits) != 0; },
            [&](CAudioEncoder *e) { return e->init(&p) != 0; }, &dec, &enc)) {
        return audio_recodec;
    }
    dec->setCallback(pusher_decoded_audio_cb, this);
    enc->addCallback(pusher_encoded_audio_cb, this);
    audio_decoder = dec;
    audio_encoder = enc;
    audio_recodec = 1;
    return audio_recodec;
}

int CMediaPusher::paramPrefix(uint8_t *out, int size)
{
    int codec = cfg.video.codec;
    const RTP_PS_SLOT &v = vrx.rx.vps;
    const RTP_PS_SLOT &s = vrx.rx.sps;
    const RTP_PS_SLOT &p = vrx.rx.pps;
    // A prefix is made only when every set the codec needs is stored; otherwise the key frame goes
    // out without one rather than with a partial set.
    if (codec == VIDEO_CODEC_H264 && (s.len <= 0 || p.len <= 0)) {
        return 0;
    }
    if (codec == VIDEO_CODEC_H265 && (v.len <= 0 || s.len <= 0 || p.len <= 0)) {
        return 0;
    }
    if (codec != VIDEO_CODEC_H264 && codec != VIDEO_CODEC_H265) {
        return 0;
    }
    return paramExtradata(out, size);
}

void CMediaPusher::deliverFrame(uint8_t *data, int len, int type, int nb_samples, const MEDIA_TIME *time)
{
    uint8_t prefix[PUSHER_PREFIX_MAX];
    int plen = 0;
    // Re-encoded video carries its own parameter sets; passed-through video
    // gets the stream's in front of key frames, for players that join late.
    if (type == 0 && video_recodec != 1) {
        std::lock_guard<std::recursive_mutex> lock(rx_mutex);
        int codec = cfg.video.codec;
        // Whether the frame is a key frame is judged by the NAL type of the data. Audio, and video
        // codecs other than H.264/H.265, never get a prefix.
        bool key = (codec == VIDEO_CODEC_H264 && h264_is_key_nal(h264_nal_type(data, len))) ||
                   (codec == VIDEO_CODEC_H265 && h265_is_key_nal(h265_nal_type(data, len)));
        if (key) {
            plen = paramPrefix(prefix, sizeof(prefix));
        }
    }
    fanout.deliver(data, len, type, nb_samples, prefix, plen, time);
}

int CMediaPusher::setRua(RUA *s)
{
    // Only the publishing mode binds sessions.
    if (cfg.mode != PUSHER_MODE_RTSP) {
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(session_mutex);
        // Binding the session that is already bound succeeds again.
        if (s != nullptr && session != nullptr && session != s) {
            return 0;
        }
        session = s;
    }
    if (s == nullptr) {
        // Unbinding resets the receive side after session_mutex is released.
        resetRx();
    }
    return 1;
}

void CMediaPusher::setVideoInfo(const VIDEO_CFG *video)
{
    std::lock_guard<std::recursive_mutex> lock(rx_mutex);
    if (video != nullptr) {
        cfg.in_flags |= 0x1;
        cfg.video = *video;
    } else {
        // Clearing the bit leaves the old cfg.video in place.
        cfg.in_flags &= ~0x1;
    }
}

void CMediaPusher::setAudioInfo(const AUDIO_CFG *audio)
{
    std::lock_guard<std::recursive_mutex> lock(rx_mutex);
    if (audio != nullptr) {
        cfg.in_flags |= 0x2;
        cfg.audio = *audio;
    } else {
        cfg.in_flags &= ~0x2;
    }
}

void CMediaPusher::setAacParams(int size_length, int index_length, int index_delta_length)
{
    std::lock_guard<std::recursive_mutex> lock(rx_mutex);
    aac_rx_set_lengths(&arx.rx, size_length, index_length, index_delta_length);
}

void CMediaPusher::storeSprop(const char *value, int vlen, int slot)
{
    uint8_t buf[4 + 996];
    memcpy(buf, k_start_code, 4);
    // The decoded set is written right after the start code in buf.
    int n = base64_decode(value, (unsigned)vlen, buf + 4, sizeof(buf) - 4);
    if (n <= 0) {
        return;
    }
    int total = n + 4;
    // The set is rejected when the decoded data is 252 bytes or more, so a slot holds at most 255
    // bytes. For example, 20 decoded bytes give a slot length of 24.
    if (n >= 252) {
        return;  // too long for a slot: the announced fmtp answers players instead
    }
    RTP_PS_SLOT *slots[3] = {&vrx.rx.vps, &vrx.rx.sps, &vrx.rx.pps};
    RTP_PS_SLOT *dst = slots[slot];
    {
        std::lock_guard<std::recursive_mutex> lock(rx_mutex);
        memcpy(dst->bytes, buf, (size_t)total);
        dst->len = total;
    }
    // The set then takes the frame path like an in-band one: it can fill in the size, settle the
    // recode, and be delivered or decoded.
    onVideoFrame(buf, total);
}

void CMediaPusher::setH264Sprop(const char *fmtp)
{
    int vlen = 0;
    const char *v = fmtp != nullptr ? fmtp_value(fmtp, "sprop-parameter-sets=", &vlen) : nullptr;
    // A value of 1000 characters or more is ignored whole.
    if (v == nullptr || vlen >= 1000) {
        return;
    }
    const char *comma = static_cast<const char *>(memchr(v, ',', (size_t)vlen));
    // The value is split at its first comma into at most two parts: "A,B" gives {0,1} and {2,1}.
    int parts[2][2] = {{0, comma != nullptr ? (int)(comma - v) : vlen}, {0, 0}};
    if (comma != nullptr) {
        parts[1][0] = (int)(comma - v) + 1;
        parts[1][1] = vlen - parts[1][0];
    }
    for (auto &part : parts) {
        if (part[1] <= 0) {
            continue;
        }
        uint8_t probe[1000];
        int n = base64_decode(v + part[0], (unsigned)part[1], probe, sizeof(probe));
        if (n <= 0) {
            continue;
        }
        // The decoded part is sorted by the low 5 bits of its first byte, the H.264 NAL type: 7
        // goes to the SPS slot and 8 to the PPS slot. Any other type is skipped.
        int type = probe[0] & 0x1F;
        if (type == 7) {
            storeSprop(v + part[0], part[1], SLOT_SPS);
        } else if (type == 8) {
            storeSprop(v + part[0], part[1], SLOT_PPS);
        }
    }
}

void CMediaPusher::setH265Sprop(const char *fmtp)
{
    static const char *const k_names[3] = {"sprop-vps=", "sprop-sps=", "sprop-pps="};
    for (int i = 0; i < 3 && fmtp != nullptr; i++) {
        int vlen = 0;
        const char *v = fmtp_value(fmtp, k_names[i], &vlen);
        // Index i is also the slot: VPS 0, SPS 1, PPS 2.
        if (v != nullptr && vlen > 0 && vlen < 999) {
            storeSprop(v, vlen, i);
        }
    }
}

void CMediaPusher::setMpeg4Config(const uint8_t *config, int len)
{
    std::lock_guard<std::recursive_mutex> lock(rx_mutex);
    // A null or empty configuration is ignored.
    if (config != nullptr && len > 0) {
        mpeg4_rx_set_config(&vrx.rx, config, len);
    }
}

void CMediaPusher::getVideoAuxSDPLine(char *buf, int size, int pt)
{
    {
        std::lock_guard<std::recursive_mutex> lock(rx_mutex);
        // A re-encoded stream announces its own encoder's parameters.
        if (video_encoder != nullptr) {
            video_encoder->getAuxSDPLine(buf, size, pt);
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(session_mutex);
        if (session != nullptr) {
            int codec = session->video.codec;
            char fmtp[1024] = "";
            int ok = 0;
            if (codec == VIDEO_CODEC_H264) {
                ok = rsua_get_h264_fmtp(session, fmtp, sizeof(fmtp));
            } else if (codec == VIDEO_CODEC_H265) {
                ok = rsua_get_h265_fmtp(session, fmtp, sizeof(fmtp));
            } else if (codec == VIDEO_CODEC_MP4) {
                ok = rsua_get_mp4v_fmtp(session, fmtp, sizeof(fmtp));
            }
            if (ok && fmtp[0] != '\0') {
                snprintf(buf, (size_t)size, "a=fmtp:%d %s", pt, fmtp);
            }
            // A bound session answers even when it has no fmtp, so the slots are not read while a
            // session is bound.
            return;
        }
    }
    std::lock_guard<std::recursive_mutex> lock(rx_mutex);
    const RTP_PS_SLOT &v = vrx.rx.vps;
    const RTP_PS_SLOT &s = vrx.rx.sps;
    const RTP_PS_SLOT &p = vrx.rx.pps;
    // The fmtp is built from the slots without their start codes, and only when each set the codec
    // needs holds more than the start code. Otherwise buf is left untouched.
    if (cfg.video.codec == VIDEO_CODEC_H264 && s.len > 4 && p.len > 4) {
        build_h264_fmtp(buf, size, pt, s.bytes + 4, s.len - 4, p.bytes + 4, p.len - 4);
    } else if (cfg.video.codec == VIDEO_CODEC_H265 && v.len > 4 && s.len > 4 && p.len > 4) {
        build_h265_fmtp(buf, size, pt, s.bytes + 4, s.len - 4, p.bytes + 4, p.len - 4, v.bytes + 4, v.len - 4);
    }
}

void CMediaPusher::getAudioAuxSDPLine(char *buf, int size, int pt)
{
    AUDIO_CFG in;
    {
        std::lock_guard<std::recursive_mutex> lock(rx_mutex);
        if (audio_encoder != nullptr) {
            audio_encoder->getAuxSDPLine(buf, size, pt);
            return;
        }
        in = cfg.audio;
    }
    std::lock_guard<std::mutex> lock(session_mutex);
    int codec = session != nullptr ? session->audio.codec : in.codec;
    // Only AAC gets a line.
    if (codec != AUDIO_CODEC_AAC) {
        return;
    }
    if (session != nullptr) {
        char fmtp[1024] = "";
        if (rsua_get_aac_fmtp(session, fmtp, sizeof(fmtp)) && fmtp[0] != '\0') {
            snprintf(buf, (size_t)size, "a=fmtp:%d %s", pt, fmtp);
        }
        return;
    }
    // A stream pushed without a description: players cannot decode AAC
    // without its configuration, made here from the configured rate and
    // channels when they are known.
    uint8_t config[2];
    if (in.samplerate > 0 && in.channels > 0 &&
        make_aac_config(in.samplerate, in.channels, config, sizeof(config)) > 0) {
        build_aac_fmtp(buf, size, pt, config, 2);
        return;
    }
    // With the rate or channels unknown, the line carries the AAC mode parameters but no
    // configuration.
    snprintf(buf, (size_t)size,
             "a=fmtp:%d streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3",
             pt);
}
