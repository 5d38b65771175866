// SRT pull client: connects in caller mode with the URL's stream id, feeds
// the received MPEG transport stream to the demultiplexer and hands video
// access units and single AAC frames to the proxy's callbacks.
#pragma once

#include <cstdint>

#include "client_event.h"
#include "pull_client.h"
#include "sys_os.h"
#include "ts_parser.h"

// libsrt's largest live-mode message (srt-live-transmit's default chunk).
#define SRT_RECV_BUF_SIZE 1456

class CSrtClient : public CPullClient {
public:
    CSrtClient();
    ~CSrtClient();

    void set_nodata_limit(int seconds) { nodata_limit = seconds; }

    // 1 when the URL was accepted and the receive thread started, else 0.
    int srt_start(const char *url, const char *user, const char *pass);
    int srt_stop() { return srt_close(); }
    int srt_close();

    const char *get_streamid() const { return streamid; }

    void rx_thread();
    void on_stream(const uint8_t *data, int len, int type, uint64_t pts);

private:
    int srt_connect();
    void store_params(const uint8_t *data, int len, bool hevc);
    void on_adts(const uint8_t *data, int len, uint64_t pts);

    char host[128] = {};
    int port = 0;
    char streamid[256] = {};

    int sock = 0;
    int epoll_id = 0;
    bool has_epoll = false;

    TS_PARSER ts{};

    int nodata_limit = 10;
};

// Sample rate of an ADTS header's sampling-frequency index; 0 for 13-15.
int adts_sample_rate(int index);
// Parses one ADTS header: 1 with rate, channels, header and frame length
// when the sync word, rate index and frame length are valid, else 0.
int adts_parse_header(const uint8_t *p, int len, int *rate, int *channels, int *header_len, int *frame_len);
