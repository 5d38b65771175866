// The task thread that runs all protocol work, its queue, the one-second
// timer and the session time-out rule, and the media thread controls.
#pragma once

#include <cstdint>

struct RUA;
struct RTSPMSG;

// One unit of the task queue.
struct RTSP_TASK_ITEM {
    uint32_t index;       // session slot (0 for ticks and exit)
    uint32_t generation;  // use of the slot the item is about; stale items are ignored
    uint32_t type;        // RTSP_TASK_*
    uint32_t reserved;
    RTSPMSG *msg;  // the request of a type 1 item; the task thread frees it
};

enum {
    RTSP_TASK_MSG = 1,
    RTSP_TASK_TIMER = 2,
    RTSP_TASK_CLOSE = 3,
    RTSP_TASK_EXIT = 4,
};

constexpr uint32_t RTSP_TASK_QUEUE_UNITS = 16;

int rtsp_task_queue_init();  // 1 ok
void rtsp_task_queue_deinit();
// Puts an item without waiting; 0 when the queue is full or missing.
int rtsp_task_post(uint32_t index, uint32_t type, RTSPMSG *msg, uint32_t generation);
int rtsp_task_start();  // sets SRV_TASK_RUN and starts the thread
void rtsp_task_stop();  // exit item, clears SRV_TASK_RUN, joins
void *rtsp_task_thread(void *arg);
// Handles one taken item; 0 for the exit item. Run by the task thread.
int rtsp_task_handle(const RTSP_TASK_ITEM *item);

int rtsp_timer_init();  // the one-second tick thread
void rtsp_timer_deinit();
void rtsp_timer_tick();
void rtsp_timer();

int rtsp_media_start(RUA *rua);  // sets RUA_F_SENDING and starts the media thread
int rtsp_media_stop(RUA *rua);
int rtsp_media_pause(RUA *rua);
int rtsp_media_resume(RUA *rua);

// Seconds of up-time (monotonic). Tests replace the source.
uint64_t rtsp_uptime();
void rtsp_set_uptime_source(uint64_t (*source)());

constexpr uint32_t RTSP_IDLE_TIMEOUT = 10;  // seconds without traffic before the play or record states
