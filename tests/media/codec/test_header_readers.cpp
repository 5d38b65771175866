// SPS readers, the video size reader and the bit reader over hand-made
// headers: the field combinations real encoders rarely write.
#include <gtest/gtest.h>

#include <vector>

#include "bit_reader.h"
#include "h264_parser.h"
#include "h265_parser.h"
#include "media_codec.h"
#include "media_test_support.h"
#include "video_size.h"

namespace {

using Bytes = std::vector<uint8_t>;
using media_test::BitWriter;

// The first four bits of A5 are 1010 and the next twelve are 0101 1000 0000, so the reads give A
// and 580 and leave the reader exactly at the end.
TEST(BitReader, ReadsPastEndAsZeroAndExpGolomb)
{
    const uint8_t data[] = {0xA5, 0x80};
    bit_reader br;
    bit_reader_init(&br, data, 2);
    EXPECT_EQ(bit_read(&br, 4), 0xAu);
    EXPECT_EQ(bit_read(&br, 12), 0x580u);
    EXPECT_TRUE(bit_at_end(&br));
    // Reads past the end yield zero bits instead of failing, so a 32-bit read here returns 0.
    EXPECT_EQ(bit_read(&br, 32), 0u);

    // Values are written and read back in the same order; 70000 needs sixteen leading zeros, so
    // the prefix spans more than two bytes.
    BitWriter w;
    w.ue(0);
    w.ue(7);
    w.se(-3);
    w.se(4);
    w.ue(70000);
    w.bits(1, 1);
    bit_reader_init(&br, w.bytes().data(), static_cast<int>(w.bytes().size()));
    EXPECT_EQ(bit_read_ue(&br), 0u);
    EXPECT_EQ(bit_read_ue(&br), 7u);
    EXPECT_EQ(bit_read_se(&br), -3);
    EXPECT_EQ(bit_read_se(&br), 4);
    EXPECT_EQ(bit_read_ue(&br), 70000u);

    // 40 zero bits: the count stops at 32 and the value saturates.
    const uint8_t zeros[5] = {0, 0, 0, 0, 0};
    bit_reader_init(&br, zeros, 5);
    EXPECT_EQ(bit_read_ue(&br), 0xFFFFFFFFu);
}

// Describes one SPS for make_h264_sps; the defaults are profile 77 and 120 by 68 macroblocks with
// frame-only coding, a coded size of 1920 by 1088 before any crop.
struct H264Sps {
    int profile = 77;
    int level = 40;
    int chroma = 1;
    bool scaling = false;
    int poc_type = 0;
    // The declared count is written as the cycle length and the written count is how many offsets
    // actually follow, so a case can declare more than the reader will take.
    int cycle_written = 0;  // se entries actually written for POC type 1
    int cycle_declared = 0;
    int width_mbs = 120;
    // Map units: macroblock rows when frame_mbs_only is set, pairs of rows otherwise.
    int height_units = 68;
    bool frame_mbs_only = true;
    // Offsets are in crop units, scaled by the chroma format (2 pixels for 4:2:0, 1 for 4:4:4) and
    // vertically doubled again for field coding.
    int crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
};

// SPS NAL unit with its header, escaped as in a stream.
Bytes make_h264_sps(const H264Sps &s)
{
    BitWriter w;
    // Profile, eight zero constraint bits, level, then seq_parameter_set_id 0.
    w.bits(s.profile, 8);
    w.bits(0, 8);
    w.bits(s.level, 8);
    w.ue(0);
    // Profiles from 100 up carry chroma format, bit depths and the scaling-matrix flag; for chroma
    // 3 the separate-colour-plane flag is written as 0.
    if (s.profile >= 100) {
        w.ue(s.chroma);
        if (s.chroma == 3) {
            w.bit(0);
        }
        w.ue(0);
        w.ue(0);
        w.bit(0);
        w.bit(s.scaling);
        if (s.scaling) {
            // 4:4:4 has twelve lists and the rest eight; the first six are 4x4 with 16 entries,
            // the others 8x8 with 64.
            int lists = s.chroma == 3 ? 12 : 8;
            for (int k = 0; k < lists; k++) {
                w.bit(1);
                int size = k < 6 ? 16 : 64;
                for (int e = 0; e < size; e++) {
                    // Deltas of -1 and 3 from a start of 8 give 7, 10, 9, 12 and so on, never 0,
                    // so no list ends early and the reader has to step over every entry.
                    w.se(e % 2 ? 3 : -1);
                }
            }
        }
    }
    // log2_max_frame_num_minus4 of 0, then the POC type; type 0 carries its lsb length, type 1 a
    // flag, two offsets and the cycle.
    w.ue(0);
    w.ue(s.poc_type);
    if (s.poc_type == 0) {
        w.ue(2);
    } else if (s.poc_type == 1) {
        w.bit(0);
        w.se(0);
        w.se(0);
        w.ue(s.cycle_declared);
        for (int k = 0; k < s.cycle_written; k++) {
            w.se(1);
        }
    }
    // One reference frame and no gaps, then the size less one in each direction.
    w.ue(1);
    w.bit(0);
    w.ue(s.width_mbs - 1);
    w.ue(s.height_units - 1);
    // When fields are allowed, mb_adaptive_frame_field_flag follows and each height unit stands
    // for two macroblock rows.
    w.bit(s.frame_mbs_only);
    if (!s.frame_mbs_only) {
        w.bit(0);
    }
    // direct_8x8_inference is set; the cropping flag is 1 only when some offset is nonzero, and
    // then all four follow.
    w.bit(1);
    bool crop = s.crop[0] || s.crop[1] || s.crop[2] || s.crop[3];
    w.bit(crop);
    if (crop) {
        for (int c : s.crop) {
            w.ue(c);
        }
    }
    // No VUI, then the RBSP trailing bits; the header byte is added after escaping, which covers
    // only the payload.
    w.bit(0);
    w.trailing();
    Bytes nal = {0x67};
    Bytes body = w.escaped();
    nal.insert(nal.end(), body.begin(), body.end());
    return nal;
}

// Strips the header byte before parsing and copies width and height out whatever the parser
// returns, so failing cases show what it left behind.
int h264_size(const Bytes &nal, int *w, int *h)
{
    h264_parser p;
    h264_parser_init(&p);
    h264_nal_info info = {3, 7, static_cast<int>(nal.size()) - 1, nal.data() + 1};
    int flag = 0;
    int ret = h264_parser_parse(&p, &info, &flag);
    *w = p.width;
    *h = p.height;
    return ret;
}

TEST(H264Sps, Table)
{
    struct Case {
        const char *name;
        H264Sps sps;
        int width, height;
    };
    std::vector<Case> cases;
    {
        H264Sps s;
        // A bottom crop of 4 units of two rows takes 1088 to 1080.
        s.crop[3] = 4;
        cases.push_back({"main 1080p with bottom crop", s, 1920, 1080});
    }
    {
        H264Sps s;
        s.profile = 100;
        s.scaling = true;
        s.crop[3] = 4;
        cases.push_back({"high with scaling matrix", s, 1920, 1080});
    }
    {
        H264Sps s;
        s.poc_type = 1;
        s.cycle_declared = 300;
        // The reader takes at most 256 cycle offsets, so it stays aligned on the 256 actually
        // written and reaches 40 by 30 macroblocks, 640 by 480.
        s.cycle_written = 256;
        s.width_mbs = 40;
        s.height_units = 30;
        cases.push_back({"poc cycle of 300 reads 256", s, 640, 480});
    }
    {
        H264Sps s;
        s.profile = 244;
        s.chroma = 3;
        s.scaling = true;
        s.width_mbs = 20;
        s.height_units = 15;
        // In 4:4:4 the crop unit is one pixel, so a right crop of 2 takes 320 to 318.
        s.crop[1] = 2;
        cases.push_back({"4:4:4 crops in whole pixels", s, 318, 240});
    }
    {
        H264Sps s;
        // Field coding doubles the units: 18 pairs of rows are 576 lines, and a bottom crop of 2
        // counts 2 times 2 rows, giving 568; width is 45 times 16, 720.
        s.frame_mbs_only = false;
        s.width_mbs = 45;
        s.height_units = 18;
        s.crop[3] = 2;
        cases.push_back({"field coded", s, 720, 568});
    }
    {
        H264Sps s;
        s.width_mbs = 1;
        s.height_units = 1;
        cases.push_back({"escape bytes in the payload", s, 16, 16});
    }
    for (const auto &c : cases) {
        Bytes nal = make_h264_sps(c.sps);
        int w = -1;
        int h = -1;
        ASSERT_EQ(h264_size(nal, &w, &h), 0) << c.name;
        EXPECT_EQ(w, c.width) << c.name;
        EXPECT_EQ(h, c.height) << c.name;
    }
}

TEST(H264Sps, EscapedPayloadReadsLikeUnescaped)
{
    // Profile and constraint bytes of zero before level 1 travel as
    // 00 00 03 01: read without unescaping, 03 would be the level and every
    // later field would shift by a byte.
    H264Sps s;
    s.profile = 0;
    s.level = 1;
    s.width_mbs = 22;
    s.height_units = 18;
    Bytes nal = make_h264_sps(s);
    // Byte 0 is the header, bytes 1 and 2 the zero profile and constraint bytes, so the inserted
    // 03 lands at index 3.
    ASSERT_EQ(nal[3], 3);
    int w = 0;
    int h = 0;
    ASSERT_EQ(h264_size(nal, &w, &h), 0);
    // 22 by 18 macroblocks give 352 by 288.
    EXPECT_EQ(w, 352);
    EXPECT_EQ(h, 288);
}

TEST(H264Sps, RefusesNonsense)
{
    int w = 0;
    int h = 0;
    // A lone header byte with no payload fails with -1.
    EXPECT_EQ(h264_size(Bytes{0x67}, &w, &h), -1);
    H264Sps s;
    s.width_mbs = 2;
    // Two macroblocks are 32 pixels wide, while a left crop of 20 units in 4:2:0 removes 40.
    s.crop[0] = 20;  // crops more than the picture
    EXPECT_EQ(h264_size(make_h264_sps(s), &w, &h), -1);
    h264_parser p;
    h264_parser_init(&p);
    // A type-8 unit is refused and leaves the width at 0, so sizes come only from SPS units.
    const uint8_t pps[] = {0xCE, 0x38, 0x80};
    h264_nal_info info = {3, 8, 3, pps};
    int flag = 0;
    EXPECT_EQ(h264_parser_parse(&p, &info, &flag), -1);
    EXPECT_EQ(p.width, 0);
}

// Defaults give 1920 by 1088 luma samples with no conformance window.
struct H265Sps {
    int max_sub_layers_minus1 = 0;
    uint32_t compat = 0x60000000;
    int width = 1920;
    int height = 1088;
    bool conf = false;
    int conf_win[4] = {0, 0, 0, 0};
};

// SPS bytes after the two-byte NAL header, escaped.
Bytes make_h265_sps(const H265Sps &s)
{
    BitWriter w;
    // VPS id 0, the sub-layer count, temporal nesting set, then profile space and tier 0,
    // general_profile_idc 1 and 32 compatibility flags.
    w.bits(0, 4);
    w.bits(s.max_sub_layers_minus1, 3);
    w.bit(1);
    w.bits(0, 3);
    w.bits(1, 5);
    w.bits(s.compat, 32);
    // Four plus 44 bits fill the 48 constraint bits; 123 is general_level_idc, checked after
    // parsing.
    w.bits(0xB, 4);
    w.bits(0, 44);
    w.bits(123, 8);
    // Capping at 7 keeps the writer within the eight flag pairs even for a count the parser
    // refuses.
    int subs = s.max_sub_layers_minus1 > 7 ? 7 : s.max_sub_layers_minus1;
    for (int k = 0; k < subs; k++) {
        // Both profile and level are present for each sub-layer, so each adds 88 profile bits and
        // 8 level bits after the flags.
        w.bit(1);
        w.bit(1);
    }
    if (subs > 0) {
        // With at least one sub-layer, 2-bit padding fills the flags out to eight pairs.
        for (int k = subs; k < 8; k++) {
            w.bits(0, 2);
        }
    }
    for (int k = 0; k < subs; k++) {
        w.bits(0x5A5A5A, 24);
        w.bits(0x3C3C3C3C3CULL, 40);
        w.bits(0xFFFFFF, 24);
        w.bits(0x99, 8);
    }
    // SPS id 0 and chroma_format_idc 1 (4:2:0) come before the luma size, which is written
    // directly, not in macroblocks.
    w.ue(0);
    w.ue(1);
    w.ue(s.width);
    w.ue(s.height);
    w.bit(s.conf);
    if (s.conf) {
        for (int c : s.conf_win) {
            w.ue(c);
        }
    }
    // Two bit-depth fields end the body before the trailing bits.
    w.ue(0);
    w.ue(0);
    w.trailing();
    return w.escaped();
}

TEST(H265Sps, SubLayersAndEscapes)
{
    // Each sub-layer shifts the size fields by 98 bits, and the width changes by 8 per step, so a
    // misaligned skip would not reproduce it.
    for (int subs = 0; subs <= 6; subs++) {
        H265Sps s;
        s.max_sub_layers_minus1 = subs;
        s.width = 1280 + subs * 8;
        s.height = 720;
        Bytes sps = make_h265_sps(s);
        h265_parser p;
        h265_parser_init(&p);
        ASSERT_EQ(h265_parser_parse(&p, sps.data(), static_cast<int>(sps.size())), 0) << subs;
        EXPECT_EQ(p.pic_width_in_luma_samples, 1280 + subs * 8);
        EXPECT_EQ(p.pic_height_in_luma_samples, 720);
        EXPECT_EQ(p.general_profile_idc, 1);
        EXPECT_EQ(p.general_level_idc, 123);
        EXPECT_EQ(p.sps_max_sub_layers_minus1, subs);
    }

    // Zero compatibility flags put 00 00 03 inside the profile bytes.
    H265Sps zero;
    zero.compat = 0;
    Bytes escaped = make_h265_sps(zero);
    // Nonzero compatibility bytes need no escape, so the larger size proves the first body holds
    // an inserted byte.
    H265Sps plain;
    plain.compat = 0x60606060;
    Bytes unescaped = make_h265_sps(plain);
    ASSERT_GT(escaped.size(), unescaped.size());
    h265_parser a;
    h265_parser b;
    h265_parser_init(&a);
    h265_parser_init(&b);
    ASSERT_EQ(h265_parser_parse(&a, escaped.data(), static_cast<int>(escaped.size())), 0);
    ASSERT_EQ(h265_parser_parse(&b, unescaped.data(), static_cast<int>(unescaped.size())), 0);
    EXPECT_EQ(a.pic_width_in_luma_samples, b.pic_width_in_luma_samples);
    EXPECT_EQ(a.pic_height_in_luma_samples, b.pic_height_in_luma_samples);
    EXPECT_EQ(a.general_level_idc, b.general_level_idc);
}

TEST(H265Sps, Refusals)
{
    H265Sps s;
    // One less than eight sub-layers is above the six the parser accepts, so parsing fails.
    s.max_sub_layers_minus1 = 7;
    Bytes sps = make_h265_sps(s);
    h265_parser p;
    h265_parser_init(&p);
    EXPECT_EQ(h265_parser_parse(&p, sps.data(), static_cast<int>(sps.size())), -1);

    Bytes big = make_h265_sps(H265Sps());
    // A 513-byte input is refused whatever it holds, as is a null pointer with a nonzero length.
    big.resize(513, 0x55);
    EXPECT_EQ(h265_parser_parse(&p, big.data(), 513), -1);
    EXPECT_EQ(h265_parser_parse(&p, nullptr, 10), -1);
}

TEST(H265NalToRbsp, Table)
{
    // An escape 00 00 03 loses the 03, including twice in a row; 00 00 01 or 00 00 02 ends the
    // unit; three zeros followed by data and two trailing zeros pass through unchanged.
    struct Case {
        Bytes in;
        Bytes out;
    } cases[] = {
        {{0, 0, 3, 1}, {0, 0, 1}},
        {{0xAA, 0, 0, 1, 0xBB}, {0xAA}},
        {{0xAA, 0, 0, 2, 0xBB}, {0xAA}},
        {{1, 0, 0, 0, 5}, {1, 0, 0, 0, 5}},
        {{7, 0, 0}, {7, 0, 0}},
        {{0, 0, 3, 0, 0, 3, 4}, {0, 0, 0, 0, 4}},
    };
    for (const auto &c : cases) {
        // Unescaping never lengthens the data, so an output as long as the input is enough; n is
        // the length written.
        Bytes out(c.in.size());
        int n = h265_nal_to_rbsp(c.in.data(), static_cast<int>(c.in.size()), out.data());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.out);
    }
}

TEST(VideoSize, H265AppliesConformanceWindow)
{
    H265Sps s;
    s.conf = true;
    s.conf_win[3] = 4;  // 1088 coded, 1080 shown (units of two rows in 4:2:0)
    Bytes body = make_h265_sps(s);
    // The SPS body follows a first unit and a second start code with its two-byte header, so the
    // reader has to look past the first unit.
    Bytes stream = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0, 0, 0, 1, 0x42, 0x01};
    stream.insert(stream.end(), body.begin(), body.end());
    int w = 0;
    int h = 0;
    // A bottom window of 4 units of two rows takes 1088 to 1080.
    ASSERT_EQ(avc_parse_video_size(VIDEO_CODEC_H265, stream.data(), static_cast<int>(stream.size()), &w, &h), 0);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
}

TEST(VideoSize, H264NeedsAnSps)
{
    H264Sps s;
    s.width_mbs = 20;
    s.height_units = 15;
    Bytes sps = make_h264_sps(s);
    Bytes stream = {0, 0, 0, 1};
    stream.insert(stream.end(), sps.begin(), sps.end());
    // Units after the SPS leave the size taken from it.
    const Bytes rest = {0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
    stream.insert(stream.end(), rest.begin(), rest.end());
    int w = 0;
    int h = 0;
    ASSERT_EQ(avc_parse_video_size(VIDEO_CODEC_H264, stream.data(), static_cast<int>(stream.size()), &w, &h), 0);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);

    // A bare SPS without start code is one unit.
    w = h = 0;
    ASSERT_EQ(avc_parse_video_size(VIDEO_CODEC_H264, sps.data(), static_cast<int>(sps.size()), &w, &h), 0);
    EXPECT_EQ(w, 320);

    // With no SPS the call fails and the preset 7s show the outputs were not written.
    w = h = 7;
    EXPECT_EQ(avc_parse_video_size(VIDEO_CODEC_H264, rest.data(), static_cast<int>(rest.size()), &w, &h), -1);
    EXPECT_EQ(w, 7);
    EXPECT_EQ(h, 7);
}

TEST(VideoSize, RejectsShortNullAndUnknown)
{
    // Four bytes are too short for every codec number from 0 to 5, and null data fails even with a
    // length of 100.
    const uint8_t four[] = {0, 0, 1, 0x67};
    int w = 5;
    int h = 5;
    for (int codec = 0; codec <= 5; codec++) {
        EXPECT_EQ(avc_parse_video_size(codec, four, 4, &w, &h), -1);
        EXPECT_EQ(avc_parse_video_size(codec, nullptr, 100, &w, &h), -1);
    }
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 5);
}

TEST(VideoSize, JpegSegments)
{
    // SOI, an APP0 segment skipped by its length, then the frame header.
    Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x06, 'J', 'F', 'I', 'F', 0xFF, 0xC0, 0x00, 0x11,
                  0x08, 0x01, 0xE0, 0x02, 0x80, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
    int w = 0;
    int h = 0;
    ASSERT_EQ(avc_parse_video_size(VIDEO_CODEC_JPEG, jpeg.data(), static_cast<int>(jpeg.size()), &w, &h), 0);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);

    // Progressive and extended frame headers give the size too; a DHT,
    // arithmetic-table or DAC segment in their range is skipped.
    for (uint8_t marker : {0xC1, 0xC2, 0xCA}) {
        jpeg[11] = marker;
        w = h = 0;
        EXPECT_EQ(avc_parse_video_size(VIDEO_CODEC_JPEG, jpeg.data(), static_cast<int>(jpeg.size()), &w, &h), 0);
        EXPECT_EQ(w, 640);
        EXPECT_EQ(h, 480);
    }
    // With one of these in place of the frame header, that segment is skipped, no frame header
    // remains, and the result is -1.
    for (uint8_t marker : {0xC4, 0xC8, 0xCC}) {
        jpeg[11] = marker;
        EXPECT_EQ(avc_parse_video_size(VIDEO_CODEC_JPEG, jpeg.data(), static_cast<int>(jpeg.size()), &w, &h), -1);
    }
    jpeg[10] = 0x12;  // not a marker
    EXPECT_EQ(avc_parse_video_size(VIDEO_CODEC_JPEG, jpeg.data(), static_cast<int>(jpeg.size()), &w, &h), -1);
}

// Switches for the optional parts of the layer header that make_mpeg4_config writes.
struct Mpeg4Vol {
    bool olid = false;
    int aspect = 1;
    bool control = false;
    bool vbv = false;
    int resolution = 25;
    bool fixed = false;
    int shape = 0;
    int width = 352;
    int height = 288;
};

Bytes make_mpeg4_config(const Mpeg4Vol &v)
{
    // The units before the layer header are fixed; only what follows the last start code varies.
    Bytes out = {0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0x00, 0, 0, 1, 0x20};
    BitWriter w;
    // random_accessible_vol 0 and object type 1, then the layer-identifier flag with its version
    // and priority.
    w.bit(0);
    w.bits(1, 8);
    w.bit(v.olid);
    if (v.olid) {
        w.bits(2, 4);
        w.bits(1, 3);
    }
    // Aspect 15 means an extended ratio carried in two 8-bit fields.
    w.bits(v.aspect, 4);
    if (v.aspect == 15) {
        w.bits(12, 8);
        w.bits(11, 8);
    }
    // The control parameters hold chroma format, low delay and the VBV flag; with VBV on, 79 bits
    // follow.
    w.bit(v.control);
    if (v.control) {
        w.bits(1, 2);
        w.bit(1);
        w.bit(v.vbv);
        if (v.vbv) {
            // Each 1-bit field is a marker set to 1; the others are filled with a pattern of
            // alternating bits.
            const int fields[] = {15, 1, 15, 1, 15, 1, 3, 11, 1, 15, 1};
            for (int n : fields) {
                w.bits(n == 1 ? 1 : 0x5555, n);
            }
        }
    }
    // Shape 0 is rectangular; any other shape makes the reader refuse the header.
    w.bits(v.shape, 2);
    w.bit(1);
    w.bits(v.resolution, 16);
    w.bit(1);
    w.bit(v.fixed);
    if (v.fixed) {
        int bits = 0;
        // Counts the bits needed to hold resolution minus one, at least one: 25 gives 5 bits, 65
        // gives 7, 1 gives 1.
        for (int r = v.resolution - 1; r > 0; r >>= 1) {
            bits++;
        }
        w.bits(0xFFFF, bits < 1 ? 1 : bits);  // all ones: a wrong width shifts what follows
    }
    w.bit(1);
    // Width and height take 13 bits each between marker bits, followed by six zero flag bits.
    w.bits(v.width, 13);
    w.bit(1);
    w.bits(v.height, 13);
    w.bit(1);
    w.bits(0, 6);
    Bytes body = w.bytes();
    out.insert(out.end(), body.begin(), body.end());
    // A following start code closes the layer header.
    const Bytes next = {0, 0, 1, 0xB3, 0xFF, 0xFF};
    out.insert(out.end(), next.begin(), next.end());
    return out;
}

TEST(VideoSize, Mpeg4FixedRateBitCount)
{
    // The resolutions where a logarithm in floating point misjudges the
    // number of bits, and a few ordinary ones.
    for (int r : {1, 2, 9, 25, 65, 129, 4097, 8193, 16385, 30000, 65535}) {
        Mpeg4Vol v;
        v.resolution = r;
        v.fixed = true;
        // A size that is not a multiple of 16 rules out any rounding to whole macroblocks.
        v.width = 1366;
        v.height = 766;
        Bytes cfg = make_mpeg4_config(v);
        int w = 0;
        int h = 0;
        ASSERT_EQ(avc_parse_video_size(VIDEO_CODEC_MP4, cfg.data(), static_cast<int>(cfg.size()), &w, &h), 0) << r;
        EXPECT_EQ(w, 1366) << r;
        EXPECT_EQ(h, 766) << r;
    }
}

TEST(VideoSize, Mpeg4OptionalFields)
{
    Mpeg4Vol v;
    v.olid = true;
    v.aspect = 15;
    // Every optional field is on at once, so each skip has to be the right length for the size to
    // come out.
    v.control = true;
    v.vbv = true;
    v.resolution = 30000;
    v.fixed = true;
    v.width = 720;
    v.height = 576;
    Bytes cfg = make_mpeg4_config(v);
    int w = 0;
    int h = 0;
    ASSERT_EQ(avc_parse_video_size(VIDEO_CODEC_MP4, cfg.data(), static_cast<int>(cfg.size()), &w, &h), 0);
    EXPECT_EQ(w, 720);
    EXPECT_EQ(h, 576);

    v.shape = 1;
    cfg = make_mpeg4_config(v);
    EXPECT_EQ(avc_parse_video_size(VIDEO_CODEC_MP4, cfg.data(), static_cast<int>(cfg.size()), &w, &h), -1);

    // Without a layer start code there is no header to read and the call fails.
    const Bytes no_layer = {0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB5, 0x09, 0x11, 0x22};
    EXPECT_EQ(avc_parse_video_size(VIDEO_CODEC_MP4, no_layer.data(), static_cast<int>(no_layer.size()), &w, &h), -1);
}

}  // namespace
