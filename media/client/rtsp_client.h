// RTSP pull client: pulls one stream from an outside RTSP server over rtsp
// or rtsps, an HTTP(S) tunnel or WebSocket (ws, wss), logs in with Digest
// (Basic when the server takes only that), sets up the video, audio and
// metadata tracks with RTP interleaved, over UDP or multicast,
// decrypts SRTP tracks, keeps the session alive and reports its progress
// through the numbered events of client_event.h. One receive thread runs the
// RTSP connection; UDP and multicast get a second one.
#pragma once

#include <atomic>
#include <cstdint>

#include "client_event.h"
#include "rtp_rx.h"
#include "rtsp_rcua.h"
#include "sys_os.h"

typedef void (*rtsp_client_rtcp_cb)(uint8_t *data, int len, int track, void *user);

class CRtspClient {
public:
    CRtspClient();
    ~CRtspClient();
    CRtspClient(const CRtspClient &) = delete;
    CRtspClient &operator=(const CRtspClient &) = delete;

    void set_notify_cb(client_event_cb cb, void *user);
    void set_video_cb(rtsp_client_frame_cb cb);
    void set_audio_cb(rtsp_client_frame_cb cb);
    void set_metadata_cb(rtsp_client_frame_cb cb);
    void set_rtcp_cb(rtsp_client_rtcp_cb cb);
    void set_rtp_over_udp(int on);
    void set_multicast(int on);
    void set_connect_timeout(int seconds);
    void set_idle_rounds(int rounds);

    int rtsp_start_url(const char *url, const char *user, const char *pass);
    int rtsp_start(const char *url, const char *host, int port, const char *user, const char *pass);
    int rtsp_teardown();
    int rtsp_close();

    // Parameter sets with their 4-byte start codes; sizes are the outputs'
    // capacities on entry and the lengths on return. 1 when found.
    int get_h264_params(uint8_t *sps, int *sps_len, uint8_t *pps, int *pps_len);
    int get_h265_params(uint8_t *sps, int *sps_len, uint8_t *pps, int *pps_len, uint8_t *vps, int *vps_len);
    void send_h264_params();
    void send_h265_params();
    int get_mp4v_fmtp(char *out, int size);
    // The MPEG-4 configuration (VOS, VO, VOL headers) of the SDP as bytes;
    // their length, 0 when none or too long for size.
    int get_mp4v_config(uint8_t *out, int size);
    int get_aac_fmtp(char *out, int size);

    // Stream information after RTSP_EVT_PLAYING, copied under the lock.
    struct Info {
        int video_codec;
        int audio_codec;
        int sample_rate;
        int channels;
        int g726_bits;
        uint8_t aac_config[64];
        int aac_config_len;
    };
    void get_info(Info *out);

    // The receive paths (public for the thread entries and tests).
    void tcp_rx_thread();
    void udp_rx_thread();
    void rtsp_interleaved_rx(uint8_t *packet, int len);
    // Feeds one whole answer text (head and body) as if received: the
    // splitter's result (2 go on, -1 end).
    int rtsp_tcp_data_rx();
    // Bytes of the connection's stream however they came (TCP reads, tunnel
    // reads, WebSocket payloads cut anywhere): 2 go on, -1 end.
    int rtsp_stream_feed(const uint8_t *data, int len);
    // The frames held in rcua.ws_frame: 1 go on, 0 end the connection.
    int rtsp_ws_data_process();

    RCUA rcua;

private:
    void init_members();
    void notify(int event);
    // The upstream refused the credentials, or asked for some and none are
    // configured: said once in the log for fn (without the password), then
    // RTSP_EVT_AUTH_FAILED.
    void auth_refused(const char *fn);
    int rtsp_client_start();
    // The first OPTIONS once a carrier is connected.
    int exchange_start();
    int rtsp_ssl_conn();
    int rtsp_over_tcp_rx();
    int rx_target(uint8_t **dst);
    int rx_taken(int n);
    // Tunnel and WebSocket carriers (rtsp_client_http.cpp).
    int http_carrier_init(const char *scheme_name, const char *host, int port, const char *path);
    void http_carrier_shutdown();
    void http_carrier_free();
    void http_close(HTTPREQ *req);
    int http_open(HTTPREQ *req, const char *fn);
    int http_exchange(HTTPREQ *req, const char *fn, const char *head, bool want_answer);
    int http_auth_retry(HTTPREQ *req);
    int http_get_answer(HTTPREQ *req, const char *fn, const char *head_fmt, const char *token);
    int carrier_ready();
    int rtsp_over_http_start();
    int rtsp_over_http_rx();
    int rtsp_over_ws_start();
    int rtsp_over_ws_rx();
    int rtsp_ws_rtsp_process(const uint8_t *payload, int len);
    int rtsp_msg_parser();
    int handle_answer(RTSPMSG *msg);
    int handle_401(RTSPMSG *msg);
    int describe_res(RTSPMSG *msg);
    int setup_res(RTSPMSG *msg, int track);
    int play_res(RTSPMSG *msg);
    int setup_next(int from);
    int rtsp_setup_channel(int track);
    int send_request(RTSPMSG *msg);
    int resend_current();
    void init_depacketizers();
    void free_depacketizers();
    void track_rx(int track, uint8_t *packet, int len, bool rtcp);
    int rtsp_udp_rx(int track, bool rtcp);
    void frame_cb(rtsp_client_frame_cb CRtspClient::*which, uint8_t *data, int len, uint32_t ts, uint16_t seq);

    friend void rtsp_client_video_cb(uint8_t *, int, uint32_t, uint16_t, void *);
    friend void rtsp_client_audio_cb(uint8_t *, int, uint32_t, uint16_t, void *);
    friend void rtsp_client_metadata_cb(uint8_t *, int, uint32_t, uint16_t, void *);

    client_event_cb notify_cb = nullptr;
    void *user = nullptr;
    rtsp_client_frame_cb video_cb = nullptr;
    rtsp_client_frame_cb audio_cb = nullptr;
    rtsp_client_rtcp_cb rtcp_cb = nullptr;
    rtsp_client_frame_cb metadata_cb = nullptr;
    SYS_MUTEX cb_mutex = nullptr;
    // The RTSP exchange (state, cseq, session id, URLs, credentials) is run
    // by the receive thread; the owner's teardown and resume take part in it
    // from their thread. Where both are held, it comes before cb_mutex.
    SYS_MUTEX exchange_mutex = nullptr;
    int idle_rounds = 10;
    int connect_timeout = 5;
    int jpeg_width = 0;
    int jpeg_height = 0;
    rtp_rx_ctx video_rx{};
    rtp_rx_ctx audio_rx{};
    rtp_rx_ctx metadata_rx{};
    int video_kind = 0;
    std::atomic<int> running{0};
    SYS_THREAD tcp_thread = nullptr;
    SYS_THREAD udp_thread = nullptr;
    // Multicast, for the UDP thread: set before it starts, while the
    // receive thread goes on changing other bits of rcua.flags.
    bool udp_multicast = false;
    std::atomic<int> scheme_tls{0};
    char scheme[16] = {0};
    uint32_t short_log_ms = 0;
};

void rtsp_client_video_cb(uint8_t *data, int len, uint32_t ts, uint16_t seq, void *user);
void rtsp_client_audio_cb(uint8_t *data, int len, uint32_t ts, uint16_t seq, void *user);
void rtsp_client_metadata_cb(uint8_t *data, int len, uint32_t ts, uint16_t seq, void *user);

// Client RTP ports: even, from 30000, shared by every client of the process.
uint16_t rtsp_get_udp_port();
// Inbound SRTP of one track from its suite and key; 1, or 0 for an unknown
// suite, a key of the wrong length, or a session that cannot be made.
int rtsp_srtp_setup(RCUA_TRACK *track, int index);

// Stream information of a DESCRIBE answer's SDP into the record: codecs,
// rate, channels (bounded), JPEG size, SRTP keys, controls. Used by the
// client and its fuzz target.
void rtsp_client_read_sdp(RCUA *p, RTSPMSG *msg, int *jpeg_width, int *jpeg_height);
