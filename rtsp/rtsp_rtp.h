// RTP sending: the packetizers of every payload format, the RTP header (and
// the ONVIF replay extension) written in place in front of each payload,
// SRTP protection, and the send paths (session connection or UDP).
#pragma once

#include <cstdint>

#include <sys/socket.h>

struct RUA;

// Sends one packet of track `track`: header + payload, where the bytes in
// front of payload (at least RTP_MAX_PREFIX) are free to be overwritten.
// Returns the bytes sent (interleave header included) or -1.
int rtp_build(RUA *rua, int track, uint8_t *payload, int len, uint32_t ts, int marker);
// Bytes sent, 0 when the session is not sending, -1 on error.
int rtp_tcp_tx(RUA *rua, const uint8_t *data, int len);
int rtp_udp_tx(RUA *rua, int track, const uint8_t *data, int len);

// Packetizers: the last rtp_build result (>= 0), or -1 when a packet failed.
// The frame lies in a block with RTP_FRAME_HEADROOM free bytes before data.
int rtp_h264_video_tx(RUA *rua, uint8_t *data, int len, uint32_t ts);
int rtp_h265_video_tx(RUA *rua, uint8_t *data, int len, uint32_t ts);
int rtp_jpeg_video_tx(RUA *rua, uint8_t *data, int len, uint32_t ts);
// A JPEG picture's width or height in the 8-pixel blocks of the RTP JPEG
// header, rounded up: the scan holds whole blocks, and a size cut down
// makes the receiver read the rows out of step. Above 255 the header says 0
// and a=x-dimensions gives the size.
int rtp_jpeg_blocks(int pixels);
// Frees what the JPEG packetizer kept for the session (its re-encoder); once
// the video sender has ended.
void rtp_jpeg_video_end(RUA *rua);
int rtp_video_tx(RUA *rua, uint8_t *data, int len, uint32_t ts);
int rtp_aac_audio_tx(RUA *rua, uint8_t *data, int len, uint32_t ts);
int rtp_audio_tx(RUA *rua, uint8_t *data, int len, uint32_t ts);
int rtp_metadata_tx(RUA *rua, uint8_t *data, int len, uint32_t ts);

// Destination of a track's UDP packets (RTP port + port_add); 0 when none.
int rtp_udp_dest(RUA *rua, int track, int port_add, sockaddr_storage *dst, socklen_t *dst_len);

constexpr int RTP_FRAME_HEADROOM = 64;
constexpr int RTP_MAX_PREFIX = 36;
constexpr int RTP_MAX_PAYLOAD = 1418;
constexpr int RTP_NAL_FRAGMENT = 1416;
constexpr uint16_t RTP_REPLAY_EXT_PROFILE = 0xABAC;

// Replay-extension flag byte (byte 0 of ext_flags).
enum : uint32_t {
    RTP_EXT_C = 0x80,
    RTP_EXT_E = 0x40,
    RTP_EXT_D = 0x20,
    RTP_EXT_T = 0x10,
};
