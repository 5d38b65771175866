// Program codec numbers, capture pixel-format codes and their FFmpeg
// identifiers, the one lock every codec open and close goes through, and the
// context set-up and tear-down the encoders share.
#pragma once

#include <algorithm>
#include <functional>
#include <new>
#include <utility>

struct AVCodecContext;
struct AVCodec;
struct AVDictionary;

enum {
    VIDEO_CODEC_NONE = 0,
    VIDEO_CODEC_H264 = 1,
    VIDEO_CODEC_MP4 = 2,
    VIDEO_CODEC_JPEG = 3,
    VIDEO_CODEC_H265 = 4,
};

enum {
    AUDIO_CODEC_NONE = 0,
    AUDIO_CODEC_G711A = 1,
    AUDIO_CODEC_G711U = 2,
    AUDIO_CODEC_G726 = 3,
    AUDIO_CODEC_AAC = 4,
    AUDIO_CODEC_G722 = 5,
    AUDIO_CODEC_OPUS = 6,
};

// Formats in which capture devices and the screen deliver raw pictures.
enum CAPTURE_PIXFMT {
    CAPTURE_PIXFMT_YUY2 = 1,
    CAPTURE_PIXFMT_I420 = 2,
    CAPTURE_PIXFMT_YVYU = 3,
    CAPTURE_PIXFMT_UYVY = 4,
    CAPTURE_PIXFMT_NV12 = 5,
    CAPTURE_PIXFMT_NV21 = 6,
    CAPTURE_PIXFMT_RGB24 = 7,
    CAPTURE_PIXFMT_RGB32 = 8,
    CAPTURE_PIXFMT_ARGB32 = 9,
    CAPTURE_PIXFMT_BGRA = 10,
    CAPTURE_PIXFMT_YUV420P = 11,
    CAPTURE_PIXFMT_BGR24 = 12,
    CAPTURE_PIXFMT_RGBA = 13,
    CAPTURE_PIXFMT_YUV422P = 14,
    CAPTURE_PIXFMT_MJPG = 15,
};

int video_codec_to_avcodec(int codec);
int avcodec_to_video_codec(int codec_id);
int audio_codec_to_avcodec(int codec);
int avcodec_to_audio_codec(int codec_id);
int pixfmt_to_avpixfmt(int code);  // -1 when the code has no pixel format

// avcodec_open2 / avcodec_close under the process-wide codec lock.
int avcodec_thread_open(AVCodecContext *ctx, const AVCodec *codec, AVDictionary **options);
int avcodec_thread_close(AVCodecContext *ctx);

// The context of an encoder looked up for codec_id (codec null: none was
// found); null, after the log line, when there is no codec or no memory.
AVCodecContext *alloc_encoder_context(const AVCodec *codec, int codec_id);
// Closes an encoder's context under the codec lock and frees it. With drain
// set, an open codec is flushed first, so delayed output still reaches the
// consumers.
void close_encoder_context(AVCodecContext **ctx, bool drain, const std::function<void()> &flush);

// Adds (func, user) to an encoder's callback list unless it is there; under
// the caller's lock. An allocation failure registers nothing and is logged
// under fn; it never leaves by an exception, so the caller's lock is always
// let go.
void log_callback_add_failed(const char *fn);
template <class List, class Fn>
void callback_list_add(List &list, Fn func, void *user, const char *fn)
{
    auto entry = std::make_pair(func, user);
    if (std::find(list.begin(), list.end(), entry) != list.end()) {
        return;
    }
    try {
        list.push_back(entry);
    } catch (const std::bad_alloc &) {
        log_callback_add_failed(fn);
    }
}
