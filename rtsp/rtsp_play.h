// Method handlers that set a played session up: DESCRIBE chooses the source
// and answers with the SDP, SETUP binds a track to its transport, PLAY
// applies Range, Scale and the ONVIF replay options and starts the media.
#pragma once

#include <cstdint>
#include <ctime>

#include <sys/socket.h>

struct RUA;
struct RTSPMSG;

int rtsp_play_init();  // registers the handlers with the dispatcher; 1

int rtsp_describe_req(RUA *rua, RTSPMSG *msg);
int rtsp_setup_req(RUA *rua, RTSPMSG *msg);
int rtsp_play_req(RUA *rua, RTSPMSG *msg);

int rtsp_parse_transport(RUA *rua, char *transport, int track);
int rtsp_parse_range(RUA *rua, const char *range);
int rtsp_parse_time(const char *text, int64_t *seconds);
int64_t rtsp_timegm(const tm *utc);

// A bound UDP socket on the local address with port, or 0.
int rsua_init_udp_connection(const sockaddr *local, int port);
// The same for a multicast group: reusable address, TTL 64, loop-back on,
// the group joined on the local address's interface.
int rsua_init_mc_connection(const sockaddr *local, int port, const char *group);

// DESCRIBE of a multicast stream: join the stream's group (copying the
// owner's ports, groups, SSRCs and SRTP keys) or become its owner.
void rtsp_multicast_init(RUA *rua);
// The session leaves its multicast entry (at close, or when it plays over
// TCP or unicast); an owner hands the group on to a member, whose media
// starts when it is already playing.
void rtsp_multicast_leave(RUA *rua);
RTSPMSG *rsua_build_setup_response(RUA *rua, int track);
RTSPMSG *rsua_build_play_response(RUA *rua);

// The reader of a file session, after the seek a PLAY handed it: sends the
// PLAY answer it owes (if any), resumes the session when the PLAY came
// paused, and lets the session's next request be handled.
void rtsp_play_send_owed_answer(RUA *rua);
// Task thread: while the session is owed a PLAY answer, keeps its next
// request (1: kept; the reader posts it again once the answer is sent).
int rtsp_play_park(RUA *rua, RTSPMSG *msg, uint32_t generation);
// Frees an owed answer and a kept request; once the session's media has
// stopped.
void rtsp_play_release(RUA *rua);

// Largest npt time taken from a Range, in seconds (about 3000 years).
constexpr double RTSP_NPT_MAX = 1e11;

// Interleaved channels and controls DESCRIBE gives the tracks.
constexpr uint16_t RTSP_VIDEO_CHANNEL = 2;
constexpr uint16_t RTSP_AUDIO_CHANNEL = 4;
#define RTSP_ONVIF_REPLAY "onvif-replay"
