/*
 * Exercises a doubly linked list that holds caller data pointers and can carry a mutex. A random
 * run checks every step against std::list, and the contents helper walks each result with a
 * lookup, checking the backward links and the tail as it goes. Edge tests cover removal during a
 * lookup, clearing, a creation that fails when its mutex cannot be made, and null arguments. The
 * concurrency tests rely on a lookup keeping the list locked until dlist_lookup_end, so code
 * inside a lookup can remove nodes while other threads wait. Heap use is compared before and after
 * to prove nothing stays allocated.
 */
#include "dlist.h"

#include "alloc_fault.h"
#include "thread_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <list>
#include <random>
#include <thread>
#include <vector>

namespace {

// Data comes from malloc, so the list or the test can release it with free, and the heap-use
// checks see every block.
int *heap_int(int v)
{
    auto *p = static_cast<int *>(malloc(sizeof(int)));
    *p = v;
    return p;
}

// Values front to back, checking that the backward links agree.
std::vector<int> contents(DLIST *list)
{
    std::vector<int> out;
    DLIST_NODE *prev = nullptr;
    // The walk runs between dlist_lookup_start and dlist_lookup_end, so on a list with a mutex no
    // other thread changes it meanwhile.
    for (DLIST_NODE *n = dlist_lookup_start(list); n != nullptr; n = dlist_lookup_next(list, n)) {
        EXPECT_EQ(n->prev, prev);
        out.push_back(*static_cast<int *>(n->data));
        prev = n;
    }
    // After the loop prev is the last node visited, or null for an empty list, and it must equal
    // the tail.
    EXPECT_EQ(dlist_get_tail(list), prev);
    dlist_lookup_end(list);
    return out;
}

// Random insertions and removals against std::list; the list frees the
// remaining data itself, leaving no allocation behind.
TEST(DlistModel, RandomOperationsMatchModel)
{
    // Heap use is sampled before the list exists and compared after dlist_free, so data still
    // listed at the end must be released by the list itself.
    size_t before = alloc_fault::heap_in_use();
    {
        DLIST *list = dlist_create(1);
        ASSERT_NE(list, nullptr);
        std::list<int> model;
        // A fixed seed makes the 4000 steps repeat exactly on every run.
        std::mt19937 rng(77);
        int next = 0;
        for (int step = 0; step < 4000; step++) {
            // Ops 0 to 4 each pick one branch; 5 and 6 both fall to the final branch, the removal
            // walk, so it runs about twice as often.
            uint32_t op = rng() % 7;
            // pos is 0 to size - 1; the model iterator and the list node are both found by
            // stepping pos times from the head.
            size_t pos = model.empty() ? 0 : rng() % model.size();
            auto it = model.begin();
            std::advance(it, (long)pos);
            DLIST_NODE *node = dlist_get_head(list);
            for (size_t i = 0; i < pos && node != nullptr; i++) {
                node = node->next;
            }
            if (op == 0) {
                ASSERT_EQ(dlist_add_tail(list, heap_int(next)), 1);
                model.push_back(next++);
            } else if (op == 1) {
                ASSERT_EQ(dlist_add_head(list, heap_int(next)), 1);
                model.push_front(next++);
            } else if (op == 2) {
                // A null node is only passed when the list is empty, where the new node becomes
                // the only one; otherwise it goes right after the node at pos, as std::next(it)
                // does in the model.
                ASSERT_EQ(dlist_insert_after(list, model.empty() ? nullptr : node, heap_int(next)), 1);
                model.insert(model.empty() ? model.begin() : std::next(it), next++);
            } else if (model.empty()) {
                // Every removal op on an empty list reduces to this check, and continue skips the
                // comparisons since nothing changed.
                EXPECT_EQ(dlist_remove_head(list), nullptr);
                continue;
            } else if (op == 3) {
                void *data = node->data;
                ASSERT_EQ(dlist_remove_data(list, data), 1);
                // The second removal of the same pointer must find nothing, so removal matches the
                // exact data pointer and takes one node.
                ASSERT_EQ(dlist_remove_data(list, data), 0);
                free(data);
                model.erase(it);
            } else if (op == 4) {
                void *data = rng() % 2 ? dlist_remove_head(list) : dlist_remove_tail(list);
                ASSERT_NE(data, nullptr);
                int v = *static_cast<int *>(data);
                ASSERT_TRUE(v == model.front() || v == model.back());
                // With one element front and back are equal, and either pop leaves the same model.
                v == model.front() ? model.pop_front() : model.pop_back();
                free(data);
            } else {
                // Removal inside a lookup, taking the next node first.
                DLIST_NODE *n = dlist_lookup_start(list);
                while (n != nullptr) {
                    DLIST_NODE *after = dlist_lookup_next(list, n);
                    // rng is drawn once per node, so each node meets a fresh residue; values are
                    // unique because next only grows, so model.remove drops exactly one.
                    if (*static_cast<int *>(n->data) % 5 == (int)(rng() % 5)) {
                        model.remove(*static_cast<int *>(n->data));
                        free(n->data);
                        ASSERT_EQ(dlist_remove(list, n), 1);
                    }
                    n = after;
                }
                dlist_lookup_end(list);
            }
            ASSERT_EQ(contents(list), std::vector<int>(model.begin(), model.end()));
            ASSERT_EQ(dlist_count(list), (int)model.size());
            ASSERT_EQ(dlist_is_empty(list), model.empty() ? 1 : 0);
        }
        // The model is non-empty here, so dlist_free below really has data to release.
        ASSERT_GT(model.size(), 0u);
        dlist_free(list);
    }
    EXPECT_EQ(alloc_fault::heap_in_use(), before);
}

TEST(DlistEdges, RemovingTheHeadDuringALookupKeepsTheRest)
{
    DLIST *list = dlist_create(0);
    for (int v : {1, 2, 3}) {
        dlist_add_tail(list, heap_int(v));
    }
    DLIST_NODE *head = dlist_lookup_start(list);
    // next is taken before the head is removed, as a caller must do when removing the current node
    // inside a lookup.
    DLIST_NODE *next = dlist_lookup_next(list, head);
    free(head->data);
    EXPECT_EQ(dlist_remove(list, head), 1);
    // The node after next, value 3, must still point back at next once the head is unlinked.
    EXPECT_EQ(dlist_lookup_next(list, next)->prev, next);
    dlist_lookup_end(list);
    EXPECT_EQ(contents(list), (std::vector<int>{2, 3}));
    EXPECT_EQ(list->head, next);

    // Removing the last nodes leaves head and tail null.
    free(dlist_remove_tail(list));
    free(dlist_remove_head(list));
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(list->tail, nullptr);
    dlist_free(list);
}

TEST(DlistEdges, ClearAndFreeReleaseNodesAndData)
{
    size_t before = alloc_fault::heap_in_use();
    DLIST *list = dlist_create(1);
    for (int v = 0; v < 10; v++) {
        dlist_add_tail(list, heap_int(v));
    }
    // dlist_clear must release the ten data blocks as well as the nodes, since the final heap
    // check allows nothing left over.
    dlist_clear(list);
    EXPECT_EQ(dlist_count(list), 0);
    EXPECT_EQ(dlist_get_head(list), nullptr);
    // The cleared list stays usable; this node and its data are released by dlist_free.
    dlist_add_head(list, heap_int(1));
    dlist_free(list);
    EXPECT_EQ(alloc_fault::heap_in_use(), before);
}

TEST(DlistEdges, MutexFailureFailsCreation)
{
    // A locked creation must show exactly one failure point, where the result is null with nothing
    // leaked; the third lambda frees any list that was made.
    int points = alloc_fault::each_failure_point(
        [] { return dlist_create(1); },
        [](DLIST *list, long leaked) {
            EXPECT_EQ(list, nullptr);
            EXPECT_EQ(leaked, 0);
        },
        [](DLIST *list) { dlist_free(list); });
    EXPECT_EQ(points, 1);
    alloc_fault::arm(1);
    DLIST *plain = dlist_create(0);
    alloc_fault::disarm();
    EXPECT_NE(plain, nullptr) << "a list without a mutex needs none";
    dlist_free(plain);
}

TEST(DlistEdges, NullObjectsAndDataAreAccepted)
{
    DLIST *list = dlist_create(1);
    int x = 0;
    // Every call runs while the array is built, in order, and each result is widened to long long
    // so pointer and int results share one comparison.
    struct Case {
        const char *name;
        long long got, expect;
    } cases[] = {
        {"add_tail null list", dlist_add_tail(nullptr, &x), 0},
        {"add_tail null data", dlist_add_tail(list, nullptr), 0},
        {"add_head null data", dlist_add_head(list, nullptr), 0},
        {"insert_after null data", dlist_insert_after(list, nullptr, nullptr), 0},
        {"lookup_start", (long long)(uintptr_t)dlist_lookup_start(nullptr), 0},
        {"lookup_next", (long long)(uintptr_t)dlist_lookup_next(list, nullptr), 0},
        {"lookback_start", (long long)(uintptr_t)dlist_lookback_start(nullptr), 0},
        {"remove", dlist_remove(nullptr, nullptr), 0},
        {"remove null node", dlist_remove(list, nullptr), 0},
        {"remove_data", dlist_remove_data(nullptr, &x), 0},
        {"remove_data absent", dlist_remove_data(list, &x), 0},
        {"remove_head", (long long)(uintptr_t)dlist_remove_head(nullptr), 0},
        {"remove_tail empty", (long long)(uintptr_t)dlist_remove_tail(list), 0},
        {"get_head", (long long)(uintptr_t)dlist_get_head(nullptr), 0},
        {"count", dlist_count(nullptr), 0},
        {"is_empty", dlist_is_empty(nullptr), 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.got, c.expect) << c.name;
    }
    // These calls return nothing; with null they must simply return.
    dlist_lookup_end(nullptr);
    dlist_lock(nullptr);
    dlist_unlock(nullptr);
    dlist_clear(nullptr);
    dlist_free(nullptr);
    // None of the refused calls left anything in the real list.
    EXPECT_EQ(dlist_count(list), 0);
    dlist_free(list);
}

// A lookup keeps the list's mutex, also on an empty list, until its end.
TEST(DlistConcurrency, LookupHoldsTheListUntilItsEnd)
{
    DLIST *list = dlist_create(1);
    // Even with no node to return, the lookup takes the mutex.
    EXPECT_EQ(dlist_lookup_start(list), nullptr);
    // The add runs on another thread and must still be waiting for the mutex the lookup holds.
    probe::BlockingCall adder([&] { dlist_add_tail(list, heap_int(5)); });
    EXPECT_TRUE(adder.blocked());
    EXPECT_FALSE(adder.finished());
    dlist_lookup_end(list);
    adder.join();
    EXPECT_EQ(contents(list), std::vector<int>{5});
    dlist_free(list);
}

// Adders and removers work on a shared list while walkers check its links
// during lookups and drop the nodes left for them.
TEST(DlistConcurrency, AddRemoveAndWalkTogether)
{
    const int adders = 4, walkers = 2, per_adder = 2000;
    DLIST *list = dlist_create(1);
    std::atomic<int> handed{0}, reaped{0}, adders_left{adders};
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int a = 0; a < adders; a++) {
        threads.emplace_back([&, a] {
            std::mt19937 rng((unsigned)a);
            std::vector<int *> mine;
            for (int i = 0; i < per_adder; i++) {
                // Odd values are left for the walkers to remove.
                bool give = rng() % 3 == 0;
                // Each value is unique and its parity says who removes it: adder a starts at a *
                // 4000, step i adds 2 * i and a handed value adds 1, so for a = 1, i = 3 a handed
                // value is 4007.
                int *d = heap_int(a * per_adder * 2 + i * 2 + (give ? 1 : 0));
                if (dlist_add_tail(list, d) != 1) {
                    bad = true;
                }
                if (give) {  // d may already be gone
                    handed++;
                } else {
                    mine.push_back(d);
                }
                // An adder keeps at most eight of its own values listed; past that it removes and
                // frees a random one.
                if (mine.size() > 8) {
                    int *old = mine[rng() % mine.size()];
                    mine.erase(std::find(mine.begin(), mine.end(), old));
                    if (dlist_remove_data(list, old) != 1) {
                        bad = true;
                    }
                    free(old);
                }
            }
            for (int *d : mine) {
                if (dlist_remove_data(list, d) != 1) {
                    bad = true;
                }
                free(d);
            }
            adders_left--;
        });
    }
    for (int w = 0; w < walkers; w++) {
        threads.emplace_back([&] {
            for (;;) {
                // last is read before the walk starts, so the walk that ends the loop begins after
                // every adder is done and finds every odd value still listed.
                bool last = adders_left == 0;
                int walked = 0, dropped = 0;
                DLIST_NODE *prev = nullptr;
                for (DLIST_NODE *n = dlist_lookup_start(list); n != nullptr;) {
                    DLIST_NODE *after = dlist_lookup_next(list, n);
                    // prev only advances on kept nodes, so after a removal the next node's back
                    // link must name the last kept node.
                    if (n->prev != prev) {
                        bad = true;
                    }
                    walked++;
                    if (*static_cast<int *>(n->data) % 2) {
                        free(n->data);
                        dlist_remove(list, n);
                        reaped++;
                        dropped++;
                    } else {
                        prev = n;
                    }
                    n = after;
                }
                // Still inside the lookup, the tail must be the last kept node and the count must
                // equal nodes seen minus those dropped.
                if (dlist_get_tail(list) != prev || dlist_count(list) != walked - dropped) {
                    bad = true;
                }
                dlist_lookup_end(list);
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
    // Each handed value was removed by exactly one walker, and with every even value removed by
    // its adder the list ends empty.
    EXPECT_EQ(handed.load(), reaped.load());
    EXPECT_EQ(dlist_count(list), 0);
    dlist_free(list);
}

}  // namespace
