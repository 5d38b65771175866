// The media file source on files that ffmpeg makes at test time: frame-exact
// pass-through with start codes and parameter sets in front of key frames,
// loops, seeks that land on key frames, audio re-encoding, and files that
// are cut or hostile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "file_demux.h"
#include "media_codec.h"
#include "media_test_support.h"
#include "media_util.h"
#include "video_decoder.h"

using media_test::TempDir;

namespace {

struct Frames {
    std::vector<std::vector<uint8_t>> video;
    std::vector<int> audio_samples;
    int audio_bytes = 0;
};

void collect(uint8_t *data, int len, int type, int samples, int pace, const MEDIA_TIME *, void *user)
{
    auto *f = static_cast<Frames *>(user);
    EXPECT_EQ(pace, 1);
    if (type == 0) {
        EXPECT_EQ(samples, 0);
        f->video.emplace_back(data, data + len);
    } else {
        f->audio_samples.push_back(samples);
        f->audio_bytes += len;
    }
}

std::string make(const TempDir &dir, const std::string &name, const std::string &args)
{
    std::string path = dir.file(name);
    std::string cmd = "ffmpeg -nostdin -v error -y " + args + " '" + path + "'";
    EXPECT_EQ(media_test::run(cmd), 0) << cmd;
    return path;
}

const char *kVideo = "-f lavfi -i testsrc=size=160x120:rate=25 ";
const char *kTone = "-f lavfi -i sine=frequency=440:sample_rate=44100 ";

int count_packets(const std::string &path, const char *stream)
{
    std::string out;
    media_test::run(std::string("ffprobe -v error -select_streams ") + stream +
                        " -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" + path + "'",
                    &out);
    return atoi(out.c_str());
}

int play(CFileDemux &d, Frames *f, int limit = 100000)
{
    d.setCallback(collect, f);
    int reads = 0;
    while (reads < limit && d.readFrame()) {
        reads++;
    }
    return reads;
}

// NAL types in order of one Annex-B access unit with 4-byte start codes.
std::vector<int> nal_types(const std::vector<uint8_t> &au, bool hevc)
{
    std::vector<int> types;
    for (size_t i = 0; i + 4 < au.size(); i++) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1) {
            uint8_t h = au[i + 4];
            types.push_back(hevc ? (h >> 1) & 0x3F : h & 0x1F);
            i += 3;
        }
    }
    return types;
}

// Every picture that the delivered units decode to, by a decoder of the
// given program codec.
struct Pictures {
    int count = 0;
    int width = 0;
    int height = 0;
};

void count_picture(AVFrame *frame, void *user)
{
    auto *p = static_cast<Pictures *>(user);
    p->count++;
    p->width = frame->width;
    p->height = frame->height;
}

Pictures decode_all(int codec, const std::vector<std::vector<uint8_t>> &units)
{
    Pictures p;
    CVideoDecoder dec;
    EXPECT_EQ(dec.initByCodec(codec, nullptr, 0, HW_DEVICE_NONE), 1);
    dec.setCallback(count_picture, &p);
    for (const auto &u : units) {
        dec.decode(u.data(), (int)u.size(), AV_NOPTS_VALUE);
    }
    dec.flush(1);
    return p;
}

// The NAL units of one sample with 4-byte big-endian lengths.
std::vector<std::vector<uint8_t>> sample_nals(const uint8_t *p, int size)
{
    std::vector<std::vector<uint8_t>> nals;
    while (size >= 4) {
        uint32_t len = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
        if (len > (uint32_t)(size - 4)) {
            ADD_FAILURE() << "sample cut";
            break;
        }
        nals.emplace_back(p + 4, p + 4 + len);
        p += 4 + len;
        size -= 4 + (int)len;
    }
    return nals;
}

// Copies an MP4 of one H.264 or H.265 stream (4-byte lengths, as every muxer
// writes them) into one whose samples carry n-byte lengths, with the record's
// length size to match. SEI units are left out: the encoder's banner does not
// fit a 1-byte length. Gives the access units the reader must deliver for
// each sample, with 4-byte start codes.
std::vector<std::vector<uint8_t>> remux_length_size(const std::string &src, const std::string &dst, int n)
{
    std::vector<std::vector<uint8_t>> want;
    AVFormatContext *in = nullptr;
    if (avformat_open_input(&in, src.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "open " << src;
        return want;
    }
    avformat_find_stream_info(in, nullptr);
    AVFormatContext *out = nullptr;
    avformat_alloc_output_context2(&out, nullptr, "mp4", dst.c_str());
    AVStream *is = in->streams[0];
    AVStream *os = out != nullptr ? avformat_new_stream(out, nullptr) : nullptr;
    if (os == nullptr || avcodec_parameters_copy(os->codecpar, is->codecpar) < 0 || avio_open(&out->pb, dst.c_str(), AVIO_FLAG_WRITE) < 0) {
        ADD_FAILURE() << "output " << dst;
        avformat_close_input(&in);
        avformat_free_context(out);
        return want;
    }
    bool hevc = is->codecpar->codec_id == AV_CODEC_ID_HEVC;
    os->codecpar->codec_tag = 0;
    os->time_base = is->time_base;
    uint8_t *x = os->codecpar->extradata;
    if (hevc) {
        x[21] = (uint8_t)((x[21] & ~3) | (n - 1));
    } else {
        x[4] = (uint8_t)(0xFC | (n - 1));
    }
    EXPECT_GE(avformat_write_header(out, nullptr), 0);
    AVPacket *pkt = av_packet_alloc();
    AVPacket *np = av_packet_alloc();
    while (av_read_frame(in, pkt) >= 0) {
        std::vector<uint8_t> body, unit;
        for (const auto &nal : sample_nals(pkt->data, pkt->size)) {
            int type = hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
            if (type == 6 || type == 39 || type == 40) {
                continue;
            }
            EXPECT_LT(nal.size(), (size_t)1 << (8 * n)) << "a unit too long for the length size";
            for (int i = n - 1; i >= 0; i--) {
                body.push_back((uint8_t)(nal.size() >> (8 * i)));
            }
            body.insert(body.end(), nal.begin(), nal.end());
            static const uint8_t sc[4] = {0, 0, 0, 1};
            unit.insert(unit.end(), sc, sc + 4);
            unit.insert(unit.end(), nal.begin(), nal.end());
        }
        want.push_back(unit);
        av_new_packet(np, (int)body.size());
        memcpy(np->data, body.data(), body.size());
        av_packet_copy_props(np, pkt);
        np->stream_index = 0;
        av_packet_rescale_ts(np, is->time_base, os->time_base);
        EXPECT_GE(av_interleaved_write_frame(out, np), 0);
        av_packet_unref(np);
        av_packet_unref(pkt);
    }
    av_write_trailer(out);
    av_packet_free(&pkt);
    av_packet_free(&np);
    avio_closep(&out->pb);
    avformat_free_context(out);
    avformat_close_input(&in);
    return want;
}

}  // namespace

// H.264 and H.265 in MP4 arrive frame by frame with 4-byte start codes; every
// key frame carries the parameter sets; MPEG-4 and MJPEG pass unchanged.
TEST(FileDemux, PassThroughIsFrameExact)
{
    TempDir dir;
    const struct {
        const char *name;
        const char *args;
        int codec_id;
        bool annexb;
        bool hevc;
    } cases[] = {
        {"h264.mp4", "-c:v libx264 -g 10 -t 2 -pix_fmt yuv420p", AV_CODEC_ID_H264, true, false},
        {"h265.mp4", "-c:v libx265 -x265-params log-level=none:keyint=10 -t 2 -pix_fmt yuv420p", AV_CODEC_ID_HEVC,
         true, true},
        {"mpeg4.mp4", "-c:v mpeg4 -t 2", AV_CODEC_ID_MPEG4, false, false},
        {"mjpeg.avi", "-c:v mjpeg -t 2", AV_CODEC_ID_MJPEG, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = make(dir, c.name, std::string(kVideo) + c.args);
        CFileDemux d(path.c_str(), 1);
        ASSERT_GE(d.m_nVideoIndex, 0);
        EXPECT_EQ(d.m_nAudioIndex, -1);
        EXPECT_EQ(d.getVideoCodec(), c.codec_id);
        EXPECT_EQ(d.getWidth(), 160);
        EXPECT_EQ(d.getHeight(), 120);
        EXPECT_DOUBLE_EQ(d.getFrameRate(), 25.0);
        EXPECT_NEAR((double)d.m_nDuration, 2000.0, 100.0);
        Frames f;
        play(d, &f);
        EXPECT_EQ((int)f.video.size(), count_packets(path, "v:0"));
        if (!c.annexb) {
            continue;
        }
        int keys = 0;
        for (const auto &au : f.video) {
            std::vector<int> t = nal_types(au, c.hevc);
            ASSERT_FALSE(t.empty());
            ASSERT_TRUE(au[0] == 0 && au[1] == 0 && au[2] == 0 && au[3] == 1);
            bool key = false;
            for (int type : t) {
                key = key || (c.hevc ? (type >= 16 && type <= 21) : type == 5);
            }
            if (key) {
                keys++;
                if (c.hevc) {
                    EXPECT_EQ(std::vector<int>(t.begin(), t.begin() + 3), (std::vector<int>{32, 33, 34}));
                } else {
                    EXPECT_EQ(std::vector<int>(t.begin(), t.begin() + 2), (std::vector<int>{7, 8}));
                }
            }
        }
        EXPECT_GE(keys, 5);
        char fmtp[1024] = "";
        d.getVideoAuxSDPLine(fmtp, sizeof(fmtp), 96);
        EXPECT_NE(std::string(fmtp).find(c.hevc ? "sprop-vps=" : "sprop-parameter-sets="), std::string::npos);
    }
}

// Loop count 3 plays the file three times; a seek lands on the key frame at
// or before the target; a 5 fps file reports its rate.
TEST(FileDemux, LoopsSeeksAndRates)
{
    TempDir dir;
    std::string path = make(dir, "gop.mp4", std::string(kVideo) + kTone +
                                                 "-c:v libx264 -g 25 -c:a aac -t 10 -pix_fmt yuv420p -shortest");
    int video = count_packets(path, "v:0");
    {
        CFileDemux d(path.c_str(), 3);
        Frames f;
        play(d, &f);
        EXPECT_EQ((int)f.video.size(), 3 * video);
        EXPECT_EQ(d.readFrame(), 0);
    }
    {
        CFileDemux d(path.c_str(), 1);
        EXPECT_EQ(d.seekStream(0), 1);  // already there
        EXPECT_EQ(d.seekStream(10.5), 0);
        EXPECT_EQ(d.seekStream(-1), 0);
        ASSERT_EQ(d.seekStream(5.4), 1);
        // The position is the key frame's the reading starts at.
        EXPECT_EQ(d.m_nCurPos, 5000);
        Frames f;
        d.setCallback(collect, &f);
        while (f.video.empty() && d.readFrame()) {
        }
        ASSERT_FALSE(f.video.empty());
        std::vector<int> t = nal_types(f.video[0], false);
        EXPECT_NE(std::find(t.begin(), t.end(), 5), t.end()) << "the first frame after a seek is a key frame";
        EXPECT_LE(d.m_nCurPos, 5400);
        EXPECT_GE(d.m_nCurPos, 4900);
        play(d, &f);
        // Key frames every second: the frames from 5 s to the end.
        EXPECT_NEAR((int)f.video.size(), video / 2, 1);
    }
    std::string slow = make(dir, "slow.mp4", "-f lavfi -i testsrc=size=160x120:rate=5 -c:v libx264 -t 2");
    CFileDemux s(slow.c_str(), 1);
    EXPECT_DOUBLE_EQ(s.getFrameRate(), 5.0);
}

// Audio is re-encoded once a format is set: AAC 44.1 kHz to G.711 A-law at
// 8 kHz gives every sample of the file at the new rate; a refused format
// before it leaves nothing behind.
TEST(FileDemux, AudioIsReencoded)
{
    TempDir dir;
    std::string path = make(dir, "tone.m4a", std::string(kTone) + "-c:a aac -t 2");
    CFileDemux d(path.c_str(), 1);
    EXPECT_EQ(d.m_nVideoIndex, -1);
    ASSERT_GE(d.m_nAudioIndex, 0);
    EXPECT_EQ(d.getWidth(), 0);
    EXPECT_EQ(d.getHeight(), 0);
    EXPECT_EQ(d.getVideoCodec(), 0);
    EXPECT_DOUBLE_EQ(d.getFrameRate(), 25.0);
    EXPECT_EQ(d.getAudioCodec(), AV_CODEC_ID_AAC);
    EXPECT_EQ(d.getSampleRate(), 44100);
    EXPECT_EQ(d.getChannels(), 1);
    char fmtp[256] = "";
    d.getAudioAuxSDPLine(fmtp, sizeof(fmtp), 97);
    EXPECT_NE(std::string(fmtp).find("config="), std::string::npos);
    // A format the encoder refuses keeps no decoder: it would decode for
    // nobody, and the next set-up would lose it (the leak check sees that).
    EXPECT_EQ(d.setAudioFormat(99, 8000, 1, 0), 0);
    ASSERT_EQ(d.setAudioFormat(AUDIO_CODEC_G711A, 8000, 1, 0), 1);
    Frames f;
    play(d, &f);
    ASSERT_FALSE(f.audio_samples.empty());
    for (int s : f.audio_samples) {
        EXPECT_EQ(s, 1024);
    }
    // Two seconds at 8 kHz, less what is still collecting.
    EXPECT_NEAR(f.audio_bytes, 16000, 1024 + 200);
}

// A length prefix that announces more than the sample holds drops that one
// sample; reading goes on with the next.
TEST(FileDemux, CorruptLengthDropsOneSample)
{
    TempDir dir;
    std::string path = make(dir, "cut.mp4", std::string(kVideo) + "-c:v libx264 -g 10 -t 1 -pix_fmt yuv420p");
    std::vector<uint8_t> bytes = media_test::read_file(path);
    int video = count_packets(path, "v:0");
    // The first sample starts right after the mdat header; its first length
    // field now points far past the file.
    const char tag[] = "mdat";
    auto at = std::search(bytes.begin(), bytes.end(), tag, tag + 4);
    ASSERT_NE(at, bytes.end());
    size_t first = (size_t)(at - bytes.begin()) + 4;
    bytes[first] = 0x7F;
    bytes[first + 1] = 0xFF;
    media_test::write_file(path, bytes);
    CFileDemux d(path.c_str(), 1);
    ASSERT_GE(d.m_nVideoIndex, 0);
    ASSERT_EQ(d.m_nNalLength, 4);
    Frames f;
    play(d, &f);
    EXPECT_EQ((int)f.video.size(), video - 1);
}

// Only plain files open: a protocol name is no file.
TEST(FileDemux, OnlyFilesOpen)
{
    TempDir dir;
    std::string path = make(dir, "a.m4a", std::string(kTone) + "-c:a aac -t 1");
    const std::string refused[] = {"tcp://127.0.0.1:1", "concat:" + path + "|" + path, "subfile,,start,0,end,100,,:" + path,
                                   dir.file("missing.mp4")};
    for (const auto &name : refused) {
        CFileDemux d(name.c_str(), 1);
        EXPECT_EQ(d.m_nVideoIndex, -1) << name;
        EXPECT_EQ(d.m_nAudioIndex, -1) << name;
        EXPECT_EQ(d.readFrame(), 0);
    }
    CFileDemux ok(path.c_str(), 1);
    EXPECT_GE(ok.m_nAudioIndex, 0);
}

// Endless looping of a file that delivers nothing stops after one pass
// instead of reopening it at full speed.
TEST(FileDemux, EmptyPassEndsEndlessLoop)
{
    TempDir dir;
    std::string path = make(dir, "v.mp4", std::string(kVideo) + "-c:v libx264 -t 1 -pix_fmt yuv420p");
    CFileDemux d(path.c_str(), -1);
    // Without a consumer nothing is delivered, so the first end ends it.
    int reads = 0;
    while (reads < 100000 && d.readFrame()) {
        reads++;
    }
    EXPECT_LT(reads, 100);
}

// 1- and 2-byte length fields (avcC and hvcC length size) become 4-byte
// start codes: every sample arrives whole, key frames behind the parameter
// sets, and the stream decodes picture for picture.
TEST(FileDemux, ShortLengthFieldsBecomeStartCodes)
{
    TempDir dir;
    const struct {
        const char *name;
        const char *args;
        int n;
        bool hevc;
    } cases[] = {
        {"avc1", "-f lavfi -i color=c=gray:size=64x64:rate=25 -c:v libx264 -g 10", 1, false},
        {"avc2", "-f lavfi -i testsrc=size=160x120:rate=25 -c:v libx264 -g 10", 2, false},
        {"hvc1", "-f lavfi -i color=c=gray:size=64x64:rate=25 -c:v libx265 -x265-params log-level=none:keyint=10", 1,
         true},
        {"hvc2", "-f lavfi -i testsrc=size=160x120:rate=25 -c:v libx265 -x265-params log-level=none:keyint=10", 2,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string src = make(dir, std::string(c.name) + "-src.mp4", std::string(c.args) + " -t 2 -pix_fmt yuv420p");
        std::string path = dir.file(std::string(c.name) + ".mp4");
        std::vector<std::vector<uint8_t>> want = remux_length_size(src, path, c.n);
        ASSERT_EQ((int)want.size(), count_packets(src, "v:0"));
        CFileDemux d(path.c_str(), 1);
        ASSERT_GE(d.m_nVideoIndex, 0);
        EXPECT_EQ(d.m_nNalLength, c.n);
        Frames f;
        play(d, &f);
        ASSERT_EQ(f.video.size(), want.size());
        int keys = 0;
        for (size_t i = 0; i < want.size(); i++) {
            const auto &au = f.video[i];
            ASSERT_GE(au.size(), want[i].size());
            size_t head = au.size() - want[i].size();
            EXPECT_TRUE(std::equal(want[i].begin(), want[i].end(), au.begin() + (long)head)) << "unit " << i;
            if (head > 0) {
                keys++;
                // The stream's record as it is: x265 keeps its banner SEI there.
                std::vector<int> sets = nal_types(std::vector<uint8_t>(au.begin(), au.begin() + (long)head), c.hevc);
                sets.resize(c.hevc ? 3 : 2);
                EXPECT_EQ(sets, c.hevc ? (std::vector<int>{32, 33, 34}) : (std::vector<int>{7, 8}));
            }
        }
        EXPECT_GE(keys, 5);
        Pictures p = decode_all(c.hevc ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264, f.video);
        EXPECT_EQ(p.count, (int)want.size());
    }
}

// Another codec or size than the file's: the video is decoded and encoded
// again, every picture of the file once, with the encoder's parameter sets
// on its key frames and its own format line; loops and seeks still hold.
TEST(FileDemux, VideoIsReencoded)
{
    TempDir dir;
    const struct {
        const char *name;
        const char *args;
        int codec;
        int width;
        int height;
        const char *fmtp;
    } cases[] = {
        {"h264.mp4", "-c:v libx264 -g 10 -pix_fmt yuv420p", VIDEO_CODEC_JPEG, 320, 240, ""},
        {"mjpeg.avi", "-c:v mjpeg", VIDEO_CODEC_H264, 320, 240, "sprop-parameter-sets="},
        {"h265.mp4", "-c:v libx265 -x265-params log-level=none:keyint=10 -pix_fmt yuv420p", VIDEO_CODEC_H264, 160,
         120, "sprop-parameter-sets="},
        {"mpeg4.mp4", "-c:v mpeg4", VIDEO_CODEC_H265, 96, 64, "sprop-vps="},
        // The MPEG-4 encoder sends its configuration in the stream only.
        {"h264b.mp4", "-c:v libx264 -g 10 -pix_fmt yuv420p", VIDEO_CODEC_MP4, 80, 60, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = make(dir, c.name, std::string(kVideo) + c.args + " -t 2");
        int packets = count_packets(path, "v:0");
        CFileDemux d(path.c_str(), 2);
        ASSERT_EQ(d.setVideoFormat(c.codec, c.width, c.height, 25.0, 0), 1);
        char fmtp[2048] = "";
        d.getVideoAuxSDPLine(fmtp, sizeof(fmtp), 96);
        EXPECT_NE(std::string(fmtp).find(c.fmtp), std::string::npos) << fmtp;
        Frames f;
        play(d, &f);
        // Two passes, each picture once.
        EXPECT_EQ((int)f.video.size(), 2 * packets);
        ASSERT_FALSE(f.video.empty());
        if (c.codec == VIDEO_CODEC_JPEG) {
            EXPECT_TRUE(f.video[0][0] == 0xFF && f.video[0][1] == 0xD8);
        } else if (c.codec == VIDEO_CODEC_H264) {
            std::vector<int> t = nal_types(f.video[0], false);
            EXPECT_EQ(std::vector<int>(t.begin(), t.begin() + 2), (std::vector<int>{7, 8}));
        }
        Pictures p = decode_all(c.codec, f.video);
        EXPECT_EQ(p.count, 2 * packets);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
    }

    // A format the encoder refuses (below one frame a second) fails the
    // setter and leaves the video as it was; the audio still plays.
    {
        std::string both = make(dir, "both.mp4", std::string(kVideo) + kTone +
                                                   "-c:v libx264 -pix_fmt yuv420p -c:a aac -t 1 -shortest");
        CFileDemux d(both.c_str(), 1);
        EXPECT_EQ(d.setVideoFormat(VIDEO_CODEC_JPEG, 160, 120, 0.5, 0), 0);
        char line[1024] = "";
        d.getVideoAuxSDPLine(line, sizeof(line), 96);
        EXPECT_NE(std::string(line).find("sprop-parameter-sets="), std::string::npos);
        Frames f;
        play(d, &f);
        EXPECT_GT(f.audio_bytes, 0);
        EXPECT_EQ((int)f.video.size(), count_packets(both, "v:0"));
    }

    // The same codec and size is passed through; a seek re-encodes from the
    // key frame at or before the target.
    std::string path = make(dir, "gop.mp4", std::string(kVideo) + "-c:v libx264 -g 25 -t 8 -pix_fmt yuv420p");
    int packets = count_packets(path, "v:0");
    CFileDemux same(path.c_str(), 1);
    ASSERT_EQ(same.setVideoFormat(VIDEO_CODEC_H264, 160, 120, 25.0, 0), 1);
    char fmtp[1024] = "";
    same.getVideoAuxSDPLine(fmtp, sizeof(fmtp), 96);
    EXPECT_NE(std::string(fmtp).find("sprop-parameter-sets="), std::string::npos);
    CFileDemux d(path.c_str(), 1);
    ASSERT_EQ(d.setVideoFormat(VIDEO_CODEC_JPEG, 160, 120, 25.0, 0), 1);
    Frames f;
    d.setCallback(collect, &f);
    for (int i = 0; i < 30; i++) {
        d.readFrame();
    }
    size_t before = f.video.size();
    ASSERT_EQ(d.seekStream(5.4), 1);
    play(d, &f);
    EXPECT_EQ((int)(f.video.size() - before), packets * 3 / 8);
}
