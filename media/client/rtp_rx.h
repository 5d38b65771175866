// RTP receive: the common RTP header check and the depacketizers that turn
// the packets of one received track into whole frames (H.264 and H.265
// access units in Annex B form, rebuilt JPEG images, MPEG-4 visual frames
// with their configuration in front, AAC access units, runs of G.711, G.726,
// G.722, Opus or metadata bytes). Each track owns one rtp_rx_ctx fed by one
// thread; finished frames go to its rtp_rx_cb inside the packet call.
#pragma once

#include <cstdint>

// One finished frame; data points into the context's block and is valid only
// during the call.
typedef void (*rtp_rx_cb)(uint8_t *data, int len, uint32_t rtp_ts, uint16_t seq, void *user);

// A parameter-set slot: start code, one NAL unit, and the length counting
// the start code (0 while empty). Filled once, never replaced.
struct RTP_PS_SLOT {
    uint8_t bytes[4 + 252];
    int32_t len;
};

struct rtp_rx_ctx {
    // marker bit 0, loss bit 1, payload type bits 2-9, sequence bits 16-31
    uint32_t state;
    uint32_t ssrc;
    uint32_t ts;
    uint8_t *payload;
    uint32_t payload_len;
    uint8_t *buf;
    uint8_t *data;  // buf + 32
    uint32_t capacity;
    uint32_t fill;
    rtp_rx_cb cb;
    void *user;

    // AAC: AU-header field widths in bits.
    int32_t size_length;
    int32_t index_length;
    int32_t index_delta_length;
    // H.265: every aggregation and fragmentation unit carries a DONL.
    int32_t donl;
    // H.264 / H.265 parameter sets.
    RTP_PS_SLOT vps;
    RTP_PS_SLOT sps;
    RTP_PS_SLOT pps;
    // JPEG: picture size from the SDP (0 unknown). MPEG-4: config_len is the
    // configuration in front of every frame.
    int32_t width;
    int32_t height;
    int32_t config_len;

    // Reassembly bookkeeping: a fragmented NAL unit is open (continuations
    // need it), and the JPEG scan bytes collected for the open picture.
    int32_t frag_open;
    uint32_t jpeg_offset;
    int32_t jpeg_open;
    // PCM kind: every packet is one frame (Opus), not a run to the marker.
    int32_t frame_per_packet;
};

constexpr uint32_t RTP_RX_HEADROOM = 32;
constexpr uint32_t RTP_RX_AUDIO_BLOCK = 8192;
constexpr uint32_t RTP_RX_VIDEO_BLOCK = 2 * 1024 * 1024;
constexpr int RTP_RX_MAX_AU_HEADERS = 128;

inline int rtp_rx_marker(const rtp_rx_ctx *c)
{
    return (int)(c->state & 1);
}
inline int rtp_rx_loss(const rtp_rx_ctx *c)
{
    return (int)((c->state >> 1) & 1);
}
inline int rtp_rx_pt(const rtp_rx_ctx *c)
{
    return (int)((c->state >> 2) & 0xFF);
}
inline uint16_t rtp_rx_seq(const rtp_rx_ctx *c)
{
    return (uint16_t)(c->state >> 16);
}

// Init zeroes the context and allocates its block: 1, or 0 without memory.
// Deinit frees the block and zeroes the context (harmless when zeroed).
int aac_rx_init(rtp_rx_ctx *ctx, rtp_rx_cb cb, void *user);
int h264_rx_init(rtp_rx_ctx *ctx, rtp_rx_cb cb, void *user);
int h265_rx_init(rtp_rx_ctx *ctx, rtp_rx_cb cb, void *user);
int video_rx_init(rtp_rx_ctx *ctx, rtp_rx_cb cb, void *user);
int pcm_rx_init(rtp_rx_ctx *ctx, rtp_rx_cb cb, void *user);
void aac_rx_deinit(rtp_rx_ctx *ctx);
void h264_rx_deinit(rtp_rx_ctx *ctx);
void h265_rx_deinit(rtp_rx_ctx *ctx);
void video_rx_deinit(rtp_rx_ctx *ctx);
void pcm_rx_deinit(rtp_rx_ctx *ctx);

// AAC field widths from the SDP: 1 when usable (size 1..32, index and index
// delta 0..32) and stored; 0 refuses the track.
int aac_rx_set_lengths(rtp_rx_ctx *ctx, int size_length, int index_length, int index_delta_length);
// MPEG-4 configuration bytes in front of every frame; 1 stored, 0 too long.
int mpeg4_rx_set_config(rtp_rx_ctx *ctx, const uint8_t *config, int len);

// One packet (writable: fragment headers are rewritten in place): 1 taken,
// 0 refused.
int aac_rtp_rx(rtp_rx_ctx *ctx, uint8_t *packet, int len);
int h264_rtp_rx(rtp_rx_ctx *ctx, uint8_t *packet, int len);
int h265_rtp_rx(rtp_rx_ctx *ctx, uint8_t *packet, int len);
int mjpeg_rtp_rx(rtp_rx_ctx *ctx, uint8_t *packet, int len);
int mpeg4_rtp_rx(rtp_rx_ctx *ctx, uint8_t *packet, int len);
int pcm_rtp_rx(rtp_rx_ctx *ctx, uint8_t *packet, int len);

int rtp_data_rx(rtp_rx_ctx *ctx, uint8_t *packet, int len);
// 1 when the second byte is an RTCP packet type (192-195, 200-210), which
// RTP payload types never take on a shared port.
int rtp_is_rtcp(const uint8_t *p, int len);

int aac_data_rx(rtp_rx_ctx *ctx, uint8_t *p, int len);
int h264_data_rx(rtp_rx_ctx *ctx, uint8_t *p, int len);
int h265_data_rx(rtp_rx_ctx *ctx, uint8_t *p, int len);
int mjpeg_data_rx(rtp_rx_ctx *ctx, uint8_t *p, int len);
int mpeg4_data_rx(rtp_rx_ctx *ctx, uint8_t *p, int len);
int pcm_data_rx(rtp_rx_ctx *ctx, uint8_t *p, int len);

// 128 bytes of luminance then chrominance tables for a JPEG Q of 1..99.
void mjpeg_make_tables(int q, uint8_t tables[128]);
// JFIF headers up to SOS into buf (needs 495 + L + 6 bytes); their length.
int mjpeg_make_headers(uint8_t *buf, int type, int width, int height, const uint8_t *tables, int table_len,
                       int restart_interval);

// Hex text to new bytes (free() them); nothing with *len 0 on any other
// character or no text.
uint8_t *hex_to_bin(const char *text, uint32_t *len);
