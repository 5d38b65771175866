#include "media_time.h"

#include <ctime>

namespace {

using i128 = __int128;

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
    return (int64_t)div_round((i128)value * num * rate, den);
}

void media_clock_map_init(MEDIA_CLOCK_MAP *map, int64_t rate)
{
    *map = MEDIA_CLOCK_MAP{rate, 0, 0, 0, 0};
}

int64_t media_clock_map(MEDIA_CLOCK_MAP *map, uint32_t raw, int64_t now_us)
{
    int64_t now = media_time_rescale(now_us, 1, 1000000, map->rate);
    if (!map->set) {
        map->set = 1;
        map->unwrapped = raw;
    } else {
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
