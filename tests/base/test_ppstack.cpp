/*
 * Tests a pool of fixed-size units reached by index and by pointer, whose free units form a free
 * list and whose taken units can be linked into used lists; list ends are kept as offsets from
 * fl_base. A random run compares the free list and two used lists, one with a mutex and one
 * without, against standard containers and walks them both ways after every step. Other tests
 * cover refusing units in the wrong list and bad pointers, with their logged messages, reinit,
 * caller-provided memory, size limits, mutex failure and null arguments. Lookups keep a list's
 * recursive mutex until pps_post_mutex, and a threaded test ends with every unit back in the pool.
 */
#include "ppstack.h"

#include "alloc_fault.h"
#include "log_capture.h"
#include "thread_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

// Frees pools and the used lists made by pps_ctx_ul_init alike, so both can sit in a PoolPtr.
struct PoolDeleter {
    void operator()(PPSN_CTX *p) const { pps_fl_free(p); }
};
using PoolPtr = std::unique_ptr<PPSN_CTX, PoolDeleter>;

// Returns unit indexes in list order, front to back or back to front; at most 1001 are collected,
// so links that loop end the walk instead of hanging it. The start of the walk takes the list's
// mutex, released by pps_post_mutex at the end, also on an empty list.
std::vector<uint32_t> walk(PPSN_CTX *list, bool forward)
{
    std::vector<uint32_t> out;
    void *u = forward ? pps_lookup_start(list) : pps_lookback_start(list);
    while (u != nullptr && out.size() <= 1000) {
        out.push_back(pps_get_index(list, u));
        u = forward ? pps_lookup_next(list, u) : pps_lookback_next(list, u);
    }
    pps_post_mutex(list);
    return out;
}

// Free list and two used lists driven by random operations, checked step by
// step against a deque (free list: pop front, push front or back) and
// std::lists (used lists).
TEST(PpstackModel, RandomOperationsMatchModel)
{
    // Twelve units of 24 bytes in a locked pool; used_a gets its own mutex, while used_b lives in
    // caller storage with no lock.
    const uint32_t n = 12;
    PoolPtr pool(pps_ctx_fl_init(n, 24, 1));
    ASSERT_NE(pool, nullptr);
    PoolPtr used_a(pps_ctx_ul_init(pool.get(), 1));
    PPSN_CTX used_b;
    ASSERT_EQ(pps_ctx_ul_init_nolock(pool.get(), &used_b), 1);
    PPSN_CTX *lists[2] = {used_a.get(), &used_b};

    std::deque<uint32_t> free_model;
    for (uint32_t i = 0; i < n; i++) {
        free_model.push_back(i);
        void *u = pps_get_node_by_index(pool.get(), i);
        // Every unit starts on a 16-byte boundary, and its index round-trips through
        // pps_get_index.
        ASSERT_EQ(reinterpret_cast<uintptr_t>(u) % 16, 0u) << "units must be aligned for the callers' records";
        ASSERT_EQ(pps_get_index(pool.get(), u), i);
    }
    std::list<uint32_t> used_model[2];
    // Indexes of units taken from the free list and not yet in any list; only these may be pushed
    // back or added to a used list.
    std::vector<uint32_t> detached;
    std::mt19937 rng(1234);

    for (int step = 0; step < 6000; step++) {
        // Op 0 pops the free list's front; 1 pushes a detached unit to the free list's head or
        // tail; 2 adds one to a used list; 3 and 4 delete from a used list; 5 checks refusals. Ops
        // 1, 2 and 5 do nothing without a detached unit.
        int op = (int)(rng() % 6);
        if (op == 0) {
            void *u = pps_fl_pop(pool.get());
            if (free_model.empty()) {
                ASSERT_EQ(u, nullptr);
            } else {
                ASSERT_EQ(pps_get_index(pool.get(), u), free_model.front());
                // Overwriting all 24 bytes must leave the free list intact, which the walk after
                // this step checks.
                memset(u, 0xA5, 24);  // the caller owns the unit's bytes
                detached.push_back(free_model.front());
                free_model.pop_front();
            }
        } else if ((op == 1 || op == 2) && !detached.empty()) {
            size_t k = rng() % detached.size();
            uint32_t idx = detached[k];
            void *u = pps_get_node_by_index(pool.get(), idx);
            if (op == 1) {
                bool tail = rng() % 2 != 0;
                ASSERT_EQ(tail ? pps_fl_push_tail(pool.get(), u) : pps_fl_push(pool.get(), u), 1);
                tail ? free_model.push_back(idx) : free_model.push_front(idx);
            } else {
                int which = (int)(rng() % 2);
                bool head = rng() % 2 != 0;
                ASSERT_EQ(head ? pps_ctx_ul_add_head(lists[which], u) : pps_ctx_ul_add(lists[which], u), 1);
                head ? used_model[which].push_front(idx) : used_model[which].push_back(idx);
            }
            detached.erase(detached.begin() + (long)k);
        } else if (op == 3) {
            int which = (int)(rng() % 2);
            if (used_model[which].empty()) {
                continue;
            }
            auto it = used_model[which].begin();
            std::advance(it, (long)(rng() % used_model[which].size()));
            void *u = pps_get_node_by_index(pool.get(), *it);
            // pps_used_node confirms the unit is linked in this used list before the delete.
            ASSERT_EQ(pps_used_node(lists[which], u), 1);
            ASSERT_EQ(pps_ctx_ul_del(lists[which], u), 1);
            detached.push_back(*it);
            used_model[which].erase(it);
        } else if (op == 4 && !used_model[0].empty()) {
            // Removal during a lookup, taking the next unit first.
            pps_lookup_start(used_a.get());
            auto it = used_model[0].begin();
            std::advance(it, (long)(rng() % used_model[0].size()));
            void *u = pps_get_node_by_index(pool.get(), *it);
            // The next unit is read before the current one is deleted, and pps_ctx_ul_del_unlock
            // must return that same unit.
            void *next = pps_lookup_next(used_a.get(), u);
            ASSERT_EQ(pps_ctx_ul_del_unlock(used_a.get(), u), next);
            // The mutex taken by pps_lookup_start is held across the delete and released here.
            pps_post_mutex(used_a.get());
            detached.push_back(*it);
            used_model[0].erase(it);
        } else if (op == 5 && !detached.empty()) {
            // Units in the wrong state are refused and nothing changes.
            void *u = pps_get_node_by_index(pool.get(), detached[0]);
            // The first detached unit is in no used list, so ul_del refuses it; it is not idle
            // either, and pps_busy_node reports it taken.
            ASSERT_EQ(pps_ctx_ul_del(lists[0], u), 0);
            ASSERT_EQ(pps_idle_node(pool.get(), u), 0);
            ASSERT_EQ(pps_busy_node(pool.get(), u), 1);
        }
        // After every step the free count and both walk directions of each list must match the
        // models.
        ASSERT_EQ(pps_node_count(pool.get()), free_model.size());
        ASSERT_EQ(walk(pool.get(), true), std::vector<uint32_t>(free_model.begin(), free_model.end()));
        for (int w = 0; w < 2; w++) {
            std::vector<uint32_t> fwd(used_model[w].begin(), used_model[w].end());
            std::vector<uint32_t> back(fwd.rbegin(), fwd.rend());
            ASSERT_EQ(pps_node_count(lists[w]), fwd.size());
            ASSERT_EQ(walk(lists[w], true), fwd);
            ASSERT_EQ(walk(lists[w], false), back);
        }
    }
}

TEST(PpstackPool, YieldsEveryUnitOnceThenNull)
{
    PoolPtr pool(pps_ctx_fl_init(5, 100, 1));
    std::set<void *> seen;
    for (uint32_t i = 0; i < 5; i++) {
        void *u = pps_fl_pop(pool.get());
        ASSERT_EQ(u, pps_get_node_by_index(pool.get(), i)) << "first pops come in index order";
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 5u);
    EXPECT_EQ(pps_fl_pop(pool.get()), nullptr);
    // pop_cnt counts only the five pops that returned a unit, not the final null.
    EXPECT_EQ(pool->pop_cnt, 5u);
}

TEST(PpstackPool, RefusesUnitsInTheWrongList)
{
    LogCapture log;
    PoolPtr pool(pps_ctx_fl_init(3, 16, 1));
    PoolPtr used(pps_ctx_ul_init(pool.get(), 1));
    void *free_unit = pps_get_node_by_index(pool.get(), 2);

    // Unit 2 was never popped, so it is still free and cannot join a used list.
    EXPECT_EQ(pps_ctx_ul_add(used.get(), free_unit), 0) << "a unit still in the free list";
    EXPECT_EQ(pps_node_count(used.get()), 0u);

    // Unit 0 comes off the head; pushing it back succeeds once, and a second push to either end is
    // refused and logged.
    void *u = pps_fl_pop(pool.get());
    ASSERT_EQ(pps_fl_push(pool.get(), u), 1);
    EXPECT_EQ(pps_fl_push(pool.get(), u), 0);
    EXPECT_TRUE(log.has("pps_fl_push, unit node 0 already in freelist !!!"));
    EXPECT_EQ(pps_fl_push_tail(pool.get(), u), 0);
    EXPECT_TRUE(log.has("pps_fl_push_tail, unit node 0 already in freelist !!!"));
    EXPECT_EQ(pps_node_count(pool.get()), 3u);

    // A unit still linked in a used list must not enter the free list too.
    u = pps_fl_pop(pool.get());
    ASSERT_EQ(pps_ctx_ul_add(used.get(), u), 1);
    EXPECT_EQ(pps_fl_push(pool.get(), u), 0);
    EXPECT_EQ(pps_node_count(pool.get()), 2u);
    EXPECT_EQ(pps_ctx_ul_add(used.get(), u), 0) << "already in a used list";

    // Deleting the only unit leaves the list empty.
    ASSERT_EQ(pps_ctx_ul_del(used.get(), u), 1);
    // Head and tail offsets of 0 mark the used list empty again.
    EXPECT_EQ(used->head_offset, 0u);
    EXPECT_EQ(used->tail_offset, 0u);
    EXPECT_EQ(pps_node_count(used.get()), 0u);
    // A second delete is refused and logged as an empty used list.
    EXPECT_EQ(pps_ctx_ul_del(used.get(), u), 0);
    EXPECT_TRUE(log.has("pps_used_node, used list is empty!!!"));
    // Only now, in no list, may the unit return to the pool.
    EXPECT_EQ(pps_fl_push_tail(pool.get(), u), 1);
    EXPECT_EQ(pps_node_count(pool.get()), 3u);
}

TEST(PpstackPool, ValidatesUnitPointers)
{
    LogCapture log;
    PoolPtr pool(pps_ctx_fl_init(4, 40, 0));
    char *first = static_cast<char *>(pps_get_node_by_index(pool.get(), 0));
    char *last = static_cast<char *>(pps_get_node_by_index(pool.get(), 3));
    uint32_t stride = pool->unit_size;
    // stride is the unit size the pool keeps; the last unit's distance from the first confirms it.
    ASSERT_EQ(last - first, 3 * (long)stride);

    struct Case {
        const char *name;
        char *ptr;
        int safe;
        uint32_t index;
    } cases[] = {
        {"first unit", first, 1, 0},
        {"last unit", last, 1, 3},
        {"one byte past a unit", first + 1, 0, 0xFFFFFFFFu},
        {"before the first unit", first - stride, 0, 0xFFFFFFFFu},
        {"the unit after the last", last + stride, 0, 0xFFFFFFFFu},
        {"the pool record", reinterpret_cast<char *>(pool.get()), 0, 0xFFFFFFFFu},
    };
    // Only exact unit starts inside the pool pass pps_safe_node, every other pointer maps to index
    // 0xFFFFFFFF, and each push is refused, bad pointer or not.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pps_safe_node(pool.get(), c.ptr), c.safe);
        EXPECT_EQ(pps_get_index(pool.get(), c.ptr), c.index);
        EXPECT_EQ(pps_fl_push(pool.get(), c.ptr), 0);  // pool units are all free already
    }
    EXPECT_TRUE(log.has("offset[0x00000001],like entry[0]"));
    EXPECT_TRUE(log.has("pps_fl_push, unit ptr error!!!"));
    EXPECT_TRUE(log.has("pps_get_index, unit ptr error!!!"));
    EXPECT_EQ(pps_node_count(pool.get()), 4u);

    EXPECT_EQ(pps_get_node_by_index(pool.get(), 3), last);
    // Index 4 is one past the last unit and is refused with a log naming it; the all-ones index is
    // refused too, but no log names it.
    EXPECT_EQ(pps_get_node_by_index(pool.get(), 4), nullptr);
    EXPECT_TRUE(log.has("pps_get_node_by_index, index [4]error!!!"));
    EXPECT_EQ(pps_get_node_by_index(pool.get(), 0xFFFFFFFFu), nullptr);
    EXPECT_FALSE(log.has("index [4294967295]"));
}

TEST(PpstackPool, ReinitReturnsEveryUnit)
{
    PoolPtr pool(pps_ctx_fl_init(4, 8, 1));
    void *a = pps_fl_pop(pool.get());
    memset(a, 0xFF, 8);
    pps_fl_pop(pool.get());
    // pps_fl_reinit puts every unit back in index order although two were out, and the first byte
    // of a, filled with 0xFF above, reads 0 afterwards.
    pps_fl_reinit(pool.get());
    EXPECT_EQ(pps_node_count(pool.get()), 4u);
    EXPECT_EQ(walk(pool.get(), true), (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(static_cast<unsigned char *>(a)[0], 0u);
}

TEST(PpstackPool, AssignedMemoryIsTheCallers)
{
    LogCapture log;
    alignas(16) static char mem[4096];
    // 100 bytes cannot hold eight 64-byte units, so the call is refused with a log.
    EXPECT_EQ(pps_ctx_fl_init_assign(mem, 100, 8, 64, 0), nullptr);
    EXPECT_TRUE(log.has("pps_ctx_fl_init_assign, assign mem len too short!!!"));
    // A start 8 bytes into the 16-byte-aligned buffer is refused as well.
    EXPECT_EQ(pps_ctx_fl_init_assign(mem + 8, sizeof(mem) - 8, 8, 64, 0), nullptr);

    PPSN_CTX *pool = pps_ctx_fl_init_assign(mem, sizeof(mem), 8, 64, 1);
    // On success the pool record sits at the very start of the caller's buffer.
    ASSERT_EQ(pool, reinterpret_cast<PPSN_CTX *>(mem));
    EXPECT_EQ(pps_node_count(pool), 8u);
    void *u = pps_fl_pop(pool);
    EXPECT_EQ(pps_fl_push_tail(pool, u), 1);
    pps_fl_free(pool);  // closes the mutex, leaves the caller's memory alone
}

TEST(PpstackPool, CreationRefusesImpossibleSizes)
{
    EXPECT_EQ(pps_ctx_fl_init(0, 16, 1), nullptr);
    // 0x01000000 units of 4096 bytes need 2^24 * 2^12 = 2^36 bytes.
    EXPECT_EQ(pps_ctx_fl_init(0x01000000u, 4096, 1), nullptr) << "beyond 32-bit offsets";
    // The largest unit count and size together must be refused too.
    EXPECT_EQ(pps_ctx_fl_init(0xFFFFFFFFu, 0xFFFFFFFFu, 0), nullptr);
}

// Every creation that asks for a mutex fails whole when the mutex cannot be
// made, and leaves nothing allocated behind.
TEST(PpstackPool, MutexFailureFailsCreation)
{
    // A generic lambda, so pointer results and the int result of pps_ctx_ul_init_assign share one
    // check, where false means null or 0.
    auto expect_clean = [](auto result, long leaked) {
        EXPECT_FALSE(result);
        EXPECT_EQ(leaked, 0);
    };
    auto free_pool = [](PPSN_CTX *p) { pps_fl_free(p); };
    // Each creation that asks for a mutex shows exactly one failure point.
    EXPECT_EQ(alloc_fault::each_failure_point([] { return pps_ctx_fl_init(4, 32, 1); }, expect_clean, free_pool), 1);

    alignas(16) static char mem[2048];
    EXPECT_EQ(alloc_fault::each_failure_point([] { return pps_ctx_fl_init_assign(mem, sizeof(mem), 4, 32, 1); },
                                              expect_clean, free_pool),
              1);

    PoolPtr pool(pps_ctx_fl_init(4, 32, 0));
    EXPECT_EQ(alloc_fault::each_failure_point([&] { return pps_ctx_ul_init(pool.get(), 1); }, expect_clean,
                                              free_pool),
              1);
    PPSN_CTX list;
    EXPECT_EQ(alloc_fault::each_failure_point([&] { return pps_ctx_ul_init_assign(&list, pool.get(), 1); },
                                              expect_clean, [&](int) { pps_ctx_ul_deinit(&list); }),
              1);
    // With the mutex failure armed again the init returns 0, and the record it leaves must refuse
    // units afterwards.
    alloc_fault::arm(1);
    EXPECT_EQ(pps_ctx_ul_init_assign(&list, pool.get(), 1), 0);
    alloc_fault::disarm();
    EXPECT_EQ(pps_ctx_ul_add(&list, pps_fl_pop(pool.get())), 0) << "a failed record stays unusable";

    // Creations without a mutex need none.
    alloc_fault::arm(1);
    PoolPtr plain(pps_ctx_fl_init(2, 8, 0));
    alloc_fault::disarm();
    EXPECT_NE(plain, nullptr);
}

TEST(PpstackPool, NullObjectsAreAccepted)
{
    PoolPtr pool(pps_ctx_fl_init(2, 8, 1));
    void *unit = pps_get_node_by_index(pool.get(), 0);
    PPSN_CTX list;
    struct Case {
        const char *name;
        // Each call is wrapped in a std::function, so it runs inside the loop and its result is
        // widened to long long.
        std::function<long long()> call;
        long long expect;
    } cases[] = {
        {"fl_pop", [] { return (long long)(uintptr_t)pps_fl_pop(nullptr); }, 0},
        {"fl_push", [&] { return (long long)pps_fl_push(nullptr, unit); }, 0},
        {"fl_push null unit", [&] { return (long long)pps_fl_push(pool.get(), nullptr); }, 0},
        {"fl_push_tail", [&] { return (long long)pps_fl_push_tail(nullptr, unit); }, 0},
        {"ul_init", [] { return (long long)(uintptr_t)pps_ctx_ul_init(nullptr, 1); }, 0},
        {"ul_init_nolock", [&] { return (long long)pps_ctx_ul_init_nolock(nullptr, &list); }, 0},
        {"ul_init_nolock null list", [&] { return (long long)pps_ctx_ul_init_nolock(pool.get(), nullptr); }, 0},
        {"ul_add", [&] { return (long long)pps_ctx_ul_add(nullptr, unit); }, 0},
        {"ul_del", [&] { return (long long)pps_ctx_ul_del(nullptr, unit); }, 0},
        {"lookup_start", [] { return (long long)(uintptr_t)pps_lookup_start(nullptr); }, 0},
        {"lookup_next", [&] { return (long long)(uintptr_t)pps_lookup_next(nullptr, unit); }, 0},
        {"lookup_next null unit", [&] { return (long long)(uintptr_t)pps_lookup_next(pool.get(), nullptr); }, 0},
        {"node_count", [] { return (long long)pps_node_count(nullptr); }, 0},
        {"get_index", [&] { return (long long)pps_get_index(nullptr, unit); }, 0xFFFFFFFFll},
        {"get_node_by_index", [] { return (long long)(uintptr_t)pps_get_node_by_index(nullptr, 0); }, 0},
        {"safe_node", [&] { return (long long)pps_safe_node(nullptr, unit); }, 0},
        {"unit_header", [] { return (long long)(uintptr_t)pps_unit_header(nullptr); }, 0},
        {"header_unit", [] { return (long long)(uintptr_t)pps_header_unit(nullptr); }, 0},
        {"head_offset", [] { return (long long)pps_head_offset(nullptr); }, 0},
        {"used_node", [&] { return (long long)pps_used_node(nullptr, unit); }, 0},
        {"idle_node", [&] { return (long long)pps_idle_node(nullptr, unit); }, 0},
        {"next_node", [&] { return (long long)(uintptr_t)pps_next_node(nullptr, unit); }, 0},
        {"node_next", [] { return (long long)(uintptr_t)_pps_node_next(nullptr, nullptr); }, 0},
        {"del_unlock", [&] { return (long long)(uintptr_t)pps_ctx_ul_del_unlock(nullptr, unit); }, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), c.expect) << c.name;
    }
    pps_post_mutex(nullptr);
    pps_fl_free(nullptr);
    pps_fl_reinit(nullptr);
    pps_ctx_ul_deinit(nullptr);
    pps_fl_dump(nullptr);
    // The null calls left the real pool unchanged.
    EXPECT_EQ(pps_node_count(pool.get()), 2u);
}

TEST(PpstackLookup, HoldsTheListUntilPosted)
{
    PoolPtr pool(pps_ctx_fl_init(4, 8, 1));
    PoolPtr used(pps_ctx_ul_init(pool.get(), 1));
    void *u = pps_fl_pop(pool.get());

    // Even on an empty list the lookup keeps the mutex.
    EXPECT_EQ(pps_lookup_start(used.get()), nullptr);
    // The add runs on another thread and must wait while the lookup holds the mutex.
    probe::BlockingCall adder([&] { pps_ctx_ul_add(used.get(), u); });
    EXPECT_TRUE(adder.blocked());
    EXPECT_FALSE(adder.finished());
    pps_post_mutex(used.get());
    adder.join();
    EXPECT_EQ(pps_node_count(used.get()), 1u);

    // The holder of a lookup may delete from the same list (recursive mutex).
    void *v = pps_fl_pop(pool.get());
    ASSERT_EQ(pps_ctx_ul_add(used.get(), v), 1);
    // Each unit's successor is read before the unit is deleted and pushed back to the pool.
    for (void *p = pps_lookup_start(used.get()); p != nullptr;) {
        void *next = pps_lookup_next(used.get(), p);
        EXPECT_EQ(pps_ctx_ul_del(used.get(), p), 1);
        EXPECT_EQ(pps_fl_push(pool.get(), p), 1);
        p = next;
    }
    pps_post_mutex(used.get());
    EXPECT_EQ(pps_node_count(used.get()), 0u);
    EXPECT_EQ(pps_node_count(pool.get()), 4u);
}

TEST(PpstackLookup, NeighboursHeadersAndOffsets)
{
    LogCapture log;
    PoolPtr pool(pps_ctx_fl_init(4, 20, 1));
    PPSN_CTX used;
    // A caller record is given the pool and a mutex by pps_ctx_ul_init_assign.
    ASSERT_EQ(pps_ctx_ul_init_assign(&used, pool.get(), 1), 1);
    void *u[3];
    for (auto &p : u) {
        p = pps_fl_pop(pool.get());
        ASSERT_EQ(pps_ctx_ul_add(&used, p), 1);
    }
    // Offsets are measured from fl_base: head is u[0] and tail u[2], since each unit was added at
    // the tail in pop order.
    EXPECT_EQ(pps_head_offset(&used), (uint32_t)(static_cast<char *>(u[0]) - used.fl_base));
    EXPECT_EQ(pps_tail_offset(&used), (uint32_t)(static_cast<char *>(u[2]) - used.fl_base));
    EXPECT_EQ(pps_next_node(&used, u[0]), u[1]);
    EXPECT_EQ(pps_prev_node(&used, u[1]), u[0]);
    // The tail has no successor.
    EXPECT_EQ(pps_next_node(&used, u[2]), nullptr);

    // The header-level lookup returns the head's header, which pps_header_unit maps back to u[0];
    // pps_unit_header goes the other way.
    PPSN *h = _pps_lookup_start(&used);
    EXPECT_EQ(pps_header_unit(h), u[0]);
    EXPECT_EQ(_pps_node_next(&used, h), pps_unit_header(u[1]));
    // Deleting by header returns the next header; a second delete of the same header is refused
    // and logged, and the lookup's mutex is released only after both.
    PPSN *next = pps_ctx_ul_del_node_unlock(&used, h);
    EXPECT_EQ(next, pps_unit_header(u[1]));
    EXPECT_EQ(pps_ctx_ul_del_node_unlock(&used, h), nullptr);
    EXPECT_TRUE(log.has("pps_ctx_ul_del_node_unlock, unit not in used list!!!"));
    pps_post_mutex(&used);
    EXPECT_EQ(pps_fl_push(pool.get(), u[0]), 1) << "a unit unlinked without lock can go back to its pool";

    // Walking back starts at the tail's header, and this lookup too needs pps_post_mutex.
    EXPECT_EQ(_pps_lookback_start(&used), pps_unit_header(u[2]));
    pps_post_mutex(&used);
    // One unit past the highest unit offset lies outside the pool, so each neighbour call refuses
    // it and logs its own message.
    char *outside = used.fl_base + used.high_offset + used.unit_size;
    EXPECT_EQ(_pps_node_next(&used, pps_unit_header(outside)), nullptr);
    EXPECT_TRUE(log.has("_pps_node_next, unit ptr error!!!!!!"));
    EXPECT_EQ(pps_lookup_next(&used, outside), nullptr);
    EXPECT_TRUE(log.has("pps_lookup_next, unit ptr error!!!"));
    EXPECT_EQ(pps_lookback_next(&used, outside), nullptr);
    EXPECT_TRUE(log.has("pps_lookback_next, unit ptr error!!!"));

    // Deinit empties the record: count and head offset read 0 and the mutex is gone.
    pps_ctx_ul_deinit(&used);
    EXPECT_EQ(pps_node_count(&used), 0u);
    EXPECT_EQ(pps_head_offset(&used), 0u);
    EXPECT_EQ(used.ctx_mutex, nullptr);
}

TEST(PpstackLookup, DumpReportsTheFreeList)
{
    LogCapture log;
    PoolPtr pool(pps_ctx_fl_init(3, 8, 1));
    // One of three 8-byte units is taken; the dump reports a unit size of 32 and the two remaining
    // free units.
    pps_fl_pop(pool.get());
    pps_fl_dump(pool.get());
    EXPECT_TRUE(log.has("::unit size = 32,unit num = 2,"));
    EXPECT_TRUE(log.has("FreeList Linked item count[2]"));

    pool->node_num = 1;  // a count that disagrees with the links
    pps_fl_dump(pool.get());
    EXPECT_TRUE(log.has("!!!FreeList Error,Linked item count[2] > real item count[1]"));
    // node_num is restored so it agrees with the links again when the pool is freed.
    pool->node_num = 2;
}

// Record a worker writes into each unit it takes, read back by walkers while the unit is listed.
struct Unit {
    uint32_t owner;   // worker number
    uint32_t serial;  // per-worker counter
    // 1 when the worker leaves the unit for a walker to delete and return to the pool.
    uint32_t reapable;
    uint32_t check;   // owner ^ serial, to spot torn or reused units
};

// Workers take units from the pool, list them in a shared used list and
// give them back; some they leave in the list for the walkers, which remove
// them during their lookups. Afterwards every unit is back in the pool.
TEST(PpstackConcurrency, TakeReturnAndWalkTogether)
{
    // Six workers keep at most four units each, 24 of the 48, so a pop can still fail while handed
    // units wait for a walker.
    const uint32_t units = 48;
    const int workers = 6, walkers = 2, rounds = 3000;
    PoolPtr pool(pps_ctx_fl_init(units, sizeof(Unit), 1));
    PoolPtr used(pps_ctx_ul_init(pool.get(), 1));
    std::atomic<int> handed{0}, reaped{0}, walks{0}, workers_left{workers};
    std::atomic<bool> bad{false};

    std::vector<std::thread> threads;
    for (int w = 0; w < workers; w++) {
        threads.emplace_back([&, w] {
            std::mt19937 rng((unsigned)w);
            std::vector<Unit *> kept;
            for (int i = 0; i < rounds; i++) {
                // Below four kept units the worker tries to take one; if the pool is empty it
                // falls through and returns a kept unit instead.
                if (kept.size() < 4) {
                    auto *u = static_cast<Unit *>(pps_fl_pop(pool.get()));
                    if (u != nullptr) {
                        *u = Unit{(uint32_t)w, (uint32_t)i, 0, (uint32_t)w ^ (uint32_t)i};
                        bool give = rng() % 4 == 0;
                        u->reapable = give ? 1 : 0;
                        if (pps_ctx_ul_add(used.get(), u) != 1) {
                            bad = true;
                        }
                        // A handed unit is no longer the worker's, and only kept ones are deleted
                        // by it later; either way the round ends here.
                        give ? (void)handed++ : kept.push_back(u);
                        continue;
                    }
                }
                if (!kept.empty()) {
                    Unit *u = kept.back();
                    kept.pop_back();
                    // A kept unit must still hold its owner, since while listed it cannot be
                    // popped by anyone else.
                    if (u->owner != (uint32_t)w || pps_ctx_ul_del(used.get(), u) != 1) {
                        bad = true;
                    }
                    int ok = rng() % 2 ? pps_fl_push(pool.get(), u) : pps_fl_push_tail(pool.get(), u);
                    if (ok != 1) {
                        bad = true;
                    }
                }
            }
            for (Unit *u : kept) {
                if (pps_ctx_ul_del(used.get(), u) != 1 || pps_fl_push(pool.get(), u) != 1) {
                    bad = true;
                }
            }
            workers_left--;
        });
    }
    for (int k = 0; k < walkers; k++) {
        threads.emplace_back([&] {
            for (;;) {
                bool last = workers_left == 0;  // one more full sweep after the workers are done
                uint32_t n = 0;
                auto *u = static_cast<Unit *>(pps_lookup_start(used.get()));
                // The count is read inside the lookup, so no worker changes the list until the
                // walk ends, and the units visited must equal it.
                uint32_t count = pps_node_count(used.get());
                while (u != nullptr) {
                    auto *next = static_cast<Unit *>(pps_lookup_next(used.get(), u));
                    n++;
                    // check must still equal owner ^ serial, and the unit must be linked in this
                    // used list.
                    if ((u->owner ^ u->serial) != u->check || pps_used_node(used.get(), u) != 1) {
                        bad = true;
                    }
                    if (u->reapable) {
                        // Reaped units go back to the free list's tail.
                        if (pps_ctx_ul_del(used.get(), u) != 1 || pps_fl_push_tail(pool.get(), u) != 1) {
                            bad = true;
                        }
                        reaped++;
                    }
                    u = next;
                }
                pps_post_mutex(used.get());
                if (n != count) {
                    bad = true;
                }
                walks++;
                if (last) {
                    break;
                }
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_FALSE(bad);
    EXPECT_GT(walks, 0);
    EXPECT_EQ(handed.load(), reaped.load());
    EXPECT_EQ(pps_node_count(used.get()), 0u);
    EXPECT_EQ(pps_node_count(pool.get()), units);
    // Every unit taken was given back, so pops and pushes balance.
    EXPECT_EQ(pool->pop_cnt, pool->push_cnt);
    // Sorted, the free list must name each of the 48 indexes exactly once.
    std::vector<uint32_t> all = walk(pool.get(), true);
    std::sort(all.begin(), all.end());
    std::vector<uint32_t> expect(units);
    for (uint32_t i = 0; i < units; i++) {
        expect[i] = i;
    }
    EXPECT_EQ(all, expect);
}

}  // namespace
