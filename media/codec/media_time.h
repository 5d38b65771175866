// Frame times as exact fractions of a second, and the mapping of a live
// source's own clock (RTP time stamps, MPEG-TS PTS) onto the wall clock, so
// that a frame keeps the spacing its source gave it however it arrives.
#pragma once

#include <cstdint>

// pts and dts count units of num/den seconds; den 0 means "no time". A live
// source's times are wall-clock times (seconds since 1970), a file's are
// positions in the file.
struct MEDIA_TIME {
    int64_t pts;
    int64_t dts;
    int64_t num;
    int64_t den;
};

// value × num / den seconds in units of 1/rate second, rounded to the
// nearest unit (halves away from zero). Exact: no floating point, no
// intermediate rounding. 0 when den or rate is not positive.
int64_t media_time_rescale(int64_t value, int64_t num, int64_t den, int64_t rate);

// A source clock that counts rate units per second in 32 bits and wraps.
// Each reading is unwrapped against the one before (steps of less than
// half the range either way) and offset so that the first reading lands on
// the wall-clock time it arrived at; a source whose times leave the wall
// clock by more than MEDIA_CLOCK_SLIP_S (a restart, a jump, a stall) is
// anchored again at the reading that showed it.
constexpr int64_t MEDIA_CLOCK_SLIP_S = 2;

struct MEDIA_CLOCK_MAP {
    int64_t rate;
    int set;
    uint32_t last;
    int64_t unwrapped;
    int64_t offset;  // wall units (1/rate s since 1970) minus unwrapped units
};

void media_clock_map_init(MEDIA_CLOCK_MAP *map, int64_t rate);
// The reading's wall-clock time in units of 1/rate second since 1970; now_us
// is the wall clock in microseconds when it arrived.
int64_t media_clock_map(MEDIA_CLOCK_MAP *map, uint32_t raw, int64_t now_us);
// The wall clock in microseconds since 1970.
int64_t media_wall_us();
// A live frame's time from a mapped reading (units of 1/rate s since 1970).
MEDIA_TIME media_time_live(int64_t units, int64_t rate);

// The tracks of one live RTP source on one wall-clock time line. Each
// track's RTP clock starts at a value of its own; the sender's RTCP sender
// reports tell the NTP time of an RTP time stamp, and relate the tracks as
// players relate them. A track without a report yet is anchored where the
// source started (the first reading of any track), not where its own first
// packet happened to arrive, since a sender's tracks start together; a
// track that leaves the wall clock by more than MEDIA_CLOCK_SLIP_S is
// anchored again at the reading that showed it.
constexpr int MEDIA_SYNC_TRACKS = 2;

struct MEDIA_SYNC_TRACK {
    int64_t rate;
    int set;  // 1 once a reading was taken
    uint32_t last;
    int64_t unwrapped;
    int64_t offset;  // wall units (1/rate s since 1970) minus unwrapped units
    int related;     // its offset comes from a sender report
    int reported;    // a sender report waits for the next reading
    uint32_t sr_rtp;
    int64_t sr_ntp_us;  // its NTP time in microseconds since 1900
    uint32_t unit_last;    // time stamp of the last unit mapped
    uint32_t unit_repeat;  // units seen since with that time stamp
};

struct MEDIA_SYNC {
    MEDIA_SYNC_TRACK track[MEDIA_SYNC_TRACKS];
    int anchored;
    int64_t anchor_us;  // the wall clock at the source's first reading
    int ntp_set;
    int64_t ntp_offset_us;  // the wall clock minus the sender's NTP clock
};

void media_sync_init(MEDIA_SYNC *sync);
// Starts one track anew at rate (a new connection, another clock rate); the
// source starts anew once no track has readings.
void media_sync_track_init(MEDIA_SYNC *sync, int track, int64_t rate);
// A sender report of the track: NTP time (microseconds since 1900) of an
// RTP time stamp; it takes effect at the track's next reading.
void media_sync_report(MEDIA_SYNC *sync, int track, int64_t ntp_us, uint32_t rtp);
// The reading's wall-clock time in units of 1/rate second since 1970.
int64_t media_sync_map(MEDIA_SYNC *sync, int track, uint32_t raw, int64_t now_us);
// A track's clock rate once known (an audio rate read from the stream): a
// report taken before stays, a track already running starts anew.
void media_sync_set_rate(MEDIA_SYNC *sync, int track, int64_t rate);
// media_sync_map for units of step ticks that may share one RTP time stamp
// (AAC frames of one packet): each follows the one before by step.
int64_t media_sync_map_unit(MEDIA_SYNC *sync, int track, uint32_t raw, uint32_t step, int64_t now_us);
// The first sender report of an RTCP compound packet: its sender's SSRC,
// its NTP time in microseconds since 1900 and its RTP time stamp; false
// when there is none.
bool media_rtcp_sender_report(const uint8_t *p, int len, uint32_t *ssrc, int64_t *ntp_us, uint32_t *rtp);
