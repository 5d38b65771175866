/*
 * Wraps an FFmpeg audio decoder. open configures and opens the codec context, decode sends each
 * packet and drains every frame it yields, and deliver hands each frame to the callback in
 * m_nDstFormat, which is signed 16-bit unless changed elsewhere. A frame in another format is
 * converted through a libswresample context. That context and its output frame are created on the
 * first frame that needs them and live until destruction. A context, once allocated, stays until
 * the destructor, so open runs at most once per object.
 */
#include "audio_decoder.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include "media_codec.h"
#include "sys_log.h"

CAudioDecoder::CAudioDecoder() : m_nDstFormat(AV_SAMPLE_FMT_S16) {}

CAudioDecoder::~CAudioDecoder()
{
    // Sending a null packet puts the decoder in draining mode, so frames it still holds reach the
    // callback before the context is freed. The callback must therefore still be valid during
    // destruction.
    if (m_pContext != nullptr) {
        if (m_bInited) {
            decode(nullptr);  // what the decoder still holds goes out
        }
        avcodec_thread_close(m_pContext);
        avcodec_free_context(&m_pContext);
    }
    av_frame_free(&m_pFrame);
    av_frame_free(&m_pResampleFrame);
    swr_free(&m_pSwrCtx);
    m_bInited = 0;
}

int CAudioDecoder::init(int codec, int samplerate, int channels, int bits)
{
    return open(audio_codec_to_avcodec(codec), samplerate, channels, bits, nullptr, 0);
}

int CAudioDecoder::initCodecId(int codec_id, int samplerate, int channels, int bits, const uint8_t *extradata,
                               int extradata_size)
{
    return open(codec_id, samplerate, channels, bits, extradata, extradata_size);
}

int CAudioDecoder::open(int codec_id, int samplerate, int channels, int bits, const uint8_t *extradata,
                        int extradata_size)
{
    const char *fn = "CAudioDecoder::init";
    // A second call is refused while a context exists, including one kept from a failed attempt.
    if (m_pContext != nullptr) {
        return 0;
    }
    const AVCodec *codec = avcodec_find_decoder((AVCodecID)codec_id);
    if (codec == nullptr) {
        log_print(VLOG_ERROR, "%s, m_pCodec is NULL\r\n", fn);
        return 0;
    }
    m_pContext = avcodec_alloc_context3(codec);
    if (m_pContext == nullptr) {
        log_print(VLOG_ERROR, "%s, avcodec_alloc_context3 failed\r\n", fn);
        return 0;
    }
    m_pContext->sample_rate = samplerate;
    if (channels > 0) {
        av_channel_layout_default(&m_pContext->ch_layout, channels);
    }
    // G.726 needs the code size in bits per sample, defaulting to 2. At 8000 samples/s, for
    // example, 4 bits gives 32000 bit/s.
    if (codec_id == AV_CODEC_ID_ADPCM_G726 || codec_id == AV_CODEC_ID_ADPCM_G726LE) {
        m_pContext->bits_per_coded_sample = bits > 0 ? bits : 2;
        m_pContext->bit_rate = m_pContext->bits_per_coded_sample * 8000;
    } else if (bits > 0) {
        m_pContext->bits_per_coded_sample = bits;
    }
    if (extradata != nullptr && extradata_size > 0) {
        // FFmpeg expects extradata to come from its allocator and to be padded by
        // AV_INPUT_BUFFER_PADDING_SIZE zero bytes. The context then frees it along with itself.
        m_pContext->extradata = static_cast<uint8_t *>(av_mallocz((size_t)extradata_size + AV_INPUT_BUFFER_PADDING_SIZE));
        if (m_pContext->extradata == nullptr) {
            return 0;
        }
        memcpy(m_pContext->extradata, extradata, (size_t)extradata_size);
        m_pContext->extradata_size = extradata_size;
    }
    if (avcodec_thread_open(m_pContext, codec, nullptr) < 0) {
        log_print(VLOG_ERROR, "%s, avcodec_thread_open failed\r\n", fn);
        return 0;
    }
    m_pFrame = av_frame_alloc();
    if (m_pFrame == nullptr) {
        log_print(VLOG_ERROR, "%s, av_frame_alloc failed\r\n", fn);
        return 0;
    }
    m_nSamplerate = samplerate;
    m_nChannels = channels;
    m_bInited = 1;
    return 1;
}

int CAudioDecoder::decode(uint8_t *data, int len, int64_t pts)
{
    if (!m_bInited) {
        return 0;
    }
    AVPacket *pkt = av_packet_alloc();
    if (pkt == nullptr) {
        return 0;
    }
    // The packet only points at the caller's data, with no buffer reference, so freeing the packet
    // leaves that data alone. The pts is reused as the dts.
    pkt->data = data;
    pkt->size = len;
    pkt->pts = pts;
    pkt->dts = pts;
    int ret = decode(pkt);
    av_packet_free(&pkt);
    return ret;
}

int CAudioDecoder::decode(AVPacket *pkt)
{
    const char *fn = "CAudioDecoder::decode";
    if (!m_bInited) {
        return 0;
    }
    if (avcodec_send_packet(m_pContext, pkt) < 0) {
        log_print(VLOG_ERROR, "%s, error submitting the packet to the decoder\r\n", fn);
        return 0;
    }
    // Receives frames until EAGAIN, meaning more input is needed, or EOF after draining; both
    // count as success. Each frame is unreferenced after delivery so m_pFrame can be reused.
    for (;;) {
        int ret = avcodec_receive_frame(m_pContext, m_pFrame);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            return 1;
        }
        if (ret < 0) {
            log_print(VLOG_ERROR, "%s, error during decoding\r\n", fn);
            return 0;
        }
        deliver(m_pFrame);
        av_frame_unref(m_pFrame);
    }
}

void CAudioDecoder::deliver(AVFrame *frame)
{
    // A frame already in the target format goes out as it is, without the resampler.
    if (frame->format == m_nDstFormat) {
        if (m_pCallback != nullptr) {
            m_pCallback(frame, m_pUserdata);
        }
        return;
    }
    if (m_pResampleFrame == nullptr && (m_pResampleFrame = av_frame_alloc()) == nullptr) {
        return;
    }
    // Only the sample format changes; the resampler follows the frames' own
    // layout and rate, and is made again when a stream changes them.
    int ret = AVERROR_INPUT_CHANGED;
    // swr_convert_frame returns AVERROR_INPUT_CHANGED when the frame's layout, rate or format no
    // longer match the context. The second pass then rebuilds the context from this frame and
    // tries once more.
    for (int attempt = 0; attempt < 2 && ret == AVERROR_INPUT_CHANGED; attempt++) {
        if (m_pSwrCtx == nullptr || attempt > 0) {
            swr_free(&m_pSwrCtx);
            if (swr_alloc_set_opts2(&m_pSwrCtx, &frame->ch_layout, (AVSampleFormat)m_nDstFormat,
                                    frame->sample_rate, &frame->ch_layout, (AVSampleFormat)frame->format,
                                    frame->sample_rate, 0, nullptr) < 0 ||
                swr_init(m_pSwrCtx) < 0) {
                swr_free(&m_pSwrCtx);
                return;
            }
        }
        // The output frame is cleared and described again on each pass, so swr_convert_frame
        // allocates its buffer with the matching format, layout and rate.
        av_frame_unref(m_pResampleFrame);
        m_pResampleFrame->sample_rate = frame->sample_rate;
        m_pResampleFrame->format = m_nDstFormat;
        av_channel_layout_copy(&m_pResampleFrame->ch_layout, &frame->ch_layout);
        ret = swr_convert_frame(m_pSwrCtx, m_pResampleFrame, frame);
    }
    // Only a successful conversion is delivered, carrying the decoded frame's pts and pkt_dts. The
    // converted frame is released right after the callback, so the callback must copy or reference
    // anything it keeps.
    if (ret == 0 && m_pCallback != nullptr) {
        m_pResampleFrame->pts = frame->pts;
        m_pResampleFrame->pkt_dts = frame->pkt_dts;
        m_pCallback(m_pResampleFrame, m_pUserdata);
    }
    av_frame_unref(m_pResampleFrame);
}
