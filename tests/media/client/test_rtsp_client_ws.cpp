// The pull client's WebSocket receive side: answers and interleaved packets
// cut anywhere by frames go through the same splitter as TCP bytes (a packet
// that completes in the middle of a frame lets the rest of the frame go on),
// pings get a masked pong with the same payload, requests leave as masked
// binary frames, close and continuation frames end the connection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http_cln.h"
#include "rtsp_client.h"
#include "rtsp_msg.h"
#include "sys_buf.h"

namespace {

// Builds an unmasked server frame: the FIN bit 0x80 ORed with the opcode, then one length byte for
// payloads under 126, otherwise 126 and a 16-bit big-endian length. A 300-byte binary frame starts
// 0x82, 126, 0x01, 0x2C.
std::vector<uint8_t> frame(int opcode, const std::string &payload, bool fin = true)
{
    std::vector<uint8_t> f;
    f.push_back((uint8_t)((fin ? 0x80 : 0) | opcode));
    size_t n = payload.size();
    if (n < 126) {
        f.push_back((uint8_t)n);
    } else {
        f.push_back(126);
        f.push_back((uint8_t)(n >> 8));
        f.push_back((uint8_t)n);
    }
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Builds an interleaved packet: '$', the channel, a 16-bit big-endian length, then len fill bytes
// with the second one set to 200, so len must be at least 2. For len 3000 the length bytes are
// 0x0B, 0xB8.
std::string packet(int channel, int len, char fill)
{
    std::string p = "$";
    p += (char)channel;
    p += (char)(len >> 8);
    p += (char)(len & 0xFF);
    std::string body((size_t)len, fill);
    body[1] = (char)200;  // an RTCP sender report's type
    return p + body;
}

struct Rtcp {
    std::vector<std::string> packets;
    // user is the pointer given to set_notify_cb; the third argument is ignored.
    static void cb(uint8_t *data, int len, int, void *user)
    {
        static_cast<Rtcp *>(user)->packets.emplace_back(reinterpret_cast<char *>(data), (size_t)len);
    }
};

class ClientWs : public ::testing::Test {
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
        // sv[0] serves as the client's WebSocket connection; the test reads what the client sends
        // from sv[1].
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        auto *req = new HTTPREQ();
        req->sock = sv[0];  // closed by the client's close
        c.rcua.ws = req;
        c.rcua.flags |= RCUA_F_WEBSOCKET;
        c.rcua.ws_frame.buf_size = 65536;
        // feed copies into this buffer without a bound, so each test keeps its fed but unconsumed
        // bytes below 65536.
        c.rcua.ws_frame.data = static_cast<uint8_t *>(malloc(65536));
        snprintf(c.rcua.url, sizeof(c.rcua.url), "%s", "rtsp://127.0.0.1:80/live");
        c.rcua.state = RCUA_STATE_OPTIONS;
        c.rcua.cseq = 1;
    }
    void TearDown() override
    {
        c.rtsp_close();
        close(sv[1]);
    }
    // Appends after the bytes already held, as if just read from the socket, and returns what
    // rtsp_ws_data_process returns: 1 to go on, 0 to end the connection.
    int feed(const std::vector<uint8_t> &bytes)
    {
        WS_FRAME &f = c.rcua.ws_frame;
        memcpy(f.data + f.rcv_len, bytes.data(), bytes.size());
        f.rcv_len += (uint32_t)bytes.size();
        return c.rtsp_ws_data_process();
    }
    // One frame the client sent: opcode and unmasked payload; -1 none.
    int sent(std::string *payload)
    {
        pollfd pfd = {sv[1], POLLIN, 0};
        // -1 after 200 ms of silence is how the tests show that the client sent nothing.
        if (poll(&pfd, 1, 200) <= 0) {
            return -1;
        }
        uint8_t head[14];
        if (read(sv[1], head, 2) != 2) {
            return -1;
        }
        EXPECT_TRUE(head[1] & 0x80) << "client frames are masked";
        // A length of 126 means a 16-bit big-endian length follows.
        size_t n = head[1] & 0x7F;
        if (n == 126) {
            EXPECT_EQ(read(sv[1], head + 2, 2), 2);
            n = ((size_t)head[2] << 8) | head[3];
        }
        uint8_t key[4];
        EXPECT_EQ(read(sv[1], key, 4), 4);
        std::string p(n, '\0');
        size_t got = 0;
        // A stream socket may return fewer bytes than asked, so reading goes on until all n have
        // come.
        while (got < n) {
            ssize_t r = read(sv[1], &p[got], n - got);
            if (r <= 0) {
                return -1;
            }
            got += (size_t)r;
        }
        for (size_t i = 0; i < n; i++) {
            p[i] = (char)(p[i] ^ key[i & 3]);
        }
        *payload = p;
        // 2 for a binary request, 10 for a pong.
        return head[0] & 0x0F;
    }
    CRtspClient c;
    int sv[2] = {-1, -1};
};

TEST_F(ClientWs, AnswerSplitOverFramesIsParsedOnceWhole)
{
    std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE, PLAY\r\n\r\n";
    std::string out;
    for (size_t cut : {1u, 5u, 17u, 40u}) {
        SCOPED_TRACE(cut);
        // The previous round left the state at DESCRIBE, so each round resets it. The first part
        // goes as a binary frame (2) and the rest as a text frame (1), and both are taken.
        c.rcua.state = RCUA_STATE_OPTIONS;
        ASSERT_EQ(feed(frame(2, answer.substr(0, cut))), 1);
        EXPECT_EQ(sent(&out), -1) << "nothing before the answer is whole";
        ASSERT_EQ(feed(frame(1, answer.substr(cut))), 1);
        ASSERT_EQ(sent(&out), 2);
        EXPECT_EQ(out.rfind("DESCRIBE rtsp://127.0.0.1:80/live RTSP/1.0\r\n", 0), 0u) << out;
        EXPECT_EQ(c.rcua.state, (uint32_t)RCUA_STATE_DESCRIBE);
    }
}

TEST_F(ClientWs, PingGetsMaskedPongWithTheSamePayload)
{
    std::string out;
    // 125 bytes is the longest payload that still fits the one-byte length.
    for (std::string payload : {std::string(), std::string("abc"), std::string(125, 'x')}) {
        ASSERT_EQ(feed(frame(9, payload)), 1);
        ASSERT_EQ(sent(&out), 10);
        EXPECT_EQ(out, payload);
    }
    EXPECT_EQ(feed(frame(10, "late pong")), 1);
}

TEST_F(ClientWs, PacketCompletedInsideAFrameLetsTheRestGoOn)
{
    Rtcp rtcp;
    c.set_notify_cb(nullptr, &rtcp);
    c.set_rtcp_cb(Rtcp::cb);
    c.rcua.tracks[0].setup_done = 1;
    // Track 0 uses channel 0; the packets here use channel 1 and are expected at the RTCP
    // callback.
    c.rcua.tracks[0].channel = 0;
    c.rcua.state = RCUA_STATE_PLAYING;
    std::string big = packet(1, 3000, 'a');  // longer than the text buffer
    std::string small = packet(1, 20, 'b');
    std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 1\r\n\r\n";
    std::string stream = big + small + answer + small;
    // Cuts inside the header, inside the big packet, right after it, inside
    // the answer.
    std::vector<size_t> cuts = {2, 100, big.size() - 1, big.size() + 7, big.size() + small.size() + 9};
    // With big.size() at 3004, the cuts fall at 2, 100, 3003, 3011 and 3037, and each piece goes
    // in its own binary frame.
    size_t at = 0;
    for (size_t cut : cuts) {
        ASSERT_EQ(feed(frame(2, stream.substr(at, cut - at))), 1) << cut;
        at = cut;
    }
    ASSERT_EQ(feed(frame(2, stream.substr(at))), 1);
    // Each packet arrives with its 4-byte head stripped, and the answer between the small packets
    // does not hold back the last one.
    ASSERT_EQ(rtcp.packets.size(), 3u);
    EXPECT_EQ(rtcp.packets[0], big.substr(4));
    EXPECT_EQ(rtcp.packets[1], small.substr(4));
    EXPECT_EQ(rtcp.packets[2], small.substr(4));
    EXPECT_EQ(c.rcua.rx_len, 0);
}

TEST_F(ClientWs, CloseAndContinuationFramesEndTheConnection)
{
    EXPECT_EQ(feed(frame(8, "")), 0);
    // The refused frame is cleared by hand so the next one starts in an empty buffer.
    c.rcua.ws_frame.rcv_len = 0;
    EXPECT_EQ(feed(frame(0, "more")), 0);
    c.rcua.ws_frame.rcv_len = 0;
    // An incomplete frame waits for its bytes.
    std::vector<uint8_t> f = frame(2, std::string(300, 'z'));
    // 4 head bytes plus 300 make 304; only 294 are fed, and the call returns 1 to wait for the
    // rest.
    f.resize(f.size() - 10);
    EXPECT_EQ(feed(f), 1);
}

}  // namespace
