#include "rtsp_task.h"

#include "jqueue.h"
#include "rtsp_media_gate.h"
#include "rtsp_media_src.h"
#include "rtsp_msg.h"
#include "rtsp_play.h"
#include "rtsp_request.h"
#include "rtsp_rsua.h"
#include "rtsp_rx.h"
#include "rtsp_srv.h"
#include "sys_log.h"
#include "sys_mem.h"
#include "sys_os.h"

namespace {

uint64_t (*g_uptime_source)() = sys_os_get_uptime;

void *timer_thread(void *arg)
{
    (void)arg;
    uint32_t next = sys_os_get_ms() + 1000;
    while (__atomic_load_n(&rtsp_srv_ctx.timer_run, __ATOMIC_SEQ_CST)) {
        int32_t left = (int32_t)(next - sys_os_get_ms());
        if (left > 0) {
            sys_os_wait_timeout(rtsp_srv_ctx.timer_event, (uint32_t)left);
            continue;
        }
        rtsp_timer_tick();
        next += 1000;
        // After a long stall, tick once and start counting from now.
        if ((int32_t)(sys_os_get_ms() - next) > 1000) {
            next = sys_os_get_ms() + 1000;
        }
    }
    return nullptr;
}

bool item_is_current(RUA *rua, const RTSP_TASK_ITEM *item)
{
    return rua != nullptr && (rua_flags(rua) & RUA_F_USED) &&
           __atomic_load_n(&rua->generation, __ATOMIC_SEQ_CST) == item->generation;
}

// One tick waits in the queue at most: a task thread held up for a while
// must not find the queue filled with ticks and the requests shut out.
int g_tick_queued = 0;

}  // namespace

uint64_t rtsp_uptime()
{
    return g_uptime_source();
}

void rtsp_set_uptime_source(uint64_t (*source)())
{
    g_uptime_source = source != nullptr ? source : sys_os_get_uptime;
}

int rtsp_task_queue_init()
{
    rtsp_srv_ctx.task_queue = jqueue_create(RTSP_TASK_QUEUE_UNITS, sizeof(RTSP_TASK_ITEM), JQUEUE_F_GET_WAIT);
    if (rtsp_srv_ctx.task_queue == nullptr) {
        log_print(VLOG_ERROR, "%s, create rtsp task queue failed!!!\r\n", "rtsp_start1");
        return 0;
    }
    return 1;
}

void rtsp_task_queue_deinit()
{
    jqueue_destroy(rtsp_srv_ctx.task_queue);
    rtsp_srv_ctx.task_queue = nullptr;
}

int rtsp_task_post(uint32_t index, uint32_t type, RTSPMSG *msg, uint32_t generation)
{
    RTSP_TASK_ITEM item{index, generation, type, 0, msg};
    return rtsp_srv_ctx.task_queue != nullptr && jqueue_put(rtsp_srv_ctx.task_queue, &item) ? 1 : 0;
}

int rtsp_task_handle(const RTSP_TASK_ITEM *item)
{
    RUA *rua = rsua_get_rua_by_index(item->index);
    switch (item->type) {
    case RTSP_TASK_MSG:
        // A request of a session that has since closed (and maybe given its
        // slot to another connection) is dropped, never handled for the new one.
        if (item->msg != nullptr && item_is_current(rua, item)) {
            // A request that comes while the session's reader still owes a
            // PLAY answer waits for it, so answers keep the requests' order.
            if (rtsp_play_park(rua, item->msg, item->generation)) {
                break;
            }
            rua->answer_deferred = 0;
            rtsp_process_request(rua, item->msg);
            // The handler may have closed the session; a released slot
            // starts its next use with nothing in flight. A PLAY the reader
            // answers is in flight until then.
            if (item_is_current(rua, item) && !rua->answer_deferred) {
                rua_rx_request_done(rua);
            }
        }
        rtsp_free_msg(item->msg);
        rtsp_rx_wake();  // a message record is free again
        break;
    case RTSP_TASK_TIMER:
        __atomic_store_n(&g_tick_queued, 0, __ATOMIC_SEQ_CST);
        rtsp_timer();
        break;
    case RTSP_TASK_CLOSE:
        if (item_is_current(rua, item) && !rua_conn_open(rua)) {
            rtsp_close_rua(rua);
        }
        break;
    case RTSP_TASK_EXIT:
        return 0;
    default:
        break;
    }
    return 1;
}

void *rtsp_task_thread(void *arg)
{
    (void)arg;
    while (__atomic_load_n(&rtsp_srv_ctx.flags, __ATOMIC_SEQ_CST) & SRV_TASK_RUN) {
        RTSP_TASK_ITEM item;
        if (!jqueue_get(rtsp_srv_ctx.task_queue, &item)) {
            continue;
        }
        if (!rtsp_task_handle(&item)) {
            break;
        }
    }
    return nullptr;
}

int rtsp_task_start()
{
    __atomic_fetch_or(&rtsp_srv_ctx.flags, SRV_TASK_RUN, __ATOMIC_SEQ_CST);
    rtsp_srv_ctx.task_thread = sys_os_create_thread(rtsp_task_thread, nullptr);
    return rtsp_srv_ctx.task_thread != nullptr ? 1 : 0;
}

void rtsp_task_stop()
{
    if (rtsp_srv_ctx.task_thread == nullptr) {
        return;
    }
    rtsp_task_post(0, RTSP_TASK_EXIT, nullptr, 0);
    __atomic_fetch_and(&rtsp_srv_ctx.flags, ~(uint32_t)SRV_TASK_RUN, __ATOMIC_SEQ_CST);
    sys_os_thread_join(&rtsp_srv_ctx.task_thread);
}

int rtsp_timer_init()
{
    rtsp_srv_ctx.timer_event = sys_os_create_event();
    if (rtsp_srv_ctx.timer_event == nullptr) {
        return 0;
    }
    __atomic_store_n(&rtsp_srv_ctx.timer_run, 1, __ATOMIC_SEQ_CST);
    rtsp_srv_ctx.timer_thread = sys_os_create_thread(timer_thread, nullptr);
    return rtsp_srv_ctx.timer_thread != nullptr ? 1 : 0;
}

void rtsp_timer_deinit()
{
    __atomic_store_n(&rtsp_srv_ctx.timer_run, 0, __ATOMIC_SEQ_CST);
    if (rtsp_srv_ctx.timer_event != nullptr) {
        sys_os_set_event(rtsp_srv_ctx.timer_event);
    }
    sys_os_thread_join(&rtsp_srv_ctx.timer_thread);
    sys_os_destroy_event(rtsp_srv_ctx.timer_event);
    rtsp_srv_ctx.timer_event = nullptr;
}

void rtsp_timer_tick()
{
    if ((__atomic_load_n(&rtsp_srv_ctx.flags, __ATOMIC_SEQ_CST) & SRV_RUNNING) &&
        __atomic_exchange_n(&g_tick_queued, 1, __ATOMIC_SEQ_CST) == 0 &&
        !rtsp_task_post(0, RTSP_TASK_TIMER, nullptr, 0)) {
        __atomic_store_n(&g_tick_queued, 0, __ATOMIC_SEQ_CST);
    }
}

void rtsp_timer()
{
    sys_mem_tick();  // what closed sessions left goes back to the system
    uint32_t now = (uint32_t)rtsp_uptime();
    for (uint32_t i = 0; i < RTSP_MAX_SESSIONS; i++) {
        RUA *rua = rsua_get_rua_by_index(i);
        if (rua == nullptr || !(rua_flags(rua) & RUA_F_USED)) {
            continue;
        }
        uint32_t idle = now - rua_activity(rua);
        bool active = rua->state == RUA_STATE_PLAYING || rua->state == RUA_STATE_RECORDING;
        if ((!active && idle > RTSP_IDLE_TIMEOUT) || idle > (uint32_t)rtsp_srv_ctx.session_timeout + 10) {
            log_print(VLOG_INFO, "%s, session timeout\r\n", "rtsp_timer");
            rtsp_close_rua(rua);
            continue;
        }
        uint32_t f = rua_flags(rua);
        if ((f & RUA_F_RANGE) && (f & RUA_F_REPLAY) && rua->range_end != 0) {
            uint32_t played = (sys_os_get_ms() - rua->replay_tick) / 1000;
            if (played > (uint32_t)(rua->range_end - rua->range_start)) {
                rtsp_media_pause(rua);
            }
        }
    }
}

int rtsp_media_start(RUA *rua)
{
    if (rua == nullptr || rua->media_thread != nullptr) {
        return 0;
    }
    rua_set_flags(rua, RUA_F_SENDING);
    rua->media_thread = sys_os_create_thread(rtsp_media_send_thread, rua);
    if (rua->media_thread == nullptr) {
        rua_clear_flags(rua, RUA_F_SENDING);
        return 0;
    }
    return 1;
}

int rtsp_media_stop(RUA *rua)
{
    if (rua == nullptr) {
        return 0;
    }
    rua_clear_flags(rua, RUA_F_SENDING);
    sys_os_thread_join(&rua->media_thread);
    return 1;
}

int rtsp_media_pause(RUA *rua)
{
    if (rua == nullptr || (rua_flags(rua) & RUA_F_MC_OWNER)) {
        return 0;
    }
    rua_set_flags(rua, RUA_F_PAUSED);
    return 1;
}

int rtsp_media_resume(RUA *rua)
{
    if (rua == nullptr) {
        return 0;
    }
    rua_clear_flags(rua, RUA_F_PAUSED);
    // A live source went on while paused and its frames were dropped: the
    // player needs a key frame again. A file waited where it was.
    if (!(__atomic_load_n(&rua->media_flags, __ATOMIC_SEQ_CST) & (RUA_MF_FILE | RUA_MF_REPLAY))) {
        rtsp_media_key_frame(rua);
    }
    return 1;
}
