// Server sessions: the RUA record of one client connection, the pool of
// RTSP_MAX_SESSIONS slots, the connection lock and the close and release
// sequence.
#pragma once

#include <cstdint>

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <srtp2/srtp.h>

#include "http_auth.h"
#include "jqueue.h"
#include "media_time.h"
#include "ppstack.h"
#include "rtsp_cfg.h"
#include "sys_os.h"
#include "ws_frame.h"

class CScreenCapture;
struct HTTPCLN;
class CMediaProxy;
class CMediaPusher;
class CWindowCapture;
class CVideoCapture;
class CAudioCapture;
class CFileDemux;
class CJpegRecode;
class CAudioDecoder;
class CAudioPlay;
struct rtp_rx_ctx;
struct RTSPMSG;

struct RUA;

int rsua_init();  // pool, used list and one connection lock per slot; 1 ok
void rsua_deinit();
RUA *rsua_get_idle_rua();  // null when every slot is in use
void rsua_add_rua(RUA *rua);
void rsua_set_idle_rua(RUA *rua);
RUA *rsua_get_rua_by_index(uint32_t index);  // null outside the pool
uint32_t rsua_get_index(RUA *rua);
RUA *rsua_find_by_cookie(const char *cookie);
RUA *rsua_lookup_start();
RUA *rsua_lookup_next(RUA *rua);
void rsua_lookup_stop();
uint32_t rsua_get_num();

void rtsp_close_rua(RUA *rua);     // task thread and shut-down only
void rtsp_stop_rua(RUA *rua);      // any thread
void rtsp_free_rua_res(RUA *rua);  // part of rtsp_close_rua
void rtsp_close_all_rua();         // shut-down, after the task and receive threads ended

// Ends the connection: under the connection lock, the first caller wakes
// every thread blocked on the socket (shutdown), clears fd and returns 1 so
// that it alone sends the "done" notification. The descriptor itself is
// closed at release, when no other thread can still use its number.
int rtsp_conn_end(RUA *rua);

// Writes the whole buffer on the session's socket (TLS when the session has
// it) under the connection lock; a peer that takes nothing for
// RTSP_SEND_TIMEOUT_MS fails the send. Bytes written or -1, errno then
// telling why (ENOTCONN: the connection had already ended).
int rtsp_conn_send(RUA *rua, const char *buf, int len);
int rtsp_ssl_send(RUA *rua, const char *buf, int len);

// Atomic views of the fields several threads share.
uint32_t rua_flags(const RUA *rua);
void rua_set_flags(RUA *rua, uint32_t bits);
void rua_clear_flags(RUA *rua, uint32_t bits);
uint32_t rua_activity(const RUA *rua);
void rua_set_activity(RUA *rua, uint32_t seconds);
int rua_fd(const RUA *rua);
int rua_conn_open(const RUA *rua);  // the carrier still takes sends

// A session has a media source once DESCRIBE or ANNOUNCE chose one.
int rua_has_source(const RUA *rua);

// The receive thread marks the slot it works on, so that a release waits
// until it has let go. rua_rx_enter returns 0 (and leaves nothing marked)
// when the connection already ended or the slot holds another session.
int rua_rx_enter(RUA *rua, uint32_t generation);
void rua_rx_leave(RUA *rua);

// RUA.carrier; room is kept for WebSocket connections.
enum : uint32_t {
    RUA_CARRIER_SOCKET = 0,
    RUA_CARRIER_TUNNEL = 1,
    RUA_CARRIER_WEBSOCKET = 2,
};

// A connection may have at most this many requests posted to the task thread
// and not yet answered: reading from it stops until one is handled, so one
// client pipelining requests cannot take the whole shared message pool.
constexpr uint32_t RTSP_RX_INFLIGHT_MAX = 2;
// Called by the task thread once a posted request of the session's current
// use was handled; the receive thread goes on with that connection at its
// next wake (rtsp_rx_wake).
void rua_rx_request_done(RUA *rua);

// RUA.answer_owed
enum : uint32_t {
    RTSP_ANSWER_NONE = 0,
    RTSP_ANSWER_OWED = 1,
    RTSP_ANSWER_PARKED = 2,  // owed, and the next request waits for it
};

constexpr uint32_t RTSP_MAX_SESSIONS = 4;
constexpr int RTSP_SEND_TIMEOUT_MS = 5000;
constexpr int RTSP_RX_BUF_SIZE = 2048;

// RUA.state
enum {
    RUA_STATE_INIT = 0,
    RUA_STATE_DESCRIBED = 2,
    RUA_STATE_ANNOUNCED = 3,
    RUA_STATE_READY = 4,
    RUA_STATE_PLAYING = 7,
    RUA_STATE_PAUSED = 8,
    RUA_STATE_RECORDING = 9,
};

// RUA.flags
enum : uint32_t {
    RUA_F_USED = 0x1,
    RUA_F_TCP = 0x2,
    RUA_F_UNICAST = 0x4,
    RUA_F_SENDING = 0x8,
    RUA_F_BC_UDP = 0x10,
    RUA_F_RTCP = 0x20,
    RUA_F_PAUSED = 0x40,
    RUA_F_RANGE = 0x100,
    RUA_F_BC = 0x400,
    RUA_F_BC_READY = 0x800,
    RUA_F_REPLAY = 0x1000,
    RUA_F_SCALE = 0x2000,
    RUA_F_MC_USER = 0x4000,
    RUA_F_MC_OWNER = 0x8000,
    RUA_F_MC_LEFT = 0x10000,
    RUA_F_SRTP = 0x20000,
    RUA_F_TLS = 0x40000,
};

// RUA.media_flags
enum : uint32_t {
    RUA_MF_AUDIO = 0x1,
    RUA_MF_VIDEO = 0x2,
    RUA_MF_METADATA = 0x4,
    RUA_MF_FILE = 0x8,
    RUA_MF_DEVICE = 0x10,
    RUA_MF_MONITOR = 0x20,
    RUA_MF_WINDOW = 0x40,
    RUA_MF_PROXY = 0x80,
    RUA_MF_PUSHER = 0x100,
    RUA_MF_REPLAY = 0x400,
    RUA_MF_ANNOUNCED = 0x800,
    RUA_MF_SEEK = 0x1000,
    RUA_MF_VQUEUE = 0x2000,
    RUA_MF_AQUEUE = 0x4000,
    RUA_MF_MQUEUE = 0x8000,
};

// Media flags that name where a session's media comes from.
constexpr uint32_t RUA_MF_SOURCES = RUA_MF_FILE | RUA_MF_DEVICE | RUA_MF_MONITOR | RUA_MF_WINDOW | RUA_MF_PROXY |
                                    RUA_MF_PUSHER | RUA_MF_ANNOUNCED;

enum { RUA_TRACK_VIDEO = 0, RUA_TRACK_AUDIO = 1, RUA_TRACK_METADATA = 2, RUA_TRACK_BACKCHANNEL = 3, RUA_TRACKS = 4 };

struct RUA_TRACK {
    int rtp_fd;
    char control[64];
    uint16_t setup;
    uint16_t port;
    uint16_t server_port;
    uint16_t interleaved;
    uint8_t savp;  // SETUP asked for the secure profile (RTP/SAVP); the answer names it too
    char mcast_addr[32];
    int pt_num;
    uint8_t pt_list[8];
    char sdp_lines[8][500];
    uint32_t seq;
    uint32_t ssrc;
    uint32_t ts;
    uint8_t pt;
    int rtcp_fd;
    int crypto;
    char crypto_suite[40];
    uint8_t key[100];

    // RTP sending state; one writer, the track's sender thread.
    uint32_t pkt_count;
    uint32_t octet_count;
    // ONVIF replay header extension: NTP time per frame, and the flag byte
    // (C 0x80, E 0x40, D 0x20, T 0x10) and CSeq byte; ext_flags is changed
    // with atomic bit operations.
    uint32_t ext_ntp_sec;
    uint32_t ext_ntp_frac;
    uint32_t ext_flags;
    // RTCP sender reports.
    uint64_t sr_time;  // NTP microseconds of the last report
    // NTP microseconds of the instant the timestamp being sent stands for,
    // so that reports pair it with its own time, not the send time; 0:
    // the timestamp is the send time.
    uint64_t frame_ntp_us;
    uint32_t sr_octets;
    uint32_t sr_sent;
    char cname[32];
    // Outbound (or, for the back-channel, inbound) SRTP.
    srtp_policy_t srtp_policy;
    srtp_t srtp;
};

// Where a file session's time line meets the clocks: media time t0 plays
// at wall0_us (wall clock) and mono0_us (monotonic clock). Shared by the
// session's sender threads under the spin lock; epoch is the seek the
// origin belongs to, paused_us when the senders stopped for a PAUSE.
struct RTSP_MEDIA_CLOCK {
    uint32_t lock;
    uint32_t set;
    uint32_t epoch;
    MEDIA_TIME t0;
    int64_t wall0_us;
    int64_t mono0_us;
    int64_t paused_us;
};

struct RUA {
    uint32_t state;
    int is_v4;
    int is_v6;
    sockaddr_in addr4;
    sockaddr_in6 addr6;
    uint32_t cseq;
    uint32_t activity;  // up-time seconds of the last sign of life; atomic
    char sid[64];
    char url[512];
    char base_url[512];
    char rx_buf[RTSP_RX_BUF_SIZE + 1];
    int rx_len;
    int pkt_total;
    int pkt_rcvd;
    char *pkt_buf;
    // Receive-side state, touched only by the thread that reads the
    // connection: the ms tick when the first byte of a still incomplete
    // message (or interleaved packet) came (0: none); a whole request
    // waits in the buffer for room (RTSP_RX_WAIT); end of stream was seen
    // while requests were still buffered or unanswered.
    uint32_t rx_head_ms;
    int rx_waiting;
    int rx_eof;

    uint32_t range_type;
    int64_t range_start;
    int64_t range_end;
    double npt_start;  // seconds of an npt range, with their fraction
    double npt_end;
    int range_now;     // the npt range started at "now": the session stays where it is
    int scale;

    // A PLAY that seeks a playing file is answered by the session's reader
    // once the seek is done and before the new place's first frame is read,
    // so that the request thread never waits for this session's senders.
    // play_answer: the answer's head made by the request thread, which the
    // reader completes with Range and RTP-Info, sends and frees;
    // play_resume: the reader resumes a paused session after sending it.
    // answer_owed (atomic): RTSP_ANSWER_* below; while it is owed, the
    // session's next request waits in parked_msg, so answers keep the order
    // of the requests.
    RTSPMSG *play_answer;
    int play_resume;
    uint32_t answer_owed;
    RTSPMSG *parked_msg;
    uint32_t parked_generation;
    int answer_deferred;  // task thread: the request just handled is answered by the reader

    RUA_TRACK track[RUA_TRACKS];

    SYS_THREAD media_thread;
    uint32_t media_flags;  // RUA_MF_*; atomic
    // Why the source could not be opened, as the status the client gets:
    // 0 (nothing of that name: 404), 500 (it exists but would not open) or
    // 503 (a configured relay whose source is unreachable).
    int media_status;
    char path[256];
    uint32_t replay_tick;  // ms tick when a replay send loop started
    uint32_t mc_entry;     // shared multicast entry index + 1 (0: none); task thread only

    HTTP_AUTH_INFO auth;  // realm and nonce of the last 401 sent

    // The chosen source and its output parameters.
    VIDEO_CFG video;
    AUDIO_CFG audio;
    uint8_t video_dev;
    uint8_t audio_dev;
    char window_title[256];
    CScreenCapture *screen_capture;
    CMediaProxy *proxy;  // shared relay source, released by its key
    CMediaPusher *pusher;  // pushed source played, or published into; released by its key
    CWindowCapture *window_capture;
    CVideoCapture *video_capture;
    CAudioCapture *audio_capture;
    CFileDemux *demux;
    int64_t media_duration;  // ms, 0 unknown
    // ms: where the session plays, set by a seek and by each paced frame
    // sent; atomic. media_origin_us: the file's own start time.
    int64_t media_pos;
    int64_t media_origin_us;
    uint64_t replay_earliest;
    uint64_t replay_latest;
    BACKCHANNEL_CFG bc;
    // The back-channel chain: depacketizer, decoder and player, the queue
    // of decoded frames in front of the play thread, and the UDP receive
    // thread. Fed and closed under bc_mutex; bc_play_run and bc_notes are
    // atomic.
    rtp_rx_ctx *bc_rx;
    CAudioDecoder *bc_decoder;
    CAudioPlay *bc_player;
    JQUEUE *bc_queue;
    int bc_play_run;
    SYS_THREAD bc_play_thread;
    SYS_THREAD bc_rx_thread;
    uint32_t bc_notes;  // RTSP_BC_NOTE_* already logged once

    // Frame queues and their sender threads, the microphone thread of a
    // device session and the RTCP receive thread.
    JQUEUE *video_queue;
    JQUEUE *audio_queue;
    JQUEUE *meta_queue;
    SYS_THREAD video_thread;
    SYS_THREAD audio_thread;
    SYS_THREAD meta_thread;
    SYS_THREAD dev_audio_thread;
    SYS_THREAD rtcp_thread;
    // The video sender's re-encoder for JPEG pictures RFC 2435 cannot carry
    // as they are; made for the first such picture, freed with the queue.
    CJpegRecode *jpeg_recode;
    uint32_t audio_ts;  // the audio sender's alone
    // The RTP time a PLAY answer named for audio, for the audio sender to
    // go on from: bit 32 set when one waits; atomic.
    uint64_t audio_ts_next;
    uint32_t queue_drops;  // bit per track: a full queue was already logged; atomic
    // File sessions: the time line of the senders, and the number of seeks
    // made by the reader (atomic), which frames carry so that the senders
    // start a new time line with the first frame read after a jump.
    RTSP_MEDIA_CLOCK media_clock;
    uint32_t clock_epoch;
    // Video waits for a unit a decoder can start with (rtsp_media_gate.h):
    // the gate's state, atomic; and the units it held back, touched by the
    // source's delivering thread only.
    uint32_t video_gate;
    uint32_t video_gate_held;

    // Options of the last PLAY.
    int rate_control;
    int immediate;
    int frames;
    int frames_interval;

    SSL *ssl;
    int sock;  // the descriptor behind fd; only the releasing thread closes it

    // What carries the session: its own socket (plain or TLS, open while fd
    // is set), or a connection of the HTTP listeners; every send path and
    // every "has it ended" question goes through rua_conn_open and
    // rtsp_conn_send / rtsp_conn_end, which ask the carrier.
    uint32_t carrier;  // RUA_CARRIER_*
    // RTSP over an HTTP tunnel: the GET half carries every send, the POST
    // half the client's base64 requests; both are bound by the cookie.
    char cookie[100];
    HTTPCLN *http_get;
    HTTPCLN *http_post;
    char *b64_buf;
    int b64_len;
    int b64_size;
    // RTSP over WebSocket: the upgraded connection carries both directions;
    // ws holds the frames received (a 1 MiB buffer) until they are whole.
    HTTPCLN *ws_cln;
    WS_FRAME ws;

    // Everything from here on is shared with the receive thread without the
    // task thread's ordering, so the reset of a slot never writes it in bulk:
    // the connection lock is created once with the pool and never rewritten
    // (a reader must never see it half-cleared), the generation tells one
    // use of the slot from the next, and the rest is reset field by field
    // with atomic stores.
    uint32_t flags;  // RUA_F_*; atomic access through rua_flags and friends
    int fd;          // open connection, 0 once it ended (and for tunnelled sessions); atomic
    uint32_t rx_busy;      // the receive thread is inside this slot; atomic
    uint32_t rx_inflight;  // requests posted to the task thread and not yet handled; atomic
    uint32_t conn_open;    // carriers other than the own socket: still open; atomic
    SYS_MUTEX ssl_mutex;
    SYS_MUTEX bc_mutex;  // made with the pool, like ssl_mutex
    // Made with the pool too: a file seek and the sending of a paced frame
    // exclude each other, so that no frame from before a seek leaves after
    // the PLAY answer that names the new position.
    SYS_MUTEX frame_mutex;
    uint32_t generation;
};
