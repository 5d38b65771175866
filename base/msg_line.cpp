/*
 * Helps parse and build text messages made of a start line followed by name-separator-value lines,
 * using get_token and get_line from sys_text.h and JDRV records obtained from jdrv_buf_get_idle
 * and kept in a PPSN_CTX list. msg_line_parse cuts a buffer into such records, and msg_find_line
 * searches them by name. For building, msg_add_line formats each value into a caller's buffer
 * through msg_format_text. msg_format_text advances a shared offset so that successive values sit
 * one after another. Method names are matched against a caller's MSG_METHOD table.
 */
#include "msg_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "sys_log.h"
#include "sys_text.h"

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

}  // namespace

int msg_method_code(const MSG_METHOD *table, size_t count, const char *name)
{
    for (size_t i = 0; i < count; i++) {
        // Compares whole names without regard to case, and returns 0 when none matches.
        if (strcasecmp(name, table[i].name) == 0) {
            return table[i].code;
        }
    }
    return 0;
}

bool msg_begins_with_method(const MSG_METHOD *table, size_t count, const char *text)
{
    for (size_t i = 0; i < count; i++) {
        // Compares the first table[i].len bytes case-sensitively, so "INVITE sip:a" matches an
        // entry "INVITE" whose len is 6.
        if (strncmp(text, table[i].name, (size_t)table[i].len) == 0) {
            return true;
        }
    }
    return false;
}

void msg_copy_cut(char *dst, size_t size, const char *src)
{
    size_t n = strlen(src);
    // Cuts to size - 1 bytes so the terminator always fits, which means size must be at least 1.
    if (n >= size) {
        n = size - 1;
    }
    memcpy(dst, src, n);
    dst[n] = '\0';
}

int msg_start_word(char *line, int len, int mode, char *token, size_t token_size, char **rest)
{
    char word[256];
    int next = 0;
    get_token(line, 0, len, word, sizeof(word), &next, mode);
    size_t wlen = strlen(word);
    // A start word must be 1 to 30 characters long; token receives it, cut to token_size.
    if (wlen == 0 || wlen > 30) {
        return -1;
    }
    msg_copy_cut(token, token_size, word);
    int p = next;
    while (p < len && is_blank(line[p])) {
        p++;
    }
    *rest = line + p;
    return p;
}

int msg_status_code(const char *line, int p, int len, int max_digits, long *code)
{
    char status[16];
    if (p >= len) {
        return 0;
    }
    int next = 0;
    get_token(line, p, len, status, sizeof(status), &next, TOKEN_DIGITS);
    // max_digits of 0 or less means no limit. For "200 OK" with p at the '2' the code is 200.
    if (status[0] == '\0' || (max_digits > 0 && strlen(status) > (size_t)max_digits)) {
        return 0;
    }
    *code = strtol(status, nullptr, 10);
    return 1;
}

int msg_line_parse(char *text, int len, char sep, PPSN_CTX *list, const char *caller, int flags)
{
    bool loud = caller != nullptr && (flags & MSG_LINE_QUIET) == 0;
    bool blank_before_sep = (flags & MSG_LINE_BLANK_BEFORE_SEP) != 0;
    int consumed = 0;
    for (;;) {
        int l = 0;
        int more = 0;
        // Running out of input before a blank line, or a failing get_line, is an error, and the
        // records added so far stay in list.
        if (consumed >= len || !get_line(text + consumed, len - consumed, &l, &more)) {
            if (loud) {
                log_print(VLOG_ERROR, "%s, get sip line error!!!\r\n", caller);
            }
            return -1;
        }
        char *line = text + consumed;
        // strlen is used, so the line must be zero-terminated at this point. An empty line ends
        // the block, and its bytes count as consumed.
        int line_len = (int)strlen(line);
        if (line_len == 0) {
            return consumed + l;
        }
        char name[256];
        int next = 0;
        get_token(line, 0, line_len, name, sizeof(name), &next, 0);
        // With MSG_LINE_BLANK_BEFORE_SEP set, "Via : x" is accepted as well as "Via: x".
        while (blank_before_sep && next < line_len && is_blank(line[next])) {
            next++;
        }
        if (name[0] == '\0' || line[next] != sep) {
            if (loud) {
                log_print(VLOG_ERROR, "%s, format error!!!\r\n", caller);
            }
            return -1;
        }
        // A bare name's value is the empty text at its terminator.
        int v = sep != '\0' ? next + 1 : next;
        while (is_blank(line[v])) {
            v++;
        }
        JDRV *rec = jdrv_buf_get_idle();
        if (rec == nullptr) {
            log_print(VLOG_ERROR, "%s, jdrv_buf_get_idle return NULL!!!\r\n", caller);
            return -1;
        }
        msg_copy_cut(rec->header, sizeof(rec->header), name);
        // value_string points into text and is not copied, so text must outlive the records.
        rec->value_string = line + v;
        pps_ctx_ul_add(list, rec);
        consumed += l;
        while (consumed < len && (text[consumed] == '\r' || text[consumed] == '\n')) {
            consumed++;
        }
        if (!more || consumed >= len) {
            return consumed;
        }
    }
}

JDRV *msg_find_line(PPSN_CTX *list, const char *name, JDRV *after)
{
    JDRV *found = nullptr;
    // Starting after `after` lets a caller step through repeated lines of one name by passing back
    // the previous result.
    auto *rec = static_cast<JDRV *>(after != nullptr ? pps_lookup_next(list, after) : pps_lookup_start(list));
    for (; rec != nullptr; rec = static_cast<JDRV *>(pps_lookup_next(list, rec))) {
        // A null name matches the first record examined; other names compare without regard to
        // case.
        if (name == nullptr || strcasecmp(rec->header, name) == 0) {
            found = rec;
            break;
        }
    }
    // pps_post_mutex is called on every path, whether or not a match was found.
    pps_post_mutex(list);
    return found;
}

char *msg_format_text(char *buf, int *offset, int budget, const char *caller, const char *format, va_list args)
{
    int room = budget - *offset;
    int n = room > 0 ? vsnprintf(buf + *offset, (size_t)room, format, args) : -1;
    // n >= room means the text was cut short, which counts as failure, and the partial output is
    // replaced by an empty string.
    if (n < 0 || n >= room) {
        log_print(VLOG_ERROR, "%s, vsnprintf return %d !!!\r\n", caller, n);
        if (room > 0) {
            buf[*offset] = '\0';
        }
        return nullptr;
    }
    char *text = buf + *offset;
    *offset += n + 1;
    return text;
}

int msg_add_line(PPSN_CTX *list, char *buf, int *offset, int budget, const char *caller, const char *name,
                 const char *format, va_list args)
{
    JDRV *rec = jdrv_buf_get_idle();
    if (rec == nullptr) {
        log_print(VLOG_ERROR, "%s, jdrv_buf_get_idle return NULL!!!\r\n", caller);
        return 0;
    }
    // The record is taken before formatting and returned through jdrv_buf_free if formatting
    // fails, so a failure adds nothing to list.
    msg_copy_cut(rec->header, sizeof(rec->header), name != nullptr ? name : "");
    char *text = msg_format_text(buf, offset, budget, caller, format, args);
    if (text == nullptr) {
        jdrv_buf_free(rec);
        return 0;
    }
    rec->value_string = text;
    pps_ctx_ul_add(list, rec);
    return 1;
}
