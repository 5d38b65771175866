// Raw audio in, encoded frames out to every registered consumer: G.711 A/µ,
// G.726, AAC, G.722 or Opus, with resampling and format conversion when the
// source differs from the target, and collection of samples into whole codec
// frames.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "sys_os.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

// One encoded frame (bytes valid only during the call) and the samples per
// channel it holds; 0 for frames that come out of a flush.
typedef void (*encoded_audio_cb)(uint8_t *data, int len, int samples, void *user);

struct audio_encoder_params {
    int SrcSamplerate;
    int SrcChannels;
    int SrcSamplefmt;  // FFmpeg sample format
    int DstCodec;      // AUDIO_CODEC_*
    int DstSamplerate;
    int DstChannels;   // 1 or 2
    int DstBitrate;    // kbit/s; 0 or less: automatic
    int DstSamplefmt;  // FFmpeg sample format; AAC always takes planar float
};

// Codec frames the accumulation buffers hold.
constexpr int AUDIO_ENCODER_BUFFER_FRAMES = 64;

class CAudioEncoder {
public:
    CAudioEncoder();
    ~CAudioEncoder();
    CAudioEncoder(const CAudioEncoder &) = delete;
    CAudioEncoder &operator=(const CAudioEncoder &) = delete;

    int init(const audio_encoder_params *params);
    void addCallback(encoded_audio_cb func, void *user);
    void delCallback(encoded_audio_cb func, void *user);
    // Interleaved (or mono) samples in the source format, any length.
    int encode(uint8_t *data, int len);
    // A frame in the source format, as a decoder delivers it.
    int encode(AVFrame *frame);
    void getAuxSDPLine(char *buf, int size, int payload_type);

    // What init settled on, for tests and callers that size their streams.
    const audio_encoder_params &params() const { return m_params; }
    const AVCodecContext *context() const { return m_pCodecCtx; }
    int frameSize() const { return m_nFrameSize; }
    int samplesHeld() const { return m_nSamples; }

private:
    int encodeInternal(AVFrame *frame);
    int accumulate(AVFrame *frame);
    int convertAndAccumulate(AVFrame *frame);
    int encodeHeld();

    int m_nCodecId = 0;
    int m_bInited = 0;
    audio_encoder_params m_params = {};
    AVCodecContext *m_pCodecCtx = nullptr;
    AVFrame *m_pFrame = nullptr;       // wraps caller data
    AVFrame *m_pCodecFrame = nullptr;  // wraps one codec frame of the buffers
    AVFrame *m_pResFrame = nullptr;  // resampler output
    SwrContext *m_pSwr = nullptr;
    int m_nFrameSize = 0;     // samples per channel of one codec frame
    int m_nBytesPerSample = 0;  // destination format, one channel
    bool m_bPlanar = false;   // destination keeps one plane per channel
    int m_nBufSize = 0;
    uint8_t *m_pBuf[2] = {nullptr, nullptr};
    int m_nBufLen[2] = {0, 0};
    int m_nSamples = 0;
    int64_t m_nPts = 0;  // in samples of the destination rate
    AVPacket *m_pPacket = nullptr;
    SYS_MUTEX m_pMutex = nullptr;
    std::vector<std::pair<encoded_audio_cb, void *>> m_callbacks;
};
