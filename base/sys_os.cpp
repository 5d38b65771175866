/*
 * Wraps pthreads and POSIX clocks behind opaque void-pointer handles. Each create call
 * heap-allocates the pthread object, or a small struct holding it, and the matching free call
 * destroys and deletes it. Enter, leave, signal and wait calls return without acting on a null
 * handle. Timed waits build an absolute deadline on the monotonic clock, which is why condition
 * variables are created with a monotonic clock attribute; only the thread-sanitizer build uses the
 * wall clock, for the timed mutex lock. Events combine a mutex, a condition variable and a flag
 * into an auto-reset signal, and the file also supplies clocks, sleep, socket error text, a
 * resolving TCP connect and process set-up.
 */
#include "sys_os.h"
#include "sys_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
// Thread-sanitizer detection covers both GCC's predefined macro and the __has_feature test, so the
// timed mutex lock can choose a call the sanitizer intercepts.
#define VR_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VR_THREAD_SANITIZER 1
#endif
#endif
#ifndef VR_THREAD_SANITIZER
#define VR_THREAD_SANITIZER 0
#endif

namespace {

// Boxes the pthread_t so that a thread handle is a plain pointer, and null can mean no thread.
struct Thread {
    pthread_t tid;
};

// The flag is read and written only with the mutex held, so a set that races a wait is never lost.
struct Event {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool signalled;
};

// Expects a normalized tv_nsec below one second: ms % 1000 adds less than one second, so one carry
// suffices. Example: nsec 999000000 plus 1500 ms gives sec+1 and nsec 1499000000, normalized to
// sec+2 and nsec 499000000.
void add_ms(timespec *ts, uint32_t ms)
{
    ts->tv_sec += ms / 1000;
    ts->tv_nsec += (long)(ms % 1000) * 1000000L;
    if (ts->tv_nsec >= 1000000000L) {
        ts->tv_sec++;
        ts->tv_nsec -= 1000000000L;
    }
}

// Monotonic, so a wall-clock step neither stretches nor cuts a wait; it matches the clock set by
// monotonic_cond_init and passed to pthread_mutex_clocklock.
void to_deadline(uint32_t ms, timespec *ts)
{
    clock_gettime(CLOCK_MONOTONIC, ts);
    add_ms(ts, ms);
}

// Every condition variable later given a to_deadline deadline must be initialized here, or the
// deadline would be read against the wrong clock.
bool monotonic_cond_init(pthread_cond_t *cond)
{
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) {
        return false;
    }
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int err = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return err == 0;
}

// Thread-local, so the pointer one thread gets back is not overwritten by another thread's call;
// 24 bytes hold the prefix and any int.
thread_local char socket_error_text[24];

}  // namespace

SYS_THREAD sys_os_create_thread(sys_thread_func func, void *arg)
{
    Thread *t = new (std::nothrow) Thread;
    if (t == nullptr) {
        // No thread exists yet, so 0 is logged as the tid.
        log_print(VLOG_ERROR, "%s, CreateThread failed, tid=%u, err=%u\r\n", __FUNCTION__, 0u, (unsigned)ENOMEM);
        return nullptr;
    }
    int err = pthread_create(&t->tid, nullptr, func, arg);
    if (err != 0) {
        log_print(VLOG_ERROR, "%s, CreateThread failed, tid=%u, err=%u\r\n", __FUNCTION__, 0u, (unsigned)err);
        delete t;
        return nullptr;
    }
    return t;
}

// Takes the handle's address so it can clear it; a second join on the same handle then returns at
// once.
void sys_os_thread_join(SYS_THREAD *thread)
{
    if (thread == nullptr || *thread == nullptr) {
        return;
    }
    Thread *t = static_cast<Thread *>(*thread);
    pthread_join(t->tid, nullptr);
    delete t;
    *thread = nullptr;
}

SYS_MUTEX sys_os_create_mutex()
{
    auto *m = new (std::nothrow) pthread_mutex_t;
    if (m == nullptr) {
        return nullptr;
    }
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive: the owning thread may enter again and must leave as many times as it entered.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int err = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    if (err != 0) {
        delete m;
        return nullptr;
    }
    return m;
}

void sys_os_mutex_enter(SYS_MUTEX mutex)
{
    if (mutex != nullptr) {
        pthread_mutex_lock(static_cast<pthread_mutex_t *>(mutex));
    }
}

// With ms 0 the deadline is already due, so the lock is taken only if it is free; 1 means the
// caller now holds it.
int sys_os_mutex_enter_timeout(SYS_MUTEX mutex, uint32_t ms)
{
    if (mutex == nullptr) {
        return 0;
    }
    timespec ts;
#if VR_THREAD_SANITIZER
    // ThreadSanitizer sees only the locks it intercepts, and GCC 12's does
    // not intercept pthread_mutex_clocklock: every section guarded through
    // here would look unguarded to it. Its build waits on the wall clock.
    clock_gettime(CLOCK_REALTIME, &ts);
    add_ms(&ts, ms);
    return pthread_mutex_timedlock(static_cast<pthread_mutex_t *>(mutex), &ts) == 0 ? 1 : 0;
#else
    to_deadline(ms, &ts);
    return pthread_mutex_clocklock(static_cast<pthread_mutex_t *>(mutex), CLOCK_MONOTONIC, &ts) == 0 ? 1 : 0;
#endif
}

void sys_os_mutex_leave(SYS_MUTEX mutex)
{
    if (mutex != nullptr) {
        pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex));
    }
}

void sys_os_destroy_mutex(SYS_MUTEX mutex)
{
    if (mutex != nullptr) {
        auto *m = static_cast<pthread_mutex_t *>(mutex);
        pthread_mutex_destroy(m);
        delete m;
    }
}

// Default attributes, so unlike sys_os_create_mutex this lock must not be entered twice by one
// thread.
SYS_CS sys_os_cs_create()
{
    auto *m = new (std::nothrow) pthread_mutex_t;
    if (m == nullptr) {
        return nullptr;
    }
    if (pthread_mutex_init(m, nullptr) != 0) {
        delete m;
        return nullptr;
    }
    return m;
}

void sys_os_cs_enter(SYS_CS cs)
{
    if (cs != nullptr) {
        pthread_mutex_lock(static_cast<pthread_mutex_t *>(cs));
    }
}

void sys_os_cs_leave(SYS_CS cs)
{
    if (cs != nullptr) {
        pthread_mutex_unlock(static_cast<pthread_mutex_t *>(cs));
    }
}

void sys_os_cs_free(SYS_CS cs)
{
    // Both handle kinds are heap pthread_mutex_t, so one destroy path serves them.
    sys_os_destroy_mutex(cs);
}

SYS_COND sys_os_cond_create()
{
    auto *c = new (std::nothrow) pthread_cond_t;
    // A failed allocation falls through and returns the null pointer.
    if (c != nullptr && !monotonic_cond_init(c)) {
        delete c;
        return nullptr;
    }
    return c;
}

// The caller must hold cs; it is released while waiting and held again on return.
void sys_os_cond_wait(SYS_COND cond, SYS_CS cs)
{
    if (cond != nullptr && cs != nullptr) {
        pthread_cond_wait(static_cast<pthread_cond_t *>(cond), static_cast<pthread_mutex_t *>(cs));
    }
}

int sys_os_cond_timedwait(SYS_COND cond, SYS_CS cs, uint32_t ms)
{
    if (cond == nullptr || cs == nullptr) {
        return -1;
    }
    timespec ts;
    // The deadline is fixed once, at the call, so a spurious wake-up followed by the caller
    // waiting again starts a new full wait.
    to_deadline(ms, &ts);
    int err = pthread_cond_timedwait(static_cast<pthread_cond_t *>(cond), static_cast<pthread_mutex_t *>(cs), &ts);
    return err == 0 ? 0 : -1;
}

void sys_os_cond_signal(SYS_COND cond)
{
    if (cond != nullptr) {
        pthread_cond_signal(static_cast<pthread_cond_t *>(cond));
    }
}

void sys_os_cond_broadcast(SYS_COND cond)
{
    if (cond != nullptr) {
        pthread_cond_broadcast(static_cast<pthread_cond_t *>(cond));
    }
}

void sys_os_cond_free(SYS_COND cond)
{
    if (cond != nullptr) {
        auto *c = static_cast<pthread_cond_t *>(cond);
        pthread_cond_destroy(c);
        delete c;
    }
}

SYS_EVENT sys_os_create_event()
{
    auto *e = new (std::nothrow) Event;
    if (e == nullptr) {
        return nullptr;
    }
    if (pthread_mutex_init(&e->mutex, nullptr) != 0) {
        delete e;
        return nullptr;
    }
    if (!monotonic_cond_init(&e->cond)) {
        pthread_mutex_destroy(&e->mutex);
        delete e;
        return nullptr;
    }
    e->signalled = false;
    return e;
}

void sys_os_set_event(SYS_EVENT event)
{
    if (event == nullptr) {
        return;
    }
    auto *e = static_cast<Event *>(event);
    pthread_mutex_lock(&e->mutex);
    // A bool, not a count: two sets before a wait leave a single signal, and only one waiter is
    // woken.
    e->signalled = true;
    pthread_cond_signal(&e->cond);
    pthread_mutex_unlock(&e->mutex);
}

int sys_os_wait_timeout(SYS_EVENT event, uint32_t ms)
{
    if (event == nullptr) {
        return -1;
    }
    auto *e = static_cast<Event *>(event);
    timespec ts;
    // The deadline is taken before the mutex, so the ms budget counts from the call.
    to_deadline(ms, &ts);
    pthread_mutex_lock(&e->mutex);
    // Loops over spurious wake-ups and leaves only on time-out; the flag is read again after it,
    // so a set arriving just then still counts. An event already set returns 0 without waiting.
    while (!e->signalled) {
        if (pthread_cond_timedwait(&e->cond, &e->mutex, &ts) == ETIMEDOUT) {
            break;
        }
    }
    bool got = e->signalled;
    e->signalled = false;  // auto-reset: one waiter consumes the signal
    pthread_mutex_unlock(&e->mutex);
    return got ? 0 : -1;
}

// No thread may still be waiting on the event when it is destroyed.
void sys_os_destroy_event(SYS_EVENT event)
{
    if (event == nullptr) {
        return;
    }
    auto *e = static_cast<Event *>(event);
    pthread_cond_destroy(&e->cond);
    pthread_mutex_destroy(&e->mutex);
    delete e;
}

uint32_t sys_os_get_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Wraps every 2^32 ms; unsigned subtraction still gives elapsed time, e.g. 6 - 4294967290
    // gives 12.
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

uint64_t sys_os_get_uptime()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec;
}

void sys_os_sleep_ms(uint32_t ms)
{
    timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    // nanosleep writes the unslept remainder back into ts, so after a signal only the rest of the
    // time is slept.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

const char *sys_os_get_socket_error()
{
    snprintf(socket_error_text, sizeof(socket_error_text), "WSAE-%d", errno);
    return socket_error_text;
}

int sys_os_get_socket_error_num()
{
    return errno;
}

// Tries the resolver's addresses in order and returns the first connected socket, which the caller
// must close. On Linux SO_SNDTIMEO also bounds a blocking connect. SOCK_CLOEXEC keeps the socket
// out of programs this process executes.
int tcp_connect_host(const char *host, unsigned port, int timeout_ms)
{
    if (host == nullptr) {
        return -1;
    }
    char service[16];
    snprintf(service, sizeof(service), "%u", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, service, &hints, &res) != 0) {
        log_print(VLOG_ERROR, "Failed to resolve hostname %s\r\n", host);
        return -1;
    }
    int fd = -1;
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0) {
            continue;
        }
        timeval tv;
        tv.tv_sec = timeout_ms / 1000;
        tv.tv_usec = (timeout_ms % 1000) * 1000;
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        if (connect(s, ai->ai_addr, ai->ai_addrlen) == 0) {
            fd = s;
            break;
        }
        close(s);
        log_print(VLOG_ERROR, "Connect hostname %s failed\r\n", host);
    }
    freeaddrinfo(res);
    return fd;
}

void sys_os_process_init()
{
    for (int fd = 0; fd <= 2; fd++) {
        // EBADF from F_GETFD means the descriptor is closed.
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open returns the lowest free descriptor; going from 0 upward usually makes that fd
            // itself, and dup2 covers the other case.
            int nfd = open("/dev/null", O_RDWR);
            if (nfd >= 0 && nfd != fd) {
                dup2(nfd, fd);
                close(nfd);
            }
        }
    }
    // A write to a socket whose peer has closed then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
}
