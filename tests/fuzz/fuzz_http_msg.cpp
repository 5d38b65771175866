// Feeds peer bytes through the HTTP message parser the way the server and
// the client take them: head length, head parse, the length checks, the body,
// the header accessors, the authentication headers and the log masking.
#include <cstdint>
#include <cstring>

#include "http_auth.h"
#include "http_msg.h"
#include "sys_buf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = sys_buf_init(8) && http_msg_buf_init(8);
    if (!ready || size > 8192) {
        return 0;
    }
    HTTPMSG *msg = http_get_msg_buf((int)size + 1);
    if (msg == nullptr) {
        return 0;
    }
    memcpy(msg->msg_buf, data, size);
    msg->msg_buf[size] = '\0';
    http_is_http_msg(msg->msg_buf);
    char masked[1024];
    http_mask_secrets(msg->msg_buf, masked, sizeof(masked));
    int head = http_pkt_len(msg->msg_buf);
    if (head > 0 && head <= (int)size && http_msg_parse_part1(msg->msg_buf, head, msg) == head) {
        int body = msg->ctt_len;
        if (body > 0 && body <= (int)size - head) {
            msg->msg_buf[head + body] = '\0';
            http_msg_parse_part2(msg->msg_buf + head, body, msg);
        }
        char uri[256];
        http_get_request_uri(msg, uri, sizeof(uri));
        http_get_headline(msg, "x-sessioncookie");
        for (JDRV *h = http_find_headline(msg, "Host"); h != nullptr; h = http_find_headline_next(msg, "Host", h)) {
        }
        HTTP_AUTH_INFO auth;
        memset(&auth, 0, sizeof(auth));
        http_get_auth_info(msg, &auth);
        memset(&auth, 0, sizeof(auth));
        http_get_auth_digest_info(msg, &auth);
        http_get_ctt(msg);
    }
    http_free_msg(msg);
    return 0;
}
