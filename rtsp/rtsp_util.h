// Read-only accessors over a parsed RTSPMSG: single headers turned into the
// numbers and texts the handlers use, and the parts of an SDP body. Header
// names match without regard to case; the first header of a name wins.
#pragma once

#include <cstdint>

#include "rtsp_msg.h"

struct HTTP_AUTH_INFO;

int rtsp_get_cseq(RTSPMSG *msg, char *cseq, int size);
// Identifier up to ";"; *timeout (may be null) gets the "timeout=" value
// (<= 0 gives 60, below 10 gives 10) and is left alone when there is none.
int rtsp_get_session_info(RTSPMSG *msg, char *session_id, int size, int *timeout);
int rtsp_get_session_id(RTSPMSG *msg, char *session_id, int size);
int rtsp_get_headline_string(RTSPMSG *msg, const char *name, char *value, int size);
int rtsp_match_headline(RTSPMSG *msg, const char *name, const char *token);
int rtsp_get_content_base(RTSPMSG *msg, char *base, int size);
int rtsp_get_user_agent(RTSPMSG *msg, char *agent, int size);
int rtsp_get_tcp_transport(RTSPMSG *msg, uint16_t *interleaved);
int rtsp_get_udp_transport(RTSPMSG *msg, uint16_t *client_port, uint16_t *server_port);
int rtsp_get_mc_transport(RTSPMSG *msg, char *destination, uint16_t *port);  // destination: 32 bytes
int rtsp_get_scale(RTSPMSG *msg, int *scale);                                // Scale x 100
int rtsp_get_rate_control(RTSPMSG *msg, int *rate_control);
int rtsp_get_immediate(RTSPMSG *msg, int *immediate);
int rtsp_get_frames(RTSPMSG *msg, int *mode, int *interval);  // mode 2 intra, 1 predicted, 0 other
int rtsp_get_rtp_info(RTSPMSG *msg, const char *video_url, int64_t *video_ts, const char *audio_url,
                      int64_t *audio_ts);
int rtsp_get_digest_info(RTSPMSG *msg, HTTP_AUTH_INFO *auth);
int rtsp_get_auth_digest_info(RTSPMSG *msg, HTTP_AUTH_INFO *auth);

// SDP body. media is "video", "audio" or "application"; with a prefix only a
// section holding an "a" line that begins with it is chosen.
int rtsp_get_remote_cap(RTSPMSG *msg, const char *media, uint16_t *port, uint8_t *pt_list, int *pt_num,
                        const char *prefix);
int rtsp_get_remote_media_control(RTSPMSG *msg, const char *media, char *control, int size,
                                  const char *prefix);
int rtsp_get_remote_media_attrs(RTSPMSG *msg, const char *media, char attrs[][500], int max_attrs,
                                int *attr_num, const char *prefix);
int rtsp_get_remote_media_ip(RTSPMSG *msg, uint32_t *ip);  // network order
int rtsp_get_sdp_range(RTSPMSG *msg, int64_t *start_ms, int64_t *end_ms);
int rtsp_is_sdp_broadcast(RTSPMSG *msg);

constexpr int RTSP_MAX_PT = 8;
