// Socket and TLS input/output shared by the HTTP client and server: every
// wait is a poll with a bound, and the TLS lock is held around one SSL call
// at a time, so a slow peer never keeps another thread from its reads.
#pragma once

#include <cstdint>

#include <openssl/ssl.h>

#include "sys_os.h"

// Waits until fd is ready for events or the sys_os_get_ms() time end
// passes; 1 ready (an error or hang-up also counts: the next call sees it).
int http_wait_fd(int fd, short events, uint32_t end);

// One non-blocking read or write: with ssl (under ssl_mutex) or on fd.
// >0 bytes; 0 would block (*wait_for says for what); -1 ended or failed.
int http_io_once(int fd, SSL *const *ssl, SYS_MUTEX ssl_mutex, char *buf, int len, bool write, short *wait_for);

// Writes the whole buffer before end; the bytes written (len on success).
int http_send_all(int fd, SSL *const *ssl, SYS_MUTEX ssl_mutex, const char *data, int len, uint32_t end);
