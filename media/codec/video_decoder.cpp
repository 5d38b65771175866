/*
 * Decodes compressed video packets into pictures handed one at a time to a single callback,
 * optionally through a hardware device. init finds the decoder and opens the context, and may
 * first attach a device whose pixel format getHWFormat then prefers. decode copies the bytes into
 * a padded packet, and sendPacket pushes it, calling readFrame whenever output is ready; deliver
 * copies hardware pictures to system memory before the callback. A process-wide device count and
 * the device operations share one mutex, so the limit check, the device creation and the count
 * increase happen as one step.
 */
#include "video_decoder.h"

#include <glob.h>

#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include "media_codec.h"
#include "sys_log.h"
#include "video_size.h"

namespace {

// How many times sendPacket offers one packet while the decoder answers EAGAIN before giving up.
const int kSendAttempts = 4;

// 1 when at least one path matches the render-node pattern; a glob failure or no match gives 0,
// and the glob result is freed either way.
int real_render_node_present()
{
    glob_t g;
    int rc = glob("/dev/dri/renderD*", 0, nullptr, &g);
    int found = rc == 0 && g.gl_pathc > 0;
    globfree(&g);
    return found;
}

int real_device_create(AVBufferRef **ctx, int type)
{
    return av_hwdevice_ctx_create(ctx, static_cast<AVHWDeviceType>(type), nullptr, nullptr, 0);
}

const video_decoder_hw_ops kRealOps = {real_render_node_present, real_device_create};

// The count of hardware decoders and the operations in use, under one lock:
// the count is only changed while a device is made or given back.
std::mutex g_hw_lock;
unsigned g_hw_count = 0;
// Read by hwDecoderInit under g_hw_lock, so a swap by video_decoder_set_hw_ops cannot land while a
// device is being made.
const video_decoder_hw_ops *g_hw_ops = &kRealOps;

// Maps an FFmpeg codec identifier to the program codec number that avc_parse_video_size takes; any
// other codec maps to 0.
int size_codec_of(int av_codec_id)
{
    switch (av_codec_id) {
    case AV_CODEC_ID_H264: return VIDEO_CODEC_H264;
    case AV_CODEC_ID_HEVC: return VIDEO_CODEC_H265;
    case AV_CODEC_ID_MJPEG: return VIDEO_CODEC_JPEG;
    case AV_CODEC_ID_MPEG4: return VIDEO_CODEC_MP4;
    default: return 0;
    }
}

}  // namespace

void video_decoder_set_hw_ops(const video_decoder_hw_ops *ops)
{
    std::lock_guard<std::mutex> lock(g_hw_lock);
    g_hw_ops = ops != nullptr ? ops : &kRealOps;
}

unsigned video_decoder_hw_count()
{
    std::lock_guard<std::mutex> lock(g_hw_lock);
    return g_hw_count;
}

int media_packet_copy(AVPacket *pkt, const uint8_t *data, int len)
{
    // len 0 is allowed and gives an empty packet; null data is refused only when bytes are asked
    // for.
    if (pkt == nullptr || len < 0 || (data == nullptr && len > 0)) {
        return 0;
    }
    // av_new_packet zeroes AV_INPUT_BUFFER_PADDING_SIZE bytes behind the data.
    if (av_new_packet(pkt, len) < 0) {
        return 0;
    }
    if (len > 0) {
        memcpy(pkt->data, data, static_cast<size_t>(len));
    }
    return 1;
}

CVideoDecoder::CVideoDecoder() = default;

CVideoDecoder::~CVideoDecoder()
{
    // The drain needs the open context and the callback. The context is closed before it is freed,
    // and the device reference is dropped only after the context, which holds its own reference,
    // is gone.
    if (m_pContext != nullptr) {
        if (m_bInited) {
            // Pictures still held by the decoder reach the consumer.
            sendPacket(nullptr);
        }
        avcodec_thread_close(m_pContext);
        avcodec_free_context(&m_pContext);
    }
    av_frame_free(&m_pFrame);
    av_frame_free(&m_pSwFrame);
    if (m_pHWDeviceCtx != nullptr) {
        av_buffer_unref(&m_pHWDeviceCtx);
        // The count goes down only for a decoder that holds a device, matching the increase in
        // hwDecoderInit; the check keeps it from wrapping below zero.
        std::lock_guard<std::mutex> lock(g_hw_lock);
        if (g_hw_count > 0) {
            g_hw_count--;
        }
    }
    m_bInited = 0;
}

void CVideoDecoder::setCallback(decoded_frame_cb cb, void *user)
{
    m_pCallback = cb;
    m_pUserdata = user;
}

void CVideoDecoder::flush(int drain)
{
    if (!m_bInited) {
        return;
    }
    // Held pictures reach the callback first; avcodec_flush_buffers then drops whatever is left,
    // and the decoder accepts packets again after the end of stream that the drain sent.
    if (drain) {
        sendPacket(nullptr);
    }
    avcodec_flush_buffers(m_pContext);
}

int CVideoDecoder::initByCodec(int codec, const uint8_t *extradata, int extradata_len, int hwtype)
{
    return init(video_codec_to_avcodec(codec), extradata, extradata_len, hwtype);
}

int CVideoDecoder::init(int codec, const uint8_t *extradata, int extradata_len, int hwtype)
{
    // One open per object: any context left from an earlier call, opened or not, makes this return
    // 0.
    if (m_bInited || m_pContext != nullptr) {
        return 0;
    }
    int width = 0;
    int height = 0;
    bool has_extra = extradata != nullptr && extradata_len > 0;
    if (has_extra) {
        avc_parse_video_size(size_codec_of(codec), extradata, extradata_len, &width, &height);
    }
    m_pCodec = avcodec_find_decoder(static_cast<AVCodecID>(codec));
    if (m_pCodec == nullptr) {
        log_print(VLOG_ERROR, "%s, m_pCodec is NULL\r\n", "CVideoDecoder::init");
        return 0;
    }
    m_pContext = avcodec_alloc_context3(m_pCodec);
    if (m_pContext == nullptr) {
        log_print(VLOG_ERROR, "%s, avcodec_alloc_context3 failed\r\n", "CVideoDecoder::init");
        return 0;
    }
    m_pContext->width = width;
    m_pContext->height = height;
    m_pContext->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_OUTPUT_CORRUPT;
    m_pContext->flags2 |= AV_CODEC_FLAG2_FAST;
    av_opt_set_int(m_pContext, "refcounted_frames", 1, 0);

    // The device and get_format must be in place before the context is opened. A failed attempt
    // only logs a warning, and decoding goes on in software.
    if (hwtype != HW_DEVICE_NONE && hwDecoderInit(hwtype) < 0) {
        log_print(VLOG_WARN, "%s, hwDecoderInit failed\r\n", "CVideoDecoder::init");
    }
    if (has_extra) {
        // The context gets its own zeroed copy, which avcodec_free_context releases with it; if
        // the allocation fails, the decoder opens without extradata.
        auto *copy = static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(extradata_len) + 64));
        if (copy != nullptr) {
            memcpy(copy, extradata, static_cast<size_t>(extradata_len));
            m_pContext->extradata = copy;
            m_pContext->extradata_size = extradata_len;
        }
    }
    if (avcodec_thread_open(m_pContext, m_pCodec, nullptr) < 0) {
        log_print(VLOG_ERROR, "%s, avcodec_thread_open failed\r\n", "CVideoDecoder::init");
        return 0;
    }
    m_pFrame = av_frame_alloc();
    m_pSwFrame = av_frame_alloc();
    if (m_pFrame == nullptr || m_pSwFrame == nullptr) {
        log_print(VLOG_ERROR, "%s, av_frame_alloc failed\r\n", "CVideoDecoder::init");
        return 0;
    }
    m_bInited = 1;
    return 1;
}

int CVideoDecoder::hwDecoderInit(int hwtype)
{
    const char *fn = "CVideoDecoder::hwDecoderInit";
    if (hwtype == HW_DEVICE_NONE) {
        return 0;
    }
    // The lock is held through device creation, so two decoders cannot both pass the check for the
    // last free place. At HW_DECODER_LIMIT this returns 0, which init treats as success, so the
    // decoder runs in software without a warning.
    std::lock_guard<std::mutex> lock(g_hw_lock);
    if (HW_DECODER_LIMIT == 0 || g_hw_count >= HW_DECODER_LIMIT) {
        return 0;
    }
    const char *name = "";
    switch (hwtype) {
    case HW_DEVICE_AUTO:
        // Without a render node there is nothing to open: software, quietly.
        if (!g_hw_ops->render_node_present()) {
            return 0;
        }
        name = "vaapi";
        break;
    case HW_DEVICE_D3D11VA: name = "d3d11va"; break;
    case HW_DEVICE_DXVA2: name = "dxva2"; break;
    default: break;
    }
    AVHWDeviceType type = av_hwdevice_find_type_by_name(name);
    if (type == AV_HWDEVICE_TYPE_NONE) {
        log_print(VLOG_WARN, "%s, hwdevice type %s not support\r\n", fn, name);
        for (AVHWDeviceType t = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); t != AV_HWDEVICE_TYPE_NONE;
             t = av_hwdevice_iterate_types(t)) {
            log_print(VLOG_INFO, "%s, %s\r\n", fn, av_hwdevice_get_type_name(t));
        }
        return -1;
    }
    const AVCodecHWConfig *config = nullptr;
    // Takes the first configuration that accepts a device context of this type; its pixel format
    // is the one getHWFormat will pick.
    for (int i = 0;; i++) {
        const AVCodecHWConfig *c = avcodec_get_hw_config(m_pCodec, i);
        if (c == nullptr) {
            break;
        }
        if ((c->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && c->device_type == type) {
            config = c;
            break;
        }
    }
    if (config == nullptr) {
        log_print(VLOG_WARN, "%s, decoder %s does not support device type %s\r\n", fn, m_pCodec->name,
                  av_hwdevice_get_type_name(type));
        return -1;
    }
    m_nHWPixFmt = config->pix_fmt;
    AVBufferRef *device = nullptr;
    int ret = g_hw_ops->device_create(&device, type);
    if (ret < 0 || device == nullptr) {
        log_print(VLOG_ERROR, "%s, Failed to create specified HW device, type=%s\r\n", fn,
                  av_hwdevice_get_type_name(type));
        // The format is cleared so that getHWFormat and deliver behave as for software decoding. A
        // call that returns 0 but gives no device also counts as a failure.
        m_nHWPixFmt = -1;
        return ret < 0 ? ret : -1;
    }
    m_pContext->opaque = this;
    m_pContext->get_format = &CVideoDecoder::getHWFormat;
    // The context takes its own reference, and this object keeps the one from creation until the
    // destructor drops it.
    m_pContext->hw_device_ctx = av_buffer_ref(device);
    m_pHWDeviceCtx = device;
    g_hw_count++;
    return 0;
}

// Preference order: the hardware format set in hwDecoderInit, then YUV420P, then YUVJ420P or
// YUVJ422P, then the first format offered. Example: {hardware format, YUV420P} gives the hardware
// format when a device is attached, and YUV420P without one.
AVPixelFormat CVideoDecoder::getHWFormat(AVCodecContext *ctx, const AVPixelFormat *formats)
{
    if (formats == nullptr || formats[0] == AV_PIX_FMT_NONE) {
        log_print(VLOG_ERROR, "%s, Failed to get HW surface format\r\n", "CVideoDecoder::getHWFormat");
        return AV_PIX_FMT_NONE;
    }
    auto *self = static_cast<CVideoDecoder *>(ctx != nullptr ? ctx->opaque : nullptr);
    if (self != nullptr && self->m_nHWPixFmt != -1) {
        for (const AVPixelFormat *p = formats; *p != AV_PIX_FMT_NONE; p++) {
            if (*p == self->m_nHWPixFmt) {
                return *p;
            }
        }
    }
    for (const AVPixelFormat *p = formats; *p != AV_PIX_FMT_NONE; p++) {
        if (*p == AV_PIX_FMT_YUV420P) {
            return *p;
        }
    }
    for (const AVPixelFormat *p = formats; *p != AV_PIX_FMT_NONE; p++) {
        if (*p == AV_PIX_FMT_YUVJ420P || *p == AV_PIX_FMT_YUVJ422P) {
            return *p;
        }
    }
    return formats[0];
}

int CVideoDecoder::decode(const uint8_t *data, int len, int64_t pts)
{
    if (!m_bInited || data == nullptr || len <= 0) {
        return 0;
    }
    AVPacket *pkt = av_packet_alloc();
    if (pkt == nullptr) {
        return 0;
    }
    int ok = 0;
    if (media_packet_copy(pkt, data, len)) {
        pkt->pts = pts;
        pkt->dts = pts;
        ok = sendPacket(pkt);
    }
    // Freed after the send, because avcodec_send_packet references or copies the data it needs.
    av_packet_free(&pkt);
    return ok;
}

int CVideoDecoder::deliver(AVFrame *frame)
{
    AVFrame *out = frame;
    // Only pictures in the device's own format are copied to system memory; a software picture
    // goes to the callback as it is.
    if (m_nHWPixFmt != -1 && frame->format == m_nHWPixFmt) {
        av_frame_unref(m_pSwFrame);
        int ret = av_hwframe_transfer_data(m_pSwFrame, frame, 0);
        if (ret < 0) {
            log_print(VLOG_ERROR, "%s, error transferring the data to system memory, ret=%d\r\n",
                      "CVideoDecoder::readFrame", ret);
            av_frame_unref(frame);
            return 0;
        }
        m_pSwFrame->pts = frame->pts;
        m_pSwFrame->pkt_dts = frame->pkt_dts;
        out = m_pSwFrame;
    }
    if (m_pCallback != nullptr) {
        m_pCallback(out, m_pUserdata);
    }
    // Both frames are emptied after the callback, so a consumer must take its own reference to
    // keep any picture.
    av_frame_unref(out);
    if (out != frame) {
        av_frame_unref(frame);
    }
    return 1;
}

// Takes pictures until none is ready. EAGAIN and end of stream both mean no more output for now
// and count as success.
int CVideoDecoder::readFrame()
{
    for (;;) {
        int ret = avcodec_receive_frame(m_pContext, m_pFrame);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            return 1;
        }
        if (ret < 0) {
            log_print(VLOG_ERROR, "%s, avcodec_receive_frame, ret=%d\r\n", "CVideoDecoder::readFrame", ret);
            return 0;
        }
        if (!deliver(m_pFrame)) {
            return 0;
        }
    }
}

int CVideoDecoder::sendPacket(AVPacket *pkt)
{
    if (!m_bInited) {
        return 0;
    }
    // Example: a full decoder answers EAGAIN on attempt 0; readFrame empties it, attempt 1 takes
    // the packet, and readFrame delivers what that packet made. Four EAGAINs in a row return 0
    // with the packet not taken. A null packet drains through the same path.
    for (int attempt = 0; attempt < kSendAttempts; attempt++) {
        int ret = avcodec_send_packet(m_pContext, pkt);
        if (ret != AVERROR(EAGAIN)) {
            if (ret < 0) {
                return 0;
            }
            return readFrame();
        }
        // The decoder is full: take what it has ready, then try again.
        readFrame();
    }
    return 0;
}
