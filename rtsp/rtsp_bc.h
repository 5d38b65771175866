// The ONVIF audio back-channel: a player that asks for it at DESCRIBE gets a
// send-only audio track 3; after PLAY the RTP it sends there (interleaved on
// its connection or over UDP) is depacketized, decoded to 16-bit PCM and
// played on the default output. Every feed goes through the session's
// back-channel lock, which exists as long as the slot does.
#pragma once

#include <cstdint>

struct RUA;
struct RTSPMSG;

// The ONVIF Require tag of the back-channel.
#define RTSP_ONVIF_BACKCHANNEL "www.onvif.org/ver20/backchannel"

// Rates and channel counts a back-channel may ask for; beyond them the
// values are cut, as the URL query's audio settings are.
constexpr int RTSP_BC_MAX_RATE = 192000;
constexpr int RTSP_BC_MAX_CHANNELS = 8;

// DESCRIBE: sets or clears RUA_F_BC from the Require header and, when set,
// chooses the codec (configuration, then the query's bce, bcsr, bcch) and
// prepares track 3's SDP lines.
void rtsp_bc_describe(RUA *rua, RTSPMSG *msg);

// PLAY: opens the chain when asked at DESCRIBE and starts the UDP receive
// thread for a back-channel set up over UDP. 0 when the chain cannot be
// opened (no output device): the session closes.
int rtsp_bc_play(RUA *rua);
int rtsp_bc_init_audio(RUA *rua);
void rtsp_bc_uninit_audio(RUA *rua);
// Release: the UDP receive thread ends and is joined, then the chain closes;
// before the track sockets close.
void rtsp_bc_release(RUA *rua);

// One interleaved RTP packet (writable) on its channel: taken only on track
// 3's channel.
void rtsp_bc_data_rx(RUA *rua, int channel, uint8_t *rtp, int len);
void *rtsp_bc_udp_rx_thread(void *arg);

// Whether a datagram's sender is the session's player: its address, and its
// client port when SETUP gave one.
int rtsp_bc_from_player(const RUA *rua, const void *from, uint32_t from_len);

// The back-channel lock of every slot, made with the session pool.
int rtsp_bc_slot_init(RUA *rua);
void rtsp_bc_slot_deinit(RUA *rua);
