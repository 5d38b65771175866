/*
 * Builds decoder-then-encoder pairs for re-encoding video through make_recode_chain. The video
 * chain takes the codec and extra data of the input and the size, rate and bitrate of the output.
 * CJpegRecode keeps a JPEG-to-JPEG chain: it decodes one picture, passes it to its encoder through
 * callbacks and returns the encoded bytes. It rebuilds the chain whenever the picture size
 * changes.
 */
#include "recode_chain.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/pixfmt.h>
}

#include "media_codec.h"
#include "rtsp_cfg.h"
#include "video_decoder.h"
#include "video_encoder.h"

bool make_video_recode_chain(const char *fn, const VIDEO_CFG &in, const VIDEO_CFG &out, const uint8_t *extra,
                             int extra_len, CVideoDecoder **dec_out, CVideoEncoder **enc_out)
{
    return make_recode_chain(
        fn, "video",
        [&](CVideoDecoder *d) {
            // Extra data is passed only when its length is positive, and the hardware device is
            // chosen automatically.
            return d->initByCodec(in.codec, extra_len > 0 ? extra : nullptr, extra_len, HW_DEVICE_AUTO) != 0;
        },
        [&](CVideoEncoder *e) {
            video_encoder_params params{};
            params.SrcWidth = in.width;
            params.SrcHeight = in.height;
            // The encoder is told that its input is YUV420P at the input size.
            params.SrcPixFmt = AV_PIX_FMT_YUV420P;
            params.DstCodec = out.codec;
            params.DstWidth = out.width;
            params.DstHeight = out.height;
            params.DstFramerate = out.fps;
            params.DstBitrate = out.bitrate;
            return e->init(&params) != 0;
        },
        dec_out, enc_out);
}

CJpegRecode::~CJpegRecode()
{
    close();
}

// Clearing the size forces the next recode to build a new chain.
void CJpegRecode::close()
{
    delete m_pEncoder;
    m_pEncoder = nullptr;
    delete m_pDecoder;
    m_pDecoder = nullptr;
    m_nWidth = 0;
    m_nHeight = 0;
}

void CJpegRecode::onDecoded(AVFrame *frame, void *user)
{
    auto *self = static_cast<CJpegRecode *>(user);
    // A failed encode is only flagged here; recode checks the flag after decode returns.
    if (!self->m_pEncoder->encode(frame)) {
        self->m_bEncodeFailed = true;
    }
}

void CJpegRecode::onEncoded(uint8_t *data, int len, int, void *user)
{
    auto *self = static_cast<CJpegRecode *>(user);
    try {
        // If the copy cannot be allocated, the picture is left empty, and recode reports that as a
        // failure.
        self->m_picture.assign(data, data + len);
    } catch (const std::bad_alloc &) {
        self->m_picture.clear();
    }
}

// Returns 1 with out pointing into m_picture, which stays valid until the next recode or close.
// Returns 0 on bad input or on any failure.
int CJpegRecode::recode(const uint8_t *data, int len, int width, int height, double fps, const uint8_t **out,
                        int *out_len)
{
    const char *fn = "CJpegRecode::recode";
    if (data == nullptr || len <= 0 || width <= 0 || height <= 0) {
        return 0;
    }
    if (width != m_nWidth || height != m_nHeight) {
        // Closing first means a failed rebuild leaves both pointers null and the size 0, so the
        // next call tries again.
        close();
        // Software decoding: a hardware slot would be held for still pictures
        // the CPU decodes at once.
        auto dec_init = [](CVideoDecoder *d) {
            return d->initByCodec(VIDEO_CODEC_JPEG, nullptr, 0, HW_DEVICE_NONE) != 0;
        };
        auto enc_init = [&](CVideoEncoder *e) {
            video_encoder_params p{};
            p.SrcWidth = width;
            p.SrcHeight = height;
            p.SrcPixFmt = AV_PIX_FMT_YUVJ420P;
            p.DstCodec = VIDEO_CODEC_JPEG;
            p.DstWidth = width;
            p.DstHeight = height;
            // A rate outside 1 to 1000, such as 0, becomes 25.
            p.DstFramerate = fps >= 1.0 && fps <= 1000.0 ? fps : 25.0;
            return e->init(&p) != 0;
        };
        if (!make_recode_chain(fn, "JPEG", dec_init, enc_init, &m_pDecoder, &m_pEncoder)) {
            return 0;
        }
        m_pDecoder->setCallback(onDecoded, this);
        m_pEncoder->addCallback(onEncoded, this);
        m_nWidth = width;
        m_nHeight = height;
    }
    // Cleared so that an earlier picture is never returned for this one.
    m_picture.clear();
    m_bEncodeFailed = false;
    if (!m_pDecoder->decode(data, len, AV_NOPTS_VALUE) || m_bEncodeFailed || m_picture.empty()) {
        log_print(VLOG_ERROR, "%s, %dx%d picture of %d bytes not re-encoded\r\n", fn, width, height, len);
        return 0;
    }
    *out = m_picture.data();
    *out_len = (int)m_picture.size();
    return 1;
}
