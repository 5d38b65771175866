/*
 * Encodes raw audio for every registered consumer. init picks an FFmpeg encoder for the program
 * codec number and settles the sample format, bitrate and frame size; it builds a resampler only
 * when source and destination differ. Each encode call wraps or converts its input, and accumulate
 * copies it into one or two byte buffers (two for planar stereo). encodeHeld then hands every
 * whole codec frame straight from those buffers to encodeInternal, which passes each packet to the
 * callbacks under the mutex that addCallback and delCallback also take. init must succeed before
 * encode does anything, and it can run only once per object.
 */
#include "audio_encoder.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "media_codec.h"
#include "media_util.h"
#include "sys_log.h"

namespace {

// Bits per second when the caller gives no bitrate. G.711 is 8 bits a sample, so 8000 Hz mono
// gives 64000. AAC gets 16/7 bit a sample, so 44100 Hz stereo gives 1411200 / 7 = 201600. Opus
// gets one bit a sample, so 48000 Hz stereo gives 96000. Other codecs get 0.
int64_t auto_bitrate(int codec, int rate, int channels)
{
    switch (codec) {
    case AUDIO_CODEC_G726:
        return 16000;
    case AUDIO_CODEC_G722:
        return 64000;
    case AUDIO_CODEC_G711A:
    case AUDIO_CODEC_G711U:
        return 8LL * rate * channels;
    case AUDIO_CODEC_AAC:
        return (int64_t)rate * channels * 16 / 7;
    case AUDIO_CODEC_OPUS:
        return (int64_t)rate * channels;
    default:
        return 0;
    }
}

const AVCodec *find_encoder(int codec, int codec_id)
{
    // Opus goes through libopus: FFmpeg's own Opus encoder is experimental.
    if (codec == AUDIO_CODEC_OPUS) {
        // Falls through to the identifier lookup when FFmpeg was built without libopus.
        const AVCodec *c = avcodec_find_encoder_by_name("libopus");
        if (c != nullptr) {
            return c;
        }
    }
    return avcodec_find_encoder((AVCodecID)codec_id);
}

// The wanted format when the encoder takes it, else the encoder's first.
AVSampleFormat pick_format(const AVCodec *c, AVSampleFormat wanted)
{
    // An encoder that lists no formats gets the wanted one unchecked.
    if (c->sample_fmts == nullptr) {
        return wanted;
    }
    for (const AVSampleFormat *f = c->sample_fmts; *f != AV_SAMPLE_FMT_NONE; f++) {
        if (*f == wanted) {
            return wanted;
        }
    }
    // When the wanted format is not accepted, the encoder's first listed format is used; init
    // stores this back into DstSamplefmt, so the buffers are sized for it.
    return c->sample_fmts[0];
}

// Sets the fields that the encoder and resampler read on a frame wrapping outside bytes; the
// caller fills data and linesize first.
void describe_frame(AVFrame *f, int samples, int format, int rate, int channels)
{
    f->nb_samples = samples;
    f->format = format;
    f->sample_rate = rate;
    f->key_frame = 1;
    // Releases any custom map the frame held before the default layout for the channel count
    // replaces it, since the same frame is reused on every call.
    av_channel_layout_uninit(&f->ch_layout);
    av_channel_layout_default(&f->ch_layout, channels);
    // extended_data must point at data for the codec and swr_convert_frame to see the planes set
    // in data.
    f->extended_data = f->data;
}

}  // namespace

CAudioEncoder::CAudioEncoder()
{
    m_pMutex = sys_os_create_mutex();
}

CAudioEncoder::~CAudioEncoder()
{
    // Passes whether init completed, and a lambda that sends the codec a null frame; packets from
    // that flush still reach the callbacks, with a sample count of 0.
    close_encoder_context(&m_pCodecCtx, m_bInited != 0, [this] { encodeInternal(nullptr); });
    // These frames only point at bytes they do not own.
    for (AVFrame **f : {&m_pFrame, &m_pCodecFrame}) {
        if (*f != nullptr) {
            memset((*f)->data, 0, sizeof((*f)->data));
            av_frame_free(f);
        }
    }
    av_frame_free(&m_pResFrame);
    swr_free(&m_pSwr);
    av_packet_free(&m_pPacket);
    // The buffers are released after the frames that pointed into them.
    av_freep(&m_pBuf[0]);
    av_freep(&m_pBuf[1]);
    m_bInited = 0;
    m_callbacks.clear();
    if (m_pMutex != nullptr) {
        // The mutex goes last, after the flush above may have taken it in encodeInternal.
        sys_os_destroy_mutex(m_pMutex);
    }
}

// Returns 1 when the encoder is open and ready, 0 otherwise. A failure part way leaves what was
// already allocated for the destructor, and m_bInited stays 0, so encode refuses all input.
int CAudioEncoder::init(const audio_encoder_params *params)
{
    // A codec context that is already present means init ran before; a second call returns 0 and
    // keeps the first setup.
    if (params == nullptr || m_pCodecCtx != nullptr || m_pMutex == nullptr) {
        return 0;
    }
    m_params = *params;
    // Only mono and stereo destinations pass, because the buffers hold at most two planes.
    if (m_params.DstChannels < 1 || m_params.DstChannels > 2 || m_params.DstSamplerate <= 0 ||
        m_params.SrcChannels < 1 || m_params.SrcSamplerate <= 0 || m_params.SrcSamplefmt < 0 ||
        m_params.SrcSamplefmt >= AV_SAMPLE_FMT_NB) {
        log_print(VLOG_ERROR, "%s, invalid parameters\r\n", "CAudioEncoder::init");
        return 0;
    }
    m_nCodecId = audio_codec_to_avcodec(m_params.DstCodec);
    // AAC is asked for planar float before pick_format, whatever the caller set.
    if (m_params.DstCodec == AUDIO_CODEC_AAC) {
        m_params.DstSamplefmt = AV_SAMPLE_FMT_FLTP;
    }
    const AVCodec *codec = find_encoder(m_params.DstCodec, m_nCodecId);
    m_pCodecCtx = alloc_encoder_context(codec, m_nCodecId);
    if (m_pCodecCtx == nullptr) {
        return 0;
    }
    // From here on DstSamplefmt is what the encoder accepts; the resampler test and the buffer
    // sizes below depend on it.
    m_params.DstSamplefmt = pick_format(codec, (AVSampleFormat)m_params.DstSamplefmt);
    AVCodecContext *c = m_pCodecCtx;
    c->codec_id = codec->id;
    c->codec_type = AVMEDIA_TYPE_AUDIO;
    // A time base of one sample keeps pts in the same unit as m_nPts, which grows by m_nFrameSize
    // for each frame.
    c->time_base = AVRational{1, m_params.DstSamplerate};
    c->sample_rate = m_params.DstSamplerate;
    av_channel_layout_default(&c->ch_layout, m_params.DstChannels);
    c->sample_fmt = (AVSampleFormat)m_params.DstSamplefmt;
    // DstBitrate is in kbit/s, so 64 gives 64000 bits/s.
    c->bit_rate = m_params.DstBitrate > 0 ? (int64_t)m_params.DstBitrate * 1000
                                          : auto_bitrate(m_params.DstCodec, m_params.DstSamplerate,
                                                         m_params.DstChannels);
    // With a global header the codec puts its configuration in extradata, which getAuxSDPLine
    // reads for AAC.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The return values are not checked, so an encoder that lacks these private options goes
    // without them.
    av_opt_set(c->priv_data, "preset", "superfast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    if (m_params.DstCodec == AUDIO_CODEC_AAC) {
        c->profile = FF_PROFILE_AAC_LOW;
    } else if (m_params.DstCodec == AUDIO_CODEC_G726) {
        // G.726 exists at 16, 24, 32 and 40 kbit/s only (2 to 5 bits a sample).
        int bits = std::clamp((int)(c->bit_rate / 8000), 2, 5);
        c->bits_per_coded_sample = bits;
        c->bit_rate = bits * 8000;
    }
    if (avcodec_thread_open(c, codec, nullptr) < 0) {
        log_print(VLOG_ERROR, "avcodec_thread_open failed, audio encoder\r\n");
        return 0;
    }
    m_pFrame = av_frame_alloc();
    m_pCodecFrame = av_frame_alloc();
    if (m_pFrame == nullptr || m_pCodecFrame == nullptr) {
        return 0;
    }
    // Any difference in rate, channel count or sample format builds a resampler. With none, encode
    // passes frames to accumulate unchanged, so they must already be in the destination layout.
    if (m_params.SrcSamplerate != m_params.DstSamplerate || m_params.SrcChannels != m_params.DstChannels ||
        m_params.SrcSamplefmt != m_params.DstSamplefmt) {
        AVChannelLayout in{}, out{};
        av_channel_layout_default(&in, m_params.SrcChannels);
        av_channel_layout_default(&out, m_params.DstChannels);
        int ret = swr_alloc_set_opts2(&m_pSwr, &out, (AVSampleFormat)m_params.DstSamplefmt, m_params.DstSamplerate,
                                      &in, (AVSampleFormat)m_params.SrcSamplefmt, m_params.SrcSamplerate, 0,
                                      nullptr);
        // The local layouts are released here whether or not set-up worked.
        av_channel_layout_uninit(&in);
        av_channel_layout_uninit(&out);
        if (ret < 0 || swr_init(m_pSwr) < 0) {
            log_print(VLOG_ERROR, "%s, resampler set-up failed\r\n", "CAudioEncoder::init");
            return 0;
        }
        m_pResFrame = av_frame_alloc();
        if (m_pResFrame == nullptr) {
            return 0;
        }
    }
    // Codecs that report no fixed frame size (frame_size 0) are fed 1024 samples per channel at a
    // time.
    m_nFrameSize = c->frame_size > 0 ? c->frame_size : 1024;
    m_nBytesPerSample = av_get_bytes_per_sample((AVSampleFormat)m_params.DstSamplefmt);
    // Planar mono has one plane laid out like packed mono, so only planar stereo uses the second
    // buffer.
    m_bPlanar = av_sample_fmt_is_planar((AVSampleFormat)m_params.DstSamplefmt) && m_params.DstChannels > 1;
    // Worked: packed S16 stereo with 1024-sample frames gives 2 * 1024 * 2 * 64 = 262144 bytes per
    // buffer. For planar stereo each buffer holds only one plane, so it has room for 128 frames
    // rather than 64.
    m_nBufSize = m_nBytesPerSample * m_nFrameSize * m_params.DstChannels * AUDIO_ENCODER_BUFFER_FRAMES;
    m_pBuf[0] = static_cast<uint8_t *>(av_malloc(m_nBufSize));
    m_pBuf[1] = static_cast<uint8_t *>(av_malloc(m_nBufSize));
    if (m_pBuf[0] == nullptr || m_pBuf[1] == nullptr) {
        return 0;
    }
    m_nBufLen[0] = m_nBufLen[1] = 0;
    m_nSamples = 0;
    m_pPacket = av_packet_alloc();
    if (m_pPacket == nullptr) {
        log_print(VLOG_ERROR, "could not allocate the packet\r\n");
        return 0;
    }
    m_bInited = 1;
    return 1;
}

void CAudioEncoder::addCallback(encoded_audio_cb func, void *user)
{
    // The mutex keeps the list from changing while encodeInternal walks it.
    sys_os_mutex_enter(m_pMutex);
    callback_list_add(m_callbacks, func, user, "CAudioEncoder::addCallback");
    sys_os_mutex_leave(m_pMutex);
}

void CAudioEncoder::delCallback(encoded_audio_cb func, void *user)
{
    sys_os_mutex_enter(m_pMutex);
    auto entry = std::make_pair(func, user);
    // Every entry equal to this pair is removed, not just the first.
    m_callbacks.erase(std::remove(m_callbacks.begin(), m_callbacks.end(), entry), m_callbacks.end());
    sys_os_mutex_leave(m_pMutex);
}

// Returns 0 before init or on empty input, and 1 when there is too little data for one sample
// instant. Otherwise it returns the result of the last encoding step.
int CAudioEncoder::encode(uint8_t *data, int len)
{
    if (!m_bInited || data == nullptr || len <= 0) {
        return 0;
    }
    // Bytes of one sample instant across all channels: S16 stereo is 4, so len 4098 gives 1024
    // samples and the 2 trailing bytes are ignored.
    int frame_bytes = av_get_bytes_per_sample((AVSampleFormat)m_params.SrcSamplefmt) * m_params.SrcChannels;
    int samples = frame_bytes > 0 ? len / frame_bytes : 0;
    if (samples == 0) {
        return 1;
    }
    // Every plane pointer is cleared so that only data[0] is set, since interleaved input has one
    // plane.
    memset(m_pFrame->data, 0, sizeof(m_pFrame->data));
    m_pFrame->data[0] = data;
    m_pFrame->linesize[0] = len;
    describe_frame(m_pFrame, samples, m_params.SrcSamplefmt, m_params.SrcSamplerate, m_params.SrcChannels);
    return m_pSwr != nullptr ? convertAndAccumulate(m_pFrame) : accumulate(m_pFrame);
}

int CAudioEncoder::encode(AVFrame *frame)
{
    if (!m_bInited || frame == nullptr) {
        return 0;
    }
    // The frame's format, rate and channels must match the source parameters, because those
    // parameters, not the frame, decide whether the resampler is in the path.
    return m_pSwr != nullptr ? convertAndAccumulate(frame) : accumulate(frame);
}

int CAudioEncoder::convertAndAccumulate(AVFrame *frame)
{
    // After unref the frame holds no buffer, so swr_convert_frame allocates one sized for the
    // output. Format, rate and layout are set on every call because unref resets them.
    av_frame_unref(m_pResFrame);
    m_pResFrame->sample_rate = m_params.DstSamplerate;
    m_pResFrame->format = m_params.DstSamplefmt;
    av_channel_layout_default(&m_pResFrame->ch_layout, m_params.DstChannels);
    // The resampler may hold samples back for rate conversion and release them on later calls, so
    // output counts need not match input counts.
    if (swr_convert_frame(m_pSwr, m_pResFrame, frame) < 0) {
        av_frame_unref(m_pResFrame);
        return 0;
    }
    int ret = accumulate(m_pResFrame);
    // Released once accumulate has copied the samples, ready for the next call.
    av_frame_unref(m_pResFrame);
    return ret;
}

int CAudioEncoder::accumulate(AVFrame *frame)
{
    // Bytes of one sample instant in buffer 0; buffer 1 holds the second
    // plane of planar stereo.
    int step = m_bPlanar ? m_nBytesPerSample : m_nBytesPerSample * m_params.DstChannels;
    // Capacity in sample instants: 262144 / 4 = 65536 for packed S16 stereo.
    int capacity = m_nBufSize / step;
    int ret = 1;
    int done = 0;
    // A long block (a late capture fragment, a long decoded packet) is taken
    // in pieces that fit, each followed by encoding what is whole.
    while (done < frame->nb_samples) {
        // encodeHeld leaves fewer than m_nFrameSize samples held, and the buffer holds at least 64
        // frames, so take is positive and the loop advances.
        int take = std::min(frame->nb_samples - done, capacity - m_nSamples);
        memcpy(m_pBuf[0] + m_nSamples * step, frame->extended_data[0] + (size_t)done * step, (size_t)take * step);
        if (m_bPlanar) {
            memcpy(m_pBuf[1] + m_nSamples * step, frame->extended_data[1] + (size_t)done * step,
                   (size_t)take * step);
        }
        m_nSamples += take;
        done += take;
        // m_nBufLen tracks the bytes held in each buffer; the second stays 0 unless the layout is
        // planar.
        m_nBufLen[0] = m_nSamples * step;
        m_nBufLen[1] = m_bPlanar ? m_nBufLen[0] : 0;
        // Encoding after each piece frees room for the next one; ret keeps the result of the last
        // step.
        ret = encodeHeld();
    }
    return ret;
}

int CAudioEncoder::encodeHeld()
{
    int step = m_bPlanar ? m_nBytesPerSample : m_nBytesPerSample * m_params.DstChannels;
    // p is the number of bytes one codec frame takes in each buffer.
    int p = m_nFrameSize * step;
    int ret = 1;
    int frames = 0;
    // Worked: with 2500 samples held and 1024-sample frames, frames at offsets 0 and p are encoded
    // with pts 0 and 1024 on a fresh encoder, leaving 452 samples to move to the front.
    while (m_nSamples >= m_nFrameSize) {
        // data and linesize are cleared each round so no plane pointer from the previous round
        // lingers.
        memset(m_pCodecFrame->data, 0, sizeof(m_pCodecFrame->data));
        memset(m_pCodecFrame->linesize, 0, sizeof(m_pCodecFrame->linesize));
        m_pCodecFrame->data[0] = m_pBuf[0] + (size_t)frames * p;
        m_pCodecFrame->linesize[0] = p;
        if (m_bPlanar) {
            m_pCodecFrame->data[1] = m_pBuf[1] + (size_t)frames * p;
            m_pCodecFrame->linesize[1] = p;
        }
        describe_frame(m_pCodecFrame, m_nFrameSize, m_params.DstSamplefmt, m_params.DstSamplerate,
                       m_params.DstChannels);
        // pts counts samples of the destination rate, matching the 1/rate time base set in init.
        m_pCodecFrame->pts = m_nPts;
        m_nPts += m_nFrameSize;
        ret = encodeInternal(m_pCodecFrame);
        frames++;
        m_nSamples -= m_nFrameSize;
    }
    if (frames > 0) {
        // One move of the rest to the front for all the frames taken.
        size_t used = (size_t)frames * p;
        memmove(m_pBuf[0], m_pBuf[0] + used, (size_t)m_nSamples * step);
        if (m_bPlanar) {
            memmove(m_pBuf[1], m_pBuf[1] + used, (size_t)m_nSamples * step);
        }
        m_nBufLen[0] = m_nSamples * step;
        m_nBufLen[1] = m_bPlanar ? m_nBufLen[0] : 0;
    }
    return ret;
}

// Sends one frame, or a null frame to flush, then drains every packet the codec has ready. The
// sample count handed to the callbacks is the sent frame's count, so it is 0 for flush packets.
int CAudioEncoder::encodeInternal(AVFrame *frame)
{
    int samples = frame != nullptr ? frame->nb_samples : 0;
    if (avcodec_send_frame(m_pCodecCtx, frame) < 0) {
        log_print(VLOG_ERROR, "error sending the frame to the encoder\r\n");
        return 0;
    }
    for (;;) {
        int ret = avcodec_receive_packet(m_pCodecCtx, m_pPacket);
        // EAGAIN means the codec needs more input before its next packet, and EOF means a flush
        // has drained it; both end the call as success.
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            return 1;
        }
        if (ret < 0) {
            log_print(VLOG_ERROR, "error encoding audio frame\r\n");
            return 0;
        }
        if (m_pPacket->data != nullptr && m_pPacket->size > 0) {
            // Callbacks run under the mutex, so add and delete calls from other threads wait until
            // this packet has reached every callback.
            sys_os_mutex_enter(m_pMutex);
            for (auto &cb : m_callbacks) {
                if (cb.first != nullptr) {
                    cb.first(m_pPacket->data, m_pPacket->size, samples, cb.second);
                }
            }
            sys_os_mutex_leave(m_pMutex);
        } else {
            log_print(VLOG_WARN, "%s, data is null\r\n", "CAudioEncoder::encodeInternal");
        }
        // Each packet is unreferenced so the next receive fills an empty packet.
        av_packet_unref(m_pPacket);
    }
}

// Writes the AAC fmtp attribute built from the encoder's extradata into buf; for other codecs, or
// when there is no extradata, buf is left untouched.
void CAudioEncoder::getAuxSDPLine(char *buf, int size, int payload_type)
{
    if (m_pCodecCtx == nullptr || m_params.DstCodec != AUDIO_CODEC_AAC || m_pCodecCtx->extradata == nullptr ||
        m_pCodecCtx->extradata_size <= 0) {
        return;
    }
    build_aac_fmtp(buf, size, payload_type, m_pCodecCtx->extradata, m_pCodecCtx->extradata_size);
}
