// Header-line records (JDRV) and 2048-byte network buffers: two process-wide
// pools created once at start-up, so that parsing and building messages never
// allocates.
#pragma once

#include <cstdint>

#include "ppstack.h"

int sys_buf_init(int n);  // n buffers and 8 * n records; 1 ok, 0 failed
void sys_buf_deinit();

char *net_buf_get_idle();  // null when none is free
void net_buf_free(void *buf);
uint32_t net_buf_get_size();

struct JDRV;
JDRV *jdrv_buf_get_idle();
void jdrv_buf_free(JDRV *record);
int jdrv_ctx_init(PPSN_CTX *list);
void jdrv_ctx_free(PPSN_CTX *list);

// Further operations.
int jdrv_buf_init(int n);
void jdrv_buf_deinit();
int net_buf_init(int n, int unit_size);
void net_buf_deinit();
uint32_t jdrv_buf_idle_num();
uint32_t net_buf_idle_num();

// One header or content line of a message.
struct JDRV {
    char header[32];     // line name; empty in a free record
    char *value_string;  // points into the owning message's buffer
};

constexpr int NET_BUF_SIZE = 2048;
