// The size reader and the fmtp builders over streams made by the ffmpeg
// tools at test time, compared with what ffprobe and FFmpeg's RTP muxer say.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_codec.h"
#include "media_test_support.h"
#include "media_util.h"
#include "video_size.h"

namespace {

using Bytes = std::vector<uint8_t>;
using media_test::TempDir;

// The codec field is the VIDEO_CODEC_ value handed to avc_parse_video_size, and file names the
// output that make reads back.
struct StreamCase {
    const char *name;
    int codec;
    const char *file;
    std::string make;  // shell command run in the temp folder
    bool readable;     // false: the reader is known not to read this header
};

// Google Test calls this when it prints a parameter, so failures show the case name instead of a
// byte dump of the struct.
void PrintTo(const StreamCase &c, std::ostream *os)
{
    *os << c.name;
}

// This is the lavfi testsrc2 generator; src appends the size, rate and frame count.
const char *kSource = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=";

// The result ends with a space so that encoder options can follow. For example, src("320x240", 1)
// gives "...size=320x240:rate=10 -frames:v 1 ".
std::string src(const char *size, int frames)
{
    return std::string(kSource) + size + ":rate=10 -frames:v " + std::to_string(frames) + " ";
}

// Each test gets its own TempDir, so files of the same name in different tests don't meet.
class RealStreams : public ::testing::Test {
protected:
    TempDir dir;

    // A failing command is recorded with EXPECT and the file is still read. The bytes may then be
    // empty, which callers check.
    Bytes make(const StreamCase &c)
    {
        std::string cmd = "cd '" + dir.path() + "' && " + c.make;
        EXPECT_EQ(media_test::run(cmd), 0) << c.name << ": " << cmd;
        return media_test::read_file(dir.file(c.file));
    }
};

// Sizes such as 1366x766 and 322x242 are not multiples of 16, so the coded picture is larger and
// the header must carry cropping for the reader to get the shown size.
std::vector<StreamCase> size_cases()
{
    const std::string x264 = "-c:v libx264 -preset ultrafast -x264-params log=-1 ";
    // Unlike the x264 string, this has no trailing space, so a case can append ":..." to extend
    // -x265-params or " -pix_fmt ..." to add an option.
    const std::string x265 = "-c:v libx265 -preset ultrafast -x265-params log-level=-1";
    return {
        {"h264 main, right and bottom crop", VIDEO_CODEC_H264, "a.h264",
         src("1366x766", 2) + x264 + "-profile:v main -f h264 a.h264", true},
        {"h264 high with scaling matrices (x264 sends them in the PPS)", VIDEO_CODEC_H264, "b.h264",
         src("640x360", 2) + "-c:v libx264 -profile:v high -x264-params log=-1:cqm=jvt -f h264 b.h264",
         true},
        {"h264 high 4:4:4 with crop", VIDEO_CODEC_H264, "c.h264",
         src("322x242", 2) + x264 + "-pix_fmt yuv444p -f h264 c.h264", true},
        {"h264 interlaced", VIDEO_CODEC_H264, "d.h264",
         src("720x576", 2) + "-c:v libx264 -preset ultrafast -flags +ildct -x264-params log=-1:interlaced=1 -f h264 d.h264",
         true},
        {"h264 4:2:2 10 bit", VIDEO_CODEC_H264, "e.h264",
         src("350x202", 2) + x264 + "-pix_fmt yuv422p10le -f h264 e.h264", true},
        {"h265 with sub-layers and conformance window", VIDEO_CODEC_H265, "a.hevc",
         src("1366x766", 4) + x265 + ":temporal-layers=1:bframes=3 -f hevc a.hevc", true},
        {"h265 4:4:4", VIDEO_CODEC_H265, "b.hevc",
         src("322x242", 2) + x265 + " -pix_fmt yuv444p -f hevc b.hevc", true},
        {"jpeg baseline", VIDEO_CODEC_JPEG, "a.jpg",
         src("333x221", 1) + "-c:v mjpeg -pix_fmt yuvj420p -f mjpeg a.jpg", true},
        {"jpeg progressive", VIDEO_CODEC_JPEG, "b.jpg",
         src("333x221", 1) + "-c:v mjpeg -pix_fmt yuvj420p -f mjpeg base.jpg && jpegtran -progressive base.jpg > b.jpg",
         true},
        {"mpeg4 simple", VIDEO_CODEC_MP4, "a.m4v",
         src("354x290", 2) + "-c:v mpeg4 -f m4v a.m4v", true},
        {"mpeg4 with B-frames, quarter pel and wide aspect", VIDEO_CODEC_MP4, "b.m4v",
         src("720x480", 4) + "-c:v mpeg4 -bf 2 -flags +qpel -aspect 16:9 -f m4v b.m4v", true},
    };
}

// The suite inherits the fixture's TempDir and make and takes one StreamCase per instance.
class SizeReader : public RealStreams, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(SizeReader, MatchesFfprobe)
{
    const StreamCase &c = GetParam();
    Bytes data = make(c);
    ASSERT_FALSE(data.empty()) << c.name;
    auto probe = media_test::ffprobe(dir.file(c.file), false);
    ASSERT_TRUE(probe.contains("streams")) << c.name;
    int want_w = probe["streams"][0]["width"].get<int>();
    int want_h = probe["streams"][0]["height"].get<int>();

    // The headers lead the stream; relays hand over the first frame.
    int len = static_cast<int>(std::min<size_t>(data.size(), 64 * 1024));
    int w = 0;
    int h = 0;
    int ret = avc_parse_video_size(c.codec, data.data(), len, &w, &h);
    if (c.readable) {
        EXPECT_EQ(ret, 0) << c.name;
        EXPECT_EQ(w, want_w) << c.name;
        EXPECT_EQ(h, want_h) << c.name;
    } else {
        EXPECT_EQ(ret, -1) << c.name;
        EXPECT_EQ(w, 0) << c.name;
        EXPECT_GT(want_w, 0) << c.name;
    }
}

// Google Test accepts only letters, digits and underscores in test names, so a.h264 becomes
// a_h264. The file names are distinct, and this keeps the names distinct too.
INSTANTIATE_TEST_SUITE_P(Streams, SizeReader, ::testing::ValuesIn(size_cases()), [](const auto &info) {
    std::string name = info.param.file;
    for (char &ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return name;
});

// First NAL unit of each wanted type, header byte first.
Bytes first_unit(const Bytes &stream, bool h265, int type)
{
    for (const auto &u : media_test::split_nal_units(stream)) {
        if (u.empty()) {
            continue;
        }
        // H.265 keeps the six bits after the forbidden bit, and H.264 keeps the low five.
        int t = h265 ? (u[0] >> 1) & 0x3F : u[0] & 0x1F;
        if (t == type) {
            return u;
        }
    }
    // An empty result means the type never appears, and every caller asserts on that.
    return {};
}

// For each profile, three fmtp parameters built from the stream's first SPS and PPS must equal
// those that FFmpeg's RTP muxer writes for the same file.
TEST_F(RealStreams, H264FmtpMatchesFfmpegSdp)
{
    struct Case {
        const char *name;
        const char *file;
        std::string make;
    } h264_cases[] = {
        {"main", "m.h264", src("320x240", 1) + "-c:v libx264 -profile:v main -preset ultrafast -x264-params log=-1 -f h264 m.h264"},
        {"high", "h.h264", src("640x360", 1) + "-c:v libx264 -profile:v high -preset ultrafast -x264-params log=-1 -f h264 h.h264"},
        {"baseline", "b.h264", src("176x144", 1) + "-c:v libx264 -profile:v baseline -preset ultrafast -x264-params log=-1 -f h264 b.h264"},
    };
    for (const auto &c : h264_cases) {
        // The codec and readable fields are not used by make, so 0 and true only fill the struct.
        Bytes data = make({c.name, 0, c.file, c.make, true});
        Bytes sps = first_unit(data, false, 7);
        Bytes pps = first_unit(data, false, 8);
        ASSERT_FALSE(sps.empty() || pps.empty()) << c.name;
        // Starting empty means that if the builder leaves the line unwritten, fmtp_params parses
        // an empty string.
        char line[1024] = "";
        build_h264_fmtp(line, sizeof(line), 96, sps.data(), static_cast<int>(sps.size()), pps.data(),
                        static_cast<int>(pps.size()));
        auto ours = media_test::fmtp_params(line);
        auto theirs = media_test::fmtp_params(media_test::ffmpeg_sdp_fmtp(dir, dir.file(c.file)));
        ASSERT_FALSE(theirs.empty()) << c.name;
        EXPECT_EQ(ours["sprop-parameter-sets"], theirs["sprop-parameter-sets"]) << c.name;
        EXPECT_EQ(ours["profile-level-id"], theirs["profile-level-id"]) << c.name;
        EXPECT_EQ(ours["packetization-mode"], theirs["packetization-mode"]) << c.name;
    }
}

TEST_F(RealStreams, H265FmtpMatchesFfmpegSdp)
{
    Bytes hevc = make({"h265", 0, "a.hevc",
                       src("640x360", 1) + "-c:v libx265 -preset ultrafast -x265-params log-level=-1 -f hevc a.hevc",
                       true});
    // Types 32, 33 and 34 are the VPS, SPS and PPS, which the builder takes in the order SPS, PPS,
    // VPS.
    Bytes vps = first_unit(hevc, true, 32);
    Bytes sps = first_unit(hevc, true, 33);
    Bytes pps = first_unit(hevc, true, 34);
    ASSERT_FALSE(vps.empty() || sps.empty() || pps.empty());
    char line[2048] = "";
    build_h265_fmtp(line, sizeof(line), 96, sps.data(), static_cast<int>(sps.size()), pps.data(),
                    static_cast<int>(pps.size()), vps.data(), static_cast<int>(vps.size()));
    auto ours = media_test::fmtp_params(line);
    auto theirs = media_test::fmtp_params(media_test::ffmpeg_sdp_fmtp(dir, dir.file("a.hevc")));
    ASSERT_FALSE(theirs.empty());
    for (const char *key : {"sprop-vps", "sprop-sps", "sprop-pps"}) {
        EXPECT_EQ(ours[key], theirs[key]) << key;
    }
    // Profile and level as ffprobe reads them from the same stream.
    auto probe = media_test::ffprobe(dir.file("a.hevc"), false);
    EXPECT_EQ(ours["profile-id"], "1");  // Main
    // The level is compared as a number, so it is checked against ffprobe's integer level and not
    // against a string.
    EXPECT_EQ(std::stoi(ours["level-id"]), probe["streams"][0]["level"].get<int>());
}

// The config comes from the rate and channel count alone, not from the encoded file, so the check
// tests make_aac_config against FFmpeg as well.
TEST_F(RealStreams, AacFmtpMatchesFfmpegSdp)
{
    const struct {
        int rate;
        int channels;
    } aac_cases[] = {{44100, 2}, {48000, 1}, {16000, 1}, {8000, 2}};
    for (const auto &ac : aac_cases) {
        {
            const int rate = ac.rate;
            const int channels = ac.channels;
            std::string make_aac = std::string("ffmpeg -v error -nostdin -y -f lavfi -i sine=sample_rate=") +
                                   std::to_string(rate) + " -t 0.2 -ac " + std::to_string(channels) +
                                   " -c:a aac a.m4a";
            // The returned bytes are unused. The file serves only as input to ffmpeg_sdp_fmtp.
            make({"aac", 0, "a.m4a", make_aac, true});
            uint8_t config[2];
            ASSERT_EQ(make_aac_config(rate, channels, config, 2), 2);
            char aac_line[256];
            build_aac_fmtp(aac_line, sizeof(aac_line), 97, config, 2);
            auto a = media_test::fmtp_params(aac_line);
            auto b = media_test::fmtp_params(media_test::ffmpeg_sdp_fmtp(dir, dir.file("a.m4a")));
            ASSERT_FALSE(b.empty()) << rate;
            // FFmpeg's encoder adds the optional SBR sync extension after
            // the two bytes both write.
            EXPECT_EQ(a["config"], b["config"].substr(0, 4)) << rate << " Hz, " << channels << " channels";
            // The remaining keys depend only on the packetization mode, so they must match
            // exactly.
            for (const char *key : {"mode", "sizelength", "indexlength", "indexdeltalength", "profile-level-id"}) {
                EXPECT_EQ(a[key], b[key]) << key << " at " << rate << " Hz, " << channels << " channels";
            }
        }
    }
}

}  // namespace
