// What the pull clients share with the proxy that drives them: the event and
// frame callback types, the callbacks with the lock that serialises them,
// and the stored video parameter sets.
#pragma once

#include <cstdint>

#include "sys_os.h"

// Numbered progress events of a pull client (each client numbers from its
// own base); the return value is ignored.
typedef int (*client_event_cb)(int event, void *user);

// One elementary-stream unit: an Annex-B NAL unit or access unit for video,
// one raw audio frame; time stamp as the client documents it. The bytes are
// valid only during the call.
typedef void (*stream_frame_cb)(uint8_t *data, int len, uint32_t ts, void *user);

enum {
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
