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
