#include "rtsp_request.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <openssl/rand.h>
#include <strings.h>

#include "http_auth.h"
#include "rtsp_cfg.h"
#include "rtsp_msg.h"
#include "rtsp_rsua.h"
#include "rtsp_srv.h"
#include "rtsp_task.h"
#include "rtsp_util.h"
#include "sys_log.h"

namespace {

rtsp_req_handler g_handlers[RTSP_METHOD_TEARDOWN + 1];

// Only the task thread builds responses.
char g_date[100];

// Builds, sends and frees a response; false when no message record was free.
bool answer(RUA *rua, const char *status)
{
    RTSPMSG *msg = rsua_build_response(rua, status);
    if (msg == nullptr) {
        return false;
    }
    rsua_send_rtsp_msg(rua, msg);
    rtsp_free_msg(msg);
    return true;
}

int close_session(RUA *rua)
{
    rtsp_close_rua(rua);
    return -1;
}

// The request URI: the start line's text up to its first blank.
bool request_uri(RTSPMSG *msg, char *out, int size)
{
    const char *rest = msg->rest != nullptr ? msg->rest : "";
    size_t n = strcspn(rest, " \t");
    if (n >= (size_t)size) {
        return false;
    }
    memcpy(out, rest, n);
    out[n] = '\0';
    return true;
}

// Masks from p to the end of its line; returns the position after it.
void mask_to_line_end(const char *&p, char *out, int size, int &o)
{
    static const char k_mask[] = "***";
    for (const char *m = k_mask; *m != '\0' && o < size - 1; m++) {
        out[o++] = *m;
    }
    while (*p != '\0' && *p != '\r' && *p != '\n') {
        p++;
    }
}

}  // namespace

RTSPMSG *rsua_build_head(RUA *rua, const char *status, const char *caller, bool with_session)
{
    RTSPMSG *msg = rtsp_get_msg_buf();
    if (msg == nullptr) {
        log_print(VLOG_ERROR, "%s, rtsp_get_msg_buf return NULL!!!\r\n", caller);
        return nullptr;
    }
    msg->msg_type = RTSP_MSG_RESPONSE;
    msg->msg_sub_type = 200;
    rtsp_add_tx_msg_fline(msg, "RTSP/1.0", "%s", status);
    rtsp_add_tx_msg_line(msg, "Server", "%s", rtsp_srv_ctx.server_name);
    rtsp_add_tx_msg_line(msg, "CSeq", "%u", rua->cseq);
    rtsp_add_tx_msg_line(msg, "Date", "%s", rtsp_get_date_string());
    if (with_session && rua->sid[0] != '\0') {
        rtsp_add_tx_msg_line(msg, "Session", "%s", rua->sid);
    }
    return msg;
}

void rtsp_set_req_handler(int method, rtsp_req_handler handler)
{
    if (method > 0 && method <= RTSP_METHOD_TEARDOWN) {
        g_handlers[method] = handler;
    }
}

char *rtsp_mask_secrets(const char *text, char *out, int size)
{
    if (out == nullptr || size <= 0) {
        return out;
    }
    int o = 0;
    const char *p = text != nullptr ? text : "";
    bool line_start = true;
    while (*p != '\0' && o < size - 1) {
        if (line_start && strncasecmp(p, "Authorization:", 14) == 0) {
            for (int i = 0; i < 14 && o < size - 1; i++) {
                out[o++] = *p++;
            }
            if (o < size - 1) {
                out[o++] = ' ';
            }
            mask_to_line_end(p, out, size, o);
            continue;
        }
        if (line_start && strncasecmp(p, "a=crypto:", 9) == 0) {
            // Keep the tag and suite, hide the key material after them.
            int words = 0;
            while (*p != '\0' && *p != '\r' && *p != '\n' && o < size - 1) {
                if (*p == ' ') {
                    words++;
                    if (words == 2) {
                        out[o++] = *p++;
                        break;
                    }
                }
                out[o++] = *p++;
            }
            mask_to_line_end(p, out, size, o);
            continue;
        }
        line_start = (*p == '\n');
        out[o++] = *p++;
    }
    out[o] = '\0';
    return out;
}

int rtsp_format_date(int64_t utc_seconds, char *buf, int size)
{
    static const char *const k_days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const k_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = (time_t)utc_seconds;
    tm g{};
    if (gmtime_r(&t, &g) == nullptr) {
        return 0;
    }
    int n = snprintf(buf, (size_t)size, "%s, %s %02d %04d %02d:%02d:%02d GMT", k_days[g.tm_wday], k_months[g.tm_mon],
                     g.tm_mday, g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
    return (n > 0 && n < size) ? 1 : 0;
}

const char *rtsp_get_date_string()
{
    rtsp_format_date((int64_t)time(nullptr), g_date, sizeof(g_date));
    return g_date;
}

RTSPMSG *rsua_build_response(RUA *rua, const char *status)
{
    return rsua_build_head(rua, status, "rsua_build_response", true);
}

RTSPMSG *rsua_build_options_response(RUA *rua)
{
    RTSPMSG *msg = rsua_build_head(rua, "200 OK", "rsua_build_options_response", false);
    if (msg != nullptr) {
        rtsp_add_tx_msg_line(msg, "Public", "%s",
                             "DESCRIBE, SETUP, PLAY, PAUSE, OPTIONS, TEARDOWN, GET_PARAMETER, SET_PARAMETER, "
                             "ANNOUNCE, RECORD");
    }
    return msg;
}

RTSPMSG *rsua_build_security_response(RUA *rua)
{
    uint32_t r[2];
    if (RAND_bytes(reinterpret_cast<unsigned char *>(r), sizeof(r)) != 1) {
        log_print(VLOG_ERROR, "%s, RAND_bytes failed\r\n", "rsua_build_security_response");
        return nullptr;
    }
    RTSPMSG *msg = rsua_build_head(rua, "401 Unauthorized", "rsua_build_security_response", false);
    if (msg == nullptr) {
        return nullptr;
    }
    snprintf(rua->auth.nonce, sizeof(rua->auth.nonce), "%08X%08X", r[0], r[1]);
    snprintf(rua->auth.realm, sizeof(rua->auth.realm), "%s", RTSP_AUTH_REALM);
    rtsp_add_tx_msg_line(msg, "WWW-Authenticate", "Digest realm=\"%s\", nonce=\"%s\"", rua->auth.realm,
                         rua->auth.nonce);
    return msg;
}

int rsua_send_rtsp_msg(RUA *rua, RTSPMSG *msg)
{
    if (rua == nullptr || msg == nullptr) {
        return -1;
    }
    char buf[NET_BUF_SIZE];
    int len = rtsp_msg_serialize(msg, buf, sizeof(buf), 1);
    if (len < 0) {
        // Never a 200 with lines left out: the client learns the answer failed.
        log_print(VLOG_ERROR, "%s, response does not fit its buffer, answering 500\r\n", "rsua_send_rtsp_msg");
        len = snprintf(buf, sizeof(buf), "RTSP/1.0 500 Internal Server Error\r\nServer: %s\r\nCSeq: %u\r\nDate: %s\r\n\r\n",
                       rtsp_srv_ctx.server_name, rua->cseq, rtsp_get_date_string());
    }
    if (log_get_level() <= VLOG_DEBUG) {
        char masked[NET_BUF_SIZE];
        log_print(VLOG_DEBUG, "%s\r\n", rtsp_mask_secrets(buf, masked, sizeof(masked)));
    }
    int ret = rtsp_conn_send(rua, buf, len);
    if (ret < 1) {
        log_print(VLOG_ERROR, "%s, send message failed!!!\r\n", "rsua_send_rtsp_msg");
    }
    return ret;
}

int rtsp_check_auth(RUA *rua, RTSPMSG *msg)
{
    HTTP_AUTH_INFO client;
    memset(&client, 0, sizeof(client));
    char uri[512];
    const char *pass = nullptr;
    bool ok = rua->auth.nonce[0] != '\0' && rtsp_get_digest_info(msg, &client) && request_uri(msg, uri, sizeof(uri));
    if (ok) {
        pass = rtsp_get_user_pass(client.username);
        ok = pass != nullptr && http_digest_verify(&client, &rua->auth, msg->token, pass, uri) == 1;
    }
    if (ok) {
        return 1;
    }
    RTSPMSG *resp = rsua_build_security_response(rua);
    if (resp != nullptr) {
        rsua_send_rtsp_msg(rua, resp);
        rtsp_free_msg(resp);
    }
    return 0;
}

int rtsp_process_request(RUA *rua, RTSPMSG *msg)
{
    if (msg->msg_type != RTSP_MSG_REQUEST) {
        return close_session(rua);
    }
    char cseq[32];
    if (!rtsp_get_cseq(msg, cseq, sizeof(cseq))) {
        return close_session(rua);
    }
    rua->cseq = (uint32_t)strtoul(cseq, nullptr, 10);

    if ((g_rtsp_cfg.flags & RTSP_CFG_NEED_AUTH) && !rtsp_check_auth(rua, msg)) {
        return 0;
    }
    if (!request_uri(msg, rua->url, sizeof(rua->url))) {
        return close_session(rua);
    }

    int method = (int)msg->msg_sub_type;
    switch (method) {
    case RTSP_METHOD_DESCRIBE:
    case RTSP_METHOD_ANNOUNCE:
    case RTSP_METHOD_SETUP:
    case RTSP_METHOD_PLAY:
    case RTSP_METHOD_RECORD: {
        // Media starts only from a source that DESCRIBE or ANNOUNCE chose.
        bool needs_source = method == RTSP_METHOD_PLAY || method == RTSP_METHOD_RECORD;
        rtsp_req_handler handler = g_handlers[method];
        if (handler == nullptr || (needs_source && !rua_has_source(rua)) || !handler(rua, msg)) {
            return close_session(rua);
        }
        return 0;
    }
    case RTSP_METHOD_OPTIONS: {
        RTSPMSG *resp = rsua_build_options_response(rua);
        if (resp == nullptr) {
            return close_session(rua);
        }
        rsua_send_rtsp_msg(rua, resp);
        rtsp_free_msg(resp);
        return 0;
    }
    case RTSP_METHOD_PAUSE:
        if (rua->state == RUA_STATE_PLAYING) {
            answer(rua, "200 OK");
            if (rtsp_media_pause(rua)) {
                rua->state = RUA_STATE_PAUSED;
            }
        }
        return 0;
    case RTSP_METHOD_SET_PARAMETER:
    case RTSP_METHOD_GET_PARAMETER:
        answer(rua, "200 OK");
        return 0;
    case RTSP_METHOD_TEARDOWN:
        rua->state = RUA_STATE_INIT;
        answer(rua, "200 OK");
        return close_session(rua);
    default:
        return 0;
    }
}
