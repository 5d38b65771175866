// HTTP message parsing and building: start lines, headers, content types,
// lengths a peer may lie about, and the log masking.
#include "http_msg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sys_buf.h"

namespace {

class HttpMsg : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sys_buf_init(16);
        http_msg_buf_init(16);
    }
    static void TearDownTestSuite()
    {
        http_msg_buf_deinit();
        sys_buf_deinit();
    }

    // Parses the whole text; the record (caller frees) and the result.
    static HTTPMSG *parse(const std::string &text, int *result)
    {
        HTTPMSG *msg = http_get_msg_buf((int)text.size() + 1);
        EXPECT_NE(msg, nullptr);
        memcpy(msg->msg_buf, text.data(), text.size());
        msg->msg_buf[text.size()] = '\0';
        *result = http_msg_parse(msg->msg_buf, (int)text.size(), msg);
        return msg;
    }
};

TEST_F(HttpMsg, StartLinesAndHeaders)
{
    struct Case {
        const char *text;
        int type;
        int sub;
        const char *token;
    };
    const Case cases[] = {
        {"GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", HTTP_MSG_REQUEST, HTTP_METHOD_GET, "GET"},
        {"POST / HTTP/1.0\r\n\r\n", HTTP_MSG_REQUEST, HTTP_METHOD_POST, "POST"},
        {"M-SEARCH * HTTP/1.1\r\nST: x\r\n\r\n", HTTP_MSG_REQUEST, HTTP_METHOD_MSEARCH, "M-SEARCH"},
        {"PUT /x HTTP/1.1\r\n\r\n", HTTP_MSG_REQUEST, 0, "PUT"},
        {"HTTP/1.1 200 OK\r\nServer: s\r\n\r\n", HTTP_MSG_RESPONSE, 200, "HTTP/1.1"},
        {"http/1.0 401 Unauthorized\r\n\r\n", HTTP_MSG_RESPONSE, 401, "http/1.0"},
        {"HTTP/1.1 OK\r\n\r\n", HTTP_MSG_INVALID, 0, ""},
        {"HTTP/1.1 200 OK\nHost: lf\n\n", HTTP_MSG_RESPONSE, 200, "HTTP/1.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int r = 0;
        HTTPMSG *msg = parse(c.text, &r);
        EXPECT_EQ(msg->msg_type, c.type);
        if (c.type != HTTP_MSG_INVALID) {
            EXPECT_EQ(r, (int)strlen(c.text));
            EXPECT_EQ(msg->msg_sub_type, c.sub);
            EXPECT_STREQ(msg->token, c.token);
        } else {
            EXPECT_EQ(r, -1);
        }
        http_free_msg(msg);
    }
}

TEST_F(HttpMsg, ContentTypesBoundaryKeepAliveAndLongNames)
{
    int r = 0;
    HTTPMSG *msg = parse("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=--myb\r\n"
                         "Connection: Keep-Alive\r\nConnection: close\r\n"
                         "Abcdefghijabcdefghijabcdefghijabcdefghij: v\r\n\r\n",
                         &r);
    EXPECT_GT(r, 0);
    EXPECT_EQ(msg->ctt_type, HTTP_CTT_MULTIPART);
    EXPECT_STREQ(msg->boundary, "myb");
    EXPECT_EQ(msg->keep_alive, 1);
    JDRV *longname = http_find_headline(msg, "Abcdefghijabcdefghijabcdefghija");
    ASSERT_NE(longname, nullptr);
    EXPECT_STREQ(longname->value_string, "v");
    http_free_msg(msg);

    const std::pair<const char *, int> types[] = {
        {"application/sdp", HTTP_CTT_SDP}, {"TEXT/PLAIN", HTTP_CTT_TXT},
        {"application/x-rtsp-tunnelled", HTTP_CTT_RTSP_TUNNELLED}, {"image/jpeg", HTTP_CTT_JPG},
        {"application/json; charset=utf-8", HTTP_CTT_JSON}, {"video/mp4", HTTP_CTT_NONE}};
    for (const auto &t : types) {
        std::string text = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + t.first + "\r\n\r\n";
        msg = parse(text, &r);
        EXPECT_EQ(msg->ctt_type, t.second) << t.first;
        http_free_msg(msg);
    }
}

TEST_F(HttpMsg, ContentLengthFromPeersIsChecked)
{
    struct Case {
        const char *value;
        bool ok;
        int len;
    };
    const Case cases[] = {
        {"0", true, 0},           {"12", true, 12},         {" 7 ", true, 7},
        {"2147483647", true, 2147483647},
        {"-1", false, 0},         {"2147483648", false, 0}, {"99999999999", false, 0},
        {"12abc", false, 0},      {"", false, 0},           {"+5", false, 0},
        {"0x10", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        std::string text = std::string("POST / HTTP/1.1\r\nContent-Length: ") + c.value + "\r\n\r\n";
        HTTPMSG *msg = http_get_msg_buf((int)text.size() + 1);
        memcpy(msg->msg_buf, text.c_str(), text.size() + 1);
        int head = http_pkt_len(msg->msg_buf);
        int r = http_msg_parse_part1(msg->msg_buf, head, msg);
        EXPECT_EQ(r == head, c.ok);
        if (c.ok) {
            EXPECT_EQ(msg->ctt_len, c.len);
        }
        http_free_msg(msg);
    }
    // Two lengths that disagree.
    int r = 0;
    HTTPMSG *msg = parse("POST / HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 40\r\n\r\nabcd", &r);
    EXPECT_EQ(r, -1);
    http_free_msg(msg);
}

TEST_F(HttpMsg, BodyIsAttachedOnlyWhenItArrived)
{
    int r = 0;
    HTTPMSG *msg = parse("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello", &r);
    EXPECT_EQ(r, (int)strlen("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"));
    EXPECT_STREQ(http_get_ctt(msg), "hello");
    http_free_msg(msg);
    // Announces more than was handed in: nothing past the end is attached.
    msg = parse("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 500\r\n\r\nhello", &r);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(http_get_ctt(msg), nullptr);
    http_free_msg(msg);
}

TEST_F(HttpMsg, PacketLengthAndRecognition)
{
    EXPECT_EQ(http_pkt_len("GET / HTTP/1.1\r\nHost: x\r\n\r\nrest"), 27);
    EXPECT_EQ(http_pkt_len("GET / HTTP/1.1\nHost: x\n\nrest"), 24);
    EXPECT_EQ(http_pkt_len("GET / HTTP/1.1\r\nHost: x\r\n"), 0);
    EXPECT_EQ(http_is_http_msg("GET /"), 1);
    EXPECT_EQ(http_is_http_msg("HTTP/1.0 200"), 1);
    EXPECT_EQ(http_is_http_msg("get /"), 0);
    EXPECT_EQ(http_is_http_msg("OPTIONS rtsp://x RTSP/1.0"), 0);
}

TEST_F(HttpMsg, BuildLinesWithinBudget)
{
    HTTPMSG *msg = http_get_msg_buf(100);
    http_add_tx_line(msg, "Server", "%s", "quorbeline");
    std::string big(HTTP_BUILD_BUDGET, 'x');
    http_add_tx_line(msg, "Big", "%s", big.c_str());
    EXPECT_STREQ(http_get_headline(msg, "server"), "quorbeline");
    EXPECT_EQ(http_get_headline(msg, "Big"), nullptr);
    http_free_msg(msg);
}

TEST_F(HttpMsg, SecretsAreMaskedForTheLog)
{
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\nHost: h\r\n",
         "GET / HTTP/1.1\r\nAuthorization: ***\r\nHost: h\r\n"},
        {"GET /n?token=abc&addr=1.2.3.4&api_key=zz HTTP/1.1\r\n",
         "GET /n?token=***&addr=1.2.3.4&api_key=*** HTTP/1.1\r\n"},
        {"url=http://user:secret@host/x", "url=http://user:***@host/x"},
    };
    for (const Case &c : cases) {
        char out[512];
        EXPECT_STREQ(http_mask_secrets(c.in, out, sizeof(out)), c.out);
    }
}

}  // namespace
