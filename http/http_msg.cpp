#include "http_msg.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <strings.h>

#include "http_auth.h"
#include "msg_line.h"
#include "sys_log.h"
#include "sys_text.h"

namespace {

// Searched in this order: "M-POST" must not be taken for "POST".
const MSG_METHOD k_methods[] = {
    {"GET", 3, HTTP_METHOD_GET},           {"POST", 4, HTTP_METHOD_POST},
    {"HEAD", 4, HTTP_METHOD_HEAD},         {"M-POST", 6, HTTP_METHOD_MPOST},
    {"M-SEARCH", 8, HTTP_METHOD_MSEARCH},  {"NOTIFY", 6, HTTP_METHOD_NOTIFY},
    {"SUBSCRIBE", 9, HTTP_METHOD_SUBSCRIBE}, {"UNSUBSCRIBE", 11, HTTP_METHOD_UNSUBSCRIBE},
};

struct CttEntry {
    const char *name;
    int code;
};

const CttEntry k_ctt_types[] = {
    {"application/sdp", HTTP_CTT_SDP},
    {"text/plain", HTTP_CTT_TXT},
    {"text/html", HTTP_CTT_HTM},
    {"application/soap+xml", HTTP_CTT_XML},
    {"text/xml", HTTP_CTT_XML},
    {"application/xml", HTTP_CTT_XML},
    {"application/octet-stream", HTTP_CTT_BIN},
    {"image/jpeg", HTTP_CTT_JPG},
    {"application/x-rtsp-tunnelled", HTTP_CTT_RTSP_TUNNELLED},
    {"multipart/x-mixed-replace", HTTP_CTT_MULTIPART},
    {"video/x-flv", HTTP_CTT_FLV},
    {"application/json", HTTP_CTT_JSON},
};

PPSN_CTX *g_msg_pool = nullptr;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

void http_first_line_parse(char *line, int len, HTTPMSG *msg)
{
    int p = msg_start_word(line, len, TOKEN_ANY, msg->token, sizeof(msg->token), &msg->rest);
    if (p < 0) {
        return;
    }
    if (strcasecmp(msg->token, "HTTP/1.1") == 0 || strcasecmp(msg->token, "HTTP/1.0") == 0) {
        long status = 0;
        if (msg_status_code(line, p, len, 3, &status)) {
            msg->msg_type = HTTP_MSG_RESPONSE;
            msg->msg_sub_type = (int32_t)status;
        }
        return;
    }
    msg->msg_type = HTTP_MSG_REQUEST;
    msg->msg_sub_type = http_method_code(msg->token);
}

// Credential-like query parameter names, compared as substrings.
bool secret_name(const char *name, size_t len)
{
    static const char *const k_words[] = {"token", "key", "pass", "pwd", "secret", "auth", "sig", "session"};
    return text_contains_any(name, len, k_words, std::size(k_words)) != 0;
}

bool line_end(char c)
{
    return c == '\0' || c == '\r' || c == '\n';
}

}  // namespace

int http_method_code(const char *name)
{
    return msg_method_code(k_methods, std::size(k_methods), name);
}

int http_ctt_type_code(const char *type_word)
{
    for (const CttEntry &c : k_ctt_types) {
        if (strcasecmp(type_word, c.name) == 0) {
            return c.code;
        }
    }
    return HTTP_CTT_NONE;
}

int http_is_text_ctt(int type)
{
    return (type >= HTTP_CTT_SDP && type <= HTTP_CTT_XML) || type == HTTP_CTT_JSON;
}

int http_msg_buf_init(int n)
{
    return pps_pool_create_once(&g_msg_pool, n, (int)sizeof(HTTPMSG));
}

void http_msg_buf_deinit()
{
    pps_pool_destroy(&g_msg_pool);
}

uint32_t http_msg_buf_idle_num()
{
    return g_msg_pool != nullptr ? pps_node_count(g_msg_pool) : 0;
}

void http_msg_ctx_init(HTTPMSG *msg)
{
    if (msg != nullptr) {
        jdrv_ctx_init(&msg->hdr_ctx);
        jdrv_ctx_init(&msg->ctt_ctx);
    }
}

HTTPMSG *http_get_msg_buf(int size)
{
    if (size < 0) {
        return nullptr;
    }
    auto *msg = static_cast<HTTPMSG *>(pps_fl_pop(g_msg_pool));
    if (msg == nullptr) {
        log_print(VLOG_ERROR, "%s, pop null!!!\r\n", "http_get_msg_buf");
        return nullptr;
    }
    memset(msg, 0, sizeof(*msg));
    if (size <= NET_BUF_SIZE) {
        msg->msg_buf = net_buf_get_idle();
        msg->msg_buf_size = NET_BUF_SIZE;
    } else {
        msg->msg_buf = static_cast<char *>(malloc((size_t)size));
        msg->msg_buf_size = size;
    }
    if (msg->msg_buf == nullptr) {
        log_print(VLOG_ERROR, "%s, net_buf_get_idle failed\r\n", "http_get_msg_buf");
        pps_fl_push(g_msg_pool, msg);
        return nullptr;
    }
    msg->msg_buf[0] = '\0';
    msg->msg_type = HTTP_MSG_INVALID;
    http_msg_ctx_init(msg);
    return msg;
}

void http_msg_push(HTTPMSG *msg)
{
    if (msg != nullptr) {
        pps_fl_push(g_msg_pool, msg);
    }
}

void http_free_msg_ctx(HTTPMSG *msg, int which)
{
    if (msg != nullptr) {
        jdrv_ctx_free(which == 0 ? &msg->hdr_ctx : &msg->ctt_ctx);
    }
}

void http_free_msg_content(HTTPMSG *msg)
{
    if (msg == nullptr) {
        return;
    }
    http_free_msg_ctx(msg, 0);
    http_free_msg_ctx(msg, 1);
    if (msg->msg_buf != nullptr) {
        if (msg->msg_buf_size > NET_BUF_SIZE) {
            free(msg->msg_buf);
        } else {
            net_buf_free(msg->msg_buf);
        }
    }
    msg->msg_buf = nullptr;
    msg->msg_buf_size = 0;
}

void http_free_msg(HTTPMSG *msg)
{
    if (msg == nullptr) {
        return;
    }
    http_free_msg_content(msg);
    pps_fl_push(g_msg_pool, msg);
}

int http_is_http_msg(const char *text)
{
    if (text == nullptr) {
        return 0;
    }
    if (msg_begins_with_method(k_methods, std::size(k_methods), text)) {
        return 1;
    }
    return (strncmp(text, "HTTP/1.1", 8) == 0 || strncmp(text, "HTTP/1.0", 8) == 0) ? 1 : 0;
}

int http_pkt_len(const char *text)
{
    if (text == nullptr) {
        return 0;
    }
    for (int i = 0; text[i] != '\0'; i++) {
        if (text[i] == '\r' && text[i + 1] == '\n' && text[i + 2] == '\r' && text[i + 3] == '\n') {
            return i + 4;
        }
        if (text[i] == '\n' && text[i + 1] == '\n') {
            return i + 2;
        }
    }
    return 0;
}

int http_line_parse(char *text, int len, char sep, PPSN_CTX *list, const char *caller)
{
    return http_line_parse_ex(text, len, sep, list, caller, true);
}

int http_line_parse_ex(char *text, int len, char sep, PPSN_CTX *list, const char *caller, bool blank_before_sep)
{
    return msg_line_parse(text, len, sep, list, caller, blank_before_sep ? MSG_LINE_BLANK_BEFORE_SEP : 0);
}

JDRV *http_find_line(PPSN_CTX *list, const char *name, JDRV *after)
{
    return msg_find_line(list, name, after);
}

int http_parse_content_length(const char *text, int32_t *value)
{
    if (text == nullptr) {
        return 0;
    }
    const char *p = text;
    while (is_blank(*p)) {
        p++;
    }
    int64_t v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p - '0');
        if (++digits > 10 || v > 0x7FFFFFFF) {
            return 0;
        }
        p++;
    }
    while (is_blank(*p) || *p == '\r' || *p == '\n') {
        p++;
    }
    if (digits == 0 || *p != '\0') {
        return 0;
    }
    if (value != nullptr) {
        *value = (int32_t)v;
    }
    return 1;
}

int http_ctt_parse(HTTPMSG *msg)
{
    if (msg == nullptr) {
        return 0;
    }
    bool have_len = false;
    for (auto *rec = static_cast<JDRV *>(pps_lookup_start(&msg->hdr_ctx)); rec != nullptr;
         rec = static_cast<JDRV *>(pps_lookup_next(&msg->hdr_ctx, rec))) {
        if (strcasecmp(rec->header, "Content-Length") == 0) {
            int32_t v = 0;
            if (!http_parse_content_length(rec->value_string, &v) || (have_len && v != msg->ctt_len)) {
                // A length we cannot trust sizes nothing.
                msg->ctt_bad = 1;
                msg->ctt_len = 0;
            } else if (!msg->ctt_bad) {
                msg->ctt_len = v;
            }
            have_len = true;
        } else if (strcasecmp(rec->header, "Content-Type") == 0) {
            char type[64];
            int next = 0;
            const char *v = rec->value_string;
            get_token(v, 0, (int)strlen(v), type, sizeof(type), &next, TOKEN_ANY);
            msg->ctt_type = http_ctt_type_code(type);
            if (msg->ctt_type == HTTP_CTT_MULTIPART) {
                const char *b = strcasestr(v, "boundary=");
                if (b != nullptr) {
                    b += 9;
                    while (*b == '-' || *b == '"') {
                        b++;
                    }
                    msg_copy_cut(msg->boundary, sizeof(msg->boundary), b);
                    size_t n = strcspn(msg->boundary, "\"; \t\r\n");
                    msg->boundary[n] = '\0';
                }
            }
        }
    }
    pps_post_mutex(&msg->hdr_ctx);
    return (msg->ctt_type != HTTP_CTT_NONE && msg->ctt_len != 0) ? 1 : 0;
}

int http_msg_parse_part1(char *text, int len, HTTPMSG *msg)
{
    if (text == nullptr || msg == nullptr || len <= 0) {
        return -1;
    }
    msg->msg_type = HTTP_MSG_INVALID;
    int line_len = 0;
    int more = 0;
    if (!get_line(text, len, &line_len, &more)) {
        return -1;
    }
    int first = (int)strlen(text);
    if (first > 0) {
        http_first_line_parse(text, first, msg);
    }
    if (msg->msg_type == HTTP_MSG_INVALID || !more) {
        msg->msg_type = HTTP_MSG_INVALID;
        return -1;
    }
    int hdr = http_line_parse(text + line_len, len - line_len, ':', &msg->hdr_ctx, "http_line_parse");
    if (hdr <= 0) {
        msg->msg_type = HTTP_MSG_INVALID;
        return -1;
    }
    msg->hdr_len = hdr;
    http_ctt_parse(msg);
    if (msg->ctt_bad) {
        log_print(VLOG_ERROR, "%s, bad Content-Length!!!\r\n", "http_msg_parse_part1");
        msg->msg_type = HTTP_MSG_INVALID;
        return -1;
    }
    JDRV *conn = http_find_headline(msg, "Connection");
    if (conn != nullptr && strncasecmp(conn->value_string, "keep-alive", 10) == 0) {
        msg->keep_alive = 1;
    }
    return line_len + hdr;
}

int http_msg_parse_part2(char *body, int len, HTTPMSG *msg)
{
    if (body == nullptr || msg == nullptr || len < 0) {
        return -1;
    }
    JDRV *rec = jdrv_buf_get_idle();
    if (rec == nullptr) {
        log_print(VLOG_ERROR, "%s, jdrv_buf_get_idle return NULL!!!\r\n", "http_msg_parse_part2");
        return -1;
    }
    rec->header[0] = '\0';
    rec->value_string = body;
    pps_ctx_ul_add(&msg->ctt_ctx, rec);
    if (http_is_text_ctt(msg->ctt_type)) {
        int n = (int)strnlen(body, (size_t)len);
        if (n != msg->ctt_len) {
            log_print(VLOG_ERROR, "%s, text len[%d] != ctx len[%d]!!!\r\n", "http_msg_parse_part2", n, msg->ctt_len);
        }
        return n;
    }
    return len;
}

int http_msg_parse(char *text, int len, HTTPMSG *msg)
{
    if (text == nullptr || len <= 0) {
        return -1;
    }
    int head = http_pkt_len(text);
    if (head <= 0 || head > len) {
        return -1;
    }
    int n = http_msg_parse_part1(text, head, msg);
    if (n != head) {
        return -1;
    }
    if (msg->ctt_type != HTTP_CTT_NONE && msg->ctt_len > 0) {
        // Only what was handed in may be attached.
        if (msg->ctt_len > len - head) {
            return -1;
        }
        int b = http_msg_parse_part2(text + head, msg->ctt_len, msg);
        if (b < 0) {
            return -1;
        }
        if (b != msg->ctt_len) {
            log_print(VLOG_ERROR, "%s, text len[%d] != ctx len[%d]!!!\r\n", "http_msg_parse", b, msg->ctt_len);
        }
        return head + msg->ctt_len;
    }
    return head;
}

JDRV *http_find_headline(HTTPMSG *msg, const char *name)
{
    return (msg == nullptr || name == nullptr) ? nullptr : http_find_line(&msg->hdr_ctx, name, nullptr);
}

JDRV *http_find_headline_next(HTTPMSG *msg, const char *name, JDRV *after)
{
    if (msg == nullptr || name == nullptr || after == nullptr) {
        return nullptr;
    }
    return http_find_line(&msg->hdr_ctx, name, after);
}

const char *http_get_headline(HTTPMSG *msg, const char *name)
{
    JDRV *rec = http_find_headline(msg, name);
    return rec != nullptr ? rec->value_string : nullptr;
}

int http_get_request_uri(HTTPMSG *msg, char *dst, int size)
{
    if (msg == nullptr || dst == nullptr || size <= 0) {
        return 0;
    }
    const char *rest = msg->rest != nullptr ? msg->rest : "";
    size_t n = strcspn(rest, " \t\r\n");
    if (n >= (size_t)size) {
        dst[0] = '\0';
        return 0;
    }
    memcpy(dst, rest, n);
    dst[n] = '\0';
    return 1;
}

char *http_get_ctt(HTTPMSG *msg)
{
    JDRV *rec = msg != nullptr ? http_find_line(&msg->ctt_ctx, nullptr, nullptr) : nullptr;
    return rec != nullptr ? rec->value_string : nullptr;
}

JDRV *http_find_ctt_line(HTTPMSG *msg, const char *name)
{
    return (msg == nullptr || name == nullptr) ? nullptr : http_find_line(&msg->ctt_ctx, name, nullptr);
}

void http_add_tx_line(HTTPMSG *msg, const char *name, const char *format, ...)
{
    if (msg == nullptr || msg->msg_buf == nullptr) {
        return;
    }
    int budget = HTTP_BUILD_BUDGET < msg->msg_buf_size ? HTTP_BUILD_BUDGET : msg->msg_buf_size;
    va_list args;
    va_start(args, format);
    msg_add_line(&msg->hdr_ctx, msg->msg_buf, &msg->msg_buf_offset, budget, "http_add_tx_line", name, format, args);
    va_end(args);
}

char *http_mask_secrets(const char *text, char *out, int size)
{
    if (out == nullptr || size <= 0) {
        return out;
    }
    TEXT_OUT w{out, size, 0};
    const char *p = text != nullptr ? text : "";
    bool line_start = true;
    while (*p != '\0' && w.o < size - 1) {
        if (line_start && (strncasecmp(p, "Authorization:", 14) == 0 ||
                           strncasecmp(p, "Proxy-Authorization:", 20) == 0)) {
            while (*p != ':') {
                w.put(*p++);
            }
            w.puts(": ***");
            while (!line_end(*p)) {
                p++;
            }
            continue;
        }
        line_start = (*p == '\n');
        if (p[0] == ':' && p[1] == '/' && p[2] == '/') {
            // scheme://user:password@host: hide the password.
            w.puts("://");
            p += 3;
            const char *end = p + strcspn(p, "/?# \r\n");
            const char *at = static_cast<const char *>(memchr(p, '@', (size_t)(end - p)));
            if (at != nullptr) {
                const char *colon = static_cast<const char *>(memchr(p, ':', (size_t)(at - p)));
                while (p < (colon != nullptr ? colon : at)) {
                    w.put(*p++);
                }
                if (colon != nullptr) {
                    w.puts(":***");
                }
                p = at;
            }
            continue;
        }
        if ((*p == '?' || *p == '&') && !line_end(p[1])) {
            w.put(*p++);
            const char *name = p;
            size_t nlen = strcspn(p, "=& \r\n");
            for (size_t i = 0; i < nlen; i++) {
                w.put(*p++);
            }
            if (*p == '=' && secret_name(name, nlen)) {
                w.puts("=***");
                p++;
                while (!line_end(*p) && *p != '&' && *p != ' ') {
                    p++;
                }
            }
            continue;
        }
        w.put(*p++);
    }
    out[w.o] = '\0';
    return out;
}

int http_get_auth_info(HTTPMSG *msg, HTTP_AUTH_INFO *info)
{
    const char *value = http_get_headline(msg, "Authorization");
    return (value != nullptr && info != nullptr) ? http_parse_auth_header(value, info) : 0;
}

int http_get_auth_digest_info(HTTPMSG *msg, HTTP_AUTH_INFO *info)
{
    if (msg == nullptr || info == nullptr) {
        return 0;
    }
    info->response[0] = '\0';
    for (JDRV *rec = http_find_headline(msg, "WWW-Authenticate"); rec != nullptr;
         rec = http_find_headline_next(msg, "WWW-Authenticate", rec)) {
        if (http_parse_auth_challenge(rec->value_string, info)) {
            return 1;
        }
    }
    return 0;
}

HTTPMSG *http_msg_take(const char *buf, int hdr_len, int ctt_len, const char *caller)
{
    if (buf == nullptr || hdr_len <= 0 || ctt_len < 0) {
        return nullptr;
    }
    int total = hdr_len + ctt_len;
    HTTPMSG *msg = http_get_msg_buf(total + 1);
    if (msg == nullptr) {
        log_print(VLOG_ERROR, "%s, get msg buf failed\r\n", caller);
        return nullptr;
    }
    memcpy(msg->msg_buf, buf, (size_t)total);
    msg->msg_buf[total] = '\0';
    int r = http_msg_parse_part1(msg->msg_buf, hdr_len, msg);
    if (r != hdr_len) {
        log_print(VLOG_ERROR, "%s, http_msg_parse_part1=%d, hdr_len=%d!!!\r\n", caller, r, hdr_len);
        http_free_msg(msg);
        return nullptr;
    }
    if (ctt_len > 0) {
        // The record holds what arrived; the length the peer announced
        // never reaches past it.
        msg->ctt_len = ctt_len;
        char *body = msg->msg_buf + hdr_len;
        if (http_is_text_ctt(msg->ctt_type) && log_get_level() <= VLOG_DEBUG) {
            log_print(VLOG_DEBUG, "%s\r\n\r\n", body);
        }
        int b = http_msg_parse_part2(body, ctt_len, msg);
        if (b < 0) {
            http_free_msg(msg);
            return nullptr;
        }
        if (b != ctt_len) {
            log_print(VLOG_WARN, "%s, http_msg_parse_part2=%d, ctt_len=%d!!!\r\n", caller, b, ctt_len);
        }
    }
    return msg;
}
