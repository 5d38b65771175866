/*
 * Exercises the RTSP header and SDP helpers against requests written as text and parsed into
 * pooled message buffers. The fixture sets up the system and message buffer pools before each test
 * and tears them down after it. request() turns header lines and an optional SDP body into a
 * parsed PLAY message with CSeq 3. Each test then calls a getter and checks both its 1 or 0 return
 * and the values it writes, including inputs the helpers are expected to refuse.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "rtsp_msg.h"
#include "rtsp_util.h"
#include "sys_buf.h"

namespace {

class RtspUtil : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both pools are sized for 8 entries, and a failed init stops the test before any message
        // is taken.
        ASSERT_EQ(1, sys_buf_init(8));
        ASSERT_EQ(1, rtsp_msg_buf_init(8));
    }
    void TearDown() override
    {
        // The held message is released before the pools are deinitialised, in the reverse of
        // SetUp's order.
        rtsp_free_msg(msg_);
        rtsp_msg_buf_deinit();
        sys_buf_deinit();
    }

    // A request with the given header lines and optional SDP body.
    RTSPMSG *request(const std::string &headers, const std::string &body = "")
    {
        // At most one message is held at a time, so a pointer returned earlier must not be used
        // after the next call.
        rtsp_free_msg(msg_);
        std::string text = "PLAY rtsp://h/p RTSP/1.0\r\nCSeq: 3\r\n" + headers;
        if (!body.empty()) {
            // Content-Length is the body's byte count, so the parser takes exactly the SDP text as
            // the body.
            text += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        }
        text += "\r\n" + body;
        msg_ = rtsp_get_msg_buf();
        EXPECT_NE(nullptr, msg_);
        // The terminating NUL is copied too (size() + 1), so the buffer holds a C string.
        memcpy(msg_->msg_buf, text.c_str(), text.size() + 1);
        // The parse must report the whole text as consumed, and the text is printed when it does
        // not.
        EXPECT_EQ((int)text.size(), rtsp_msg_parse(msg_->msg_buf, (int)text.size(), msg_)) << text;
        return msg_;
    }

    RTSPMSG *msg_ = nullptr;
};

TEST_F(RtspUtil, CSeq)
{
    char cseq[32];
    // The fixed "CSeq: 3" header from request() comes back as the string "3".
    EXPECT_EQ(1, rtsp_get_cseq(request(""), cseq, sizeof(cseq)));
    EXPECT_STREQ("3", cseq);
    rtsp_free_msg(msg_);
    msg_ = rtsp_get_msg_buf();
    // A CSeq with a trailing non-digit still parses as a message, but rtsp_get_cseq is expected to
    // refuse it.
    char text[] = "OPTIONS * RTSP/1.0\r\nCSeq: 1x\r\n\r\n";
    memcpy(msg_->msg_buf, text, sizeof(text));
    ASSERT_GT(rtsp_msg_parse(msg_->msg_buf, (int)strlen(text), msg_), 0);
    EXPECT_EQ(0, rtsp_get_cseq(msg_, cseq, sizeof(cseq)));
}

TEST_F(RtspUtil, SessionTimeout)
{
    // Expected results: timeout=5 reads back as 10, timeout=0 as 60, and a space-led, capitalised
    // Timeout=90 as 90. With no timeout parameter, the caller's -7 is left in place.
    struct {
        const char *header;
        const char *id;
        int timeout;
    } cases[] = {
        {"Session: ABC123;timeout=5\r\n", "ABC123", 10},
        {"Session: ABC123;timeout=0\r\n", "ABC123", 60},
        {"Session: ABC123; Timeout=90\r\n", "ABC123", 90},
        {"Session: ABC123\r\n", "ABC123", -7},  // left unchanged
    };
    for (const auto &c : cases) {
        char id[64];
        // Seeded with -7 so that the case with no timeout parameter can show the value was left
        // untouched.
        int timeout = -7;
        ASSERT_EQ(1, rtsp_get_session_info(request(c.header), id, sizeof(id), &timeout)) << c.header;
        EXPECT_STREQ(c.id, id);
        EXPECT_EQ(c.timeout, timeout) << c.header;
    }
}

TEST_F(RtspUtil, PlayOptionHeaders)
{
    int scale = 0;
    // Scale comes back multiplied by 100 (0.5 gives 50, -2 gives -200), and a scale of 0 is
    // refused.
    EXPECT_EQ(0, rtsp_get_scale(request("Scale: 0\r\n"), &scale));
    EXPECT_EQ(1, rtsp_get_scale(request("Scale: 0.5\r\n"), &scale));
    EXPECT_EQ(50, scale);
    EXPECT_EQ(1, rtsp_get_scale(request("Scale: -2\r\n"), &scale));
    EXPECT_EQ(-200, scale);

    // Expected modes are intra 2, predicted 1 and all 0. The number after a slash, 500 here,
    // becomes the interval, and -1 stays when there is none.
    struct {
        const char *header;
        int mode;
        int interval;
    } frames[] = {
        {"Frames: intra/500\r\n", 2, 500},
        {"Frames: Intra\r\n", 2, -1},
        {"Frames: predicted\r\n", 1, -1},
        {"Frames: all\r\n", 0, -1},
    };
    for (const auto &f : frames) {
        int mode = -1;
        int interval = -1;
        ASSERT_EQ(1, rtsp_get_frames(request(f.header), &mode, &interval));
        EXPECT_EQ(f.mode, mode) << f.header;
        EXPECT_EQ(f.interval, interval) << f.header;
    }

    int v = -1;
    // Yes and no values match in any case: "No" gives 0, while "yes" and "YES" give 1.
    EXPECT_EQ(1, rtsp_get_rate_control(request("Rate-Control: No\r\n"), &v));
    EXPECT_EQ(0, v);
    EXPECT_EQ(1, rtsp_get_rate_control(request("Rate-Control: yes\r\n"), &v));
    EXPECT_EQ(1, v);
    EXPECT_EQ(1, rtsp_get_immediate(request("Immediate: YES\r\n"), &v));
    EXPECT_EQ(1, v);
    // Header values are compared without regard to case.
    EXPECT_EQ(1, rtsp_match_headline(request("Require: ONVIF-Replay\r\n"), "Require", "onvif-replay"));
    // A value of 300 characters is expected not to match, even against a single "x".
    EXPECT_EQ(0, rtsp_match_headline(request("Require: " + std::string(300, 'x') + "\r\n"), "Require", "x"));
}

TEST_F(RtspUtil, Transports)
{
    uint16_t ch = 0;
    // The first interleaved channel, 2 of "2-3", is written to ch.
    EXPECT_EQ(1, rtsp_get_tcp_transport(request("Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"), &ch));
    EXPECT_EQ(2, ch);
    // A channel of 300 is expected to be refused.
    EXPECT_EQ(0, rtsp_get_tcp_transport(request("Transport: RTP/AVP/TCP;unicast;interleaved=300-301\r\n"), &ch));

    uint16_t cp = 0;
    uint16_t sp = 0;
    EXPECT_EQ(1, rtsp_get_udp_transport(request("Transport: RTP/AVP;unicast;client_port=5000-5001\r\n"), &cp, &sp));
    EXPECT_EQ(5000, cp);
    // 70000 does not fit a 16-bit port, so the transport is refused.
    EXPECT_EQ(0, rtsp_get_udp_transport(request("Transport: RTP/AVP;unicast;client_port=70000-70001\r\n"), &cp, &sp));

    char dest[32];
    uint16_t port = 0;
    // The destination is copied as text, and the first port of "4000-4001" is returned.
    EXPECT_EQ(1, rtsp_get_mc_transport(request("Transport: RTP/AVP;multicast;destination=232.1.2.3;port=4000-4001\r\n"),
                                       dest, &port));
    EXPECT_STREQ("232.1.2.3", dest);
    EXPECT_EQ(4000, port);
}

TEST_F(RtspUtil, RtpInfo)
{
    int64_t v = 0;
    int64_t a = 0;
    RTSPMSG *m = request("RTP-Info: url=rtsp://h/p/realvideo;seq=1;rtptime=1000,url=rtsp://h/p/realaudio;seq=2\r\n");
    // The video URL carries a query string yet still matches its RTP-Info entry, and the audio
    // entry, which has no rtptime, yields -1.
    EXPECT_EQ(1, rtsp_get_rtp_info(m, "rtsp://h/p/realvideo?x=1", &v, "rtsp://h/p/realaudio", &a));
    EXPECT_EQ(1000, v);
    EXPECT_EQ(-1, a);
    // With the roles swapped, the test expects 0 for the video entry without rtptime and 7 for
    // audio.
    m = request("RTP-Info: url=rtsp://h/p/realvideo;seq=1,url=rtsp://h/p/realaudio;rtptime=7\r\n");
    EXPECT_EQ(1, rtsp_get_rtp_info(m, "rtsp://h/p/realvideo", &v, "rtsp://h/p/realaudio", &a));
    EXPECT_EQ(0, v);
    EXPECT_EQ(7, a);
}

TEST_F(RtspUtil, SdpMedia)
{
    // The session level carries c=, range and type lines, then come one video section with two
    // payload types and two audio sections, the second of them marked sendonly.
    std::string sdp = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=x\r\nc=IN IP4 224.2.3.4/16\r\na=range:npt=0-30.5\r\n"
                      "a=type:broadcast\r\n"
                      "m=video 0 RTP/AVP 96 97\r\na=rtpmap:96 H264/90000\r\na=control:realvideo\r\n"
                      "m=audio 0 RTP/AVP 0\r\na=control: realaudio\r\n"
                      "m=audio 0 RTP/AVP 8\r\na=sendonly\r\na=control:audioback\r\n";
    RTSPMSG *m = request("", sdp);
    uint16_t port = 1;
    uint8_t pts[8];
    int num = 0;
    // Port 0 from the m= line overwrites the seeded 1, and both payload types land in pts in
    // order.
    ASSERT_EQ(1, rtsp_get_remote_cap(m, "video", &port, pts, &num, nullptr));
    EXPECT_EQ(0, port);
    ASSERT_EQ(2, num);
    EXPECT_EQ(96, pts[0]);
    EXPECT_EQ(97, pts[1]);

    // With the "sendonly" filter, the second audio section (payload 8) is chosen over the first.
    ASSERT_EQ(1, rtsp_get_remote_cap(m, "audio", &port, pts, &num, "sendonly"));
    EXPECT_EQ(8, pts[0]);

    char control[64];
    // With no filter the first audio section is used, and the space after "control:" is dropped.
    ASSERT_EQ(1, rtsp_get_remote_media_control(m, "audio", control, sizeof(control), nullptr));
    EXPECT_STREQ("realaudio", control);
    ASSERT_EQ(1, rtsp_get_remote_media_control(m, "audio", control, sizeof(control), "sendonly"));
    EXPECT_STREQ("audioback", control);

    char attrs[8][500];
    int n = 0;
    // Each attribute line of the video section comes back whole, with its a= prefix: the rtpmap
    // line and the control line, so n is 2.
    ASSERT_EQ(1, rtsp_get_remote_media_attrs(m, "video", attrs, 8, &n, nullptr));
    ASSERT_EQ(2, n);
    EXPECT_STREQ("a=rtpmap:96 H264/90000", attrs[0]);

    uint32_t ip = 0;
    // This is the session c= address without its /16 suffix, compared in the network byte order
    // that inet_addr returns.
    ASSERT_EQ(1, rtsp_get_remote_media_ip(m, &ip));
    EXPECT_EQ(inet_addr("224.2.3.4"), ip);

    int64_t start = -1;
    int64_t end = -1;
    // An npt range of 0-30.5 seconds gives 0 and 30500 milliseconds.
    EXPECT_EQ(1, rtsp_get_sdp_range(m, &start, &end));
    EXPECT_EQ(0, start);
    EXPECT_EQ(30500, end);
    EXPECT_EQ(1, rtsp_is_sdp_broadcast(m));
}

TEST_F(RtspUtil, SdpRefusals)
{
    uint16_t port = 0;
    uint8_t pts[8];
    int num = 0;
    // An m= line with nine payload types is expected to be refused.
    EXPECT_EQ(0, rtsp_get_remote_cap(request("", "v=0\r\nm=video 0 RTP/AVP 1 2 3 4 5 6 7 8 9\r\n"), "video", &port, pts,
                                     &num, nullptr));
    // A TCP profile is refused, while RTP/SAVPF is accepted.
    EXPECT_EQ(0, rtsp_get_remote_cap(request("", "v=0\r\nm=video 0 RTP/AVP/TCP 96\r\n"), "video", &port, pts, &num,
                                     nullptr));
    EXPECT_EQ(1, rtsp_get_remote_cap(request("", "v=0\r\nm=video 0 RTP/SAVPF 96\r\n"), "video", &port, pts, &num,
                                     nullptr));

    int64_t start = -1;
    int64_t end = -1;
    // An open-ended npt range gives a start of 10000 ms and an end of 0.
    EXPECT_EQ(1, rtsp_get_sdp_range(request("", "v=0\r\na=range:npt=10-\r\n"), &start, &end));
    EXPECT_EQ(10000, start);
    EXPECT_EQ(0, end);
    // A clock= range is not accepted.
    EXPECT_EQ(0, rtsp_get_sdp_range(request("", "v=0\r\na=range:clock=20240101T000000Z-\r\n"), &start, &end));
    // a=type:broadcast inside a media section, rather than at session level, does not count.
    EXPECT_EQ(0, rtsp_is_sdp_broadcast(request("", "v=0\r\nm=video 0 RTP/AVP 96\r\na=type:broadcast\r\n")));
}

}  // namespace
