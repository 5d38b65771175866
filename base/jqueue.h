// Fixed-capacity FIFO of fixed-size records, copied in and out by value. The
// ring keeps one slot empty, so a queue of n units holds at most n - 1 records.
#pragma once

#include <cstdint>

#include "sys_os.h"

struct JQUEUE;

JQUEUE *jqueue_create(uint32_t unit_num, uint32_t unit_size, int flags);
void jqueue_destroy(JQUEUE *queue);
int jqueue_put(JQUEUE *queue, const void *record);
int jqueue_get(JQUEUE *queue, void *record);
// Takes the oldest record when there is one; never waits. 1 taken.
int jqueue_try_get(JQUEUE *queue, void *record);
int jqueue_is_empty(JQUEUE *queue);
int jqueue_is_full(JQUEUE *queue);
int jqueue_peek(JQUEUE *queue, void *record);
void jqueue_lock(JQUEUE *queue);
void jqueue_unlock(JQUEUE *queue);

enum {
    JQUEUE_F_PUT_WAIT = 1,  // a put waits while the queue is full
    JQUEUE_F_GET_WAIT = 2,  // a get waits while the queue is empty
    JQUEUE_F_NO_LOCK = 4,   // one thread only: no lock and no waiting
};

struct JQUEUE {
    uint32_t flags;
    uint32_t unit_num;
    uint32_t unit_size;
    uint32_t front;        // slot of the oldest record
    uint32_t rear;         // slot where the next record goes
    uint32_t ring_offset;  // start of the ring in this block
    uint32_t drops;        // puts refused because the queue was full
    SYS_CS lock;           // null in no-lock mode
    SYS_COND not_empty;    // a get waits on it, a put signals it
    SYS_COND not_full;     // a put waits on it, a get signals it
};
