/*
 * Gives the RTMP and SRT clients their shared plumbing: callback setters pass straight to the
 * callbacks record, parameter-set reads and sends go through the client_params helpers on the
 * stored sets, and the receive thread is started with a run flag and stopped by clearing
 * callbacks, then the flag, then joining.
 */
#include "pull_client.h"

#include <cstdio>

#include "sys_log.h"

CPullClient::CPullClient()
{
    client_cb_init(&cb);
}

CPullClient::~CPullClient()
{
    client_cb_destroy(&cb);
}

void CPullClient::set_notify_cb(client_event_cb fn, void *user_arg)
{
    client_cb_set_notify(&cb, fn, user_arg);
}

void CPullClient::set_video_cb(stream_frame_cb fn)
{
    client_cb_set_video(&cb, fn);
}

void CPullClient::set_audio_cb(stream_frame_cb fn)
{
    client_cb_set_audio(&cb, fn);
}

void CPullClient::keep_credentials(const char *in_user, const char *in_pass)
{
    if (in_user != nullptr && in_user[0] != '\0') {
        // A value longer than 63 characters is cut by snprintf.
        snprintf(user, sizeof(user), "%s", in_user);
    }
    if (in_pass != nullptr && in_pass[0] != '\0') {
        snprintf(pass, sizeof(pass), "%s", in_pass);
    }
}

int CPullClient::start_rx_thread(sys_thread_func entry, void *client, const char *fn)
{
    running = 1;
    thread = sys_os_create_thread(entry, client);
    if (thread == nullptr) {
        running = 0;
        log_print(VLOG_ERROR, "%s, sys_os_create_thread failed!!!\r\n", fn);
        return 0;
    }
    return 1;
}

void CPullClient::stop_rx_thread()
{
    client_cb_clear(&cb);

    running = 0;
    // Joined only when a thread exists, so a stop without a running thread just clears the
    // callbacks and the flag.
    if (thread != nullptr) {
        sys_os_thread_join(&thread);
        thread = nullptr;
    }
}

int CPullClient::get_h264_params(uint8_t *sps, int *sps_len, uint8_t *pps, int *pps_len)
{
    // Null VPS arguments ask for the H.264 sets only.
    return client_params_get(&cb, &params, sps, sps_len, pps, pps_len, nullptr, nullptr);
}

int CPullClient::get_h265_params(uint8_t *sps, int *sps_len, uint8_t *pps, int *pps_len, uint8_t *vps, int *vps_len)
{
    return client_params_get(&cb, &params, sps, sps_len, pps, pps_len, vps, vps_len);
}

void CPullClient::send_h264_params()
{
    client_params_send(&cb, &params, false);
}

void CPullClient::send_h265_params()
{
    client_params_send(&cb, &params, true);
}
