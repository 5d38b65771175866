// Frame queues between the media sources and a playing session, the frame
// callbacks that sources call, and the sender thread of each queue that
// stamps, packetizes, sends and paces the frames.
#pragma once

#include <cstdint>

struct RUA;
struct JQUEUE;

// One unit of a frame queue. data == null or len == 0 is the stop frame.
struct MEDIA_FRAME {
    uint8_t *block;  // frame length + RTP_FRAME_HEADROOM bytes; freed by whoever takes it out
    uint8_t *data;   // block + RTP_FRAME_HEADROOM
    int32_t len;
    int32_t samples;  // audio samples per channel, 0 unknown
    int32_t pace;     // 1: sleep the frame's duration after sending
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

// Frame callbacks; user is the session.
void rtsp_media_video_cb(uint8_t *data, int len, int kind, void *user);
void rtsp_media_device_audio_cb(uint8_t *data, int len, int samples, void *user);
void rtsp_media_frame_cb(uint8_t *data, int len, int type, int samples, void *user);
void rtsp_media_file_cb(uint8_t *data, int len, int type, int samples, int pace, void *user);

void *rtsp_media_video_thread(void *arg);
void *rtsp_media_audio_thread(void *arg);
void *rtsp_media_metadata_thread(void *arg);
void rtsp_media_ntp_time(RUA *rua, int track);

// Copies a frame into a new block and queues it for track (0 video, 1 audio,
// 2 metadata). 1 queued, 0 dropped.
int rtsp_media_put_frame(RUA *rua, int track, const uint8_t *data, int len, int samples, int pace);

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
