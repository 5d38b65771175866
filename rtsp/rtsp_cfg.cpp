/*
 * Turns the XML text of the server's configuration file into the process-wide record g_rtsp_cfg, a
 * linked list of output blocks hung off it, and two vectors of proxy and pusher entries.
 * rtsp_read_config loads a regular file into a zero-terminated buffer and hands it to
 * rtsp_parse_config, which builds a tree, walks it through parse_root and then deletes it. Every
 * text is copied into fixed-size fields, so nothing points into the tree afterwards. Later lookups
 * read only these records: users by name, outputs by stream path, and proxies and pushers by
 * index. A parse only ever sets flag bits, so rtsp_cfg_clear is what resets them before a second
 * parse.
 */
#include "rtsp_cfg.h"

#include "sys_log.h"
#include "xml_node.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

// Filled by parse_root; the outputs list hanging off it is heap memory that only rtsp_free_outputs
// releases.
rtsp_server_cfg g_rtsp_cfg;

namespace {

// Parsed entries waiting for the proxy and pusher registries.
std::vector<proxy_cfg> g_proxies;
// Entries are stored by value in file order; rtsp_cfg_proxy and rtsp_cfg_pusher hand out pointers
// into these vectors, which stay valid only until the next push_back or clear.
std::vector<pusher_cfg> g_pushers;

// The element's text, or "" for a missing element or one without text.
const char *node_text(XMLN *node)
{
    return node != nullptr && node->data != nullptr ? node->data : "";
}

// Returns "" rather than null for a missing child, so callers can compare it or pass it to atoi
// without a check.
const char *child_text(XMLN *parent, const char *name)
{
    return node_text(xml_node_get(parent, name));
}

// atoi of "" or of non-numeric text gives 0, so a missing element reads as 0.
int child_int(XMLN *parent, const char *name)
{
    return atoi(child_text(parent, name));
}

bool child_flag(XMLN *parent, const char *name)
{
    // Only the lowest bit counts: "1" and "3" are on, while "0", "2" and a missing element are
    // off.
    return (child_int(parent, name) & 1) != 0;
}

// Copies the text cut to the field size less one.
void copy_text(char *dst, size_t size, const char *src)
{
    // With "%s", a '%' in the text stays literal; a source longer than size-1 bytes is cut and
    // still zero-terminated.
    snprintf(dst, size, "%s", src);
}

#define COPY_CHILD(field, parent, name) copy_text(field, sizeof(field), child_text(parent, name))

void set_flag(uint32_t &flags, uint32_t bit, bool on)
{
    // Only ever adds the bit; a false value leaves in place a bit that an earlier parse set.
    if (on) {
        flags |= bit;
    }
}

int non_negative(int v)
{
    // Example: "-5" gives 0, and "640" stays 640.
    return v < 0 ? 0 : v;
}

void parse_video(XMLN *node, VIDEO_CFG *v)
{
    v->codec = rtsp_cfg_video_codec(child_text(node, "codec"));
    v->width = non_negative(child_int(node, "width"));
    v->height = non_negative(child_int(node, "height"));
    // atof keeps fractions, so "29.97" is stored as 29.97.
    v->fps = atof(child_text(node, "framerate"));
    if (v->fps < 0) {
        v->fps = 0;
    }
    v->bitrate = non_negative(child_int(node, "bitrate"));
}

void parse_audio(XMLN *node, AUDIO_CFG *a)
{
    a->codec = rtsp_cfg_audio_codec(child_text(node, "codec"));
    a->samplerate = non_negative(child_int(node, "samplerate"));
    a->channels = non_negative(child_int(node, "channels"));
    // A count above two is held at stereo, so "6" becomes 2; negative counts were already turned
    // into 0.
    if (a->channels > 2) {
        a->channels = 2;
    }
    a->bitrate = non_negative(child_int(node, "bitrate"));
    a->extra = 0;
}

// An optional <output> with <video> and <audio> children.
bool parse_output_codec(XMLN *parent, OUTPUT_CODEC_CFG *out)
{
    XMLN *output = xml_node_get(parent, "output");
    if (output == nullptr) {
        return false;
    }
    if (XMLN *v = xml_node_get(output, "video")) {
        out->flags |= 0x1;
        parse_video(v, &out->video);
    }
    if (XMLN *a = xml_node_get(output, "audio")) {
        out->flags |= 0x2;
        parse_audio(a, &out->audio);
    }
    // True for any present <output>, even one with no children; flags then stay 0 while the caller
    // still sets its OUTPUT flag.
    return true;
}

// Walks a run of same-named sibling elements starting at the first child of
// that name; the first sibling with another name ends the run.
template <typename Fn>
void for_each_run(XMLN *root, const char *name, bool exact_case, Fn fn)
{
    for (XMLN *n = xml_node_get(root, name); n != nullptr; n = n->next) {
        // The run stops at a text node, a nameless node or a differently named tag, so same-named
        // elements placed after another element are not visited.
        if (n->type != NTYPE_TAG || n->name == nullptr) {
            break;
        }
        // <user> must match in case; the other runs use strcasecmp, so <PROXY> counts as a proxy.
        if (exact_case ? strcmp(n->name, name) != 0 : strcasecmp(n->name, name) != 0) {
            break;
        }
        fn(n);
    }
}

void parse_user(XMLN *node)
{
    const char *name = child_text(node, "username");
    // An entry without a username is skipped and takes no slot.
    if (name[0] == '\0') {
        return;
    }
    // Slots are filled in order; a repeated name takes a second slot, and rtsp_get_user_pass finds
    // only the first.
    for (RTSP_USER &u : g_rtsp_cfg.users) {
        if (u.username[0] == '\0') {
            copy_text(u.username, sizeof(u.username), name);
            COPY_CHILD(u.password, node, "password");
            return;
        }
    }
    // An eleventh user is dropped.
}

void parse_output(XMLN *node, output_cfg **tail)
{
    // calloc zeroes next, so the new node ends the list; on failure the entry is dropped and the
    // caller's tail stays put.
    output_cfg *o = (output_cfg *)calloc(1, sizeof(output_cfg));
    if (o == nullptr) {
        log_print(VLOG_ERROR, "%s, memory alloc fail!!!\r\n", "rtsp_parse_config");
        return;
    }
    COPY_CHILD(o->url, node, "url");
    if (XMLN *v = xml_node_get(node, "video")) {
        parse_video(v, &o->video);
    }
    if (XMLN *a = xml_node_get(node, "audio")) {
        parse_audio(a, &o->audio);
    }
    *tail = o;
}

void parse_proxy(XMLN *node)
{
    proxy_cfg p;
    memset(&p, 0, sizeof(p));
    COPY_CHILD(p.suffix, node, "suffix");
    COPY_CHILD(p.url, node, "url");
    // Entries lacking either field are dropped and never reach g_proxies.
    if (p.suffix[0] == '\0' || p.url[0] == '\0') {
        return;
    }
    COPY_CHILD(p.user, node, "user");
    COPY_CHILD(p.pass, node, "pass");
    const char *transfer = child_text(node, "transfer");
    // A missing or unrecognized transfer word leaves TCP.
    if (strcasecmp(transfer, "UDP") == 0) {
        p.transfer = PROXY_TRANSFER_UDP;
    } else if (strcasecmp(transfer, "MULTICAST") == 0) {
        p.transfer = PROXY_TRANSFER_MULTICAST;
    } else {
        p.transfer = PROXY_TRANSFER_TCP;
    }
    if (child_flag(node, "ondemand")) {
        p.flags |= PROXY_CFG_ONDEMAND;
    }
    if (parse_output_codec(node, &p.output)) {
        p.flags |= PROXY_CFG_OUTPUT;
    }
    g_proxies.push_back(p);
}

void parse_pusher(XMLN *node)
{
    pusher_cfg p;
    memset(&p, 0, sizeof(p));
    COPY_CHILD(p.suffix, node, "suffix");
    if (p.suffix[0] == '\0') {
        return;
    }
    if (XMLN *v = xml_node_get(node, "video")) {
        p.in_flags |= 0x1;
        parse_video(v, &p.video);
    }
    if (XMLN *a = xml_node_get(node, "audio")) {
        p.in_flags |= 0x2;
        parse_audio(a, &p.audio);
    }
    if (XMLN *t = xml_node_get(node, "transfer")) {
        XMLN *mode = xml_node_get(t, "mode");
        // Without a <mode> text the mode stays 0 from memset, which is PUSHER_MODE_TCP; an unknown
        // word gives PUSHER_MODE_OTHER.
        if (mode != nullptr && mode->data != nullptr) {
            if (strcasecmp(mode->data, "TCP") == 0) {
                p.mode = PUSHER_MODE_TCP;
            } else if (strcasecmp(mode->data, "UDP") == 0) {
                p.mode = PUSHER_MODE_UDP;
            } else if (strcasecmp(mode->data, "RTSP") == 0) {
                p.mode = PUSHER_MODE_RTSP;
            } else {
                p.mode = PUSHER_MODE_OTHER;
            }
        }
        COPY_CHILD(p.ip, t, "ip");
        p.vport = child_int(t, "vport");
        p.aport = child_int(t, "aport");
    }
    if (parse_output_codec(node, &p.output)) {
        p.flags |= PUSHER_CFG_OUTPUT;
    }
    g_pushers.push_back(p);
}

void parse_root(XMLN *root)
{
    rtsp_server_cfg &c = g_rtsp_cfg;

    COPY_CHILD(c.serverip, root, "serverip");
    // <rtsp_port> wins over <serverport>; with neither present, node_text yields "" and the port
    // is 0.
    XMLN *port = xml_node_get(root, "rtsp_port");
    if (port == nullptr) {
        port = xml_node_get(root, "serverport");
    }
    c.rtsp_port = atoi(node_text(port));
    set_flag(c.flags, RTSP_CFG_RTSPS_ENABLE, child_flag(root, "rtsps_enable"));
    c.rtsps_port = child_int(root, "rtsps_port");
    COPY_CHILD(c.rtsps_cert, root, "rtsps_cert");
    COPY_CHILD(c.rtsps_key, root, "rtsps_key");
    c.loop_nums = child_int(root, "loop_nums");
    set_flag(c.flags, RTSP_CFG_MULTICAST, child_flag(root, "multicast"));
    // A number that is no port at all falls back to the default rather
    // than wrapping into some other port.
    int udp = child_int(root, "udp_base_port");
    // Example: "70000", "0" and "-1" all store 0.
    c.udp_base_port = (udp > 0 && udp <= 65535) ? (uint16_t)udp : 0;
    set_flag(c.flags, RTSP_CFG_IPV6_ENABLE, child_flag(root, "ipv6_enable"));
    set_flag(c.flags, RTSP_CFG_NEED_AUTH, child_flag(root, "need_auth"));
    set_flag(c.flags, RTSP_CFG_CRYPT, child_flag(root, "crypt"));
    set_flag(c.flags, RTSP_CFG_LOG_ENABLE, child_flag(root, "log_enable"));
    c.log_level = child_int(root, "log_level");

    if (XMLN *n = xml_node_get(root, "http_notify")) {
        c.notify.notify_method = 0;
        COPY_CHILD(c.notify.on_connect, n, "on_connect");
        COPY_CHILD(c.notify.on_play, n, "on_play");
        COPY_CHILD(c.notify.on_publish, n, "on_publish");
        COPY_CHILD(c.notify.on_done, n, "on_done");
        // Any method word other than GET, or none at all, gives 0.
        c.notify.notify_method = strcasecmp(child_text(n, "notify_method"), "GET") == 0 ? 1 : 0;
    }

    set_flag(c.flags, RTSP_CFG_METADATA, child_flag(root, "metadata"));
    set_flag(c.flags, RTSP_CFG_RTSP_OVER_HTTP, child_flag(root, "rtsp_over_http"));
    c.http_port = child_int(root, "http_port");
    set_flag(c.flags, RTSP_CFG_RTSP_OVER_HTTPS, child_flag(root, "rtsp_over_https"));
    c.https_port = child_int(root, "https_port");
    XMLN *cert = xml_node_get(root, "https_cert");
    // <https_cert> is preferred and <cert_file> is read only when it is missing; with both missing
    // the path is empty.
    copy_text(c.https_cert, sizeof(c.https_cert), node_text(cert != nullptr ? cert : xml_node_get(root, "cert_file")));
    XMLN *key = xml_node_get(root, "https_key");
    copy_text(c.https_key, sizeof(c.https_key), node_text(key != nullptr ? key : xml_node_get(root, "key_file")));

    for_each_run(root, "user", true, parse_user);

    // Walks to the end of any list left by an earlier parse, so new outputs are appended after it
    // rather than replacing it.
    output_cfg **tail = &c.outputs;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    // tail advances only when parse_output linked a node, so a failed allocation leaves no gap in
    // the list.
    for_each_run(root, "output", false, [&tail](XMLN *n) {
        parse_output(n, tail);
        if (*tail != nullptr) {
            tail = &(*tail)->next;
        }
    });
    for_each_run(root, "proxy", false, parse_proxy);
    for_each_run(root, "pusher", false, parse_pusher);

    if (XMLN *bc = xml_node_get(root, "backchannel")) {
        c.backchannel.codec = rtsp_cfg_audio_codec(child_text(bc, "codec"));
        c.backchannel.samplerate = child_int(bc, "samplerate");
        if (c.backchannel.samplerate < 0) {
            // Only a negative rate becomes 8000; 0 is kept.
            c.backchannel.samplerate = 8000;
        }
        c.backchannel.channels = child_int(bc, "channels");
        if (c.backchannel.channels < 0 || c.backchannel.channels > 2) {
            // Unlike parse_audio, an out-of-range count falls back to mono: "3" gives 1.
            c.backchannel.channels = 1;
        }
    }
}

bool output_matches(const output_cfg *o, const char *path)
{
    if (o->url[0] == '\0') {
        return true;
    }
    // "*.mp4" compares its tail ".mp4" with the end of the path: "cam.mp4" matches, but ".mp4"
    // alone does not, since the path must be longer.
    if (o->url[0] == '*' && o->url[1] == '.') {
        const char *ext = o->url + 1;
        size_t plen = strlen(path);
        size_t elen = strlen(ext);
        return plen > elen && strcmp(path + plen - elen, ext) == 0;
    }
    // Otherwise this is a plain substring test, so url "cam" matches both "cam1" and "mycam".
    return strstr(path, o->url) != nullptr;
}

const output_cfg *find_output(const char *path)
{
    if (path == nullptr) {
        path = "";
    }
    // An output named exactly like the stream wins over one whose url only
    // occurs in it ("duzedirevo_sub" must not take "duzedirevo"'s settings).
    size_t name_len = strchr(path, '?') != nullptr ? strcspn(path, "?") : strcspn(path, "&");
    for (const output_cfg *o = g_rtsp_cfg.outputs; o != nullptr; o = o->next) {
        if (strlen(o->url) == name_len && strncmp(o->url, path, name_len) == 0) {
            return o;
        }
    }
    // The second loop returns the first output in list order that matches, and an empty url
    // matches every path.
    for (const output_cfg *o = g_rtsp_cfg.outputs; o != nullptr; o = o->next) {
        if (output_matches(o, path)) {
            return o;
        }
    }
    return nullptr;
}

}  // namespace

int rtsp_cfg_video_codec(const char *word)
{
    static const struct {
        const char *word;
        int codec;
    } k_words[] = {{"H264", 1}, {"MP4", 2}, {"JPEG", 3}, {"H265", 4}};
    for (const auto &w : k_words) {
        // Case-insensitive, so "h264" gives 1; a null word matches nothing and gives 0.
        if (word != nullptr && strcasecmp(word, w.word) == 0) {
            return w.codec;
        }
    }
    return 0;
}

int rtsp_cfg_audio_codec(const char *word)
{
    static const struct {
        const char *word;
        int codec;
    } k_words[] = {{"G711", 1}, {"G711A", 1}, {"G711U", 2}, {"G726", 3}, {"AAC", 4}, {"G722", 5}, {"OPUS", 6}};
    for (const auto &w : k_words) {
        // "G711" and "G711A" both map to 1.
        if (word != nullptr && strcasecmp(word, w.word) == 0) {
            return w.codec;
        }
    }
    return 0;
}

void rtsp_free_outputs()
{
    output_cfg *o = g_rtsp_cfg.outputs;
    while (o != nullptr) {
        output_cfg *next = o->next;
        free(o);
        o = next;
    }
    // Leaving the head null makes a second call a no-op.
    g_rtsp_cfg.outputs = nullptr;
}

void rtsp_cfg_clear()
{
    // The list is freed before the memset, which would otherwise lose the only pointer to it.
    rtsp_free_outputs();
    g_proxies.clear();
    g_pushers.clear();
    memset(&g_rtsp_cfg, 0, sizeof(g_rtsp_cfg));
}

int rtsp_parse_config(char *text, int len)
{
    if (text == nullptr || len <= 0) {
        return 0;
    }
    XMLN *root = xxx_jxml_parse(text, len);
    if (root == nullptr) {
        return 0;
    }
    // Returns 1 for any well-formed XML, even one without the expected elements; such a file
    // yields empty texts and zero numbers.
    parse_root(root);
    xml_node_del(root);
    return 1;
}

int rtsp_read_config(const char *path)
{
    if (path == nullptr || path[0] == '\0') {
        path = "vidrelay.cfg";
    }
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) {
        return 0;
    }
    // A directory or device opens fine on Linux; only a regular file is a
    // configuration file.
    struct stat st;
    if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode) || fseek(fp, 0, SEEK_END) != 0) {
        fclose(fp);
        return 0;
    }
    long size = ftell(fp);
    // Rejecting INT_MAX and above keeps the later (int) casts of the length exact.
    if (size <= 0 || size >= INT_MAX) {
        fclose(fp);
        return 0;
    }
    rewind(fp);
    // The extra byte holds the terminator that rtsp_parse_config needs after the text.
    char *buf = (char *)malloc((size_t)size + 1);
    if (buf == nullptr) {
        fclose(fp);
        return 0;
    }
    size_t rlen = fread(buf, 1, (size_t)size, fp);
    fclose(fp);
    if (rlen < 1) {
        log_print(VLOG_ERROR, "%s, rlen = %d, len=%d\r\n", __FUNCTION__, (int)rlen, (int)size);
        free(buf);
        return 0;
    }
    // The terminator goes at rlen, not size, because fread may return fewer bytes than ftell
    // reported.
    buf[rlen] = '\0';
    int ok = rtsp_parse_config(buf, (int)rlen);
    free(buf);
    return ok;
}

const char *rtsp_get_user_pass(const char *username)
{
    if (username == nullptr || username[0] == '\0') {
        return nullptr;
    }
    for (const RTSP_USER &u : g_rtsp_cfg.users) {
        // Empty slots are skipped, so an empty name never matches, and the comparison is
        // case-sensitive.
        if (u.username[0] != '\0' && strcmp(u.username, username) == 0) {
            return u.password;
        }
    }
    return nullptr;
}

int rtsp_get_output_video(const char *path, VIDEO_CFG *out)
{
    const output_cfg *o = find_output(path);
    if (o == nullptr) {
        return 0;
    }
    // A null out only tests whether any output matches.
    if (out != nullptr) {
        *out = o->video;
    }
    return 1;
}

int rtsp_output_video_same(VIDEO_CFG *out, const VIDEO_CFG *in)
{
    if (out->codec == 0) {
        out->codec = in->codec;
    }
    // Width and height are taken together: when either is 0, both come from in.
    if (out->width == 0 || out->height == 0) {
        out->width = in->width;
        out->height = in->height;
    }
    if (out->fps == 0.0) {
        out->fps = 25.0;
    }
    // Example: out {0, 0, 720, fps 0} with in {1, 1280, 720} becomes {1, 1280, 720, 25} and
    // returns 1; fps plays no part in the result.
    return out->codec == in->codec && out->width == in->width && out->height == in->height;
}

int rtsp_get_output_audio(const char *path, AUDIO_CFG *out)
{
    const output_cfg *o = find_output(path);
    if (o == nullptr) {
        return 0;
    }
    if (out != nullptr) {
        *out = o->audio;
    }
    return 1;
}

int rtsp_get_backchannel_cfg(BACKCHANNEL_CFG *out)
{
    if (out == nullptr) {
        return 0;
    }
    *out = g_rtsp_cfg.backchannel;
    return 1;
}

int rtsp_cfg_proxy_count()
{
    return (int)g_proxies.size();
}

const proxy_cfg *rtsp_cfg_proxy(int index)
{
    return index >= 0 && index < (int)g_proxies.size() ? &g_proxies[index] : nullptr;
}

int rtsp_cfg_pusher_count()
{
    return (int)g_pushers.size();
}

const pusher_cfg *rtsp_cfg_pusher(int index)
{
    return index >= 0 && index < (int)g_pushers.size() ? &g_pushers[index] : nullptr;
}
