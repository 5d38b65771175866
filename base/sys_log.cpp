/*
 * Writes a single log file shared by the whole process, guarded by g_log.mutex. Each entry is a
 * local-time stamp, the level name and the caller's text, flushed at once and counted against a
 * size limit in KiB. When the count reaches the limit, the file is closed and the next name is
 * opened empty. That name is either numbered in a ring of rotate_count files, stamped with the
 * current time, or the same name again. log_lock_start, log_lock_print and log_lock_end let one
 * caller write several pieces under a single hold of the mutex, and LOG_LIMIT records, under a
 * separate std::mutex, write the first line of a burst and count the rest.
 */
#include "sys_log.h"
#include "sys_os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

// This table is indexed by VLOG_* value, so every writer rejects levels outside 0..5 before it
// reaches here.
const char *const level_names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

struct LogState {
    FILE *file = nullptr;
    SYS_MUTEX mutex = nullptr;
    // log_print and log_limited write only entries at this level or above. It starts at VLOG_ERROR
    // until log_set_level changes it.
    int level = VLOG_ERROR;
    uint32_t written = 0;
    uint32_t size_limit = 1024;  // KiB
    int rotate_index = 0;
    int rotate_count = 3;
    // time_named takes precedence over numbered in form_name. With both off, every rotation
    // reopens and empties the same file.
    int numbered = 1;
    int time_named = 0;
    char base_name[256] = {0};
    char cur_name[512] = {0};
};

LogState g_log;

void local_now(struct tm *out)
{
    time_t now = time(nullptr);
    localtime_r(&now, out);
}

void form_name(const char *name, char *out, size_t size)
{
    if (g_log.time_named) {
        struct tm t;
        local_now(&t);
        snprintf(out, size, "%s-%04d%02d%02d_%02d%02d%02d.log", name, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                 t.tm_hour, t.tm_min, t.tm_sec);
        return;
    }
    if (!g_log.numbered) {
        // The name is capped at 255 characters, the size of base_name less its terminator.
        snprintf(out, size, "%.255s", name);
        return;
    }
    // With base "srv.log" and rotate_count 3, rotations give srv-1.log, srv-2.log, srv-3.log, then
    // srv-1.log again. A name without a dot gets "-N.log" appended, and "srv." takes "log" as its
    // extension.
    int number = g_log.rotate_index + 1;
    const char *dot = strrchr(name, '.');
    if (dot == nullptr) {
        snprintf(out, size, "%.255s-%d.log", name, number);
    } else {
        int stem_len = (int)(dot - name);
        if (stem_len > 255) {
            stem_len = 255;
        }
        const char *ext = dot[1] != '\0' ? dot + 1 : "log";
        snprintf(out, size, "%.*s-%d.%s", stem_len, name, number, ext);
    }
    g_log.rotate_index++;
    if (g_log.rotate_index >= g_log.rotate_count) {
        g_log.rotate_index = 0;
    }
}

// Every write goes to the end of the file as it is then: another process
// logging in the same folder (a second server started there) may empty or
// extend the file, and a write at a remembered offset would then leave a hole
// of zero bytes in it. empty_first: the file of a rotation, emptied before
// reuse; otherwise the file is kept and what it holds counts towards the
// size limit, so a restart never grows it past the limit.
bool open_file(const char *name, bool empty_first)
{
    form_name(name, g_log.cur_name, sizeof(g_log.cur_name));
    g_log.written = 0;
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (empty_first ? O_TRUNC : 0);
    int fd = open(g_log.cur_name, flags, 0666);
    g_log.file = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (g_log.file == nullptr) {
        // errno is saved before close can change it, so the message shows why the open failed.
        int err = errno;
        if (fd >= 0) {
            close(fd);
        }
        printf("log init fopen[%s] failed[%s]\r\n", g_log.cur_name, strerror(err));
        g_log.cur_name[0] = '\0';
        return false;
    }
    struct stat st;
    if (!empty_first && fstat(fd, &st) == 0 && st.st_size > 0) {
        // A kept 300 KiB file under a 1024 KiB limit leaves 724 KiB before the first rotation. A
        // size beyond 32 bits is clamped to UINT32_MAX, which triggers rotation at the next check
        // for any limit under 4 GiB.
        g_log.written = st.st_size < off_t(UINT32_MAX) ? uint32_t(st.st_size) : UINT32_MAX;
    }
    return true;
}

void remember_base(const char *name)
{
    // For time-named logs, base_name stays as log_time_init or log_time_reopen set it. The pointer
    // comparison avoids copying base_name onto itself when size_check reopens with it.
    if (!g_log.time_named && name != g_log.base_name) {
        snprintf(g_log.base_name, sizeof(g_log.base_name), "%s", name);
    }
}

void reopen(const char *name)
{
    sys_os_mutex_enter(g_log.mutex);
    if (g_log.file != nullptr) {
        fclose(g_log.file);
        g_log.file = nullptr;
    }
    // Copy first: name may be the base name itself, which remember_base rewrites.
    char given[256];
    snprintf(given, sizeof(given), "%s", name);
    // A rotation always opens the next file emptied, unlike start_log, which keeps the file's
    // contents and counts them.
    open_file(given, true);
    remember_base(name);
    sys_os_mutex_leave(g_log.mutex);
}

// Runs with the log mutex held.
void size_check()
{
    if (g_log.file == nullptr) {
        return;
    }
    // Both sides are widened to 64 bits so that size_limit * 1024 cannot wrap for very large
    // limits.
    if ((uint64_t)g_log.written >= (uint64_t)g_log.size_limit * 1024u) {
        reopen(g_log.base_name);
    }
}

void add_count(int n)
{
    if (n > 0) {
        g_log.written += (uint32_t)n;
    }
}

int write_entry(int level, const char *format, va_list args)
{
    struct tm t;
    // The clock is read before the mutex is taken, so the stamp can be slightly older than the
    // entry's place in the file.
    local_now(&t);
    sys_os_mutex_enter(g_log.mutex);
    int n = 0;
    if (g_log.file != nullptr) {
        add_count(fprintf(g_log.file, "[%04d-%02d-%02d %02d:%02d:%02d] : [%s] ", t.tm_year + 1900, t.tm_mon + 1,
                          t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, level_names[level]));
        // Only the caller's text is in the return value; the prefix counts toward the size limit
        // but is not reported.
        n = vfprintf(g_log.file, format, args);
        add_count(n);
        fflush(g_log.file);
    }
    size_check();
    sys_os_mutex_leave(g_log.mutex);
    return n > 0 ? n : 0;
}

int start_log(const char *name)
{
    // Any open file and mutex are closed and destroyed first, so log_init can be called again to
    // switch files. If the new open fails, no mutex exists and every print returns 0.
    if (g_log.mutex != nullptr) {
        sys_os_mutex_enter(g_log.mutex);
    }
    if (g_log.file != nullptr) {
        fclose(g_log.file);
        g_log.file = nullptr;
    }
    if (g_log.mutex != nullptr) {
        sys_os_mutex_leave(g_log.mutex);
        sys_os_destroy_mutex(g_log.mutex);
        g_log.mutex = nullptr;
    }
    if (!open_file(name, false)) {
        return -1;
    }
    g_log.mutex = sys_os_create_mutex();
    if (g_log.mutex == nullptr) {
        printf("log init mutex failed[%s]\r\n", strerror(errno));
        return -1;
    }
    remember_base(name);
    return 0;
}

}  // namespace

int log_init(const char *name)
{
    if (name == nullptr) {
        return -1;
    }
    return start_log(name);
}

int log_time_init(const char *name)
{
    if (name == nullptr) {
        return -1;
    }
    // time_named is never cleared anywhere in this file, so once set it stays on for later
    // log_init calls too.
    g_log.time_named = 1;
    g_log.numbered = 0;
    snprintf(g_log.base_name, sizeof(g_log.base_name), "%s", name);
    return start_log(name);
}

int log_time_reopen(const char *name)
{
    if (name == nullptr) {
        return -1;
    }
    g_log.time_named = 1;
    g_log.numbered = 0;
    snprintf(g_log.base_name, sizeof(g_log.base_name), "%s", name);
    reopen(g_log.base_name);
    // reopen reports nothing itself, so success is judged by whether a file is now open.
    return g_log.file != nullptr ? 0 : -1;
}

void log_close()
{
    if (g_log.mutex != nullptr) {
        sys_os_mutex_enter(g_log.mutex);
    }
    if (g_log.file != nullptr) {
        fclose(g_log.file);
        g_log.file = nullptr;
    }
    // Clearing cur_name makes log_current_file report that no file is open.
    g_log.cur_name[0] = '\0';
    if (g_log.mutex != nullptr) {
        sys_os_mutex_leave(g_log.mutex);
        sys_os_destroy_mutex(g_log.mutex);
        g_log.mutex = nullptr;
    }
}

int log_print(int level, const char *format, ...)
{
    // Unlike log_vprint, this applies the level threshold. Both reject levels outside 0..5 before
    // level_names is indexed.
    if (level < g_log.level || level > VLOG_FATAL || level < 0 || g_log.file == nullptr || g_log.mutex == nullptr) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    int n = write_entry(level, format, args);
    va_end(args);
    return n;
}

int log_vprint(int level, const char *format, va_list args)
{
    if (level < VLOG_TRACE || level > VLOG_FATAL || g_log.file == nullptr || g_log.mutex == nullptr) {
        return 0;
    }
    return write_entry(level, format, args);
}

namespace {

// Unprefixed text inside a hold of the log mutex.
int write_raw(const char *format, va_list args)
{
    if (g_log.file == nullptr) {
        return 0;
    }
    int n = vfprintf(g_log.file, format, args);
    add_count(n);
    return n > 0 ? n : 0;
}

}  // namespace

// When a file and mutex exist, this returns with the mutex still held. The caller must end with
// log_lock_end, and may use log_lock_print only between the two. None of the three writes a
// prefix.
int log_lock_start(const char *format, ...)
{
    if (g_log.file == nullptr || g_log.mutex == nullptr) {
        return 0;
    }
    sys_os_mutex_enter(g_log.mutex);
    va_list args;
    va_start(args, format);
    int n = write_raw(format, args);
    va_end(args);
    return n;
}

int log_lock_print(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = write_raw(format, args);
    va_end(args);
    return n;
}

int log_lock_end(const char *format, ...)
{
    // Rotation is checked once, after the whole locked block, so an entry written in several parts
    // never straddles two files.
    if (g_log.mutex == nullptr) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    int n = write_raw(format, args);
    va_end(args);
    if (g_log.file != nullptr) {
        fflush(g_log.file);
    }
    size_check();
    sys_os_mutex_leave(g_log.mutex);
    return n;
}

void log_set_level(int level) { g_log.level = level; }
int log_get_level() { return g_log.level; }
void log_set_rotate_count(int count) { g_log.rotate_count = count; }
int log_get_rotate_count() { return g_log.rotate_count; }
void log_set_size_limit(uint32_t kib) { g_log.size_limit = kib; }
uint32_t log_get_size_limit() { return g_log.size_limit; }
void log_set_numbered(int on) { g_log.numbered = on; }
int log_get_numbered() { return g_log.numbered; }
const char *log_current_file() { return g_log.cur_name; }

namespace {

// log_set_clock can replace this clock, so windows can be driven by a chosen time source.
uint32_t (*g_clock_ms)() = sys_os_get_ms;
std::mutex g_limit_mutex;  // every LOG_LIMIT record; never held while taking it

// Under g_limit_mutex: a window that is over is closed, with its count.
void limit_close_window(LOG_LIMIT *limit, uint32_t now)
{
    // The unsigned subtraction keeps the window test correct across a wrap of the millisecond
    // counter.
    if (!limit->holding || now - limit->since < LOG_LIMIT_WINDOW_MS) {
        return;
    }
    if (limit->left_out == 0) {
        limit->holding = 0;
        return;
    }
    char count[32];
    // The count line uses the level of the line that opened the window, and is itself still
    // subject to the level threshold.
    log_print(limit->level, "%s ... and %s more in the last %u s\r\n", limit->what,
              log_count_text(limit->left_out, count, sizeof(count)), LOG_LIMIT_WINDOW_MS / 1000u);
    // The storm may go on: the next window holds from here.
    limit->left_out = 0;
    limit->since = now;
}

}  // namespace

const char *log_count_text(uint32_t n, char *out, int size)
{
    char digits[16];
    int len = snprintf(digits, sizeof(digits), "%u", n);
    int w = 0;
    for (int i = 0; i < len && w < size - 1; i++) {
        // For n = 1234567, len is 7, and commas go before i = 1 and i = 4, where 6 and 3 digits
        // remain, giving "1,234,567". A comma is added only when there is room for it and a
        // following digit.
        if (i > 0 && (len - i) % 3 == 0 && w < size - 2) {
            out[w++] = ',';
        }
        out[w++] = digits[i];
    }
    if (size > 0) {
        out[w < size ? w : size - 1] = '\0';
    }
    return out;
}

int log_limited(LOG_LIMIT *limit, int level, const char *format, ...)
{
    if (limit == nullptr || level < g_log.level || level > VLOG_FATAL || level < 0 || g_log.file == nullptr ||
        g_log.mutex == nullptr) {
        return 0;
    }
    // The whole decision and the first line's write happen under g_limit_mutex, so two threads
    // sharing one record cannot both write an opening line.
    std::lock_guard<std::mutex> hold(g_limit_mutex);
    uint32_t now = g_clock_ms();
    limit_close_window(limit, now);
    if (limit->holding) {
        limit->left_out++;
        return 0;
    }
    // A new window opens at now with this call's level, and the line itself is written in full.
    limit->holding = 1;
    limit->since = now;
    limit->level = level;
    va_list args;
    va_start(args, format);
    int n = write_entry(level, format, args);
    va_end(args);
    return n;
}

void log_limit_flush(LOG_LIMIT *limit)
{
    if (limit == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(g_limit_mutex);
    // A finished window is otherwise reported only by the next log_limited call. This reports it
    // as soon as its time is up, even if no further line comes.
    limit_close_window(limit, g_clock_ms());
}

void log_set_clock(uint32_t (*clock_ms)())
{
    std::lock_guard<std::mutex> hold(g_limit_mutex);
    // A null argument falls back to sys_os_get_ms, so g_clock_ms is never null when log_limited
    // calls it.
    g_clock_ms = clock_ms != nullptr ? clock_ms : sys_os_get_ms;
}
