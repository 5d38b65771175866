// The protocol side of the RTSP pull client: one record RCUA holds what the
// client knows about its session, and plain functions on it build the
// requests, add the Authorization header, look things up in the server's
// SDP, open the UDP and multicast receive sockets and send a request on the
// session's connection.
#pragma once

#include <cstdint>

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <srtp2/srtp.h>

#include "http_auth.h"
#include "sys_net.h"
#include "sys_os.h"
#include "ws_frame.h"

struct HTTPREQ;
struct RTSPMSG;

enum : uint32_t {
    RCUA_F_INTERLEAVED = 0x0002,
    RCUA_F_MC_REQUESTED = 0x0004,
    RCUA_F_MULTICAST = 0x0008,
    RCUA_F_AUTH = 0x0020,
    RCUA_F_AUTH_DIGEST = 0x0040,
    RCUA_F_GET_PARAMETER = 0x0100,
    RCUA_F_HTTP_TUNNEL = 0x1000,
    RCUA_F_WEBSOCKET = 0x2000,
    RCUA_F_TLS = 0x4000,
    RCUA_F_401_MASK = 0x38000,
};
constexpr int RCUA_F_401_SHIFT = 15;

enum {
    RCUA_STATE_IDLE = 0,
    RCUA_STATE_OPTIONS = 1,
    RCUA_STATE_DESCRIBE = 2,
    RCUA_STATE_SETUP = 3,  // 3 to 6: SETUP of track 0 to 3
    RCUA_STATE_PLAY = 7,
    RCUA_STATE_PLAYING = 8,
};

enum { RCUA_TRACK_VIDEO = 0, RCUA_TRACK_AUDIO = 1, RCUA_TRACK_METADATA = 2, RCUA_TRACK_BC = 3, RCUA_TRACKS = 4 };

enum : uint32_t {
    RCUA_TF_DISABLED = 0x1,
    RCUA_TF_SRTP = 0x2,
};

constexpr int RCUA_RX_BUF = 2048;

struct RCUA_TRACK {
    uint32_t tflags;
    int rtp_fd;
    int rtcp_fd;
    char control[128];
    int16_t setup_done;
    uint16_t remote_port;
    uint16_t client_port;
    uint16_t channel;
    char mc_addr[32];
    int32_t pt_count;
    uint8_t pts[8];
    char attrs[8][500];
    int32_t attr_count;
    char crypto_suite[40];
    uint8_t srtp_key[100];
    int32_t srtp_key_len;
    srtp_policy_t srtp_policy;
    srtp_t srtp_session;
    // Multicast: the first sender's SSRC is the stream; others on the group
    // are someone else's.
    uint32_t locked_ssrc;
    int32_t ssrc_locked;
};

struct RCUA {
    uint32_t flags;
    uint32_t state;
    int fd;
    NET_ADDRS server_addr;
    // The RTSP connection's two ends: UDP media binds to local and is taken
    // only from peer.
    sockaddr_storage local_addr;
    sockaddr_storage peer_addr;
    uint32_t keepalive_time;
    uint32_t cseq;
    char sid[64];
    char url[300];
    char content_base[300];
    char user_agent[64];
    int32_t session_timeout;
    int32_t play_start;
    char rx_buf[RCUA_RX_BUF + 1];
    int32_t rx_len;
    int32_t rtp_total;
    int32_t rtp_have;
    uint8_t *rtp_buf;
    RCUA_TRACK tracks[RCUA_TRACKS];
    HTTP_AUTH_INFO auth;
    int32_t video_codec;
    int32_t audio_codec;
    int32_t sample_rate;
    int32_t channels;
    int32_t g726_bits;
    uint8_t *aac_config;
    uint32_t aac_config_len;
    SSL *ssl;
    // One lock for every send on the connection (keep-alive from the receive
    // thread, TEARDOWN from the owner) and every TLS read.
    SYS_MUTEX send_mutex;
    char full_url[360];
    char host[128];
    char path[200];
    int32_t port;
    // RTSP over an HTTP tunnel (answers and packets on the GET connection,
    // requests base64 on the POST connection) or over WebSocket (both ways
    // in frames on ws); null on a plain connection. Made before the receive
    // thread starts and freed after it ended.
    HTTPREQ *http_get;
    HTTPREQ *http_post;
    HTTPREQ *ws;
    WS_FRAME ws_frame;  // received bytes not yet decoded (1 MiB block)
};

// Defaults of an idle record (everything else zero).
void rcua_init(RCUA *p);

RTSPMSG *rcua_build_options(RCUA *p);
RTSPMSG *rcua_build_describe(RCUA *p);
RTSPMSG *rcua_build_setup(RCUA *p, int track);
RTSPMSG *rcua_build_play(RCUA *p);
RTSPMSG *rcua_build_pause(RCUA *p);
RTSPMSG *rcua_build_get_parameter(RCUA *p);
RTSPMSG *rcua_build_teardown(RCUA *p);
// The request URI of a SETUP: an absolute control as it stands, else joined
// to url. 1, or 0 when it does not fit.
int rcua_setup_uri(RCUA *p, int track, char *out, int size);
// Adds the Authorization header for method and uri when authentication is in
// use; 0 when it is in use but no line may or can be sent.
int rcua_add_auth_line(RCUA *p, RTSPMSG *msg, const char *method, const char *uri);
// Serialises into 2048 bytes and sends, under send_mutex; 1 sent whole.
// Through a tunnel the message goes base64 on the POST connection, over
// WebSocket as one masked binary frame.
int rcua_send_rtsp_msg(RCUA *p, RTSPMSG *msg);
// One masked WebSocket frame of opcode on ws, under send_mutex; 1 sent whole.
int rcua_ws_send(RCUA *p, int opcode, const uint8_t *payload, int len);

int rcua_get_media_info(RCUA *p, RTSPMSG *msg);
int rcua_get_video_fmtp(RCUA *p, const char *name, int *pt, char *out, int size);
int rcua_get_audio_fmtp(RCUA *p, const char *name, int *pt, char *out, int size);
int rcua_get_h264_fmtp(RCUA *p, int *pt, char *out, int size);
int rcua_get_h265_fmtp(RCUA *p, int *pt, char *out, int size);
int rcua_get_mp4v_fmtp(RCUA *p, int *pt, char *out, int size);
int rcua_get_aac_fmtp(RCUA *p, int *pt, char *out, int size);
int rcua_get_h264_sprop(RCUA *p, int *pt, char *out, int size);
int rcua_get_h265_sprop(RCUA *p, int *pt, int *donl, char *vps, int vps_size, char *sps, int sps_size, char *pps,
                        int pps_size);
int rcua_get_mp4v_config(RCUA *p, int *pt, char *out, int size);
int rcua_get_aac_config(RCUA *p, int *pt, int *sizelength, int *indexlength, int *indexdeltalength, char *config,
                        int size);
// The value of "name=" in an fmtp parameter text, up to ';', blank or end.
// 1 found and fitting, 0 otherwise.
int rcua_fmtp_param(const char *fmtp, const char *name, char *out, int size);

// UDP receive socket on local (port filled in), or 0.
int rcua_init_udp_connection(const sockaddr_storage *local, uint16_t port);
// UDP socket joined to the group on the interface of local, bound to the
// group so that no other group's datagrams arrive; 0 on failure.
int rcua_init_mc_connection(const sockaddr_storage *local, uint16_t port, const char *group);
