/*
 * Runs the RTSP message layer through its main paths: parsing start lines, headers, SDP and
 * parameter bodies, rejecting malformed input, clamping Content-Length, spotting message starts
 * and packet ends, and building and serializing replies within a fixed byte budget. Every test
 * takes messages from a pool of eight and must hand each one back with rtsp_free_msg. TearDown
 * checks that every buffer in both pools is idle, so a leak shows up as a failure in whatever test
 * caused it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rtsp_msg.h"
#include "sys_buf.h"

namespace {

class RtspMsg : public ::testing::Test {
protected:
    // The system pool is set up before the message pool, and TearDown releases them in the reverse
    // order; an ASSERT here stops the test if either init does not return 1.
    void SetUp() override
    {
        ASSERT_EQ(1, sys_buf_init(8));
        ASSERT_EQ(1, rtsp_msg_buf_init(8));
    }
    void TearDown() override
    {
        // These idle counts act as the leak check: a test that skips rtsp_free_msg, or a parse
        // that keeps a header node, leaves fewer than 8 messages or 64 nodes idle.
        EXPECT_EQ(8u, rtsp_msg_buf_idle_num());
        EXPECT_EQ(64u, jdrv_buf_idle_num());
        rtsp_msg_buf_deinit();
        sys_buf_deinit();
    }

    // Parses text as the receive path does: head first, then the body.
    RTSPMSG *parse(const std::string &text, int *result)
    {
        RTSPMSG *msg = rtsp_get_msg_buf();
        EXPECT_NE(nullptr, msg);
        if (msg == nullptr) {
            return nullptr;
        }
        // The text must be shorter than msg_buf so the terminator fits; the parser is given the
        // length without that terminator.
        memcpy(msg->msg_buf, text.data(), text.size());
        msg->msg_buf[text.size()] = '\0';
        *result = rtsp_msg_parse(msg->msg_buf, (int)text.size(), msg);
        return msg;
    }
};

// For a request, sub_type is the method code the parser assigns, with 0 for an unknown word such
// as FOO; for a response it is the numeric status, for example 200.
struct StartLineCase {
    const char *text;
    int type;
    unsigned sub_type;
    const char *token;
    const char *rest;
};

TEST_F(RtspMsg, StartLines)
{
    // Method matching is case-insensitive here, because lowercase "options" still gets code 3.
    // Blanks between the token and rest are skipped, but blanks inside rest are kept, as the "*
    // RTSP/1.0" case shows.
    const StartLineCase cases[] = {
        {"OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\n\r\n", RTSP_MSG_REQUEST, 3, "OPTIONS", "rtsp://h/x RTSP/1.0"},
        {"options rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\n\r\n", RTSP_MSG_REQUEST, 3, "options", "rtsp://h/x RTSP/1.0"},
        {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", RTSP_MSG_RESPONSE, 200, "RTSP/1.0", "200 OK"},
        {"FOO rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\n\r\n", RTSP_MSG_REQUEST, 0, "FOO", "rtsp://h/x RTSP/1.0"},
        {"GET_PARAMETER  *  RTSP/1.0\r\nCSeq: 9\r\n\r\n", RTSP_MSG_REQUEST, 10, "GET_PARAMETER", "*  RTSP/1.0"},
    };
    for (const auto &c : cases) {
        int r = 0;
        RTSPMSG *m = parse(c.text, &r);
        ASSERT_NE(nullptr, m);
        // A full parse returns the number of bytes it consumed, which here is the whole text, head
        // and empty body.
        EXPECT_EQ((int)strlen(c.text), r) << c.text;
        EXPECT_EQ(c.type, m->msg_type) << c.text;
        EXPECT_EQ(c.sub_type, m->msg_sub_type) << c.text;
        EXPECT_STREQ(c.token, m->token) << c.text;
        EXPECT_STREQ(c.rest, m->rest) << c.text;
        rtsp_free_msg(m);
    }
}

TEST_F(RtspMsg, InvalidMessages)
{
    // Even a rejected parse hands back a pooled message, so each case still frees it.
    const char *cases[] = {
        "RTSP/1.0\r\nCSeq: 1\r\n\r\n",                                     // no status
        "RTSP/1.0 2x0 OK\r\nCSeq: 1\r\n\r\n",                              // status with a letter
        "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDE rtsp://h RTSP/1.0\r\nCSeq: 1\r\n\r\n",  // 31-character word
        "OPTIONS * RTSP/1.0\r\nCSeq : 1\r\n\r\n",                          // blank before the colon
        "OPTIONS * RTSP/1.0\r\nNoColon\r\n\r\n",
    };
    for (const char *c : cases) {
        int r = 0;
        RTSPMSG *m = parse(c, &r);
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(-1, r) << c;
        rtsp_free_msg(m);
    }
}

TEST_F(RtspMsg, HeadersAndSdpBody)
{
    std::string body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=control:realvideo\r\n";
    // The content type still counts as SDP when parameters follow a semicolon, and Content-Length
    // is computed from the body so the two always agree.
    std::string text = "ANNOUNCE rtsp://h/p RTSP/1.0\r\nCSeq: 4\r\nContent-Type: application/sdp; charset=x\r\n"
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    int r = 0;
    RTSPMSG *m = parse(text, &r);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ((int)text.size(), r);
    EXPECT_EQ(RTSP_CTT_SDP, m->ctt_type);
    EXPECT_EQ((int)body.size(), m->ctt_len);
    EXPECT_EQ((int)body.size(), m->sdp_len);
    EXPECT_EQ(1, rtsp_msg_with_sdp(m));
    // Header lookup ignores case: "cseq" finds the CSeq line.
    JDRV *cseq = rtsp_get_headline(m, "cseq");
    ASSERT_NE(nullptr, cseq);
    EXPECT_STREQ("4", cseq->value_string);
    JDRV *mline = rtsp_get_sdp_line(m, "m");
    ASSERT_NE(nullptr, mline);
    EXPECT_STREQ("video 0 RTP/AVP 96", mline->value_string);
    // One record is kept for each of the five body lines, v, o, s, m and a.
    EXPECT_EQ(5u, pps_node_count(&m->sdp_ctx));
    rtsp_free_msg(m);
}

// A body whose lines are not in name=value form is still read: "name: value" lines become records
// split at the colon, and bare names become records with an empty value.
TEST_F(RtspMsg, ParameterBodiesFallBackToColonLinesAndBareNames)
{
    struct Case {
        const char *body;
        size_t records;
        const char *position;  // value of the "position" record
    };
    const Case cases[] = {
        {"position: 10\r\n", 1, "10"},
        {"position\r\nscale\r\n", 2, ""},  // GET_PARAMETER naming what it asks for
    };
    for (const Case &c : cases) {
        std::string body = c.body;
        std::string text = "GET_PARAMETER rtsp://h/p RTSP/1.0\r\nCSeq: 5\r\nContent-Type: application/sdp\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        int r = 0;
        RTSPMSG *m = parse(text, &r);
        ASSERT_NE(nullptr, m);
        EXPECT_EQ((int)text.size(), r) << c.body;
        EXPECT_EQ(c.records, pps_node_count(&m->sdp_ctx)) << c.body;
        JDRV *rec = rtsp_get_sdp_line(m, "position");
        ASSERT_NE(nullptr, rec) << c.body;
        EXPECT_STREQ(c.position, rec->value_string);
        rtsp_free_msg(m);
    }
}

// Only the head is parsed, with rtsp_msg_parse_part1, and it returns the head length.
// Content-Length is clamped into 0..2147483647: -5 becomes 0, and a value too large for an int
// becomes INT_MAX.
TEST_F(RtspMsg, ContentLengthFromPeerIsClamped)
{
    const char *cases[][2] = {
        {"Content-Length: -5", "0"},
        {"Content-Length: 99999999999999", "2147483647"},
        {"Content-Length: 12", "12"},
    };
    for (const auto &c : cases) {
        std::string text = std::string("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n") + c[0] + "\r\n\r\n";
        RTSPMSG *m = rtsp_get_msg_buf();
        ASSERT_NE(nullptr, m);
        memcpy(m->msg_buf, text.c_str(), text.size() + 1);
        EXPECT_EQ((int)text.size(), rtsp_msg_parse_part1(m->msg_buf, (int)text.size(), m));
        EXPECT_EQ(atoi(c[1]), m->ctt_len) << c[0];
        rtsp_free_msg(m);
    }
}

TEST_F(RtspMsg, RecognisesMessageStarts)
{
    // A start is recognised only by an uppercase method word or the RTSP/ prefix. A lowercase
    // method, an interleaved frame starting with '$', and a partial word such as "PLA" are all
    // rejected.
    EXPECT_EQ(1, rtsp_is_rtsp_msg("OPTIONS * RTSP/1.0"));
    EXPECT_EQ(1, rtsp_is_rtsp_msg("RTSP/1.0 200 OK"));
    EXPECT_EQ(1, rtsp_is_rtsp_msg("TEARDOWN"));
    EXPECT_EQ(0, rtsp_is_rtsp_msg("options * RTSP/1.0"));
    EXPECT_EQ(0, rtsp_is_rtsp_msg("$\x01\x00\x10"));
    EXPECT_EQ(0, rtsp_is_rtsp_msg("PLA"));
}

TEST_F(RtspMsg, PacketLength)
{
    EXPECT_EQ(0, rtsp_pkt_len("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n", 29));
    EXPECT_EQ(31, rtsp_pkt_len("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nX", 32));
    EXPECT_EQ(0, rtsp_pkt_len("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", 30));  // blank line past the length
}

TEST_F(RtspMsg, BuildAndSerialize)
{
    RTSPMSG *m = rtsp_get_msg_buf();
    ASSERT_NE(nullptr, m);
    // A named SDP line is written as name=value, while an empty name writes the value as given.
    // The last serialize argument of 1 adds the body after the blank line.
    rtsp_add_tx_msg_fline(m, "RTSP/1.0", "%s", "200 OK");
    rtsp_add_tx_msg_line(m, "CSeq", "%u", 7u);
    rtsp_add_tx_msg_line(m, "Public", "%s", "OPTIONS");
    rtsp_add_tx_msg_sdp_line(m, "v", "0");
    rtsp_add_tx_msg_sdp_line(m, "", "a=control:realvideo");
    char out[2048];
    int n = rtsp_msg_serialize(m, out, sizeof(out), 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 7\r\nPublic: OPTIONS\r\n\r\nv=0\r\na=control:realvideo\r\n",
              std::string(out, (size_t)n));
    // If the output buffer is too small, serialize fails with -1 rather than writing part of the
    // message.
    EXPECT_EQ(-1, rtsp_msg_serialize(m, out, 20, 1));  // never cut
    rtsp_free_msg(m);
}

TEST_F(RtspMsg, LineOverBudgetFailsTheBuild)
{
    RTSPMSG *m = rtsp_get_msg_buf();
    ASSERT_NE(nullptr, m);
    rtsp_add_tx_msg_fline(m, "RTSP/1.0", "200 OK");
    // The filler is sized so this header brings msg_buf_offset to exactly 1590 while the build
    // still succeeds.
    std::string filler(1590 - m->msg_buf_offset - 1, 'x');
    rtsp_add_tx_msg_line(m, "A", "%s", filler.c_str());
    EXPECT_EQ(1590, m->msg_buf_offset);
    EXPECT_EQ(0, m->build_failed);
    // This header does not fit: it is dropped, leaving the offset and the single header as they
    // were, and build_failed is set, so serialize refuses even with a large buffer.
    rtsp_add_tx_msg_line(m, "B", "%s", "01234567890123456789");
    EXPECT_EQ(1590, m->msg_buf_offset);
    EXPECT_EQ(1u, pps_node_count(&m->hdr_ctx));
    EXPECT_EQ(1, m->build_failed);
    char out[2048];
    EXPECT_EQ(-1, rtsp_msg_serialize(m, out, sizeof(out), 1));
    rtsp_free_msg(m);
}

TEST_F(RtspMsg, PoolExhaustion)
{
    RTSPMSG *all[8];
    for (auto &m : all) {
        m = rtsp_get_msg_buf();
        ASSERT_NE(nullptr, m);
    }
    // A ninth request fails with null once all eight are out, and freeing a null message is
    // accepted.
    EXPECT_EQ(nullptr, rtsp_get_msg_buf());
    for (auto *m : all) {
        rtsp_free_msg(m);
    }
    rtsp_free_msg(nullptr);
}

}  // namespace
