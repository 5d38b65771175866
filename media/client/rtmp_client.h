// RTMP pull client: plays a live stream of the RTMP family with librtmp and
// hands H.264/H.265 access units (Annex-B) and raw G.711 or AAC frames to the
// proxy's callbacks.
//
// librtmp never touches the network here: we resolve and connect (IPv4 and
// IPv6, bounded; through the SOCKS4 proxy a URL names with socks=host:port),
// run TLS with OpenSSL (chain, host name, SNI), and give the
// library one end of a local socket pair. A pump thread of ours moves bytes
// between the pair and the network with bounded waits; stopping shuts our end
// down and the library reads end-of-file.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "client_event.h"
#include "pull_client.h"
#include "sys_os.h"

struct RTMP;
struct RTMPPacket;
struct ssl_st;
struct ssl_ctx_st;

class CRtmpClient : public CPullClient {
public:
    CRtmpClient();
    ~CRtmpClient();

    int rtmp_start(const char *url, const char *user, const char *pass);
    int rtmp_stop() { return rtmp_close(); }
    int rtmp_close();

    void rx_thread();
    void pump_thread();

    // Message handlers; public so that tests and fuzz targets can feed
    // hand-made FLV tag bodies. Negative results refuse the message.
    // NAL-unit messages are rewritten in place (length fields become start
    // codes), so the bodies are writable.
    int rtmp_video_rx(uint8_t *data, int len, uint32_t ts);
    int rtmp_h264_rx(uint8_t *data, int len, uint32_t ts);
    int rtmp_h265_rx(uint8_t *data, int len, uint32_t ts);
    int rtmp_audio_rx(uint8_t *data, int len, uint32_t ts);
    int rtmp_metadata_rx(const uint8_t *data, int len);

    // The AudioSpecificConfig of the AAC sequence header; its length, 0 when
    // none was seen or buf is too small.
    int get_aac_config(uint8_t *buf, int size);

    void deliver_video(const uint8_t *data, int len, uint32_t ts);
    void deliver_audio(const uint8_t *data, int len, uint32_t ts);

private:
    int rtmp_connect();
    int net_connect(const char *host, int port);
    int socks_connect(const char *host, int port);
    int tls_connect(const char *host);
    int read_packet(RTMPPacket *pkt);
    void store_param(CLIENT_PARAM_SET *set, const uint8_t *nal, int len);
    int nal_units(const char *fn, uint8_t *data, int len, uint32_t ts);
    int video_message(const char *fn, uint8_t *data, int len, uint32_t ts, bool hevc);
    int store_avc_record(const uint8_t *data, int len);
    int store_hevc_record(const uint8_t *data, int len);
    int store_param_array(const uint8_t *data, int len, int pos, int count, CLIENT_PARAM_SET *set);
    void announce_video();
    void announce_audio();
    void disconnect();

    char lib_url[512] = {};  // the library's copy: it points into it
    char host6[64] = {};
    char *socks_copy = nullptr;  // the library's copy of the SOCKS host name, ours to free

    RTMP *rtmp = nullptr;

    // The network side, owned by us.
    int net_fd = -1;
    int pair_fd = -1;  // our end of the pair; the library owns the other
    ssl_ctx_st *ssl_ctx = nullptr;
    ssl_st *ssl = nullptr;
    SYS_THREAD pump = nullptr;
    std::atomic<int> pump_run{0};
    // While set (monotonic ms), the library's current step must finish by
    // then, or the pump cuts the pair and the library reads end-of-file.
    std::atomic<uint32_t> deadline{0};
    std::atomic<int> deadline_set{0};

    uint8_t aac_config[16] = {};
    int aac_config_len = 0;
    std::vector<uint8_t> access_unit;  // one message's NAL units, rebuilt in Annex-B
};
