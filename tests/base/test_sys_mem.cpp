#include "sys_mem.h"

#include <gtest/gtest.h>

namespace {

TEST(SysMem, HandsBackOnlyAfterAFallFromThePeak)
{
    constexpr size_t M = 1u << 20;
    struct Step {
        size_t in_use;
        int due;
    };
    // Growth raises the peak; small falls wait; a fall of the threshold
    // from the highest point since the last hand-back is due, once.
    const Step steps[] = {{2 * M, 0}, {30 * M, 0}, {28 * M, 0}, {26 * M, 1}, {25 * M, 0},
                          {23 * M, 0}, {22 * M, 1}, {40 * M, 0}, {36 * M + 1, 0}, {36 * M, 1}};
    size_t peak = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.in_use);
        EXPECT_EQ(s.due, sys_mem_trim_due(s.in_use, &peak));
    }
}

}  // namespace
