// What a publisher's session description teaches the server: the codecs of
// its video and audio (with rates and channels kept in range), JPEG sizes,
// AAC and MPEG-4 parameters, the fmtp lines by encoding, and its SRTP keys,
// refused when their length does not fit the suite.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "media_codec.h"
#include "rtsp_cfg.h"
#include "rtsp_msg.h"
#include "rtsp_publish.h"
#include "rtsp_rsua.h"
#include "sys_buf.h"

namespace {

// The pools are created once for the whole suite and never released. Each test gets a fresh zeroed
// RUA, which TearDown frees.
class Announce : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sys_buf_init(8);
        rtsp_msg_buf_init(8);
    }

    void SetUp() override
    {
        rua = static_cast<RUA *>(calloc(1, sizeof(RUA)));
    }

    void TearDown() override
    {
        free(rua);
    }

    // Parses an ANNOUNCE carrying sdp and reads it into the session.
    void read(const std::string &sdp)
    {
        // Content-Length is taken from sdp so the whole description is read as the body.
        std::string text = "ANNOUNCE rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n"
                           "Content-Length: " +
                           std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
        RTSPMSG *msg = rtsp_get_msg_buf();
        ASSERT_NE(msg, nullptr);
        memcpy(msg->msg_buf, text.data(), text.size());
        msg->msg_buf[text.size()] = '\0';
        ASSERT_GT(rtsp_msg_parse(msg->msg_buf, (int)text.size(), msg), 0);
        // The session is cleared before each read, so the cases in a loop do not carry codecs or
        // keys over from one another. The queries that follow run after the message is freed, so
        // they see only what rtsp_get_announce_media stored in the session.
        memset(rua, 0, sizeof(RUA));
        rtsp_get_announce_media(rua, msg);
        rtsp_free_msg(msg);
    }

    RUA *rua = nullptr;
};

// Session-level lines only; each case appends its own m= section.
const char k_head[] = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";

}  // namespace

TEST_F(Announce, AudioCodecsRatesAndChannels)
{
    // extra follows the G726 rate in the name divided by 8: 32 gives 4 and 16 gives 2. A static
    // payload of 0 with no rtpmap still gives G711U at 8000 Hz mono, and G722 reports 16000 even
    // though its rtpmap says 8000.
    struct Case {
        const char *lines;
        int codec, rate, channels, extra;
    } cases[] = {
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 G726-32/8000\r\n", AUDIO_CODEC_G726, 8000, 1, 4},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 g726-16/8000\r\n", AUDIO_CODEC_G726, 8000, 1, 2},
        {"m=audio 0 RTP/AVP 0\r\n", AUDIO_CODEC_G711U, 8000, 1, 0},
        {"m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n", AUDIO_CODEC_G711A, 8000, 1, 0},
        {"m=audio 0 RTP/AVP 9\r\na=rtpmap:9 G722/8000\r\n", AUDIO_CODEC_G722, 16000, 1, 0},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/2\r\n", AUDIO_CODEC_AAC, 44100, 2, 0},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 opus/48000/2\r\n", AUDIO_CODEC_OPUS, 48000, 2, 0},
        // Rates and channels that would break clocks and buffers.
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 PCMU/0/0\r\n", AUDIO_CODEC_G711U, 8000, 1, 0},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 PCMU/99999999/99\r\n", AUDIO_CODEC_G711U, 192000, 8, 0},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/-5/\r\n", 0, 8000, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        read(std::string(k_head) + c.lines);
        AUDIO_CFG a{};
        ASSERT_EQ(rtsp_get_announce_audio(rua, RUA_TRACK_AUDIO, &a), 1);
        EXPECT_EQ(a.codec, c.codec);
        EXPECT_EQ(a.samplerate, c.rate);
        EXPECT_EQ(a.channels, c.channels);
        EXPECT_EQ(a.extra, c.extra);
    }
    // With no audio section the lookup returns 0.
    read(std::string(k_head) + "m=video 0 RTP/AVP 96\r\n");
    AUDIO_CFG none{};
    EXPECT_EQ(rtsp_get_announce_audio(rua, RUA_TRACK_AUDIO, &none), 0);
}

TEST_F(Announce, VideoCodecsAndJpegSize)
{
    // Payload 26 with x-dimensions gives JPEG and its size, which is capped, so 99999 by 1 becomes
    // 7680 by 16. An unknown encoding such as VP8 returns 0 and leaves codec at 0.
    struct Case {
        const char *lines;
        int codec, width, height;
    } cases[] = {
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", VIDEO_CODEC_H264, 0, 0},
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 h265/90000\r\n", VIDEO_CODEC_H265, 0, 0},
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n", VIDEO_CODEC_MP4, 0, 0},
        {"m=video 0 RTP/AVP 26\r\na=x-dimensions:640,480\r\n", VIDEO_CODEC_JPEG, 640, 480},
        {"m=video 0 RTP/AVP 26\r\na=x-dimensions:99999,1\r\n", VIDEO_CODEC_JPEG, 7680, 16},
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        read(std::string(k_head) + c.lines);
        VIDEO_CFG v{};
        EXPECT_EQ(rtsp_get_announce_video(rua, &v), c.codec != 0 ? 1 : 0);
        EXPECT_EQ(v.codec, c.codec);
        EXPECT_EQ(v.width, c.width);
        EXPECT_EQ(v.height, c.height);
    }
}

TEST_F(Announce, FormatLinesByEncoding)
{
    read(std::string(k_head) +
         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z2QADQ==,aOvjyyLA\r\na=control:streamid=0\r\n"
         "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/1\r\n"
         "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1190\r\n");
    char fmtp[1024];
    ASSERT_EQ(rsua_get_h264_fmtp(rua, fmtp, sizeof(fmtp)), 1);
    // The fmtp text is returned without the payload number, and an absent H265 track gives 0.
    EXPECT_STREQ(fmtp, "packetization-mode=1; sprop-parameter-sets=Z2QADQ==,aOvjyyLA");
    EXPECT_EQ(rsua_get_h265_fmtp(rua, fmtp, sizeof(fmtp)), 0);
    int pt = 0;
    // A null buffer of length 0 is allowed when only the payload type is wanted.
    ASSERT_EQ(rsua_get_video_sdp_fmtp(rua, "H26", &pt, nullptr, 0), 1);
    EXPECT_EQ(pt, 96);
    // The prefix compares with letter case.
    EXPECT_EQ(rsua_get_video_sdp_fmtp(rua, "h264", &pt, nullptr, 0), 0);
    int sl = 0, il = 0, idl = 0;
    char config[16];
    // The AAC values are read from the named fmtp fields; config needs room for its terminator, so
    // "1190" fails in 4 bytes.
    ASSERT_EQ(rsua_get_aac_params(rua, &pt, &sl, &il, &idl, config, sizeof(config)), 1);
    EXPECT_EQ(pt, 97);
    EXPECT_EQ(sl, 13);
    EXPECT_EQ(il, 3);
    EXPECT_EQ(idl, 3);
    EXPECT_STREQ(config, "1190");
    // A config longer than the buffer is refused.
    EXPECT_EQ(rsua_get_aac_params(rua, &pt, &sl, &il, &idl, config, 4), 0);

    // Reading again replaces the whole session with an MPEG-4 video track.
    read(std::string(k_head) + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n"
                               "a=fmtp:96 profile-level-id=1;config=000001B001\r\n");
    ASSERT_EQ(rsua_get_mp4v_config(rua, &pt, config, sizeof(config)), 1);
    EXPECT_STREQ(config, "000001B001");
}

TEST_F(Announce, CryptoKeysMustFitTheirSuite)
{
    // The result is 1 when the key is accepted, which also sets the track's crypto flag; -1 when
    // the line is refused; and 0 when there is no crypto line at all. A lifetime and MKI suffix
    // after the key is tolerated, while the F8 suite and a uri: key method are both refused.
    struct Case {
        const char *line;
        int result;
    } cases[] = {
        // 30 bytes of key and salt for the 128-bit suites.
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:32", 1},
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz", 1},
        // 20 bytes: too short for the suite.
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7", -1},
        // 30 bytes where 46 are needed.
        {"a=crypto:1 AES_CM_256_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz", -1},
        {"a=crypto:1 F8_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz", -1},
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 uri:http://example/key", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        read(std::string(k_head) + "m=video 0 RTP/SAVP 96\r\na=rtpmap:96 H264/90000\r\n" + c.line + "\r\n");
        EXPECT_EQ(rtsp_get_announce_crypto(rua, RUA_TRACK_VIDEO), c.result);
        EXPECT_EQ(rua->track[RUA_TRACK_VIDEO].crypto, c.result == 1 ? 1 : 0);
    }
    read(std::string(k_head) + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n");
    EXPECT_EQ(rtsp_get_announce_crypto(rua, RUA_TRACK_VIDEO), 0);
}
