/*
 * Parses and builds the text of network protocols: tokens split at separator characters with
 * bracketed IPv6 literals kept whole, name=value parameter lists, lines with comma continuations,
 * URL decoding, encoding and splitting, getopt-style options, case conversion and hex conversion.
 * find_token and copy_token are shared by get_token and get_param_value, so both read bracketed
 * names the same way. scan_line is shared by get_line, which rewrites the buffer, and
 * get_line_len, which only measures. sys_getopt keeps its place across calls in sys_optind and a
 * private cluster pointer, so the calls for one argv must run in order.
 */
#include "sys_text.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The characters that end a token. NUL is one of them, so every scan stops at
// the end of the text even when the caller's limit lies beyond it.
const char k_separators[] = {' ', '\t', '\r', '\n', ',', ':', '{', '}', '(', ')',
                             '\0', '\'', '"', '?', '<', '>', '=', ';'};

// Only space and tab; line ends are not blanks, so skipping blanks never crosses a line.
bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Covers both header-style lists (',' or ';') and query strings ('&').
bool ends_param(char c)
{
    return c == ',' || c == '&' || c == ';';
}

// Returns -1 for any other character, so callers test for a value of 0 or more.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Copies at most size - 1 characters and terminates; nothing when dst is
// absent or has no room.
void copy_cut(char *dst, int size, const char *src, size_t len)
{
    // Example: size 4 with len 10 copies 3 characters and the terminator.
    if (dst == nullptr || size <= 0) {
        return;
    }
    if (len > static_cast<size_t>(size - 1)) {
        len = static_cast<size_t>(size - 1);
    }
    memcpy(dst, src, len);
    dst[len] = '\0';
}

// Where the token starting at p (p < limit, text[p] != NUL) ends. A token
// opened by '[' runs to its ']' so that IPv6 literals keep their colons; a
// ']' exactly at the limit still closes it. close is the offset of that ']',
// or -1 for an ordinary token. end == begin means text[p] is a separator.
struct token_span {
    int begin;
    int end;
    int close;
};

// Example: "[::1]:80" from 0 finds ']' at 4, so close is 4 and the scan stops at the ':' at 5,
// giving "[::1]". Without a ']' close stays -1 and the ':' inside the literal ends the token.
token_span find_token(const char *text, int p, int limit)
{
    token_span t{p, p, -1};
    if (text[p] == '[') {
        int q = p + 1;
        while (q < limit && text[q] != ']' && text[q] != '\0') {
            q++;
        }
        if (q <= limit && text[q] == ']') {
            t.close = q;
        }
    }
    int end = t.close >= 0 ? t.close + 1 : p;
    while (end < limit && !is_separator(text[end])) {
        end++;
    }
    t.end = end;
    return t;
}

// Copies the token without its brackets; dst must hold its length + 1.
int copy_token(const char *text, const token_span &t, char *dst)
{
    // Drops only the opening '[' and its ']'; characters after the ']' stay, so "[a]b" copies as
    // "ab".
    int n = 0;
    for (int i = t.begin; i < t.end; i++) {
        if (t.close >= 0 && (i == t.begin || i == t.close)) {
            continue;
        }
        dst[n++] = text[i];
    }
    dst[n] = '\0';
    return n;
}

bool text_follows(const char *text, int offset, int limit)
{
    return offset < limit && text[offset] != '\0';
}

// url_decode bounded by the destination: at most dst_size - 1 bytes.
int decode_into(char *dst, int dst_size, const char *src, int count)
{
    // '+' becomes a blank; '%' needs at least 3 bytes left and a first hex digit. "%41" gives byte
    // 65, while "%4z" gives byte 4 and consumes just 2, leaving 'z'. Output never outgrows input,
    // since each step consumes at least the one byte it writes.
    if (dst == nullptr || dst_size <= 0) {
        return 0;
    }
    int n = 0;
    while (count > 0 && n < dst_size - 1) {
        char c = *src;
        if (c == '+') {
            dst[n++] = ' ';
            src++;
            count--;
        } else if (c == '%' && count >= 3 && hex_value(src[1]) >= 0) {
            int v = hex_value(src[1]);
            int used = 2;
            if (hex_value(src[2]) >= 0) {
                v = v * 16 + hex_value(src[2]);
                used = 3;
            }
            dst[n++] = static_cast<char>(v);
            src += used;
            count -= used;
        } else {
            dst[n++] = c;
            src++;
            count--;
        }
    }
    dst[n] = '\0';
    return n;
}

// atoi of a port text, without the undefined result of an overflowing value.
int parse_port(const char *text)
{
    // strtol stops at the first non-digit, so "80/p" gives 80 and text with no leading digits
    // gives 0.
    long v = strtol(text, nullptr, 10);
    if (v < INT_MIN || v > INT_MAX) {
        return -1;
    }
    return static_cast<int>(v);
}

}  // namespace

int is_separator(char c)
{
    // The search covers the whole table, so the NUL entry makes '\0' a separator too.
    return memchr(k_separators, c, sizeof(k_separators)) != nullptr ? 1 : 0;
}

int is_digit(char c)
{
    return c >= '0' && c <= '9' ? 1 : 0;
}

// Text with no characters has no non-digit, so it returns 1.
int is_digits(const char *text)
{
    if (text == nullptr) {
        return 0;
    }
    for (; *text != '\0'; text++) {
        if (!is_digit(*text)) {
            return 0;
        }
    }
    return 1;
}

// Letters and the three marks only; digits return 0.
int is_url_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '#' || c == '/' || c == '@';
}

// Returns 1 when more text follows the token before limit, 0 at the end; *next is where the
// following call should start. Example: "a, b" with limit 4 gives "a" (1), then "," under
// TOKEN_ANY (1), then "b" with next 4 (0).
int get_token(const char *text, int start, int limit, char *dest, int dest_size, int *next, int mode)
{
    // The outputs are set before any check, so even a rejected call leaves an empty dest and *next
    // at the start.
    if (dest != nullptr && dest_size > 0) {
        dest[0] = '\0';
    }
    int p = start < 0 ? 0 : start;
    if (next != nullptr) {
        *next = p;
    }
    if (text == nullptr || dest == nullptr || dest_size <= 0 || next == nullptr) {
        return 0;
    }
    while (p < limit && is_blank(text[p])) {
        p++;
    }
    *next = p;
    if (p >= limit || text[p] == '\0') {
        return 0;
    }

    token_span t = find_token(text, p, limit);
    if (t.end == t.begin) {
        // A separator where a token should start: step over it so that
        // callers looping over tokens always advance.
        *next = p + 1;
        if (mode == TOKEN_ANY && dest_size >= 2) {
            dest[0] = text[p];
            dest[1] = '\0';
        }
        return text_follows(text, p + 1, limit) ? 1 : 0;
    }

    *next = t.end;
    int more = text_follows(text, t.end, limit) ? 1 : 0;
    // *next is already past the token, so a caller looping over tokens moves on instead of meeting
    // it again.
    if (t.end - t.begin >= dest_size) {
        // Too long for the caller: skipped, destination left empty.
        return more;
    }
    copy_token(text, t, dest);
    // A token that is not all digits is still consumed; only the text is withheld.
    if (mode == TOKEN_DIGITS && !is_digits(dest)) {
        dest[0] = '\0';
    }
    return more;
}

// Returns 1 when name is found; dest then holds its value, which is empty for a bare name. Names
// compare case-sensitively. Example: for a=1, b="x y" the name b gives x y without the quotes.
int get_param_value(const char *text, int len, const char *name, char *dest, int dest_size)
{
    if (dest != nullptr && dest_size > 0) {
        dest[0] = '\0';
    }
    if (text == nullptr || name == nullptr || dest == nullptr || dest_size <= 0) {
        return 0;
    }
    auto skip_blanks = [&](int p) {
        while (p < len && is_blank(text[p])) {
            p++;
        }
        return p;
    };
    // The character at p, or the terminator when p reached the length.
    auto at = [&](int p) { return p < len ? text[p] : '\0'; };

    // Offset of the quote closing a value opened at p, or -1.
    auto closing_quote = [&](int p) {
        int q = p + 1;
        while (q < len && text[q] != '"' && text[q] != '\0') {
            q++;
        }
        return q < len && text[q] == '"' ? q : -1;
    };

    // A name of 256 characters or more ends the whole search with 0.
    char item[256];
    int p = 0;
    while (p < len) {
        p = skip_blanks(p);
        if (at(p) == '\0') {
            return 0;
        }
        token_span t = find_token(text, p, len);
        // A separator where a name should be is read as a one-character name.
        if (t.end == t.begin) {
            item[0] = text[p];
            item[1] = '\0';
            p++;
        } else {
            if (t.end - t.begin >= static_cast<int>(sizeof(item))) {
                return 0;
            }
            copy_token(text, t, item);
            p = t.end;
        }
        bool match = strcmp(item, name) == 0;

        p = skip_blanks(p);
        char c = at(p);
        if (match && (c == '\0' || c == ',' || c == ';')) {
            return 1;  // a name without a value
        }
        // A differing name with no value, such as a flag before ',', is passed over.
        if (!match && ends_param(c)) {
            p++;
            continue;
        }
        // Any other character after a name makes the list unreadable from here, so the search
        // stops.
        if (c != '=') {
            return 0;
        }
        p = skip_blanks(p + 1);
        int value = p;
        int value_end;
        bool quoted = at(p) == '"';
        if (quoted) {
            value_end = closing_quote(p);
            if (value_end < 0) {
                return 0;
            }
            // The quotes are left out of the value; for the matching name a quoted value is
            // returned whatever follows it.
            value++;
            p = skip_blanks(value_end + 1);
            c = at(p);
        } else {
            while (p < len && text[p] != '\0' && !ends_param(text[p])) {
                p++;
            }
            value_end = p;
            c = p < len ? text[p] : text[len];
        }
        // An unquoted value that runs on past the length is cut off; after a
        // quoted value of another item only a separator may follow.
        bool well_ended = c == '\0' || ends_param(c);
        if (match) {
            if (!quoted && !well_ended) {
                return 0;
            }
            copy_cut(dest, dest_size, text + value, static_cast<size_t>(value_end - value));
            return 1;
        }
        // After another item's value the list must continue with a separator; reaching the end
        // there means the name is absent.
        if (!well_ended || c == '\0') {
            return 0;  // malformed, or the list ended without the name
        }
        p++;
    }
    return 0;
}

namespace {

// Scans [start, limit) for the end of a line, joining lines broken after a
// ','. With write set the joined terminators become blanks. Returns the offset
// of the line end; *term its length (0 for NUL), *found 0 when the limit was
// reached inside the line.
int scan_line(char *wtext, const char *text, int start, int limit, int *term, int *found, bool *nul)
{
    // Example: "a,\r\nb\r\n" stops at 2, sees the ',' before it and steps over the two-byte break,
    // which becomes two blanks when writing; the scan ends at 5 with *term 2.
    int e = start;
    for (;;) {
        while (e < limit && text[e] != '\r' && text[e] != '\n' && text[e] != '\0') {
            e++;
        }
        if (e < limit && text[e] != '\0' && e > start && text[e - 1] == ',') {
            int n = (text[e] == '\r' && e + 1 < limit && text[e + 1] == '\n') ? 2 : 1;
            if (wtext != nullptr) {
                memset(wtext + e, ' ', static_cast<size_t>(n));
            }
            e += n;
            continue;
        }
        break;
    }
    *term = 0;
    *nul = false;
    *found = 1;
    if (e < limit && text[e] == '\r') {
        *term = (e + 1 < limit && text[e + 1] == '\n') ? 2 : 1;
    } else if (e < limit && text[e] == '\n') {
        *term = (e + 1 < limit && text[e + 1] == '\n') ? 2 : 1;
    } else if (text[e] == '\0') {
        *nul = true;
    } else {
        *found = 0;
    }
    return e;
}

}  // namespace

// Works in place: the terminator bytes become NUL, so text then reads as the line alone, and
// *consumed is where the next line starts. Returns 0 when no line end lies inside len, so a
// partial line can wait for more data. Continuation breaks are blanked even in that case, so a
// later rescan reads them as blanks.
int get_line(char *text, int len, int *consumed, int *more)
{
    if (consumed != nullptr) {
        *consumed = 0;
    }
    if (more != nullptr) {
        *more = 1;
    }
    if (text == nullptr || len < 0) {
        return 0;
    }
    int term = 0;
    int found = 0;
    bool nul = false;
    int e = scan_line(text, text, 0, len, &term, &found, &nul);
    if (!found) {
        return 0;
    }
    for (int i = 0; i < term; i++) {
        text[e + i] = '\0';
    }
    int used = e + term;
    if (consumed != nullptr) {
        *consumed = used;
    }
    // A NUL ends the text as surely as the length does: report nothing more,
    // or a caller looping on the flag would read the same empty line forever.
    if (more != nullptr && (used == len || nul)) {
        *more = 0;
    }
    return 1;
}

// Reads without writing; *len excludes the terminator and *next points past it. It returns 1 only
// when a terminated line is followed by more text, and it reports len and next even when it
// returns 0.
int get_line_len(const char *text, int start, int limit, int *len, int *next)
{
    if (len != nullptr) {
        *len = 0;
    }
    if (next != nullptr) {
        *next = start;
    }
    if (text == nullptr || start < 0 || start > limit) {
        return 0;
    }
    int term = 0;
    int found = 0;
    bool nul = false;
    int e = scan_line(nullptr, text, start, limit, &term, &found, &nul);
    if (len != nullptr) {
        *len = e - start;
    }
    if (next != nullptr) {
        *next = e + term;
    }
    if (!found || nul) {
        return 0;
    }
    return text_follows(text, e + term, limit) ? 1 : 0;
}

int url_decode(char *dst, const char *src, int count)
{
    if (dst == nullptr) {
        return 0;
    }
    if (src == nullptr || count <= 0) {
        dst[0] = '\0';
        return 0;
    }
    // dst must hold count + 1 bytes, which decoding never exceeds.
    return decode_into(dst, count + 1, src, count);
}

void url_split(const char *url, char *scheme, int scheme_size, char *user, int user_size,
               char *password, int password_size, char *host, int host_size, int *port,
               char *path, int path_size)
{
    if (port != nullptr) {
        *port = -1;
    }
    copy_cut(scheme, scheme_size, "", 0);
    copy_cut(user, user_size, "", 0);
    copy_cut(password, password_size, "", 0);
    copy_cut(host, host_size, "", 0);
    copy_cut(path, path_size, "", 0);
    if (url == nullptr) {
        return;
    }

    const char *colon = strchr(url, ':');
    if (colon == nullptr) {
        copy_cut(path, path_size, url, strlen(url));
        return;
    }
    copy_cut(scheme, scheme_size, url, static_cast<size_t>(colon - url));
    const char *p = colon + 1;
    for (int i = 0; i < 2 && *p == '/'; i++) {
        p++;
    }
    const char *path_start = strpbrk(p, "/?");
    const char *auth_end = path_start != nullptr ? path_start : p + strlen(p);
    if (path_start != nullptr) {
        // The path keeps its leading '/' or '?', so a query stays with it.
        copy_cut(path, path_size, path_start, strlen(path_start));
    }
    if (auth_end == p) {
        return;
    }

    const char *start = p;
    // The host starts after the last '@'; a segment before an '@' sets user and password only when
    // it holds a ':', and a later such segment overwrites an earlier one.
    for (;;) {
        auto at = static_cast<const char *>(memchr(start, '@', static_cast<size_t>(auth_end - start)));
        if (at == nullptr) {
            break;
        }
        auto sep = static_cast<const char *>(memchr(start, ':', static_cast<size_t>(at - start)));
        if (sep != nullptr) {
            decode_into(user, user_size, start, static_cast<int>(sep - start));
            decode_into(password, password_size, sep + 1, static_cast<int>(at - sep - 1));
        }
        start = at + 1;
    }

    if (start < auth_end && *start == '[') {
        auto close = static_cast<const char *>(memchr(start, ']', static_cast<size_t>(auth_end - start)));
        if (close != nullptr) {
            copy_cut(host, host_size, start + 1, static_cast<size_t>(close - start - 1));
            if (port != nullptr && close + 1 < auth_end && close[1] == ':') {
                *port = parse_port(close + 2);
            }
            return;
        }
    }
    auto sep = static_cast<const char *>(memchr(start, ':', static_cast<size_t>(auth_end - start)));
    copy_cut(host, host_size, start, static_cast<size_t>((sep != nullptr ? sep : auth_end) - start));
    if (port != nullptr && sep != nullptr) {
        *port = parse_port(sep + 1);
    }
}

// Shared with callers: sys_optind starts at 1 to pass over the program name, and it is the index
// of the next argv entry to read.
char *sys_optarg = nullptr;
int sys_optind = 1;
int sys_opterr = 1;

namespace {
char *g_opt_pos = nullptr;  // current letter inside a cluster such as "-hv"
}

// Returns the next option letter, '?' for an unknown letter or a missing argument while sys_opterr
// is set, and -1 at the first non-option, which sys_optind is left pointing at. Example: "-vp",
// "80", "f" with "vp:" returns 'v', then 'p' with sys_optarg "80", then -1 with sys_optind at "f".
int sys_getopt(int argc, char *const argv[], const char *options)
{
    // The previous call left the cluster pointer on the letter it returned, so it moves on first.
    if (g_opt_pos != nullptr) {
        g_opt_pos++;
        if (*g_opt_pos == '\0') {
            g_opt_pos = nullptr;
        }
    }
    if (g_opt_pos == nullptr) {
        if (argv == nullptr || sys_optind >= argc) {
            return -1;
        }
        char *arg = argv[sys_optind++];
        if (arg == nullptr || (arg[0] != '-' && arg[0] != '/')) {
            sys_optind--;
            sys_optarg = nullptr;
            return -1;
        }
        // "-", "--" and a bare "/" end the options and are consumed.
        if (arg[1] == '\0' || (arg[0] == '-' && arg[1] == '-' && arg[2] == '\0')) {
            sys_optarg = nullptr;
            return -1;
        }
        g_opt_pos = arg + 1;
    }

    char letter = *g_opt_pos;
    if (letter == ':') {
        return sys_opterr ? '?' : ':';
    }
    const char *spec = options != nullptr ? strchr(options, letter) : nullptr;
    if (spec == nullptr) {
        sys_optarg = nullptr;
        g_opt_pos = nullptr;
        return sys_opterr ? '?' : letter;
    }
    // A letter followed by ':' takes the rest of the cluster, as in "-p80", or else the next argv
    // entry.
    if (spec[1] == ':') {
        if (g_opt_pos[1] != '\0') {
            sys_optarg = g_opt_pos + 1;
        } else if (sys_optind < argc) {
            sys_optarg = argv[sys_optind++];
        } else {
            sys_optarg = nullptr;
            g_opt_pos = nullptr;
            return sys_opterr ? '?' : letter;
        }
        g_opt_pos = nullptr;
        return letter;
    }
    sys_optarg = nullptr;
    return letter;
}

char *str_to_lower(char *text)
{
    if (text != nullptr) {
        // The unsigned char cast keeps tolower defined for bytes above 127.
        for (char *p = text; *p != '\0'; p++) {
            *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
        }
    }
    return text;
}

// Only the first 63 bytes are lowercased and searched, and a NUL among them ends the search early;
// words must be lowercase to ever match.
int text_contains_any(const char *text, size_t len, const char *const *words, size_t count)
{
    char low[64];
    if (len >= sizeof(low)) {
        len = sizeof(low) - 1;
    }
    for (size_t i = 0; i < len; i++) {
        low[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
    }
    low[len] = '\0';
    for (size_t i = 0; i < count; i++) {
        if (strstr(low, words[i]) != nullptr) {
            return 1;
        }
    }
    return 0;
}

void TEXT_OUT::put(char c)
{
    // The last byte is always kept free, so o never passes size - 1; characters beyond that are
    // dropped.
    if (o < size - 1) {
        out[o++] = c;
    }
}

void TEXT_OUT::put(const char *text, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        put(text[i]);
    }
}

void TEXT_OUT::puts(const char *text)
{
    while (*text != '\0') {
        put(*text++);
    }
}

char *str_to_upper(char *text)
{
    if (text != nullptr) {
        for (char *p = text; *p != '\0'; p++) {
            *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
        }
    }
    return text;
}

// Keeps letters, digits and "*-._", turns a blank into '+' and writes any other byte as '%' with
// two uppercase hex digits. Running out of room on a plain character returns the shorter text;
// running out on an escape returns 0 with an empty dst. Example: "ab c" into 4 bytes gives "ab+"
// and 3.
int url_encode(const char *src, int src_len, char *dst, int dst_size)
{
    static const char hex[] = "0123456789ABCDEF";
    if (src == nullptr || dst == nullptr || src_len <= 0 || dst_size <= 0) {
        return 0;
    }
    int n = 0;
    for (int i = 0; i < src_len; i++) {
        auto c = static_cast<unsigned char>(src[i]);
        bool keep = c == '*' || c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9') ||
                    (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (keep || c == ' ') {
            if (n + 1 >= dst_size) {
                break;
            }
            dst[n++] = keep ? static_cast<char>(c) : '+';
        } else {
            if (n + 3 >= dst_size) {
                dst[0] = '\0';  // never hand back a half-encoded value
                return 0;
            }
            dst[n++] = '%';
            dst[n++] = hex[c >> 4];
            dst[n++] = hex[c & 0x0F];
        }
    }
    dst[n] = '\0';
    return n;
}

int hex_str_to_bin(const char *hex, int len, uint8_t *dst, int dst_size)
{
    // dst_size is widened before doubling so a large size cannot overflow the check.
    if (hex == nullptr || dst == nullptr || len < 0 || dst_size < 0 ||
        static_cast<long long>(dst_size) * 2 < len) {
        return 0;
    }
    int n = 0;
    // Pairs are read from the start; an odd last character is ignored. Example: "0aFf" gives bytes
    // 10 and 255 and returns 2; a non-hex pair returns 0 even though earlier bytes were written.
    for (int i = 0; i + 1 < len; i += 2) {
        int hi = hex_value(hex[i]);
        int lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            return 0;
        }
        dst[n++] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return n;
}
