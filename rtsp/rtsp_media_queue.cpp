#include "rtsp_media_queue.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>

#include "jqueue.h"
#include "media_codec.h"
#include "rtsp_media_gate.h"
#include "rtsp_media_src.h"
#include "rtsp_rsua.h"
#include "rtsp_rtp.h"
#include "sys_bytes.h"
#include "sys_log.h"
#include "sys_net.h"
#include "sys_os.h"

namespace {

struct TrackQueue {
    uint32_t media_flag;  // the track's media flag
    uint32_t live_flag;   // RUA_MF_*QUEUE
    JQUEUE *RUA::*queue;
    SYS_THREAD RUA::*thread;
    sys_thread_func func;
    const char *name;
};

const TrackQueue k_queues[3] = {
    {RUA_MF_VIDEO, RUA_MF_VQUEUE, &RUA::video_queue, &RUA::video_thread, rtsp_media_video_thread,
     "rtsp_media_video_thread"},
    {RUA_MF_AUDIO, RUA_MF_AQUEUE, &RUA::audio_queue, &RUA::audio_thread, rtsp_media_audio_thread,
     "rtsp_media_audio_thread"},
    {RUA_MF_METADATA, RUA_MF_MQUEUE, &RUA::meta_queue, &RUA::meta_thread, rtsp_media_metadata_thread,
     "rtsp_media_metadata_thread"},
};

uint32_t media_flags(RUA *rua)
{
    return __atomic_load_n(&rua->media_flags, __ATOMIC_SEQ_CST);
}

void set_media_flags(RUA *rua, uint32_t bits)
{
    __atomic_fetch_or(&rua->media_flags, bits, __ATOMIC_SEQ_CST);
}

void clear_media_flags(RUA *rua, uint32_t bits)
{
    __atomic_fetch_and(&rua->media_flags, ~bits, __ATOMIC_SEQ_CST);
}

int queue_init(RUA *rua, int track, uint32_t units, int flags)
{
    const TrackQueue &q = k_queues[track];
    if (!(media_flags(rua) & q.media_flag) || !rua->track[track].setup || rua->*q.queue != nullptr) {
        return 0;
    }
    // Puts never wait inside the queue: the producer's wait is bounded by
    // rtsp_media_put_frame, so a stalled session cannot hold up a source.
    JQUEUE *queue = jqueue_create(units, sizeof(MEDIA_FRAME), flags & ~JQUEUE_F_PUT_WAIT);
    if (queue == nullptr) {
        return 0;
    }
    rua->*q.queue = queue;
    set_media_flags(rua, q.live_flag);
    rua->*q.thread = sys_os_create_thread(q.func, rua);
    if (rua->*q.thread == nullptr) {
        clear_media_flags(rua, q.live_flag);
        rua->*q.queue = nullptr;
        jqueue_destroy(queue);
        return 0;
    }
    return 1;
}

bool wait_room(JQUEUE *q, uint32_t ms);

void queue_deinit(RUA *rua, int track)
{
    const TrackQueue &q = k_queues[track];
    JQUEUE *queue = rua->*q.queue;
    if (queue == nullptr) {
        return;
    }
    // A file reader ahead of its sender leaves the queue full at the end of
    // the file; the sender leaves only through the stop frame while the
    // session is still sending, so the frame waits for the room it drains.
    MEDIA_FRAME stop{};
    while ((media_flags(rua) & q.live_flag) && !jqueue_put(queue, &stop)) {
        wait_room(queue, 100);
    }
    sys_os_thread_join(&(rua->*q.thread));
    if (track == RUA_TRACK_VIDEO) {
        rtp_jpeg_video_end(rua);
    }
    rtsp_media_clear_queue(queue);
    rua->*q.queue = nullptr;
    jqueue_destroy(queue);
}

bool queue_full(const JQUEUE *q)
{
    return (q->rear + 1) % q->unit_num == q->front;
}

// Waits up to ms for room in the queue; false when it stayed full.
bool wait_room(JQUEUE *q, uint32_t ms)
{
    uint32_t deadline = sys_os_get_ms() + ms;
    jqueue_lock(q);
    while (queue_full(q)) {
        int32_t left = (int32_t)(deadline - sys_os_get_ms());
        if (left <= 0) {
            break;
        }
        sys_os_cond_timedwait(q->not_full, q->lock, (uint32_t)left);
    }
    bool room = !queue_full(q);
    jqueue_unlock(q);
    return room;
}

// Queues a copy of the frame with the packetizer's headroom; 1 queued.
int queue_copy(JQUEUE *queue, const uint8_t *data, int len, int samples, int pace, const MEDIA_TIME *time,
               uint32_t epoch)
{
    auto *block = static_cast<uint8_t *>(malloc((size_t)len + RTP_FRAME_HEADROOM));
    if (block == nullptr) {
        return 0;
    }
    memcpy(block + RTP_FRAME_HEADROOM, data, (size_t)len);
    MEDIA_FRAME frame{block,   block + RTP_FRAME_HEADROOM,
                      len,     samples,
                      pace,    time != nullptr && time->den > 0 ? *time : MEDIA_TIME{0, 0, 0, 0},
                      epoch};
    if (!jqueue_put(queue, &frame)) {
        free(block);
        return 0;
    }
    return 1;
}

uint32_t wall_clock(int rate)
{
    return sys_get_clock_time(rate);
}

int run_packetizer(RUA *rua, int track, MEDIA_FRAME *f, uint32_t ts)
{
    if (track == RUA_TRACK_VIDEO) {
        switch (rua->video.codec) {
        case VIDEO_CODEC_H264:
            return rtp_h264_video_tx(rua, f->data, f->len, ts);
        case VIDEO_CODEC_MP4:
            return rtp_video_tx(rua, f->data, f->len, ts);
        case VIDEO_CODEC_JPEG:
            return rtp_jpeg_video_tx(rua, f->data, f->len, ts);
        case VIDEO_CODEC_H265:
            return rtp_h265_video_tx(rua, f->data, f->len, ts);
        default:
            return -1;
        }
    }
    if (track == RUA_TRACK_AUDIO) {
        return rua->audio.codec == AUDIO_CODEC_AAC ? rtp_aac_audio_tx(rua, f->data, f->len, ts)
                                                   : rtp_audio_tx(rua, f->data, f->len, ts);
    }
    return rtp_metadata_tx(rua, f->data, f->len, ts);
}

int64_t mono_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

void clock_lock(RTSP_MEDIA_CLOCK *c)
{
    while (__atomic_exchange_n(&c->lock, 1u, __ATOMIC_ACQUIRE) != 0) {
        sched_yield();
    }
}

void clock_unlock(RTSP_MEDIA_CLOCK *c)
{
    __atomic_store_n(&c->lock, 0u, __ATOMIC_RELEASE);
}

// Read before the latest seek: the player asked for another place.
bool read_before_seek(RUA *rua, const MEDIA_FRAME &f)
{
    return (int32_t)(f.epoch - __atomic_load_n(&rua->clock_epoch, __ATOMIC_SEQ_CST)) < 0;
}

// The session's time line as a paced frame sees it: the first frame (of
// either track) and the first frame read after each seek start it at the
// present moment; the time spent paused moves it later. False for a frame
// read before a seek whose frames are already playing: it is dropped.
bool clock_take(RUA *rua, const MEDIA_FRAME &f, RTSP_MEDIA_CLOCK *snap)
{
    RTSP_MEDIA_CLOCK *c = &rua->media_clock;
    if (read_before_seek(rua, f)) {
        return false;
    }
    clock_lock(c);
    int64_t now = mono_us();
    if (!c->set || (int32_t)(f.epoch - c->epoch) > 0) {
        c->set = 1;
        c->epoch = f.epoch;
        c->t0 = f.time;
        c->mono0_us = now;
        c->wall0_us = media_wall_us();
        c->paused_us = 0;
    } else if (f.epoch != c->epoch) {
        clock_unlock(c);
        return false;
    }
    if (c->paused_us != 0) {
        int64_t paused = now - c->paused_us;
        c->mono0_us += paused;
        c->wall0_us += paused;
        c->paused_us = 0;
    }
    *snap = *c;
    clock_unlock(c);
    return true;
}

// Longest wait for one paced frame; a longer one is a jump in the file.
constexpr int64_t RTSP_FILE_GAP_US = 10000000;

// Moves the time line earlier by us, unless another sender changed it since
// snap was taken.
void clock_skip(RUA *rua, const RTSP_MEDIA_CLOCK &snap, int64_t us)
{
    RTSP_MEDIA_CLOCK *c = &rua->media_clock;
    clock_lock(c);
    if (c->set && c->epoch == snap.epoch && c->mono0_us == snap.mono0_us) {
        c->mono0_us -= us;
        c->wall0_us -= us;
    }
    clock_unlock(c);
}

void clock_pause(RUA *rua)
{
    RTSP_MEDIA_CLOCK *c = &rua->media_clock;
    clock_lock(c);
    if (c->set && c->paused_us == 0) {
        c->paused_us = mono_us();
    }
    clock_unlock(c);
}

int play_scale(RUA *rua)
{
    return (rua_flags(rua) & RUA_F_SCALE) && rua->scale > 0 ? rua->scale : 100;
}

// Waits until the monotonic time due; false when the session stopped or
// paused first.
bool wait_until(RUA *rua, int64_t due)
{
    for (;;) {
        uint32_t fl = rua_flags(rua);
        if (!(fl & RUA_F_SENDING) || (fl & RUA_F_PAUSED)) {
            return false;
        }
        int64_t left = due - mono_us();
        if (left <= 0) {
            return true;
        }
        // Short steps keep a PAUSE or TEARDOWN from waiting for a long gap.
        int64_t step = left < 20000 ? left : 20000;
        timespec ts{(time_t)(step / 1000000), (long)(step % 1000000) * 1000};
        nanosleep(&ts, nullptr);
    }
}

// A paced frame with a time: waits for its moment on the session's time
// line (its decoding time) and stamps it with the moment it is presented.
// False when the frame is to be dropped or the session stopped.
bool pace_by_time(RUA *rua, int track, const MEDIA_FRAME &f, RTSP_STAMP *stamp)
{
    int rate = track == RUA_TRACK_AUDIO ? rua->audio.samplerate : 90000;
    for (;;) {
        RTSP_MEDIA_CLOCK c{};
        if (!clock_take(rua, f, &c)) {
            return false;
        }
        int scale = play_scale(rua);
        __int128 n = 0;
        __int128 d = 1;
        rtsp_media_clock_offset(&c, f.time.dts, f.time, scale, &n, &d);
        int64_t due = c.mono0_us + (int64_t)(n * 1000000 / d);
        int64_t ahead = due - mono_us();
        if (ahead > RTSP_FILE_GAP_US) {
            // A jump forward in the file's times (a broken or joined file)
            // would hold the session for its length: the time line moves on
            // to this frame instead.
            clock_skip(rua, c, ahead);
            continue;
        }
        if (wait_until(rua, due)) {
            rtsp_media_clock_offset(&c, f.time.pts, f.time, scale, &n, &d);
            *stamp = rtsp_media_stamp(c.wall0_us, n, d, rate);
            return true;
        }
        if (!(rua_flags(rua) & RUA_F_SENDING)) {
            return false;
        }
        clock_pause(rua);
        while ((rua_flags(rua) & RUA_F_PAUSED) && (rua_flags(rua) & RUA_F_SENDING)) {
            sys_os_sleep_ms(10);
        }
    }
}

// A file session plays where its last paced frame was: that frame's place
// in the file, in ms, a loop's later passes counted from the file's start.
void played_at(RUA *rua, const MEDIA_TIME &t)
{
    int64_t ms = media_time_rescale(t.pts, t.num, t.den, 1000) - rua->media_origin_us / 1000;
    if (rua->media_duration > 0) {
        ms %= rua->media_duration;
    }
    __atomic_store_n(&rua->media_pos, ms > 0 ? ms : 0, __ATOMIC_SEQ_CST);
}

// Metadata comes from the session's source only for pushers (and for
// proxies whose stream has a metadata track, once proxies exist); otherwise
// the sender makes the ONVIF event document itself.
bool metadata_from_source(RUA *rua)
{
    return (media_flags(rua) & RUA_MF_PUSHER) != 0;
}

void sender_loop(RUA *rua, int track)
{
    const TrackQueue &q = k_queues[track];
    JQUEUE *queue = rua->*q.queue;
    int64_t interval = rtsp_media_video_interval(rua->video.fps);
    if (track == RUA_TRACK_METADATA && rua->video.fps <= 0) {
        interval = 40000;
    }
    bool own_metadata = track == RUA_TRACK_METADATA && !metadata_from_source(rua);
    RTSP_PACE pace{0, 0};
    while (rua_flags(rua) & RUA_F_SENDING) {
        if (rua_flags(rua) & RUA_F_PAUSED) {
            pace.last_ms = 0;
            clock_pause(rua);
            sys_os_sleep_ms(10);
            continue;
        }
        MEDIA_FRAME f{};
        if (own_metadata) {
            if (!rtsp_media_onvif_event(&f)) {
                sys_os_sleep_ms(10);
                continue;
            }
        } else {
            if (!jqueue_get(queue, &f)) {
                log_print(VLOG_ERROR, "%s, jqueue_get failed\r\n", q.name);
                break;
            }
            if (f.data == nullptr || f.len == 0) {
                free(f.block);
                break;
            }
        }
        // Frames with a time are stamped with it: a paced frame with its
        // moment on the session's time line, after waiting for it; a live
        // frame with its source time, mapped by the source onto the wall
        // clock. Frames without one take the send time.
        bool timed = f.time.den > 0 && track != RUA_TRACK_METADATA;
        RTSP_STAMP stamp{0, 0};
        bool frame_locked = false;
        if (timed && f.pace && !pace_by_time(rua, track, f, &stamp)) {
            free(f.block);
            continue;
        }
        if (f.pace && track != RUA_TRACK_METADATA) {
            // A seek may have been made while this frame waited: it is sent
            // whole before the seek, or dropped after it.
            sys_os_mutex_enter(rua->frame_mutex);
            frame_locked = true;
            if (read_before_seek(rua, f)) {
                sys_os_mutex_leave(rua->frame_mutex);
                free(f.block);
                continue;
            }
        } else if (timed) {
            int rate = track == RUA_TRACK_AUDIO ? rua->audio.samplerate : 90000;
            stamp = rtsp_media_stamp(0, (__int128)f.time.pts * f.time.num, f.time.den, rate);
        }
        if (rua_flags(rua) & RUA_F_REPLAY) {
            rtsp_media_ntp_time(rua, track);
        }
        if (track == RUA_TRACK_AUDIO) {
            // Untimed audio goes on from the time the last PLAY answer named.
            uint64_t named = __atomic_exchange_n(&rua->audio_ts_next, 0, __ATOMIC_SEQ_CST);
            if (named != 0) {
                rua->audio_ts = (uint32_t)named;
            }
        }
        uint32_t ts;
        if (timed) {
            ts = stamp.ts;
            if (track == RUA_TRACK_AUDIO) {
                rua->audio_ts = ts;
            }
        } else if (track == RUA_TRACK_AUDIO) {
            if (f.samples > 0) {
                rua->audio_ts += (uint32_t)f.samples;
            } else {
                rua->audio_ts = wall_clock(rua->audio.samplerate);
            }
            ts = rua->audio_ts;
        } else {
            ts = wall_clock(90000);
        }
        rua->track[track].frame_ntp_us = stamp.ntp_us;
        int ret = run_packetizer(rua, track, &f, ts);
        if (frame_locked) {
            if (timed && f.pace && (track == RUA_TRACK_VIDEO || !(media_flags(rua) & RUA_MF_VIDEO))) {
                played_at(rua, f.time);
            }
            sys_os_mutex_leave(rua->frame_mutex);
        }
        int frame_pace = f.pace && !timed;
        int samples = f.samples;
        free(f.block);
        if (ret < 0) {
            rtsp_stop_rua(rua);
            break;
        }
        if (frame_pace) {
            int64_t delay = interval;
            if (track == RUA_TRACK_AUDIO) {
                delay = rua->audio.samplerate > 0 ? (int64_t)1000000 * samples / rua->audio.samplerate : 0;
            }
            if ((rua_flags(rua) & RUA_F_SCALE) && rua->scale > 0) {
                delay = delay * 100 / rua->scale;
            }
            uint32_t sleep_ms = rtsp_media_pace(&pace, delay, sys_os_get_ms());
            if (sleep_ms > 0) {
                sys_os_sleep_ms(sleep_ms);
            }
        }
    }
    clear_media_flags(rua, q.live_flag);
    rtsp_media_clear_queue(queue);
    log_print(VLOG_DEBUG, "%s, exit, p_rua = %p\r\n", q.name, (void *)rua);
}

}  // namespace

int64_t rtsp_media_video_interval(double fps)
{
    if (fps <= 0) {
        fps = 25.0;
    }
    return (int64_t)(1000000.0 / fps);
}

RTSP_STAMP rtsp_media_stamp(int64_t wall_us, __int128 n, __int128 d, int rate)
{
    // wall_us + n/d seconds, at rate and in NTP microseconds, each rounded
    // once from the exact sum. The whole units of wall_us × rate are taken
    // out first, so that the products stay far inside 128 bits.
    auto round_div = [](__int128 a, __int128 b) { return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b); };
    RTSP_STAMP s{};
    if (rate > 0) {
        __int128 w = (__int128)wall_us * rate;
        __int128 whole = w / 1000000;
        __int128 part = w % 1000000;
        __int128 units = whole + round_div(part * d + n * rate * 1000000, d * 1000000);
        s.ts = (uint32_t)(uint64_t)(int64_t)(units % ((__int128)1 << 32));
    }
    s.ntp_us = (uint64_t)(wall_us + (int64_t)round_div(n * 1000000, d)) + 2208988800ULL * 1000000ULL;
    return s;
}

void rtsp_media_clock_offset(const RTSP_MEDIA_CLOCK *c, int64_t v, const MEDIA_TIME &t, int scale, __int128 *n,
                             __int128 *d)
{
    // Over the least common multiple of the two time bases, which is the
    // one time base when both frames come from one stream.
    const MEDIA_TIME &o = c->t0;
    int64_t a = t.den;
    int64_t b = o.den;
    while (b != 0) {
        int64_t r = a % b;
        a = b;
        b = r;
    }
    __int128 lcm = (__int128)(t.den / a) * o.den;
    *n = ((__int128)v * t.num * (lcm / t.den) - (__int128)o.dts * o.num * (lcm / o.den)) * 100;
    *d = lcm * (scale > 0 ? scale : 100);
}

uint32_t rtsp_media_pace(RTSP_PACE *pace, int64_t delay_us, uint32_t now_ms)
{
    if (pace->last_ms != 0) {
        pace->carry -= (int64_t)(uint32_t)(now_ms - pace->last_ms) * 1000;
        delay_us += pace->carry;
        if (delay_us < 1000) {
            pace->last_ms = now_ms;
            pace->carry = 0;
            return 0;
        }
    }
    pace->last_ms = now_ms;
    pace->carry = delay_us;
    return delay_us > 0 ? (uint32_t)(delay_us / 1000) : 0;
}

int rtsp_media_audio_samples(RUA *rua, int len, int samples)
{
    if (samples > 0) {
        return samples;
    }
    if ((rua->audio.codec == AUDIO_CODEC_G711A || rua->audio.codec == AUDIO_CODEC_G711U) && rua->audio.channels > 0) {
        return len / rua->audio.channels;
    }
    return 0;
}

int rtsp_media_queue_init(RUA *rua, uint32_t units, int flags)
{
    int n = 0;
    for (int t = 0; t < 3; t++) {
        n += queue_init(rua, t, units, flags);
    }
    return n;
}

int rtsp_media_video_queue_init(RUA *rua, uint32_t units, int flags)
{
    return queue_init(rua, RUA_TRACK_VIDEO, units, flags);
}

int rtsp_media_audio_queue_init(RUA *rua, uint32_t units, int flags)
{
    return queue_init(rua, RUA_TRACK_AUDIO, units, flags);
}

int rtsp_media_metadata_queue_init(RUA *rua, uint32_t units, int flags)
{
    return queue_init(rua, RUA_TRACK_METADATA, units, flags);
}

void rtsp_media_video_deinit(RUA *rua)
{
    queue_deinit(rua, RUA_TRACK_VIDEO);
}

void rtsp_media_audio_deinit(RUA *rua)
{
    queue_deinit(rua, RUA_TRACK_AUDIO);
}

void rtsp_media_metadata_deinit(RUA *rua)
{
    queue_deinit(rua, RUA_TRACK_METADATA);
}

void rtsp_media_clear_queue(JQUEUE *queue)
{
    if (queue == nullptr) {
        return;
    }
    while (!jqueue_is_empty(queue)) {
        MEDIA_FRAME f{};
        if (!jqueue_get(queue, &f)) {
            log_print(VLOG_ERROR, "%s, jqueue_get failed\r\n", "rtsp_media_clear_queue");
            break;
        }
        free(f.block);
    }
}

void rtsp_media_drop_frames(RUA *rua, int track)
{
    JQUEUE *queue = rua->*k_queues[track].queue;
    MEDIA_FRAME f{};
    while (queue != nullptr && jqueue_try_get(queue, &f)) {
        free(f.block);
    }
}

int rtsp_media_put_frame(RUA *rua, int track, const uint8_t *data, int len, int samples, int pace,
                         const MEDIA_TIME *time)
{
    const TrackQueue &q = k_queues[track];
    if (!rua->track[track].setup || !(media_flags(rua) & q.live_flag)) {
        return 0;
    }
    JQUEUE *queue = rua->*q.queue;
    if (queue == nullptr) {
        return 0;
    }
    if (data == nullptr || len <= 0) {
        MEDIA_FRAME stop{};
        return jqueue_put(queue, &stop);
    }
    uint32_t f = rua_flags(rua);
    if (pace) {
        // A file or replay reader serves this session alone and is paced by
        // its full queue: it waits, paused or not, while the session sends.
        while (!wait_room(queue, RTSP_QUEUE_PUT_WAIT_MS)) {
            // A seek waits for this reader; the frame is from before it.
            if (!(rua_flags(rua) & RUA_F_SENDING) || (media_flags(rua) & RUA_MF_SEEK)) {
                return 0;
            }
        }
        if (track == RUA_TRACK_VIDEO && !rtsp_media_gate_pass(rua, data, len)) {
            return 0;
        }
        return queue_copy(queue, data, len, samples, pace, time, __atomic_load_n(&rua->clock_epoch, __ATOMIC_SEQ_CST));
    }
    // A paused session takes no frames; dropping them here keeps a shared
    // source from waiting on it.
    if (!(f & RUA_F_SENDING) || (f & RUA_F_PAUSED)) {
        return 0;
    }
    uint32_t dropping_bit = 1u << track;
    uint32_t logged_bit = 0x100u << track;
    bool dropping = (__atomic_load_n(&rua->queue_drops, __ATOMIC_SEQ_CST) & dropping_bit) != 0;
    if (!wait_room(queue, dropping ? 0 : RTSP_QUEUE_PUT_WAIT_MS)) {
        uint32_t old = __atomic_fetch_or(&rua->queue_drops, dropping_bit | logged_bit, __ATOMIC_SEQ_CST);
        if (!(old & logged_bit)) {
            log_print(VLOG_WARN, "%s, frame queue %d of session %u is full, dropping its frames\r\n",
                      "rtsp_media_put_frame", track, rsua_get_index(rua));
        }
        return 0;
    }
    if (track == RUA_TRACK_VIDEO && !rtsp_media_gate_pass(rua, data, len)) {
        return 0;
    }
    if (!queue_copy(queue, data, len, samples, pace, time, 0)) {
        return 0;
    }
    __atomic_fetch_and(&rua->queue_drops, ~dropping_bit, __ATOMIC_SEQ_CST);
    return 1;
}

void rtsp_media_video_cb(uint8_t *data, int len, int kind, void *user)
{
    (void)kind;
    rtsp_media_put_frame(static_cast<RUA *>(user), RUA_TRACK_VIDEO, data, len, 0, 0);
}

void rtsp_media_device_audio_cb(uint8_t *data, int len, int samples, void *user)
{
    auto *rua = static_cast<RUA *>(user);
    rtsp_media_put_frame(rua, RUA_TRACK_AUDIO, data, len, rtsp_media_audio_samples(rua, len, samples), 0);
}

void rtsp_media_frame_cb(uint8_t *data, int len, int type, int samples, const MEDIA_TIME *time, void *user)
{
    auto *rua = static_cast<RUA *>(user);
    if (type < 0 || type > 2) {
        return;
    }
    int s = type == RUA_TRACK_AUDIO ? rtsp_media_audio_samples(rua, len, samples) : 0;
    rtsp_media_put_frame(rua, type, data, len, s, 0, time);
}

void rtsp_media_file_cb(uint8_t *data, int len, int type, int samples, int pace, const MEDIA_TIME *time, void *user)
{
    auto *rua = static_cast<RUA *>(user);
    if (type < 0 || type > 1) {
        return;
    }
    int s = type == RUA_TRACK_AUDIO ? rtsp_media_audio_samples(rua, len, samples) : 0;
    rtsp_media_put_frame(rua, type, data, len, s, pace, time);
}

void *rtsp_media_video_thread(void *arg)
{
    sender_loop(static_cast<RUA *>(arg), RUA_TRACK_VIDEO);
    return nullptr;
}

void *rtsp_media_audio_thread(void *arg)
{
    sender_loop(static_cast<RUA *>(arg), RUA_TRACK_AUDIO);
    return nullptr;
}

void *rtsp_media_metadata_thread(void *arg)
{
    sender_loop(static_cast<RUA *>(arg), RUA_TRACK_METADATA);
    return nullptr;
}

void rtsp_media_ntp_time(RUA *rua, int track)
{
    uint64_t t;
    if ((rua_flags(rua) & RUA_F_RANGE) && rua->range_type == 1) {
        uint64_t elapsed_ms = (uint32_t)(sys_os_get_ms() - rua->replay_tick);
        uint64_t ms = (uint64_t)rua->range_start * 1000 + elapsed_ms;
        if (rua->range_end != 0 && (uint64_t)rua->range_start + elapsed_ms / 1000 > (uint64_t)rua->range_end) {
            ms = (uint64_t)rua->range_end * 1000;
        }
        t = (ms + 2208988800ULL * 1000) * 1000;
    } else {
        t = sys_get_ntp_time();
    }
    RUA_TRACK *tr = &rua->track[track];
    tr->ext_ntp_sec = (uint32_t)(t / 1000000);
    tr->ext_ntp_frac = (uint32_t)(((t % 1000000) << 32) / 1000000);
}
