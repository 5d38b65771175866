// The video encoder against real decoders: ffprobe reads what it writes and
// ffmpeg decodes it back to pictures that are checked against the source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}

#include "media_codec.h"
#include "media_test_support.h"
#include "media_util.h"
#include "video_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using media_test::TempDir;

// Encoders introduce themselves at info level; the server routes FFmpeg's
// log elsewhere, the tests keep only errors.
class QuietFfmpeg : public ::testing::Environment {
public:
    void SetUp() override { av_log_set_level(AV_LOG_ERROR); }
};
const auto *kQuiet = ::testing::AddGlobalTestEnvironment(new QuietFfmpeg);

struct Collector {
    std::vector<Bytes> units;
    static void cb(uint8_t *data, int len, int kind, void *user)
    {
        EXPECT_EQ(kind, 1);
        static_cast<Collector *>(user)->units.emplace_back(data, data + len);
    }
    Bytes joined() const
    {
        Bytes all;
        for (const auto &u : units) {
            all.insert(all.end(), u.begin(), u.end());
        }
        return all;
    }
};

// BGRA picture: dark background, a bright horizontal band in the first rows
// in memory, and a vertical bar whose position depends on the picture number.
Bytes bgra_picture(int w, int h, int index)
{
    Bytes pic(size_t(w) * h * 4);
    int bar_w = w / 6;
    int bar_x = (index * (w / 10)) % (w - bar_w);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            uint8_t v = 40;
            if (y < h / 4) {
                v = 140;
            }
            if (x >= bar_x && x < bar_x + bar_w) {
                v = 230;
            }
            uint8_t *p = &pic[(size_t(y) * w + x) * 4];
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    }
    return pic;
}

int bar_center(int w, int index)
{
    int bar_w = w / 6;
    return (index * (w / 10)) % (w - bar_w) + bar_w / 2;
}

struct Decoded {
    int w = 0;
    int h = 0;
    std::vector<Bytes> frames;  // gray pictures

    double mean(int f, int x0, int x1, int y0, int y1) const
    {
        double sum = 0;
        for (int y = y0; y < y1; y++) {
            for (int x = x0; x < x1; x++) {
                sum += frames[f][size_t(y) * w + x];
            }
        }
        return sum / double((x1 - x0) * (y1 - y0));
    }
    // Column of the brightest stripe in the lower half.
    int brightest_column(int f) const
    {
        int best = 0;
        double best_v = -1;
        for (int x = 0; x < w; x++) {
            double v = mean(f, x, x + 1, h / 2, h);
            if (v > best_v) {
                best_v = v;
                best = x;
            }
        }
        return best;
    }
};

// Decodes an elementary stream with ffmpeg, failing on any decode error.
Decoded decode(const TempDir &dir, const std::string &file, const std::string &format, int w, int h)
{
    Decoded d;
    d.w = w;
    d.h = h;
    std::string out = dir.file("decoded.gray");
    std::string cmd = "ffmpeg -v error -nostdin -y -xerror -f " + format + " -i '" + file +
                      "' -fps_mode passthrough -f rawvideo -pix_fmt gray '" + out + "'";
    EXPECT_EQ(media_test::run(cmd), 0) << cmd;
    Bytes raw = media_test::read_file(out);
    size_t size = size_t(w) * h;
    for (size_t off = 0; size > 0 && off + size <= raw.size(); off += size) {
        d.frames.emplace_back(raw.begin() + off, raw.begin() + off + size);
    }
    return d;
}

// NAL types (H.264 or H.265) in one unit.
std::vector<int> nal_types(const Bytes &unit, bool h265)
{
    std::vector<int> types;
    for (const auto &u : media_test::split_nal_units(unit)) {
        if (!u.empty()) {
            types.push_back(h265 ? (u[0] >> 1) & 0x3F : u[0] & 0x1F);
        }
    }
    return types;
}

bool contains(const std::vector<int> &v, int x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}

bool has_start_code(const Bytes &unit, uint8_t code)
{
    for (size_t i = 0; i + 3 < unit.size(); i++) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && unit[i + 3] == code) {
            return true;
        }
    }
    return false;
}

video_encoder_params make_params(int codec, int sw, int sh, int fmt, int dw, int dh, double fps, int flip = 0)
{
    video_encoder_params p = {};
    p.SrcWidth = sw;
    p.SrcHeight = sh;
    p.SrcPixFmt = fmt;
    p.Flip = flip;
    p.DstCodec = codec;
    p.DstWidth = dw;
    p.DstHeight = dh;
    p.DstFramerate = fps;
    p.DstBitrate = 400;
    return p;
}

struct CodecCase {
    const char *name;
    int codec;
    const char *format;      // ffmpeg demuxer of the elementary stream
    const char *codec_name;  // as ffprobe names it
};

void PrintTo(const CodecCase &c, std::ostream *os)
{
    *os << c.name;
}

class EncoderPerCodec : public ::testing::TestWithParam<CodecCase> {};

TEST_P(EncoderPerCodec, FfprobeReadsWhatWasEncoded)
{
    const CodecCase &c = GetParam();
    TempDir dir;
    const int sw = 178, sh = 146;  // requested 177 x -145: encoded 176 x 144
    const int dw = 176, dh = 144;
    const int gop = 5;
    const int frames = 12;
    Collector out;
    {
        CVideoEncoder enc;
        video_encoder_params p = make_params(c.codec, sw, sh, AV_PIX_FMT_BGRA, 177, -145, gop);
        ASSERT_EQ(enc.init(&p), 1);
        EXPECT_EQ(enc.params().DstWidth, dw);
        EXPECT_EQ(enc.params().DstHeight, dh);
        enc.addCallback(Collector::cb, &out);
        for (int i = 0; i < frames; i++) {
            Bytes pic = bgra_picture(sw, sh, i);
            ASSERT_EQ(enc.encodeData(pic.data()), 1) << i;
        }
    }  // the destructor flushes the delayed units to the callback

    ASSERT_EQ(out.units.size(), size_t(frames));
    std::string file = dir.file(std::string("out.") + c.format);
    media_test::write_file(file, out.joined());

    auto probe = media_test::ffprobe(file, true, c.format);
    ASSERT_TRUE(probe.contains("streams"));
    EXPECT_EQ(probe["streams"][0]["codec_name"], c.codec_name);
    EXPECT_EQ(probe["streams"][0]["width"], dw);
    EXPECT_EQ(probe["streams"][0]["height"], dh);
    ASSERT_EQ(probe["frames"].size(), size_t(frames));
    for (int i = 0; i < frames; i++) {
        bool key = probe["frames"][i]["key_frame"].get<int>() == 1;
        if (c.codec != VIDEO_CODEC_JPEG) {
            EXPECT_EQ(key, i % gop == 0) << "frame " << i;
        } else {
            EXPECT_TRUE(key);
        }
    }

    // Every key unit carries what a receiver needs to start there.
    for (int i = 0; i < frames; i++) {
        const Bytes &u = out.units[i];
        bool key = i % gop == 0;
        switch (c.codec) {
        case VIDEO_CODEC_H264: {
            auto t = nal_types(u, false);
            EXPECT_EQ(key, contains(t, 7) && contains(t, 8)) << "unit " << i;
            EXPECT_EQ(key, contains(t, 5)) << "unit " << i;
            break;
        }
        case VIDEO_CODEC_H265: {
            auto t = nal_types(u, true);
            EXPECT_EQ(key, contains(t, 32) && contains(t, 33) && contains(t, 34)) << "unit " << i;
            EXPECT_EQ(key, contains(t, 19) || contains(t, 20)) << "unit " << i << ": key frames are IDR";
            break;
        }
        case VIDEO_CODEC_MP4:
            EXPECT_EQ(key, has_start_code(u, 0x20)) << "unit " << i;
            break;
        default:
            ASSERT_GE(u.size(), 4u);
            EXPECT_EQ(u[0], 0xFF);
            EXPECT_EQ(u[1], 0xD8);
            break;
        }
    }

    // Decodable from the first key frame, and also when joining at a later
    // key frame; every picture shows its own bar.
    Decoded d = decode(dir, file, c.format, dw, dh);
    ASSERT_EQ(d.frames.size(), size_t(frames));
    for (int i = 0; i < frames; i++) {
        int want = bar_center(sw, i) * dw / sw;
        EXPECT_NEAR(d.brightest_column(i), want, dw / 12 + 2) << "picture " << i;
        EXPECT_GT(d.mean(i, 0, dw, 0, dh / 8), d.mean(i, 0, dw, dh * 7 / 8, dh)) << "picture " << i << " upright";
    }
    Bytes late;
    for (int i = gop; i < frames; i++) {
        late.insert(late.end(), out.units[i].begin(), out.units[i].end());
    }
    std::string late_file = dir.file(std::string("late.") + c.format);
    media_test::write_file(late_file, late);
    EXPECT_EQ(decode(dir, late_file, c.format, dw, dh).frames.size(), size_t(frames - gop));
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncoderPerCodec,
                         ::testing::Values(CodecCase{"h264", VIDEO_CODEC_H264, "h264", "h264"},
                                           CodecCase{"h265", VIDEO_CODEC_H265, "hevc", "hevc"},
                                           CodecCase{"mpeg4", VIDEO_CODEC_MP4, "m4v", "mpeg4"},
                                           CodecCase{"mjpeg", VIDEO_CODEC_JPEG, "mjpeg", "mjpeg"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(VideoEncoder, FlipTurnsABottomUpPictureUpright)
{
    // A bottom-up BGRA picture holds its top row last in memory.
    TempDir dir;
    const int w = 96, h = 64;
    for (int codec : {VIDEO_CODEC_H264, VIDEO_CODEC_JPEG}) {
        Collector out;
        {
            CVideoEncoder enc;
            video_encoder_params p = make_params(codec, w, h, AV_PIX_FMT_BGRA, w, h, 10, 1);
            ASSERT_EQ(enc.init(&p), 1);
            enc.addCallback(Collector::cb, &out);
            for (int i = 0; i < 3; i++) {
                Bytes pic = bgra_picture(w, h, 0);  // band first in memory: bottom of the real picture
                ASSERT_EQ(enc.encodeData(pic.data()), 1);
            }
        }
        const char *fmt = codec == VIDEO_CODEC_H264 ? "h264" : "mjpeg";
        std::string file = dir.file(std::string("flip.") + fmt);
        media_test::write_file(file, out.joined());
        Decoded d = decode(dir, file, fmt, w, h);
        ASSERT_EQ(d.frames.size(), 3u);
        for (int i = 0; i < 3; i++) {
            EXPECT_GT(d.mean(i, 0, w, h * 7 / 8, h), d.mean(i, 0, w, 0, h / 8)) << fmt << " picture " << i;
        }
    }
}

TEST(VideoEncoder, FrameRatesTimeBasesAndGroups)
{
    struct Case {
        int codec;
        double fps;
        int tb_num, tb_den, gop;
    } cases[] = {
        {VIDEO_CODEC_JPEG, 25, 1001, 25025, 25},
        {VIDEO_CODEC_JPEG, 29.97, 1001, 30000, 29},
        {VIDEO_CODEC_MP4, 25, 1001, 25025, 25},
        {VIDEO_CODEC_MP4, 120, 1, 120, 120},  // 120120/1001 does not fit in 16 bits
    };
    for (const auto &c : cases) {
        CVideoEncoder enc;
        video_encoder_params p = make_params(c.codec, 64, 48, AV_PIX_FMT_YUV420P, 64, 48, c.fps);
        ASSERT_EQ(enc.init(&p), 1) << c.fps;
        // FFmpeg removes common factors when it opens the codec.
        EXPECT_EQ(av_cmp_q(enc.context()->time_base, AVRational{c.tb_num, c.tb_den}), 0) << c.fps;
        EXPECT_EQ(enc.context()->gop_size, c.gop) << c.fps;
    }

    // MPEG-4 above 65 frames per second opens and encodes.
    for (double fps : {66.0, 70.5, 240.0}) {
        CVideoEncoder enc;
        video_encoder_params p = make_params(VIDEO_CODEC_MP4, 64, 48, AV_PIX_FMT_YUV420P, 64, 48, fps);
        ASSERT_EQ(enc.init(&p), 1) << fps;
        EXPECT_LE(enc.context()->time_base.den, 65535);
        EXPECT_NEAR(double(enc.context()->time_base.den) / enc.context()->time_base.num, fps, 0.01);
        Bytes pic(64 * 48 * 3 / 2, 128);
        Collector out;
        enc.addCallback(Collector::cb, &out);
        EXPECT_EQ(enc.encodeData(pic.data()), 1);
        EXPECT_EQ(out.units.size(), 1u);
    }

    // Below one frame per second there is no key-frame interval.
    for (double fps : {0.0, 0.5, -25.0, double(NAN)}) {
        CVideoEncoder enc;
        video_encoder_params p = make_params(VIDEO_CODEC_H264, 64, 48, AV_PIX_FMT_YUV420P, 64, 48, fps);
        EXPECT_EQ(enc.init(&p), 0) << fps;
        Bytes pic(64 * 48 * 3 / 2, 128);
        EXPECT_EQ(enc.encodeData(pic.data()), 0);
    }
}

TEST(VideoEncoder, AutomaticBitRate)
{
    struct Case {
        int codec, w, h;
        double fps;
        int64_t rate;
    } cases[] = {
        {VIDEO_CODEC_H264, 1920, 1080, 25, 2262108},
        {VIDEO_CODEC_H264, 320, 240, 25, 92160},
        {VIDEO_CODEC_MP4, 640, 480, 25, 409600},
        {VIDEO_CODEC_JPEG, 320, 240, 10, 46080},
    };
    for (const auto &c : cases) {
        CVideoEncoder enc;
        video_encoder_params p = make_params(c.codec, c.w, c.h, AV_PIX_FMT_YUV420P, c.w, c.h, c.fps);
        p.DstBitrate = 0;
        ASSERT_EQ(enc.init(&p), 1);
        // libx264 hands back the rate it uses, in whole kbit/s.
        int64_t got = enc.context()->bit_rate;
        EXPECT_EQ(c.codec == VIDEO_CODEC_H264 ? got / 1000 : got, c.codec == VIDEO_CODEC_H264 ? c.rate / 1000 : c.rate)
            << c.w << "x" << c.h;
    }
    CVideoEncoder enc;
    video_encoder_params p = make_params(VIDEO_CODEC_JPEG, 64, 48, AV_PIX_FMT_YUV420P, 64, 48, 10);
    p.DstBitrate = 750;
    ASSERT_EQ(enc.init(&p), 1);
    EXPECT_EQ(enc.context()->bit_rate, 750000);
}

TEST(VideoEncoder, RoundsDestinationSize)
{
    struct Case {
        int dw, dh, want_w, want_h;
    } cases[] = {{1366, 767, 1366, 766}, {1366, -768, 1366, 768}, {641, 481, 640, 480}};
    for (const auto &c : cases) {
        CVideoEncoder enc;
        video_encoder_params p = make_params(VIDEO_CODEC_JPEG, 1366, 768, AV_PIX_FMT_BGRA, c.dw, c.dh, 5);
        ASSERT_EQ(enc.init(&p), 1);
        EXPECT_EQ(enc.context()->width, c.want_w);
        EXPECT_EQ(enc.context()->height, c.want_h);
    }
}

TEST(VideoEncoder, CallbacksKeptWithoutDuplicates)
{
    CVideoEncoder enc;
    video_encoder_params p = make_params(VIDEO_CODEC_JPEG, 32, 32, AV_PIX_FMT_YUV420P, 32, 32, 5);
    ASSERT_EQ(enc.init(&p), 1);
    Collector a, b;
    enc.addCallback(Collector::cb, &a);
    enc.addCallback(Collector::cb, &a);
    enc.addCallback(Collector::cb, &b);
    enc.delCallback(Collector::cb, &b);
    enc.delCallback(Collector::cb, &b);  // not registered: nothing changes
    enc.addCallback(Collector::cb, &b);
    Bytes pic(32 * 32 * 3 / 2, 90);
    ASSERT_EQ(enc.encodeData(pic.data()), 1);
    EXPECT_EQ(a.units.size(), 1u);
    EXPECT_EQ(b.units.size(), 1u);
    enc.delCallback(Collector::cb, &a);
    ASSERT_EQ(enc.encodeData(pic.data()), 1);
    EXPECT_EQ(a.units.size(), 1u);
    EXPECT_EQ(b.units.size(), 2u);
}

TEST(VideoEncoder, ParameterSetsOnlyInFrontOfKeyUnits)
{
    CVideoEncoder enc;
    video_encoder_params p = make_params(VIDEO_CODEC_H264, 64, 48, AV_PIX_FMT_YUV420P, 64, 48, 3);
    ASSERT_EQ(enc.init(&p), 1);
    Collector out;
    enc.addCallback(Collector::cb, &out);
    Bytes pic(64 * 48 * 3 / 2, 100);
    for (int i = 0; i < 4; i++) {
        pic[i] = static_cast<uint8_t>(i * 40);
        ASSERT_EQ(enc.encodeData(pic.data()), 1);
    }
    ASSERT_EQ(out.units.size(), 4u);
    const AVCodecContext *ctx = enc.context();
    Bytes extra(ctx->extradata, ctx->extradata + ctx->extradata_size);
    for (int i = 0; i < 4; i++) {
        bool prefixed = out.units[i].size() > extra.size() &&
                        std::equal(extra.begin(), extra.end(), out.units[i].begin());
        EXPECT_EQ(prefixed, i % 3 == 0) << i;
    }
    // The first unit of the stream starts with the encoder's SEI, which is
    // a key-frame type too.
    Bytes first(out.units[0].begin() + extra.size(), out.units[0].end());
    EXPECT_EQ(nal_types(first, false).front(), 6);
}

// A picture handed again at the same place reuses its kept conversion: the
// bytes there changed behind the encoder's back, and the output still shows
// the picture converted first. Another place, or the plain encode, converts
// anew. Repeats count as pictures for the key-frame rule.
TEST(VideoEncoder, EncodeAgainReusesTheKeptConversion)
{
    TempDir dir;
    const int w = 96, h = 64;
    CVideoEncoder enc;
    video_encoder_params p = make_params(VIDEO_CODEC_H264, w, h, AV_PIX_FMT_BGRA, w, h, 5);
    ASSERT_EQ(enc.init(&p), 1);
    Collector out;
    enc.addCallback(Collector::cb, &out);
    Bytes a = bgra_picture(w, h, 0);
    Bytes b = bgra_picture(w, h, 5);
    AVFrame *fa = av_frame_alloc();
    AVFrame *fb = av_frame_alloc();
    ASSERT_NE(fa, nullptr);
    ASSERT_NE(fb, nullptr);
    for (auto [f, bytes] : {std::pair{fa, &a}, std::pair{fb, &b}}) {
        f->data[0] = bytes->data();
        f->linesize[0] = w * 4;
        f->width = w;
        f->height = h;
        f->format = AV_PIX_FMT_BGRA;
    }
    // Bar position expected in each output picture: 0 or 5.
    std::vector<int> expected;
    ASSERT_EQ(enc.encode(fa), 1);
    expected.push_back(0);
    Bytes moved = bgra_picture(w, h, 5);
    std::copy(moved.begin(), moved.end(), a.begin());  // the bytes change in place
    ASSERT_EQ(fa->data[0], a.data());
    for (int k = 0; k < 5; k++) {
        ASSERT_EQ(enc.encodeAgain(fa), 1);
        expected.push_back(0);
    }
    ASSERT_EQ(enc.encodeAgain(fb), 1);  // another place: converted
    expected.push_back(5);
    ASSERT_EQ(enc.encodeAgain(fb), 1);
    expected.push_back(5);
    Bytes back = bgra_picture(w, h, 0);
    std::copy(back.begin(), back.end(), b.begin());
    ASSERT_EQ(enc.encode(fb), 1);  // the plain form always converts
    expected.push_back(0);
    ASSERT_EQ(enc.encodeAgain(fb), 1);
    expected.push_back(0);
    av_frame_free(&fa);
    av_frame_free(&fb);

    ASSERT_EQ(out.units.size(), expected.size());
    for (size_t k = 0; k < out.units.size(); k++) {
        EXPECT_EQ(contains(nal_types(out.units[k], false), 5), k % 5 == 0) << "unit " << k;
    }
    std::string file = dir.file("again.h264");
    media_test::write_file(file, out.joined());
    Decoded d = decode(dir, file, "h264", w, h);
    ASSERT_EQ(d.frames.size(), expected.size());
    for (size_t k = 0; k < expected.size(); k++) {
        // Anywhere on the bar: it is w / 6 wide.
        EXPECT_NEAR(d.brightest_column(int(k)), bar_center(w, expected[k]), w / 12 + 1) << "picture " << k;
    }
}

// A clock the tests move by hand.
int64_t g_test_now_ms = 0;
int64_t test_clock()
{
    return g_test_now_ms;
}

// A session joining a running stream asks for a key frame: the next picture
// is one, requests made together share it, and the interval counts from it.
// The pictures here are a second apart, so every request is granted at once.
TEST(VideoEncoder, KeyFrameOnRequest)
{
    struct Case {
        const char *name;
        int codec;
        int (*access)(const uint8_t *, int);
    } cases[] = {
        {"h264", VIDEO_CODEC_H264, h264_unit_access},
        {"h265", VIDEO_CODEC_H265, h265_unit_access},
        {"mpeg4", VIDEO_CODEC_MP4, mpeg4_unit_access},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CVideoEncoder enc;
        enc.setClock(test_clock);
        video_encoder_params p = make_params(c.codec, 64, 48, AV_PIX_FMT_BGRA, 64, 48, 5);
        ASSERT_EQ(enc.init(&p), 1);
        Collector out;
        enc.addCallback(Collector::cb, &out);
        std::vector<int> requested_before = {3, 3, 6};  // two sessions at once, then one more
        size_t next_request = 0;
        for (int i = 0; i < 16; i++) {
            while (next_request < requested_before.size() && requested_before[next_request] == i) {
                enc.requestKeyFrame();
                next_request++;
            }
            g_test_now_ms = int64_t(i) * VIDEO_KEY_GRANT_MS;
            Bytes pic = bgra_picture(64, 48, i);
            ASSERT_EQ(enc.encodeData(pic.data()), 1);
        }
        ASSERT_EQ(out.units.size(), 16u);
        std::vector<int> keys;
        for (size_t i = 0; i < out.units.size(); i++) {
            if (c.access(out.units[i].data(), static_cast<int>(out.units[i].size())) == VIDEO_UNIT_START) {
                keys.push_back(static_cast<int>(i));
            }
        }
        // 0 opens the stream, 3 and 6 were asked for, 11 is five after 6.
        EXPECT_EQ(keys, (std::vector<int>{0, 3, 6, 11}));
    }
}

// Grants go by the clock: the first request is granted at once, requests
// inside the second after a grant wait for the next one (the first picture
// once the second is over, or a key frame the interval makes earlier), and a
// key frame that serves no request starts no second.
TEST(VideoEncoder, KeyFrameGrantAtMostOneASecond)
{
    struct Step {
        int64_t now_ms;
        bool request;  // asked just before this picture
        bool due;      // the interval makes this picture a key frame
        bool key;      // expected
    };
    const struct {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"first request at once", {{0, false, true, true}, {40, true, false, true}, {80, false, false, false}}},
        {"inside the second waits for the next grant",
         {{0, true, false, true},
          {50, true, false, false},
          {500, true, false, false},
          {999, false, false, false},
          {1000, false, false, true},
          {1040, false, false, false}}},
        {"an interval key frame serves a waiting request and starts the second",
         {{0, true, false, true},
          {300, true, false, false},
          {600, false, true, true},
          {700, true, false, false},
          {1599, false, false, false},
          {1600, false, false, true}}},
        {"an interval key frame that serves nothing starts no second",
         {{0, true, false, true}, {1200, false, true, true}, {1240, true, false, true}}},
        {"a request after its grant is its own",
         {{0, true, false, true}, {40, false, false, false}, {2000, true, false, true}, {2040, false, false, false}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CKeyFrameGrant grant;
        for (const Step &s : c.steps) {
            if (s.request) {
                grant.request();
            }
            EXPECT_EQ(grant.keyFrame(s.due, s.now_ms), s.key) << "at " << s.now_ms << " ms";
        }
    }
}

// The same through the encoder: a session looping pause and play (a request
// before every picture) gets one key frame a second, and the interval counts
// from the last one.
TEST(VideoEncoder, KeyFrameRequestsInsideASecondWait)
{
    CVideoEncoder enc;
    enc.setClock(test_clock);
    // 25 pictures a second on a clock that moves 100 ms a picture: the
    // interval of 25 pictures is 2.5 s of it.
    video_encoder_params p = make_params(VIDEO_CODEC_H264, 64, 48, AV_PIX_FMT_BGRA, 64, 48, 25);
    ASSERT_EQ(enc.init(&p), 1);
    Collector out;
    enc.addCallback(Collector::cb, &out);
    const int pictures = 50;
    for (int i = 0; i < pictures; i++) {
        if (i >= 3 && i <= 23) {
            enc.requestKeyFrame();
        }
        g_test_now_ms = int64_t(i) * 100;
        Bytes pic = bgra_picture(64, 48, i);
        ASSERT_EQ(enc.encodeData(pic.data()), 1);
    }
    ASSERT_EQ(out.units.size(), size_t(pictures));
    std::vector<int> keys;
    for (size_t i = 0; i < out.units.size(); i++) {
        if (h264_unit_access(out.units[i].data(), static_cast<int>(out.units[i].size())) == VIDEO_UNIT_START) {
            keys.push_back(static_cast<int>(i));
        }
    }
    // 0 opens the stream; requests from 3 to 23 are granted at 3, 13 and 23;
    // the interval then counts 25 from 23.
    EXPECT_EQ(keys, (std::vector<int>{0, 3, 13, 23, 48}));
}

// An init that failed keeps nothing a later init would lose (the leak
// checker of the unit tests sees a lost context).
TEST(VideoEncoder, InitAgainAfterAFailedOpen)
{
    CVideoEncoder enc;
    // Too large for the codec to open, after the context was made.
    video_encoder_params huge = make_params(VIDEO_CODEC_H264, 64, 48, AV_PIX_FMT_YUV420P, 20000, 20000, 10);
    EXPECT_EQ(enc.init(&huge), 0);
    video_encoder_params p = make_params(VIDEO_CODEC_H264, 64, 48, AV_PIX_FMT_YUV420P, 64, 48, 10);
    ASSERT_EQ(enc.init(&p), 1);
    EXPECT_EQ(enc.context()->width, 64);
    Collector out;
    enc.addCallback(Collector::cb, &out);
    Bytes pic(64 * 48 * 3 / 2, 100);
    EXPECT_EQ(enc.encodeData(pic.data()), 1);
    EXPECT_EQ(out.units.size(), 1u);
    // Open already: a second init changes nothing.
    EXPECT_EQ(enc.init(&p), 0);
    EXPECT_EQ(enc.encodeData(pic.data()), 1);
}

// A list that cannot grow: adding to it fails the way a full heap does.
struct FullList : std::vector<std::pair<encoded_video_cb, void *>> {
    void push_back(const value_type &) { throw std::bad_alloc(); }
};

TEST(VideoEncoder, CallbackListOutOfMemoryRegistersNothing)
{
    FullList list;
    Collector a;
    EXPECT_NO_THROW(callback_list_add(list, &Collector::cb, &a, "test"));
    EXPECT_TRUE(list.empty());
    std::vector<std::pair<encoded_video_cb, void *>> plain;
    callback_list_add(plain, &Collector::cb, &a, "test");
    callback_list_add(plain, &Collector::cb, &a, "test");
    EXPECT_EQ(plain.size(), 1u);
}

TEST(VideoEncoder, NotOpenedEncoder)
{
    CVideoEncoder never;
    Bytes pic(64, 0);
    EXPECT_EQ(never.encodeData(pic.data()), 0);
    EXPECT_EQ(never.encode(nullptr), 0);
    char buf[16] = "as it was";
    never.getAuxSDPLine(buf, sizeof(buf), 96);
    EXPECT_STREQ(buf, "as it was");

    CVideoEncoder bad;
    video_encoder_params p = make_params(7, 64, 48, AV_PIX_FMT_YUV420P, 64, 48, 10);
    EXPECT_EQ(bad.init(&p), 0);
}

TEST(VideoEncoder, SdpLineMatchesFfmpeg)
{
    TempDir dir;
    struct Case {
        int codec;
        const char *format;
        std::vector<const char *> keys;
    } cases[] = {
        {VIDEO_CODEC_H264, "h264", {"sprop-parameter-sets", "profile-level-id", "packetization-mode"}},
        {VIDEO_CODEC_H265, "hevc", {"sprop-vps", "sprop-sps", "sprop-pps"}},
    };
    for (const auto &c : cases) {
        Collector out;
        char line[2048] = "";
        {
            CVideoEncoder enc;
            video_encoder_params p = make_params(c.codec, 160, 120, AV_PIX_FMT_YUV420P, 160, 120, 10);
            ASSERT_EQ(enc.init(&p), 1);
            enc.addCallback(Collector::cb, &out);
            Bytes pic(160 * 120 * 3 / 2, 77);
            ASSERT_EQ(enc.encodeData(pic.data()), 1);
            enc.getAuxSDPLine(line, sizeof(line), 96);
        }
        std::string file = dir.file(std::string("sdp.") + c.format);
        media_test::write_file(file, out.joined());
        auto ours = media_test::fmtp_params(line);
        auto theirs = media_test::fmtp_params(media_test::ffmpeg_sdp_fmtp(dir, file, std::string("-f ") + c.format));
        ASSERT_FALSE(theirs.empty()) << c.format;
        for (const char *key : c.keys) {
            EXPECT_FALSE(ours[key].empty()) << key;
            EXPECT_EQ(ours[key], theirs[key]) << key;
        }
    }

    for (int codec : {VIDEO_CODEC_JPEG, VIDEO_CODEC_MP4}) {
        CVideoEncoder enc;
        video_encoder_params p = make_params(codec, 64, 48, AV_PIX_FMT_YUV420P, 64, 48, 10);
        ASSERT_EQ(enc.init(&p), 1);
        char buf[64] = "as it was";
        enc.getAuxSDPLine(buf, sizeof(buf), 96);
        // Neither has global headers: MPEG-4 repeats its configuration in
        // every key picture.
        EXPECT_STREQ(buf, "as it was");
    }
}

}  // namespace
