/*
 * Turns a stream URL into a session source and its settings. rtsp_media_init takes the path from
 * rua->url and keeps it in rua->path. It then chooses the source by the stream name: a configured
 * proxy, an announced publish, a pusher, the device grammar, replay, or else a media file. The
 * name is the path up to its query. The parse_* functions read keys from that query into rua's
 * video, audio, back-channel, transport and replay fields, and leave a field as it was when its
 * key is absent or not understood. Every query value is cut to 31 characters.
 */
#include "rtsp_media_url.h"

#include "pusher_list.h"
#include "rtsp_publish.h"

#include "audio_capture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "media_codec.h"
#include "rtsp_cfg.h"
#include "rtsp_media_src.h"
#include "rtsp_rsua.h"
#include "sys_log.h"
#include "sys_text.h"
#include "video_capture.h"

namespace {

// Caps every query value copied here, including those from rtsp_media_query_value, so a longer
// value is cut to 31 characters.
constexpr int k_value_max = 32;  // 31 characters and the terminator

// The returned query points into rua->path itself (the name copy is thrown away), so it stays
// usable only while rua->path is unchanged; null when the path has neither '?' nor '&'.
const char *path_query(RUA *rua)
{
    const char *query = nullptr;
    char name[512];
    rtsp_media_split_path(rua->path, name, sizeof(name), &query);
    return query;
}

// Integer value clamped to the int range; false when absent or not a number.
bool query_long(const char *query, const char *key, long long *out)
{
    char v[k_value_max];
    if (!rtsp_media_query_value(query, key, v, sizeof(v))) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    // Only a missing number is refused: "640px" reads as 640, since text after the digits is not
    // checked.
    long long n = strtoll(v, &end, 10);
    if (end == v) {
        return false;
    }
    *out = n;
    return true;
}

bool query_int(const char *query, const char *key, int *out)
{
    long long n;
    if (!query_long(query, key, &n)) {
        return false;
    }
    // Far out-of-range numbers are cut here; the sane ranges of each
    // setting are applied with the source's defaults.
    if (n > 1000000000LL) {
        n = 1000000000LL;
    } else if (n < -1) {
        n = -1;
    }
    *out = (int)n;
    return true;
}

struct Word {
    const char *word;
    int value;
};

// The whole value must equal one word, ignoring case; several words may map to the same code. An
// unknown word or an absent key leaves *out unchanged and returns false.
bool match_word(const char *query, const char *key, const Word *words, int count, int *out)
{
    char v[k_value_max];
    if (!rtsp_media_query_value(query, key, v, sizeof(v))) {
        return false;
    }
    for (int i = 0; i < count; i++) {
        if (strcasecmp(v, words[i].word) == 0) {
            *out = words[i].value;
            return true;
        }
    }
    return false;
}

// Copies text without its double and single quotes; the length written.
int drop_quotes(const char *text, char *out, int size)
{
    int n = 0;
    // Stops at size - 1 characters so the terminator fits; size must be at least 1.
    for (const char *p = text; *p != '\0' && n < size - 1; p++) {
        if (*p != '"' && *p != '\'') {
            out[n++] = *p;
        }
    }
    out[n] = '\0';
    return n;
}

// A name or title: quotes removed, then URL-decoded; quotes that were
// escaped (%22, %27) go too, so "%22USB%20Mic%22" is the name USB Mic.
void clean_name(const char *text, char *out, int size)
{
    char tmp[256];
    // Quotes are dropped before decoding so that plain quotes go, then again after decoding so
    // that %22 and %27 go too.
    int n = drop_quotes(text, tmp, sizeof(tmp));
    char dec[256];
    url_decode(dec, tmp, n);
    drop_quotes(dec, out, size);
}

enum PartKind { PART_NONE, PART_CAMERA, PART_AUDIO, PART_MONITOR, PART_WINDOW };

struct Part {
    PartKind kind;
    int index;
    bool has_index;
    char title[256];
};

// Parses one '+'-separated piece of a device name. It is copied to a local buffer, because the
// piece need not end at len, and pieces of 512 bytes or more are refused. The prefix test ignores
// case, and what follows the prefix is the index or name: "videodevice2" gives camera index 2, and
// "audiodevice=Mic" looks up the audio device named Mic.
bool parse_part(const char *text, int len, Part *part)
{
    char buf[512];
    if (len >= (int)sizeof(buf)) {
        return false;
    }
    memcpy(buf, text, (size_t)len);
    buf[len] = '\0';
    // Clearing leaves has_index false and title empty for the kinds that set neither.
    memset(part, 0, sizeof(*part));
    if (strncasecmp(buf, "videodevice", 11) == 0) {
        part->kind = PART_CAMERA;
        part->index = rtsp_media_device_index(buf + 11, 0);
        part->has_index = true;
        return true;
    }
    if (strncasecmp(buf, "audiodevice", 11) == 0) {
        part->kind = PART_AUDIO;
        part->index = rtsp_media_device_index(buf + 11, 1);
        part->has_index = true;
        return true;
    }
    if (strncasecmp(buf, "duzedirevo", 10) == 0) {
        part->kind = PART_MONITOR;
        const char *rest = buf + 10;
        // A bare prefix leaves has_index false, so rtsp_media_parse_device keeps rua->video_dev as
        // it was.
        if (*rest != '\0') {
            part->has_index = true;
            part->index = atoi(rest);
            if (part->index < 0 || part->index > 255) {
                part->index = 255;  // no such monitor; the open reports it
            }
        }
        return true;
    }
    if (strncasecmp(buf, "window", 6) == 0) {
        part->kind = PART_WINDOW;
        // A window part is accepted only with a non-empty title after '='.
        return rtsp_media_parse_window(buf + 6, part->title, sizeof(part->title)) == 1;
    }
    return false;
}

}  // namespace

void rtsp_media_split_path(const char *path, char *name, int name_size, const char **query)
{
    // Falls back to '&', so a path written without '?' such as "cam&w=640" still splits into name
    // "cam" and query "w=640".
    const char *cut = strchr(path, '?');
    if (cut == nullptr) {
        cut = strchr(path, '&');
    }
    size_t n = cut != nullptr ? (size_t)(cut - path) : strlen(path);
    // A long name is cut to name_size - 1 characters.
    if (n >= (size_t)name_size) {
        n = (size_t)name_size - 1;
    }
    memcpy(name, path, n);
    name[n] = '\0';
    if (query != nullptr) {
        *query = cut != nullptr ? cut + 1 : nullptr;
    }
}

int rtsp_media_query_value(const char *query, const char *name, char *out, int size)
{
    if (query == nullptr || name == nullptr || out == nullptr || size <= 0) {
        return 0;
    }
    size_t nlen = strlen(name);
    for (const char *p = query; *p != '\0'; p++) {
        // A key must begin a parameter: at the start or after one of & ; , ? or space. Looking up
        // "b" in "vb=500&ab=64" therefore skips the b inside vb and ab and finds nothing.
        bool at_start = p == query || strchr("&;,? ", p[-1]) != nullptr;
        if (!at_start || strncasecmp(p, name, nlen) != 0 || p[nlen] != '=') {
            continue;
        }
        const char *v = p + nlen + 1;
        const char *end;
        // A quoted value runs to its closing quote, or to the end when there is none, and may hold
        // , ; and &.
        if (*v == '"') {
            v++;
            end = strchr(v, '"');
            if (end == nullptr) {
                end = v + strlen(v);
            }
        } else {
            end = v + strcspn(v, ",;&");
        }
        int n = (int)(end - v);
        // The value is cut to the smaller of the caller's room and 31 characters.
        int cap = size - 1 < k_value_max - 1 ? size - 1 : k_value_max - 1;
        if (n > cap) {
            n = cap;
        }
        memcpy(out, v, (size_t)n);
        out[n] = '\0';
        return 1;
    }
    return 0;
}

int rtsp_media_device_index(const char *text, int kind)
{
    // Empty text (a bare "videodevice") means device 0.
    if (text == nullptr || *text == '\0') {
        return 0;
    }
    if (*text == '=') {
        char name[256];
        clean_name(text + 1, name, sizeof(name));
        // A name no device has gives index 0.
        if (name[0] == '\0') {
            return 0;
        }
        if (kind == 1) {
            return CWAudioCapture::getDeviceIndex(name);
        }
        return CWVideoCapture::getDeviceIndex(name);
    }
    // Text that is neither "=name" nor digits gives 0; a number above 255 becomes 255.
    if (!is_digits(text)) {
        return 0;
    }
    long n = strtol(text, nullptr, 10);
    return (n < 0 || n > 255) ? 255 : (int)n;
}

int rtsp_media_parse_window(const char *text, char *out, int size)
{
    if (text == nullptr || *text != '=') {
        return 0;
    }
    clean_name(text + 1, out, size);
    return out[0] != '\0' ? 1 : 0;
}

// Accepts one part, or two joined at the first '+', such as "videodevice0+audiodevice1". If any
// part fails to parse, the whole name is refused before rua is written.
int rtsp_media_parse_device(RUA *rua, const char *name)
{
    const char *plus = strchr(name, '+');
    Part parts[2];
    int count = 0;
    int first_len = plus != nullptr ? (int)(plus - name) : (int)strlen(name);
    if (!parse_part(name, first_len, &parts[0])) {
        return 0;
    }
    count = 1;
    if (plus != nullptr) {
        if (!parse_part(plus + 1, (int)strlen(plus + 1), &parts[1])) {
            return 0;
        }
        count = 2;
    }
    // RUA_MF_DEVICE is set for every accepted name; an audio part adds RUA_MF_AUDIO and stores its
    // index.
    uint32_t mf = RUA_MF_DEVICE;
    bool camera = false, monitor = false, window = false;
    int video_dev = -1;
    for (int i = 0; i < count; i++) {
        const Part &p = parts[i];
        switch (p.kind) {
        case PART_AUDIO:
            mf |= RUA_MF_AUDIO;
            rua->audio_dev = (uint8_t)p.index;
            break;
        case PART_CAMERA:
            camera = true;
            video_dev = p.index;
            break;
        case PART_MONITOR:
            monitor = true;
            if (p.has_index) {
                video_dev = p.index;
            }
            break;
        case PART_WINDOW:
            window = true;
            snprintf(rua->window_title, sizeof(rua->window_title), "%s", p.title);
            break;
        default:
            break;
        }
    }
    // With several video parts a camera wins over a monitor, and a monitor over a window.
    // "videodevice0+audiodevice1" gives DEVICE, AUDIO and VIDEO, with video_dev 0 and audio_dev 1.
    if (camera) {
        mf |= RUA_MF_VIDEO;
    } else if (monitor) {
        mf |= RUA_MF_VIDEO | RUA_MF_MONITOR;
    } else if (window) {
        mf |= RUA_MF_VIDEO | RUA_MF_WINDOW;
    }
    // -1 remains when no part gave an index, and then rua->video_dev keeps its earlier value.
    if (video_dev >= 0) {
        rua->video_dev = (uint8_t)video_dev;
    }
    // The flags are ORed in atomically, so bits already set, such as RUA_MF_ANNOUNCED, stay.
    __atomic_fetch_or(&rua->media_flags, mf, __ATOMIC_SEQ_CST);
    return 1;
}

int rtsp_media_parse_video(RUA *rua)
{
    // With no query nothing changes: the function returns 0 and no clamping runs.
    const char *q = path_query(rua);
    if (q == nullptr) {
        return 0;
    }
    static const Word k_codecs[] = {{"H264", VIDEO_CODEC_H264}, {"H265", VIDEO_CODEC_H265},
                                    {"JPEG", VIDEO_CODEC_JPEG}, {"MJPEG", VIDEO_CODEC_JPEG},
                                    {"MP4V-ES", VIDEO_CODEC_MP4}, {"MP4", VIDEO_CODEC_MP4}};
    VIDEO_CFG &v = rua->video;
    match_word(q, "ve", k_codecs, 6, &v.codec);
    char text[k_value_max];
    if (rtsp_media_query_value(q, "fps", text, sizeof(text))) {
        char *end = nullptr;
        double fps = strtod(text, &end);
        // fps is taken only when a number parses, so fps=abc keeps the previous rate.
        if (end != text) {
            v.fps = fps;
        }
    }
    query_int(q, "w", &v.width);
    query_int(q, "h", &v.height);
    query_int(q, "vb", &v.bitrate);
    // Clamping runs after every key has been read, so it sees the URL's values together.
    rtsp_media_clamp_video(rua);
    return 1;
}

int rtsp_media_parse_audio(RUA *rua)
{
    const char *q = path_query(rua);
    if (q == nullptr) {
        return 0;
    }
    static const Word k_codecs[] = {{"PCMU", AUDIO_CODEC_G711U}, {"G711U", AUDIO_CODEC_G711U},
                                    {"PCMA", AUDIO_CODEC_G711A}, {"G711A", AUDIO_CODEC_G711A},
                                    {"G726", AUDIO_CODEC_G726},  {"G722", AUDIO_CODEC_G722},
                                    {"OPUS", AUDIO_CODEC_OPUS},  {"MP4A-LATM", AUDIO_CODEC_AAC},
                                    {"AAC", AUDIO_CODEC_AAC}};
    AUDIO_CFG &a = rua->audio;
    match_word(q, "ae", k_codecs, 9, &a.codec);
    query_int(q, "sr", &a.samplerate);
    query_int(q, "ch", &a.channels);
    query_int(q, "ab", &a.bitrate);
    rtsp_media_clamp_audio(rua);
    return 1;
}

int rtsp_bc_parse_codec(RUA *rua)
{
    const char *q = path_query(rua);
    if (q == nullptr) {
        return 0;
    }
    // "G711" is the µ-law here, unlike in the configuration file.
    static const Word k_codecs[] = {{"G711", AUDIO_CODEC_G711U}, {"PCMU", AUDIO_CODEC_G711U},
                                    {"G726", AUDIO_CODEC_G726},  {"AAC", AUDIO_CODEC_AAC},
                                    {"MP4A-LATM", AUDIO_CODEC_AAC}, {"OPUS", AUDIO_CODEC_OPUS}};
    BACKCHANNEL_CFG &bc = rua->bc;
    // The back-channel values are stored as read, without clamping.
    match_word(q, "bce", k_codecs, 6, &bc.codec);
    query_int(q, "bcsr", &bc.samplerate);
    query_int(q, "bcch", &bc.channels);
    return 1;
}

int rtsp_media_parse_transport(RUA *rua)
{
    const char *q = path_query(rua);
    if (q == nullptr) {
        return 0;
    }
    char v[k_value_max];
    // Values other than these words leave the flags as they were.
    if (rtsp_media_query_value(q, "t", v, sizeof(v))) {
        if (strcasecmp(v, "unicast") == 0) {
            rua_set_flags(rua, RUA_F_UNICAST);
        } else if (strcasecmp(v, "multicast") == 0) {
            rua_clear_flags(rua, RUA_F_UNICAST);
        }
    }
    if (rtsp_media_query_value(q, "p", v, sizeof(v))) {
        if (strcasecmp(v, "udp") == 0) {
            rua_clear_flags(rua, RUA_F_TCP);
        } else if (strcasecmp(v, "tcp") == 0 || strcasecmp(v, "rtsp") == 0) {
            rua_set_flags(rua, RUA_F_TCP);
        }
    }
    return 1;
}

int rtsp_media_parse_replay(RUA *rua)
{
    const char *q = path_query(rua);
    long long earliest, latest;
    // Both keys must be present and non-negative, otherwise 0 is returned and neither field
    // changes; "replay?earliest=100" alone is refused.
    if (q == nullptr || !query_long(q, "earliest", &earliest) || !query_long(q, "latest", &latest) || earliest < 0 ||
        latest < 0) {
        return 0;
    }
    rua->replay_earliest = (uint64_t)earliest;
    rua->replay_latest = (uint64_t)latest;
    return 1;
}

int rtsp_media_init(RUA *rua)
{
    char host[256];
    char path[512];
    int port = -1;
    url_split(rua->url, nullptr, 0, nullptr, 0, nullptr, 0, host, sizeof(host), &port, path, sizeof(path));
    // A URL without a host is refused before rua->path is set.
    if (host[0] == '\0') {
        return 0;
    }
    const char *p = path[0] == '/' ? path + 1 : path;
    // Only the first 255 characters of the path are kept, without its leading '/'.
    snprintf(rua->path, sizeof(rua->path), "%.255s", p);
    char name[512];
    rtsp_media_split_path(rua->path, name, sizeof(name), nullptr);

    // The order decides which source wins. An exact, case-sensitive proxy suffix match comes
    // first, then an ANNOUNCE session's publish, then a registered pusher, then the device
    // grammar, then the name replay in any case, and last a media file named by the path.
    for (int i = 0; i < rtsp_cfg_proxy_count(); i++) {
        const proxy_cfg *px = rtsp_cfg_proxy(i);
        if (px != nullptr && strcmp(px->suffix, name) == 0) {
            return rtsp_media_proxy_init(rua, px->suffix);
        }
    }
    if (__atomic_load_n(&rua->media_flags, __ATOMIC_SEQ_CST) & RUA_MF_ANNOUNCED) {
        return rtsp_publish_media_init(rua, name);
    }
    if (pusher_list_find(name) != nullptr) {
        return rtsp_media_pusher_init(rua, name);
    }
    if (rtsp_media_parse_device(rua, name)) {
        return rtsp_media_device_init(rua);
    }
    if (strcasecmp(name, "replay") == 0) {
        if (!rtsp_media_parse_replay(rua)) {
            return 0;
        }
        log_print(VLOG_INFO, "%s, st:%lld, et:%lld\r\n", "rtsp_media_replay_init", (long long)rua->replay_earliest,
                  (long long)rua->replay_latest);
        __atomic_fetch_or(&rua->media_flags, RUA_MF_REPLAY, __ATOMIC_SEQ_CST);
        // Replay flags the session RUA_MF_REPLAY, then opens the file "test.mp4".
        return rtsp_media_file_init(rua, "test.mp4");
    }
    return rtsp_media_file_init(rua, name);
}
