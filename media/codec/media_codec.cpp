/*
 * Maps program codec numbers and capture pixel codes to FFmpeg identifiers and back, using small
 * tables searched front to back. Every codec open and close goes through g_codec_mutex.
 * alloc_encoder_context turns a failed encoder lookup or allocation into a logged null.
 * close_encoder_context undoes it: it drains an open codec through the caller's flush, closes it
 * under the lock and frees it.
 */
#include "media_codec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixfmt.h>
}

#include "media_globals.h"
#include "sys_log.h"

namespace {

// One row of a mapping table; a program number may appear in several rows, as G.726 does, and
// number-to-id lookups take the first.
struct codec_pair {
    int number;
    AVCodecID id;
};

const codec_pair kVideoCodecs[] = {
    {VIDEO_CODEC_H264, AV_CODEC_ID_H264},
    {VIDEO_CODEC_MP4, AV_CODEC_ID_MPEG4},
    {VIDEO_CODEC_JPEG, AV_CODEC_ID_MJPEG},
    {VIDEO_CODEC_H265, AV_CODEC_ID_HEVC},
};

// G.726 on RTP ("G726-16" ...) packs code words from the least significant
// bit up, which is FFmpeg's little-endian G.726; the big-endian packing
// (AAL2) still maps back to the same program codec.
const codec_pair kAudioCodecs[] = {
    {AUDIO_CODEC_G711A, AV_CODEC_ID_PCM_ALAW},    {AUDIO_CODEC_G711U, AV_CODEC_ID_PCM_MULAW},
    {AUDIO_CODEC_G726, AV_CODEC_ID_ADPCM_G726LE}, {AUDIO_CODEC_AAC, AV_CODEC_ID_AAC},
    {AUDIO_CODEC_G722, AV_CODEC_ID_ADPCM_G722},   {AUDIO_CODEC_OPUS, AV_CODEC_ID_OPUS},
    {AUDIO_CODEC_G726, AV_CODEC_ID_ADPCM_G726},
};

// Linear search; an unknown number gives AV_CODEC_ID_NONE. The little-endian G.726 row comes
// first, so AUDIO_CODEC_G726 maps to AV_CODEC_ID_ADPCM_G726LE.
template <size_t N>
int number_to_id(const codec_pair (&table)[N], int number)
{
    for (const codec_pair &p : table) {
        if (p.number == number) {
            return p.id;
        }
    }
    return AV_CODEC_ID_NONE;
}

// AV_CODEC_ID_NONE is refused up front so it never matches a row; an id not in the table gives 0,
// the tables' NONE number. Both G.726 packings come back as AUDIO_CODEC_G726.
template <size_t N>
int id_to_number(const codec_pair (&table)[N], int id)
{
    if (id == AV_CODEC_ID_NONE) {
        return 0;
    }
    for (const codec_pair &p : table) {
        if (p.id == id) {
            return p.number;
        }
    }
    return 0;
}

}  // namespace

int video_codec_to_avcodec(int codec)
{
    return number_to_id(kVideoCodecs, codec);
}

int avcodec_to_video_codec(int codec_id)
{
    return id_to_number(kVideoCodecs, codec_id);
}

int audio_codec_to_avcodec(int codec)
{
    return number_to_id(kAudioCodecs, codec);
}

int avcodec_to_audio_codec(int codec_id)
{
    return id_to_number(kAudioCodecs, codec_id);
}

// RGB32 and BGRA both become BGRA, and I420 and YUV420P both become YUV420P. MJPG has no case, so
// it falls to AV_PIX_FMT_NONE.
int pixfmt_to_avpixfmt(int code)
{
    switch (code) {
    case CAPTURE_PIXFMT_YUY2: return AV_PIX_FMT_YUYV422;
    case CAPTURE_PIXFMT_I420: return AV_PIX_FMT_YUV420P;
    case CAPTURE_PIXFMT_YVYU: return AV_PIX_FMT_YVYU422;
    case CAPTURE_PIXFMT_UYVY: return AV_PIX_FMT_UYVY422;
    case CAPTURE_PIXFMT_NV12: return AV_PIX_FMT_NV12;
    case CAPTURE_PIXFMT_NV21: return AV_PIX_FMT_NV21;
    case CAPTURE_PIXFMT_RGB24: return AV_PIX_FMT_RGB24;
    case CAPTURE_PIXFMT_RGB32: return AV_PIX_FMT_BGRA;
    case CAPTURE_PIXFMT_ARGB32: return AV_PIX_FMT_ARGB;
    case CAPTURE_PIXFMT_BGRA: return AV_PIX_FMT_BGRA;
    case CAPTURE_PIXFMT_YUV420P: return AV_PIX_FMT_YUV420P;
    case CAPTURE_PIXFMT_BGR24: return AV_PIX_FMT_BGR24;
    case CAPTURE_PIXFMT_RGBA: return AV_PIX_FMT_RGBA;
    case CAPTURE_PIXFMT_YUV422P: return AV_PIX_FMT_YUV422P;
    default: return AV_PIX_FMT_NONE;
    }
}

// A missing lock fails the open with AVERROR(ENOMEM) instead of calling avcodec_open2 unguarded;
// otherwise the lock is held just for the call.
int avcodec_thread_open(AVCodecContext *ctx, const AVCodec *codec, AVDictionary **options)
{
    if (g_codec_mutex == nullptr) {
        log_print(VLOG_ERROR, "%s, codec lock missing\r\n", __FUNCTION__);
        return AVERROR(ENOMEM);
    }
    sys_os_mutex_enter(g_codec_mutex);
    int ret = avcodec_open2(ctx, codec, options);
    sys_os_mutex_leave(g_codec_mutex);
    return ret;
}

int avcodec_thread_close(AVCodecContext *ctx)
{
    if (g_codec_mutex == nullptr) {
        log_print(VLOG_ERROR, "%s, codec lock missing\r\n", __FUNCTION__);
        return AVERROR(ENOMEM);
    }
    sys_os_mutex_enter(g_codec_mutex);
    int ret = avcodec_close(ctx);
    sys_os_mutex_leave(g_codec_mutex);
    return ret;
}

// codec_id is used only in the log line.
AVCodecContext *alloc_encoder_context(const AVCodec *codec, int codec_id)
{
    if (codec == nullptr) {
        log_print(VLOG_ERROR, "avcodec_find_encoder failed, %d\r\n", codec_id);
        return nullptr;
    }
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    if (ctx == nullptr) {
        log_print(VLOG_ERROR, "avcodec_alloc_context3 failed\r\n");
    }
    return ctx;
}

// Null *ctx does nothing. flush runs before the close, and only when drain is set and the codec is
// open, so the context can still give packets. A context that never opened is just freed, and
// avcodec_free_context nulls *ctx.
void close_encoder_context(AVCodecContext **ctx, bool drain, const std::function<void()> &flush)
{
    if (*ctx == nullptr) {
        return;
    }
    if (avcodec_is_open(*ctx)) {
        if (drain) {
            flush();
        }
        avcodec_thread_close(*ctx);
    }
    avcodec_free_context(ctx);
}

// Called from callback_list_add's bad_alloc handler; fn names that caller in the log.
void log_callback_add_failed(const char *fn)
{
    log_print(VLOG_ERROR, "%s, out of memory\r\n", fn);
}
