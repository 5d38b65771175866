/*
 * Implements a bounded FIFO of fixed-size records copied by value into a single heap block, made
 * of the JQUEUE header followed by unit_num slots of unit_size bytes. front and rear index the
 * slots and wrap modulo unit_num; rear == front means empty, and one slot is always left free.
 * Unless JQUEUE_F_NO_LOCK is set, a critical section guards each operation. Two conditions let
 * puts wait for room and gets wait for records when the wait flags allow it. Each successful put
 * signals not_empty and each take signals not_full.
 */
#include "jqueue.h"

#include <cstdlib>
#include <cstring>

#include "sys_log.h"

namespace {

inline bool no_lock(const JQUEUE *q)
{
    return (q->flags & JQUEUE_F_NO_LOCK) != 0;
}

inline bool is_empty(const JQUEUE *q)
{
    return q->front == q->rear;
}

// Full when advancing rear would meet front. With unit_num 4, front 0 and rear 3, (3 + 1) % 4 ==
// 0, so three records are held.
inline bool is_full(const JQUEUE *q)
{
    return (q->rear + 1) % q->unit_num == q->front;
}

inline char *slot(JQUEUE *q, uint32_t pos)
{
    // Slots start ring_offset bytes into the same allocation, so slot 2 of a 16-byte unit lies at
    // ring_offset + 32.
    return reinterpret_cast<char *>(q) + q->ring_offset + (size_t)pos * q->unit_size;
}

// The queue's lock for a scope; nothing in no-lock mode.
class QueueLock {
public:
    // In no-lock mode null is what gets passed to the enter and leave calls.
    explicit QueueLock(JQUEUE *q) : cs_(no_lock(q) ? nullptr : q->lock) { sys_os_cs_enter(cs_); }
    ~QueueLock() { sys_os_cs_leave(cs_); }
    QueueLock(const QueueLock &) = delete;
    QueueLock &operator=(const QueueLock &) = delete;

private:
    SYS_CS cs_;
};

void free_sync(JQUEUE *q)
{
    // Also used on create's failure path, where some of the three may still be null.
    sys_os_cond_free(q->not_full);
    sys_os_cond_free(q->not_empty);
    sys_os_cs_free(q->lock);
}

}  // namespace

JQUEUE *jqueue_create(uint32_t unit_num, uint32_t unit_size, int flags)
{
    if (unit_num == 0 || unit_size == 0) {
        log_print(VLOG_ERROR, "%s, invalid unit_num[%u] or unit_size[%u]\r\n", "jqueue_create", unit_num,
                  unit_size);
        return nullptr;
    }
    // The ring sits right behind the header in one calloc block, which also zeroes front, rear and
    // drops.
    size_t ring_offset = sizeof(JQUEUE);
    auto *q = static_cast<JQUEUE *>(calloc(1, ring_offset + (size_t)unit_num * unit_size));
    if (q == nullptr) {
        log_print(VLOG_ERROR, "%s, malloc JQUEUE fail\r\n", "jqueue_create");
        return nullptr;
    }
    q->flags = (uint32_t)flags;
    q->unit_num = unit_num;
    q->unit_size = unit_size;
    q->ring_offset = (uint32_t)ring_offset;
    if (!no_lock(q)) {
        // A shared queue without its lock or wake-ups would corrupt the ring
        // or lose waiters, so it is not created at all.
        q->lock = sys_os_cs_create();
        q->not_empty = sys_os_cond_create();
        q->not_full = sys_os_cond_create();
        if (q->lock == nullptr || q->not_empty == nullptr || q->not_full == nullptr) {
            log_print(VLOG_ERROR, "%s, create lock or condition failed\r\n", "jqueue_create");
            free_sync(q);
            free(q);
            return nullptr;
        }
    }
    return q;
}

void jqueue_destroy(JQUEUE *queue)
{
    if (queue == nullptr) {
        return;
    }
    if (!no_lock(queue)) {
        free_sync(queue);
    }
    free(queue);
}

int jqueue_put(JQUEUE *queue, const void *record)
{
    if (queue == nullptr || record == nullptr) {
        return 0;
    }
    QueueLock lock(queue);
    // A loop rather than an if, because after a wake-up another putter may have taken the freed
    // slot first.
    while (is_full(queue)) {
        // No-lock mode never waits and does not count the refusal in drops.
        if (no_lock(queue)) {
            return 0;
        }
        // A one-unit ring can never take a record: waiting would never end.
        if ((queue->flags & JQUEUE_F_PUT_WAIT) == 0 || queue->unit_num < 2) {
            queue->drops++;
            return 0;
        }
        // The lock is released while waiting and held again on return, so is_full is tested
        // afresh.
        sys_os_cond_wait(queue->not_full, queue->lock);
    }
    // Copies exactly unit_size bytes, so record must point at least that many.
    memcpy(slot(queue, queue->rear), record, queue->unit_size);
    queue->rear = (queue->rear + 1) % queue->unit_num;
    if (!no_lock(queue)) {
        sys_os_cond_signal(queue->not_empty);
    }
    return 1;
}

namespace {

int take(JQUEUE *queue, void *record, bool may_wait)
{
    if (queue == nullptr || record == nullptr) {
        return 0;
    }
    QueueLock lock(queue);
    while (is_empty(queue)) {
        // try_get passes may_wait false. jqueue_get waits only with a lock and JQUEUE_F_GET_WAIT
        // set; otherwise an empty queue returns 0.
        if (!may_wait || no_lock(queue) || (queue->flags & JQUEUE_F_GET_WAIT) == 0) {
            return 0;
        }
        sys_os_cond_wait(queue->not_empty, queue->lock);
    }
    memcpy(record, slot(queue, queue->front), queue->unit_size);
    queue->front = (queue->front + 1) % queue->unit_num;
    if (!no_lock(queue)) {
        sys_os_cond_signal(queue->not_full);
    }
    return 1;
}

}  // namespace

int jqueue_get(JQUEUE *queue, void *record)
{
    return take(queue, record, true);
}

int jqueue_try_get(JQUEUE *queue, void *record)
{
    return take(queue, record, false);
}

int jqueue_peek(JQUEUE *queue, void *record)
{
    if (queue == nullptr || record == nullptr) {
        return 0;
    }
    QueueLock lock(queue);
    if (is_empty(queue)) {
        return 0;
    }
    // Same copy as a take, but front stays put, so the record remains for the next get.
    memcpy(record, slot(queue, queue->front), queue->unit_size);
    return 1;
}

int jqueue_is_empty(JQUEUE *queue)
{
    if (queue == nullptr) {
        return 1;
    }
    QueueLock lock(queue);
    return is_empty(queue) ? 1 : 0;
}

int jqueue_is_full(JQUEUE *queue)
{
    if (queue == nullptr) {
        return 0;
    }
    QueueLock lock(queue);
    return is_full(queue) ? 1 : 0;
}

// Lets a caller hold the lock across several calls; no-lock queues ignore it.
void jqueue_lock(JQUEUE *queue)
{
    if (queue != nullptr && !no_lock(queue)) {
        sys_os_cs_enter(queue->lock);
    }
}

void jqueue_unlock(JQUEUE *queue)
{
    if (queue != nullptr && !no_lock(queue)) {
        sys_os_cs_leave(queue->lock);
    }
}
