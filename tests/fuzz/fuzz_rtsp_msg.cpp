// Feeds peer bytes through the RTSP message parser and every header and SDP
// accessor that reads them.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "http_auth.h"
#include "rtsp_msg.h"
#include "rtsp_util.h"
#include "sys_buf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The pools are set up once per process. If either init fails, every input is skipped.
    static bool ready = sys_buf_init(8) && rtsp_msg_buf_init(8);
    // The size must leave room for the NUL written at msg_buf[size].
    if (!ready || size >= NET_BUF_SIZE) {
        return 0;
    }
    RTSPMSG *msg = rtsp_get_msg_buf();
    if (msg == nullptr) {
        return 0;
    }
    memcpy(msg->msg_buf, data, size);
    msg->msg_buf[size] = '\0';
    rtsp_is_rtsp_msg(msg->msg_buf);
    int head = rtsp_pkt_len(msg->msg_buf, (int)size);
    // The accessors run only when part1 consumes exactly the head length rtsp_pkt_len reported.
    if (head > 0 && rtsp_msg_parse_part1(msg->msg_buf, head, msg) == head) {
        int body = msg->ctt_len;
        // The body is parsed only when Content-Length is positive, fits in the bytes after the
        // head and leaves room for the NUL written after it: size 100 with head 80 allows 1 to 20
        // bytes.
        if (body > 0 && body < (int)size - head + 1 && head + body < NET_BUF_SIZE) {
            msg->msg_buf[head + body] = '\0';
            rtsp_msg_parse_part2(msg->msg_buf + head, body, msg);
        }
        // From here on the accessors run whether or not a body was parsed, so the SDP readers also
        // see messages that carry no SDP.
        char text[512];
        int n = 0;
        uint16_t a = 0;
        uint16_t b = 0;
        int64_t t1 = 0;
        int64_t t2 = 0;
        rtsp_get_cseq(msg, text, sizeof(text));
        rtsp_get_session_info(msg, text, sizeof(text), &n);
        rtsp_get_session_id(msg, text, sizeof(text));
        rtsp_get_headline_string(msg, "Accept", text, sizeof(text));
        rtsp_match_headline(msg, "Require", "onvif-replay");
        rtsp_get_content_base(msg, text, sizeof(text));
        rtsp_get_user_agent(msg, text, sizeof(text));
        rtsp_get_tcp_transport(msg, &a);
        rtsp_get_udp_transport(msg, &a, &b);
        rtsp_get_mc_transport(msg, text, &a);
        rtsp_get_scale(msg, &n);
        rtsp_get_rate_control(msg, &n);
        rtsp_get_immediate(msg, &n);
        // Both outputs point at n, so one int receives both values.
        rtsp_get_frames(msg, &n, &n);
        // RTP-Info entries are matched against these two control URLs.
        rtsp_get_rtp_info(msg, "rtsp://h/x/realvideo", &t1, "rtsp://h/x/realaudio", &t2);
        HTTP_AUTH_INFO auth;
        memset(&auth, 0, sizeof(auth));
        rtsp_get_digest_info(msg, &auth);
        rtsp_get_auth_digest_info(msg, &auth);
        // attrs gives room for 8 lines of 500 bytes, the same count that is passed with it.
        uint8_t pts[RTSP_MAX_PT];
        char attrs[8][500];
        uint32_t ip = 0;
        // Each media kind is queried once without a direction filter and once with sendonly.
        for (const char *media : {"video", "audio", "application"}) {
            rtsp_get_remote_cap(msg, media, &a, pts, &n, nullptr);
            rtsp_get_remote_cap(msg, media, &a, pts, &n, "sendonly");
            rtsp_get_remote_media_control(msg, media, text, sizeof(text), nullptr);
            rtsp_get_remote_media_attrs(msg, media, attrs, 8, &n, nullptr);
        }
        rtsp_get_remote_media_ip(msg, &ip);
        rtsp_get_sdp_range(msg, &t1, &t2);
        rtsp_is_sdp_broadcast(msg);
    }
    // The buffer goes back to the pool whether or not the parse succeeded.
    rtsp_free_msg(msg);
    return 0;
}
