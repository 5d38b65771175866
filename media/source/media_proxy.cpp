/*
 * Pulls one upstream stream with an RTSP, MJPEG, RTMP or SRT client chosen by URL scheme and
 * republishes its frames through the fanout. Client callbacks feed onVideo and onAudio, which
 * learn the format, settle once per track whether frames pass through or run decoder to encoder to
 * match the configured output, and pass them to deliverFrame. Client events fill a bounded queue
 * drained by the notify thread, which reconnects with a doubling back-off and resends parameter
 * sets when play starts. info_mutex guards format and decisions, conn_mutex client swaps,
 * event_mutex the queue, and two clock mutexes the time mapping.
 */
#include "media_proxy.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http_cln.h"
#include "http_mjpeg.h"
#include "audio_decoder.h"
#include "audio_encoder.h"
#include "media_codec.h"
#include "media_util.h"
#include "recode_chain.h"
#include "rtmp_client.h"
#include "rtsp_client.h"
#include "srt_client.h"
#include "sys_log.h"
#include "video_decoder.h"
#include "video_encoder.h"
#include "video_size.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

// Size of every parameter-set, config and prefix buffer in this file; paramPrefix skips a set that
// would not fit rather than cutting it.
constexpr int k_prefix_max = 1024;
// Longest time one RTP time stamp of a track may keep coming.
constexpr int64_t RTSP_STILL_US = 1000000;

bool starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Cuts a leading 00 00 00 01 off a parameter set of at least 4 bytes.
void strip_start_code(const uint8_t *&p, int &len)
{
    // Only the four-byte start code is removed; a set opening with 00 00 01 is left whole.
    // Example: a 12-byte SPS with the code comes back as 8 bytes starting one past it.
    if (len >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) {
        p += 4;
        len -= 4;
    }
}

// The schemes librtmp plays.
const char *const k_rtmp_schemes[] = {"rtmp://", "rtmpt://", "rtmps://", "rtmpe://", "rtmfp://", "rtmpte://",
                                      "rtmpts://"};

// The stored parameter sets of any client (they share the accessors).
template <class C>
int params_of(C *c, int codec, uint8_t *sps, int *sps_len, uint8_t *pps, int *pps_len, uint8_t *vps, int *vps_len)
{
    // Every codec other than H.264 takes the H.265 accessor, so callers pass only H.264 or H.265.
    return codec == VIDEO_CODEC_H264 ? c->get_h264_params(sps, sps_len, pps, pps_len)
                                     : c->get_h265_params(sps, sps_len, pps, pps_len, vps, vps_len);
}

template <class C>
void send_params_of(C *c, int codec)
{
    // Any other codec sends nothing.
    if (codec == VIDEO_CODEC_H264) {
        c->send_h264_params();
    } else if (codec == VIDEO_CODEC_H265) {
        c->send_h265_params();
    }
}

// An RTMP or SRT client wired to the proxy.
template <class C>
C *new_stream_client(CMediaProxy *proxy)
{
    // Returns nullptr when allocation fails. The video and audio callbacks set here ignore the
    // time stamp; startSrt replaces them with timed ones.
    auto *c = new (std::nothrow) C();
    if (c != nullptr) {
        c->set_notify_cb(proxy_notify_cb, proxy);
        c->set_video_cb(proxy_video_cb);
        c->set_audio_cb(proxy_audio_cb);
    }
    return c;
}

}  // namespace

// Thread entry started by the constructor; it returns once notifyHandler leaves its loop.
void *proxy_notify_thread(void *arg)
{
    static_cast<CMediaProxy *>(arg)->notifyHandler();
    return nullptr;
}

// Every client's events come here; the result is always 0, since each path of onClientEvent
// returns 0.
int proxy_notify_cb(int event, void *user)
{
    return static_cast<CMediaProxy *>(user)->onClientEvent(event);
}

// RTSP frames carry their RTP time, placed on the upstream's clock: frames
// that arrive bunched, or one track later than the other (an upstream
// that sends its audio behind its encoder), keep the times the upstream
// gave them.
void proxy_rtsp_video_cb(uint8_t *data, int len, uint32_t ts, uint16_t, void *user)
{
    auto *proxy = static_cast<CMediaProxy *>(user);
    MEDIA_TIME t{};
    // When rtspTime declines (an untimed track, or an audio codec it does not time) the frame goes
    // on with no time.
    proxy->onVideo(data, len, proxy->rtspTime(0, ts, &t) ? &t : nullptr);
}

void proxy_rtsp_audio_cb(uint8_t *data, int len, uint32_t ts, uint16_t, void *user)
{
    auto *proxy = static_cast<CMediaProxy *>(user);
    MEDIA_TIME t{};
    proxy->onAudio(data, len, proxy->rtspTime(1, ts, &t) ? &t : nullptr);
}

void proxy_rtsp_rtcp_cb(uint8_t *data, int len, int track, void *user)
{
    // Sender reports give rtspReport the NTP and RTP pair that ties a track's RTP clock to wall
    // time.
    static_cast<CMediaProxy *>(user)->rtspReport(track, data, len);
}

void proxy_rtsp_metadata_cb(uint8_t *data, int len, uint32_t, uint16_t, void *user)
{
    // Metadata goes out as type 2 with no time; since its type is not 0, deliverFrame adds no
    // prefix.
    static_cast<CMediaProxy *>(user)->deliverFrame(data, len, 2, 0);
}

void proxy_mjpeg_video_cb(uint8_t *data, int len, void *user)
{
    // MJPEG frames carry no time stamp and go out untimed.
    static_cast<CMediaProxy *>(user)->onVideo(data, len);
}

void proxy_video_cb(uint8_t *data, int len, uint32_t, void *user)
{
    // Used by RTMP, and by SRT until startSrt installs its timed callbacks; the time stamp is
    // ignored.
    static_cast<CMediaProxy *>(user)->onVideo(data, len);
}

void proxy_audio_cb(uint8_t *data, int len, uint32_t, void *user)
{
    static_cast<CMediaProxy *>(user)->onAudio(data, len);
}

// SRT frames carry their PES time stamp (audio frames after the first of a
// PES moved on by their duration): the frames keep that spacing however
// the packets bunch them.
void proxy_srt_video_cb(uint8_t *data, int len, uint32_t ts, void *user)
{
    auto *proxy = static_cast<CMediaProxy *>(user);
    MEDIA_TIME t = proxy->srtTime(ts);
    proxy->onVideo(data, len, &t);
}

void proxy_srt_audio_cb(uint8_t *data, int len, uint32_t ts, void *user)
{
    auto *proxy = static_cast<CMediaProxy *>(user);
    MEDIA_TIME t = proxy->srtTime(ts);
    proxy->onAudio(data, len, &t);
}

void proxy_video_decoded_cb(AVFrame *frame, void *user)
{
    // The user pointer here is the encoder, not the proxy: makeVideoCoders wires decoder output
    // straight into encode.
    CVideoEncoder *enc = static_cast<CVideoEncoder *>(user);
    enc->encode(frame);
}

void proxy_audio_decoded_cb(AVFrame *frame, void *user)
{
    CAudioEncoder *enc = static_cast<CAudioEncoder *>(user);
    enc->encode(frame);
}

void proxy_video_encoded_cb(uint8_t *data, int len, int, void *user)
{
    // Encoded video goes out untimed; the encoder's third argument is ignored.
    static_cast<CMediaProxy *>(user)->deliverFrame(data, len, 0, 0);
}

void proxy_audio_encoded_cb(uint8_t *data, int len, int nb_samples, void *user)
{
    // The sample count from the encoder travels with each audio frame.
    static_cast<CMediaProxy *>(user)->deliverFrame(data, len, 1, nb_samples);
}

// url, user and pass are copied into fixed buffers, cut short if too long. The notify thread
// starts at once but only waits for queued events, so connecting is left to startConn.
CMediaProxy::CMediaProxy(const proxy_cfg *c)
{
    cfg = *c;
    snprintf(url, sizeof(url), "%s", cfg.url);
    snprintf(user, sizeof(user), "%s", cfg.user);
    snprintf(pass, sizeof(pass), "%s", cfg.pass);
    notify_thread = sys_os_create_thread(proxy_notify_thread, this);
}

CMediaProxy::~CMediaProxy()
{
    // The stop flag comes first so the notify thread and any back-off wake and skip reconnecting.
    // Clients are freed under conn_mutex, so a reconnect under way finishes first; the thread is
    // joined after that and the coders are deleted last.
    signalStop();
    {
        std::lock_guard<std::mutex> lock(conn_mutex);
        freeConn();
    }
    sys_os_thread_join(&notify_thread);
    delete video_decoder;
    delete audio_decoder;
    delete video_encoder;
    delete audio_encoder;
    // Both copies of the password are zeroed before the memory goes.
    memset(pass, 0, sizeof(pass));
    memset(cfg.pass, 0, sizeof(cfg.pass));
}

void CMediaProxy::signalStop()
{
    // The flag is set before the lock; notifying under event_mutex means a waiter that has just
    // checked the flag cannot miss this wake.
    flags |= PROXY_F_STOPPING;
    std::lock_guard<std::mutex> lock(event_mutex);
    event_cv.notify_all();
}

int CMediaProxy::startRtsp()
{
    // Returns 0 when the client cannot be made or started.
    auto *c = new (std::nothrow) CRtspClient();
    if (c == nullptr) {
        log_print(VLOG_ERROR, "%s, new rtsp failed\r\n", "CMediaProxy::startConn");
        return 0;
    }
    c->set_notify_cb(proxy_notify_cb, this);
    c->set_video_cb(proxy_rtsp_video_cb);
    c->set_audio_cb(proxy_rtsp_audio_cb);
    c->set_metadata_cb(proxy_rtsp_metadata_cb);
    c->set_rtcp_cb(proxy_rtsp_rtcp_cb);
    {
        // A new connection is a new sender.
        std::lock_guard<std::mutex> lock(rtsp_clock_mutex);
        // Track 0 (video) runs at 90 kHz; rtspTime sets the audio track's rate on each frame.
        media_sync_init(&rtsp_clocks);
        media_sync_track_init(&rtsp_clocks, 0, 90000);
        // Clears the stuck-time-stamp state too, so a new connection is timed afresh.
        for (RtspStill &still : rtsp_still) {
            still = RtspStill{};
        }
    }
    if (cfg.transfer == PROXY_TRANSFER_UDP) {
        c->set_rtp_over_udp(1);
    } else if (cfg.transfer == PROXY_TRANSFER_MULTICAST) {
        c->set_multicast(1);
    }
    // Published before the start so an event raised during it can read this client; on a failed
    // start it stays here until freeConn.
    rtsp = c;
    int r = c->rtsp_start_url(url, user, pass);
    if (!r) {
        // A start that made no thread raises no event: try again later.
        onClientEvent(RTSP_EVT_CONN_FAILED);
    }
    return r;
}

int CMediaProxy::startConn()
{
    // A URL that matches no scheme logs cfg.suffix, returns 0 and raises no event, so no reconnect
    // follows.
    if (starts_with(url, "rtsp://") || starts_with(url, "rtsps://") || starts_with(url, "ws://") ||
        starts_with(url, "wss://")) {
        return startRtsp();
    }
    if (starts_with(url, "http://") || starts_with(url, "https://")) {
        // The server says what it serves there: an RTSP tunnel, or else
        // (a failed probe too) an MJPEG camera.
        int ctt = 0;
        if (http_test(url, user, pass, &ctt, 5000) && ctt == HTTP_CTT_RTSP_TUNNELLED) {
            return startRtsp();
        }
        return startMjpeg();
    }
    for (const char *scheme : k_rtmp_schemes) {
        if (starts_with(url, scheme)) {
            return startRtmp();
        }
    }
    if (starts_with(url, "srt://")) {
        return startSrt();
    }
    log_print(VLOG_ERROR, "%s, no pull client for %s\r\n", "CMediaProxy::startConn", cfg.suffix);
    return 0;
}

int CMediaProxy::startMjpeg()
{
    auto *c = new (std::nothrow) CHttpMjpeg();
    if (c == nullptr) {
        log_print(VLOG_ERROR, "%s, new httpmjpeg failed\r\n", "CMediaProxy::startConn");
        return 0;
    }
    c->set_notify_cb(proxy_notify_cb, this);
    c->set_video_cb(proxy_mjpeg_video_cb);
    mjpeg = c;
    int r = c->mjpeg_start(url, user, pass);
    if (!r) {
        onClientEvent(MJPEG_EVT_CONN_FAILED);
    }
    return r;
}

int CMediaProxy::startRtmp()
{
    CRtmpClient *c = new_stream_client<CRtmpClient>(this);
    if (c == nullptr) {
        log_print(VLOG_ERROR, "%s, new rtmp client failed\r\n", "CMediaProxy::startConn");
        return 0;
    }
    rtmp = c;
    int r = c->rtmp_start(url, user, pass);
    if (!r) {
        onClientEvent(RTMP_EVT_CONN_FAILED);
    }
    return r;
}

int CMediaProxy::startSrt()
{
    CSrtClient *c = new_stream_client<CSrtClient>(this);
    if (c == nullptr) {
        log_print(VLOG_ERROR, "%s, new srt failed\r\n", "CMediaProxy::startConn");
        return 0;
    }
    c->set_video_cb(proxy_srt_video_cb);
    c->set_audio_cb(proxy_srt_audio_cb);
    {
        // A new connection is a new program clock.
        std::lock_guard<std::mutex> lock(srt_clock_mutex);
        // PES time stamps run at 90 kHz.
        media_clock_map_init(&srt_clock, 90000);
    }
    srt = c;
    int r = c->srt_start(url, user, pass);
    if (!r) {
        onClientEvent(SRT_EVT_CONN_FAILED);
    }
    return r;
}

void CMediaProxy::freeConn()
{
    // Called with conn_mutex held. Each pointer is swapped to null before its client is stopped,
    // so code loading it afterwards finds null rather than a client being torn down.
    CRtspClient *c = rtsp.exchange(nullptr);
    if (c != nullptr) {
        c->rtsp_teardown();
        c->rtsp_close();
        delete c;
    }
    if (CHttpMjpeg *m = mjpeg.exchange(nullptr)) {
        m->mjpeg_stop();
        m->mjpeg_close();
        delete m;
    }
    if (CRtmpClient *r = rtmp.exchange(nullptr)) {
        r->rtmp_stop();
        r->rtmp_close();
        delete r;
    }
    if (CSrtClient *t = srt.exchange(nullptr)) {
        t->srt_stop();
        t->srt_close();
        delete t;
    }
}

void CMediaProxy::addCallback(media_frame_cb fn, void *u)
{
    fanout.add(fn, u);
}

// Only has an effect while video is recoded; with pass-through there is no encoder and the request
// does nothing.
void CMediaProxy::requestKeyFrame()
{
    std::lock_guard<std::mutex> lock(info_mutex);
    if (video_encoder != nullptr) {
        video_encoder->requestKeyFrame();
    }
}

void CMediaProxy::delCallback(media_frame_cb fn, void *u)
{
    fanout.del(fn, u);
}

// One snapshot under info_mutex, so the format, flags and decisions agree with each other.
void CMediaProxy::getInfo(Info *out)
{
    std::lock_guard<std::mutex> lock(info_mutex);
    out->flags = flags;
    out->media_flags = media_flags;
    out->video = video;
    out->audio = audio;
    out->video_recodec = video_recodec;
    out->audio_recodec = audio_recodec;
    out->output = cfg.output;
}

// Audio rate, channels and extra (the G.726 bits) are taken only when audio exists. Video size is
// not set here: onVideo parses it from the frames.
void CMediaProxy::readRtspInfo()
{
    CRtspClient *c = rtsp;
    if (c == nullptr) {
        return;
    }
    CRtspClient::Info i{};
    c->get_info(&i);
    std::lock_guard<std::mutex> lock(info_mutex);
    video.codec = i.video_codec;
    audio.codec = i.audio_codec;
    if (i.video_codec != 0) {
        media_flags |= PROXY_MF_VIDEO;
    }
    if (i.audio_codec != 0) {
        media_flags |= PROXY_MF_AUDIO;
        audio.samplerate = i.sample_rate;
        audio.channels = i.channels;
        audio.extra = i.g726_bits;
    }
}

namespace {

// Codec, rate and channels an RTMP or SRT client announced with its event.
template <class C>
void stream_info(C *c, bool is_video, VIDEO_CFG *video, AUDIO_CFG *audio, uint32_t *media_flags)
{
    if (is_video) {
        video->codec = c->get_video_codec();
        if (video->codec != 0) {
            *media_flags |= PROXY_MF_VIDEO;
        }
    } else {
        audio->codec = c->get_audio_codec();
        if (audio->codec != 0) {
            *media_flags |= PROXY_MF_AUDIO;
            audio->samplerate = c->get_samplerate();
            audio->channels = c->get_channels();
        }
    }
}

}  // namespace

void CMediaProxy::readStreamInfo(int event)
{
    // Every event that is not a video-ready one reads audio; the final branch serves the SRT
    // events.
    bool is_video = event == RTMP_EVT_VIDEO_READY || event == SRT_EVT_VIDEO_READY;
    std::lock_guard<std::mutex> lock(info_mutex);
    if (event == MJPEG_EVT_PLAYING) {
        video.codec = VIDEO_CODEC_JPEG;
        media_flags |= PROXY_MF_VIDEO;
    } else if (event == RTMP_EVT_VIDEO_READY || event == RTMP_EVT_AUDIO_READY) {
        if (CRtmpClient *c = rtmp) {
            stream_info(c, is_video, &video, &audio, &media_flags);
        }
    } else if (CSrtClient *c = srt) {
        stream_info(c, is_video, &video, &audio, &media_flags);
    }
}

int CMediaProxy::onClientEvent(int event)
{
    // Format is read before the event is queued, so by the time the notify thread dequeues it
    // sendParams sees the codec and getInfo sees PROXY_F_INFO.
    if (event == RTSP_EVT_PLAYING) {
        readRtspInfo();
        flags |= PROXY_F_INFO;
    } else if (event == MJPEG_EVT_PLAYING || event == RTMP_EVT_VIDEO_READY || event == RTMP_EVT_AUDIO_READY ||
               event == SRT_EVT_VIDEO_READY || event == SRT_EVT_AUDIO_READY) {
        readStreamInfo(event);
        flags |= PROXY_F_INFO;
    }
    // Runs on the client's thread under its callback lock, which the event
    // thread takes to replace the client: never wait here.
    std::lock_guard<std::mutex> lock(event_mutex);
    // A full queue drops the newest event; those already queued stay.
    if ((int)events.size() >= PROXY_EVENT_QUEUE) {
        log_print(VLOG_WARN, "%s, event queue full, evt %d dropped\r\n", "proxy_notify_cb", event);
        return 0;
    }
    events.push_back(event);
    event_cv.notify_all();
    return 0;
}

bool CMediaProxy::waitStopFor(int seconds)
{
    std::unique_lock<std::mutex> lock(event_mutex);
    // True on stop, false when the time runs out; the predicate absorbs spurious wakes.
    return event_cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return (flags & PROXY_F_STOPPING) != 0; });
}

void CMediaProxy::notifyHandler()
{
    while (!(flags & PROXY_F_STOPPING)) {
        int event;
        {
            std::unique_lock<std::mutex> lock(event_mutex);
            event_cv.wait(lock, [this] { return !events.empty() || (flags & PROXY_F_STOPPING); });
            if (flags & PROXY_F_STOPPING) {
                break;
            }
            event = events.front();
            events.pop_front();
        }
        log_print(VLOG_DEBUG, "%s, evt = %d\r\n", "CMediaProxy::notifyHandler", event);
        // A negative event ends the loop as a stop does.
        if (event < 0) {
            break;
        }
        if (client_event_reconnects(event)) {
            // Doubles only while below 10, so from 1 the waits run 2, 4, 8, 16 and then stay at 16
            // seconds.
            if (reconnect_delay < 10) {
                reconnect_delay = reconnect_delay * 2;
            }
            // A stop ends the back-off at once.
            if (waitStopFor(reconnect_delay)) {
                break;
            }
            {
                std::lock_guard<std::mutex> lock(event_mutex);
                // Events queued during the wait came from the connection being replaced; clearing
                // them makes a burst of failures cost one reconnect.
                events.clear();
            }
            // The stop check under conn_mutex keeps a reconnect from starting once the destructor
            // has begun.
            std::lock_guard<std::mutex> lock(conn_mutex);
            if (!(flags & PROXY_F_STOPPING)) {
                freeConn();
                startConn();
            }
        } else if (event == RTSP_EVT_PLAYING || event == RTMP_EVT_VIDEO_READY || event == SRT_EVT_VIDEO_READY) {
            // conn_mutex keeps the client from being replaced while its parameter sets are sent.
            std::lock_guard<std::mutex> lock(conn_mutex);
            int codec = 0;
            {
                std::lock_guard<std::mutex> info(info_mutex);
                codec = video.codec;
            }
            sendParams(codec);
        }
    }
}

int CMediaProxy::needVideoRecodec()
{
    // Never builds coders: 0 means undecided until a frame arrives on the client's thread.
    return decideVideo(false);
}

int CMediaProxy::needAudioRecodec()
{
    return decideAudio(false);
}

// The coders read the client's parameter sets and configuration, which only
// its own thread may do without the connection lock: other threads leave a
// decision that needs coders to the next frame.
int CMediaProxy::decideVideo(bool make)
{
    // 0 is undecided, 1 recode, -1 pass unchanged; once nonzero the answer is final.
    // makeVideoCoders runs with this lock held.
    std::lock_guard<std::mutex> lock(info_mutex);
    if (video_recodec != 0) {
        return video_recodec;
    }
    // Without an output block, or with its video bit 0x1 clear, video always passes unchanged.
    if (!(cfg.flags & PROXY_CFG_OUTPUT) || !(cfg.output.flags & 0x1)) {
        video_recodec = -1;
        return video_recodec;
    }
    // The size comes from onVideo; until then the decision stays open.
    if (video.width == 0 || video.height == 0) {
        return 0;
    }
    VIDEO_CFG &o = cfg.output.video;
    if (rtsp_output_video_same(&o, &video)) {
        video_recodec = -1;
        return video_recodec;
    }
    if (!make) {
        return 0;
    }
    video_recodec = makeVideoCoders();
    if (video_recodec != 1) {
        // The stream passes unchanged: the sessions see what it is.
        o = video;
    }
    return video_recodec;
}

// Decoder and encoder from the source's format to the output block's:
// 1 made, -1 failed (logged; the stream then passes unchanged).
int CMediaProxy::makeVideoCoders()
{
    const char *fn = "CMediaProxy::needVideoRecodec";
    const VIDEO_CFG &o = cfg.output.video;
    uint8_t extra[k_prefix_max];
    int extra_len = 0;
    CRtspClient *c = rtsp;
    // H.264 and H.265 decoders get the stored parameter sets as extra data; MPEG-4 gets its config
    // only from an RTSP client.
    if (video.codec == VIDEO_CODEC_H264 || video.codec == VIDEO_CODEC_H265) {
        extra_len = paramPrefix(video.codec, extra, sizeof(extra));
    } else if (video.codec == VIDEO_CODEC_MP4 && c != nullptr) {
        extra_len = c->get_mp4v_config(extra, sizeof(extra));
    }
    CVideoDecoder *dec = nullptr;
    CVideoEncoder *enc = nullptr;
    if (!make_video_recode_chain(fn, video, o, extra, extra_len, &dec, &enc)) {
        return -1;
    }
    // Decoder output feeds the encoder, and encoder output reaches the fanout through
    // deliverFrame.
    enc->addCallback(proxy_video_encoded_cb, this);
    dec->setCallback(proxy_video_decoded_cb, enc);
    video_decoder = dec;
    video_encoder = enc;
    return 1;
}

int CMediaProxy::decideAudio(bool make)
{
    std::lock_guard<std::mutex> lock(info_mutex);
    if (audio_recodec != 0) {
        return audio_recodec;
    }
    if (!(cfg.flags & PROXY_CFG_OUTPUT) || !(cfg.output.flags & 0x2)) {
        audio_recodec = -1;
        return audio_recodec;
    }
    AUDIO_CFG &o = cfg.output.audio;
    // Fields left at 0 take the source's values. Example: source AAC 44100 Hz stereo, output codec
    // G711A with rate and channels 0, becomes G711A 44100 Hz stereo; that differs from the source,
    // so coders are made.
    if (o.codec == 0) {
        o.codec = audio.codec;
    }
    if (o.samplerate == 0) {
        o.samplerate = audio.samplerate;
    }
    if (o.channels == 0) {
        o.channels = audio.channels;
    }
    bool same = o.codec == audio.codec && o.samplerate == audio.samplerate && o.channels == audio.channels;
    // With make set this never returns 0: a pass-through is settled anywhere, while a needed
    // recode waits for the client's thread.
    if (!same && !make) {
        return 0;
    }
    audio_recodec = same ? -1 : makeAudioCoders();
    if (audio_recodec != 1) {
        o = audio;
    }
    return audio_recodec;
}

int CMediaProxy::makeAudioCoders()
{
    const char *fn = "CMediaProxy::needAudioRecodec";
    const AUDIO_CFG &o = cfg.output.audio;
    CAudioDecoder *dec = nullptr;
    CAudioEncoder *enc = nullptr;
    // The encoder takes what the decoder puts out: its set-up reads the
    // decoder, which is handed back only once both are made.
    CAudioDecoder *source = nullptr;
    if (!make_recode_chain(
            fn, "audio",
            [&](CAudioDecoder *d) {
                source = d;
                // RTP and FLV carry bare AAC frames: the decoder needs the
                // stream's configuration.
                CRtspClient::Info i{};
                // Only AAC reads the client's configuration; other codecs open through init with
                // audio.extra.
                if (audio.codec == AUDIO_CODEC_AAC) {
                    clientAudio(&i);
                }
                int ok = i.aac_config_len > 0
                             ? d->initCodecId(audio_codec_to_avcodec(audio.codec), audio.samplerate, audio.channels,
                                              audio.extra, i.aac_config, i.aac_config_len)
                             : d->init(audio.codec, audio.samplerate, audio.channels, audio.extra);
                return ok != 0;
            },
            [&](CAudioEncoder *e) {
                audio_encoder_params params{};
                // Source rate and channels come from the opened decoder, not from the announced
                // format.
                params.SrcSamplerate = source->getSampleRate();
                params.SrcChannels = source->getChannels();
                params.SrcSamplefmt = AV_SAMPLE_FMT_S16;
                params.DstCodec = o.codec;
                params.DstSamplerate = o.samplerate;
                params.DstChannels = o.channels;
                params.DstBitrate = o.bitrate;
                params.DstSamplefmt = AV_SAMPLE_FMT_S16;
                return e->init(&params) != 0;
            },
            &dec, &enc)) {
        return -1;
    }
    enc->addCallback(proxy_audio_encoded_cb, this);
    dec->setCallback(proxy_audio_decoded_cb, enc);
    audio_decoder = dec;
    audio_encoder = enc;
    return 1;
}

void CMediaProxy::onVideo(uint8_t *data, int len, const MEDIA_TIME *time)
{
    {
        std::lock_guard<std::mutex> lock(info_mutex);
        // Each frame is parsed until the size is known; sizes outside 1 to 65535 are ignored and
        // the next frame tried.
        if (video.width == 0 || video.height == 0) {
            int w = 0;
            int h = 0;
            bool found = avc_parse_video_size(video.codec, data, len, &w, &h) == 0;
            // MPEG-4 senders often keep the VOL header in the SDP only.
            uint8_t config[k_prefix_max];
            CRtspClient *c = rtsp;
            int clen = 0;
            if (!found && video.codec == VIDEO_CODEC_MP4 && c != nullptr &&
                (clen = c->get_mp4v_config(config, sizeof(config))) > 0) {
                found = avc_parse_video_size(video.codec, config, clen, &w, &h) == 0;
            }
            if (found && w > 0 && h > 0 && w <= 65535 && h <= 65535) {
                video.width = w;
                video.height = h;
            }
        }
    }
    // Decision 0 drops the frame, which happens only while the video size is still unknown.
    int decision = decideVideo(true);
    if (decision == 1) {
        // Recoded frames lose their time: the decoder gets no time stamp and encoded frames go out
        // untimed.
        video_decoder->decode(data, len, AV_NOPTS_VALUE);
    } else if (decision == -1) {
        deliverFrame(data, len, 0, 0, time);
    }
}

void CMediaProxy::onAudio(uint8_t *data, int len, const MEDIA_TIME *time)
{
    // With make set the first audio frame settles the decision to 1 or -1, so no audio frame is
    // dropped here.
    int decision = decideAudio(true);
    if (decision == 1) {
        audio_decoder->decode(data, len, AV_NOPTS_VALUE);
    } else if (decision == -1) {
        deliverFrame(data, len, 1, 0, time);
    }
}

MEDIA_TIME CMediaProxy::srtTime(uint32_t pts)
{
    std::lock_guard<std::mutex> lock(srt_clock_mutex);
    // The map starts afresh with each SRT connection.
    return media_time_live(media_clock_map(&srt_clock, pts, media_wall_us()), 90000);
}

bool CMediaProxy::rtspTime(int track, uint32_t ts, MEDIA_TIME *out)
{
    // Video runs at 90 kHz; audio uses its sample rate and is timed only for AAC and G.711.
    int rate = 90000;
    uint32_t step = 0;
    if (track == 1) {
        std::lock_guard<std::mutex> lock(info_mutex);
        int codec = audio.codec;
        rate = audio.samplerate;
        // Formats whose RTP clock runs at the sample rate; AAC units (1024
        // samples) may share a packet and its time stamp.
        if (rate <= 0 || (codec != AUDIO_CODEC_AAC && codec != AUDIO_CODEC_G711A && codec != AUDIO_CODEC_G711U)) {
            return false;
        }
        step = codec == AUDIO_CODEC_AAC ? 1024 : 0;
    }
    int64_t now_us = media_wall_us();
    std::lock_guard<std::mutex> lock(rtsp_clock_mutex);
    // The frames of one access unit share a time stamp and come together;
    // one that still has it a second later was never timed (GStreamer's
    // MPEG-4 encoder gives every frame one time): mapped, its frames would
    // all stand at one instant.
    RtspStill &still = rtsp_still[track];
    // Example: video frames all stamped 5000 for 1.2 s mark the track untimed after the first
    // second. The mark stays until startRtsp resets it, even when the stamps later change.
    if (!still.seen || ts != still.ts) {
        still.seen = 1;
        still.ts = ts;
        still.since_us = now_us;
    } else if (now_us - still.since_us > RTSP_STILL_US) {
        still.untimed = 1;
    }
    if (still.untimed) {
        return false;
    }
    // The rate is set again on every frame, so the audio track takes its sample rate once it is
    // known.
    media_sync_set_rate(&rtsp_clocks, track, rate);
    *out = media_time_live(media_sync_map_unit(&rtsp_clocks, track, ts, step, now_us), rate);
    return true;
}

void CMediaProxy::rtspReport(int track, const uint8_t *packet, int len)
{
    int64_t ntp_us = 0;
    uint32_t rtp = 0, ssrc = 0;
    // Only tracks 0 and 1 have clocks; other tracks, and packets that are not sender reports, are
    // ignored.
    if ((track == 0 || track == 1) && media_rtcp_sender_report(packet, len, &ssrc, &ntp_us, &rtp)) {
        std::lock_guard<std::mutex> lock(rtsp_clock_mutex);
        media_sync_report(&rtsp_clocks, track, ntp_us, rtp);
    }
}

int CMediaProxy::clientParams(int codec, uint8_t *sps, int *sps_len, uint8_t *pps, int *pps_len, uint8_t *vps,
                              int *vps_len)
{
    // The first live client, in order RTSP, RTMP, SRT, answers; with none the result is 0.
    if (CRtspClient *c = rtsp) {
        return params_of(c, codec, sps, sps_len, pps, pps_len, vps, vps_len);
    }
    if (CRtmpClient *c = rtmp) {
        return params_of(c, codec, sps, sps_len, pps, pps_len, vps, vps_len);
    }
    if (CSrtClient *c = srt) {
        return params_of(c, codec, sps, sps_len, pps, pps_len, vps, vps_len);
    }
    return 0;
}

void CMediaProxy::sendParams(int codec)
{
    if (CRtspClient *c = rtsp) {
        send_params_of(c, codec);
    } else if (CRtmpClient *r = rtmp) {
        send_params_of(r, codec);
    } else if (CSrtClient *t = srt) {
        send_params_of(t, codec);
    }
}

int CMediaProxy::paramPrefix(int codec, uint8_t *out, int size)
{
    uint8_t sets[3][k_prefix_max];
    // Each length goes in as its buffer's size and comes back as the set's length.
    int lens[3] = {k_prefix_max, k_prefix_max, k_prefix_max};
    int n = 0;
    int order[3];
    if (codec == VIDEO_CODEC_H264) {
        if (!clientParams(codec, sets[0], &lens[0], sets[1], &lens[1], nullptr, nullptr)) {
            return 0;
        }
        order[0] = 0;
        order[1] = 1;
        n = 2;
    } else {
        // The accessors fill SPS, PPS, VPS; they go out VPS, SPS, PPS.
        if (!clientParams(codec, sets[1], &lens[1], sets[2], &lens[2], sets[0], &lens[0])) {
            return 0;
        }
        order[0] = 0;
        order[1] = 1;
        order[2] = 2;
        n = 3;
    }
    // Sets are written back to back; one that is empty or would pass size is skipped, not cut.
    // Example: H.264 with a 20-byte SPS and 8-byte PPS into 1024 bytes gives 28.
    int total = 0;
    for (int i = 0; i < n; i++) {
        int k = order[i];
        if (lens[k] > 0 && total + lens[k] <= size) {
            memcpy(out + total, sets[k], (size_t)lens[k]);
            total += lens[k];
        }
    }
    return total;
}

void CMediaProxy::deliverFrame(uint8_t *data, int len, int type, int nb_samples, const MEDIA_TIME *time)
{
    uint8_t prefix[k_prefix_max];
    int plen = 0;
    // An encoder puts the parameter sets in front of its key frames itself.
    if (type == 0 && video_encoder == nullptr) {
        int codec;
        {
            std::lock_guard<std::mutex> lock(info_mutex);
            codec = video.codec;
        }
        bool key = (codec == VIDEO_CODEC_H264 && h264_is_key_nal(h264_nal_type(data, len))) ||
                   (codec == VIDEO_CODEC_H265 && h265_is_key_nal(h265_nal_type(data, len)));
        if (key) {
            plen = paramPrefix(codec, prefix, sizeof(prefix));
        }
    }
    fanout.deliver(data, len, type, nb_samples, prefix, plen, time);
}

void CMediaProxy::getVideoAuxSDPLine(char *buf, int size, int pt)
{
    {
        std::lock_guard<std::mutex> lock(info_mutex);
        // While video is recoded the encoder writes the line; otherwise it comes from the source's
        // stored sets.
        if (video_recodec == 1) {
            video_encoder->getAuxSDPLine(buf, size, pt);
            return;
        }
    }
    int codec;
    {
        std::lock_guard<std::mutex> lock(info_mutex);
        codec = video.codec;
    }
    std::lock_guard<std::mutex> lock(conn_mutex);
    uint8_t s[k_prefix_max];
    uint8_t p[k_prefix_max];
    uint8_t v[k_prefix_max];
    int sl = sizeof(s);
    int pl = sizeof(p);
    int vl = sizeof(v);
    if (codec == VIDEO_CODEC_H264) {
        // Sets shorter than 4 bytes, or none at all, leave buf as it was.
        if (clientParams(codec, s, &sl, p, &pl, nullptr, nullptr) && sl >= 4 && pl >= 4) {
            const uint8_t *sp = s;
            const uint8_t *pp = p;
            strip_start_code(sp, sl);
            strip_start_code(pp, pl);
            build_h264_fmtp(buf, size, pt, sp, sl, pp, pl);
        }
    } else if (codec == VIDEO_CODEC_MP4) {
        getMP4AuxSDPLine(buf, size, pt);
    } else if (codec == VIDEO_CODEC_H265) {
        if (clientParams(codec, s, &sl, p, &pl, v, &vl) && sl >= 4 && pl >= 4 && vl >= 4) {
            const uint8_t *sp = s;
            const uint8_t *pp = p;
            const uint8_t *vp = v;
            strip_start_code(sp, sl);
            strip_start_code(pp, pl);
            strip_start_code(vp, vl);
            build_h265_fmtp(buf, size, pt, sp, sl, pp, pl, vp, vl);
        }
    }
}

void CMediaProxy::getMP4AuxSDPLine(char *buf, int size, int pt)
{
    // Only an RTSP client gives an MPEG-4 fmtp; with any other client buf is left as it was.
    CRtspClient *c = rtsp;
    if (c == nullptr) {
        return;
    }
    char fmtp[1024];
    if (c->get_mp4v_fmtp(fmtp, sizeof(fmtp)) && fmtp[0] != '\0') {
        snprintf(buf, (size_t)size, "a=fmtp:%d %s", pt, fmtp);
    } else {
        log_print(VLOG_ERROR, "%s, get_mp4_sdp_desc failed\r\n", "CMediaProxy::getMP4AuxSDPLine");
    }
}

void CMediaProxy::clientAudio(CRtspClient::Info *i)
{
    // 8000 Hz mono stays when no client is connected. SRT gives no AAC config, so aac_config_len
    // keeps the caller's value, 0 with a zeroed Info.
    i->sample_rate = 8000;
    i->channels = 1;
    if (CRtspClient *c = rtsp) {
        c->get_info(i);
    } else if (CRtmpClient *r = rtmp) {
        i->sample_rate = r->get_samplerate();
        i->channels = r->get_channels();
        i->aac_config_len = r->get_aac_config(i->aac_config, sizeof(i->aac_config));
    } else if (CSrtClient *t = srt) {
        i->sample_rate = t->get_samplerate();
        i->channels = t->get_channels();
    }
}

void CMediaProxy::getAudioAuxSDPLine(char *buf, int size, int pt)
{
    {
        std::lock_guard<std::mutex> lock(info_mutex);
        if (audio_recodec == 1) {
            audio_encoder->getAuxSDPLine(buf, size, pt);
            return;
        }
    }
    int codec;
    {
        std::lock_guard<std::mutex> lock(info_mutex);
        codec = audio.codec;
    }
    // In pass-through only AAC gets a line; other codecs leave buf untouched.
    if (codec != AUDIO_CODEC_AAC) {
        return;
    }
    std::lock_guard<std::mutex> lock(conn_mutex);
    CRtspClient::Info i{};
    clientAudio(&i);
    uint8_t made[2];
    const uint8_t *config = i.aac_config;
    int config_len = i.aac_config_len;
    // Without a stored config one is built into 2 bytes from the rate and channels, which are 8000
    // Hz mono when no client is left.
    if (config_len == 0) {
        config_len = make_aac_config(i.sample_rate, i.channels, made, sizeof(made));
        config = made;
    }
    build_aac_fmtp(buf, size, pt, config, config_len);
}
