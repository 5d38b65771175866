// SRT pull client: connects in caller mode with the URL's stream id, feeds
// the received MPEG transport stream to the demultiplexer and hands video
// access units and single AAC frames to the proxy's callbacks.
#pragma once

#include <cstdint>

#include "client_event.h"
#include "sys_os.h"
#include "ts_parser.h"

// libsrt's largest live-mode message (srt-live-transmit's default chunk).
#define SRT_RECV_BUF_SIZE 1456

class CSrtClient {
public:
    CSrtClient();
    ~CSrtClient();

    void set_notify_cb(client_event_cb cb, void *user);
    void set_video_cb(stream_frame_cb cb);
    void set_audio_cb(stream_frame_cb cb);
    void set_nodata_limit(int seconds) { nodata_limit = seconds; }

    // 1 when the URL was accepted and the receive thread started, else 0.
    int srt_start(const char *url, const char *user, const char *pass);
    int srt_stop();
    int srt_close();

    int get_h264_params(uint8_t *sps, int *sps_len, uint8_t *pps, int *pps_len);
    int get_h265_params(uint8_t *sps, int *sps_len, uint8_t *pps, int *pps_len, uint8_t *vps, int *vps_len);
    void send_h264_params();
    void send_h265_params();

    int get_video_codec() const { return video_codec; }
    int get_audio_codec() const { return audio_codec; }
    int get_samplerate() const { return samplerate; }
    int get_channels() const { return channels; }
    const char *get_streamid() const { return streamid; }

    void rx_thread();
    void on_stream(const uint8_t *data, int len, int type, uint64_t pts);

private:
    int srt_connect();
    void store_params(const uint8_t *data, int len, bool hevc);
    void on_adts(const uint8_t *data, int len, uint64_t pts);

    char url[512] = {};
    char user[64] = {};
    char pass[64] = {};
    char host[128] = {};
    int port = 0;
    char streamid[256] = {};

    int sock = 0;
    int epoll_id = 0;
    bool has_epoll = false;
    volatile int running = 0;
    int video_announced = 0;
    int audio_announced = 0;
    SYS_THREAD thread = nullptr;

    CLIENT_CALLBACKS cb{};
    CLIENT_PARAMS params{};  // each set with its own start code

    TS_PARSER ts{};
    int video_codec = 0;
    int audio_codec = 0;
    int samplerate = 44100;
    int channels = 2;

    int nodata_limit = 10;
};

// Sample rate of an ADTS header's sampling-frequency index; 0 for 13-15.
int adts_sample_rate(int index);
// Parses one ADTS header: 1 with rate, channels, header and frame length
// when the sync word, rate index and frame length are valid, else 0.
int adts_parse_header(const uint8_t *p, int len, int *rate, int *channels, int *header_len, int *frame_len);
