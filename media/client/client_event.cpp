/*
 * Keeps a set of client callbacks and stored codec parameter sets behind one mutex per
 * CLIENT_CALLBACKS. Setters, clear, event notification and frame delivery all enter that mutex, so
 * a callback is never swapped or cleared while it is running. Parameter sets are stored once and
 * can be copied out or replayed as video frames. client_cb_init must run before any other call,
 * and client_cb_destroy last.
 */
#include "client_event.h"

#include <cstring>

void client_cb_init(CLIENT_CALLBACKS *cb)
{
    // Zeroing first leaves every callback and the user pointer null, so notifications and frames
    // are dropped until a setter runs.
    memset(cb, 0, sizeof(*cb));
    cb->mutex = sys_os_create_mutex();
}

void client_cb_destroy(CLIENT_CALLBACKS *cb)
{
    // The null check makes a second destroy a no-op.
    if (cb->mutex != nullptr) {
        sys_os_destroy_mutex(cb->mutex);
        cb->mutex = nullptr;
    }
}

void client_cb_set_notify(CLIENT_CALLBACKS *cb, client_event_cb fn, void *user)
{
    sys_os_mutex_enter(cb->mutex);
    cb->notify_cb = fn;
    cb->user = user;
    sys_os_mutex_leave(cb->mutex);
}

void client_cb_set_video(CLIENT_CALLBACKS *cb, stream_frame_cb fn)
{
    sys_os_mutex_enter(cb->mutex);
    cb->video_cb = fn;
    sys_os_mutex_leave(cb->mutex);
}

void client_cb_set_audio(CLIENT_CALLBACKS *cb, stream_frame_cb fn)
{
    sys_os_mutex_enter(cb->mutex);
    cb->audio_cb = fn;
    sys_os_mutex_leave(cb->mutex);
}

void client_cb_clear(CLIENT_CALLBACKS *cb)
{
    sys_os_mutex_enter(cb->mutex);
    cb->notify_cb = nullptr;
    cb->video_cb = nullptr;
    cb->audio_cb = nullptr;
    cb->user = nullptr;
    sys_os_mutex_leave(cb->mutex);
}

void client_cb_notify(CLIENT_CALLBACKS *cb, int event)
{
    sys_os_mutex_enter(cb->mutex);
    if (cb->notify_cb != nullptr) {
        cb->notify_cb(event, cb->user);
    }
    sys_os_mutex_leave(cb->mutex);
}

// The member pointer picks video_cb or audio_cb, so both paths share the same locking. The
// callback runs with the mutex held, so a concurrent setter or clear waits until the frame has
// been delivered.
static void deliver(CLIENT_CALLBACKS *cb, stream_frame_cb CLIENT_CALLBACKS::*which, const uint8_t *data, int len,
                    uint32_t ts)
{
    sys_os_mutex_enter(cb->mutex);
    stream_frame_cb fn = cb->*which;
    if (fn != nullptr) {
        // The callback type takes a non-const pointer, so the const is cast away here.
        fn(const_cast<uint8_t *>(data), len, ts, cb->user);
    }
    sys_os_mutex_leave(cb->mutex);
}

void client_cb_video(CLIENT_CALLBACKS *cb, const uint8_t *data, int len, uint32_t ts)
{
    deliver(cb, &CLIENT_CALLBACKS::video_cb, data, len, ts);
}

void client_cb_audio(CLIENT_CALLBACKS *cb, const uint8_t *data, int len, uint32_t ts)
{
    deliver(cb, &CLIENT_CALLBACKS::audio_cb, data, len, ts);
}

void client_params_store(CLIENT_CALLBACKS *cb, CLIENT_PARAM_SET *set, const uint8_t *head, int head_len,
                         const uint8_t *body, int body_len)
{
    // An empty body or one that would not fit after the head in the fixed buffer is dropped
    // without storing anything. With head_len 4 and body_len 20, 24 bytes are needed.
    if (body_len <= 0 || head_len + body_len > static_cast<int>(sizeof(set->data))) {
        return;
    }
    sys_os_mutex_enter(cb->mutex);
    // Only the first set is kept; later calls leave a stored set unchanged.
    if (set->len == 0) {
        if (head_len > 0) {
            memcpy(set->data, head, static_cast<size_t>(head_len));
        }
        memcpy(set->data + head_len, body, static_cast<size_t>(body_len));
        set->len = head_len + body_len;
    }
    sys_os_mutex_leave(cb->mutex);
}

static void copy_set(const CLIENT_PARAM_SET &set, uint8_t *buf, int *len)
{
    // An empty set or a null buffer or length leaves the caller's buffer and length untouched. A
    // given buffer must have room for the stored length.
    if (set.len > 0 && buf != nullptr && len != nullptr) {
        memcpy(buf, set.data, static_cast<size_t>(set.len));
        *len = set.len;
    }
}

int client_params_get(CLIENT_CALLBACKS *cb, const CLIENT_PARAMS *p, uint8_t *sps, int *sps_len, uint8_t *pps,
                      int *pps_len, uint8_t *vps, int *vps_len)
{
    sys_os_mutex_enter(cb->mutex);
    copy_set(p->sps, sps, sps_len);
    copy_set(p->pps, pps, pps_len);
    copy_set(p->vps, vps, vps_len);
    sys_os_mutex_leave(cb->mutex);
    // Returns 1 whether or not any set was copied.
    return 1;
}

void client_params_send(CLIENT_CALLBACKS *cb, const CLIENT_PARAMS *p, bool hevc)
{
    sys_os_mutex_enter(cb->mutex);
    // VPS is sent first and only for HEVC, then SPS and PPS, each with timestamp 0; empty sets are
    // skipped.
    const CLIENT_PARAM_SET *order[3] = {hevc ? &p->vps : nullptr, &p->sps, &p->pps};
    for (const CLIENT_PARAM_SET *set : order) {
        if (set != nullptr && set->len > 0) {
            client_cb_video(cb, set->data, set->len, 0);
        }
    }
    sys_os_mutex_leave(cb->mutex);
}

// Returns 1 for the listed event codes and 0 for every other value.
int client_event_reconnects(int event)
{
    switch (event) {
    case 0:
    case 2:
    case 4:
    case 7:
    case 20:
    case 22:
    case 24:
    case 27:
    case 40:
    case 42:
    case 43:
    case 46:
    case 60:
    case 62:
    case 63:
    case 66:
        return 1;
    default:
        return 0;
    }
}
