// Big-endian readers and writers for wire formats (RTP, RTCP, interleaved
// frames, WebSocket lengths, RTMP), and the two clocks RTP and RTCP stamp
// their packets with. No bounds or null checks: callers guarantee the room.
#pragma once

#include <cstdint>

uint8_t get_u8(const uint8_t *p);
uint16_t get_u16_be(const uint8_t *p);
uint32_t get_u32_be(const uint8_t *p);
uint64_t get_u64_be(const uint8_t *p);

// Writers return the number of bytes written, so callers advance by it.
int put_u8(uint8_t *p, uint8_t value);
int put_u16_be(uint8_t *p, uint16_t value);
int put_u32_be(uint8_t *p, uint32_t value);

// Wall-clock time in the NTP epoch (1900-01-01 UTC) in microseconds, whole
// milliseconds only.
uint64_t sys_get_ntp_time();
// Free-running media clock: the wall time in ticks of 1/rate second, wrapping
// modulo 2^32 like an RTP timestamp. 0 for a rate that is not positive.
uint32_t sys_get_clock_time(int rate);

// The same two computations for a given wall-clock reading (seconds since
// 1970 and microseconds), which the functions above feed from
// sys_gettimeofday.
uint64_t sys_ntp_time_at(int32_t sec, int32_t usec);
uint32_t sys_clock_time_at(int32_t sec, int32_t usec, int rate);
