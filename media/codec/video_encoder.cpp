/*
 * Encodes raw pictures into compressed units and hands each one to every registered consumer. init
 * fixes the output size, time base, group size, bit rate and codec options. encode, encodeData and
 * encodeAgain bring a picture to the encoder's format and size through a cached scaler and a
 * reused frame, and send then applies the key-frame rule, flip and timestamps and drains every
 * ready packet. deliverPacket puts the stored parameter sets in front of H.264 and H.265 key units
 * and runs the callback list under the mutex that addCallback and delCallback also take.
 */
#include "video_encoder.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "media_codec.h"
#include "media_util.h"
#include "sys_log.h"

namespace {

// The MPEG-4 standard writes the time base denominator in 16 bits.
const int kMpeg4MaxTimeBase = 65535;

// Bits per second when none is asked for: pixels × fps × a factor chosen by codec and size, then
// 80 % of that. Example: H.264 at 1280×720 and 25 fps gives 921600 × 25 × 0.0545454545 =
// 1,256,727, then 1,005,381.
int64_t auto_bitrate(int codec, int w, int h, double fps)
{
    double pixels = double(w) * double(h);
    double factor;
    if (codec == VIDEO_CODEC_H264 || codec == VIDEO_CODEC_H265) {
        factor = pixels >= 307200 ? 0.0545454545 : 0.06;
    } else {
        factor = pixels >= 307200 ? 1.0 / 15.0 : 0.075;
    }
    int64_t rate = static_cast<int64_t>(pixels * fps * factor);
    return static_cast<int64_t>(0.8 * double(rate));
}

// Joins the parameter sets and one unit for a single delivery.
void deliver_joined(encoded_video_cb func, void *user, const uint8_t *head, int head_len, uint8_t *data, int len)
{
    // One copy per consumer per key unit; if the copy cannot be allocated, the unit goes out
    // alone, without the parameter sets.
    uint8_t *joined = new (std::nothrow) uint8_t[size_t(head_len) + size_t(len)];
    if (joined == nullptr) {
        func(data, len, 1, user);
        return;
    }
    memcpy(joined, head, head_len);
    memcpy(joined + head_len, data, len);
    func(joined, head_len + len, 1, user);
    delete[] joined;
}

// The clock key-frame grants go by.
int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

CVideoEncoder::CVideoEncoder() : m_nowMs(steady_ms)
{
    // A failed mutex stays null: init then refuses to open, and the callback calls do nothing.
    m_pMutex = sys_os_create_mutex();
}

CVideoEncoder::~CVideoEncoder()
{
    // encode(nullptr) is the flush step handed over, together with whether the encoder was opened.
    // The callbacks are cleared only afterwards, so packets delivered by the flush still reach
    // them.
    close_encoder_context(&m_pCodecCtx, m_bInited != 0, [this] { encode(nullptr); });
    av_frame_free(&m_pFrame);
    av_frame_free(&m_pYuvFrame);
    sws_freeContext(m_pSws);
    m_bInited = 0;
    m_callbacks.clear();
    if (m_pMutex != nullptr) {
        sys_os_destroy_mutex(m_pMutex);
    }
}

int CVideoEncoder::init(const video_encoder_params *params)
{
    if (params == nullptr || m_bInited) {
        return 0;
    }
    if (m_pMutex == nullptr) {
        log_print(VLOG_ERROR, "%s, mutex create failed\r\n", "CVideoEncoder::init");
        return 0;
    }
    m_params = *params;
    // Sizes round down to even numbers, and a negative height counts by its size: 1281 by -721
    // becomes 1280 by 720.
    m_params.DstWidth = m_params.DstWidth / 2 * 2;
    m_params.DstHeight = std::abs(m_params.DstHeight) / 2 * 2;

    // The negated test below also refuses a NaN rate.
    double fps = m_params.DstFramerate;
    // The integer part of the rate is the key-frame interval and the group
    // size; below 1 there would be none to count by.
    if (!(fps >= 1.0) || fps > 1000.0) {
        log_print(VLOG_ERROR, "%s, frame rate %.3f out of range (1 to 1000)\r\n", "CVideoEncoder::init", fps);
        return 0;
    }
    if (m_params.DstWidth <= 0 || m_params.DstHeight <= 0 || m_params.SrcWidth <= 0 || m_params.SrcHeight <= 0) {
        log_print(VLOG_ERROR, "%s, picture size %dx%d to %dx%d not usable\r\n", "CVideoEncoder::init",
                  m_params.SrcWidth, m_params.SrcHeight, m_params.DstWidth, m_params.DstHeight);
        return 0;
    }

    m_nCodecId = video_codec_to_avcodec(m_params.DstCodec);
    const AVCodec *codec = avcodec_find_encoder(static_cast<AVCodecID>(m_nCodecId));
    // A context left by an earlier init that failed to open is not reused:
    // its options belong to that attempt.
    close_encoder_context(&m_pCodecCtx, false, [] {});
    m_pCodecCtx = alloc_encoder_context(codec, m_nCodecId);
    if (m_pCodecCtx == nullptr) {
        return 0;
    }

    // The encoder's first listed pixel format is the target every picture is converted to;
    // encoders that list none get a fixed choice by codec.
    if (codec->pix_fmts != nullptr) {
        m_nPixFmt = codec->pix_fmts[0];
    } else {
        m_nPixFmt = m_nCodecId == AV_CODEC_ID_MJPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    }

    // The time base is 1001 over the rate times 1001, rounded up when the rate has a fraction.
    // Example: 25 fps gives 1001/25025; 29.97 gives 29999.97, cut to 29999, plus 1 makes 30000, so
    // 1001/30000. The group size is the whole part: 25 or 29.
    double whole = std::floor(fps);
    int num = static_cast<int>(fps * 1001);
    if (fps != whole) {
        num += 1;
    }
    int tb_num = 1001;
    int tb_den = num;
    if (m_nCodecId == AV_CODEC_ID_MPEG4 && tb_den > kMpeg4MaxTimeBase) {
        // Nearest time base the standard can carry (120 fps: 1/120).
        av_reduce(&tb_num, &tb_den, 1001, num, kMpeg4MaxTimeBase);
    }
    m_nGop = static_cast<int>(whole);

    AVCodecContext *c = m_pCodecCtx;
    c->codec_type = AVMEDIA_TYPE_VIDEO;
    c->codec_id = static_cast<AVCodecID>(m_nCodecId);
    c->width = m_params.DstWidth;
    c->height = m_params.DstHeight;
    c->time_base = AVRational{tb_num, tb_den};
    c->framerate = AVRational{tb_den, tb_num};
    c->gop_size = m_nGop;
    c->pix_fmt = static_cast<AVPixelFormat>(m_nPixFmt);
    c->qmin = 3;
    c->qmax = 31;
    c->qcompress = 0.5f;
    c->qblur = 0.5f;
    c->b_quant_factor = 1.25f;
    c->b_quant_offset = 1.25f;
    c->i_quant_factor = -0.8f;
    c->i_quant_offset = 0.0f;
    if (m_params.DstBitrate > 0) {
        // DstBitrate is in kbit/s: 2000 gives 2,000,000 bit/s.
        c->bit_rate = int64_t(m_params.DstBitrate) * 1000;
    } else {
        c->bit_rate = auto_bitrate(m_params.DstCodec, c->width, c->height, fps);
    }

    switch (m_nCodecId) {
    case AV_CODEC_ID_MPEG4:
        c->profile = 0;  // simple
        c->codec_tag = MKTAG('D', 'X', '5', '0');
        break;
    case AV_CODEC_ID_H264:
        c->profile = 77;  // main
        av_opt_set(c->priv_data, "preset", "ultrafast", 0);
        av_opt_set(c->priv_data, "tune", "zerolatency", 0);
        av_opt_set(c->priv_data, "x264-params", "log=-1:open-gop=0", 0);
        break;
    case AV_CODEC_ID_HEVC:
        c->profile = 1;  // main
        av_opt_set(c->priv_data, "preset", "ultrafast", 0);
        av_opt_set(c->priv_data, "tune", "zerolatency", 0);
        av_opt_set(c->priv_data, "x265-params", "log-level=-1:open-gop=0", 0);
        // Without it a forced I picture stays a plain I, not a random-access
        // point, and a player joining there cannot start.
        av_opt_set(c->priv_data, "forced-idr", "1", 0);
        break;
    case AV_CODEC_ID_MJPEG:
        c->color_range = AVCOL_RANGE_JPEG;
        av_opt_set(c->priv_data, "huffman", "default", 0);
        break;
    default:
        break;
    }
    // With a global header the parameter sets go into the context's extradata, which deliverPacket
    // and getAuxSDPLine read; MPEG-4 keeps them in the stream.
    if (m_nCodecId != AV_CODEC_ID_MPEG4) {
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }

    if (avcodec_thread_open(c, codec, nullptr) < 0) {
        log_print(VLOG_ERROR, "avcodec_thread_open failed, video encoder\r\n");
        return 0;
    }
    m_bInited = 1;
    return 1;
}

void CVideoEncoder::addCallback(encoded_video_cb func, void *user)
{
    if (m_pMutex == nullptr) {
        return;
    }
    sys_os_mutex_enter(m_pMutex);
    callback_list_add(m_callbacks, func, user, "CVideoEncoder::addCallback");
    sys_os_mutex_leave(m_pMutex);
}

void CVideoEncoder::delCallback(encoded_video_cb func, void *user)
{
    if (m_pMutex == nullptr) {
        return;
    }
    sys_os_mutex_enter(m_pMutex);
    // Removes only the first entry whose function and user pointer both match.
    for (auto it = m_callbacks.begin(); it != m_callbacks.end(); ++it) {
        if (it->first == func && it->second == user) {
            m_callbacks.erase(it);
            break;
        }
    }
    sys_os_mutex_leave(m_pMutex);
}

AVFrame *CVideoEncoder::convert(AVFrame *frame)
{
    // The target frame is made once, at the output size and format; if its buffer cannot be had,
    // it is freed so that the next call tries again.
    if (m_pYuvFrame == nullptr) {
        m_pYuvFrame = av_frame_alloc();
        if (m_pYuvFrame == nullptr) {
            log_print(VLOG_ERROR, "%s, av_frame_alloc failed\r\n", "CVideoEncoder::encode");
            return nullptr;
        }
        m_pYuvFrame->format = m_nPixFmt;
        m_pYuvFrame->width = m_params.DstWidth;
        m_pYuvFrame->height = m_params.DstHeight;
        if (av_frame_get_buffer(m_pYuvFrame, 0) < 0) {
            log_print(VLOG_ERROR, "%s, av_frame_get_buffer failed\r\n", "CVideoEncoder::encode");
            av_frame_free(&m_pYuvFrame);
            return nullptr;
        }
    }
    // The encoder may still hold a reference to the last picture written
    // here (frame threads, delayed output): write into a buffer of our own.
    if (av_frame_make_writable(m_pYuvFrame) < 0) {
        log_print(VLOG_ERROR, "%s, av_frame_make_writable failed\r\n", "CVideoEncoder::encode");
        return nullptr;
    }
    // The scaler is reused while the source size and format stay the same, and rebuilt when they
    // change.
    m_pSws = sws_getCachedContext(m_pSws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                  m_pYuvFrame->width, m_pYuvFrame->height,
                                  static_cast<AVPixelFormat>(m_pYuvFrame->format), SWS_FAST_BILINEAR, nullptr,
                                  nullptr, nullptr);
    if (m_pSws == nullptr) {
        log_print(VLOG_ERROR, "%s, sws_getCachedContext failed\r\n", "CVideoEncoder::encode");
        return nullptr;
    }
    int rows = sws_scale(m_pSws, frame->data, frame->linesize, 0, frame->height, m_pYuvFrame->data,
                         m_pYuvFrame->linesize);
    if (rows != m_pYuvFrame->height) {
        log_print(VLOG_ERROR, "%s, sws_scale failed\r\n", "CVideoEncoder::encode");
        return nullptr;
    }
    return m_pYuvFrame;
}

int CVideoEncoder::encode(AVFrame *frame)
{
    if (!m_bInited) {
        return 0;
    }
    AVFrame *pic = frame;
    // Cleared first, so a picture that is not converted, or fails to convert, leaves nothing for
    // encodeAgain to repeat.
    m_kept.data = nullptr;
    // A picture already in the encoder's format and size goes in as it is, so send changes the
    // key-frame marks and pts of the caller's own frame.
    if (pic != nullptr && (pic->format != m_nPixFmt || pic->width != m_params.DstWidth ||
                           pic->height != m_params.DstHeight)) {
        pic = convert(pic);
        if (pic == nullptr) {
            return 0;
        }
        m_kept = {frame->data[0], frame->linesize[0], frame->width, frame->height, frame->format};
    }
    return send(pic);
}

int CVideoEncoder::encodeAgain(AVFrame *frame)
{
    if (!m_bInited) {
        return 0;
    }
    // Matched only by plane 0 address, stride, size and format; the pixels are not compared, so a
    // caller that rewrote the same buffer must use encode.
    if (frame != nullptr && m_kept.data != nullptr && frame->data[0] == m_kept.data &&
        frame->linesize[0] == m_kept.linesize && frame->width == m_kept.width && frame->height == m_kept.height &&
        frame->format == m_kept.format) {
        return send(m_pYuvFrame);
    }
    return encode(frame);
}

int CVideoEncoder::send(AVFrame *pic)
{
    // The flip only moves plane starts and negates strides; they are put
    // back after the send so the picture given stays as it was.
    uint8_t *saved_data[3] = {nullptr, nullptr, nullptr};
    int saved_linesize[3] = {0, 0, 0};
    bool flipped = false;
    if (pic != nullptr) {
        // Due every m_nGop pictures counted from the last key frame: with a group of 25, pictures
        // 0, 25 and 50 are due. A granted request also resets the count, so the interval restarts
        // from it.
        if (m_keyGrant.keyFrame(m_nGopFrame % m_nGop == 0, m_nowMs())) {
            m_nGopFrame = 0;
            pic->key_frame = 1;
            pic->pict_type = AV_PICTURE_TYPE_I;
        } else {
            pic->key_frame = 0;
            pic->pict_type = AV_PICTURE_TYPE_P;
        }
        if (m_nCodecId != AV_CODEC_ID_MPEG4) {
            // Outside MPEG-4 the pts is the running picture count; with a time base of one over
            // the rate, each unit is one frame.
            pic->pts = m_nFrames;
        }
        m_nFrames++;
        m_nGopFrame++;
        if (m_params.Flip) {
            for (int k = 0; k < 3; k++) {
                saved_data[k] = pic->data[k];
                saved_linesize[k] = pic->linesize[k];
                // Chroma planes are taken as half height: for 720 rows, plane 0 starts at row 719
                // and planes 1 and 2 at row 359, each stepping upwards.
                int rows = k == 0 ? m_params.DstHeight : m_params.DstHeight / 2;
                if (pic->data[k] != nullptr) {
                    pic->data[k] += ptrdiff_t(pic->linesize[k]) * (rows - 1);
                    pic->linesize[k] = -pic->linesize[k];
                }
            }
            flipped = true;
        }
    }

    AVPacket *pkt = av_packet_alloc();
    if (pkt == nullptr) {
        if (flipped) {
            // Restored on every exit after a flip, including this one.
            memcpy(pic->data, saved_data, sizeof(saved_data));
            memcpy(pic->linesize, saved_linesize, sizeof(saved_linesize));
        }
        return 0;
    }
    if (m_nCodecId == AV_CODEC_ID_MPEG4 && pic != nullptr) {
        // MPEG-4 pictures take their pts from m_nPts, which advances by 2 per picture.
        pic->pts = m_nPts;
        pkt->dts = m_nPts;
        m_nPts += 2;
    }

    int ret = avcodec_send_frame(m_pCodecCtx, pic);
    if (flipped) {
        memcpy(pic->data, saved_data, sizeof(saved_data));
        memcpy(pic->linesize, saved_linesize, sizeof(saved_linesize));
    }
    if (ret < 0) {
        log_print(VLOG_ERROR, "%s, error sending a frame for encoding\r\n", "CVideoEncoder::encode");
        av_packet_free(&pkt);
        return 0;
    }
    // Every packet ready after this send, or all that remain after a flush, is delivered before
    // returning; EAGAIN and end of stream both end the round normally.
    for (;;) {
        ret = avcodec_receive_packet(m_pCodecCtx, pkt);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            break;
        }
        if (ret < 0) {
            log_print(VLOG_ERROR, "%s, error during encoding\r\n", "CVideoEncoder::encode");
            av_packet_free(&pkt);
            return 0;
        }
        if (pkt->data != nullptr && pkt->size > 0) {
            deliverPacket(pkt->data, pkt->size);
        } else {
            log_print(VLOG_WARN, "%s, data is null\r\n", "CVideoEncoder::encode");
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return 1;
}

int CVideoEncoder::encodeData(uint8_t *data)
{
    if (!m_bInited || data == nullptr) {
        return 0;
    }
    if (m_pFrame == nullptr) {
        m_pFrame = av_frame_alloc();
        if (m_pFrame == nullptr) {
            return 0;
        }
    }
    m_pFrame->format = m_params.SrcPixFmt;
    m_pFrame->width = m_params.SrcWidth;
    m_pFrame->height = m_params.SrcHeight;
    // The caller's buffer is wrapped, not copied, with tightly packed rows (alignment 1). It must
    // hold a whole source picture at the configured size and format.
    if (av_image_fill_arrays(m_pFrame->data, m_pFrame->linesize, data, static_cast<AVPixelFormat>(m_params.SrcPixFmt),
                             m_params.SrcWidth, m_params.SrcHeight, 1) < 0) {
        log_print(VLOG_ERROR, "%s, source format %d not usable\r\n", "CVideoEncoder::encodeData", m_params.SrcPixFmt);
        return 0;
    }
    return encode(m_pFrame);
}

void CVideoEncoder::deliverPacket(uint8_t *data, int len)
{
    const uint8_t *extra = m_pCodecCtx->extradata;
    int extra_len = m_pCodecCtx->extradata_size;
    bool key = false;
    // Key units are looked for only when the extradata is long enough to hold parameter sets;
    // otherwise every unit goes out as it came.
    if (m_nCodecId == AV_CODEC_ID_H264 && extra_len > 8) {
        key = h264_is_key_nal(h264_nal_type(data, len));
    } else if (m_nCodecId == AV_CODEC_ID_HEVC && extra_len >= 9) {
        key = h265_is_key_nal(h265_nal_type(data, len));
    }
    // The mutex is held across every callback, so addCallback and delCallback on another thread
    // wait until the unit has reached all consumers.
    sys_os_mutex_enter(m_pMutex);
    for (const auto &cb : m_callbacks) {
        if (cb.first == nullptr) {
            continue;
        }
        if (key) {
            deliver_joined(cb.first, cb.second, extra, extra_len, data, len);
        } else {
            cb.first(data, len, 1, cb.second);
        }
    }
    sys_os_mutex_leave(m_pMutex);
}

void CVideoEncoder::requestKeyFrame()
{
    m_keyGrant.request();
}

void CVideoEncoder::getAuxSDPLine(char *buf, int size, int payload_type)
{
    // buf is left untouched unless a line can be built from the extradata.
    if (buf == nullptr || size <= 0 || m_pCodecCtx == nullptr) {
        return;
    }
    const uint8_t *extra = m_pCodecCtx->extradata;
    int extra_len = m_pCodecCtx->extradata_size;
    if (extra == nullptr || extra_len <= 0) {
        return;
    }

    if (m_nCodecId == AV_CODEC_ID_H264 || m_nCodecId == AV_CODEC_ID_HEVC) {
        bool h264 = m_nCodecId == AV_CODEC_ID_H264;
        if (extra_len < (h264 ? 9 : 12)) {
            return;
        }
        const uint8_t *sets[3] = {nullptr, nullptr, nullptr};  // SPS, PPS, VPS
        int lens[3] = {0, 0, 0};
        const uint8_t *end = extra + extra_len;
        const uint8_t *p = find_start_code(extra, end);
        // Walks the Annex-B start codes: zero bytes are skipped, then the 01, and each unit runs
        // to the next start code. A later set of the same kind replaces an earlier one.
        while (p < end) {
            while (p < end && *p == 0) {
                p++;
            }
            p++;  // the 01
            const uint8_t *next = find_start_code(p, end);
            int n = static_cast<int>(next - p);
            int slot = -1;
            if (h264) {
                // H.264 takes the low five bits (7 SPS, 8 PPS); H.265 compares the type still
                // shifted left by one, so 0x42, 0x44 and 0x40 are types 33, 34 and 32.
                int type = p[0] & 0x1F;
                slot = type == 7 ? 0 : type == 8 ? 1 : -1;
            } else {
                int type = p[0] & 0x7E;
                slot = type == 0x42 ? 0 : type == 0x44 ? 1 : type == 0x40 ? 2 : -1;
            }
            if (slot >= 0) {
                sets[slot] = p;
                lens[slot] = n;
            }
            p = next;
        }
        // A line is written only when every set the codec needs was found: two for H.264, three
        // for H.265.
        if (h264 && sets[0] && sets[1]) {
            build_h264_fmtp(buf, size, payload_type, sets[0], lens[0], sets[1], lens[1]);
        } else if (!h264 && sets[0] && sets[1] && sets[2]) {
            build_h265_fmtp(buf, size, payload_type, sets[0], lens[0], sets[1], lens[1], sets[2], lens[2]);
        }
    } else if (m_nCodecId == AV_CODEC_ID_MPEG4) {
        // The MPEG-4 configuration is the whole extradata as upper-case hex, two characters per
        // byte, appended until the buffer is full.
        snprintf(buf, size, "a=fmtp:%d profile-level-id=%d;config=", payload_type, 1);
        for (int k = 0; k < extra_len; k++) {
            size_t used = strlen(buf);
            if (used + 1 >= size_t(size)) {
                break;
            }
            snprintf(buf + used, size - used, "%02X", extra[k]);
        }
    }
}
