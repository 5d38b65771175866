// The audio encoder and decoder on real FFmpeg codecs: every program codec
// round-trips a tone at its frequency, samples are collected into whole
// codec frames, long blocks are taken in pieces, and the automatic bit rates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include "audio_decoder.h"
#include "audio_encoder.h"
#include "media_codec.h"

namespace {

struct Packets {
    std::vector<std::vector<uint8_t>> data;
    std::vector<int> samples;
};

void collect(uint8_t *data, int len, int samples, void *user)
{
    auto *p = static_cast<Packets *>(user);
    p->data.emplace_back(data, data + len);
    p->samples.push_back(samples);
}

struct Pcm {
    std::vector<int16_t> mono;  // first channel of every decoded block
    int rate = 0;
    int64_t last_pts = AV_NOPTS_VALUE;
};

void take_pcm(AVFrame *f, void *user)
{
    auto *pcm = static_cast<Pcm *>(user);
    ASSERT_EQ(f->format, AV_SAMPLE_FMT_S16);
    pcm->rate = f->sample_rate;
    pcm->last_pts = f->pts;
    const auto *s = reinterpret_cast<const int16_t *>(f->data[0]);
    int ch = f->ch_layout.nb_channels;
    for (int i = 0; i < f->nb_samples; i++) {
        pcm->mono.push_back(s[i * ch]);
    }
}

// Interleaved float stereo sine.
std::vector<float> sine_float(int rate, int channels, double hz, double seconds)
{
    int n = (int)(rate * seconds);
    std::vector<float> out((size_t)n * channels);
    for (int i = 0; i < n; i++) {
        float v = (float)(0.5 * sin(2 * M_PI * hz * i / rate));
        for (int c = 0; c < channels; c++) {
            out[(size_t)i * channels + c] = v;
        }
    }
    return out;
}

// Frequency by counting rising zero crossings over the middle of the signal
// (the start holds codec delay and the resampler's ramp).
double frequency(const std::vector<int16_t> &s, int rate)
{
    size_t from = s.size() / 4, to = s.size() * 3 / 4;
    int crossings = 0;
    size_t first = 0, last = 0;
    for (size_t i = from + 1; i < to; i++) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (crossings == 0) {
                first = i;
            }
            last = i;
            crossings++;
        }
    }
    if (crossings < 2) {
        return 0;
    }
    return (double)(crossings - 1) * rate / (double)(last - first);
}

audio_encoder_params params(int codec, int src_rate, int src_ch, int src_fmt, int rate, int ch, int kbps = 0)
{
    audio_encoder_params p{};
    p.SrcSamplerate = src_rate;
    p.SrcChannels = src_ch;
    p.SrcSamplefmt = src_fmt;
    p.DstCodec = codec;
    p.DstSamplerate = rate;
    p.DstChannels = ch;
    p.DstBitrate = kbps;
    p.DstSamplefmt = AV_SAMPLE_FMT_S16;
    return p;
}

}  // namespace

// Capture-like input (48 kHz stereo float in 10 ms blocks) through every
// codec and back through the decoder keeps a 440 Hz tone at 440 Hz.
TEST(AudioCoders, EveryCodecRoundTripsATone)
{
    const struct {
        const char *name;
        int codec, rate, ch, kbps, bits;
        int64_t bit_rate;
    } cases[] = {
        {"PCMU", AUDIO_CODEC_G711U, 8000, 1, 0, 0, 64000},
        {"PCMA", AUDIO_CODEC_G711A, 8000, 1, 0, 0, 64000},
        {"PCMA 16k stereo", AUDIO_CODEC_G711A, 16000, 2, 0, 0, 256000},
        {"G726-16", AUDIO_CODEC_G726, 8000, 1, 0, 2, 16000},
        {"G726-24", AUDIO_CODEC_G726, 8000, 1, 24, 3, 24000},
        {"G726-32", AUDIO_CODEC_G726, 8000, 1, 32, 4, 32000},
        {"G726-40", AUDIO_CODEC_G726, 8000, 1, 40, 5, 40000},
        {"G726 above 40", AUDIO_CODEC_G726, 8000, 1, 64, 5, 40000},
        {"G722", AUDIO_CODEC_G722, 16000, 1, 0, 0, 64000},
        {"AAC", AUDIO_CODEC_AAC, 44100, 2, 0, 0, 201600},
        {"Opus", AUDIO_CODEC_OPUS, 48000, 2, 0, 0, 96000},
    };
    std::vector<float> pcm = sine_float(48000, 2, 440, 1.0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Packets out;  // outlives the encoder, whose flush still delivers
        CAudioEncoder enc;
        audio_encoder_params p = params(c.codec, 48000, 2, AV_SAMPLE_FMT_FLT, c.rate, c.ch, c.kbps);
        ASSERT_EQ(enc.init(&p), 1);
        EXPECT_EQ(enc.context()->bit_rate, c.bit_rate);
        if (c.bits != 0) {
            EXPECT_EQ(enc.context()->bits_per_coded_sample, c.bits);
        }
        enc.addCallback(collect, &out);
        enc.addCallback(collect, &out);  // a pair is registered once
        int block = 480 * 2;  // 10 ms
        for (size_t i = 0; i + block <= pcm.size(); i += block) {
            ASSERT_EQ(enc.encode(reinterpret_cast<uint8_t *>(&pcm[i]), block * (int)sizeof(float)), 1);
        }
        ASSERT_FALSE(out.data.empty());
        for (int s : out.samples) {
            EXPECT_EQ(s, enc.frameSize());
        }
        EXPECT_LT(enc.samplesHeld(), enc.frameSize());

        CAudioDecoder dec;
        int bits = c.codec == AUDIO_CODEC_G726 ? c.bits : 0;
        ASSERT_EQ(dec.initCodecId(enc.context()->codec_id, c.rate, c.ch, bits, enc.context()->extradata,
                                  enc.context()->extradata_size),
                  1);
        Pcm back;
        dec.setCallback(take_pcm, &back);
        for (auto &pkt : out.data) {
            EXPECT_EQ(dec.decode(pkt.data(), (int)pkt.size(), 0), 1);
        }
        ASSERT_GT(back.mono.size(), (size_t)c.rate / 4);
        EXPECT_EQ(back.rate, c.rate);
        EXPECT_NEAR(frequency(back.mono, c.rate), 440.0, 440.0 * 0.02);
    }
}

// 441 samples of 44.1 kHz stereo every 10 ms: the AAC encoder's first frame
// follows the third block and 299 samples stay behind.
TEST(AudioCoders, SamplesCollectIntoWholeFrames)
{
    CAudioEncoder enc;
    audio_encoder_params p = params(AUDIO_CODEC_AAC, 44100, 2, AV_SAMPLE_FMT_S16, 44100, 2);
    ASSERT_EQ(enc.init(&p), 1);
    ASSERT_EQ(enc.frameSize(), 1024);
    std::vector<int16_t> block(441 * 2, 100);
    int expected_held[] = {441, 882, 299};
    for (int held : expected_held) {
        ASSERT_EQ(enc.encode(reinterpret_cast<uint8_t *>(block.data()), (int)(block.size() * 2)), 1);
        EXPECT_EQ(enc.samplesHeld(), held);
    }
    // G.711 takes any size and is cut into 1024-sample frames.
    CAudioEncoder pcmu;
    audio_encoder_params u = params(AUDIO_CODEC_G711U, 48000, 2, AV_SAMPLE_FMT_FLT, 8000, 1);
    ASSERT_EQ(pcmu.init(&u), 1);
    EXPECT_EQ(pcmu.frameSize(), 1024);
    EXPECT_EQ(pcmu.context()->bit_rate, 64000);
}

// A block far longer than the collection buffers (3 s, as a late capture
// fragment or a long decoded packet) is taken in pieces: every sample is
// encoded and nothing is written past the buffers.
TEST(AudioCoders, LongBlockIsTakenInPieces)
{
    const struct {
        int codec, rate, ch;
    } cases[] = {{AUDIO_CODEC_OPUS, 48000, 2}, {AUDIO_CODEC_AAC, 48000, 2}, {AUDIO_CODEC_G711A, 32000, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.codec);
        Packets out;
        CAudioEncoder enc;
        audio_encoder_params p = params(c.codec, c.rate, c.ch, AV_SAMPLE_FMT_S16, c.rate, c.ch);
        ASSERT_EQ(enc.init(&p), 1);
        enc.addCallback(collect, &out);
        int samples = c.rate * 3;
        ASSERT_GT(samples, enc.frameSize() * AUDIO_ENCODER_BUFFER_FRAMES);
        std::vector<int16_t> block((size_t)samples * c.ch, 0);
        for (size_t i = 0; i < block.size(); i++) {
            block[i] = (int16_t)(8000 * sin(i * 0.05));
        }
        ASSERT_EQ(enc.encode(reinterpret_cast<uint8_t *>(block.data()), (int)(block.size() * 2)), 1);
        int frames = samples / enc.frameSize();
        int total = 0;
        for (int s : out.samples) {
            total += s;
        }
        // Codec delay may hold a frame or two back until the flush.
        EXPECT_GE(total, (frames - 2) * enc.frameSize());
        EXPECT_LE(total, frames * enc.frameSize());
        EXPECT_EQ(enc.samplesHeld(), samples - frames * enc.frameSize());
    }
}

TEST(AudioCoders, FmtpLineOnlyForAac)
{
    CAudioEncoder aac;
    audio_encoder_params p = params(AUDIO_CODEC_AAC, 48000, 2, AV_SAMPLE_FMT_S16, 48000, 2);
    ASSERT_EQ(aac.init(&p), 1);
    char line[256] = "";
    aac.getAuxSDPLine(line, sizeof(line), 97);
    EXPECT_EQ(std::string(line),
              "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
              "indexdeltalength=3;config=119056E500");
    CAudioEncoder pcma;
    audio_encoder_params a = params(AUDIO_CODEC_G711A, 48000, 2, AV_SAMPLE_FMT_S16, 8000, 1);
    ASSERT_EQ(pcma.init(&a), 1);
    char untouched[16] = "keep";
    pcma.getAuxSDPLine(untouched, sizeof(untouched), 8);
    EXPECT_STREQ(untouched, "keep");
}

TEST(AudioCoders, RefusedParametersLeaveTheEncoderClosed)
{
    const audio_encoder_params bad[] = {
        params(AUDIO_CODEC_AAC, 48000, 2, AV_SAMPLE_FMT_S16, 48000, 3),  // three channels out
        params(AUDIO_CODEC_AAC, 0, 2, AV_SAMPLE_FMT_S16, 48000, 2),      // no source rate
        params(9, 48000, 2, AV_SAMPLE_FMT_S16, 48000, 2),                // no such codec
    };
    for (const auto &p : bad) {
        CAudioEncoder enc;
        EXPECT_EQ(enc.init(&p), 0);
        uint8_t data[64] = {};
        EXPECT_EQ(enc.encode(data, sizeof(data)), 0);
    }
    CAudioDecoder dec;
    EXPECT_EQ(dec.init(9, 8000, 1, 0), 0);
    uint8_t data[8] = {};
    EXPECT_EQ(dec.decode(data, sizeof(data), 0), 0);
}

// An AAC decoder (planar float inside) hands out signed 16-bit blocks with
// the packet's time stamp; G.711 decodes to 16-bit itself.
TEST(AudioCoders, DecoderGivesSigned16WithTimeStamps)
{
    Packets out;
    CAudioEncoder enc;
    audio_encoder_params p = params(AUDIO_CODEC_AAC, 48000, 1, AV_SAMPLE_FMT_S16, 48000, 1);
    ASSERT_EQ(enc.init(&p), 1);
    enc.addCallback(collect, &out);
    std::vector<int16_t> pcm(48000, 0);
    for (size_t i = 0; i < pcm.size(); i++) {
        pcm[i] = (int16_t)(10000 * sin(2 * M_PI * 1000 * i / 48000.0));
    }
    ASSERT_EQ(enc.encode(reinterpret_cast<uint8_t *>(pcm.data()), (int)pcm.size() * 2), 1);
    ASSERT_GT(out.data.size(), 10u);
    CAudioDecoder dec;
    ASSERT_EQ(dec.init(AUDIO_CODEC_AAC, 48000, 1, 0), 1);
    Pcm back;
    dec.setCallback(take_pcm, &back);
    for (size_t i = 0; i < out.data.size(); i++) {
        ASSERT_EQ(dec.decode(out.data[i].data(), (int)out.data[i].size(), 1000 + (int64_t)i), 1);
    }
    EXPECT_GE(back.last_pts, 1000);
    EXPECT_NEAR(frequency(back.mono, 48000), 1000.0, 20.0);
}
