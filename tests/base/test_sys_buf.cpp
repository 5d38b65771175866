/*
 * Tests the net buffer and JDRV record pools from sys_buf.h. Each fixture test starts from
 * `sys_buf_init(8)` and ends with `sys_buf_deinit()`, so no counts carry over between tests. The
 * tests check pool sizes, exhaustion, freeing, a repeated init, and returning records through a
 * list. The last test runs without the fixture to check behaviour when no pools exist.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "sys_buf.h"

namespace {

class SysBuf : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(1, sys_buf_init(8)); }
    void TearDown() override { sys_buf_deinit(); }
};

TEST_F(SysBuf, PoolsHoldNBuffersAndEightNRecords)
{
    EXPECT_EQ(8u, net_buf_idle_num());
    // The record pool holds eight per buffer: 8 × 8 = 64.
    EXPECT_EQ(64u, jdrv_buf_idle_num());
    EXPECT_EQ(2048u, net_buf_get_size());

    char *bufs[8];
    for (auto &b : bufs) {
        b = net_buf_get_idle();
        ASSERT_NE(nullptr, b);
    }
    // A ninth request fails once all eight buffers are out.
    EXPECT_EQ(nullptr, net_buf_get_idle());
    JDRV *recs[64];
    for (auto &r : recs) {
        r = jdrv_buf_get_idle();
        ASSERT_NE(nullptr, r);
    }
    EXPECT_EQ(nullptr, jdrv_buf_get_idle());

    for (auto *b : bufs) {
        net_buf_free(b);
    }
    for (auto *r : recs) {
        jdrv_buf_free(r);
    }
    EXPECT_EQ(8u, net_buf_idle_num());
    EXPECT_EQ(64u, jdrv_buf_idle_num());
}

TEST_F(SysBuf, FreeTakesHeapBlocksAndPoolBuffers)
{
    void *heap = malloc(4000);
    net_buf_free(heap);  // the sanitizer build reports a leak if this is not freed
    net_buf_free(nullptr);

    char *b = net_buf_get_idle();
    ASSERT_NE(nullptr, b);
    // Neither the heap block nor null joined the pool, since taking one buffer leaves 7 idle
    // rather than 8.
    EXPECT_EQ(7u, net_buf_idle_num());
    net_buf_free(b);
    EXPECT_EQ(8u, net_buf_idle_num());
}

TEST_F(SysBuf, SecondInitKeepsThePools)
{
    char *b = net_buf_get_idle();
    // A second init still reports success, but the earlier pools stay: sizes remain 8 and 64, and
    // the outstanding buffer still counts.
    EXPECT_EQ(1, sys_buf_init(100));
    EXPECT_EQ(7u, net_buf_idle_num());
    EXPECT_EQ(64u, jdrv_buf_idle_num());
    net_buf_free(b);
}

TEST_F(SysBuf, RecordListsReturnEveryRecordCleared)
{
    PPSN_CTX list;
    memset(&list, 0, sizeof(list));
    ASSERT_EQ(1, jdrv_ctx_init(&list));
    jdrv_ctx_free(&list);  // empty list: no change
    EXPECT_EQ(64u, jdrv_buf_idle_num());

    char value[] = "v";
    for (int i = 0; i < 3; i++) {
        JDRV *r = jdrv_buf_get_idle();
        ASSERT_NE(nullptr, r);
        strcpy(r->header, "Name");
        r->value_string = value;
        ASSERT_EQ(1, pps_ctx_ul_add(&list, r));
    }
    // Three records linked into the list leave 64 − 3 = 61 idle.
    EXPECT_EQ(61u, jdrv_buf_idle_num());
    jdrv_ctx_free(&list);
    EXPECT_EQ(64u, jdrv_buf_idle_num());
    EXPECT_EQ(0u, pps_node_count(&list));

    // The most recently returned record is reused first, and comes back clean.
    JDRV *r = jdrv_buf_get_idle();
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("", r->header);
    EXPECT_EQ(nullptr, r->value_string);
    jdrv_buf_free(r);
}

// A plain TEST with no fixture, so no pools exist here: gets yield null and sizes read zero.
TEST(SysBufNoPool, GetsReturnNullWithoutPools)
{
    EXPECT_EQ(nullptr, net_buf_get_idle());
    EXPECT_EQ(nullptr, jdrv_buf_get_idle());
    EXPECT_EQ(0u, net_buf_get_size());
    EXPECT_EQ(0u, net_buf_idle_num());
}

}  // namespace
