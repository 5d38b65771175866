// Start-code scan, NAL types, emulation bytes, AAC config and fmtp lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "media_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each case gives a byte range, where the scan begins and the offset of the expected result,
// counted from the start of the data rather than from the scan start.
struct StartCodeCase {
    const char *name;
    Bytes data;
    int from;      // scan starts here
    int expected;  // offset of the result; data.size() for end
};

// The table shows that a three-byte code is reported only if a byte follows it, so a code that
// ends the range counts as no code at all. A four-byte code is reported at its leading zero unless
// that zero lies before the scan start. The sequence 00 00 03 is never a code, and an empty or
// too-short range yields its end.
TEST(FindStartCode, Table)
{
    const StartCodeCase cases[] = {
        {"three-byte code at the very end has no byte after it", {0xAA, 0x00, 0x00, 0x01}, 0, 4},
        {"three-byte code with a header", {0x00, 0x00, 0x01, 0x65}, 0, 0},
        {"four-byte code from its first zero", {0x00, 0x00, 0x00, 0x01, 0x67}, 0, 0},
        {"no step back before the start", {0x00, 0x00, 0x00, 0x01, 0x67}, 1, 1},
        {"no start code", {0x12, 0x00, 0x00, 0x02, 0x00, 0x03, 0x01}, 0, 7},
        {"emulation byte is not a start code", {0x00, 0x00, 0x03, 0x01, 0x55, 0x66}, 0, 6},
        {"short range", {0x00, 0x00, 0x01}, 0, 3},
        {"empty range", {}, 0, 0},
    };
    for (const auto &c : cases) {
        const uint8_t *p = c.data.data();
        const uint8_t *end = p + c.data.size();
        // Subtracting the data start, not the scan start, makes the expected value an absolute
        // offset. The "no step back" case therefore expects 1 and not 0.
        EXPECT_EQ(find_start_code(p + c.from, end) - p, c.expected) << c.name;
    }
}

// The word-at-a-time scan must find codes at every alignment and length.
TEST(FindStartCode, EveryOffsetAndAlignment)
{
    // Shifting the start by 0 to 3 bytes from the vector's storage puts the range at each offset
    // within a 32-bit word.
    for (int align = 0; align < 4; align++) {
        // Lengths from 4 to 39 cover ranges shorter than a word, exactly one word, and many words.
        for (int len = 4; len < 40; len++) {
            // The bound pos + 4 <= len always leaves one byte after the planted 00 00 01, since a
            // code with nothing after it is not reported.
            for (int pos = 0; pos + 4 <= len; pos++) {
                // The eight spare bytes cover the shift of up to 3. They hold 0xFF, which contains
                // no zero, so nothing read past the end can look like a code.
                std::vector<uint8_t> store(len + 8, 0xFF);
                uint8_t *p = store.data() + align;
                // The 0x11 filler holds no zero bytes, so the planted code is the only code and
                // must be the first one found.
                memset(p, 0x11, len);
                p[pos] = 0;
                p[pos + 1] = 0;
                p[pos + 2] = 1;
                const uint8_t *got = find_start_code(p, p + len);
                ASSERT_EQ(got - p, pos) << "align " << align << " len " << len << " pos " << pos;
            }
        }
    }
}

// Each call returns a pointer to the start code of the following unit. It sets sc to the length of
// the current unit's start code and len to the unit's length including that start code. For
// example, 00 00 00 01 67 42 1E gives sc 4, len 7 and next at offset 7. The unit 00 00 01 68 CE
// then gives sc 3, len 5 and next at offset 12.
TEST(NextNalUnit, WalksUnitsOfBothStartCodeLengths)
{
    const Bytes au = {0, 0, 0, 1, 0x67, 0x42, 0x1E, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88, 0x84};
    const uint8_t *p = au.data();
    const uint8_t *end = p + au.size();
    // Starting both outputs at -1 shows that each call writes them.
    int sc = -1;
    int len = -1;

    const uint8_t *next = next_nal_unit(p, static_cast<int>(end - p), &sc, &len);
    EXPECT_EQ(sc, 4);
    EXPECT_EQ(len, 7);
    EXPECT_EQ(next - p, 7);

    next = next_nal_unit(next, static_cast<int>(end - next), &sc, &len);
    EXPECT_EQ(sc, 3);
    EXPECT_EQ(len, 5);
    EXPECT_EQ(next - p, 12);

    next = next_nal_unit(next, static_cast<int>(end - next), &sc, &len);
    EXPECT_EQ(sc, 4);
    EXPECT_EQ(len, 7);
    // After the last unit the call returns the range end, not null.
    EXPECT_EQ(next, end);

    const Bytes bare = {0x65, 0x88, 0x84};
    // Bytes with no start code give null, a start-code length of 0 and a length covering the whole
    // input.
    EXPECT_EQ(next_nal_unit(bare.data(), 3, &sc, &len), nullptr);
    EXPECT_EQ(sc, 0);
    EXPECT_EQ(len, 3);
}

// The type comes from the first unit only, and input without a start code is read from its first
// byte as the header. H.264 keeps the low 5 bits, so 0x26 gives 6. H.265 takes (byte >> 1) & 0x3F,
// so 0x26 gives 19 and 0x09 gives 4. Empty input gives 0 for both codecs.
TEST(NalType, FirstUnitOnly)
{
    struct Case {
        Bytes data;
        int h264;
        int h265;
    } cases[] = {
        {{0, 0, 0, 1, 0x65, 0x88}, 5, 0x65 >> 1 & 0x3F},
        {{0, 0, 1, 0x06, 0x05}, 6, 3},
        {{0x09, 0x10}, 9, 4},
        {{0, 0, 0, 1, 0x26, 0x01, 0xAF}, 6, 19},
        {{}, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(h264_nal_type(c.data.data(), static_cast<int>(c.data.size())), c.h264);
        EXPECT_EQ(h265_nal_type(c.data.data(), static_cast<int>(c.data.size())), c.h265);
    }
}

// The loops check every possible type value exhaustively: all 32 for H.264 and all 64 for H.265.
TEST(KeyFrameRule, TypesThatTakeParameterSets)
{
    for (int t = 0; t < 32; t++) {
        EXPECT_EQ(h264_is_key_nal(t), t == 5 || t == 6) << t;
    }
    for (int t = 0; t < 64; t++) {
        EXPECT_EQ(h265_is_key_nal(t), (t >= 16 && t <= 23) || t == 39 || t == 40) << t;
    }
    // A delimiter first means no prefix.
    const Bytes au = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x65, 0x88};
    // The first unit is the 0x09 delimiter, type 9, so the unit counts as not key even though type
    // 5 follows it.
    EXPECT_FALSE(h264_is_key_nal(h264_nal_type(au.data(), static_cast<int>(au.size()))));
}

// Slice headers by hand: first_mb_in_slice 0 ("1"), then slice_type as an
// Exp-Golomb code: 7 (I) is "0001000", 5 (P) is "00110", 2 (I) is "011".
TEST(UnitAccess, WhereADecoderCanStart)
{
    // Each case pairs a classifier with a unit and the VIDEO_UNIT_ value it should return. Take
    // the H.264 byte 0x88, or 1 0001000: it reads as first_mb 0 followed by slice_type 7, giving
    // START. The byte 0x98, or 1 00110, gives type 5 and so DEPENDENT. The byte 0xB0, or 1 011,
    // gives type 2 and so START. For MPEG-4 the top two bits after 0xB6 decide the outcome: 0x10
    // gives 00, an I-VOP, and 0x50 gives 01, a P-VOP.
    struct Case {
        const char *name;
        int (*access)(const uint8_t *, int);
        Bytes unit;
        int want;
    } cases[] = {
        {"h264 sps pps idr", h264_unit_access,
         {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88, 0x84}, VIDEO_UNIT_START},
        {"h264 aud sei idr", h264_unit_access, {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x06, 0x05, 0x01, 0, 0, 1, 0x65, 0x88},
         VIDEO_UNIT_START},
        {"h264 p slice", h264_unit_access, {0, 0, 0, 1, 0x41, 0x98, 0x00}, VIDEO_UNIT_DEPENDENT},
        {"h264 i slice type 7", h264_unit_access, {0, 0, 0, 1, 0x41, 0x88, 0x00}, VIDEO_UNIT_START},
        {"h264 i slice type 2", h264_unit_access, {0, 0, 1, 0x21, 0xB0, 0x00}, VIDEO_UNIT_START},
        {"h264 parameter sets only", h264_unit_access, {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE},
         VIDEO_UNIT_NO_PICTURE},
        {"h264 empty", h264_unit_access, {}, VIDEO_UNIT_NO_PICTURE},
        {"h265 vps cra", h265_unit_access, {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x2A, 0x01, 0xAF},
         VIDEO_UNIT_START},
        {"h265 idr", h265_unit_access, {0, 0, 0, 1, 0x26, 0x01, 0xAF}, VIDEO_UNIT_START},
        {"h265 rasl", h265_unit_access, {0, 0, 0, 1, 0x10, 0x01, 0xAF}, VIDEO_UNIT_LEADING},
        {"h265 radl", h265_unit_access, {0, 0, 0, 1, 0x0E, 0x01, 0xAF}, VIDEO_UNIT_DEPENDENT},
        {"h265 trail", h265_unit_access, {0, 0, 0, 1, 0x02, 0x01, 0xAF}, VIDEO_UNIT_DEPENDENT},
        {"h265 sei only", h265_unit_access, {0, 0, 0, 1, 0x4E, 0x01, 0x05}, VIDEO_UNIT_NO_PICTURE},
        {"mpeg4 vol i-vop", mpeg4_unit_access, {0, 0, 1, 0x20, 0x08, 0, 0, 1, 0xB6, 0x10, 0x00},
         VIDEO_UNIT_START},
        {"mpeg4 p-vop", mpeg4_unit_access, {0, 0, 1, 0xB6, 0x50, 0x00}, VIDEO_UNIT_DEPENDENT},
        {"mpeg4 cut short", mpeg4_unit_access, {0, 0, 1, 0xB6}, VIDEO_UNIT_NO_PICTURE},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.access(c.unit.data(), static_cast<int>(c.unit.size())), c.want) << c.name;
    }
}

// The output is capped at dst_size. Each 03 that follows 00 00 is dropped, and the count of zeros
// starts again after a dropped byte. That is why 0 0 3 0 0 3 2 becomes 0 0 0 0 2.
TEST(RemoveEmulationBytes, Table)
{
    struct Case {
        const char *name;
        Bytes src;
        unsigned dst_size;
        Bytes expected;
    } cases[] = {
        {"escape removed", {0x67, 0, 0, 3, 1}, 5, {0x67, 0, 0, 1}},
        {"output as large as input keeps the last byte", {0x67, 0x42, 0x00, 0x1E}, 4, {0x67, 0x42, 0x00, 0x1E}},
        {"one byte", {0x68}, 1, {0x68}},
        {"trailing escape", {0x11, 0, 0, 3}, 4, {0x11, 0, 0}},
        {"two escapes", {0, 0, 3, 0, 0, 3, 2}, 7, {0, 0, 0, 0, 2}},
        {"output smaller than input", {1, 2, 3, 4, 5}, 3, {1, 2, 3}},
        {"escape does not fit", {9, 0, 0, 3, 1}, 2, {9}},
    };
    for (const auto &c : cases) {
        // Four 0xEE bytes past dst_size reveal any write beyond the cap.
        Bytes dst(c.dst_size + 4, 0xEE);
        int n = remove_emulation_bytes(dst.data(), c.dst_size, c.src.data(), static_cast<unsigned>(c.src.size()));
        // The return value is the number of bytes written, and it must match the expected length
        // exactly.
        ASSERT_EQ(n, static_cast<int>(c.expected.size())) << c.name;
        EXPECT_EQ(Bytes(dst.begin(), dst.begin() + n), c.expected) << c.name;
        EXPECT_EQ(dst[c.dst_size], 0xEE) << c.name << ": wrote past dst_size";
    }
}

// The two bytes hold 5 bits of object type, 4 bits of frequency index, 4 bits of channel count and
// 3 zero bits. For 44100 stereo that is 00010 0100 0010 000, which is 0x12 0x10. A rate outside
// the table, such as 12345, gets the same index as 44100 here.
TEST(AacConfig, RatesAndChannels)
{
    struct Case {
        int rate;
        int channels;
        uint8_t b0, b1;
    } cases[] = {{8000, 1, 0x15, 0x88}, {44100, 2, 0x12, 0x10}, {12345, 1, 0x12, 0x08},
                 {48000, 2, 0x11, 0x90}, {96000, 1, 0x10, 0x08}, {7350, 2, 0x16, 0x10}};
    for (const auto &c : cases) {
        uint8_t out[2];
        ASSERT_EQ(make_aac_config(c.rate, c.channels, out, 2), 2);
        EXPECT_EQ(out[0], c.b0) << c.rate;
        EXPECT_EQ(out[1], c.b1) << c.rate;
    }
    uint8_t one[1];
    // An output buffer with room for only one byte, or a null one, gives 0.
    EXPECT_EQ(make_aac_config(44100, 2, one, 1), 0);
    EXPECT_EQ(make_aac_config(44100, 2, nullptr, 2), 0);
}

TEST(Fmtp, AacLine)
{
    char buf[256];
    const uint8_t config[] = {0x12, 0x10};
    build_aac_fmtp(buf, sizeof(buf), 97, config, 2);
    EXPECT_STREQ(buf,
                 "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                 "indexdeltalength=3;config=1210");
}

// The profile-level-id field is the hex of SPS bytes 1 to 3. The sprop field is the base64 of the
// SPS and the PPS, joined by a comma.
TEST(Fmtp, H264LineAndShortInput)
{
    const Bytes sps = {0x67, 0x4D, 0x40, 0x1F, 0x96, 0x54};
    const Bytes pps = {0x68};  // one byte: base64 needs four characters and padding
    char buf[256];
    build_h264_fmtp(buf, sizeof(buf), 96, sps.data(), 6, pps.data(), 1);
    EXPECT_STREQ(buf, "a=fmtp:96 packetization-mode=1;profile-level-id=4D401F;sprop-parameter-sets=Z01AH5ZU,aA==");

    // The marker text shows that an SPS of 3 bytes, or of none, leaves the buffer unwritten.
    strcpy(buf, "untouched");
    build_h264_fmtp(buf, sizeof(buf), 96, sps.data(), 3, pps.data(), 1);
    EXPECT_STREQ(buf, "untouched");
    build_h264_fmtp(buf, sizeof(buf), 96, sps.data(), 0, pps.data(), 1);
    EXPECT_STREQ(buf, "untouched");

    // The profile comes from the unescaped SPS.
    const Bytes escaped = {0x67, 0x00, 0x00, 0x03, 0x01, 0x1F};
    // The SPS 67 00 00 03 01 1F unescapes to 67 00 00 01 1F, so the profile bytes are 00 00 01
    // rather than 00 00 03.
    build_h264_fmtp(buf, sizeof(buf), 96, escaped.data(), 6, pps.data(), 1);
    EXPECT_NE(strstr(buf, "profile-level-id=000001;"), nullptr) << buf;
}

TEST(Fmtp, H265Line)
{
    // NAL header, 4 fixed bytes, then profile_tier_level: profile space 1,
    // tier 1, profile 2; constraint bytes 11-16; level 93.
    Bytes vps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x62, 0x20, 0x00, 0x00,
                 0x00, 0x90, 0xAB, 0xCD, 0x00, 0x00, 0x12, 93,   0x00, 0x00};
    const Bytes sps = {0x42, 0x01};
    const Bytes pps = {0x44};
    char buf[512];
    build_h265_fmtp(buf, sizeof(buf), 98, sps.data(), 2, pps.data(), 1, vps.data(), static_cast<int>(vps.size()));
    EXPECT_STREQ(buf,
                 "a=fmtp:98 profile-space=1;profile-id=2;tier-flag=1;level-id=93;interop-constraints=90ABCD000012;"
                 "sprop-vps=QAEMAf//YiAAAACQq80AABJdAAA=;sprop-sps=QgE=;sprop-pps=RA==");

    strcpy(buf, "untouched");
    // The level sits at VPS offset 17, so a VPS of 17 bytes stops just short of it and, like one
    // of 6, leaves the buffer unwritten.
    build_h265_fmtp(buf, sizeof(buf), 98, sps.data(), 2, pps.data(), 1, vps.data(), 6);
    EXPECT_STREQ(buf, "untouched");
    build_h265_fmtp(buf, sizeof(buf), 98, sps.data(), 2, pps.data(), 1, vps.data(), 17);
    EXPECT_STREQ(buf, "untouched");
}

// For every size the line must be cut to size - 1 characters with a terminator, and the byte at
// buf[size] must stay untouched.
TEST(Fmtp, CutToBufferAndTerminated)
{
    const Bytes sps = {0x67, 0x4D, 0x40, 0x1F, 0x96, 0x54};
    const Bytes pps = {0x68, 0xEE, 0x3C, 0x80};
    const uint8_t config[] = {0x12, 0x10};
    for (int size = 1; size < 40; size++) {
        std::vector<char> buf(size + 8, 'X');
        build_h264_fmtp(buf.data(), size, 96, sps.data(), 6, pps.data(), 4);
        // Both lines are longer than 39 characters, so every size in the loop truncates.
        EXPECT_EQ(strlen(buf.data()), static_cast<size_t>(size - 1));
        EXPECT_EQ(buf[size], 'X');
        // The refill keeps leftovers from the H.264 line from hiding a missing terminator in the
        // AAC line.
        std::fill(buf.begin(), buf.end(), 'X');
        build_aac_fmtp(buf.data(), size, 97, config, 2);
        EXPECT_EQ(strlen(buf.data()), static_cast<size_t>(size - 1));
        EXPECT_EQ(buf[size], 'X');
    }
}

}  // namespace
