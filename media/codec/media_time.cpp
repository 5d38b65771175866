/*
 * Rescales times exactly with 128-bit integers and maps wrapping 32-bit source clocks onto
 * wall-clock units. media_clock_map serves a lone clock. media_sync_map keeps a source's tracks
 * together: it anchors each track at the source's first reading, then moves it onto the sender's
 * NTP time line when a report stored by media_sync_report is consumed at its next reading. Both
 * re-anchor a clock that drifts more than MEDIA_CLOCK_SLIP_S from the wall clock.
 */
#include "media_time.h"

#include <ctime>

namespace {

using i128 = __int128;

// Rounds halves away from zero: 5/2 gives (5 + 1) / 2 = 3 and -5/2 gives -3. The negative side is
// mirrored because integer division truncates toward zero.
i128 div_round(i128 n, i128 d)
{
    // d > 0
    i128 half = d / 2;
    return n >= 0 ? (n + half) / d : -((-n + half) / d);
}

}  // namespace

int64_t media_time_rescale(int64_t value, int64_t num, int64_t den, int64_t rate)
{
    if (den <= 0 || rate <= 0) {
        return 0;
    }
    // Example: 1,500,000 µs into 90 kHz units is 1500000 × 1 × 90000 / 1000000 = 135000.
    return (int64_t)div_round((i128)value * num * rate, den);
}

void media_clock_map_init(MEDIA_CLOCK_MAP *map, int64_t rate)
{
    *map = MEDIA_CLOCK_MAP{rate, 0, 0, 0, 0};
}

int64_t media_clock_map(MEDIA_CLOCK_MAP *map, uint32_t raw, int64_t now_us)
{
    int64_t now = media_time_rescale(now_us, 1, 1000000, map->rate);
    // set is 0 before any reading, 1 after the first reading until the offset is fixed, and 2 once
    // anchored; state 1 forces the anchor below.
    if (!map->set) {
        map->set = 1;
        map->unwrapped = raw;
    } else {
        // The wrapped difference read as signed gives steps of up to half the range either way:
        // last 0xFFFFFFF0 and raw 0x10 give +32.
        map->unwrapped += (int32_t)(raw - map->last);
    }
    map->last = raw;
    int64_t t = map->unwrapped + map->offset;
    int64_t slip = t - now;
    if (map->set == 1 || slip > MEDIA_CLOCK_SLIP_S * map->rate || slip < -MEDIA_CLOCK_SLIP_S * map->rate) {
        map->set = 2;
        map->offset = now - map->unwrapped;
        t = now;
    }
    return t;
}

int64_t media_wall_us()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

MEDIA_TIME media_time_live(int64_t units, int64_t rate)
{
    return MEDIA_TIME{units, units, 1, rate};
}

void media_sync_init(MEDIA_SYNC *sync)
{
    *sync = MEDIA_SYNC{};
}

void media_sync_track_init(MEDIA_SYNC *sync, int track, int64_t rate)
{
    if (track < 0 || track >= MEDIA_SYNC_TRACKS) {
        return;
    }
    sync->track[track] = MEDIA_SYNC_TRACK{};
    sync->track[track].rate = rate;
    for (const MEDIA_SYNC_TRACK &t : sync->track) {
        if (t.set) {
            return;
        }
    }
    sync->anchored = 0;
    sync->ntp_set = 0;
}

// Only stores the report; the next reading relates it to a freshly unwrapped time stamp.
void media_sync_report(MEDIA_SYNC *sync, int track, int64_t ntp_us, uint32_t rtp)
{
    if (track < 0 || track >= MEDIA_SYNC_TRACKS) {
        return;
    }
    MEDIA_SYNC_TRACK *t = &sync->track[track];
    t->reported = 1;
    t->sr_rtp = rtp;
    t->sr_ntp_us = ntp_us;
}

int64_t media_sync_map(MEDIA_SYNC *sync, int track, uint32_t raw, int64_t now_us)
{
    // A track whose rate was never set maps to 0.
    if (track < 0 || track >= MEDIA_SYNC_TRACKS || sync->track[track].rate <= 0) {
        return 0;
    }
    MEDIA_SYNC_TRACK *t = &sync->track[track];
    const int64_t rate = t->rate;
    const int64_t now = media_time_rescale(now_us, 1, 1000000, rate);
    if (!sync->anchored) {
        sync->anchored = 1;
        sync->anchor_us = now_us;
    }
    bool first = !t->set;
    if (first) {
        t->set = 1;
        t->unwrapped = raw;
        // Where the source started: the tracks of a sender begin together.
        t->offset = media_time_rescale(sync->anchor_us, 1, 1000000, rate) - t->unwrapped;
    } else {
        t->unwrapped += (int32_t)(raw - t->last);
    }
    t->last = raw;
    if (t->reported) {
        t->reported = 0;
        // The report's time stamp, unwrapped by its signed distance from the current reading.
        int64_t sr_unwrapped = t->unwrapped + (int32_t)(t->sr_rtp - raw);
        int64_t sr_ntp = media_time_rescale(t->sr_ntp_us, 1, 1000000, rate);
        if (!sync->ntp_set) {
            // The first report leaves its track where it was; the other
            // track moves to it when its own report comes.
            int64_t sender = sr_ntp + (t->unwrapped - sr_unwrapped);
            // Chosen so this track's current value stays put. It is the current wall value minus
            // the sender's NTP time of the same reading, in microseconds, so it also absorbs the
            // 1900-to-1970 epoch gap.
            sync->ntp_offset_us = media_time_rescale(t->unwrapped + t->offset - sender, 1, rate, 1000000);
            sync->ntp_set = 1;
        }
        // From here the report's time stamp maps to its NTP time plus the shared offset.
        t->offset = media_time_rescale(t->sr_ntp_us + sync->ntp_offset_us, 1, 1000000, rate) - sr_unwrapped;
        t->related = 1;
    }
    int64_t v = t->unwrapped + t->offset;
    int64_t slip = v - now;
    // Checked after any report, so a report that would move the track beyond the limit is replaced
    // by a fresh anchor at now.
    if (slip > MEDIA_CLOCK_SLIP_S * rate || slip < -MEDIA_CLOCK_SLIP_S * rate) {
        t->offset = now - t->unwrapped;
        if (t->related) {
            // The sender's clock itself jumped: its other track follows
            // at its next report.
            sync->ntp_offset_us -= media_time_rescale(slip, 1, rate, 1000000);
        }
        v = now;
    }
    return v;
}

void media_sync_set_rate(MEDIA_SYNC *sync, int track, int64_t rate)
{
    if (track < 0 || track >= MEDIA_SYNC_TRACKS || sync->track[track].rate == rate) {
        return;
    }
    // A running track restarts because its unwrapped values count the old rate; an unstarted one
    // only takes the rate, keeping a stored report.
    if (sync->track[track].set) {
        media_sync_track_init(sync, track, rate);
    } else {
        sync->track[track].rate = rate;
    }
}

int64_t media_sync_map_unit(MEDIA_SYNC *sync, int track, uint32_t raw, uint32_t step, int64_t now_us)
{
    if (track < 0 || track >= MEDIA_SYNC_TRACKS) {
        return 0;
    }
    MEDIA_SYNC_TRACK *t = &sync->track[track];
    // Each repeat of the last time stamp adds one step: three AAC frames at T with step 1024 map
    // to T, T + 1024 and T + 2048. A track's first reading is never a repeat.
    if (t->set && raw == t->unit_last) {
        t->unit_repeat++;
    } else {
        t->unit_repeat = 0;
        t->unit_last = raw;
    }
    return media_sync_map(sync, track, raw + t->unit_repeat * step, now_us);
}

bool media_rtcp_sender_report(const uint8_t *p, int len, uint32_t *ssrc, int64_t *ntp_us, uint32_t *rtp)
{
    // A compound packet: RTCP packets one after another, each with its
    // length in 32-bit words less one.
    while (len >= 4) {
        // Version must be 2, or the walk stops.
        if ((p[0] >> 6) != 2) {
            return false;
        }
        // The length field plus one, in words: 6 gives 28 bytes.
        int size = (((int)p[2] << 8 | p[3]) + 1) * 4;
        if (size > len) {
            return false;
        }
        // Type 200 is a sender report; 28 bytes hold the 8-byte header and the 20-byte sender info
        // read here.
        if (p[1] == 200 && size >= 28) {
            // The 32-bit NTP fraction becomes microseconds as frac × 10^6 / 2^32, rounded by
            // adding 2^31, so 0x80000000 gives 500000.
            uint64_t sec = (uint64_t)p[8] << 24 | (uint64_t)p[9] << 16 | (uint64_t)p[10] << 8 | p[11];
            uint64_t frac = (uint64_t)p[12] << 24 | (uint64_t)p[13] << 16 | (uint64_t)p[14] << 8 | p[15];
            *ntp_us = (int64_t)(sec * 1000000 + ((frac * 1000000 + (1ULL << 31)) >> 32));
            *ssrc = (uint32_t)p[4] << 24 | (uint32_t)p[5] << 16 | (uint32_t)p[6] << 8 | p[7];
            *rtp = (uint32_t)p[16] << 24 | (uint32_t)p[17] << 16 | (uint32_t)p[18] << 8 | p[19];
            return true;
        }
        // Other packets are skipped whole; fewer than 4 trailing bytes end the walk.
        p += size;
        len -= size;
    }
    return false;
}
