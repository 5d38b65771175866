// Frame times as exact fractions and the mapping of a live source's clock
// onto the wall clock: rounding once, unwrapping 32-bit readings, and
// anchoring again when the source leaves the wall clock.
#include <gtest/gtest.h>

#include "media_time.h"

namespace {

TEST(MediaTime, RescaleIsExactAndRoundsOnce)
{
    struct Case {
        int64_t value, num, den, rate, expect;
    };
    const Case cases[] = {
        {1024, 1, 48000, 1000000, 21333},          // one AAC frame at 48 kHz in microseconds
        {3 * 1024, 1, 48000, 1000000, 64000},      // three of them: no error carried
        {1024 * 1000, 1, 48000, 90000, 1920000},   // a thousand frames on the video clock
        {1001, 1, 30000, 90000, 3003},             // one NTSC frame
        {-1024, 1, 48000, 1000000, -21333},        // before the origin, rounded alike
        {1, 1, 3, 2, 1},                           // 0.667 units: nearest
        {1, 1, 4, 2, 1},                           // a half: away from zero
        {5, 1, 0, 90000, 0},                       // no time base
        // A wall-clock time in 1/90000 s stays exact in microseconds.
        {1765000000LL * 90000 + 45000, 1, 90000, 1000000, 1765000000LL * 1000000 + 500000},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expect, media_time_rescale(c.value, c.num, c.den, c.rate)) << c.value << "/" << c.den;
    }
}

TEST(MediaTime, ClockMapFollowsTheSourceAndUnwraps)
{
    MEDIA_CLOCK_MAP m;
    media_clock_map_init(&m, 48000);
    const int64_t now_us = 1765000000LL * 1000000;
    const int64_t now = 1765000000LL * 48000;
    // The first reading lands on its arrival time.
    EXPECT_EQ(now, media_clock_map(&m, 4294967000u, now_us));
    // Three frames that arrive together keep their spacing; the readings
    // wrap past 2^32 on the way.
    EXPECT_EQ(now + 1024, media_clock_map(&m, 4294967000u + 1024u, now_us));
    EXPECT_EQ(now + 2048, media_clock_map(&m, 4294967000u + 2048u, now_us));
    // A reading a little behind (a reordered picture) goes back a little.
    EXPECT_EQ(now + 1000, media_clock_map(&m, 4294967000u + 1000u, now_us));
    // A source that jumps far from the wall clock is anchored again.
    EXPECT_EQ(now + 48000 * 10, media_clock_map(&m, 123u, now_us + 10000000));
    EXPECT_EQ(now + 48000 * 10 + 1024, media_clock_map(&m, 123u + 1024u, now_us + 10000000));
}

TEST(MediaTime, LiveTimeIsInUnitsOfTheRate)
{
    MEDIA_TIME t = media_time_live(900000, 90000);
    EXPECT_EQ(10000000, media_time_rescale(t.pts, t.num, t.den, 1000000));
    EXPECT_EQ(t.pts, t.dts);
}

}  // namespace
