/*
 * Reads a media file with libavformat, one packet per readFrame call, and hands video and audio to
 * the one callback set by setCallback, each with a time shifted so that repeated passes continue
 * one time line. Length-prefixed H.264 and H.265 samples are rebuilt with start codes, and key
 * units get the stream's parameter sets in front. When setVideoFormat or setAudioFormat built a
 * decoder and encoder, packets go through them instead and come back through the file_* free
 * functions, which read the packet time that takeTime stored. At the end of the file the input is
 * closed and opened again while the loop count allows. seekStream reads ahead into a pending
 * queue, which nextPacket empties before it reads the file again.
 */
#include "file_demux.h"

#include <cstdio>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "audio_decoder.h"
#include "audio_encoder.h"
#include "media_codec.h"
#include "media_util.h"
#include "recode_chain.h"
#include "sys_log.h"
#include "video_decoder.h"
#include "video_encoder.h"

namespace {

// Gives AV_NOPTS_VALUE for a missing or non-positive duration, so init falls back to the other
// stream or the container. Example: 900000 ticks at 1/90000 gives 10000000 us.
int64_t stream_duration_us(const AVStream *st)
{
    if (st == nullptr || st->duration == AV_NOPTS_VALUE || st->duration <= 0) {
        return AV_NOPTS_VALUE;
    }
    return av_rescale_q(st->duration, st->time_base, AVRational{1, 1000000});
}

// The parameter sets of the stream turned into Annex-B by the filter; the
// packets themselves are rewritten by the reader.
int annexb_extradata(AVStream *st, const char *name)
{
    // A build without the filter keeps the stream as it is and counts as success. Only a failing
    // step returns 0.
    const AVBitStreamFilter *f = av_bsf_get_by_name(name);
    if (f == nullptr) {
        return 1;
    }
    AVBSFContext *bsf = nullptr;
    int ok = 0;
    // The filter's output parameters replace the stream's only when allocation, input copy and
    // init all succeed. The context is freed on every path.
    if (av_bsf_alloc(f, &bsf) >= 0 && avcodec_parameters_copy(bsf->par_in, st->codecpar) >= 0 &&
        av_bsf_init(bsf) >= 0 && avcodec_parameters_copy(st->codecpar, bsf->par_out) >= 0) {
        ok = 1;
    }
    av_bsf_free(&bsf);
    return ok;
}

// Returns the payload after the next start code, with its length running to the following start
// code or to end. When there is no start code it returns end with length 0, which ends the
// callers' loops.
const uint8_t *nal_after(const uint8_t *p, const uint8_t *end, int *nal_len)
{
    const uint8_t *start = find_start_code(p, end);
    if (start == end) {
        *nal_len = 0;
        return end;
    }
    // Skip the start code itself.
    const uint8_t *q = start;
    // Skipping every zero byte takes in both the 3-byte and the 4-byte start code.
    while (q < end && *q == 0) {
        q++;
    }
    q++;  // the 01
    const uint8_t *next = find_start_code(q, end);
    *nal_len = (int)(next - q);
    return q;
}

}  // namespace

// The decoded length is counted before the frame reaches the encoder, so any encoded output is
// timed from a base that is already set. Without an encoder the frame is dropped.
void file_audio_decoded(AVFrame *frame, void *user)
{
    auto *d = static_cast<CFileDemux *>(user);
    if (d->m_pAudioEncoder != nullptr) {
        d->takeDecodedAudio(frame->nb_samples);
        d->m_pAudioEncoder->encode(frame);
    }
}

// Audio reaches the consumer as type 1 with the encoder's samples per frame. m_nPassFrames counts
// it only when a callback is set.
void file_audio_encoded(uint8_t *data, int len, int samples, void *user)
{
    auto *d = static_cast<CFileDemux *>(user);
    // Counted with or without a consumer: later frames follow from it.
    const MEDIA_TIME *t = d->encodedAudioTime(samples);
    if (d->m_pCallback != nullptr) {
        d->m_nPassFrames++;
        d->m_pCallback(data, len, 1, samples, 1, t, d->m_pUserdata);
    }
}

// Decoded pictures go straight to the encoder; with no encoder they are dropped.
void file_video_decoded(AVFrame *frame, void *user)
{
    auto *d = static_cast<CFileDemux *>(user);
    if (d->m_pVideoEncoder != nullptr) {
        d->m_pVideoEncoder->encode(frame);
    }
}

// The encoder puts its parameter sets in front of its key frames itself.
void file_video_encoded(uint8_t *data, int len, int kind, void *user)
{
    (void)kind;
    // m_nPassFrames counts here, not in deliverVideo, when the video is re-encoded.
    auto *d = static_cast<CFileDemux *>(user);
    if (d->m_pCallback != nullptr) {
        d->m_nPassFrames++;
        // The encoder works inside the call that fed it a packet and puts
        // out no reordered pictures: the packet's decoding time paces it,
        // late only by the decoder's fixed delay.
        MEDIA_TIME t = d->m_time;
        t.pts = t.dts;
        d->m_pCallback(data, len, 0, 0, 1, t.den != 0 ? &t : nullptr, d->m_pUserdata);
    }
}

// A null path becomes an empty one, and a longer path is cut to fit m_szPath. The result of init
// is not kept: a failed open leaves the format context null, and readFrame then returns 0.
CFileDemux::CFileDemux(const char *path, int loops)
{
    m_nLoopCount = (uint32_t)loops;
    snprintf(m_szPath, sizeof(m_szPath), "%s", path != nullptr ? path : "");
    init(m_szPath);
}

// close comes last; it frees the read-ahead packets and the input.
CFileDemux::~CFileDemux()
{
    // The consumer is gone: pictures the decoder still holds go nowhere.
    m_pCallback = nullptr;
    delete m_pVideoDecoder;
    delete m_pAudioDecoder;
    delete m_pVideoEncoder;
    delete m_pAudioEncoder;
    close();
}

// Pending packets are freed first; avformat_close_input nulls the pointer, so a second close does
// nothing to the input.
void CFileDemux::close()
{
    dropPending();
    if (m_pFormatContext != nullptr) {
        avformat_close_input(&m_pFormatContext);
    }
}

// Returns 0 only when the file cannot be opened or the parameter-set filter fails, and 1
// otherwise, also for files with no video.
int CFileDemux::init(const char *path)
{
    // Only plain files: a name must never reach a network protocol or
    // another FFmpeg protocol that opens more than the file itself.
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    int ret = avformat_open_input(&m_pFormatContext, path, nullptr, &opts);
    av_dict_free(&opts);
    if (ret < 0) {
        log_print(VLOG_ERROR, "avformat_open_input failed, %s\r\n", path);
        return 0;
    }
    // A failure here is not checked; fields the probe would have filled may stay unset.
    avformat_find_stream_info(m_pFormatContext, nullptr);

    // The container duration is in microseconds. The longest of it and the two streams' durations
    // wins. Example: container unknown, video 10.04 s, audio 10.1 s gives m_nDuration 10100 ms.
    int64_t longest = m_pFormatContext->duration > 0 ? m_pFormatContext->duration : AV_NOPTS_VALUE;
    // With several streams of a kind, the last one found is used.
    for (unsigned i = 0; i < m_pFormatContext->nb_streams; i++) {
        AVStream *st = m_pFormatContext->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            m_nVideoIndex = (int)i;
        } else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            m_nAudioIndex = (int)i;
        }
    }
    for (int idx : {m_nVideoIndex, m_nAudioIndex}) {
        if (idx >= 0) {
            int64_t d = stream_duration_us(m_pFormatContext->streams[idx]);
            if (d != AV_NOPTS_VALUE && (longest == AV_NOPTS_VALUE || d > longest)) {
                longest = d;
            }
        }
    }
    if (longest != AV_NOPTS_VALUE) {
        m_nDuration = longest / 1000;
    }
    if (m_nVideoIndex < 0) {
        return 1;
    }
    AVCodecParameters *par = m_pFormatContext->streams[m_nVideoIndex]->codecpar;
    const uint8_t *x = par->extradata;
    int xs = par->extradata_size;
    if (par->codec_id == AV_CODEC_ID_H264) {
        // Extradata this short gives no length size, and m_nNalLength keeps its value.
        if (x == nullptr || xs <= 8) {
            return 1;
        }
        // A first byte of 1 marks an avcC record, whose byte 4 holds the length size less one in
        // its low two bits. Example: 0xFF gives 4 bytes.
        if (x[0] == 1) {
            m_nNalLength = (x[4] & 3) + 1;
        }
        // After the filter the extradata is Annex-B, which deliverVideo prepends to key units and
        // the SDP code walks by start codes.
        return annexb_extradata(m_pFormatContext->streams[m_nVideoIndex], "h264_mp4toannexb");
    }
    if (par->codec_id == AV_CODEC_ID_HEVC) {
        if (x == nullptr || xs <= 8) {
            return 1;
        }
        // Annex-B extradata begins 00 00 01 or 00 00 00.
        bool annexb = x[0] == 0 && x[1] == 0 && (x[2] == 0 || x[2] == 1);
        if (!annexb) {
            // The hvcC record keeps the length size in its byte 21.
            if (xs < 23) {
                return 1;
            }
            m_nNalLength = (x[21] & 3) + 1;
        }
        return annexb_extradata(m_pFormatContext->streams[m_nVideoIndex], "hevc_mp4toannexb");
    }
    return 1;
}

int CFileDemux::getVideoCodec()
{
    return m_nVideoIndex >= 0 ? m_pFormatContext->streams[m_nVideoIndex]->codecpar->codec_id : 0;
}

int CFileDemux::getAudioCodec()
{
    return m_nAudioIndex >= 0 ? m_pFormatContext->streams[m_nAudioIndex]->codecpar->codec_id : 0;
}

int CFileDemux::getWidth()
{
    return m_nVideoIndex >= 0 ? m_pFormatContext->streams[m_nVideoIndex]->codecpar->width : 0;
}

int CFileDemux::getHeight()
{
    return m_nVideoIndex >= 0 ? m_pFormatContext->streams[m_nVideoIndex]->codecpar->height : 0;
}

// Uses the average rate, then r_frame_rate when the average lies outside 1 to 60, then 25.
// Example: average 90000/1 with r_frame_rate 30/1 gives 30.
double CFileDemux::getFrameRate()
{
    if (m_nVideoIndex < 0) {
        return 25.0;
    }
    const AVStream *st = m_pFormatContext->streams[m_nVideoIndex];
    if (st->avg_frame_rate.den <= 0) {
        return 25.0;
    }
    double r = av_q2d(st->avg_frame_rate);
    if ((r < 1 || r > 60) && st->r_frame_rate.den > 0) {
        r = av_q2d(st->r_frame_rate);
    }
    return (r >= 1 && r <= 60) ? r : 25.0;
}

int CFileDemux::getSampleRate()
{
    // 8000 Hz without audio.
    return m_nAudioIndex >= 0 ? m_pFormatContext->streams[m_nAudioIndex]->codecpar->sample_rate : 8000;
}

int CFileDemux::getChannels()
{
    // 2 channels without audio.
    return m_nAudioIndex >= 0 ? m_pFormatContext->streams[m_nAudioIndex]->codecpar->ch_layout.nb_channels : 2;
}

int CFileDemux::setVideoFormat(int codec, int width, int height, double fps, int bitrate)
{
    // A second call never replaces a chain already built.
    if (m_nVideoIndex < 0 || m_pVideoEncoder != nullptr) {
        return 0;
    }
    const AVCodecParameters *par = m_pFormatContext->streams[m_nVideoIndex]->codecpar;
    // A matching codec and size keep the file's packets untouched, whatever fps and bitrate ask
    // for; no chain is built and 1 is returned.
    if (video_codec_to_avcodec(codec) == par->codec_id && width == par->width && height == par->height) {
        return 1;
    }
    // Nothing is kept from a failed set-up: a decoder left behind would
    // decode the video of a session that no longer has any.
    CVideoDecoder *dec = nullptr;
    CVideoEncoder *enc = nullptr;
    auto dec_init = [par](CVideoDecoder *d) {
        return d->init(par->codec_id, par->extradata, par->extradata_size, HW_DEVICE_AUTO) != 0;
    };
    auto enc_init = [&](CVideoEncoder *e) {
        video_encoder_params p{};
        p.SrcWidth = par->width;
        p.SrcHeight = par->height;
        p.SrcPixFmt = par->format;
        p.Flip = 0;
        p.DstCodec = codec;
        p.DstWidth = width;
        p.DstHeight = height;
        p.DstFramerate = fps;
        p.DstBitrate = bitrate;
        return e->init(&p) != 0;
    };
    if (!make_recode_chain("CFileDemux::setVideoFormat", "video", dec_init, enc_init, &dec, &enc)) {
        return 0;
    }
    dec->setCallback(file_video_decoded, this);
    enc->addCallback(file_video_encoded, this);
    m_pVideoDecoder = dec;
    m_pVideoEncoder = enc;
    // The extradata is decoded first, with time 0, so the decoder holds the parameter sets before
    // the first packet.
    if (par->extradata != nullptr && par->extradata_size > 0) {
        m_pVideoDecoder->decode(par->extradata, par->extradata_size, 0);
    }
    return 1;
}

int CFileDemux::setAudioFormat(int codec, int samplerate, int channels, int bitrate)
{
    // Audio is always re-encoded once this succeeds; there is no passthrough check as for video.
    if (m_nAudioIndex < 0 || m_pAudioEncoder != nullptr) {
        return 0;
    }
    const AVCodecParameters *par = m_pFormatContext->streams[m_nAudioIndex]->codecpar;
    // As for video: a decoder kept from a failed set-up would decode for no
    // encoder, and a second set-up would lose it.
    CAudioDecoder *dec = nullptr;
    CAudioEncoder *enc = nullptr;
    auto dec_init = [par](CAudioDecoder *d) {
        return d->initCodecId(par->codec_id, par->sample_rate, par->ch_layout.nb_channels,
                              par->bits_per_coded_sample, par->extradata, par->extradata_size) != 0;
    };
    auto enc_init = [&](CAudioEncoder *e) {
        audio_encoder_params p{};
        p.SrcSamplerate = par->sample_rate;
        p.SrcChannels = par->ch_layout.nb_channels;
        p.SrcSamplefmt = 1;  // the decoder's signed 16-bit output
        p.DstCodec = codec;
        p.DstSamplerate = samplerate;
        p.DstChannels = channels;
        p.DstBitrate = bitrate;
        p.DstSamplefmt = 1;
        return e->init(&p) != 0;
    };
    if (!make_recode_chain("CFileDemux::setAudioFormat", "audio", dec_init, enc_init, &dec, &enc)) {
        return 0;
    }
    dec->setCallback(file_audio_decoded, this);
    m_pAudioDecoder = dec;
    enc->addCallback(file_audio_encoded, this);
    m_pAudioEncoder = enc;
    // The output rate is the clock of every re-encoded audio time.
    m_nAudioOutRate = samplerate;
    return 1;
}

// With no callback set no frame counts for the pass, so readFrame then stops at the end of the
// file and does not loop.
void CFileDemux::setCallback(file_frame_cb fn, void *user)
{
    m_pCallback = fn;
    m_pUserdata = user;
}

const MEDIA_TIME *CFileDemux::frameTime() const
{
    // Null for a packet that had no usable time.
    return m_time.den != 0 ? &m_time : nullptr;
}

void CFileDemux::takeTime(const AVPacket *pkt)
{
    // Reset first, so a packet from an unknown stream, or one with no timestamp or time base,
    // carries no time.
    m_time = MEDIA_TIME{0, 0, 0, 0};
    int i = pkt->stream_index;
    if (i < 0 || i >= (int)m_pFormatContext->nb_streams) {
        return;
    }
    // Each of dts and pts falls back to the other.
    int64_t dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (dts == AV_NOPTS_VALUE) {
        return;
    }
    AVRational tb = m_pFormatContext->streams[i]->time_base;
    if (tb.num <= 0 || tb.den <= 0) {
        return;
    }
    // The shifts grow to the stream count the first time a packet is timed.
    if (m_loopShift.size() < m_pFormatContext->nb_streams) {
        m_loopShift.resize(m_pFormatContext->nb_streams, 0);
    }
    int64_t shift = m_loopShift[(size_t)i];
    m_time = MEDIA_TIME{pts + shift, dts + shift, tb.num, tb.den};
    // The pass end is the later of pts and dts plus the duration, in microseconds. Example: pts
    // 180000, dts 177000, duration 3000 at 1/90000 gives 2033333 us.
    int64_t end = av_rescale_q((pts > dts ? pts : dts) + (pkt->duration > 0 ? pkt->duration : 0), tb,
                               AVRational{1, 1000000});
    if (end > m_nPassEndUs) {
        m_nPassEndUs = end;
    }
}

// The next pass goes on where this one ended, on every stream alike, so
// that the players see one time line without a jump back.
void CFileDemux::continueTimes()
{
    // The next pass starts again at start_time, so shifting by the pass length puts its first
    // packet where this pass ended. Example: start 0, end 10040000 us, time base 1/90000 adds
    // 903600.
    int64_t start = m_pFormatContext->start_time != AV_NOPTS_VALUE ? m_pFormatContext->start_time : 0;
    int64_t length = m_nPassEndUs - start;
    if (length > 0) {
        for (size_t i = 0; i < m_loopShift.size() && i < m_pFormatContext->nb_streams; i++) {
            m_loopShift[i] +=
                av_rescale_q(length, AVRational{1, 1000000}, m_pFormatContext->streams[i]->time_base);
        }
    }
    // Cleared so the next pass measures its own end.
    m_nPassEndUs = 0;
}

// Called for each decoded audio frame. It fixes the base at the first frame since the start or a
// seek, and it adds every frame's length, at the output rate, to m_nAudioInSamples.
void CFileDemux::takeDecodedAudio(int samples)
{
    int in_rate = m_pFormatContext != nullptr && m_nAudioIndex >= 0
                      ? m_pFormatContext->streams[m_nAudioIndex]->codecpar->sample_rate
                      : 0;
    // When the decoder calls back during decode, m_time still holds the packet that takeTime timed
    // in the same readFrame.
    if (m_audioBase.den == 0 && m_time.den != 0 && m_nAudioOutRate > 0 && in_rate > 0) {
        // The decoder leaves out the start of a packet that only primes it
        // (the encoder delay of the file's own audio): what it put out ends
        // where the packet ends.
        int64_t skipped = m_nAudioPacketSamples > samples ? m_nAudioPacketSamples - samples : 0;
        // Example, both rates 48000: the packet lasts 1024 and the decoder put out 512, so the
        // base is the packet dts plus 512.
        int64_t v = media_time_rescale(m_time.dts, m_time.num, m_time.den, m_nAudioOutRate) +
                    media_time_rescale(skipped, 1, in_rate, m_nAudioOutRate);
        m_audioBase = MEDIA_TIME{v, v, 1, m_nAudioOutRate};
        // The input counted before this frame; encodedAudioTime subtracts it so that only sound
        // from the base on moves the time.
        m_nAudioBaseIn = m_nAudioInSamples;
    }
    if (in_rate > 0 && m_nAudioOutRate > 0) {
        m_nAudioInSamples += media_time_rescale(samples, 1, in_rate, m_nAudioOutRate);
    }
}

// Null until takeDecodedAudio has set a base, so frames encoded before that go out without a time.
const MEDIA_TIME *CFileDemux::encodedAudioTime(int samples)
{
    if (m_audioBase.den == 0 || m_nAudioOutRate <= 0) {
        return nullptr;
    }
    // Encoded sample n is the sample handed in at n - the encoder's delay
    // (its initial padding): sound from before a seek that the encoder still
    // held goes out just before the new place, and the first sound decoded
    // after it at the time of its packet.
    const AVCodecContext *c = m_pAudioEncoder != nullptr ? m_pAudioEncoder->context() : nullptr;
    int64_t delay = c != nullptr ? c->initial_padding : 0;
    // Example: base 512, base input 0, nothing put out yet, delay 1024 gives -512; the next frame
    // of 1024 samples gets 512.
    int64_t v = m_audioBase.dts + (m_nAudioOutSamples - delay - m_nAudioBaseIn);
    m_audioTime = MEDIA_TIME{v, v, 1, m_nAudioOutRate};
    m_nAudioOutSamples += samples;
    return &m_audioTime;
}

// Only H.264 and H.265 are classified, through the codec's NAL helpers. Other codecs never count
// as key units.
bool CFileDemux::isKeyUnit(const uint8_t *data, int len)
{
    int codec = getVideoCodec();
    if (codec == AV_CODEC_ID_H264) {
        return h264_is_key_nal(h264_nal_type(data, len)) != 0;
    }
    if (codec == AV_CODEC_ID_HEVC) {
        return h265_is_key_nal(h265_nal_type(data, len)) != 0;
    }
    return false;
}

// The unit either goes to the decoder or is handed to the consumer as it is, with the parameter
// sets in front for key units.
void CFileDemux::deliverVideo(uint8_t *data, int len, int64_t pts)
{
    if (m_pVideoDecoder != nullptr) {
        // Comes back re-encoded through file_video_encoded.
        m_pVideoDecoder->decode(data, len, pts);
        return;
    }
    if (m_pCallback == nullptr) {
        return;
    }
    m_nPassFrames++;
    const AVCodecParameters *par = m_pFormatContext->streams[m_nVideoIndex]->codecpar;
    bool avc = par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC;
    // The parameter sets lead each key unit so that a player joining there can decode. If the
    // allocation fails, the unit goes out without them.
    if (avc && par->extradata != nullptr && par->extradata_size >= 9 && isKeyUnit(data, len)) {
        auto *joined = new (std::nothrow) uint8_t[(size_t)par->extradata_size + (size_t)len];
        if (joined != nullptr) {
            memcpy(joined, par->extradata, (size_t)par->extradata_size);
            memcpy(joined + par->extradata_size, data, (size_t)len);
            m_pCallback(joined, par->extradata_size + len, 0, 0, 1, frameTime(), m_pUserdata);
            // Freed at once, since the callback may use the data only during the call.
            delete[] joined;
            return;
        }
    }
    m_pCallback(data, len, 0, 0, 1, frameTime(), m_pUserdata);
}

// The time argument is passed on only to the decoder.
void CFileDemux::handleVideo(AVPacket *pkt, int64_t pts)
{
    int codec = getVideoCodec();
    if ((codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC) && m_nNalLength > 0) {
        // Each length prefix becomes a 4-byte start code: a 1- or 2-byte
        // field cannot hold one, so the unit is rebuilt beside the packet.
        int n = m_nNalLength;
        const uint8_t *p = pkt->data;
        int left = pkt->size;
        // m_unit is a member, so its capacity is kept from packet to packet.
        m_unit.clear();
        while (left >= n) {
            uint32_t len = 0;
            for (int i = 0; i < n; i++) {
                len = (len << 8) | p[i];
            }
            // A zero length, or one running past the packet, drops the whole packet, including the
            // units already rebuilt. Trailing bytes shorter than a prefix are ignored.
            if (len < 1 || len > (uint32_t)(left - n)) {
                log_print(VLOG_DEBUG, "len=%u, pkt->size=%d\r\n", len, left);
                return;
            }
            static const uint8_t sc[4] = {0, 0, 0, 1};
            m_unit.insert(m_unit.end(), sc, sc + 4);
            m_unit.insert(m_unit.end(), p + n, p + n + len);
            p += n + len;
            left -= n + (int)len;
        }
        if (!m_unit.empty()) {
            deliverVideo(m_unit.data(), (int)m_unit.size(), pts);
        }
        return;
    }
    if (codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC) {
        const uint8_t *d = pkt->data;
        // Without length prefixes the packet must start with 00 00 01 or 00 00 00 01.
        bool sc = pkt->size >= 4 && d[0] == 0 && d[1] == 0 && (d[2] == 1 || (d[2] == 0 && d[3] == 1));
        if (!sc) {
            log_print(VLOG_ERROR, "%s, unknown format\r\n", "CFileDemux::readFrame");
            return;
        }
    }
    // Other codecs pass unchanged.
    if (pkt->size > 0) {
        deliverVideo(pkt->data, pkt->size, pts);
    }
}

void CFileDemux::handleAudio(AVPacket *pkt)
{
    if (m_pAudioEncoder != nullptr) {
        const AVStream *st = m_pFormatContext->streams[m_nAudioIndex];
        // The packet's length in samples at its own rate. Example: duration 21 in time base 1/1000
        // at 44100 Hz gives 926.
        m_nAudioPacketSamples = pkt->duration > 0 && st->codecpar->sample_rate > 0
                                    ? av_rescale_q(pkt->duration, st->time_base, AVRational{1, st->codecpar->sample_rate})
                                    : 0;
        if (m_pAudioDecoder != nullptr) {
            m_pAudioDecoder->decode(pkt);
        }
        return;
    }
    if (m_pCallback != nullptr && pkt->size > 0) {
        m_nPassFrames++;
        // The coded frame goes out with the sample count fixed at 1024, whatever the codec.
        m_pCallback(pkt->data, pkt->size, 1, 1024, 1, frameTime(), m_pUserdata);
    }
}

// Returns 1 for each packet taken, even one dropped; 0 at the final end or on a read error; after
// a restart, init's result.
int CFileDemux::readFrame()
{
    if (m_pFormatContext == nullptr) {
        return 0;
    }
    AVPacket *pkt = av_packet_alloc();
    if (pkt == nullptr) {
        return 0;
    }
    int ret = nextPacket(pkt);
    if (ret == AVERROR_EOF) {
        av_packet_free(&pkt);
        if (m_pVideoDecoder != nullptr) {
            // The last pictures of the pass, held for reordering, go out
            // before the file starts over or ends.
            m_pVideoDecoder->flush(1);
        }
        m_nLoops++;
        // A pass that delivered nothing would repeat for ever at full speed.
        if (m_nLoops < m_nLoopCount && m_nPassFrames > 0) {
            // The shifts are computed before close, since they read start_time and the time bases
            // of the context that is closing.
            continueTimes();
            close();
            m_nPassFrames = 0;
            return init(m_szPath);
        }
        return 0;
    }
    if (ret < 0) {
        av_packet_free(&pkt);
        return 0;
    }
    // Timed before handling, so every callback this packet causes reads its time.
    takeTime(pkt);
    // m_nCurPos counts from start_time and leaves out the loop shift: it is the place within the
    // current pass.
    int64_t t = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    int64_t start = m_pFormatContext->start_time;
    if (t != AV_NOPTS_VALUE && pkt->stream_index >= 0 &&
        pkt->stream_index < (int)m_pFormatContext->nb_streams) {
        AVRational tb = m_pFormatContext->streams[pkt->stream_index]->time_base;
        int64_t us = av_rescale_q(t, tb, AVRational{1, 1000000});
        if (start != AV_NOPTS_VALUE) {
            us -= start;
        }
        if (pkt->stream_index == m_nVideoIndex || pkt->stream_index == m_nAudioIndex) {
            m_nCurPos = us / 1000;
        }
    }
    if (pkt->stream_index == m_nVideoIndex) {
        handleVideo(pkt, t);
    } else if (pkt->stream_index == m_nAudioIndex) {
        handleAudio(pkt);
    }
    av_packet_free(&pkt);
    return 1;
}

int CFileDemux::nextPacket(AVPacket *pkt)
{
    // Read-ahead packets keep their order and come back before anything new is read.
    if (m_pending.empty()) {
        return av_read_frame(m_pFormatContext, pkt);
    }
    AVPacket *first = m_pending.front();
    m_pending.pop_front();
    // The packet's data moves to pkt, which the caller then owns; the empty shell is freed.
    av_packet_move_ref(pkt, first);
    av_packet_free(&first);
    return 0;
}

void CFileDemux::dropPending()
{
    for (AVPacket *p : m_pending) {
        av_packet_free(&p);
    }
    m_pending.clear();
}

int64_t CFileDemux::peekFirst(int ref, int64_t *dts)
{
    // A file whose other streams run far ahead gives up after this many.
    const int k_max_ahead = 2000;
    const int64_t start = m_pFormatContext->start_time != AV_NOPTS_VALUE ? m_pFormatContext->start_time : 0;
    // Every packet read is kept, of any stream, so nothing is lost to the peek.
    while ((int)m_pending.size() < k_max_ahead) {
        AVPacket *pkt = av_packet_alloc();
        if (pkt == nullptr || av_read_frame(m_pFormatContext, pkt) < 0) {
            av_packet_free(&pkt);
            break;
        }
        m_pending.push_back(pkt);
        if (pkt->stream_index != ref) {
            continue;
        }
        int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (t == AV_NOPTS_VALUE) {
            continue;
        }
        *dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : t;
        return av_rescale_q(t, m_pFormatContext->streams[ref]->time_base, AVRational{1, 1000000}) - start;
    }
    return AV_NOPTS_VALUE;
}

int64_t CFileDemux::startTimeUs() const
{
    if (m_pFormatContext == nullptr || m_pFormatContext->start_time == AV_NOPTS_VALUE) {
        return 0;
    }
    // In AV_TIME_BASE units, which are microseconds.
    return m_pFormatContext->start_time;
}

int CFileDemux::seekStream(double seconds)
{
    // Rejects negative times and NaN, and any time at or after the duration. A file with unknown
    // duration, where m_nDuration is 0, accepts no seek. Example: duration 10100 ms rejects 10.1
    // s.
    if (m_pFormatContext == nullptr || !(seconds >= 0) || seconds * 1000 >= (double)m_nDuration) {
        return 0;
    }
    // A file not read yet is at its start already.
    if (seconds == 0 && m_nPassFrames == 0 && m_nLoops == 0 && m_pending.empty()) {
        m_nCurPos = 0;
        return 1;
    }
    // Video leads the seek when there is any, otherwise audio.
    int ref = m_nVideoIndex >= 0 ? m_nVideoIndex : m_nAudioIndex;
    if (ref < 0) {
        return 0;
    }
    const AVRational tb = m_pFormatContext->streams[ref]->time_base;
    int64_t start = m_pFormatContext->start_time != AV_NOPTS_VALUE ? m_pFormatContext->start_time : 0;
    // Example: 5 s, start 0, time base 1/90000 gives want 450000.
    int64_t target_us = (int64_t)(seconds * 1000000);
    int64_t want = av_rescale_q(target_us + start, AVRational{1, 1000000}, tb);
    int64_t first_us = AV_NOPTS_VALUE;
    // Backward finds the key frame by its decoding time; one shown after the
    // target (pictures reordered) sends the search to the one before.
    for (int attempt = 0; attempt < 4; attempt++) {
        if (av_seek_frame(m_pFormatContext, ref, want, AVSEEK_FLAG_BACKWARD) < 0) {
            // A failure in the first round returns 0 with the state untouched. A later failure
            // keeps the packets peeked in the round before.
            if (attempt == 0) {
                return 0;
            }
            break;  // the key frame found last stays
        }
        dropPending();
        int64_t dts = 0;
        first_us = peekFirst(ref, &dts);
        // No earlier key frame when the search already went below this one.
        if (first_us == AV_NOPTS_VALUE || first_us <= target_us || dts - 1 >= want) {
            break;
        }
        want = dts - 1;
    }
    if (m_pVideoDecoder != nullptr) {
        // Pictures from before the jump must not follow the key frame.
        m_pVideoDecoder->flush(0);
    }
    // Re-encoded audio counts its time again from the first packet read
    // after the jump.
    m_audioBase.den = 0;
    if (m_pVideoEncoder != nullptr) {
        // The player restarts here: it needs a key frame, not the next of a GOP.
        m_pVideoEncoder->requestKeyFrame();
    }
    // No ref packet before the end of the file: the position becomes the asked time.
    if (first_us == AV_NOPTS_VALUE) {
        m_nCurPos = (int64_t)(seconds * 1000);
        return 1;
    }
    // Sound from before the picture the session starts with is left out.
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        AVPacket *p = *it;
        if (p->stream_index != ref && p->pts != AV_NOPTS_VALUE) {
            AVRational ptb = m_pFormatContext->streams[p->stream_index]->time_base;
            int64_t end_us = av_rescale_q(p->pts + p->duration, ptb, AVRational{1, 1000000}) - start;
            if (end_us <= first_us) {
                av_packet_free(&p);
                it = m_pending.erase(it);
                continue;
            }
        }
        ++it;
    }
    // The loop shifts are left as they are, so times after a seek keep the offset of the current
    // pass.
    m_nCurPos = first_us / 1000;
    return 1;
}

void CFileDemux::getVideoAuxSDPLine(char *buf, int size, int payload_type)
{
    // With re-encoding, the line describes the encoder's stream, not the file's.
    if (m_pVideoEncoder != nullptr) {
        m_pVideoEncoder->getAuxSDPLine(buf, size, payload_type);
        return;
    }
    if (m_nVideoIndex < 0) {
        return;
    }
    const AVCodecParameters *par = m_pFormatContext->streams[m_nVideoIndex]->codecpar;
    const uint8_t *x = par->extradata;
    int xs = par->extradata_size;
    if (x == nullptr || xs <= 0) {
        return;
    }
    const uint8_t *end = x + xs;
    // Walks the Annex-B extradata by start codes. A later SPS (7) or PPS (8) replaces an earlier
    // one, and the line is written only when both were found.
    if (par->codec_id == AV_CODEC_ID_H264 && xs >= 9) {
        const uint8_t *sps = nullptr, *pps = nullptr;
        int sps_len = 0, pps_len = 0;
        for (const uint8_t *p = x; p < end;) {
            int len = 0;
            const uint8_t *nal = nal_after(p, end, &len);
            if (nal >= end || len <= 0) {
                break;
            }
            int type = nal[0] & 0x1F;
            if (type == 7) {
                sps = nal;
                sps_len = len;
            } else if (type == 8) {
                pps = nal;
                pps_len = len;
            }
            p = nal + len;
        }
        if (sps != nullptr && pps != nullptr) {
            build_h264_fmtp(buf, size, payload_type, sps, sps_len, pps, pps_len);
        }
    } else if (par->codec_id == AV_CODEC_ID_HEVC && xs >= 23) {
        const uint8_t *set[3] = {nullptr, nullptr, nullptr};
        int len3[3] = {0, 0, 0};
        for (const uint8_t *p = x; p < end;) {
            int len = 0;
            const uint8_t *nal = nal_after(p, end, &len);
            if (nal >= end || len <= 0) {
                break;
            }
            int type = (nal[0] >> 1) & 0x3F;
            // VPS, SPS and PPS are types 32 to 34 and are stored at type less 32; build_h265_fmtp
            // takes them as SPS, PPS, VPS.
            if (type >= 32 && type <= 34) {
                set[type - 32] = nal;
                len3[type - 32] = len;
            }
            p = nal + len;
        }
        if (set[0] != nullptr && set[1] != nullptr && set[2] != nullptr) {
            build_h265_fmtp(buf, size, payload_type, set[1], len3[1], set[2], len3[2], set[0], len3[0]);
        }
    } else if (par->codec_id == AV_CODEC_ID_MPEG4) {
        // The config is the whole extradata in hex with profile-level-id 1.
        int n = snprintf(buf, (size_t)size, "a=fmtp:%d profile-level-id=%d;config=", payload_type, 1);
        // A byte is written only while four chars of room are left, two hex digits and the
        // terminator plus one, so a long config is cut short.
        for (int i = 0; i < xs && n > 0 && n + 3 < size; i++) {
            n += snprintf(buf + n, (size_t)(size - n), "%02X", x[i]);
        }
    }
}

void CFileDemux::getAudioAuxSDPLine(char *buf, int size, int payload_type)
{
    if (m_pAudioEncoder != nullptr) {
        m_pAudioEncoder->getAuxSDPLine(buf, size, payload_type);
        return;
    }
    if (m_nAudioIndex < 0) {
        return;
    }
    const AVCodecParameters *par = m_pFormatContext->streams[m_nAudioIndex]->codecpar;
    // Only AAC with extradata writes a line; for other codecs buf is left untouched.
    if (par->codec_id == AV_CODEC_ID_AAC && par->extradata != nullptr && par->extradata_size > 0) {
        build_aac_fmtp(buf, size, payload_type, par->extradata, par->extradata_size);
    }
}
