// Media pusher: takes a stream an outside sender pushes to the server and
// relays it to any number of local sessions. Mode 0 listens on TCP ports for
// RTP packets framed by a 4-byte header, mode 1 reads plain RTP from UDP
// ports, mode 2 takes the RTP of an RTSP session that published with
// ANNOUNCE and RECORD (interleaved, or over that session's UDP ports). The
// depacketized frames are optionally re-encoded and handed to every
// registered media_frame_cb, video key frames with the stream's parameter
// sets in front. Created and destroyed only through the registry
// (pusher_list.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <sys/socket.h>

#include "client_event.h"
#include "frame_fanout.h"
#include "rtp_rx.h"
#include "rtsp_cfg.h"
#include "sys_os.h"

struct RUA;
struct AVFrame;
class CVideoDecoder;
class CAudioDecoder;
class CVideoEncoder;
class CAudioEncoder;

// One receive side (video or audio).
struct PUSHER_RX {
    int sock;    // mode 0 listening, mode 1 receiving, mode 2 the session's RTP socket; 0 none
    int conn;    // mode 0: the accepted connection, 0 none
    int family;  // of the bound address
    int rtcp;    // mode 1: the socket on port + 1; mode 2: the session's RTCP socket; 0 none
    uint8_t hdr[4];     // TCP record header being read
    uint8_t *pkt;       // TCP record being filled, null none
    uint32_t received;  // bytes of the current record, header included
    uint32_t pkt_size;  // L + 4 of the record being filled
    rtp_rx_ctx rx;
};

// Largest RTP packet a TCP record may hold, and the UDP datagram buffer.
constexpr int PUSHER_TCP_MAX_LEN = 65532;
constexpr int PUSHER_UDP_BUF = 2016;
constexpr int PUSHER_SOCK_BUF = 2 * 1024 * 1024;
constexpr int PUSHER_PREFIX_MAX = 1024;

// One recv on a mode-0 connection: -1 the connection must be dropped, 0 the
// record is not complete yet, else L + 4 with *record (malloc'ed, header
// included) handed to the caller.
int pusher_tcp_packet_rx(int fd, PUSHER_RX *rec, uint8_t **record);

class CMediaPusher {
public:
    explicit CMediaPusher(const pusher_cfg *cfg);
    ~CMediaPusher();  // stops and joins the receive thread, then closes its sockets
    CMediaPusher(const CMediaPusher &) = delete;
    CMediaPusher &operator=(const CMediaPusher &) = delete;

    void addCallback(media_frame_cb fn, void *user);
    void delCallback(media_frame_cb fn, void *user);
    // When the video is re-encoded here, its next picture is a key frame.
    void requestKeyFrame();

    void getVideoAuxSDPLine(char *buf, int size, int payload_type);
    void getAudioAuxSDPLine(char *buf, int size, int payload_type);

    // Publishing (mode 2). setRua binds the session: 1, or 0 when another
    // session is bound already (or the mode is not 2); null unbinds and
    // resets the receive side.
    int setRua(RUA *session);
    void setVideoInfo(const VIDEO_CFG *video);
    void setAudioInfo(const AUDIO_CFG *audio);
    void setAacParams(int size_length, int index_length, int index_delta_length);
    void setH264Sprop(const char *fmtp);
    void setH265Sprop(const char *fmtp);
    void setMpeg4Config(const uint8_t *config, int len);
    // Receives on the publishing session's UDP sockets, only from peer (its
    // port checked when not 0 in vport / aport, host order); the RTCP
    // sockets (0 none) bring the publisher's sender reports.
    int startRtspRx(int video_socket, int audio_socket, const sockaddr *peer, int vport, int aport,
                    int video_rtcp = 0, int audio_rtcp = 0);
    void stopRtspRx();
    int videoRtpRx(uint8_t *packet, int len);
    int audioRtpRx(uint8_t *packet, int len);
    int metadataRtpRx(uint8_t *packet, int len);
    // An RTCP packet of the video (0) or audio (1) track: its sender report
    // relates the track's RTP clock to the sender's wall clock.
    void rtcpRx(int track, const uint8_t *packet, int len);

    int needVideoRecodec();
    int needAudioRecodec();

    // What sessions read, under the lock that guards it.
    struct Info {
        int ready;
        int mode;
        int in_flags;
        VIDEO_CFG video;
        AUDIO_CFG audio;
        int has_output;
        OUTPUT_CODEC_CFG output;
        int video_recodec;
        int audio_recodec;
    };
    void getInfo(Info *out);
    const char *key() const
    {
        return cfg.suffix;
    }
    int isBoundTo(const RUA *s);

    // Entries of the threads and depacketizer callbacks.
    void tcpRecvThread();
    void udpRecvThread();
    // time: the frame's RTP time on the wall clock, null when not known.
    void onVideoFrame(uint8_t *data, int len, const MEDIA_TIME *time = nullptr);
    void onAudioFrame(uint8_t *data, int len, const MEDIA_TIME *time = nullptr);
    void deliverFrame(uint8_t *data, int len, int type, int nb_samples, const MEDIA_TIME *time = nullptr);
    // The publisher's RTP time stamp of a video or audio frame on the wall
    // clock; false when the track's clock is not followed.
    bool videoTime(uint32_t ts, MEDIA_TIME *out);
    bool audioTime(uint32_t ts, MEDIA_TIME *out);
    void onDecodedVideo(AVFrame *frame);
    void onDecodedAudio(AVFrame *frame);

    int ref_count = 0;  // guarded by the registry's map lock
    int ready = 0;

private:
    // optional: a socket the pusher works without (a bind failure is a
    // warning).
    int initSocket(const char *ip, int port, int mode, int *family, bool optional = false);
    void initRtcpSockets();
    void tcpListenRx(PUSHER_RX *rec);
    void dropConn(PUSHER_RX *rec, bool video);
    void resetVideoRx();
    void resetAudioRx();
    void resetRx();
    // Closes the sockets this pusher owns and frees the depacketizers.
    void releaseRx();
    int videoPacket(uint8_t *packet, int len);
    int audioPacket(uint8_t *packet, int len);
    bool udpDataRx(PUSHER_RX *rec, int track);
    void udpRtcpRx(PUSHER_RX *rec, int track);
    int paramPrefix(uint8_t *out, int size);
    int paramExtradata(uint8_t *out, int size);
    void storeSprop(const char *value, int vlen, int slot);
    void startThread();
    void stopThread();

    pusher_cfg cfg;
    PUSHER_RX vrx{};
    PUSHER_RX arx{};
    rtp_rx_ctx meta_rx{};
    // Guards the depacketizers, their parameter-set slots and the input
    // blocks of cfg against the receive paths (recursive: a depacketizer
    // callback decides the recode, which reads the slots again).
    std::recursive_mutex rx_mutex;
    // The sender's RTP clocks, video track 0 and audio track 1 (under
    // rx_mutex).
    MEDIA_SYNC clocks{};
    // Per track: the SSRC of its RTP, and a sender report that came before
    // its first packet. A report of another source (a sender's RTCP on a
    // neighbouring port) is not the track's.
    struct SenderReport {
        int pending;
        uint32_t ssrc;
        int64_t ntp_us;
        uint32_t rtp;
    };
    SenderReport reports[MEDIA_SYNC_TRACKS]{};
    uint32_t rtp_ssrc[MEDIA_SYNC_TRACKS]{};
    int ssrc_known[MEDIA_SYNC_TRACKS]{};
    void noteSsrc(int track, const uint8_t *packet, int len);

    std::mutex session_mutex;
    RUA *session = nullptr;
    // Mode 2 over UDP: the publisher's address, ports in host order (0 any).
    sockaddr_storage peer{};
    int peer_vport = 0;
    int peer_aport = 0;

    std::atomic<int> run{0};
    SYS_THREAD thread = nullptr;

    MediaFrameFanout fanout;

    int video_recodec = 0;
    int audio_recodec = 0;
    CVideoDecoder *video_decoder = nullptr;
    CAudioDecoder *audio_decoder = nullptr;
    CVideoEncoder *video_encoder = nullptr;
    CAudioEncoder *audio_encoder = nullptr;
};
