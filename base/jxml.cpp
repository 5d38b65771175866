/*
 * Scans a writable XML buffer once and cuts it in place, ending every name, attribute value and
 * text run with a zero byte written over the delimiter after it. jxml_parse runs the main loop
 * over comments, end tags and start tags. parse_start_tag pushes the element name onto ctx->stack
 * and fills ctx->attrs through parse_attributes, then report_start hands both to on_start.
 * parse_content reads the text that directly follows a start tag, together with the end tag that
 * closes it. parse_end_tag checks each end tag against the stack top, and pop_element reports
 * on_end; the parse succeeds as soon as the root element closes.
 */
#include "jxml.h"

#include "sys_log.h"

#include <cstring>
#include <strings.h>

namespace {

enum TagEnd { TAG_FAIL = -1, TAG_OPEN = 0, TAG_SELF_CLOSED = 1 };

bool is_ws(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void skip_ws(JXML_CTX *ctx)
{
    while (ctx->ptr < ctx->end && is_ws(*ctx->ptr)) {
        ctx->ptr++;
    }
}

// Bounded by ctx->end, so a prefix that would run past the buffer never matches.
bool starts_with(const JXML_CTX *ctx, const char *p, const char *lit)
{
    size_t n = strlen(lit);
    return (size_t)(ctx->end - p) >= n && memcmp(p, lit, n) == 0;
}

// First occurrence of lit in [from, end), or null.
char *find(const JXML_CTX *ctx, char *from, const char *lit)
{
    size_t n = strlen(lit);
    for (char *p = from; (size_t)(ctx->end - p) >= n; p++) {
        if (memcmp(p, lit, n) == 0) {
            return p;
        }
    }
    return nullptr;
}

void report_start(JXML_CTX *ctx, const char *name)
{
    if (ctx->on_start != nullptr) {
        ctx->on_start(ctx->userdata, name, ctx->attrs);
    }
    // Cleared after each report so that the pairs the next tag stores are followed by null
    // entries.
    memset(ctx->attrs, 0, sizeof(ctx->attrs));
}

void pop_element(JXML_CTX *ctx)
{
    if (ctx->on_end != nullptr) {
        ctx->on_end(ctx->userdata, ctx->stack[ctx->top]);
    }
    // The first element goes to stack[1] and entry 0 is never used, so top equals the number of
    // open elements.
    ctx->stack[ctx->top] = nullptr;
    ctx->top--;
}

TagEnd parse_attributes(JXML_CTX *ctx)
{
    int stored = 0;
    for (;;) {
        skip_ws(ctx);
        if (ctx->ptr >= ctx->end) {
            return TAG_FAIL;
        }
        if (*ctx->ptr == '>') {
            *ctx->ptr++ = '\0';
            return TAG_OPEN;
        }
        if (starts_with(ctx, ctx->ptr, "/>")) {
            *ctx->ptr = '\0';
            ctx->ptr += 2;
            return TAG_SELF_CLOSED;
        }

        char *name = ctx->ptr;
        char *p = name;
        // A name runs up to '=', '>' or "/>". Whitespace inside it is kept, and only spaces
        // directly before '=' are trimmed below.
        while (p < ctx->end && *p != '=' && *p != '>' && !starts_with(ctx, p, "/>")) {
            p++;
        }
        if (p >= ctx->end) {
            return TAG_FAIL;
        }
        if (*p == '>') {  // a bare word ends the tag unreported
            *p = '\0';
            ctx->ptr = p + 1;
            return TAG_OPEN;
        }
        // The scan stops at '/' only where "/>" begins, so a '/' here always starts the
        // self-closing end.
        if (*p == '/') {
            *p = '\0';
            ctx->ptr = p + 2;
            return TAG_SELF_CLOSED;
        }
        for (char *t = p - 1; t >= name && *t == ' '; t--) {
            *t = '\0';
        }
        *p = '\0';  // the '='
        ctx->ptr = p + 1;
        skip_ws(ctx);
        if (ctx->ptr >= ctx->end) {
            return TAG_FAIL;
        }

        char *value;
        TagEnd ended = TAG_FAIL;  // stays FAIL while more attributes may follow
        bool more = true;
        // Only double quotes delimit a value. Any other value ends at whitespace, '>' or "/>", and
        // a quote character inside it stays part of it.
        if (*ctx->ptr == '"') {
            value = ctx->ptr + 1;
            char *q = value;
            while (q < ctx->end && *q != '"') {
                q++;
            }
            if (q >= ctx->end) {
                return TAG_FAIL;
            }
            *q = '\0';
            jxml_decode_refs(value, (int)(q - value));
            ctx->ptr = q + 1;
        } else {
            value = ctx->ptr;
            char *q = value;
            while (q < ctx->end && !is_ws(*q) && *q != '>' && !starts_with(ctx, q, "/>")) {
                q++;
            }
            if (q >= ctx->end) {
                return TAG_FAIL;
            }
            // ptr is set past the delimiter before that byte is zeroed, so which way the tag ends
            // is read from q first.
            if (is_ws(*q)) {
                ctx->ptr = q + 1;
            } else if (*q == '>') {
                ctx->ptr = q + 1;
                ended = TAG_OPEN;
                more = false;
            } else {
                ctx->ptr = q + 2;
                ended = TAG_SELF_CLOSED;
                more = false;
            }
            *q = '\0';
            jxml_decode_refs(value, (int)(q - value));
        }

        // Only 99 pairs are kept, so the last pair of attrs stays null and ends the list; further
        // attributes are still parsed and cut but not reported.
        if (stored < JXML_MAX_ATTRS - 1) {
            ctx->attrs[2 * stored] = name;
            ctx->attrs[2 * stored + 1] = value;
            stored++;
        }
        if (!more) {
            return ended;
        }
    }
}

TagEnd parse_start_tag(JXML_CTX *ctx)
{
    char *name = ctx->ptr;
    char *p = name;
    while (p < ctx->end && !is_ws(*p) && *p != '>' && !starts_with(ctx, p, "/>")) {
        p++;
    }
    if (p >= ctx->end) {
        return TAG_FAIL;
    }
    // Since stack entry 0 is never used, at most JXML_MAX_DEPTH - 1 elements can be open, and
    // deeper nesting fails.
    if (ctx->top >= JXML_MAX_DEPTH - 1) {
        return TAG_FAIL;
    }
    ctx->stack[++ctx->top] = name;

    if (*p == '>') {
        *p = '\0';
        ctx->ptr = p + 1;
        report_start(ctx, name);
        return TAG_OPEN;
    }
    if (*p == '/') {
        *p = '\0';
        ctx->ptr = p + 2;
        report_start(ctx, name);
        pop_element(ctx);
        return TAG_SELF_CLOSED;
    }
    *p = '\0';
    ctx->ptr = p + 1;
    TagEnd end = parse_attributes(ctx);
    if (end == TAG_FAIL) {
        return TAG_FAIL;
    }
    // on_start runs only after every attribute has been read, and for a self-closed tag on_end
    // follows at once.
    report_start(ctx, name);
    if (end == TAG_SELF_CLOSED) {
        pop_element(ctx);
    }
    return end;
}

// Position at the first byte of the end tag's name. 0 ok, -1 failed.
int parse_end_tag(JXML_CTX *ctx)
{
    // An end tag with no element open fails.
    if (ctx->top <= 0) {
        return -1;
    }
    const char *expected = ctx->stack[ctx->top];
    char *name = ctx->ptr;
    char *p = name;
    while (p < ctx->end && !is_ws(*p) && *p != '>') {
        p++;
    }
    if (p >= ctx->end) {
        return -1;
    }
    char *name_end = p;
    ctx->ptr = p;
    skip_ws(ctx);
    // Whitespace may sit between the name and '>'. name_end is zeroed only after this check,
    // because without whitespace it is the very '>' being tested.
    if (ctx->ptr >= ctx->end || *ctx->ptr != '>') {
        return -1;
    }
    *ctx->ptr++ = '\0';
    *name_end = '\0';
    // Names match without regard to case, so <A></a> is accepted.
    if (strcasecmp(name, expected) != 0) {
        log_print(VLOG_ERROR, "%s, cur name[%s] != stack name[%s]!!!\r\n", "jxml_parse_element_end", name, expected);
        return -1;
    }
    pop_element(ctx);
    return 0;
}

// Content of an element just opened. 1: go on with the loop, 0: the root
// closed, -1: failed.
int parse_content(JXML_CTX *ctx)
{
    skip_ws(ctx);
    if (ctx->ptr >= ctx->end) {
        return -1;
    }
    bool cdata = false;
    if (starts_with(ctx, ctx->ptr, "<![CDATA[")) {
        ctx->ptr += 9;
        cdata = true;
    } else if (*ctx->ptr == '<') {
        return 1;
    }

    char *text = ctx->ptr;
    char *lt = text;
    // Text and CDATA alike run up to the next '<', so the text must be followed directly by the
    // element's end tag. Text followed by a child element fails.
    while (lt < ctx->end && *lt != '<') {
        lt++;
    }
    if (lt >= ctx->end) {
        return -1;
    }
    int len = (int)(lt - text);
    if (len == 0) {
        return 1;
    }
    if (cdata) {
        // The section must end in "]]>" just before that '<'. For "<![CDATA[a]]></x>" the text is
        // "a]]>" with len 4, trimmed to 1 and cut to "a".
        if (len < 3 || memcmp(lt - 3, "]]>", 3) != 0) {
            return -1;
        }
        len -= 3;
        text[len] = '\0';
    }
    *lt = '\0';
    if (!cdata) {
        len = jxml_decode_refs(text, len);
    }
    if (ctx->on_text != nullptr) {
        ctx->on_text(ctx->userdata, text, len);
    }
    ctx->ptr = lt + 1;
    if (ctx->ptr >= ctx->end || *ctx->ptr != '/') {
        return -1;
    }
    ctx->ptr++;
    skip_ws(ctx);
    if (parse_end_tag(ctx) != 0) {
        return -1;
    }
    // 0 when this end tag closed the root, which ends the whole parse.
    return ctx->top == 0 ? 0 : 1;
}

// Appends the UTF-8 form of cp at out; returns the byte count.
int put_utf8(char *out, unsigned long cp)
{
    // For example, cp 0xE9 lies between 0x80 and 0x7FF, so it becomes the two bytes 0xC3 0xA9.
    if (cp < 0x80) {
        out[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (char)(0xC0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (char)(0xE0 | (cp >> 12));
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (cp >> 18));
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

// Decodes the reference "&...;" of n bytes at ref into out; returns the
// bytes written, or 0 when it is not one we know.
int decode_one(const char *ref, int n, char *out)
{
    static const struct {
        const char *name;
        char ch;
    } k_named[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};

    // body and blen exclude the '&' and the ';'. "&#65;" gives n 5, body "#65", blen 3 and code
    // point 65 ('A'), and "&#x41;" reaches the same value in base 16.
    const char *body = ref + 1;
    int blen = n - 2;
    if (blen >= 2 && body[0] == '#') {
        unsigned long cp = 0;
        int base = 10;
        int i = 1;
        if (body[1] == 'x' || body[1] == 'X') {
            base = 16;
            i = 2;
        }
        // "&#x;" has no digit after the 'x' and stays as written.
        if (i >= blen) {
            return 0;
        }
        for (; i < blen; i++) {
            char c = body[i];
            int d;
            if (c >= '0' && c <= '9') {
                d = c - '0';
            } else if (base == 16 && c >= 'a' && c <= 'f') {
                d = c - 'a' + 10;
            } else if (base == 16 && c >= 'A' && c <= 'F') {
                d = c - 'A' + 10;
            } else {
                return 0;
            }
            cp = cp * base + d;
            // Checked after every digit, so cp never exceeds 0x10FFFF * 16 + 15 and cannot
            // overflow unsigned long.
            if (cp > 0x10FFFF) {
                return 0;
            }
        }
        // NUL would cut the value short; surrogates are not characters.
        if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return 0;
        }
        return put_utf8(out, cp);
    }
    // Named references match exactly and case-sensitively, so "&AMP;" stays as written.
    for (const auto &e : k_named) {
        if ((int)strlen(e.name) == blen && memcmp(body, e.name, blen) == 0) {
            out[0] = e.ch;
            return 1;
        }
    }
    return 0;
}

}  // namespace

int jxml_decode_refs(char *text, int len)
{
    // The terminator goes to text[len], or text[0] here, so that byte must be writable.
    if (text == nullptr || len <= 0) {
        if (text != nullptr) {
            text[0] = '\0';
        }
        return 0;
    }
    int r = 0;
    int w = 0;
    while (r < len) {
        if (text[r] == '&') {
            // The longest reference we know is "&#x10FFFF;" (10 bytes).
            int semi = -1;
            // Looks at most 11 bytes past '&' for the ';'. A ';' further away leaves the '&' to be
            // copied as is.
            for (int k = r + 1; k < len && k - r < 12; k++) {
                if (text[k] == ';') {
                    semi = k;
                    break;
                }
            }
            if (semi > r) {
                char decoded[4];
                int n = decode_one(text + r, semi - r + 1, decoded);
                if (n > 0) {
                    // A reference is never shorter than what it stands for,
                    // so writing behind the reader is safe.
                    memcpy(text + w, decoded, n);
                    w += n;
                    r = semi + 1;
                    continue;
                }
            }
        }
        // An '&' that starts no known reference is copied, and the scan resumes at the next byte.
        text[w++] = text[r++];
    }
    text[w] = '\0';
    return w;
}

int jxml_parse(JXML_CTX *ctx)
{
    if (ctx == nullptr || ctx->start == nullptr || ctx->end < ctx->start) {
        return -1;
    }
    // top, stack and attrs are not reset here, so the context must arrive zeroed.
    ctx->ptr = ctx->start;

    skip_ws(ctx);
    // Only one declaration, at the very start, is skipped.
    if (starts_with(ctx, ctx->ptr, "<?")) {
        char *q = find(ctx, ctx->ptr + 2, "?>");
        if (q != nullptr) {
            ctx->ptr = q + 2;
        }
    }

    for (;;) {
        skip_ws(ctx);
        if (ctx->ptr >= ctx->end) {
            // Reaching the end with no element open counts as success, even for a buffer holding
            // no element at all.
            return ctx->top == 0 ? 0 : -1;
        }
        // Text is read only right after a start tag, by parse_content, so text anywhere else fails
        // the parse.
        if (*ctx->ptr != '<') {
            return -1;
        }
        if (starts_with(ctx, ctx->ptr, "<!--")) {
            char *q = find(ctx, ctx->ptr + 4, "-->");
            if (q == nullptr) {
                return -1;
            }
            ctx->ptr = q + 3;
            continue;
        }
        if (starts_with(ctx, ctx->ptr, "</")) {
            ctx->ptr += 2;
            skip_ws(ctx);
            if (parse_end_tag(ctx) != 0) {
                return -1;
            }
            // The root's end tag ends the parse, and bytes after it are never examined.
            if (ctx->top == 0) {
                return 0;
            }
            continue;
        }

        ctx->ptr++;
        skip_ws(ctx);
        if (ctx->ptr >= ctx->end) {
            return ctx->top == 0 ? 0 : -1;
        }
        TagEnd t = parse_start_tag(ctx);
        if (t == TAG_FAIL) {
            return -1;
        }
        if (t == TAG_SELF_CLOSED) {
            if (ctx->top == 0) {
                return 0;
            }
            continue;
        }
        // Passed through as is: 0 when the root closed, -1 on failure.
        int r = parse_content(ctx);
        if (r <= 0) {
            return r;
        }
    }
}
