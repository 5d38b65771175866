// Frame times as exact fractions and the mapping of a live source's clock
// onto the wall clock: rounding once, unwrapping 32-bit readings, and
// anchoring again when the source leaves the wall clock.
#include <gtest/gtest.h>

#include <cstring>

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

// A publisher's tracks: video on 90 kHz, audio on 48 kHz, each starting at
// a random RTP value; the audio's first packet arrives 0.6 s after the
// video's (an encoder that fills its buffer first).
TEST(MediaTime, SyncRelatesTracksBySenderReports)
{
    const int64_t t0 = 1765000000LL * 1000000;  // wall clock, microseconds
    const int64_t ntp0 = t0 + 2208988800LL * 1000000 + 123456;  // the sender's clock, a little off ours
    const uint32_t v0 = 4294000000u, a0 = 77777u;
    auto us = [](int64_t units, int64_t rate) { return media_time_rescale(units, 1, rate, 1000000); };

    MEDIA_SYNC s;
    media_sync_init(&s);
    media_sync_track_init(&s, 0, 90000);
    media_sync_track_init(&s, 1, 48000);
    // Reports come first, as senders send them before their first packet:
    // media time 0 of both tracks at the sender's ntp0.
    media_sync_report(&s, 0, ntp0, v0);
    media_sync_report(&s, 1, ntp0, a0);
    EXPECT_EQ(t0, us(media_sync_map(&s, 0, v0, t0), 90000));
    EXPECT_EQ(t0 + 600000, us(media_sync_map(&s, 0, v0 + 54000, t0 + 600000), 90000));
    // Audio of media time 0 arriving 0.6 s late lands with the video's.
    EXPECT_EQ(t0, us(media_sync_map(&s, 1, a0, t0 + 600000), 48000));
    EXPECT_EQ(t0 + 500000, us(media_sync_map(&s, 1, a0 + 24000, t0 + 600000), 48000));
}

TEST(MediaTime, SyncKeepsOneAnchorUntilReportsCome)
{
    const int64_t t0 = 1765000000LL * 1000000;
    const int64_t ntp0 = t0 + 2208988800LL * 1000000;
    const uint32_t v0 = 1000u, a0 = 4294967000u;  // audio wraps on the way
    auto us = [](int64_t units, int64_t rate) { return media_time_rescale(units, 1, rate, 1000000); };

    MEDIA_SYNC s;
    media_sync_init(&s);
    media_sync_track_init(&s, 0, 90000);
    media_sync_track_init(&s, 1, 48000);
    // No reports: both tracks start where the source started.
    EXPECT_EQ(t0, us(media_sync_map(&s, 0, v0, t0), 90000));
    EXPECT_EQ(t0, us(media_sync_map(&s, 1, a0, t0 + 599000), 48000));
    EXPECT_EQ(t0 + 1000000, us(media_sync_map(&s, 1, a0 + 48000, t0 + 1100000), 48000));
    // The video's report leaves the video where it was...
    media_sync_report(&s, 0, ntp0 + 1000000, v0 + 90000);
    EXPECT_EQ(t0 + 2000000, us(media_sync_map(&s, 0, v0 + 180000, t0 + 2000000), 90000));
    // ...and the audio's tells that its media time 0 was 40 ms after the
    // video's: the audio moves there.
    media_sync_report(&s, 1, ntp0 + 40000, a0);
    EXPECT_EQ(t0 + 2040000, us(media_sync_map(&s, 1, a0 + 96000, t0 + 2100000), 48000));
    // A sender that jumps far off is followed again from that reading.
    EXPECT_EQ(t0 + 60000000, us(media_sync_map(&s, 0, v0 + 123, t0 + 60000000), 90000));
    // Starting both tracks anew starts the source anew.
    media_sync_track_init(&s, 0, 90000);
    media_sync_track_init(&s, 1, 48000);
    EXPECT_EQ(t0 + 70000000, us(media_sync_map(&s, 1, 5u, t0 + 70000000), 48000));
}

TEST(MediaTime, SenderReportIsFoundInACompoundPacket)
{
    // A receiver report (no blocks), then a sender report: NTP 0x83AA7E80
    // seconds and a half, RTP time stamp 0x01020304.
    const uint8_t p[] = {0x80, 201, 0, 1, 1, 2, 3, 4,
                         0x80, 200, 0, 6, 9, 9, 9, 9, 0x83, 0xAA, 0x7E, 0x80, 0x80, 0, 0, 0,
                         1, 2, 3, 4, 0, 0, 0, 9, 0, 0, 1, 0};
    int64_t ntp_us = 0;
    uint32_t rtp = 0, ssrc = 0;
    ASSERT_TRUE(media_rtcp_sender_report(p, sizeof(p), &ssrc, &ntp_us, &rtp));
    EXPECT_EQ(0x09090909u, ssrc);
    EXPECT_EQ(0x83AA7E80LL * 1000000 + 500000, ntp_us);
    EXPECT_EQ(0x01020304u, rtp);
    // Cut short, or a length that runs past the packet: nothing.
    EXPECT_FALSE(media_rtcp_sender_report(p, 20, &ssrc, &ntp_us, &rtp));
    uint8_t bad[sizeof(p)];
    memcpy(bad, p, sizeof(p));
    bad[3] = 40;
    EXPECT_FALSE(media_rtcp_sender_report(bad, sizeof(bad), &ssrc, &ntp_us, &rtp));
}

TEST(MediaTime, SyncUnitsSharingATimeStampFollowOneAnother)
{
    const int64_t t0 = 1765000000LL * 1000000;
    MEDIA_SYNC s;
    media_sync_init(&s);
    media_sync_track_init(&s, 1, 0);
    // The rate learned after a report came keeps the report.
    media_sync_report(&s, 1, t0 + 2208988800LL * 1000000, 500u);
    media_sync_set_rate(&s, 1, 48000);
    EXPECT_TRUE(s.track[1].reported);
    const int64_t base = media_time_rescale(t0, 1, 1000000, 48000);
    // Three AAC frames of one packet, then the next packet.
    EXPECT_EQ(base, media_sync_map_unit(&s, 1, 500u, 1024, t0));
    EXPECT_EQ(base + 1024, media_sync_map_unit(&s, 1, 500u, 1024, t0));
    EXPECT_EQ(base + 2048, media_sync_map_unit(&s, 1, 500u, 1024, t0));
    EXPECT_EQ(base + 3072, media_sync_map_unit(&s, 1, 500u + 3072u, 1024, t0));
}

}  // namespace
