#include <gtest/gtest.h>

#include <ctime>

#include "sys_bytes.h"

namespace {

TEST(ByteOrder, ReadsAndWritesBigEndian)
{
    const uint8_t b16[] = {0x12, 0x34};
    EXPECT_EQ(get_u16_be(b16), 0x1234);
    EXPECT_EQ(get_u8(b16 + 1), 0x34);
    const uint8_t b64[] = {0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(get_u64_be(b64), 4294967296ull);
    const uint8_t bmax[] = {0xFF, 0xFE, 0xFD, 0xFC};
    EXPECT_EQ(get_u32_be(bmax), 0xFFFEFDFCu);

    uint8_t out[8] = {};
    EXPECT_EQ(put_u32_be(out, 0x01020304), 4);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[3], 4);
    EXPECT_EQ(put_u16_be(out + 4, 0xABCD), 2);
    EXPECT_EQ(put_u8(out + 6, 0x7F), 1);
    EXPECT_EQ(get_u32_be(out), 0x01020304u);
    EXPECT_EQ(get_u16_be(out + 4), 0xABCD);
    EXPECT_EQ(out[6], 0x7F);
}

TEST(Clocks, FixedInstants)
{
    EXPECT_EQ(sys_ntp_time_at(0, 1500), 2208988800001000ull);  // half millisecond dropped
    EXPECT_EQ(sys_clock_time_at(1, 500000, 90000), 135000u);
    // Wraps modulo 2^32: 47722 s at 90 kHz is just past one wrap.
    EXPECT_EQ(sys_clock_time_at(47722, 0, 90000), static_cast<uint32_t>(47722ull * 90000 % 4294967296ull));
    EXPECT_EQ(sys_clock_time_at(5, 0, 0), 0u);
    // Seconds past 2038 (the signed field wrapped) keep counting forward.
    int32_t after_2038 = static_cast<int32_t>(static_cast<uint32_t>(2200000000u));
    EXPECT_EQ(sys_ntp_time_at(after_2038, 0), (2200000000ull + 2208988800ull) * 1000000ull);
}

// time() reads the coarse clock, which can still show the previous second
// when the precise clock has passed it.
time_t precise_now()
{
    struct timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

TEST(Clocks, CurrentReadingsFollowTheWallClock)
{
    time_t before = precise_now();
    uint64_t ntp = sys_get_ntp_time();
    time_t after = precise_now();
    uint64_t sec = ntp / 1000000 - 2208988800ull;
    EXPECT_GE(sec, static_cast<uint64_t>(before));
    EXPECT_LE(sec, static_cast<uint64_t>(after));
    EXPECT_EQ(ntp % 1000, 0u);

    uint32_t ticks = sys_get_clock_time(1);
    EXPECT_GE(ticks, static_cast<uint32_t>(before));
    EXPECT_LE(ticks, static_cast<uint32_t>(precise_now()) + 1);
}

}  // namespace
