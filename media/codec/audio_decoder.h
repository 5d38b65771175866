// Coded audio in, signed 16-bit interleaved blocks out to one consumer: the
// back-channel and the relays that re-encode audio.
#pragma once

#include <cstdint>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

// One decoded block, valid only during the call.
typedef void (*decoded_frame_cb)(AVFrame *frame, void *user);

class CAudioDecoder {
public:
    CAudioDecoder();
    ~CAudioDecoder();
    CAudioDecoder(const CAudioDecoder &) = delete;
    CAudioDecoder &operator=(const CAudioDecoder &) = delete;

    // codec is a program audio codec number; bits the G.726 bits per code
    // word (0: 2).
    int init(int codec, int samplerate, int channels, int bits);
    // By FFmpeg codec identifier, with the stream's decoder configuration
    // (Vorbis, ALAC and multichannel Opus cannot decode without it).
    int initCodecId(int codec_id, int samplerate, int channels, int bits, const uint8_t *extradata,
                    int extradata_size);
    int decode(uint8_t *data, int len, int64_t pts);
    int decode(AVPacket *pkt);
    void setCallback(decoded_frame_cb func, void *user)
    {
        m_pCallback = func;
        m_pUserdata = user;
    }

    int getSampleRate() const { return m_nSamplerate; }
    int getChannels() const { return m_nChannels; }

private:
    int open(int codec_id, int samplerate, int channels, int bits, const uint8_t *extradata, int extradata_size);
    void deliver(AVFrame *frame);

    int m_bInited = 0;
    int m_nSamplerate = 0;
    int m_nChannels = 0;
    AVCodecContext *m_pContext = nullptr;
    AVFrame *m_pFrame = nullptr;
    AVFrame *m_pResampleFrame = nullptr;
    SwrContext *m_pSwrCtx = nullptr;
    int m_nDstFormat;  // always signed 16-bit
    decoded_frame_cb m_pCallback = nullptr;
    void *m_pUserdata = nullptr;
};
