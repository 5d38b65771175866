// The server's configuration: vidrelay.cfg read once at start-up into the
// process-wide record g_rtsp_cfg, the configured outputs, and the proxy and
// pusher entries handed on to their registries. Nothing here is reloaded.
#pragma once

#include <cstdint>

#include "http_notify.h"

// rtsp_server_cfg.flags
#define RTSP_CFG_IPV6_ENABLE      0x001
#define RTSP_CFG_NEED_AUTH        0x002
#define RTSP_CFG_LOG_ENABLE       0x004
#define RTSP_CFG_CRYPT            0x008
#define RTSP_CFG_MULTICAST        0x010
#define RTSP_CFG_METADATA         0x020
#define RTSP_CFG_RTSP_OVER_HTTP   0x040
#define RTSP_CFG_RTSP_OVER_HTTPS  0x080
#define RTSP_CFG_RTSPS_ENABLE     0x100

#define RTSP_CFG_MAX_USERS 10

// Codec numbers are the program's shared ones (media_codec.h): video 1 H.264,
// 2 MPEG-4, 3 JPEG, 4 H.265; audio 1 G.711 A-law, 2 G.711 u-law, 3 G.726,
// 4 AAC, 5 G.722, 6 Opus; 0 none.
struct VIDEO_CFG {
    int codec;
    int width;
    int height;
    double fps;
    int bitrate;
};

struct AUDIO_CFG {
    int codec;
    int samplerate;
    int channels;
    int bitrate;
    int extra;
};

struct output_cfg {
    output_cfg *next;
    char url[256];  // match pattern: empty, "*.ext", or a text the path contains
    VIDEO_CFG video;
    AUDIO_CFG audio;
};

struct RTSP_USER {
    char username[32];  // empty: free entry
    char password[32];
};

struct BACKCHANNEL_CFG {
    int codec;
    int samplerate;
    int channels;
};

struct rtsp_server_cfg {
    uint32_t flags;  // RTSP_CFG_*
    char serverip[128];
    int rtsp_port;
    int loop_nums;
    int log_level;
    uint16_t udp_base_port;
    int rtsps_port;
    char rtsps_cert[128];
    char rtsps_key[128];
    int http_port;
    int https_port;
    char https_cert[128];
    char https_key[128];
    RTSP_USER users[RTSP_CFG_MAX_USERS];
    output_cfg *outputs;
    BACKCHANNEL_CFG backchannel;
    NOTIFY_CFG notify;
};

// Re-encoding settings of a proxy or pusher.
struct OUTPUT_CODEC_CFG {
    int flags;  // 0x1 video given, 0x2 audio given
    VIDEO_CFG video;
    AUDIO_CFG audio;
};

#define PROXY_CFG_OUTPUT   0x1
#define PROXY_CFG_ONDEMAND 0x2
#define PROXY_TRANSFER_TCP       0
#define PROXY_TRANSFER_UDP       1
#define PROXY_TRANSFER_MULTICAST 2

struct proxy_cfg {
    int flags;  // PROXY_CFG_*
    char suffix[256];
    char url[256];
    char user[32];
    char pass[32];
    int transfer;  // PROXY_TRANSFER_*
    OUTPUT_CODEC_CFG output;
};

#define PUSHER_CFG_OUTPUT 0x1
#define PUSHER_MODE_OTHER -1
#define PUSHER_MODE_TCP    0
#define PUSHER_MODE_UDP    1
#define PUSHER_MODE_RTSP   2

struct pusher_cfg {
    int flags;  // PUSHER_CFG_*
    char suffix[256];
    int mode;   // PUSHER_MODE_*
    char ip[64];
    int vport;
    int aport;
    int in_flags;  // 0x1 video given, 0x2 audio given
    VIDEO_CFG video;
    AUDIO_CFG audio;
    OUTPUT_CODEC_CFG output;
};

extern rtsp_server_cfg g_rtsp_cfg;

// Frees what a previous read left and zeroes the whole configuration.
void rtsp_cfg_clear();

// Reads and parses the file (null or empty path: "vidrelay.cfg"). 1 read,
// 0 failed: missing, unreadable or empty file, or text that is not XML.
int rtsp_read_config(const char *path);

// Parses a whole file text (modified in place; text[len] must be a zero
// byte) into the records. 1 parsed, 0 not XML (nothing filled).
int rtsp_parse_config(char *text, int len);

// Password of the first user whose name equals username exactly, or null.
const char *rtsp_get_user_pass(const char *username);

// The first output whose url matches the stream path; its block is copied
// to out when out is not null. 1 matched, 0 none did.
int rtsp_get_output_video(const char *path, VIDEO_CFG *out);
int rtsp_get_output_audio(const char *path, AUDIO_CFG *out);

// A relayed source's output block: what it leaves open (codec, size, rate)
// takes the incoming stream's values. 1 when the output is then the incoming
// codec and size, so the stream passes unchanged.
int rtsp_output_video_same(VIDEO_CFG *out, const VIDEO_CFG *in);

int rtsp_get_backchannel_cfg(BACKCHANNEL_CFG *out);  // 0 for a null out

void rtsp_free_outputs();

// The complete proxy and pusher entries of the file, in file order. The
// proxy and pusher registries take their entries from here at start-up.
int rtsp_cfg_proxy_count();
const proxy_cfg *rtsp_cfg_proxy(int index);  // null when out of range
int rtsp_cfg_pusher_count();
const pusher_cfg *rtsp_cfg_pusher(int index);

// Codec words of the file ("H264", "G711U", ...; any case) to codec numbers;
// 0 for an unknown word.
int rtsp_cfg_video_codec(const char *word);
int rtsp_cfg_audio_codec(const char *word);
