// The pull client's requests and SDP lookups: request lines and headers as
// they go out, Digest per request URI, fmtp parameters, and the stream
// information read from DESCRIBE answers with peer numbers bounded.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http_auth.h"
#include "media_codec.h"
#include "rtsp_client.h"
#include "rtsp_msg.h"
#include "rtsp_rcua.h"
#include "sys_buf.h"

namespace {

class Rcua : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sys_buf_init(8);
        rtsp_msg_buf_init(8);
    }
    static void TearDownTestSuite()
    {
        rtsp_msg_buf_deinit();
        sys_buf_deinit();
    }
    void SetUp() override
    {
        // The RCUA is zeroed before rcua_init, so any field rcua_init leaves alone starts at zero.
        memset(&p, 0, sizeof(p));
        rcua_init(&p);
        snprintf(p.url, sizeof(p.url), "%s", "rtsp://host:554/live");
        // Every request below is expected with CSeq: 3, so building one leaves cseq unchanged.
        p.cseq = 3;
    }
    // Serializes into 2048 bytes and frees the message, so each builder's result is freed here; a
    // failed serialize gives an empty string.
    std::string text(RTSPMSG *msg)
    {
        char buf[2048];
        int n = rtsp_msg_serialize(msg, buf, sizeof(buf), 0);
        rtsp_free_msg(msg);
        return n > 0 ? std::string(buf, (size_t)n) : std::string();
    }
    // Builds a 200 answer whose Content-Length is the body size, NUL-terminates it and requires
    // the parser to consume every byte.
    RTSPMSG *answer(const std::string &body)
    {
        std::string head = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
        RTSPMSG *msg = rtsp_get_msg_buf();
        std::string all = head + body;
        memcpy(msg->msg_buf, all.data(), all.size());
        msg->msg_buf[all.size()] = '\0';
        EXPECT_EQ(rtsp_msg_parse(msg->msg_buf, (int)all.size(), msg), (int)all.size());
        return msg;
    }
    RCUA p;
};

TEST_F(Rcua, RequestLinesAndHeaders)
{
    snprintf(p.tracks[1].control, sizeof(p.tracks[1].control), "%s", "trackID=1");
    // SETUP's interleaved pair is this channel and the next one, 2-3.
    p.tracks[1].channel = 2;
    struct Case {
        const char *what;
        RTSPMSG *(*build)(RCUA *);
        const char *expect;
    } cases[] = {
        {"options without session", rcua_build_options,
         "OPTIONS rtsp://host:554/live RTSP/1.0\r\nCSeq: 3\r\nUser-Agent: quorbeline rtsp client\r\n\r\n"},
        {"describe", rcua_build_describe,
         "DESCRIBE rtsp://host:554/live RTSP/1.0\r\nCSeq: 3\r\nAccept: application/sdp\r\n"
         "User-Agent: quorbeline rtsp client\r\n\r\n"},
        {"play from the current position", rcua_build_play,
         "PLAY rtsp://host:554/live RTSP/1.0\r\nCSeq: 3\r\nSession: \r\nUser-Agent: quorbeline rtsp client\r\n"
         "Range: npt=0.000-\r\n\r\n"},
    };
    // PLAY without a session id still sends an empty Session header and asks for the range from 0
    // onward.
    for (const Case &c : cases) {
        EXPECT_EQ(text(c.build(&p)), c.expect) << c.what;
    }
    snprintf(p.sid, sizeof(p.sid), "%s", "abc");
    EXPECT_EQ(text(rcua_build_setup(&p, 1)),
              "SETUP rtsp://host:554/live/trackID=1 RTSP/1.0\r\nCSeq: 3\r\nSession: abc\r\n"
              "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nUser-Agent: quorbeline rtsp client\r\n\r\n");
    // With interleaving off, the same track asks for the UDP ports client_port and client_port+1,
    // here 30002-30003.
    p.flags &= ~RCUA_F_INTERLEAVED;
    p.tracks[1].client_port = 30002;
    EXPECT_NE(text(rcua_build_setup(&p, 1)).find("Transport: RTP/AVP;unicast;client_port=30002-30003\r\n"),
              std::string::npos);
}

TEST_F(Rcua, SetupUriJoins)
{
    struct Case {
        const char *url;
        const char *control;
        const char *expect;
    } cases[] = {
        {"rtsp://host:554/live", "trackID=1", "rtsp://host:554/live/trackID=1"},
        {"rtsp://host:554/live/", "trackID=1", "rtsp://host:554/live/trackID=1"},
        {"rtsp://host:554/live", "rtsp://other/abs", "rtsp://other/abs"},
        {"rtsp://host:554/live", "rtsps://other/abs", "rtsps://other/abs"},
    };
    for (const Case &c : cases) {
        snprintf(p.url, sizeof(p.url), "%s", c.url);
        snprintf(p.tracks[0].control, sizeof(p.tracks[0].control), "%s", c.control);
        char out[400];
        // Each join fits the 400-byte buffer and returns 1.
        ASSERT_EQ(rcua_setup_uri(&p, 0, out, sizeof(out)), 1);
        EXPECT_STREQ(out, c.expect);
    }
}

TEST_F(Rcua, DigestNamesEachRequestUriAndBasicGoesOverAnyConnection)
{
    snprintf(p.auth.username, sizeof(p.auth.username), "%s", "u");
    snprintf(p.auth.password, sizeof(p.auth.password), "%s", "pw");
    snprintf(p.auth.realm, sizeof(p.auth.realm), "%s", "r");
    snprintf(p.auth.nonce, sizeof(p.auth.nonce), "%s", "n1");
    snprintf(p.auth.qop, sizeof(p.auth.qop), "%s", "auth");
    // Both flags together pick Digest; once RCUA_F_AUTH_DIGEST is cleared below, Basic is sent
    // instead.
    p.flags |= RCUA_F_AUTH | RCUA_F_AUTH_DIGEST;
    snprintf(p.tracks[0].control, sizeof(p.tracks[0].control), "%s", "track0");
    std::string setup = text(rcua_build_setup(&p, 0));
    // For SETUP the Digest uri is the joined track URI, and for PLAY it is the plain URL. The
    // password never appears, and no opaque is sent when none was given.
    EXPECT_NE(setup.find("uri=\"rtsp://host:554/live/track0\""), std::string::npos) << setup;
    EXPECT_NE(setup.find("qop=\"auth\", cnonce="), std::string::npos);
    EXPECT_EQ(setup.find("opaque"), std::string::npos);
    EXPECT_EQ(setup.find("pw"), std::string::npos);
    std::string play = text(rcua_build_play(&p));
    EXPECT_NE(play.find("uri=\"rtsp://host:554/live\""), std::string::npos) << play;
    // A server that takes only Basic gets it, inside TLS or not.
    p.flags &= ~RCUA_F_AUTH_DIGEST;
    // The Basic value is the base64 of username and password joined by a colon, and setting
    // RCUA_F_TLS does not change it.
    EXPECT_NE(text(rcua_build_describe(&p)).find("Authorization: Basic dTpwdw==\r\n"), std::string::npos);
    p.flags |= RCUA_F_TLS;
    EXPECT_NE(text(rcua_build_describe(&p)).find("Authorization: Basic dTpwdw==\r\n"), std::string::npos);
}

TEST_F(Rcua, FmtpParametersAndSdpInformation)
{
    // The audio rtpmap claims 999999 Hz and 99 channels, both past the bounds, so sample_rate and
    // channels end at 8000 and 1 instead.
    const std::string sdp =
        "v=0\r\no=- 0 0 IN IP4 1.2.3.4\r\ns=s\r\nt=0 0\r\n"
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAH+k=,aM44gA==;profile-level-id=42001f\r\n"
        "a=control:trackID=0\r\n"
        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/999999/99\r\n"
        "a=fmtp:97 streamtype=5;config=1210;indexlength=2\r\n"
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:c2hvcnQ=\r\na=control:trackID=1\r\n";
    RTSPMSG *msg = answer(sdp);
    int w = 0;
    int h = 0;
    rtsp_client_read_sdp(&p, msg, &w, &h);
    rtsp_free_msg(msg);
    EXPECT_EQ(p.video_codec, VIDEO_CODEC_H264);
    EXPECT_EQ(p.audio_codec, AUDIO_CODEC_AAC);
    EXPECT_EQ(p.sample_rate, 8000) << "a rate beyond 192000 is not taken";
    EXPECT_EQ(p.channels, 1) << "more than 8 channels are not taken";
    EXPECT_STREQ(p.tracks[0].control, "trackID=0");
    char sprop[256];
    int pt = 0;
    // The sprop value is cut at the semicolon before profile-level-id, and pt comes back as the
    // H.264 payload type, 96.
    ASSERT_EQ(rcua_get_h264_sprop(&p, &pt, sprop, sizeof(sprop)), 1);
    EXPECT_EQ(pt, 96);
    EXPECT_STREQ(sprop, "Z0IAH+k=,aM44gA==");
    // sl, il and dl come in holding the caller's defaults. Only indexlength is in the fmtp, so il
    // becomes 2 and sl keeps 13.
    int sl = 13, il = 3, dl = 3;
    char config[32];
    ASSERT_EQ(rcua_get_aac_config(&p, &pt, &sl, &il, &dl, config, sizeof(config)), 1);
    EXPECT_EQ(pt, 97);
    EXPECT_STREQ(config, "1210");
    EXPECT_EQ(sl, 13) << "absent lengths keep the caller's values";
    EXPECT_EQ(il, 2);
    // A 5-byte key is not a key of AES_CM_128_HMAC_SHA1_80: no session.
    EXPECT_TRUE(p.tracks[1].tflags & RCUA_TF_SRTP);
    EXPECT_EQ(rtsp_srtp_setup(&p.tracks[1], 1), 0);
    EXPECT_EQ(p.tracks[1].srtp_session, nullptr);
}

TEST_F(Rcua, ClientPortsAreEvenPairs)
{
    // Consecutive calls step by 2 from an even port at or above 30000, so one call's port and the
    // odd port above it never meet the next call's pair.
    uint16_t a = rtsp_get_udp_port();
    uint16_t b = rtsp_get_udp_port();
    EXPECT_EQ(a % 2, 0);
    EXPECT_GE(a, 30000);
    EXPECT_EQ((uint16_t)(b - a), 2);
}

}  // namespace
