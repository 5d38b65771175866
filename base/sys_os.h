// Threads, locks, events, clocks and socket error text: the thin layer every
// other module uses instead of calling pthreads directly.
#pragma once

#include <cstdint>

typedef void *SYS_THREAD;    // null: no thread
typedef void *SYS_MUTEX;     // recursive; null: none
typedef void *SYS_EVENT;     // auto-reset
typedef void *SYS_CS;        // plain (non-recursive) critical section
typedef void *SYS_COND;

typedef void *(*sys_thread_func)(void *arg);

SYS_THREAD sys_os_create_thread(sys_thread_func func, void *arg);
void sys_os_thread_join(SYS_THREAD *thread);

// Returns null when the mutex cannot be created. Callers that guard data with
// it must check, and fail their own creation instead of running unguarded.
SYS_MUTEX sys_os_create_mutex();
void sys_os_mutex_enter(SYS_MUTEX mutex);
void sys_os_mutex_leave(SYS_MUTEX mutex);
// Waits at most ms milliseconds for the mutex; 1 taken, 0 time-out or null.
int sys_os_mutex_enter_timeout(SYS_MUTEX mutex, uint32_t ms);
void sys_os_destroy_mutex(SYS_MUTEX mutex);

SYS_CS sys_os_cs_create();
void sys_os_cs_enter(SYS_CS cs);
void sys_os_cs_leave(SYS_CS cs);
void sys_os_cs_free(SYS_CS cs);

SYS_COND sys_os_cond_create();
void sys_os_cond_wait(SYS_COND cond, SYS_CS cs);
// Waits at most ms milliseconds; 0 signalled (or spurious), -1 time-out or null.
int sys_os_cond_timedwait(SYS_COND cond, SYS_CS cs, uint32_t ms);
void sys_os_cond_signal(SYS_COND cond);
void sys_os_cond_broadcast(SYS_COND cond);
void sys_os_cond_free(SYS_COND cond);

SYS_EVENT sys_os_create_event();
void sys_os_set_event(SYS_EVENT event);
int sys_os_wait_timeout(SYS_EVENT event, uint32_t ms);  // 0 signalled, -1 otherwise
void sys_os_destroy_event(SYS_EVENT event);

uint32_t sys_os_get_ms();       // monotonic, wraps; compare by unsigned difference
uint64_t sys_os_get_uptime();   // whole seconds of the monotonic clock
void sys_os_sleep_ms(uint32_t ms);

const char *sys_os_get_socket_error();  // "WSAE-%d" text, per thread
int sys_os_get_socket_error_num();

int tcp_connect_host(const char *host, unsigned port, int timeout_ms);  // socket or -1

// Process-level set-up on Linux: fds 0-2 opened on /dev/null when closed (so
// socket 0 keeps meaning "none"), SIGPIPE ignored.
void sys_os_process_init();
