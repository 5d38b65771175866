// Publishing into the server: ANNOUNCE with a session description, SETUP per
// track, RECORD, then RTP interleaved on the connection or over UDP. The
// session is bound to the pusher named by its path, which learns the
// stream's codecs and parameter sets from the announced description; other
// clients play the stream by that path. Also the handler of every
// interleaved packet a client sends, and the lookups in the announced lines
// that the pusher makes.
#pragma once

#include <cstdint>

struct RUA;
struct RTSPMSG;
struct AUDIO_CFG;
struct VIDEO_CFG;

// Registers the ANNOUNCE and RECORD handlers and the interleaved-data
// handler.
int rtsp_publish_init();

int rtsp_announce_req(RUA *rua, RTSPMSG *msg);
int rtsp_record_req(RUA *rua, RTSPMSG *msg);
// One interleaved packet ("$", channel, length, payload), header included.
void rtsp_rtp_data_rx(RUA *rua, const uint8_t *data, int len);
// The pusher branch: the payload (no interleave header) of channel.
void rtsp_pusher_rtp_rx(RUA *rua, int channel, uint8_t *packet, int len);

// The source of an ANNOUNCE for the stream name: a configured pusher in
// RTSP mode, or a new dynamic one. Names that stand for other sources (the
// screen, devices, replay, proxies, files in the working folder) and
// configured TCP/UDP pushers are refused. 1 bound to the pusher, 0 refused.
int rtsp_publish_media_init(RUA *rua, const char *name);
// At the close of a session: a publisher stops the pusher's receive side,
// unbinds it, removes its dynamic entry and drops its reference.
void rtsp_publish_release(RUA *rua);

// Lookups over the announced lines of track 1 (audio) or track 0 (video):
// the first "a=rtpmap:" whose encoding begins with prefix gives *pt (> 0);
// fmtp (may be null) gets that type's "a=fmtp:" parameters or "". 1 / 0.
int rsua_get_audio_sdp_fmtp(RUA *rua, const char *prefix, int *pt, char *fmtp, int size);
int rsua_get_video_sdp_fmtp(RUA *rua, const char *prefix, int *pt, char *fmtp, int size);
int rsua_get_aac_fmtp(RUA *rua, char *fmtp, int size);
int rsua_get_h264_fmtp(RUA *rua, char *fmtp, int size);
int rsua_get_h265_fmtp(RUA *rua, char *fmtp, int size);
int rsua_get_mp4v_fmtp(RUA *rua, char *fmtp, int size);
int rsua_get_aac_params(RUA *rua, int *pt, int *size_length, int *index_length, int *index_delta_length,
                        char *config, int size);
int rsua_get_mp4v_config(RUA *rua, int *pt, char *config, int size);

// The m= line (payload types, port) and up to 8 attribute lines of the
// announced video, audio and application media into tracks 0, 1 and 2.
void rtsp_get_announce_media(RUA *rua, RTSPMSG *msg);
// The announced audio of a track (codec, rate, channels, G.726 bits in
// extra), rate and channels kept in the ranges URL queries are: 1 / 0.
int rtsp_get_announce_audio(RUA *rua, int track, AUDIO_CFG *audio);
// The announced video codec and JPEG size of track 0: 1 when it has one.
int rtsp_get_announce_video(RUA *rua, VIDEO_CFG *video);
// The track's a=crypto key: 1 taken, 0 none, -1 a line that cannot be used
// (unknown suite, bad key text, key of the wrong length for the suite).
int rtsp_get_announce_crypto(RUA *rua, int track);
