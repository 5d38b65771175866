// What the pull clients share with the proxy that drives them: the event and
// frame callback types, the callbacks with the lock that serialises them,
// and the stored video parameter sets.
#pragma once

#include <cstdint>

#include "media_time.h"
#include "sys_os.h"

// Numbered progress events of a pull client; every client numbers its
// events from its own base: RTSP 0, MJPEG 20, RTMP 40, SRT 60. The return
// value is ignored.
typedef int (*client_event_cb)(int event, void *user);

// One frame handed to every registered consumer: type 0 video (an Annex-B
// access unit, a JPEG image, an MPEG-4 frame), 1 audio (one coded frame), 2
// metadata. nb_samples is the encoder's sample count for re-encoded audio,
// 0 otherwise. time is the frame's source time mapped onto the wall clock,
// null when the source gives none (the consumer then stamps the frame
// itself). data and time are valid only during the call.
typedef void (*media_frame_cb)(uint8_t *data, int len, int type, int nb_samples, const MEDIA_TIME *time, void *user);

// One elementary-stream unit: an Annex-B NAL unit or access unit for video,
// one raw audio frame; time stamp as the client documents it. The bytes are
// valid only during the call.
typedef void (*stream_frame_cb)(uint8_t *data, int len, uint32_t ts, void *user);
typedef stream_frame_cb client_ts_frame_cb;
// The RTSP client passes the RTP time stamp and sequence number of the
// packet that completed the frame; the MJPEG client nothing.
typedef void (*rtsp_client_frame_cb)(uint8_t *data, int len, uint32_t ts, uint16_t seq, void *user);
typedef void (*client_plain_frame_cb)(uint8_t *data, int len, void *user);

enum {
    RTSP_EVT_STOPPED = 0,
    RTSP_EVT_CONNECTING = 1,
    RTSP_EVT_CONN_FAILED = 2,
    RTSP_EVT_PLAYING = 3,
    RTSP_EVT_DATA_RESUMED = 5,
    RTSP_EVT_AUTH_FAILED = 6,
    RTSP_EVT_NODATA = 7,

    MJPEG_EVT_STOPPED = 20,
    MJPEG_EVT_CONNECTING = 21,
    MJPEG_EVT_CONN_FAILED = 22,
    MJPEG_EVT_PLAYING = 23,
    MJPEG_EVT_DATA_RESUMED = 25,
    MJPEG_EVT_AUTH_FAILED = 26,
    MJPEG_EVT_NODATA = 27,

    RTMP_EVT_STOPPED = 40,
    RTMP_EVT_CONNECTING = 41,
    RTMP_EVT_CONN_FAILED = 42,
    RTMP_EVT_VIDEO_READY = 47,
    RTMP_EVT_AUDIO_READY = 48,

    SRT_EVT_STOPPED = 60,
    SRT_EVT_CONNECTING = 61,
    SRT_EVT_CONN_FAILED = 62,
    SRT_EVT_DATA_RESUMED = 64,
    SRT_EVT_NODATA = 66,
    SRT_EVT_VIDEO_READY = 67,
    SRT_EVT_AUDIO_READY = 68,
};

// 1 for the codes after which the proxy drops the client and connects anew.
int client_event_reconnects(int event);

// A client's callbacks. The mutex (recursive) guards them and is held while
// one runs, so clearing them waits for a delivery in progress and nothing is
// delivered afterwards.
struct CLIENT_CALLBACKS {
    SYS_MUTEX mutex;
    client_event_cb notify_cb;
    void *user;
    stream_frame_cb video_cb;
    stream_frame_cb audio_cb;
};

void client_cb_init(CLIENT_CALLBACKS *cb);
void client_cb_destroy(CLIENT_CALLBACKS *cb);
void client_cb_set_notify(CLIENT_CALLBACKS *cb, client_event_cb fn, void *user);
void client_cb_set_video(CLIENT_CALLBACKS *cb, stream_frame_cb fn);
void client_cb_set_audio(CLIENT_CALLBACKS *cb, stream_frame_cb fn);
void client_cb_clear(CLIENT_CALLBACKS *cb);
void client_cb_notify(CLIENT_CALLBACKS *cb, int event);
void client_cb_video(CLIENT_CALLBACKS *cb, const uint8_t *data, int len, uint32_t ts);
void client_cb_audio(CLIENT_CALLBACKS *cb, const uint8_t *data, int len, uint32_t ts);

// One parameter set with its start code, as handed to the video callback.
struct CLIENT_PARAM_SET {
    uint8_t data[256];
    int len;  // start code included; 0 while empty
};

// VPS, SPS and PPS, written by the receive thread and read by the proxy's:
// all under the callbacks' mutex, so a set is whole when the event that
// announces it is raised.
struct CLIENT_PARAMS {
    CLIENT_PARAM_SET vps, sps, pps;
};

// Stores head + body into an empty set when it fits; a full set keeps its
// first value.
void client_params_store(CLIENT_CALLBACKS *cb, CLIENT_PARAM_SET *set, const uint8_t *head, int head_len,
                         const uint8_t *body, int body_len);
// Copies the non-empty sets into the caller's 256-byte buffers (vps may be
// null for H.264); returns 1.
int client_params_get(CLIENT_CALLBACKS *cb, const CLIENT_PARAMS *p, uint8_t *sps, int *sps_len, uint8_t *pps,
                      int *pps_len, uint8_t *vps, int *vps_len);
// Hands the stored sets to the video callback (VPS first for H.265), time
// stamp 0, under one hold of the mutex.
void client_params_send(CLIENT_CALLBACKS *cb, const CLIENT_PARAMS *p, bool hevc);
