// RTCP: sender reports with an SDES CNAME on the RTP path of each track,
// sent just before an RTP packet when one is due, and the receive thread
// that keeps UDP sessions alive on their clients' reports.
#pragma once

#include <cstdint>

struct RUA;

void rtcp_check_sr(RUA *rua, int track, uint32_t rtp_ts);
void rtcp_send_sr(RUA *rua, int track, uint32_t rtp_ts, uint64_t ntp_us);
// Tells the player that the track's source has left (a report and a BYE);
// only while nothing else sends on the track.
void rtcp_send_bye(RUA *rua, int track);
// packet lies in a buffer with at least 4 free bytes in front; bytes sent
// (the RTCP packet's length) or -1.
int rtcp_build(RUA *rua, int track, uint8_t *packet, int len);
void *rtsp_rtcp_rx_thread(void *arg);

// Builds a BYE of ssrc into out; its length (8).
int rtcp_make_bye(uint8_t *out, uint32_t ssrc);
// Builds the SR (and SDES when cname is not empty) into out; its length.
int rtcp_make_sr(uint8_t *out, uint32_t ssrc, uint64_t ntp_us, uint32_t rtp_ts, uint32_t packets, uint32_t octets,
                 const char *cname);

// 21 characters naming this host in the loop-back form.
#define RTCP_CNAME "vidrelay@localhost.lo"
constexpr uint64_t RTCP_SR_INTERVAL_US = 5000000;
