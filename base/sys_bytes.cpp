/*
 * Provides big-endian fixed-width readers and writers, plus the two packet clocks. Each clock
 * reads the wall time through sys_gettimeofday and hands it to a pure *_at function, which does
 * the whole conversion from seconds and microseconds.
 */
#include "sys_bytes.h"

#include <cmath>

#include "sys_net.h"

uint8_t get_u8(const uint8_t *p)
{
    return p[0];
}

uint16_t get_u16_be(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t get_u32_be(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint64_t get_u64_be(const uint8_t *p)
{
    // The high four bytes come first: bytes 00 00 00 01 00 00 00 02 read as 0x0000000100000002.
    return (static_cast<uint64_t>(get_u32_be(p)) << 32) | get_u32_be(p + 4);
}

int put_u8(uint8_t *p, uint8_t value)
{
    p[0] = value;
    return 1;
}

int put_u16_be(uint8_t *p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
    return 2;
}

int put_u32_be(uint8_t *p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
    return 4;
}

// Seconds are read as unsigned so that the 32-bit field keeps counting
// correctly past 2038 (until 2106).
uint64_t sys_ntp_time_at(int32_t sec, int32_t usec)
{
    if (usec < 0 || usec > 999999) {
        usec = 0;
    }
    uint64_t us = static_cast<uint64_t>(static_cast<uint32_t>(sec)) * 1000000u + static_cast<uint32_t>(usec);
    // Microseconds are cut to whole milliseconds, then 2208988800000 ms (1900 to 1970) is added,
    // then the sum is scaled back to microseconds. For example, sec 0 and usec 1500 give 1 ms,
    // then 2208988800001, then 2208988800001000.
    return (us / 1000 + 2208988800000ull) * 1000;
}

uint32_t sys_clock_time_at(int32_t sec, int32_t usec, int rate)
{
    if (rate <= 0) {
        return 0;
    }
    if (usec < 0 || usec > 999999) {
        usec = 0;  // not a clock reading; keep the conversion below defined
    }
    // Whole seconds wrap modulo 2^32 in this product, as RTP timestamps do. The fraction is
    // rounded to the nearest tick: usec 500000 at rate 90000 adds 45000, and at rate 3 it adds
    // trunc(1.5 + 0.5) = 2.
    uint32_t whole = static_cast<uint32_t>(sec) * static_cast<uint32_t>(rate);
    double part = std::trunc(usec / 1000000.0 * rate + 0.5);
    return whole + static_cast<uint32_t>(part);
}

uint64_t sys_get_ntp_time()
{
    SYS_TIMEVAL tv;
    sys_gettimeofday(&tv);
    return sys_ntp_time_at(tv.tv_sec, tv.tv_usec);
}

uint32_t sys_get_clock_time(int rate)
{
    SYS_TIMEVAL tv;
    sys_gettimeofday(&tv);
    return sys_clock_time_at(tv.tv_sec, tv.tv_usec, rate);
}
