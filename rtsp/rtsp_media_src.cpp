#include "rtsp_media_src.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "audio_capture.h"
#include "file_demux.h"
#include "jqueue.h"
#include "media_codec.h"
#include "media_proxy.h"
#include "media_pusher.h"
#include "proxy_list.h"
#include "pusher_list.h"
#include "rtsp_cfg.h"
#include "rtsp_media_gate.h"
#include "rtsp_media_queue.h"
#include "rtsp_media_url.h"
#include "rtsp_play.h"
#include "rtsp_rsua.h"
#include "rtsp_rtcp.h"
#include "rtsp_rtp.h"
#include "screen_capture.h"
#include "video_capture.h"
#include "window_capture.h"
#include "sys_log.h"
#include "sys_os.h"
#include "sys_text.h"

namespace {

const int k_rate_ladder[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};

uint32_t media_flags(RUA *rua)
{
    return __atomic_load_n(&rua->media_flags, __ATOMIC_SEQ_CST);
}

void clear_media_flags(RUA *rua, uint32_t bits)
{
    __atomic_fetch_and(&rua->media_flags, ~bits, __ATOMIC_SEQ_CST);
}

bool is_sending(RUA *rua)
{
    return (rua_flags(rua) & RUA_F_SENDING) != 0;
}

void sleep_while_sending(RUA *rua)
{
    while (is_sending(rua)) {
        sys_os_sleep_ms(200);
    }
}

// Output parameters of a device session: the first matching output, then
// the query keys, then the defaults (a size of 0 is the source's own).
void device_video_params(RUA *rua)
{
    VIDEO_CFG v;
    if (rtsp_get_output_video(rua->path, &v)) {
        rua->video = v;
    }
    rtsp_media_parse_video(rua);
    rtsp_media_video_params(rua, 0, 0, 0, 0);
}

// initCapture with the session's format; on failure the instance is given
// back. After success a size of 0 becomes the source's.
template <class Capture, class Key>
int device_open(RUA *rua, Capture *cap, Key key, const char *fn, const char *what)
{
    if (!cap->initCapture(rua->video.codec, rua->video.width, rua->video.height, rua->video.fps,
                          rua->video.bitrate)) {
        log_print(VLOG_ERROR, "%s, init %s capture failed\r\n", fn, what);
        cap->freeInstance(key);
        rua->media_status = 500;  // the device exists: the failure is the server's
        return 0;
    }
    if (rua->video.width == 0 || rua->video.height == 0) {
        rua->video.width = cap->getWidth();
        rua->video.height = cap->getHeight();
    }
    return 1;
}

int device_audio_init(RUA *rua)
{
    const char *fn = "rtsp_media_device_audio_init";
    int count = CWAudioCapture::getDeviceNums();
    if (rua->audio_dev >= count) {
        log_print(VLOG_ERROR, "%s, index=%d, device nums=%d\r\n", fn, rua->audio_dev, count);
        return 0;
    }
    AUDIO_CFG a;
    if (rtsp_get_output_audio(rua->path, &a)) {
        rua->audio = a;
    }
    rtsp_media_parse_audio(rua);
    rtsp_media_audio_params(rua, AUDIO_CODEC_G711U, 8000, 1);
    CAudioCapture *cap = CWAudioCapture::getInstance(rua->audio_dev);
    if (cap == nullptr) {
        log_print(VLOG_ERROR, "%s, get audio capture object failed\r\n", fn);
        return 0;
    }
    const AUDIO_CFG &o = rua->audio;
    if (!cap->initCapture(o.codec, o.samplerate, o.channels, o.bitrate)) {
        log_print(VLOG_ERROR, "%s, init audio capture failed\r\n", fn);
        cap->freeInstance(rua->audio_dev);
        return 0;
    }
    rua->audio_capture = cap;
    return 1;
}

bool device_index_ok(RUA *rua, int count, const char *fn)
{
    if (rua->video_dev >= count) {
        log_print(VLOG_ERROR, "%s, index=%d, device nums=%d\r\n", fn, rua->video_dev, count);
        return false;
    }
    return true;
}

// A display that is there but stopped answering: the source is missing for
// now, which the monitor or window query has logged.
int display_stalled(RUA *rua)
{
    if (!x11_shared_stalled()) {
        return 0;
    }
    rua->media_status = 503;
    return 1;
}

int device_screen_init(RUA *rua)
{
    const char *fn = "rtsp_media_device_screen_init";
    int count = CWScreenCapture::getDeviceNums();
    if (count <= 0 && display_stalled(rua)) {
        return 0;
    }
    if (!device_index_ok(rua, count, fn)) {
        return 0;
    }
    device_video_params(rua);
    CScreenCapture *cap = CWScreenCapture::getInstance(rua->video_dev);
    if (cap == nullptr) {
        log_print(VLOG_ERROR, "%s, get screen capture object failed\r\n", fn);
        rua->media_status = 500;
        return 0;
    }
    if (!device_open(rua, cap, int(rua->video_dev), fn, "screen")) {
        display_stalled(rua);
        return 0;
    }
    rua->screen_capture = cap;
    return 1;
}

int device_window_init(RUA *rua)
{
    const char *fn = "rtsp_media_device_window_init";
    device_video_params(rua);
    CWindowCapture *cap = CWWindowCapture::getInstance(rua->window_title);
    if (cap == nullptr) {
        log_print(VLOG_ERROR, "%s, get window capture object failed\r\n", fn);
        return 0;
    }
    if (!device_open(rua, cap, static_cast<const char *>(rua->window_title), fn, "window")) {
        display_stalled(rua);
        return 0;
    }
    rua->window_capture = cap;
    return 1;
}

int device_camera_init(RUA *rua)
{
    const char *fn = "rtsp_media_device_video_init";
    if (!device_index_ok(rua, CWVideoCapture::getDeviceNums(), fn)) {
        return 0;
    }
    device_video_params(rua);
    CVideoCapture *cap = CWVideoCapture::getInstance(rua->video_dev);
    if (cap == nullptr) {
        log_print(VLOG_ERROR, "%s, get video capture object failed\r\n", fn);
        return 0;
    }
    if (!device_open(rua, cap, int(rua->video_dev), fn, "video")) {
        return 0;
    }
    rua->video_capture = cap;
    return 1;
}

// Until the session stops sending or the source goes for good; then the
// source's failure (its hasFailed), 0 when the session stopped.
template <class Capture>
int capture_loop(RUA *rua, Capture *cap)
{
    rtsp_media_video_queue_init(rua, RTSP_QUEUE_UNITS, JQUEUE_F_GET_WAIT);
    const VIDEO_CFG &v = rua->video;
    rtsp_media_gate_arm(rua);
    cap->addCallback(v.codec, v.width, v.height, rtsp_media_video_cb, rua);
    // Asked once the callback is in, so the key frame cannot pass it by.
    rtsp_media_key_frame(rua);
    cap->startCapture();
    int lost = 0;
    while (is_sending(rua) && (lost = cap->hasFailed()) == 0) {
        sys_os_sleep_ms(200);
    }
    // The callback goes before the queue: the source may be delivering to it.
    cap->delCallback(v.codec, v.width, v.height, rtsp_media_video_cb, rua);
    rtsp_media_video_deinit(rua);
    return lost;
}

void *device_audio_entry(void *arg)
{
    rtsp_media_device_audio_send(static_cast<RUA *>(arg));
    return nullptr;
}

// The seek itself, on the thread that reads the file (or before it runs).
int file_seek_now(RUA *rua)
{
    double target = rua->range_type == 0 ? rua->npt_start : (double)rua->range_start;
    if (!rua->demux->seekStream(target)) {
        return 0;
    }
    // Not while a sender is sending a frame: its packets go out before the
    // PLAY answer, and every frame read before this is dropped after it.
    sys_os_mutex_enter(rua->frame_mutex);
    __atomic_store_n(&rua->media_pos, rua->demux->m_nCurPos, __ATOMIC_SEQ_CST);
    // Frames read from here on start the senders' time line again.
    __atomic_fetch_add(&rua->clock_epoch, 1u, __ATOMIC_SEQ_CST);
    // What waits to be sent, and what the player holds, belongs to the old
    // position.
    rtsp_media_drop_frames(rua, RUA_TRACK_VIDEO);
    rtsp_media_drop_frames(rua, RUA_TRACK_AUDIO);
    rtsp_media_gate_arm(rua);
    sys_os_mutex_leave(rua->frame_mutex);
    return 1;
}

void file_send(RUA *rua)
{
    CFileDemux *demux = rua->demux;
    if (demux == nullptr) {
        log_print(VLOG_ERROR, "%s, pDemux object is null\r\n", "rtsp_media_file_send");
        return;
    }
    demux->setCallback(rtsp_media_file_cb, rua);
    // A new play starts a new time line; the senders are not running yet.
    rua->media_clock = RTSP_MEDIA_CLOCK{};
    rtsp_media_queue_init(rua, RTSP_FILE_QUEUE_UNITS, JQUEUE_F_GET_WAIT);
    // At the end of the file the reader stays for a seek until the session
    // stops: a PLAY that seeks is answered here.
    bool at_end = false;
    while (is_sending(rua)) {
        // Taken paused too: the PLAY that asked waits for its answer. Its
        // answer leaves before anything is read from the new place.
        if (media_flags(rua) & RUA_MF_SEEK) {
            if (file_seek_now(rua)) {
                at_end = false;
            }
            clear_media_flags(rua, RUA_MF_SEEK);
            rtsp_play_send_owed_answer(rua);
        }
        if (at_end || (rua_flags(rua) & RUA_F_PAUSED)) {
            sys_os_sleep_ms(10);
            continue;
        }
        if (!rua->track[RUA_TRACK_VIDEO].setup && !rua->track[RUA_TRACK_AUDIO].setup) {
            sys_os_sleep_ms(200);
            continue;
        }
        at_end = !demux->readFrame();
    }
    demux->setCallback(nullptr, nullptr);
    rtsp_media_video_deinit(rua);
    rtsp_media_audio_deinit(rua);
    rtsp_media_metadata_deinit(rua);
}

void proxy_send(RUA *rua)
{
    CMediaProxy *proxy = rua->proxy;
    if (proxy == nullptr) {
        log_print(VLOG_ERROR, "%s, proxy object is null\r\n", "rtsp_media_proxy_send");
        return;
    }
    rtsp_media_queue_init(rua, RTSP_QUEUE_UNITS, JQUEUE_F_GET_WAIT);
    rtsp_media_gate_arm(rua);
    proxy->addCallback(rtsp_media_frame_cb, rua);
    rtsp_media_key_frame(rua);
    sleep_while_sending(rua);
    // The callback goes before the queues: the proxy may be delivering.
    proxy->delCallback(rtsp_media_frame_cb, rua);
    rtsp_media_video_deinit(rua);
    rtsp_media_audio_deinit(rua);
    rtsp_media_metadata_deinit(rua);
}

// Ready: stream information received and, for each medium the stream has,
// the re-encode decision made.
bool proxy_ready(CMediaProxy *proxy, CMediaProxy::Info *info)
{
    proxy->getInfo(info);
    if (!(info->flags & PROXY_F_INFO)) {
        return false;
    }
    if ((info->media_flags & PROXY_MF_VIDEO) && proxy->needVideoRecodec() == 0) {
        return false;
    }
    // JPEG packets carry the picture size: it must be known from a frame.
    if ((info->media_flags & PROXY_MF_VIDEO) && info->video.codec == VIDEO_CODEC_JPEG &&
        (info->video.width == 0 || info->video.height == 0)) {
        return false;
    }
    if ((info->media_flags & PROXY_MF_AUDIO) && proxy->needAudioRecodec() == 0) {
        return false;
    }
    proxy->getInfo(info);
    return true;
}

// The URL of a log line without its user information.
void url_without_user(const char *url, char *out, int size)
{
    const char *scheme_end = strstr(url, "://");
    const char *at = scheme_end != nullptr ? strchr(scheme_end + 3, '@') : nullptr;
    const char *slash = scheme_end != nullptr ? strchr(scheme_end + 3, '/') : nullptr;
    if (at != nullptr && (slash == nullptr || at < slash)) {
        snprintf(out, (size_t)size, "%.*s%s", (int)(scheme_end + 3 - url), url, at + 1);
    } else {
        snprintf(out, (size_t)size, "%s", url);
    }
}

void pusher_send(RUA *rua)
{
    CMediaPusher *pusher = rua->pusher;
    if (pusher == nullptr) {
        log_print(VLOG_ERROR, "%s, pusher object is null\r\n", "rtsp_media_pusher_send");
        return;
    }
    rtsp_media_queue_init(rua, RTSP_QUEUE_UNITS, JQUEUE_F_GET_WAIT);
    rtsp_media_gate_arm(rua);
    pusher->addCallback(rtsp_media_frame_cb, rua);
    rtsp_media_key_frame(rua);
    sleep_while_sending(rua);
    // The callback goes before the queues: the pusher may be delivering.
    pusher->delCallback(rtsp_media_frame_cb, rua);
    rtsp_media_video_deinit(rua);
    rtsp_media_audio_deinit(rua);
    rtsp_media_metadata_deinit(rua);
}

// A pusher that re-encodes video decides once it knows the picture size:
// viewers wait for that (up to 5 s) so that they describe the output.
bool pusher_decided(CMediaPusher *pusher, CMediaPusher::Info *info)
{
    pusher->getInfo(info);
    if ((info->in_flags & 0x1) && pusher->needVideoRecodec() == 0) {
        return false;
    }
    if (info->in_flags & 0x2) {
        pusher->needAudioRecodec();
    }
    pusher->getInfo(info);
    return true;
}

// One spelling of a file name stays inside the working folder.
bool file_name_level_ok(const char *text)
{
    if (text[0] == '\0' || text[0] == '/' || text[0] == '\\' || text[0] == '~') {
        return false;
    }
    // A scheme ("file:", "http:") or a drive letter would leave the folder.
    if (strchr(text, ':') != nullptr || strchr(text, '\\') != nullptr) {
        return false;
    }
    const char *p = text;
    while (*p != '\0') {
        size_t len = strcspn(p, "/");
        if (len == 2 && p[0] == '.' && p[1] == '.') {
            return false;
        }
        p += len;
        if (*p == '/') {
            p++;
        }
    }
    return true;
}

int clamp_int(int v, int lo, int hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace

void rtsp_media_clamp_video(RUA *rua)
{
    VIDEO_CFG &v = rua->video;
    if (v.codec < VIDEO_CODEC_NONE || v.codec > VIDEO_CODEC_H265) {
        v.codec = VIDEO_CODEC_NONE;
    }
    // A size of 0 means the capture's own size; others are kept in a range
    // encoders take, and even for 4:2:0 pictures.
    if (v.width <= 0 || v.height <= 0) {
        v.width = 0;
        v.height = 0;
    } else {
        v.width = clamp_int(v.width, RTSP_MIN_SIZE, RTSP_MAX_WIDTH) & ~1;
        v.height = clamp_int(v.height, RTSP_MIN_SIZE, RTSP_MAX_HEIGHT) & ~1;
    }
    if (!(v.fps > 0) || !std::isfinite(v.fps)) {
        v.fps = 0;
    } else if (v.fps > RTSP_MAX_FPS) {
        v.fps = RTSP_MAX_FPS;
    }
    v.bitrate = clamp_int(v.bitrate, 0, RTSP_MAX_VIDEO_KBPS);
}

void rtsp_media_clamp_audio(RUA *rua)
{
    AUDIO_CFG &a = rua->audio;
    if (a.codec < AUDIO_CODEC_NONE || a.codec > AUDIO_CODEC_OPUS) {
        a.codec = AUDIO_CODEC_NONE;
    }
    a.samplerate = clamp_int(a.samplerate, 0, 192000);
    a.channels = clamp_int(a.channels, 0, 8);
    a.bitrate = clamp_int(a.bitrate, 0, RTSP_MAX_AUDIO_KBPS);
}

void rtsp_media_video_params(RUA *rua, int codec, double fps, int width, int height)
{
    rtsp_media_clamp_video(rua);
    VIDEO_CFG &v = rua->video;
    if (v.codec == 0) {
        v.codec = codec != 0 ? codec : VIDEO_CODEC_H264;
    }
    if (v.fps == 0) {
        v.fps = fps > 0 ? fps : 25.0;
    }
    if (v.width == 0 || v.height == 0) {
        v.width = width;
        v.height = height;
    }
}

void rtsp_media_audio_params(RUA *rua, int codec, int samplerate, int channels)
{
    rtsp_media_clamp_audio(rua);
    AUDIO_CFG &a = rua->audio;
    if (a.codec == 0) {
        a.codec = codec != 0 ? codec : AUDIO_CODEC_G711U;
    }
    if (a.samplerate == 0) {
        a.samplerate = samplerate;
    }
    if (a.channels == 0) {
        a.channels = channels;
    }
    if (a.channels > 2) {
        a.channels = 2;
    }
    switch (a.codec) {
    case AUDIO_CODEC_G726:
        a.channels = 1;
        a.samplerate = 8000;
        if (a.bitrate == 0) {
            a.bitrate = 16;
        }
        break;
    case AUDIO_CODEC_G722:
        a.channels = 1;
        a.samplerate = 16000;
        break;
    case AUDIO_CODEC_OPUS:
        a.channels = 2;
        a.samplerate = 48000;
        break;
    default: {
        int rate = 48000;
        for (int r : k_rate_ladder) {
            if (r >= a.samplerate) {
                rate = r;
                break;
            }
        }
        a.samplerate = rate;
        break;
    }
    }
}

int rtsp_media_device_init(RUA *rua)
{
    rtsp_media_parse_transport(rua);
    uint32_t mf = media_flags(rua);
    int video_ok = 0;
    int audio_ok = 0;
    if (mf & RUA_MF_VIDEO) {
        if (mf & RUA_MF_MONITOR) {
            video_ok = device_screen_init(rua);
        } else if (mf & RUA_MF_WINDOW) {
            video_ok = device_window_init(rua);
        } else {
            video_ok = device_camera_init(rua);
        }
    }
    if (mf & RUA_MF_AUDIO) {
        audio_ok = device_audio_init(rua);
    }
    // A part that did not open is not offered to the client.
    if ((mf & RUA_MF_VIDEO) && !video_ok) {
        clear_media_flags(rua, RUA_MF_VIDEO | RUA_MF_MONITOR | RUA_MF_WINDOW);
    }
    if ((mf & RUA_MF_AUDIO) && !audio_ok) {
        clear_media_flags(rua, RUA_MF_AUDIO);
    }
    return (video_ok || audio_ok) ? 1 : 0;
}

int rtsp_media_file_init(RUA *rua, const char *path)
{
    const char *fn = "rtsp_media_file_init";
    if (!rtsp_media_file_name_ok(path)) {
        log_print(VLOG_ERROR, "%s, file name refused: %s\r\n", fn, path);
        return 0;
    }
    auto *demux = new (std::nothrow) CFileDemux(path, g_rtsp_cfg.loop_nums);
    if (demux == nullptr) {
        return 0;
    }
    __atomic_fetch_or(&rua->media_flags, RUA_MF_FILE, __ATOMIC_SEQ_CST);
    clear_media_flags(rua, RUA_MF_VIDEO | RUA_MF_AUDIO);
    uint32_t kinds = (demux->m_nVideoIndex >= 0 ? uint32_t(RUA_MF_VIDEO) : 0u) |
                     (demux->m_nAudioIndex >= 0 ? uint32_t(RUA_MF_AUDIO) : 0u);
    __atomic_fetch_or(&rua->media_flags, kinds, __ATOMIC_SEQ_CST);
    rua->media_duration = demux->m_nDuration;
    rua->media_origin_us = demux->startTimeUs();
    if (kinds & RUA_MF_VIDEO) {
        VIDEO_CFG v;
        if (rtsp_get_output_video(rua->path, &v)) {
            rua->video = v;
        }
        rtsp_media_parse_video(rua);
        rtsp_media_video_params(rua, avcodec_to_video_codec(demux->getVideoCodec()), demux->getFrameRate(),
                                demux->getWidth(), demux->getHeight());
        const VIDEO_CFG &o = rua->video;
        if (!demux->setVideoFormat(o.codec, o.width, o.height, o.fps, o.bitrate)) {
            clear_media_flags(rua, RUA_MF_VIDEO);
            log_print(VLOG_ERROR, "%s, setVideoFormat failed\r\n", fn);
        }
    }
    if (kinds & RUA_MF_AUDIO) {
        AUDIO_CFG a;
        if (rtsp_get_output_audio(rua->path, &a)) {
            rua->audio = a;
        }
        rtsp_media_parse_audio(rua);
        rtsp_media_audio_params(rua, avcodec_to_audio_codec(demux->getAudioCodec()), demux->getSampleRate(),
                                demux->getChannels());
        const AUDIO_CFG &o = rua->audio;
        if (!demux->setAudioFormat(o.codec, o.samplerate, o.channels, o.bitrate)) {
            clear_media_flags(rua, RUA_MF_AUDIO);
            log_print(VLOG_ERROR, "%s, setAudioFormat failed\r\n", fn);
        }
    }
    rtsp_media_parse_transport(rua);
    if (!(media_flags(rua) & (RUA_MF_VIDEO | RUA_MF_AUDIO))) {
        delete demux;
        clear_media_flags(rua, RUA_MF_FILE);
        return 0;
    }
    rua->demux = demux;
    return 1;
}

int rtsp_media_proxy_init(RUA *rua, const char *suffix)
{
    proxy_node *node = proxy_list_find(suffix);
    if (node == nullptr) {
        return 0;
    }
    CMediaProxy *proxy = media_get_proxy(node->cfg.suffix, &node->cfg);
    if (proxy == nullptr) {
        return 0;
    }
    CMediaProxy::Info info{};
    // Up to 5 s for the upstream, looked at often so a ready stream is not
    // kept waiting.
    bool ready = false;
    for (int i = 0; i < 50 && !(ready = proxy_ready(proxy, &info)); i++) {
        sys_os_sleep_ms(100);
    }
    if (!ready) {
        char url[512];  // a whole configured URL
        url_without_user(proxy->url_text(), url, sizeof(url));
        media_release_proxy(proxy, proxy->key());
        log_print(VLOG_WARN, "%s, proxy uninit, key = %s, url = %s\r\n", "rtsp_media_proxy_init", suffix, url);
        rua->media_status = 503;  // the stream is configured: its source is what is missing
        return 0;
    }
    // RTMP and SRT sources announce audio a moment after video: an on-demand
    // proxy that has just connected gets a little longer for the other one.
    for (int i = 0; i < 20 && (node->cfg.flags & PROXY_CFG_ONDEMAND) && proxy->pullsRtmpOrSrt() &&
                    (info.media_flags & (PROXY_MF_VIDEO | PROXY_MF_AUDIO)) != (PROXY_MF_VIDEO | PROXY_MF_AUDIO);
         i++) {
        sys_os_sleep_ms(100);
        proxy_ready(proxy, &info);
    }
    rua->proxy = proxy;
    uint32_t add = RUA_MF_PROXY;
    if (info.media_flags & PROXY_MF_VIDEO) {
        add |= RUA_MF_VIDEO;
        rua->video = info.video_recodec == 1 ? info.output.video : info.video;
        rtsp_media_video_params(rua, info.video.codec, 25.0, info.video.width, info.video.height);
    }
    if (info.media_flags & PROXY_MF_AUDIO) {
        add |= RUA_MF_AUDIO;
        rua->audio = info.audio_recodec == 1 ? info.output.audio : info.audio;
        rtsp_media_clamp_audio(rua);
    }
    __atomic_fetch_or(&rua->media_flags, add, __ATOMIC_SEQ_CST);
    return 1;
}

int rtsp_media_pusher_init(RUA *rua, const char *suffix)
{
    pusher_node *node = pusher_list_find(suffix);
    CMediaPusher *pusher = node != nullptr ? media_get_pusher(node->cfg.suffix, &node->cfg) : nullptr;
    CMediaPusher::Info info{};
    if (pusher != nullptr) {
        pusher->getInfo(&info);
    }
    if (pusher == nullptr || !info.ready) {
        if (pusher != nullptr) {
            media_release_pusher(pusher, pusher->key());
        }
        log_print(VLOG_WARN, "%s, pusher uninit, key = %s\r\n", "rtsp_media_pusher_init", suffix);
        return 0;
    }
    for (int i = 0; i < 50 && !pusher_decided(pusher, &info); i++) {
        sys_os_sleep_ms(100);
    }
    rua->pusher = pusher;
    uint32_t add = RUA_MF_PUSHER;
    if (info.in_flags & 0x1) {
        add |= RUA_MF_VIDEO;
        rua->video = info.video_recodec == 1 ? info.output.video : info.video;
        rtsp_media_video_params(rua, info.video.codec, 25.0, info.video.width, info.video.height);
    }
    if (info.in_flags & 0x2) {
        add |= RUA_MF_AUDIO;
        rua->audio = info.audio_recodec == 1 ? info.output.audio : info.audio;
        rtsp_media_clamp_audio(rua);
    }
    __atomic_fetch_or(&rua->media_flags, add, __ATOMIC_SEQ_CST);
    return 1;
}

int rtsp_media_file_name_ok(const char *name)
{
    if (name == nullptr || name[0] == '\0') {
        return 0;
    }
    size_t n = strlen(name);
    char levels[2][1024];
    if (n >= sizeof(levels[0])) {
        return 0;
    }
    // Every level of percent-decoding a later opener could apply is checked
    // ("%252e%252e" is ".." after two); a name that still changes after
    // several levels is refused outright.
    snprintf(levels[0], sizeof(levels[0]), "%s", name);
    for (int level = 0; level < 4; level++) {
        const char *text = levels[level & 1];
        if (!file_name_level_ok(text)) {
            return 0;
        }
        char *next = levels[(level + 1) & 1];
        url_decode(next, text, (int)strlen(text));
        if (strcmp(next, text) == 0) {
            return 1;
        }
    }
    return 0;
}

void rtsp_media_video_fmtp(RUA *rua, int pt, char *out, int size)
{
    const VIDEO_CFG &v = rua->video;
    if (rua->demux != nullptr) {
        rua->demux->getVideoAuxSDPLine(out, size, pt);
    } else if (rua->proxy != nullptr) {
        rua->proxy->getVideoAuxSDPLine(out, size, pt);
    } else if (rua->pusher != nullptr) {
        rua->pusher->getVideoAuxSDPLine(out, size, pt);
    } else if (rua->screen_capture != nullptr) {
        rua->screen_capture->getAuxSDPLine(v.codec, v.width, v.height, out, size, pt);
    } else if (rua->window_capture != nullptr) {
        rua->window_capture->getAuxSDPLine(v.codec, v.width, v.height, out, size, pt);
    } else if (rua->video_capture != nullptr) {
        rua->video_capture->getAuxSDPLine(v.codec, v.width, v.height, out, size, pt);
    }
}

void rtsp_media_audio_fmtp(RUA *rua, int pt, char *out, int size)
{
    if (rua->demux != nullptr) {
        rua->demux->getAudioAuxSDPLine(out, size, pt);
    } else if (rua->proxy != nullptr) {
        rua->proxy->getAudioAuxSDPLine(out, size, pt);
    } else if (rua->pusher != nullptr) {
        rua->pusher->getAudioAuxSDPLine(out, size, pt);
    } else if (rua->audio_capture != nullptr) {
        rua->audio_capture->getAuxSDPLine(rua->audio.codec, rua->audio.samplerate, rua->audio.channels, out, size,
                                          pt);
    }
}

int rtsp_media_device_audio_send(RUA *rua)
{
    const char *fn = "rtsp_media_device_audio_send";
    CAudioCapture *cap = rua->audio_capture;
    if (cap == nullptr) {
        log_print(VLOG_ERROR, "%s, capture object is null\r\n", fn);
        // The other tracks may still be playing.
        sleep_while_sending(rua);
        return 0;
    }
    rtsp_media_audio_queue_init(rua, RTSP_QUEUE_UNITS, JQUEUE_F_GET_WAIT);
    const AUDIO_CFG &a = rua->audio;
    cap->addCallback(a.codec, a.samplerate, a.channels, rtsp_media_device_audio_cb, rua);
    cap->startCapture();
    bool lost = false;
    while (is_sending(rua) && !(lost = cap->hasFailed() != 0)) {
        sys_os_sleep_ms(200);
    }
    cap->delCallback(a.codec, a.samplerate, a.channels, rtsp_media_device_audio_cb, rua);
    rtsp_media_audio_deinit(rua);
    if (!lost) {
        return 0;
    }
    // The audio sender has stopped: nothing else sends on the track.
    if (rua->track[RUA_TRACK_AUDIO].setup) {
        rtcp_send_bye(rua, RUA_TRACK_AUDIO);
    }
    if (media_flags(rua) & RUA_MF_VIDEO) {
        log_print(VLOG_WARN, "%s, audio device %d lost, the session goes on without audio\r\n", fn, rua->audio_dev);
    } else {
        log_print(VLOG_WARN, "%s, audio device %d lost, the session ends\r\n", fn, rua->audio_dev);
    }
    return 1;
}

// The source has gone for good: every track says so and the session closes,
// instead of staying open with nothing to send.
void end_with_source(RUA *rua)
{
    for (int t : {RUA_TRACK_VIDEO, RUA_TRACK_METADATA}) {
        if (rua->track[t].setup) {
            rtcp_send_bye(rua, t);
        }
    }
    rtsp_stop_rua(rua);
}

void rtsp_media_device_send(RUA *rua)
{
    uint32_t mf = media_flags(rua);
    bool ended = false;
    if (mf & RUA_MF_METADATA) {
        rtsp_media_metadata_queue_init(rua, RTSP_QUEUE_UNITS, JQUEUE_F_GET_WAIT);
    }
    if (mf & RUA_MF_VIDEO) {
        if (mf & RUA_MF_AUDIO) {
            rua->dev_audio_thread = sys_os_create_thread(device_audio_entry, rua);
        }
        const char *fn = (mf & RUA_MF_MONITOR)  ? "rtsp_media_device_screen_send"
                         : (mf & RUA_MF_WINDOW) ? "rtsp_media_device_window_send"
                                                : "rtsp_media_device_video_send";
        int lost = 0;
        if (rua->screen_capture != nullptr) {
            lost = capture_loop(rua, rua->screen_capture);
        } else if (rua->window_capture != nullptr) {
            lost = capture_loop(rua, rua->window_capture);
        } else if (rua->video_capture != nullptr) {
            lost = capture_loop(rua, rua->video_capture);
        } else {
            log_print(VLOG_ERROR, "%s, capture object is null\r\n", fn);
            // The metadata track may still be playing.
            sleep_while_sending(rua);
        }
        if (lost != 0) {
            // The video sender has stopped: nothing else sends on the track,
            // and the goodbye must leave while the session still sends.
            if (rua->track[RUA_TRACK_VIDEO].setup) {
                rtcp_send_bye(rua, RUA_TRACK_VIDEO);
            }
            const char *display = getenv("DISPLAY");
            log_print(VLOG_WARN, "%s, X display %s went away (xcb error %d, %s), the session ends\r\n", fn,
                      display != nullptr ? display : "(unset)", lost, x11_display_error_text(lost));
            // The senders of the other tracks stop too, and the session
            // closes.
            rua_clear_flags(rua, RUA_F_SENDING);
            ended = true;
        }
        sys_os_thread_join(&rua->dev_audio_thread);
    } else if (mf & RUA_MF_AUDIO) {
        if (rtsp_media_device_audio_send(rua)) {
            // The senders of the other tracks stop too, so the session can
            // say goodbye on them.
            rua_clear_flags(rua, RUA_F_SENDING);
            ended = true;
        }
    } else {
        sleep_while_sending(rua);
    }
    if (mf & RUA_MF_METADATA) {
        rtsp_media_metadata_deinit(rua);
    }
    if (ended) {
        end_with_source(rua);
    }
}

int rtsp_media_file_seek(RUA *rua)
{
    if (rua->demux == nullptr || rua->media_thread != nullptr) {
        return 0;
    }
    return file_seek_now(rua);  // nothing reads the file yet
}

int rtsp_media_file_seek_answer(RUA *rua, RTSPMSG *answer, int resume)
{
    if (rua->demux == nullptr || rua->media_thread == nullptr) {
        return 0;
    }
    rua->play_answer = answer;
    rua->play_resume = resume;
    __atomic_store_n(&rua->answer_owed, (uint32_t)RTSP_ANSWER_OWED, __ATOMIC_SEQ_CST);
    __atomic_fetch_or(&rua->media_flags, RUA_MF_SEEK, __ATOMIC_SEQ_CST);
    return 1;
}

void *rtsp_media_send_thread(void *arg)
{
    auto *rua = static_cast<RUA *>(arg);
    uint32_t mf = media_flags(rua);
    if (mf & RUA_MF_REPLAY) {
        rua->replay_tick = sys_os_get_ms();
        file_send(rua);
    } else if (mf & RUA_MF_FILE) {
        file_send(rua);
    } else if (mf & RUA_MF_PROXY) {
        proxy_send(rua);
    } else if (mf & RUA_MF_PUSHER) {
        pusher_send(rua);
    } else if (mf & RUA_MF_DEVICE) {
        rtsp_media_device_send(rua);
    }
    log_print(VLOG_DEBUG, "%s, exit\r\n", "rtsp_media_send_thread");
    return nullptr;
}

int rtsp_media_onvif_event_text(char *buf, int size, int64_t utc_seconds)
{
    time_t t = (time_t)utc_seconds;
    tm g{};
    if (gmtime_r(&t, &g) == nullptr) {
        return 0;
    }
    int n = snprintf(buf, (size_t)size,
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                     "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
                     "<tt:Event>"
                     "<wsnt:NotificationMessage xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\">"
                     "<wsnt:Topic Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet\">"
                     "tns1:Device/Trigger/DigitalInput</wsnt:Topic>"
                     "<wsnt:Message>"
                     "<tt:Message PropertyOperation=\"Changed\" UtcTime=\"%04d-%02d-%02dT%02d:%02d:%02d\">"
                     "<tt:Source><tt:SimpleItem Name=\"InputToken\" Value=\"DIGIT_INPUT_000\" /></tt:Source>"
                     "<tt:Data><tt:SimpleItem Name=\"LogicalState\" Value=\"true\" /></tt:Data>"
                     "</tt:Message>"
                     "</wsnt:Message>"
                     "</wsnt:NotificationMessage>"
                     "</tt:Event>"
                     "</tt:MetadataStream>",
                     g.tm_year + 1900, g.tm_mon + 1, g.tm_mday, g.tm_hour, g.tm_min, g.tm_sec);
    return (n > 0 && n < size) ? n : 0;
}

int rtsp_media_onvif_event(MEDIA_FRAME *frame)
{
    auto *block = static_cast<uint8_t *>(malloc(RTP_FRAME_HEADROOM + 1024));
    if (block == nullptr) {
        return 0;
    }
    char *text = reinterpret_cast<char *>(block + RTP_FRAME_HEADROOM);
    int n = rtsp_media_onvif_event_text(text, 1024, (int64_t)time(nullptr));
    if (n == 0) {
        free(block);
        return 0;
    }
    frame->block = block;
    frame->data = block + RTP_FRAME_HEADROOM;
    frame->len = n;
    frame->samples = 0;
    frame->pace = 1;
    return 1;
}

void rtsp_media_release(RUA *rua)
{
    if (rua->proxy != nullptr) {
        media_release_proxy(rua->proxy, rua->proxy->key());
        rua->proxy = nullptr;
    }
    if (rua->pusher != nullptr) {
        media_release_pusher(rua->pusher, rua->pusher->key());
        rua->pusher = nullptr;
    }
    delete rua->demux;
    rua->demux = nullptr;
    if (rua->audio_capture != nullptr) {
        rua->audio_capture->freeInstance(rua->audio_dev);
        rua->audio_capture = nullptr;
    }
    if (rua->screen_capture != nullptr) {
        rua->screen_capture->freeInstance(rua->video_dev);
        rua->screen_capture = nullptr;
    }
    if (rua->window_capture != nullptr) {
        rua->window_capture->freeInstance(rua->window_title);
        rua->window_capture = nullptr;
    }
    if (rua->video_capture != nullptr) {
        rua->video_capture->freeInstance(rua->video_dev);
        rua->video_capture = nullptr;
    }
}
