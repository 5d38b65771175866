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
