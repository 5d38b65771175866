// Codec number maps, capture pixel formats and the codec lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media_codec.h"
#include "media_globals.h"

namespace {

// Each row is checked in both directions, so the program-number map and the FFmpeg-ID map have to
// stay inverse for every listed video codec, and anything they don't know must map to 0.
TEST(CodecMaps, VideoBothWays)
{
    const struct {
        int number;
        AVCodecID id;
    } table[] = {{VIDEO_CODEC_H264, AV_CODEC_ID_H264},
                 {VIDEO_CODEC_MP4, AV_CODEC_ID_MPEG4},
                 {VIDEO_CODEC_JPEG, AV_CODEC_ID_MJPEG},
                 {VIDEO_CODEC_H265, AV_CODEC_ID_HEVC}};
    for (const auto &e : table) {
        EXPECT_EQ(video_codec_to_avcodec(e.number), e.id);
        EXPECT_EQ(avcodec_to_video_codec(e.id), e.number);
    }
    // Zero, a negative number and a number past the listed codecs all give 0, which equals
    // AV_CODEC_ID_NONE, so callers can test the result against zero.
    EXPECT_EQ(video_codec_to_avcodec(0), 0);
    EXPECT_EQ(video_codec_to_avcodec(5), 0);
    EXPECT_EQ(video_codec_to_avcodec(-1), 0);
    EXPECT_EQ(avcodec_to_video_codec(AV_CODEC_ID_VP8), 0);
    EXPECT_EQ(avcodec_to_video_codec(AV_CODEC_ID_NONE), 0);
}

// The audio maps are checked the same way; only the G.726 row is not one-to-one, since two FFmpeg
// IDs come back to one program number.
TEST(CodecMaps, AudioBothWays)
{
    const struct {
        int number;
        AVCodecID id;
    } table[] = {{AUDIO_CODEC_G711A, AV_CODEC_ID_PCM_ALAW},  {AUDIO_CODEC_G711U, AV_CODEC_ID_PCM_MULAW},
                 {AUDIO_CODEC_G726, AV_CODEC_ID_ADPCM_G726LE}, {AUDIO_CODEC_AAC, AV_CODEC_ID_AAC},
                 {AUDIO_CODEC_G722, AV_CODEC_ID_ADPCM_G722}, {AUDIO_CODEC_OPUS, AV_CODEC_ID_OPUS}};
    for (const auto &e : table) {
        EXPECT_EQ(audio_codec_to_avcodec(e.number), e.id);
        EXPECT_EQ(avcodec_to_audio_codec(e.id), e.number);
    }
    // Either G.726 packing is the one program codec.
    EXPECT_EQ(avcodec_to_audio_codec(AV_CODEC_ID_ADPCM_G726), AUDIO_CODEC_G726);
    EXPECT_EQ(audio_codec_to_avcodec(0), 0);
    EXPECT_EQ(audio_codec_to_avcodec(7), 0);
    EXPECT_EQ(avcodec_to_audio_codec(AV_CODEC_ID_MP3), 0);
    EXPECT_EQ(avcodec_to_audio_codec(AV_CODEC_ID_H264), 0);
}

// Codes 8 and 10 both give BGRA and codes 2 and 11 both give YUV420P, so this map cannot be
// inverted; 0, 15 and 16 give AV_PIX_FMT_NONE.
TEST(CodecMaps, CapturePixelFormats)
{
    const struct {
        int code;
        AVPixelFormat fmt;
    } table[] = {{1, AV_PIX_FMT_YUYV422}, {2, AV_PIX_FMT_YUV420P}, {3, AV_PIX_FMT_YVYU422},
                 {4, AV_PIX_FMT_UYVY422}, {5, AV_PIX_FMT_NV12},    {6, AV_PIX_FMT_NV21},
                 {7, AV_PIX_FMT_RGB24},   {8, AV_PIX_FMT_BGRA},    {9, AV_PIX_FMT_ARGB},
                 {10, AV_PIX_FMT_BGRA},   {11, AV_PIX_FMT_YUV420P}, {12, AV_PIX_FMT_BGR24},
                 {13, AV_PIX_FMT_RGBA},   {14, AV_PIX_FMT_YUV422P}, {15, AV_PIX_FMT_NONE},
                 {0, AV_PIX_FMT_NONE},    {16, AV_PIX_FMT_NONE}};
    for (const auto &e : table) {
        EXPECT_EQ(pixfmt_to_avpixfmt(e.code), e.fmt) << e.code;
    }
}

// An open waits while another thread holds the codec lock.
TEST(CodecLock, OpenWaitsForTheLock)
{
    ASSERT_NE(g_codec_mutex, nullptr);
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    ASSERT_NE(codec, nullptr);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->width = 64;
    ctx->height = 48;
    ctx->pix_fmt = AV_PIX_FMT_YUVJ420P;
    ctx->time_base = AVRational{1, 25};

    std::atomic<int> opened{0};
    // The main thread takes the codec lock first, so avcodec_thread_open on the other thread has
    // to wait inside it; opened stays 0 until that call returns, then becomes 1 on success or -1
    // on failure.
    sys_os_mutex_enter(g_codec_mutex);
    std::thread opener([&] { opened = avcodec_thread_open(ctx, codec, nullptr) == 0 ? 1 : -1; });
    // After a 100 ms sleep the open must still be pending; the check only shows it has not
    // finished, so a slow thread start would also pass it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(opened.load(), 0);
    sys_os_mutex_leave(g_codec_mutex);
    opener.join();
    EXPECT_EQ(opened.load(), 1);
    // The context was opened through the wrapper and is closed through its counterpart before
    // being freed.
    EXPECT_EQ(avcodec_thread_close(ctx), 0);
    avcodec_free_context(&ctx);
}

}  // namespace
