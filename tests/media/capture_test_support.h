// Helpers of the capture tests: a sink that collects encoded units, an
// H.264 decoder (libavcodec) that returns the last picture as RGB, and the
// thread count of the process.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace capture_test {

// count and data copy their values under the same lock that sink_cb takes, so a test can read them
// while units are still arriving.
struct Sink {
    std::mutex lock;
    std::vector<uint8_t> bytes;
    // One per sink_cb call, that is one per delivered unit.
    int units = 0;

    int count()
    {
        std::lock_guard<std::mutex> g(lock);
        return units;
    }
    std::vector<uint8_t> data()
    {
        std::lock_guard<std::mutex> g(lock);
        return bytes;
    }
};

// user must point to a Sink; each unit's bytes are appended, so bytes holds the whole stream in
// delivery order, ready for decode_last_h264.
inline void sink_cb(uint8_t *data, int len, int, void *user)
{
    Sink *s = static_cast<Sink *>(user);
    std::lock_guard<std::mutex> g(s->lock);
    s->bytes.insert(s->bytes.end(), data, data + len);
    s->units++;
}

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // 3 bytes a pixel, rows top to bottom

    // Packs the pixel as 0xRRGGBB; bytes 0x12, 0x34, 0x56 give 0x123456. x and y must lie within
    // width and height.
    uint32_t at(int x, int y) const
    {
        const uint8_t *p = &rgb[(size_t(y) * width + x) * 3];
        return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    }
};

// Every channel within tol of the 0xRRGGBB value.
inline bool near(uint32_t got, uint32_t want, int tol)
{
    // Shifts 0, 8 and 16 pick blue, green and red in turn.
    for (int shift : {0, 8, 16}) {
        int a = int((got >> shift) & 0xff), b = int((want >> shift) & 0xff);
        if (std::abs(a - b) > tol) {
            return false;
        }
    }
    return true;
}

// Decodes an Annex-B H.264 stream; the last picture, or an empty one.
inline Picture decode_last_h264(const std::vector<uint8_t> &stream)
{
    Picture out;
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_H264);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    // Any allocation or open failure returns the empty Picture.
    if (ctx == nullptr || parser == nullptr || pkt == nullptr || frame == nullptr ||
        avcodec_open2(ctx, codec, nullptr) < 0) {
        return out;
    }
    // Drains every frame the decoder has ready; each one overwrites out, so only the last decoded
    // picture remains. SWS_POINT is enough because the conversion to RGB24 keeps the size.
    auto take = [&]() {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            out.width = frame->width;
            out.height = frame->height;
            out.rgb.assign(size_t(frame->width) * frame->height * 3, 0);
            SwsContext *sws = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                                             frame->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
            uint8_t *dst[1] = {out.rgb.data()};
            int dst_stride[1] = {frame->width * 3};
            sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dst_stride);
            sws_freeContext(sws);
        }
    };
    const uint8_t *p = stream.data();
    int left = int(stream.size());
    while (left > 0) {
        // The parser may consume input without producing a packet (size 0) until it has seen a
        // whole unit; used always advances through the input.
        int used = av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, p, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        p += used;
        left -= used;
        if (pkt->size > 0 && avcodec_send_packet(ctx, pkt) == 0) {
            take();
        }
    }
    // Parsing with no input flushes the packet the parser still holds.
    av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (pkt->size > 0 && avcodec_send_packet(ctx, pkt) == 0) {
        take();
    }
    // A null packet puts the decoder into draining mode, so frames held back for reordering come
    // out in the final take.
    avcodec_send_packet(ctx, nullptr);
    take();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    av_parser_close(parser);
    avcodec_free_context(&ctx);
    return out;
}

// Counts the entries of /proc/self/task, one per thread, skipping . and ..; gives -1 if the
// directory cannot be opened.
inline int thread_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) {
        return -1;
    }
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') {
            n++;
        }
    }
    closedir(d);
    return n;
}

}  // namespace capture_test
