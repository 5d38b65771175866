#include "recode_chain.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "rtsp_cfg.h"
#include "video_decoder.h"
#include "video_encoder.h"

bool make_video_recode_chain(const char *fn, const VIDEO_CFG &in, const VIDEO_CFG &out, const uint8_t *extra,
                             int extra_len, CVideoDecoder **dec_out, CVideoEncoder **enc_out)
{
    return make_recode_chain(
        fn, "video",
        [&](CVideoDecoder *d) {
            return d->initByCodec(in.codec, extra_len > 0 ? extra : nullptr, extra_len, HW_DEVICE_AUTO) != 0;
        },
        [&](CVideoEncoder *e) {
            video_encoder_params params{};
            params.SrcWidth = in.width;
            params.SrcHeight = in.height;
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
