/*
 * Parses received RTSP text and builds messages to send, both in RTSPMSG records taken from one
 * shared pool. rtsp_msg_buf_init must create the pool before rtsp_get_msg_buf hands out a record.
 * Each record comes zeroed, with its own net buffer and two line lists: hdr_ctx for headers and
 * sdp_ctx for body lines. Parsing finds the head by its blank line, reads the start line and
 * headers, then the body when it is SDP. Building formats lines into the net buffer and marks
 * build_failed when an append fails, and rtsp_msg_serialize then refuses the message;
 * rtsp_free_msg returns the buffer and the record.
 */
#include "rtsp_msg.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <strings.h>

#include "msg_line.h"
#include "sys_log.h"
#include "sys_text.h"

namespace {

// Each entry pairs a method name with its length in characters and its code; one table serves
// parsing, name lookup and sniffing.
const MSG_METHOD k_methods[] = {
    {"DESCRIBE", 8, RTSP_METHOD_DESCRIBE},
    {"ANNOUNCE", 8, RTSP_METHOD_ANNOUNCE},
    {"OPTIONS", 7, RTSP_METHOD_OPTIONS},
    {"PAUSE", 5, RTSP_METHOD_PAUSE},
    {"PLAY", 4, RTSP_METHOD_PLAY},
    {"RECORD", 6, RTSP_METHOD_RECORD},
    {"REDIRECT", 8, RTSP_METHOD_REDIRECT},
    {"SETUP", 5, RTSP_METHOD_SETUP},
    {"SET_PARAMETER", 13, RTSP_METHOD_SET_PARAMETER},
    {"GET_PARAMETER", 13, RTSP_METHOD_GET_PARAMETER},
    {"TEARDOWN", 8, RTSP_METHOD_TEARDOWN},
};

// The pool shared by every message record; rtsp_msg_buf_idle_num counts no idle records while it
// is null.
PPSN_CTX *g_msg_pool = nullptr;

// Parses the start line (already terminated in place) into msg.
void rtsp_first_line_parse(char *line, int len, RTSPMSG *msg)
{
    int p = msg_start_word(line, len, 0, msg->token, sizeof(msg->token), &msg->rest);
    if (p < 0) {
        return;
    }

    // "RTSP/1.0 200 OK" becomes a response with sub type 200. A response whose status does not
    // parse stays RTSP_MSG_INVALID, which rtsp_msg_parse_part1 refuses.
    if (strcasecmp(msg->token, "RTSP/1.0") == 0) {
        long status = 0;
        if (msg_status_code(line, p, len, 0, &status)) {
            msg->msg_type = RTSP_MSG_RESPONSE;
            msg->msg_sub_type = (uint32_t)status;
        }
        return;
    }
    // Any other first word is taken as a request, with the method code from the table as its sub
    // type.
    msg->msg_type = RTSP_MSG_REQUEST;
    msg->msg_sub_type = (uint32_t)rtsp_method_code(msg->token);
}

// Parses "name<sep> value" lines of text[0, len) into list. Returns the bytes
// consumed (up to and including an empty line), or -1. With sep '\0' each
// line is a bare name with an empty value (the parameter names a
// GET_PARAMETER body asks for); that is a body's last reading and fails
// without a word.
int rtsp_line_parse(char *text, int len, char sep, PPSN_CTX *list, const char *caller)
{
    int flags = sep != '\0' ? 0 : MSG_LINE_BLANK_BEFORE_SEP | MSG_LINE_QUIET;
    return msg_line_parse(text, len, sep, list, caller, flags);
}

void add_line(RTSPMSG *msg, PPSN_CTX *list, const char *caller, const char *name, const char *format,
              va_list args)
{
    if (msg == nullptr || msg->msg_buf == nullptr) {
        return;
    }
    // A failed append marks the message, and rtsp_msg_serialize then returns -1 for it, so a cut
    // message is not serialized.
    if (!msg_add_line(list, msg->msg_buf, &msg->msg_buf_offset, RTSP_BUILD_BUDGET, caller, name, format, args)) {
        msg->build_failed = 1;
    }
}

// Appends formatted text at *pos of buf; false when it does not fit.
bool put(char *buf, int size, int *pos, const char *format, ...) __attribute__((format(printf, 4, 5)));
bool put(char *buf, int size, int *pos, const char *format, ...)
{
    int room = size - *pos;
    if (room <= 0) {
        return false;
    }
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf + *pos, (size_t)room, format, args);
    va_end(args);
    // vsnprintf reports the full length it wanted, so n >= room means the text was cut, and *pos
    // stays where it was. With size 16 and *pos 10, a six-character text fails.
    if (n < 0 || n >= room) {
        return false;
    }
    *pos += n;
    return true;
}

}  // namespace

int rtsp_method_code(const char *name)
{
    return msg_method_code(k_methods, std::size(k_methods), name);
}

const char *rtsp_method_name(int code)
{
    // The reverse of rtsp_method_code; null for a code not in the table.
    for (const MSG_METHOD &m : k_methods) {
        if (m.code == code) {
            return m.name;
        }
    }
    return nullptr;
}

int rtsp_msg_buf_init(int n)
{
    return pps_pool_create_once(&g_msg_pool, n, (int)sizeof(RTSPMSG));
}

void rtsp_msg_buf_deinit()
{
    pps_pool_destroy(&g_msg_pool);
}

uint32_t rtsp_msg_buf_idle_num()
{
    return g_msg_pool != nullptr ? pps_node_count(g_msg_pool) : 0;
}

RTSPMSG *rtsp_get_msg_buf()
{
    auto *msg = static_cast<RTSPMSG *>(pps_fl_pop(g_msg_pool));
    if (msg == nullptr) {
        return nullptr;
    }
    // The record is zeroed before its buffer and lists are set up, so nothing from its last use
    // remains.
    memset(msg, 0, sizeof(*msg));
    msg->msg_buf = net_buf_get_idle();
    // Without a net buffer the record goes back to the pool and null is returned, just as when the
    // pool is empty.
    if (msg->msg_buf == nullptr) {
        pps_fl_push(g_msg_pool, msg);
        return nullptr;
    }
    msg->msg_type = RTSP_MSG_INVALID;
    jdrv_ctx_init(&msg->hdr_ctx);
    jdrv_ctx_init(&msg->sdp_ctx);
    return msg;
}

void rtsp_free_msg_content(RTSPMSG *msg)
{
    if (msg == nullptr) {
        return;
    }
    jdrv_ctx_free(&msg->hdr_ctx);
    jdrv_ctx_free(&msg->sdp_ctx);
    net_buf_free(msg->msg_buf);
    // The null buffer makes later add calls on this record return at once.
    msg->msg_buf = nullptr;
}

void rtsp_free_msg(RTSPMSG *msg)
{
    if (msg == nullptr) {
        return;
    }
    rtsp_free_msg_content(msg);
    // The record is back in the pool and must not be used after this.
    pps_fl_push(g_msg_pool, msg);
}

int rtsp_is_rtsp_msg(const char *bytes)
{
    if (bytes == nullptr) {
        return 0;
    }
    // Sniffs whether bytes start a request (a method name from the table) or a response.
    if (msg_begins_with_method(k_methods, std::size(k_methods), bytes)) {
        return 1;
    }
    return strncmp(bytes, "RTSP/1.0", 8) == 0 ? 1 : 0;
}

int rtsp_ctt_parse(RTSPMSG *msg)
{
    if (msg == nullptr) {
        return 0;
    }
    for (auto *rec = static_cast<JDRV *>(pps_lookup_start(&msg->hdr_ctx)); rec != nullptr;
         rec = static_cast<JDRV *>(pps_lookup_next(&msg->hdr_ctx, rec))) {
        if (strcasecmp(rec->header, "Content-Length") == 0) {
            // Peers choose this number: keep it within int and never negative.
            long long v = strtoll(rec->value_string, nullptr, 10);
            // e.g. "-5" gives 0 and "99999999999" gives 0x7FFFFFFF.
            msg->ctt_len = v < 0 ? 0 : (v > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)v);
        } else if (strcasecmp(rec->header, "Content-Type") == 0) {
            char type[64];
            int next = 0;
            const char *v = rec->value_string;
            get_token(v, 0, (int)strlen(v), type, sizeof(type), &next, 0);
            // Only application/sdp is recognized. Any other type leaves ctt_type 0, so the result
            // is 0 and rtsp_msg_parse reads no body.
            msg->ctt_type = strcasecmp(type, "application/sdp") == 0 ? RTSP_CTT_SDP : 0;
        }
    }
    // Ends the header walk begun by pps_lookup_start, as after every walk in this file.
    pps_post_mutex(&msg->hdr_ctx);
    return (msg->ctt_type != 0 && msg->ctt_len != 0) ? 1 : 0;
}

int rtsp_msg_parse_part1(char *text, int len, RTSPMSG *msg)
{
    if (text == nullptr || msg == nullptr || len <= 0) {
        return -1;
    }
    msg->msg_type = RTSP_MSG_INVALID;
    int line_len = 0;
    int more = 0;
    if (!get_line(text, len, &line_len, &more)) {
        return -1;
    }
    // The start line is already terminated in place, so strlen measures it, while line_len also
    // counts its line end.
    int first = (int)strlen(text);
    if (first > 0) {
        rtsp_first_line_parse(text, first, msg);
    }
    if (msg->msg_type == RTSP_MSG_INVALID) {
        return -1;
    }
    // The header bytes, through the blank line, go into hdr_len; a result of 0 or less fails. The
    // return value is the whole head's length.
    int hdr = rtsp_line_parse(text + line_len, len - line_len, ':', &msg->hdr_ctx, "rtsp_line_parse");
    msg->hdr_len = hdr;
    if (hdr <= 0) {
        return -1;
    }
    rtsp_ctt_parse(msg);
    return line_len + hdr;
}

int rtsp_msg_parse_part2(char *text, int len, RTSPMSG *msg)
{
    // The body must fit the local copy of NET_BUF_SIZE bytes, and text needs one writable byte
    // past len, because each retry writes a terminator there.
    if (text == nullptr || msg == nullptr || len <= 0 || len > NET_BUF_SIZE) {
        return -1;
    }
    // The first attempt writes terminators into the text; the fallback needs
    // the body as it came.
    char original[NET_BUF_SIZE + 1];
    memcpy(original, text, (size_t)len);
    original[len] = '\0';

    // Tries SDP "name=value" lines first, then "name: value" lines, then bare names; before each
    // retry the list is cleared and the text restored.
    int n = rtsp_line_parse(text, len, '=', &msg->sdp_ctx, nullptr);
    if (n < 0) {
        jdrv_ctx_free(&msg->sdp_ctx);
        memcpy(text, original, (size_t)len + 1);
        n = rtsp_line_parse(text, len, ':', &msg->sdp_ctx, "rtsp_line_parse");
    }
    if (n < 0) {
        jdrv_ctx_free(&msg->sdp_ctx);
        memcpy(text, original, (size_t)len + 1);
        n = rtsp_line_parse(text, len, '\0', &msg->sdp_ctx, "rtsp_line_parse");
    }
    msg->sdp_len = n;
    return n;
}

int rtsp_msg_parse(char *text, int len, RTSPMSG *msg)
{
    // 0 means no blank line has arrived yet, so an incomplete head gives -1 here.
    int head = rtsp_pkt_len(text, len);
    if (head <= 0) {
        return -1;
    }
    int n = rtsp_msg_parse_part1(text, head, msg);
    // The head must parse to exactly its own length.
    if (n != head) {
        return -1;
    }
    if (rtsp_ctt_parse(msg) && msg->ctt_len > 0) {
        // A body not yet fully received fails: with a head of 120, Content-Length 300 and len 350,
        // only 230 body bytes are present.
        if (msg->ctt_len > len - head) {
            return -1;
        }
        int b = rtsp_msg_parse_part2(text + head, msg->ctt_len, msg);
        if (b < 0) {
            return -1;
        }
        // The bytes consumed: the head plus the parsed body.
        return head + b;
    }
    return n;
}

int rtsp_pkt_len(const char *text, int len)
{
    if (text == nullptr) {
        return 0;
    }
    // Scans for the first CRLFCRLF and stops at a NUL; "A\r\n\r\n" gives 5, and 0 means the head
    // is not complete.
    for (int i = 0; i + 3 < len && text[i] != '\0'; i++) {
        if (text[i] == '\r' && text[i + 1] == '\n' && text[i + 2] == '\r' && text[i + 3] == '\n') {
            return i + 4;
        }
    }
    return 0;
}

void rtsp_add_tx_msg_fline(RTSPMSG *msg, const char *token, const char *format, ...)
{
    if (msg == nullptr || msg->msg_buf == nullptr || token == nullptr) {
        return;
    }
    // The token is cut to fit msg->token; the rest of the line is formatted into the net buffer
    // and msg->rest points at it.
    msg_copy_cut(msg->token, sizeof(msg->token), token);
    va_list args;
    va_start(args, format);
    char *text = msg_format_text(msg->msg_buf, &msg->msg_buf_offset, RTSP_BUILD_BUDGET, "rtsp_add_tx_msg_fline",
                                 format, args);
    va_end(args);
    if (text == nullptr) {
        msg->build_failed = 1;
        return;
    }
    msg->rest = text;
}

void rtsp_add_tx_msg_line(RTSPMSG *msg, const char *name, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    add_line(msg, msg != nullptr ? &msg->hdr_ctx : nullptr, "rtsp_add_tx_msg_line", name, format, args);
    va_end(args);
}

void rtsp_add_tx_msg_sdp_line(RTSPMSG *msg, const char *name, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    add_line(msg, msg != nullptr ? &msg->sdp_ctx : nullptr, "rtsp_add_tx_msg_sdp_line", name, format, args);
    va_end(args);
}

int rtsp_msg_with_sdp(RTSPMSG *msg)
{
    return (msg != nullptr && pps_node_count(&msg->sdp_ctx) > 0) ? 1 : 0;
}

JDRV *rtsp_get_headline(RTSPMSG *msg, const char *name)
{
    return (msg == nullptr || name == nullptr) ? nullptr : msg_find_line(&msg->hdr_ctx, name, nullptr);
}

JDRV *rtsp_get_sdp_line(RTSPMSG *msg, const char *name)
{
    return (msg == nullptr || name == nullptr) ? nullptr : msg_find_line(&msg->sdp_ctx, name, nullptr);
}

int rtsp_copy_msg_line(RTSPMSG *src, RTSPMSG *dst, const char *name)
{
    JDRV *rec = rtsp_get_headline(src, name);
    if (rec == nullptr || dst == nullptr) {
        return 0;
    }
    // build_failed is only ever set to 1 here, so comparing it before and after shows whether this
    // append failed.
    int before = dst->build_failed;
    rtsp_add_tx_msg_line(dst, rec->header, "%s", rec->value_string);
    return dst->build_failed == before ? 1 : 0;
}

int rtsp_msg_serialize(RTSPMSG *msg, char *buf, int size, int value_only_names)
{
    // A message with any failed append is refused whole.
    if (msg == nullptr || buf == nullptr || size <= 0 || msg->build_failed) {
        return -1;
    }
    int pos = 0;
    bool ok = put(buf, size, &pos, "%s %s\r\n", msg->token, msg->rest != nullptr ? msg->rest : "");
    for (auto *rec = static_cast<JDRV *>(pps_lookup_start(&msg->hdr_ctx)); ok && rec != nullptr;
         rec = static_cast<JDRV *>(pps_lookup_next(&msg->hdr_ctx, rec))) {
        ok = put(buf, size, &pos, "%s: %s\r\n", rec->header, rec->value_string);
    }
    // Each walk is closed even when a failed put ended the loop early.
    pps_post_mutex(&msg->hdr_ctx);
    ok = ok && put(buf, size, &pos, "\r\n");
    for (auto *rec = static_cast<JDRV *>(pps_lookup_start(&msg->sdp_ctx)); ok && rec != nullptr;
         rec = static_cast<JDRV *>(pps_lookup_next(&msg->sdp_ctx, rec))) {
        // A body line is written without "name=" when its name is empty, or, with value_only_names
        // set, when its name is pidf or text/plain.
        bool alone = rec->header[0] == '\0' ||
                     (value_only_names && (strcasecmp(rec->header, "pidf") == 0 ||
                                           strcasecmp(rec->header, "text/plain") == 0));
        ok = alone ? put(buf, size, &pos, "%s\r\n", rec->value_string)
                   : put(buf, size, &pos, "%s=%s\r\n", rec->header, rec->value_string);
    }
    pps_post_mutex(&msg->sdp_ctx);
    // The length written, with the text terminated; -1 when it did not fit.
    return ok ? pos : -1;
}
