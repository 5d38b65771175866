// Frame queues between the media sources and a playing session, the frame
// callbacks that sources call, and the sender thread of each queue that
// stamps, packetizes, sends and paces the frames.
#pragma once

#include <cstdint>

#include "media_time.h"

struct RUA;
struct JQUEUE;
struct RTSP_MEDIA_CLOCK;

// One unit of a frame queue. data == null or len == 0 is the stop frame.
struct MEDIA_FRAME {
    uint8_t *block;  // frame length + RTP_FRAME_HEADROOM bytes; freed by whoever takes it out
    uint8_t *data;   // block + RTP_FRAME_HEADROOM
    int32_t len;
    int32_t samples;  // audio samples per channel, 0 unknown
    int32_t pace;     // 1: wait for the frame's time before sending
    // The source's time of the frame (den 0: none, the sender stamps it
    // with the send time): a paced frame's position in its file, a live
    // frame's wall-clock time; and, for paced frames, the reader's seek
    // count when it was read.
    MEDIA_TIME time;
    uint32_t epoch;
};

constexpr uint32_t RTSP_QUEUE_UNITS = 8;        // device, proxy and pusher sessions
constexpr uint32_t RTSP_FILE_QUEUE_UNITS = 30;  // file and replay sessions
// Longest time a source waits on a session's full queue before that
// session's frame is dropped; a session that is dropping is not waited for
// again until its queue takes frames.
constexpr uint32_t RTSP_QUEUE_PUT_WAIT_MS = 100;

int rtsp_media_queue_init(RUA *rua, uint32_t units, int flags);
int rtsp_media_video_queue_init(RUA *rua, uint32_t units, int flags);
int rtsp_media_audio_queue_init(RUA *rua, uint32_t units, int flags);
int rtsp_media_metadata_queue_init(RUA *rua, uint32_t units, int flags);
void rtsp_media_video_deinit(RUA *rua);
void rtsp_media_audio_deinit(RUA *rua);
void rtsp_media_metadata_deinit(RUA *rua);
void rtsp_media_clear_queue(JQUEUE *queue);
// Frees the frames waiting in a session's track queue, never waiting for
// one (the sender may be taking them at the same time): after a seek they
// show what the player no longer asked for.
void rtsp_media_drop_frames(RUA *rua, int track);

// Frame callbacks; user is the session.
void rtsp_media_video_cb(uint8_t *data, int len, int kind, void *user);
void rtsp_media_device_audio_cb(uint8_t *data, int len, int samples, void *user);
void rtsp_media_frame_cb(uint8_t *data, int len, int type, int samples, const MEDIA_TIME *time, void *user);
void rtsp_media_file_cb(uint8_t *data, int len, int type, int samples, int pace, const MEDIA_TIME *time, void *user);

void *rtsp_media_video_thread(void *arg);
void *rtsp_media_audio_thread(void *arg);
void *rtsp_media_metadata_thread(void *arg);
void rtsp_media_ntp_time(RUA *rua, int track);

// Copies a frame into a new block and queues it for track (0 video, 1 audio,
// 2 metadata) with its source time (may be null). 1 queued, 0 dropped.
int rtsp_media_put_frame(RUA *rua, int track, const uint8_t *data, int len, int samples, int pace,
                         const MEDIA_TIME *time = nullptr);

// A frame's RTP timestamp at rate and the NTP time (microseconds) it stands
// for, when the frame plays at wall_us + n/d seconds; exact.
struct RTSP_STAMP {
    uint32_t ts;
    uint64_t ntp_us;
};
RTSP_STAMP rtsp_media_stamp(int64_t wall_us, __int128 n, __int128 d, int rate);
// Offset of v (in units of t's time base) from the origin of the clock, as
// n/d seconds of playing time at Scale scale / 100.
void rtsp_media_clock_offset(const RTSP_MEDIA_CLOCK *c, int64_t v, const MEDIA_TIME &t, int scale, __int128 *n,
                             __int128 *d);

// Paced delay of one frame in microseconds, and the sleep that follows from
// it: *carry and *last_ms keep the overrun between frames. Returns the
// milliseconds to sleep now.
struct RTSP_PACE {
    int64_t carry;
    uint32_t last_ms;
};
uint32_t rtsp_media_pace(RTSP_PACE *pace, int64_t delay_us, uint32_t now_ms);
int64_t rtsp_media_video_interval(double fps);
int rtsp_media_audio_samples(RUA *rua, int len, int samples);
