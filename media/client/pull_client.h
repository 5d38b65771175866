// What the RTMP and SRT pull clients have in common: the proxy's callbacks
// with the parameter sets stored for it, the stream's codec fields, and the
// start and stop of the receive thread. Each client keeps its own start and
// close functions, events and log lines around these.
#pragma once

#include <atomic>
#include <cstdint>

#include "client_event.h"
#include "sys_os.h"

class CPullClient {
public:
    void set_notify_cb(client_event_cb cb, void *user);
    void set_video_cb(stream_frame_cb cb);
    void set_audio_cb(stream_frame_cb cb);

    int get_h264_params(uint8_t *sps, int *sps_len, uint8_t *pps, int *pps_len);
    int get_h265_params(uint8_t *sps, int *sps_len, uint8_t *pps, int *pps_len, uint8_t *vps, int *vps_len);
    void send_h264_params();
    void send_h265_params();

    int get_video_codec() const { return video_codec; }
    int get_audio_codec() const { return audio_codec; }
    int get_samplerate() const { return samplerate; }
    int get_channels() const { return channels; }

protected:
    CPullClient();
    ~CPullClient();

    // Takes the credentials that are given; empty ones keep the last.
    void keep_credentials(const char *in_user, const char *in_pass);
    // Sets the run flag and starts entry(client), client being the derived
    // object the entry casts back; 1, or 0 with the flag cleared and the
    // failure logged under fn.
    int start_rx_thread(sys_thread_func entry, void *client, const char *fn);
    // Clears the callbacks first, so that nothing is delivered once this
    // returns, then clears the run flag and waits for the thread.
    void stop_rx_thread();

    char url[512] = {};
    char user[64] = {};
    char pass[64] = {};

    std::atomic<int> running{0};
    int video_announced = 0;
    int audio_announced = 0;
    SYS_THREAD thread = nullptr;

    CLIENT_CALLBACKS cb{};
    CLIENT_PARAMS params{};  // each set with its own start code
    int video_codec = 0;
    int audio_codec = 0;
    int samplerate = 44100;
    int channels = 2;
};
