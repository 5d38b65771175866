// Media proxy: relays one outside stream to any number of local sessions. It
// owns one pull client chosen by the URL scheme, hands every frame to the
// registered media_frame_cb callbacks (H.264/H.265 key frames with the
// stream's parameter sets in front) or, when its output block asks for
// another codec, size or audio format, decodes and re-encodes them first,
// and reconnects after failures with a
// growing delay that a stop cuts short. Created and destroyed only through
// the registry (proxy_list.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "client_event.h"
#include "frame_fanout.h"
#include "rtsp_cfg.h"
#include "rtsp_client.h"
#include "sys_os.h"

class CAudioDecoder;
class CAudioEncoder;
class CRtspClient;
class CHttpMjpeg;
class CRtmpClient;
class CSrtClient;
class CVideoDecoder;
class CVideoEncoder;
struct AVFrame;

enum : uint32_t {
    PROXY_F_INFO = 0x1,      // stream information received
    PROXY_F_STOPPING = 0x2,
};
enum : uint32_t {
    PROXY_MF_VIDEO = 0x1,
    PROXY_MF_AUDIO = 0x2,
};

constexpr int PROXY_EVENT_QUEUE = 9;
constexpr int PROXY_MAX_DELAY = 16;

class CMediaProxy {
public:
    explicit CMediaProxy(const proxy_cfg *cfg);
    ~CMediaProxy();  // stops the client and joins the event thread
    CMediaProxy(const CMediaProxy &) = delete;
    CMediaProxy &operator=(const CMediaProxy &) = delete;

    int startConn();
    void freeConn();
    // Makes the event thread leave any wait now; the destructor joins it.
    void signalStop();

    void addCallback(media_frame_cb fn, void *user);
    void delCallback(media_frame_cb fn, void *user);
    // When the video is re-encoded here, its next picture is a key frame.
    void requestKeyFrame();

    void getVideoAuxSDPLine(char *buf, int size, int pt);
    void getAudioAuxSDPLine(char *buf, int size, int pt);
    void getMP4AuxSDPLine(char *buf, int size, int pt);

    // 1 re-encode, -1 pass through, 0 not decided yet (video before its size
    // is known; either while the coders wait for the client's next frame).
    int needVideoRecodec();
    int needAudioRecodec();

    // time: the frame's source time on the wall clock, null when the
    // upstream's time stamps are not followed.
    void onVideo(uint8_t *data, int len, const MEDIA_TIME *time = nullptr);
    void onAudio(uint8_t *data, int len, const MEDIA_TIME *time = nullptr);
    void deliverFrame(uint8_t *data, int len, int type, int nb_samples, const MEDIA_TIME *time = nullptr);
    // An MPEG-TS time stamp (90 kHz) of the SRT upstream on the wall clock.
    MEDIA_TIME srtTime(uint32_t pts);
    // An RTP time stamp of the RTSP upstream's video (track 0) or audio
    // (track 1) on the wall clock; false when the track's clock is not
    // followed. rtspReport takes the upstream's RTCP of a track.
    bool rtspTime(int track, uint32_t ts, MEDIA_TIME *out);
    void rtspReport(int track, const uint8_t *packet, int len);
    void notifyHandler();
    int onClientEvent(int event);

    // Snapshot of what the sessions read, taken under the information lock.
    struct Info {
        uint32_t flags;
        uint32_t media_flags;
        VIDEO_CFG video;
        AUDIO_CFG audio;
        int video_recodec;
        int audio_recodec;
        OUTPUT_CODEC_CFG output;
    };
    void getInfo(Info *out);
    const char *key() const
    {
        return cfg.suffix;
    }
    const char *url_text() const
    {
        return url;
    }
    // Seconds of the back-off before the next reconnect (for tests).
    int reconnectDelay() const
    {
        return reconnect_delay;
    }
    // An RTMP or SRT client pulls the stream: its audio may be announced a
    // moment after its video.
    bool pullsRtmpOrSrt() const
    {
        return rtmp != nullptr || srt != nullptr;
    }

    int ref_count = 0;  // guarded by the registry's map lock

private:
    int startRtsp();
    void readRtspInfo();
    void readStreamInfo(int event);
    int startMjpeg();
    int startRtmp();
    int startSrt();
    int clientParams(int codec, uint8_t *sps, int *sps_len, uint8_t *pps, int *pps_len, uint8_t *vps,
                     int *vps_len);
    void sendParams(int codec);
    int decideVideo(bool make);
    int decideAudio(bool make);
    int makeVideoCoders();
    int makeAudioCoders();
    // The running client's audio rate, channels and AAC configuration
    // (8000 Hz mono without one). Its own thread, or under conn_mutex.
    void clientAudio(CRtspClient::Info *i);
    int paramPrefix(int codec, uint8_t *out, int size);
    bool waitStopFor(int seconds);

    std::atomic<uint32_t> flags{0};
    proxy_cfg cfg;
    uint32_t media_flags = 0;
    VIDEO_CFG video{};
    AUDIO_CFG audio{};
    char url[500] = {0};
    char user[32] = {0};
    char pass[32] = {0};
    std::atomic<int> reconnect_delay{1};

    // At most one client at a time.
    std::atomic<CRtspClient *> rtsp{nullptr};
    std::atomic<CHttpMjpeg *> mjpeg{nullptr};
    std::atomic<CRtmpClient *> rtmp{nullptr};
    std::atomic<CSrtClient *> srt{nullptr};
    // The SRT upstream's program clock, shared by its audio and video so
    // that they keep the offsets the sender gave them.
    std::mutex srt_clock_mutex;
    MEDIA_CLOCK_MAP srt_clock{90000, 0, 0, 0, 0};
    // The RTSP upstream's RTP clocks, related by its sender reports.
    std::mutex rtsp_clock_mutex;
    MEDIA_SYNC rtsp_clocks{};
    // A track whose RTP time stands still while its frames keep coming
    // (a sender that does not time its frames) is stamped as it arrives.
    struct RtspStill {
        int seen;
        int untimed;
        uint32_t ts;
        int64_t since_us;  // the wall clock when ts first came
    };
    RtspStill rtsp_still[2]{};
    std::mutex conn_mutex;

    std::mutex event_mutex;
    std::condition_variable event_cv;
    std::deque<int> events;
    SYS_THREAD notify_thread = nullptr;

    MediaFrameFanout fanout;

    // Stream information, the recode decisions and the output block they
    // fill in are read by the task thread while the client thread writes
    // them.
    std::mutex info_mutex;
    int video_recodec = 0;
    int audio_recodec = 0;

    // Made with a decision of 1 and kept until the proxy ends; entered only
    // from the client's frame callbacks, which come one at a time.
    CVideoDecoder *video_decoder = nullptr;
    CAudioDecoder *audio_decoder = nullptr;
    CVideoEncoder *video_encoder = nullptr;
    CAudioEncoder *audio_encoder = nullptr;
};

void *proxy_notify_thread(void *arg);
int proxy_notify_cb(int event, void *user);
void proxy_rtsp_video_cb(uint8_t *data, int len, uint32_t ts, uint16_t seq, void *user);
void proxy_rtsp_audio_cb(uint8_t *data, int len, uint32_t ts, uint16_t seq, void *user);
void proxy_rtsp_metadata_cb(uint8_t *data, int len, uint32_t ts, uint16_t seq, void *user);
void proxy_mjpeg_video_cb(uint8_t *data, int len, void *user);
void proxy_video_cb(uint8_t *data, int len, uint32_t ts, void *user);
void proxy_audio_cb(uint8_t *data, int len, uint32_t ts, void *user);
void proxy_srt_video_cb(uint8_t *data, int len, uint32_t ts, void *user);
void proxy_srt_audio_cb(uint8_t *data, int len, uint32_t ts, void *user);
void proxy_video_decoded_cb(AVFrame *frame, void *user);
void proxy_audio_decoded_cb(AVFrame *frame, void *user);
void proxy_video_encoded_cb(uint8_t *data, int len, int flag, void *user);
void proxy_audio_encoded_cb(uint8_t *data, int len, int nb_samples, void *user);
