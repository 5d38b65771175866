// The shared multicast table: streams are told apart by their whole path and
// query, every session leaves once, an owner hands the group on, and a
// fifth stream finds no entry.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "rtsp_mcast.h"
#include "rtsp_rsua.h"

namespace {

// Each test gets a fresh session pool and multicast table; session() takes an idle session,
// registers it, gives it a url and records it so TearDown can return it.
class RtspMcast : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(1, rsua_init());
        ASSERT_EQ(1, rmc_init());
    }
    // Sessions go back to idle first, then the multicast table is torn down before the session
    // pool it refers to.
    void TearDown() override
    {
        for (RUA *r : used_) {
            rsua_set_idle_rua(r);
        }
        rmc_deinit();
        rsua_deinit();
    }
    RUA *session(const char *url)
    {
        RUA *r = rsua_get_idle_rua();
        EXPECT_NE(r, nullptr);
        rsua_add_rua(r);
        snprintf(r->url, sizeof(r->url), "%s", url);
        used_.push_back(r);
        return r;
    }
    static int entries()
    {
        int n = 0;
        // Counts table entries by walking from rmc_lookup_start to null; every walk ends with
        // rmc_lookup_stop.
        for (RMC_ENTRY *e = rmc_lookup_start(); e != nullptr; e = rmc_lookup_next(e)) {
            n++;
        }
        rmc_lookup_stop();
        return n;
    }
    std::vector<RUA *> used_;
};

// The identity drops the scheme, host and port, including a bracketed IPv6 host, and keeps path
// and query; a url with no path gives "", and a bare name is its own identity.
TEST(RtspMcastIdentity, PathAndQueryOfTheUrl)
{
    struct {
        const char *url;
        const char *identity;
    } cases[] = {{"rtsp://127.0.0.1:554/duzedirevo", "duzedirevo"},
                 {"rtsp://host/duzedirevo?ve=JPEG", "duzedirevo?ve=JPEG"},
                 {"rtsp://[::1]:8554/cam1", "cam1"},
                 {"rtsp://host", ""},
                 {"cam1", "cam1"}};
    for (const auto &c : cases) {
        EXPECT_STREQ(rmc_stream_identity(c.url), c.identity) << c.url;
    }
}

// cam10 shares a prefix and cam1?ve=JPEG differs only in the query, yet neither joins cam1; the
// same path on another host does.
TEST_F(RtspMcast, JoinsOnlyTheSameStreamWhateverTheHost)
{
    RUA *owner = session("rtsp://a:554/cam1");
    ASSERT_EQ(1, rmc_get_idle(owner));
    EXPECT_TRUE(rua_flags(owner) & RUA_F_MC_OWNER);
    EXPECT_EQ(nullptr, rmc_add_user(session("rtsp://a:554/cam10")));
    EXPECT_EQ(nullptr, rmc_add_user(session("rtsp://a:554/cam1?ve=JPEG")));
    RUA *member = session("rtsp://127.0.0.1/cam1");
    RMC_ENTRY *e = rmc_add_user(member);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e, rmc_entry_of(owner));
    EXPECT_EQ(2, e->users);
    // The entry stores its owner as the owner's index in the session pool.
    EXPECT_EQ((int32_t)rsua_get_index(owner), e->owner);
}

TEST_F(RtspMcast, OwnerLeavingFirstHandsOnAndTheLastLeaveFrees)
{
    RUA *owner = session("rtsp://a/cam");
    ASSERT_EQ(1, rmc_get_idle(owner));
    RUA *m1 = session("rtsp://a/cam");
    RUA *m2 = session("rtsp://a/cam");
    ASSERT_NE(nullptr, rmc_add_user(m1));
    ASSERT_NE(nullptr, rmc_add_user(m2));
    RMC_ENTRY *e = rmc_entry_of(m1);

    RUA *heir = nullptr;
    // Returns the 2 remaining users and hands ownership to m1, the first member, whose flags
    // switch from user to owner.
    EXPECT_EQ(2, rmc_del_owner(owner, &heir));
    ASSERT_EQ(heir, m1);
    EXPECT_EQ((int32_t)rsua_get_index(m1), e->owner);
    EXPECT_TRUE(rua_flags(m1) & RUA_F_MC_OWNER);
    EXPECT_FALSE(rua_flags(m1) & RUA_F_MC_USER);
    // Leaving twice changes nothing.
    EXPECT_EQ(0, rmc_del_owner(owner, &heir));
    EXPECT_EQ(nullptr, heir);
    EXPECT_EQ(2, e->users);

    // Removing m2 keeps the entry; it is freed only when the last session, now the owner m1,
    // leaves with no heir.
    EXPECT_EQ(1, rmc_del_user(m2));
    EXPECT_EQ(1, entries());
    EXPECT_EQ(0, rmc_del_owner(m1, &heir));
    EXPECT_EQ(nullptr, heir);
    EXPECT_EQ(0, entries());
}

TEST_F(RtspMcast, FifthStreamGetsNoEntry)
{
    // Four streams fill the table, so the fifth, held in a stack RUA outside the pool, gets no
    // entry until one owner leaves and frees its slot.
    const char *urls[] = {"rtsp://a/s1", "rtsp://a/s2", "rtsp://a/s3", "rtsp://a/s4"};
    std::vector<RUA *> owners;
    for (const char *u : urls) {
        owners.push_back(session(u));
        ASSERT_EQ(1, rmc_get_idle(owners.back()));
    }
    RUA extra{};
    snprintf(extra.url, sizeof(extra.url), "rtsp://a/s5");
    EXPECT_EQ(0, rmc_get_idle(&extra));
    RUA *heir = nullptr;
    rmc_del_owner(owners[0], &heir);
    EXPECT_EQ(1, rmc_get_idle(&extra));
}

}  // namespace
