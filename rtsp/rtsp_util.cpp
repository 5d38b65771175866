/*
 * Reads values from a parsed RTSP message: header records found by name and the SDP body walked in
 * order through the message's sdp_ctx list. Each getter copies or parses one value into the
 * caller's storage and returns 1 when it found it, 0 otherwise. Outputs are written only on
 * success, so a caller's defaults survive a miss. In the SDP walk, a media section is an "m"
 * record followed by the records up to the next "m": find_media picks the section, and the section
 * getters scan forward from it.
 */
#include "rtsp_util.h"

#include <arpa/inet.h>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "http_auth.h"
#include "sys_log.h"
#include "sys_text.h"

namespace {

// Space and tab only; line ends are not blanks here.
bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

const char *skip_blanks(const char *p)
{
    while (is_blank(*p)) {
        p++;
    }
    return p;
}

// Copies at most size-1 bytes and always ends the text; with size 4 and "abcdef" the result is
// "abc". A null or empty destination is left untouched.
void copy_cut(char *dst, int size, const char *src, size_t len)
{
    if (dst == nullptr || size <= 0) {
        return;
    }
    if (len > (size_t)(size - 1)) {
        len = (size_t)(size - 1);
    }
    memcpy(dst, src, len);
    dst[len] = '\0';
}

// Null both when the header is absent and when its record carries no value text.
const char *header_value(RTSPMSG *msg, const char *name)
{
    JDRV *rec = rtsp_get_headline(msg, name);
    return rec != nullptr && rec->value_string != nullptr ? rec->value_string : nullptr;
}

// Reads the leading port number of a text such as "5000-5001"; false unless
// it starts with digits and stays within 0..65535.
bool read_port(const char *text, uint16_t *port)
{
    text = skip_blanks(text);
    long v = 0;
    int n = 0;
    // Gives up as soon as the running value passes 65535: "70000" fails at its fifth digit, so a
    // long run of digits cannot overflow v.
    for (; is_digit(text[n]); n++) {
        v = v * 10 + (text[n] - '0');
        if (v > 65535) {
            return false;
        }
    }
    // Nothing but blanks before the digits: "-5000" or "x" gives no digits and fails.
    if (n == 0) {
        return false;
    }
    *port = (uint16_t)v;
    return true;
}

// Decimal seconds to milliseconds, kept to a range that cannot overflow.
int64_t seconds_to_ms(const char *text)
{
    double d = strtod(text, nullptr);
    // Text with no number reads as 0 and so gives 0 ms. The 1e12 bound keeps d * 1000 inside
    // int64; "2.5" gives 2500.
    if (!std::isfinite(d) || std::fabs(d) > 1e12) {
        return 0;
    }
    return (int64_t)llround(d * 1000.0);
}

JDRV *sdp_first(RTSPMSG *msg)
{
    // The first record is taken and the list's mutex is posted at once; later records come from
    // sdp_next.
    auto *rec = static_cast<JDRV *>(pps_lookup_start(&msg->sdp_ctx));
    pps_post_mutex(&msg->sdp_ctx);
    return rec;
}

JDRV *sdp_next(RTSPMSG *msg, JDRV *rec)
{
    return static_cast<JDRV *>(pps_lookup_next(&msg->sdp_ctx, rec));
}

bool is_m(const JDRV *rec)
{
    return strcasecmp(rec->header, "m") == 0;
}

bool is_a(const JDRV *rec)
{
    return strcasecmp(rec->header, "a") == 0;
}

// The "m" record of the chosen section of a media, or null.
JDRV *find_media(RTSPMSG *msg, const char *media, const char *prefix)
{
    if (msg == nullptr || media == nullptr) {
        return nullptr;
    }
    for (JDRV *rec = sdp_first(msg); rec != nullptr; rec = sdp_next(msg, rec)) {
        if (!is_m(rec)) {
            continue;
        }
        char word[32];
        int next = 0;
        const char *v = rec->value_string;
        // The first word of a value like "video 0 RTP/AVP 96" is the media name; longer words are
        // cut to 31 characters.
        get_token(v, 0, (int)strlen(v), word, sizeof(word), &next, 0);
        if (strcasecmp(word, media) != 0) {
            continue;
        }
        // With a prefix, a section counts only if one of its "a" lines starts with it,
        // case-insensitively. Otherwise the first section of that media wins.
        if (prefix == nullptr || prefix[0] == '\0') {
            return rec;
        }
        for (JDRV *a = sdp_next(msg, rec); a != nullptr && !is_m(a); a = sdp_next(msg, a)) {
            if (is_a(a) && strncasecmp(a->value_string, prefix, strlen(prefix)) == 0) {
                return rec;
            }
        }
    }
    return nullptr;
}

}  // namespace

int rtsp_get_cseq(RTSPMSG *msg, char *cseq, int size)
{
    if (cseq == nullptr || size <= 0) {
        return 0;
    }
    // The buffer is emptied first, so a failed call leaves an empty text.
    cseq[0] = '\0';
    const char *v = header_value(msg, "CSeq");
    if (v == nullptr) {
        return 0;
    }
    int next = 0;
    get_token(v, 0, (int)strlen(v), cseq, size, &next, TOKEN_DIGITS);
    // A header whose value gives no token counts as missing.
    return cseq[0] != '\0' ? 1 : 0;
}

int rtsp_get_session_info(RTSPMSG *msg, char *session_id, int size, int *timeout)
{
    const char *v = header_value(msg, "Session");
    if (v == nullptr || session_id == nullptr || size <= 0) {
        return 0;
    }
    const char *semi = strchr(v, ';');
    // The id is everything before the first ';': "12345678;timeout=60" gives "12345678".
    copy_cut(session_id, size, v, semi != nullptr ? (size_t)(semi - v) : strlen(v));
    if (timeout != nullptr) {
        char lower[256];
        // A lowered copy of up to 255 characters, so "Timeout=" matches as well.
        copy_cut(lower, sizeof(lower), v, strlen(v));
        str_to_lower(lower);
        const char *t = strstr(lower, "timeout=");
        if (t != nullptr) {
            // Clamped: 0 or less becomes 60, 1 to 9 becomes 10 ("timeout=5" gives 10), and larger
            // values stay up to INT_MAX. Without "timeout=" the caller's value is kept.
            long n = strtol(t + 8, nullptr, 10);
            *timeout = n <= 0 ? 60 : (n < 10 ? 10 : (n > 0x7FFFFFFF ? 0x7FFFFFFF : (int)n));
        }
    }
    return 1;
}

int rtsp_get_session_id(RTSPMSG *msg, char *session_id, int size)
{
    const char *v = header_value(msg, "Session");
    if (v == nullptr || session_id == nullptr || size <= 0) {
        return 0;
    }
    int next = 0;
    get_token(v, 0, (int)strlen(v), session_id, size, &next, 0);
    return 1;
}

int rtsp_get_headline_string(RTSPMSG *msg, const char *name, char *value, int size)
{
    const char *v = name != nullptr ? header_value(msg, name) : nullptr;
    if (v == nullptr || value == nullptr || size <= 0) {
        return 0;
    }
    int len = (int)strlen(v);
    // A value that does not fit is refused, not cut as in rtsp_get_content_base.
    if (len >= size) {
        log_print(VLOG_ERROR, "%s, %s, value_string(%s) len(%d) > size(%d)\r\n", "rtsp_get_headline_string", name,
                  v, len, size);
        return 0;
    }
    memcpy(value, v, (size_t)len + 1);
    return 1;
}

int rtsp_match_headline(RTSPMSG *msg, const char *name, const char *token)
{
    const char *v = name != nullptr ? header_value(msg, name) : nullptr;
    if (v == nullptr || token == nullptr) {
        return 0;
    }
    int len = (int)strlen(v);
    if (len >= 256) {
        log_print(VLOG_ERROR, "%s, %s, value_string(%s) len(%d) > size(%d)\r\n", "rtsp_match_headline", name, v,
                  len, 256);
        return 0;
    }
    char value[256];
    char want[256];
    memcpy(value, v, (size_t)len + 1);
    // The token is cut to 255 characters. The match is a case-insensitive substring anywhere in
    // the value, so "tcp" matches "RTP/AVP/TCP".
    copy_cut(want, sizeof(want), token, strlen(token));
    str_to_lower(value);
    str_to_lower(want);
    return strstr(value, want) != nullptr ? 1 : 0;
}

int rtsp_get_content_base(RTSPMSG *msg, char *base, int size)
{
    if (base == nullptr || size <= 0) {
        return 0;
    }
    base[0] = '\0';
    const char *v = header_value(msg, "Content-Base");
    if (v == nullptr) {
        return 0;
    }
    copy_cut(base, size, v, strlen(v));
    return 1;
}

int rtsp_get_user_agent(RTSPMSG *msg, char *agent, int size)
{
    if (agent == nullptr || size <= 0) {
        return 0;
    }
    agent[0] = '\0';
    const char *v = header_value(msg, "User-Agent");
    if (v == nullptr) {
        return 0;
    }
    copy_cut(agent, size, v, strlen(v));
    return 1;
}

int rtsp_get_tcp_transport(RTSPMSG *msg, uint16_t *interleaved)
{
    const char *v = header_value(msg, "Transport");
    char value[32];
    if (v == nullptr || !get_param_value(v, (int)strlen(v), "interleaved", value, sizeof(value))) {
        return 0;
    }
    // The channel travels as one byte in every interleaved frame.
    char *end = nullptr;
    // "interleaved=0-1" reads 0 and stops at the '-'; only the first channel is returned.
    long ch = strtol(value, &end, 10);
    if (end == value || ch < 0 || ch > 255) {
        return 0;
    }
    if (interleaved != nullptr) {
        *interleaved = (uint16_t)ch;
    }
    return 1;
}

int rtsp_get_udp_transport(RTSPMSG *msg, uint16_t *client_port, uint16_t *server_port)
{
    const char *v = header_value(msg, "Transport");
    if (v == nullptr) {
        return 0;
    }
    char value[32];
    uint16_t port = 0;
    bool have_client = false;
    bool have_server = false;
    // Only the first port of a range like "5000-5001" is read. Either port alone is enough for
    // success, and a port that is missing leaves its output as it was.
    if (get_param_value(v, (int)strlen(v), "client_port", value, sizeof(value)) && read_port(value, &port)) {
        have_client = true;
        if (client_port != nullptr) {
            *client_port = port;
        }
    }
    if (get_param_value(v, (int)strlen(v), "server_port", value, sizeof(value)) && read_port(value, &port)) {
        have_server = true;
        if (server_port != nullptr) {
            *server_port = port;
        }
    }
    return (have_server || have_client) ? 1 : 0;
}

int rtsp_get_mc_transport(RTSPMSG *msg, char *destination, uint16_t *port)
{
    const char *v = header_value(msg, "Transport");
    if (v == nullptr) {
        return 0;
    }
    char value[64];
    bool have_dest = false;
    bool have_port = false;
    if (get_param_value(v, (int)strlen(v), "destination", value, sizeof(value))) {
        have_dest = true;
        if (destination != nullptr) {
            // At most 31 characters and the end mark: the caller's buffer must hold 32.
            copy_cut(destination, 32, value, strlen(value));
        }
    }
    uint16_t p = 0;
    if (get_param_value(v, (int)strlen(v), "port", value, sizeof(value)) && read_port(value, &p)) {
        have_port = true;
        if (port != nullptr) {
            *port = p;
        }
    }
    return (have_port || have_dest) ? 1 : 0;
}

int rtsp_get_scale(RTSPMSG *msg, int *scale)
{
    const char *v = header_value(msg, "Scale");
    if (v == nullptr) {
        return 0;
    }
    char *end = nullptr;
    double d = strtod(v, &end);
    if (end == v || !std::isfinite(d) || std::fabs(d) > 1e6) {
        return 0;
    }
    // Scale in hundredths: "1.5" gives 150, "-2" gives -200. A value that rounds to zero, such as
    // "0.004", is refused.
    long s = lround(d * 100.0);
    if (s == 0) {
        return 0;
    }
    if (scale != nullptr) {
        *scale = (int)s;
    }
    return 1;
}

int rtsp_get_rate_control(RTSPMSG *msg, int *rate_control)
{
    const char *v = header_value(msg, "Rate-Control");
    if (v == nullptr) {
        return 0;
    }
    v = skip_blanks(v);
    if (rate_control != nullptr) {
        *rate_control = (strncasecmp(v, "no", 2) == 0 && (v[2] == '\0' || is_blank(v[2]))) ? 0 : 1;
    }
    return 1;
}

int rtsp_get_immediate(RTSPMSG *msg, int *immediate)
{
    const char *v = header_value(msg, "Immediate");
    if (v == nullptr) {
        return 0;
    }
    v = skip_blanks(v);
    if (immediate != nullptr) {
        *immediate = (strncasecmp(v, "yes", 3) == 0 && (v[3] == '\0' || is_blank(v[3]))) ? 1 : 0;
    }
    return 1;
}

int rtsp_get_frames(RTSPMSG *msg, int *mode, int *interval)
{
    const char *v = header_value(msg, "Frames");
    if (v == nullptr) {
        return 0;
    }
    v = skip_blanks(v);
    int m = 0;
    // Any value starting with "intra" is mode 2. "intra/500" sets interval 500, and a negative
    // number becomes 0. Only exactly "predicted" is mode 1. Other values give mode 0, yet the call
    // still succeeds.
    if (strncasecmp(v, "intra", 5) == 0) {
        m = 2;
        const char *p = skip_blanks(v + 5);
        if (*p == '/' && interval != nullptr) {
            long n = strtol(p + 1, nullptr, 10);
            *interval = n < 0 ? 0 : (n > 0x7FFFFFFF ? 0x7FFFFFFF : (int)n);
        }
    } else if (strcasecmp(v, "predicted") == 0) {
        m = 1;
    }
    if (mode != nullptr) {
        *mode = m;
    }
    return 1;
}

namespace {

// rtptime of the RTP-Info entry of url, per the rules: -1 none at all, 0 when
// the nearest rtptime belongs to a later entry.
int64_t rtp_info_time(const char *value, const char *url)
{
    char key[128];
    const char *q = strchr(url, '?');
    // The key is the URL up to any '?', cut to 127 characters, and is searched for anywhere in the
    // header.
    copy_cut(key, sizeof(key), url, q != nullptr ? (size_t)(q - url) : strlen(url));
    const char *at = strstr(value, key);
    if (at == nullptr) {
        return -1;
    }
    const char *entry_end = strchr(at, ',');
    const char *t = strstr(at, "rtptime=");
    if (t == nullptr) {
        return -1;
    }
    // Entries are split at commas. In "url=.../track1;seq=1,url=.../track2;rtptime=9000", track1
    // gets 0, because the nearest rtptime lies past its comma.
    if (entry_end != nullptr && t > entry_end) {
        return 0;
    }
    t += 8;
    char digits[32];
    size_t n = strcspn(t, ",;");
    copy_cut(digits, sizeof(digits), t, n);
    // Digits up to the next ',' or ';'; a value that is not a number reads as 0.
    return (int64_t)strtoull(digits, nullptr, 10);
}

}  // namespace

int rtsp_get_rtp_info(RTSPMSG *msg, const char *video_url, int64_t *video_ts, const char *audio_url,
                      int64_t *audio_ts)
{
    // Both times start at -1, so a missing header or URL reads as none.
    if (video_ts != nullptr) {
        *video_ts = -1;
    }
    if (audio_ts != nullptr) {
        *audio_ts = -1;
    }
    const char *v = header_value(msg, "RTP-Info");
    if (v == nullptr) {
        return 0;
    }
    if (video_url != nullptr && video_url[0] != '\0' && video_ts != nullptr) {
        *video_ts = rtp_info_time(v, video_url);
    }
    if (audio_url != nullptr && audio_url[0] != '\0' && audio_ts != nullptr) {
        *audio_ts = rtp_info_time(v, audio_url);
    }
    return 1;
}

int rtsp_get_remote_cap(RTSPMSG *msg, const char *media, uint16_t *port, uint8_t *pt_list, int *pt_num,
                        const char *prefix)
{
    JDRV *m = find_media(msg, media, prefix);
    if (m == nullptr) {
        return 0;
    }
    const char *v = m->value_string;
    int len = (int)strlen(v);
    char tok[64];
    int pos = 0;
    // From "audio 5004 RTP/AVP 0 8 101": skip "audio", then read port 5004 into a buffer of 8
    // characters.
    get_token(v, pos, len, tok, sizeof(tok), &pos, 0);  // media
    char digits[8];
    get_token(v, pos, len, digits, sizeof(digits), &pos, TOKEN_DIGITS);
    uint16_t p = 0;
    if (digits[0] == '\0' || !read_port(digits, &p)) {
        return 0;
    }
    get_token(v, pos, len, tok, sizeof(tok), &pos, 0);
    // The profile must be "RTP/" followed only by the letters A, F, P, S and V, as in RTP/AVP or
    // RTP/SAVPF; "RTP/AVP/TCP" fails on its slash.
    bool profile_ok = strncasecmp(tok, "RTP/", 4) == 0 && tok[4] != '\0';
    for (const char *c = tok + 4; profile_ok && *c != '\0'; c++) {
        profile_ok = strchr("AFPSV", *c) != nullptr;
    }
    if (!profile_ok) {
        log_print(VLOG_ERROR, "%s, unsupport type %s\r\n", "rtsp_get_remote_cap", tok);
        return 0;
    }
    uint8_t pts[RTSP_MAX_PT];
    int num = 0;
    while (pos < len) {
        int before = pos;
        get_token(v, pos, len, digits, sizeof(digits), &pos, TOKEN_DIGITS);
        // The loop ends when get_token no longer advances, so trailing text cannot spin it.
        if (pos == before) {
            break;
        }
        if (digits[0] == '\0') {
            continue;
        }
        // More payload types than RTSP_MAX_PT fail the whole call instead of being cut.
        if (num == RTSP_MAX_PT) {
            return 0;
        }
        pts[num++] = (uint8_t)atol(digits);
    }
    if (num == 0) {
        return 0;
    }
    // Results are copied out only once the port, the profile and at least one type have been read.
    if (port != nullptr) {
        *port = p;
    }
    if (pt_list != nullptr) {
        memcpy(pt_list, pts, (size_t)num);
    }
    if (pt_num != nullptr) {
        *pt_num = num;
    }
    return 1;
}

int rtsp_get_remote_media_control(RTSPMSG *msg, const char *media, char *control, int size, const char *prefix)
{
    JDRV *m = find_media(msg, media, prefix);
    if (m == nullptr || control == nullptr || size <= 0) {
        return 0;
    }
    for (JDRV *a = sdp_next(msg, m); a != nullptr && !is_m(a); a = sdp_next(msg, a)) {
        // The first "a=control:" of the section wins; leading blanks after the colon are skipped.
        if (is_a(a) && strncasecmp(a->value_string, "control:", 8) == 0) {
            const char *c = skip_blanks(a->value_string + 8);
            copy_cut(control, size, c, strlen(c));
            return 1;
        }
    }
    return 0;
}

int rtsp_get_remote_media_attrs(RTSPMSG *msg, const char *media, char attrs[][500], int max_attrs, int *attr_num,
                                const char *prefix)
{
    JDRV *m = find_media(msg, media, prefix);
    if (m == nullptr || attrs == nullptr) {
        return 0;
    }
    // At most 8 entries, whatever max_attrs allows. Every record of the section is taken, not only
    // "a" lines, written as "header=value" and cut to 499 characters.
    int limit = max_attrs < 8 ? max_attrs : 8;
    int n = 0;
    for (JDRV *a = sdp_next(msg, m); a != nullptr && !is_m(a) && n < limit; a = sdp_next(msg, a)) {
        snprintf(attrs[n++], 500, "%s=%s", a->header, a->value_string);
    }
    if (attr_num != nullptr) {
        *attr_num = n;
    }
    return 1;
}

int rtsp_get_remote_media_ip(RTSPMSG *msg, uint32_t *ip)
{
    JDRV *c = msg != nullptr ? rtsp_get_sdp_line(msg, "c") : nullptr;
    if (c == nullptr) {
        return 0;
    }
    const char *v = c->value_string;
    int len = (int)strlen(v);
    char net[16];
    char type[16];
    char addr[64];
    int pos = 0;
    get_token(v, pos, len, net, sizeof(net), &pos, 0);
    get_token(v, pos, len, type, sizeof(type), &pos, 0);
    // An address like 224.1.2.3/16 carries a TTL after the slash.
    const char *a = skip_blanks(v + pos);
    size_t alen = strcspn(a, "/ \t");
    copy_cut(addr, sizeof(addr), a, alen);
    if (strcasecmp(net, "IN") != 0 || strcasecmp(type, "IP4") != 0) {
        return 0;
    }
    in_addr in{};
    if (inet_pton(AF_INET, addr, &in) != 1) {
        return 0;
    }
    log_print(VLOG_DEBUG, "%s, media_ip=%s\r\n", "rtsp_get_remote_media_ip", addr);
    if (ip != nullptr) {
        *ip = in.s_addr;
    }
    return 1;
}

int rtsp_get_sdp_range(RTSPMSG *msg, int64_t *start_ms, int64_t *end_ms)
{
    if (start_ms != nullptr) {
        *start_ms = 0;
    }
    if (end_ms != nullptr) {
        *end_ms = 0;
    }
    if (msg == nullptr) {
        return 0;
    }
    JDRV *first = sdp_first(msg);
    // Only the session part is searched: the records after the first one, up to the first "m".
    for (JDRV *a = first != nullptr ? sdp_next(msg, first) : nullptr; a != nullptr && !is_m(a);
         a = sdp_next(msg, a)) {
        if (!is_a(a) || strncasecmp(a->value_string, "range:", 6) != 0) {
            continue;
        }
        const char *p = skip_blanks(a->value_string + 6);
        // A range in any other format than npt fails, with both outputs left at 0.
        if (strncasecmp(p, "npt", 3) != 0) {
            return 0;
        }
        p = skip_blanks(p + 3);
        if (*p != '=') {
            return 0;
        }
        p++;
        const char *dash = strchr(p, '-');
        char start[32];
        char end[32];
        // Copies the text between two points without blanks; more than 31 characters fails.
        auto take = [](const char *from, const char *to, char *dst) {
            int n = 0;
            for (const char *c = from; c < to; c++) {
                if (is_blank(*c)) {
                    continue;
                }
                if (n >= 31) {
                    return false;
                }
                dst[n++] = *c;
            }
            dst[n] = '\0';
            return true;
        };
        const char *stop = dash != nullptr ? dash : p + strlen(p);
        // "npt=10-25.5" gives 10000 and 25500 ms. "npt=5-" leaves the end at 0, and with no dash
        // the end part is empty.
        if (!take(p, stop, start) || !take(dash != nullptr ? dash + 1 : stop, stop + strlen(stop), end)) {
            return 0;
        }
        if (start_ms != nullptr) {
            *start_ms = seconds_to_ms(start);
        }
        if (end_ms != nullptr && end[0] != '\0') {
            *end_ms = seconds_to_ms(end);
        }
        return 1;
    }
    // No range line is still success, with both times 0.
    return 1;
}

int rtsp_is_sdp_broadcast(RTSPMSG *msg)
{
    if (msg == nullptr) {
        return 0;
    }
    // Searches from the first record up to the first "m" for the text "type:broadcast" anywhere in
    // an "a" value.
    for (JDRV *a = sdp_first(msg); a != nullptr && !is_m(a); a = sdp_next(msg, a)) {
        if (is_a(a) && strstr(a->value_string, "type:broadcast") != nullptr) {
            return 1;
        }
    }
    return 0;
}

int rtsp_get_digest_info(RTSPMSG *msg, HTTP_AUTH_INFO *auth)
{
    // Only the first Authorization header counts, whatever follows it.
    const char *v = header_value(msg, "Authorization");
    return (v != nullptr && auth != nullptr && http_parse_auth_header(v, auth) == 1) ? 1 : 0;
}

int rtsp_get_auth_digest_info(RTSPMSG *msg, HTTP_AUTH_INFO *auth)
{
    if (msg == nullptr || auth == nullptr) {
        return 0;
    }
    auth->response[0] = '\0';
    int found = 0;
    // Walks every header and stops at the first WWW-Authenticate that http_parse_auth_challenge
    // accepts. The response field is emptied beforehand, so a miss leaves it empty.
    for (auto *rec = static_cast<JDRV *>(pps_lookup_start(&msg->hdr_ctx)); rec != nullptr && !found;
         rec = static_cast<JDRV *>(pps_lookup_next(&msg->hdr_ctx, rec))) {
        if (strcasecmp(rec->header, "WWW-Authenticate") == 0 && http_parse_auth_challenge(rec->value_string, auth) == 1) {
            found = 1;
        }
    }
    pps_post_mutex(&msg->hdr_ctx);
    return found;
}
