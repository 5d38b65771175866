// The streaming server's life cycle: start in a fixed order, the console
// banner, the library log hooks and the orderly stop.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "jqueue.h"
#include "rtsp_rx.h"
#include "sys_os.h"

#define SRV_RUNNING  0x1
#define SRV_TASK_RUN 0x200
#define SRV_RX_RUN   0x400

#define RTSP_SERVER_VERSION "V7.9"
#define RTSP_LOG_NAME       "vidrelay.log"
#define RTSP_DEFAULT_CFG    "vidrelay.cfg"

// The server's run-time block; one per process, zeroed at the start of
// rtsp_start1. Components add their fields here as they are built.
struct RTSP_SRV_CTX {
    uint32_t flags;  // SRV_*; atomic access
    JQUEUE *task_queue;
    char server_name[64];  // text of every Server header
    uint32_t rx_thread_num;
    SYS_THREAD rx_threads[1];
    SYS_THREAD task_thread;
    SYS_THREAD timer_thread;  // the one-second tick
    SYS_EVENT timer_event;    // wakes the tick thread to stop
    int timer_run;
    // Set first by the stop: every wait on a client's connection gives up,
    // so the threads the stop joins end at once; atomic.
    int stopping;
    int session_timeout;  // seconds
    RTSP_LISTENER rtsp_listener;
    RTSP_LISTENER rtsps_listener;
};

extern RTSP_SRV_CTX rtsp_srv_ctx;

int rtsp_start(const char *config_path);  // 1 started, 0 failed
int rtsp_start1();                         // 1 started, 0 failed
void rtsp_stop();
void rtsp_print_urls();
// The log file being written (vidrelay-1.log), or the configured log name
// when none is open.
const char *rtsp_log_file_name();

// Console events, numbered as the console layer reports them.
enum {
    RTSP_EVENT_CTRL_C = 0,
    RTSP_EVENT_CTRL_BREAK = 1,
    RTSP_EVENT_CLOSE = 2,
    RTSP_EVENT_LOGOFF = 5,
    RTSP_EVENT_SHUTDOWN = 6,
};
int sig_handler(int event);  // runs rtsp_stop; returns 0 so the default action ends the process

void ffmpeg_log_callback(void *avcl, int level, const char *format, va_list args);
void rtmp_log_cb(int level, const char *format, va_list args);
int rtsp_rtmp_log_level(int log_level);  // our log level to the RTMP library's
