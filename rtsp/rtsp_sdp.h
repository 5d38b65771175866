// The session description of DESCRIBE: the SDP lines of each track, the
// whole description in a response, and the SRTP sessions whose keys the
// description carries (outbound) or a publishing client announced (inbound).
#pragma once

#include <cstdint>

struct RUA;
struct RTSPMSG;

void rtsp_sdp_video(RUA *rua);
// 1 when G.711 at this rate and channel count has its static payload type.
int rtsp_sdp_g711_static(int samplerate, int channels);
// The G.726 rate in kbit/s that the encoder runs at for a requested bit rate.
int rtsp_sdp_g726_kbps(int bitrate);
void rtsp_sdp_audio(RUA *rua, int track, int codec, int samplerate, int channels, int bitrate, int dyn_pt,
                    const char *direction);
void rtsp_sdp_backchannel(RUA *rua);
void rtsp_sdp_metadata(RUA *rua);
void rsua_set_video_sdp(RUA *rua, int pt, const char *rtpmap);
int rsua_build_sdp(RUA *rua, RTSPMSG *msg);
RTSPMSG *rsua_build_descibe_response(RUA *rua);
// "200 OK" with Server, CSeq, Date (and Session when asked and set).
RTSPMSG *rsua_build_ok_lines(RUA *rua, const char *caller, bool with_session);
int rsua_sdp_len(RTSPMSG *msg);
int rtsp_srtp_outbound_init(RUA *rua);
// A new outbound session for one track from the key now in the track.
int rtsp_srtp_outbound_rekey(RUA *rua, int track);
int rtsp_srtp_inbound_init(RUA *rua, int track);
void rtsp_srtp_release(RUA *rua);

// Random values peers see: 1 filled, 0 when the secure source failed.
int rtsp_random_bytes(void *buf, int len);
uint32_t rtsp_random_u32();

constexpr int RTSP_SRTP_KEY_LEN = 30;
