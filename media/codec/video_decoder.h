// Compressed video (H.264, H.265, MPEG-4 part 2, Motion JPEG) in, one raw
// picture at a time out to one consumer. Software decoding always works; a
// VA-API device is used when the machine has a render node, with at most two
// hardware decoders in the whole process.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVBufferRef;
struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// Called for every decoded picture on the thread that called decode; the
// frame is in system memory and valid only during the call.
typedef void (*decoded_frame_cb)(AVFrame *frame, void *user);

// Hardware device types as init takes them.
enum {
    HW_DEVICE_NONE = -1,
    HW_DEVICE_AUTO = 0,  // VA-API where a render node exists, else software
    HW_DEVICE_D3D11VA = 1,
    HW_DEVICE_DXVA2 = 2,
};

#define HW_DECODER_LIMIT 2

class CVideoDecoder {
public:
    CVideoDecoder();
    ~CVideoDecoder();
    CVideoDecoder(const CVideoDecoder &) = delete;
    CVideoDecoder &operator=(const CVideoDecoder &) = delete;

    // codec: an FFmpeg codec identifier. 1 when open.
    int init(int codec, const uint8_t *extradata, int extradata_len, int hwtype);
    // codec: a program video codec number (VIDEO_CODEC_*).
    int initByCodec(int codec, const uint8_t *extradata, int extradata_len, int hwtype);
    // The bytes are copied into a padded packet; pts is the packet's
    // presentation and decoding time (AV_NOPTS_VALUE: none). 1 when the data
    // was taken and every ready picture delivered.
    int decode(const uint8_t *data, int len, int64_t pts);
    void setCallback(decoded_frame_cb cb, void *user);
    // Ends the current stream: the pictures held back for reordering are
    // delivered (drain) or dropped, and the decoder takes a new stream that
    // starts with a key frame (after a seek, after the end of a file).
    void flush(int drain);

    int isOpen() const { return m_bInited; }
    int hwPixFmt() const { return m_nHWPixFmt; }
    int usesHardware() const { return m_pHWDeviceCtx != nullptr; }
    const AVCodecContext *context() const { return m_pContext; }

    // The context's pixel-format negotiation callback.
    static AVPixelFormat getHWFormat(AVCodecContext *ctx, const AVPixelFormat *formats);

private:
    int hwDecoderInit(int hwtype);
    int sendPacket(AVPacket *pkt);
    int readFrame();
    int deliver(AVFrame *frame);

    int m_bInited = 0;
    const AVCodec *m_pCodec = nullptr;
    AVCodecContext *m_pContext = nullptr;
    AVFrame *m_pFrame = nullptr;
    AVFrame *m_pSwFrame = nullptr;
    decoded_frame_cb m_pCallback = nullptr;
    void *m_pUserdata = nullptr;
    int m_nHWPixFmt = -1;
    AVBufferRef *m_pHWDeviceCtx = nullptr;
};

// How hardware devices are found and made; tests put a fake in its place.
struct video_decoder_hw_ops {
    // 1 when the machine has a device node a hardware decoder could use.
    int (*render_node_present)();
    // av_hwdevice_ctx_create's contract: 0 with *ctx set, or a negative error.
    int (*device_create)(AVBufferRef **ctx, int av_hwdevice_type);
};

// Null restores the real operations.
void video_decoder_set_hw_ops(const video_decoder_hw_ops *ops);
// Hardware decoders that exist now.
unsigned video_decoder_hw_count();

// Copies len bytes into pkt's own buffer with FFmpeg's zeroed padding behind
// them (decoders read past the end of a packet). 1 ok.
int media_packet_copy(AVPacket *pkt, const uint8_t *data, int len);
