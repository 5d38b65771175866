// The process-wide rotating log file.
#pragma once

#include <cstdarg>
#include <cstdint>

enum {
    VLOG_TRACE = 0,
    VLOG_DEBUG = 1,
    VLOG_INFO = 2,
    VLOG_WARN = 3,
    VLOG_ERROR = 4,
    VLOG_FATAL = 5,
};

int log_init(const char *name);       // 0 ok, -1 failed
int log_time_init(const char *name);  // as log_init, with time-stamped names
int log_time_reopen(const char *name);
void log_close();

int log_print(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
int log_vprint(int level, const char *format, va_list args);

int log_lock_start(const char *format, ...) __attribute__((format(printf, 1, 2)));
int log_lock_print(const char *format, ...) __attribute__((format(printf, 1, 2)));
int log_lock_end(const char *format, ...) __attribute__((format(printf, 1, 2)));

void log_set_level(int level);
int log_get_level();
void log_set_rotate_count(int count);
int log_get_rotate_count();
void log_set_size_limit(uint32_t kib);
uint32_t log_get_size_limit();
void log_set_numbered(int on);
int log_get_numbered();

// Name of the file currently open (empty when none); for tests and messages.
const char *log_current_file();

// A kind of line that outside peers can make the server write at will (a
// refused connection): the first is written, then those within the next
// LOG_LIMIT_WINDOW_MS are only counted, and the count is written once the
// window is over as "<what> ... and N more in the last 60 s". A window with
// none left out ends the hold: the next line is written again. One record
// per kind, static, LOG_LIMIT_INIT(what).
constexpr uint32_t LOG_LIMIT_WINDOW_MS = 60000;

struct LOG_LIMIT {
    const char *what;  // how the count line names the kind
    int level;         // of the held lines, for the count line
    int holding;       // a window is running
    uint32_t since;    // its start (log_clock_ms)
    uint32_t left_out;
};
#define LOG_LIMIT_INIT(what) {what, 0, 0, 0, 0}

int log_limited(LOG_LIMIT *limit, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Writes the count of a window that is over; the owner calls it now and
// then (its loop's rounds), so a storm that stopped is still reported.
void log_limit_flush(LOG_LIMIT *limit);
// The clock of the windows (milliseconds, wrapping); null restores
// sys_os_get_ms. For tests.
void log_set_clock(uint32_t (*clock_ms)());
// A count with thousands separated by commas ("1,234") into out.
const char *log_count_text(uint32_t n, char *out, int size);
