/*
 * Checks a ring queue that copies fixed-size records in and out, shaped by flags:
 * JQUEUE_F_PUT_WAIT and JQUEUE_F_GET_WAIT make a put on a full queue or a get on an empty one
 * wait, and with JQUEUE_F_NO_LOCK calls return at once and refused puts count no drop. A random
 * run compares results, order, fullness and the drops counter with a deque. Other tests cover
 * capacity, waiting and waking, try_get, many producers and consumers, refused shapes, creation
 * failing on its sync objects, and null arguments. Queues sit in a unique_ptr whose deleter calls
 * jqueue_destroy.
 */
#include "jqueue.h"

#include "alloc_fault.h"
#include "thread_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

struct QueueDeleter {
    void operator()(JQUEUE *q) const { jqueue_destroy(q); }
};
using QueuePtr = std::unique_ptr<JQUEUE, QueueDeleter>;

// One queued record: producer names the sender and also carries the stop marker, seq orders a
// producer's records, and each test sets payload from the other fields so a mixed-up copy shows.
struct Rec {
    uint32_t producer;
    uint32_t seq;
    uint64_t payload;
};

const int WAIT_BOTH = JQUEUE_F_PUT_WAIT | JQUEUE_F_GET_WAIT;

// Random puts, gets and peeks against a deque, over many wrap-arounds of the
// ring: results, order, capacity (n - 1) and the drop counter must agree.
TEST(JqueueModel, RandomOperationsMatchModel)
{
    struct Case {
        uint32_t units;
        int flags;
    } cases[] = {{1, JQUEUE_F_GET_WAIT}, {2, JQUEUE_F_NO_LOCK}, {3, 0}, {16, JQUEUE_F_GET_WAIT},
                 {16, JQUEUE_F_NO_LOCK}, {7, JQUEUE_F_PUT_WAIT}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "units " << c.units << " flags " << c.flags);
        QueuePtr q(jqueue_create(c.units, sizeof(Rec), c.flags));
        ASSERT_NE(q, nullptr);
        std::deque<Rec> model;
        uint32_t drops = 0, next = 0, peak = 0;
        // Waiting only applies when its flag is set without JQUEUE_F_NO_LOCK; with both, calls
        // return at once, as the capacity test shows.
        const bool put_waits = (c.flags & (JQUEUE_F_PUT_WAIT | JQUEUE_F_NO_LOCK)) == JQUEUE_F_PUT_WAIT;
        const bool get_waits = (c.flags & (JQUEUE_F_GET_WAIT | JQUEUE_F_NO_LOCK)) == JQUEUE_F_GET_WAIT;
        std::mt19937 rng(c.units * 31u + (uint32_t)c.flags);
        for (int step = 0; step < 20000; step++) {
            uint32_t op = rng() % 3;
            Rec out{};
            if (op == 0) {
                // A queue of n units holds n - 1 records, so it is full once the model has n - 1;
                // for 16 units that is 15.
                bool full = model.size() + 1 >= c.units;
                // A waiting put on a full queue would block this single thread, so the step is
                // skipped, except on a one-unit queue, where the put refuses at once.
                if (full && put_waits && c.units > 1) {
                    continue;  // would wait; the blocking tests cover that
                }
                Rec in{1, next, (uint64_t)next * 7919u};
                int r = jqueue_put(q.get(), &in);
                ASSERT_EQ(r, full ? 0 : 1);
                if (full) {
                    // A refused put counts one drop, except on a NO_LOCK queue, which leaves the
                    // counter alone.
                    drops += (c.flags & JQUEUE_F_NO_LOCK) ? 0 : 1;
                } else {
                    model.push_back(in);
                    next++;
                }
            } else if (op == 1) {
                if (model.empty() && get_waits) {
                    continue;
                }
                int r = jqueue_get(q.get(), &out);
                ASSERT_EQ(r, model.empty() ? 0 : 1);
                if (r) {
                    ASSERT_EQ(out.seq, model.front().seq);
                    ASSERT_EQ(out.payload, model.front().payload);
                    model.pop_front();
                }
            } else {
                int r = jqueue_peek(q.get(), &out);
                ASSERT_EQ(r, model.empty() ? 0 : 1);
                if (r) {
                    ASSERT_EQ(out.seq, model.front().seq);
                }
            }
            peak = std::max(peak, (uint32_t)model.size());
            ASSERT_EQ(jqueue_is_empty(q.get()), model.empty() ? 1 : 0);
            ASSERT_EQ(jqueue_is_full(q.get()), model.size() + 1 >= c.units ? 1 : 0);
            ASSERT_EQ(q->drops, drops);
        }
        // The run must reach full capacity at least once; for one unit that capacity is 0, so
        // nothing is ever stored.
        EXPECT_EQ(peak, c.units - 1) << "a queue of n units holds at most n - 1";
        if (c.units > 1) {
            // More than 4n accepted records means the write position went round the ring several
            // times.
            EXPECT_GT(next, 4 * c.units) << "the ring wrapped around";
        }
    }
}

TEST(JqueueCapacity, FullQueueRefusesByFlag)
{
    struct Case {
        int flags;
        uint32_t drops;
    } cases[] = {{JQUEUE_F_GET_WAIT, 1}, {0, 1}, {JQUEUE_F_NO_LOCK, 0}, {JQUEUE_F_NO_LOCK | WAIT_BOTH, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        // Sixteen units hold fifteen records; the next put is refused whatever the flags, counting
        // a drop unless JQUEUE_F_NO_LOCK is set, even combined with both waiting flags.
        QueuePtr q(jqueue_create(16, sizeof(Rec), c.flags));
        Rec r{};
        for (uint32_t i = 0; i < 15; i++) {
            r.seq = i;
            ASSERT_EQ(jqueue_put(q.get(), &r), 1);
        }
        EXPECT_EQ(jqueue_is_full(q.get()), 1);
        EXPECT_EQ(jqueue_put(q.get(), &r), 0);
        EXPECT_EQ(q->drops, c.drops);
        for (uint32_t i = 0; i < 15; i++) {
            ASSERT_EQ(jqueue_get(q.get(), &r), 1);
            EXPECT_EQ(r.seq, i);
        }
        // A get on the now empty queue is only tried where it would not wait.
        if ((c.flags & JQUEUE_F_GET_WAIT) == 0 || (c.flags & JQUEUE_F_NO_LOCK) != 0) {
            EXPECT_EQ(jqueue_get(q.get(), &r), 0) << "empty without waiting";
        }
    }
}

// A one-unit ring can never hold a record, so even a waiting put refuses at
// once instead of waiting for ever.
TEST(JqueueCapacity, OneUnitQueueNeverHoldsARecord)
{
    for (int flags : std::initializer_list<int>{0, JQUEUE_F_PUT_WAIT, WAIT_BOTH, JQUEUE_F_NO_LOCK}) {
        QueuePtr q(jqueue_create(1, sizeof(Rec), flags));
        Rec r{};
        EXPECT_EQ(jqueue_put(q.get(), &r), 0) << flags;
        EXPECT_EQ(jqueue_is_empty(q.get()), 1);
    }
}

TEST(JqueueBlocking, PutOnFullQueueWaitsForAGet)
{
    // Four units hold three records, so the fourth put must wait.
    QueuePtr q(jqueue_create(4, sizeof(Rec), WAIT_BOTH));
    Rec r{};
    for (uint32_t i = 0; i < 3; i++) {
        r.seq = i;
        ASSERT_EQ(jqueue_put(q.get(), &r), 1);
    }
    std::atomic<int> result{-1};
    probe::BlockingCall producer([&] {
        Rec late{9, 3, 0};
        result = jqueue_put(q.get(), &late);
    });
    // The put is still waiting with its result unset, and a waiting put counts no drop.
    EXPECT_TRUE(producer.blocked());
    EXPECT_EQ(result, -1);
    EXPECT_EQ(q->drops, 0u);

    // One get frees a unit, letting the waiting put finish with 1; its record, seq 3, comes out
    // after 1 and 2.
    ASSERT_EQ(jqueue_get(q.get(), &r), 1);
    EXPECT_EQ(r.seq, 0u);
    producer.join();
    EXPECT_EQ(result, 1);
    for (uint32_t i = 1; i <= 3; i++) {
        ASSERT_EQ(jqueue_get(q.get(), &r), 1);
        EXPECT_EQ(r.seq, i);
    }
}

// Owners end a waiting consumer by queueing a record that means "stop".
TEST(JqueueBlocking, WaitingGetIsWokenByAStopRecord)
{
    QueuePtr q(jqueue_create(8, sizeof(Rec), JQUEUE_F_GET_WAIT));
    Rec got{};
    probe::BlockingCall consumer([&] { jqueue_get(q.get(), &got); });
    EXPECT_TRUE(consumer.blocked());
    EXPECT_FALSE(consumer.finished());
    // The producer field carries the same stop value the concurrency test uses.
    Rec stop{0xFFFFFFFFu, 0, 0};
    ASSERT_EQ(jqueue_put(q.get(), &stop), 1);
    consumer.join();
    EXPECT_EQ(got.producer, 0xFFFFFFFFu);
}

// A waiting queue still lets a caller empty it without waiting.
TEST(JqueueBlocking, TryGetNeverWaits)
{
    QueuePtr q(jqueue_create(8, sizeof(Rec), JQUEUE_F_GET_WAIT));
    Rec got{};
    // On a queue with JQUEUE_F_GET_WAIT, try_get returns 0 at once when empty instead of waiting.
    EXPECT_EQ(jqueue_try_get(q.get(), &got), 0);
    Rec a{1, 2, 3};
    ASSERT_EQ(jqueue_put(q.get(), &a), 1);
    ASSERT_EQ(jqueue_try_get(q.get(), &got), 1);
    EXPECT_EQ(got.producer, 1u);
    EXPECT_EQ(jqueue_try_get(q.get(), &got), 0);
    EXPECT_EQ(jqueue_try_get(nullptr, &got), 0);
}

// Many producers and consumers on a small waiting queue: every record comes
// out exactly once, and each consumer sees each producer's records in order.
TEST(JqueueConcurrency, ProducersAndConsumersKeepEveryRecord)
{
    const uint32_t producers = 4, consumers = 3, per_producer = 5000;
    const uint32_t stop = 0xFFFFFFFFu;
    QueuePtr q(jqueue_create(8, sizeof(Rec), WAIT_BOTH));
    // One counter per record, indexed producer * per_producer + seq; each must end at exactly 1.
    std::vector<std::atomic<uint8_t>> seen(producers * per_producer);
    std::atomic<bool> order_ok{true}, payload_ok{true};
    std::atomic<uint64_t> total{0};

    std::vector<std::thread> threads;
    for (uint32_t c = 0; c < consumers; c++) {
        threads.emplace_back([&] {
            // last holds the highest seq seen per producer; since the queue is first in first out
            // and each producer puts in order, any consumer's share of one producer's records must
            // rise.
            std::vector<int64_t> last(producers, -1);
            for (;;) {
                Rec r{};
                // A get that returns without a record is simply retried.
                if (jqueue_get(q.get(), &r) != 1) {
                    continue;
                }
                if (r.producer == stop) {
                    break;
                }
                if ((int64_t)r.seq <= last[r.producer]) {
                    order_ok = false;
                }
                last[r.producer] = r.seq;
                if (r.payload != ((uint64_t)r.producer << 32 | r.seq)) {
                    payload_ok = false;
                }
                seen[r.producer * per_producer + r.seq]++;
                total += r.seq;
            }
        });
    }
    std::vector<std::thread> puts;
    for (uint32_t p = 0; p < producers; p++) {
        puts.emplace_back([&, p] {
            for (uint32_t i = 0; i < per_producer; i++) {
                Rec r{p, i, (uint64_t)p << 32 | i};
                // Puts wait on a full queue; the loop only retries if one returns without storing.
                while (jqueue_put(q.get(), &r) != 1) {
                }
            }
        });
    }
    for (auto &t : puts) {
        t.join();
    }
    // Stop records go in only after every producer has joined, so in FIFO order they come out
    // after all data, and one per consumer ends each consumer once.
    for (uint32_t c = 0; c < consumers; c++) {
        Rec r{stop, 0, 0};
        ASSERT_EQ(jqueue_put(q.get(), &r), 1);
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_TRUE(order_ok);
    EXPECT_TRUE(payload_ok);
    EXPECT_EQ(q->drops, 0u) << "waiting puts never drop";
    for (size_t i = 0; i < seen.size(); i++) {
        ASSERT_EQ(seen[i].load(), 1) << "record " << i;
    }
    // The sum of seq over all records is producers times 0 + 1 + ... + 4999, that is 4 * 5000 *
    // 4999 / 2 = 49,990,000.
    EXPECT_EQ(total.load(), (uint64_t)producers * per_producer * (per_producer - 1) / 2);
    EXPECT_EQ(jqueue_is_empty(q.get()), 1);
}

TEST(JqueueCreate, RefusesEmptyShapes)
{
    // Zero units or a zero record size is refused whatever the flags.
    EXPECT_EQ(jqueue_create(0, 8, WAIT_BOTH), nullptr);
    EXPECT_EQ(jqueue_create(8, 0, WAIT_BOTH), nullptr);
    EXPECT_EQ(jqueue_create(0, 0, JQUEUE_F_NO_LOCK), nullptr);
}

// The lock and both condition variables are required: a failure to make any
// of them fails the creation and frees what was made.
TEST(JqueueCreate, SyncObjectFailureFailsCreation)
{
    // Flags 0 and PUT_WAIT expect the same three failure points as both waiting flags, so the
    // count does not depend on which waits are asked for.
    for (int flags : std::initializer_list<int>{0, JQUEUE_F_PUT_WAIT, WAIT_BOTH}) {
        int points = alloc_fault::each_failure_point(
            [&] { return jqueue_create(16, sizeof(Rec), flags); },
            [](JQUEUE *q, long leaked) {
                EXPECT_EQ(q, nullptr);
                EXPECT_EQ(leaked, 0);
            },
            [](JQUEUE *q) { jqueue_destroy(q); });
        EXPECT_EQ(points, 3) << flags;
    }
    EXPECT_EQ(alloc_fault::each_failure_point([] { return jqueue_create(4, 4, JQUEUE_F_NO_LOCK); },
                                              [](JQUEUE *, long) {}, [](JQUEUE *q) { jqueue_destroy(q); }),
              0)
        << "a single-thread queue makes no lock";
}

TEST(JqueueCreate, NullObjectsAreAccepted)
{
    QueuePtr q(jqueue_create(4, sizeof(Rec), WAIT_BOTH));
    Rec r{};
    EXPECT_EQ(jqueue_put(nullptr, &r), 0);
    EXPECT_EQ(jqueue_put(q.get(), nullptr), 0);
    EXPECT_EQ(jqueue_get(nullptr, &r), 0);
    EXPECT_EQ(jqueue_get(q.get(), nullptr), 0);
    EXPECT_EQ(jqueue_peek(nullptr, &r), 0);
    EXPECT_EQ(jqueue_peek(q.get(), nullptr), 0);
    EXPECT_EQ(jqueue_is_empty(nullptr), 1);
    // A null queue reads as empty and never full.
    EXPECT_EQ(jqueue_is_full(nullptr), 0);
    jqueue_lock(nullptr);
    jqueue_unlock(nullptr);
    jqueue_destroy(nullptr);
    // None of the refused calls touched the real queue.
    EXPECT_EQ(q->drops, 0u);
    EXPECT_EQ(jqueue_is_empty(q.get()), 1);
}

}  // namespace
