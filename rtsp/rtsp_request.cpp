#include "rtsp_request.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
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
#include "sys_text.h"

namespace {

rtsp_req_handler g_handlers[RTSP_METHOD_TEARDOWN + 1];

// Only the task thread builds responses.
char g_date[100];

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

constexpr char k_mask[] = "***";

// The header name of a line ("Authorization", also written with blanks
// before it or before its colon): the length up to and including the colon,
// 0 when the line is not that header.
size_t auth_header(const char *line, size_t len)
{
    static const char *const k_names[] = {"Authorization", "Proxy-Authorization"};
    size_t p = strspn(line, " \t");
    for (const char *name : k_names) {
        size_t n = strlen(name);
        if (p + n > len || strncasecmp(line + p, name, n) != 0) {
            continue;
        }
        size_t q = p + n;
        while (q < len && (line[q] == ' ' || line[q] == '\t')) {
            q++;
        }
        if (q < len && line[q] == ':') {
            return q + 1;
        }
    }
    return 0;
}

// A query or parameter name whose value is a credential.
bool secret_name(const char *name, size_t n)
{
    static const char *const k_parts[] = {"token", "pass", "pwd", "secret", "auth", "sig", "credential"};
    if (n == 0 || n >= 64) {
        return false;
    }
    if (text_contains_any(name, n, k_parts, std::size(k_parts))) {
        return true;
    }
    return n >= 3 && strncasecmp(name + n - 3, "key", 3) == 0;
}

bool value_end(char c)
{
    return c == '\0' || c == '&' || c == ';' || c == ' ' || c == '\t' || c == '"' || c == '\r' || c == '\n' ||
           c == ',' || c == '#';
}

// Copies one line (without its end), masking the user information of URLs
// ("scheme://user:password@host") and credential-like query values.
void mask_line_values(const char *line, size_t len, TEXT_OUT &m)
{
    size_t i = 0;
    while (i < len) {
        if (i + 3 <= len && strncmp(line + i, "://", 3) == 0) {
            m.put(line + i, 3);
            i += 3;
            size_t auth_end = i;
            while (auth_end < len && strchr("/?# \t\"<>", line[auth_end]) == nullptr) {
                auth_end++;
            }
            const char *at = nullptr;
            for (size_t k = i; k < auth_end; k++) {
                if (line[k] == '@') {
                    at = line + k;
                }
            }
            if (at != nullptr) {
                m.put(k_mask, 3);
                i = (size_t)(at - line);
            }
            continue;
        }
        char c = line[i];
        m.put(c);
        i++;
        if (c != '?' && c != '&' && c != ';') {
            continue;
        }
        size_t n = 0;
        while (i + n < len && (isalnum((unsigned char)line[i + n]) || line[i + n] == '_' || line[i + n] == '-' ||
                               line[i + n] == '.')) {
            n++;
        }
        if (i + n < len && line[i + n] == '=' && secret_name(line + i, n)) {
            m.put(line + i, n + 1);
            i += n + 1;
            while (i < len && !value_end(line[i])) {
                i++;
            }
            m.put(k_mask, 3);
        }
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
    TEXT_OUT m{out, size, 0};
    const char *p = text != nullptr ? text : "";
    bool in_auth = false;  // continuation lines of a folded Authorization belong to it
    while (*p != '\0') {
        size_t len = strcspn(p, "\r\n");
        size_t end_len = strspn(p + len, "\r\n");
        size_t head = auth_header(p, len);
        bool folded = len > 0 && (p[0] == ' ' || p[0] == '\t');
        if (head != 0) {
            m.put(p, head);
            m.put(' ');
            m.put(k_mask, 3);
            in_auth = true;
        } else if (in_auth && folded) {
            m.put(p, strspn(p, " \t"));
            m.put(k_mask, 3);
        } else if (strncasecmp(p, "a=crypto:", 9) == 0) {
            // Keep the tag and suite, hide the key material after them.
            in_auth = false;
            size_t keep = 0;
            int words = 0;
            while (keep < len && words < 2) {
                if (p[keep++] == ' ') {
                    words++;
                }
            }
            m.put(p, keep);
            m.put(k_mask, 3);
        } else {
            in_auth = false;
            mask_line_values(p, len, m);
        }
        m.put(p + len, end_len);
        p += len + end_len;
    }
    out[m.o] = '\0';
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

int rtsp_answer(RUA *rua, const char *status)
{
    RTSPMSG *msg = rsua_build_response(rua, status);
    if (msg == nullptr) {
        return 0;
    }
    rsua_send_rtsp_msg(rua, msg);
    rtsp_free_msg(msg);
    return 1;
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
        int err = errno;
        // A client may close as soon as it has sent its last request
        // (TEARDOWN and gone): the answer has nobody to go to, which is no
        // fault of ours.
        if (err == ENOTCONN || err == EPIPE || err == ECONNRESET) {
            log_print(VLOG_DEBUG, "%s, the client has closed the connection, answer not sent\r\n",
                      "rsua_send_rtsp_msg");
        } else {
            log_print(VLOG_ERROR, "%s, send message failed!!!\r\n", "rsua_send_rtsp_msg");
        }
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
        if ((needs_source || method == RTSP_METHOD_SETUP) && !rua_has_source(rua)) {
            // Said before the close, so the player can tell why.
            rtsp_answer(rua, RTSP_STATUS_WRONG_STATE);
            return close_session(rua);
        }
        if (handler == nullptr || !handler(rua, msg)) {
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
            rtsp_answer(rua, "200 OK");
            if (rtsp_media_pause(rua)) {
                rua->state = RUA_STATE_PAUSED;
            }
        } else if (rua->state == RUA_STATE_PAUSED) {
            rtsp_answer(rua, "200 OK");
        } else {
            rtsp_answer(rua, RTSP_STATUS_WRONG_STATE);  // nothing plays yet
        }
        return 0;
    case RTSP_METHOD_SET_PARAMETER:
    case RTSP_METHOD_GET_PARAMETER:
        rtsp_answer(rua, "200 OK");
        return 0;
    case RTSP_METHOD_TEARDOWN:
        rua->state = RUA_STATE_INIT;
        rtsp_answer(rua, "200 OK");
        return close_session(rua);
    default:
        return 0;
    }
}
