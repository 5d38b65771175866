// Fixed-size unit pools with a free list and offset-linked used lists.
//
// A pool is one block: its PPSN_CTX first, then unit_num slots, each a node
// header directly followed by the caller's unit. Lists link node headers by
// 32-bit offsets from the pool base (0 means "none"), so a unit moves between
// the free list and any used list of its pool without allocating, and a unit
// pointer is validated and turned into an index by arithmetic alone.
#pragma once

#include <cstdint>

#include "sys_os.h"

struct PPSN_CTX;
struct PPSN;

PPSN_CTX *pps_ctx_fl_init(uint32_t unit_num, uint32_t unit_size, int with_mutex);
void pps_fl_free(PPSN_CTX *ctx);
void *pps_fl_pop(PPSN_CTX *pool);
int pps_fl_push(PPSN_CTX *pool, void *unit);
int pps_fl_push_tail(PPSN_CTX *pool, void *unit);

PPSN_CTX *pps_ctx_ul_init(PPSN_CTX *pool, int with_mutex);
int pps_ctx_ul_init_nolock(PPSN_CTX *pool, PPSN_CTX *list);
int pps_ctx_ul_add(PPSN_CTX *list, void *unit);
int pps_ctx_ul_del(PPSN_CTX *list, void *unit);

void *pps_lookup_start(PPSN_CTX *list);
void *pps_lookup_next(PPSN_CTX *list, void *unit);
void pps_post_mutex(PPSN_CTX *list);

uint32_t pps_node_count(PPSN_CTX *list);
uint32_t pps_get_index(PPSN_CTX *ctx, void *unit);  // 0xFFFFFFFF on failure
void *pps_get_node_by_index(PPSN_CTX *ctx, uint32_t index);
int pps_safe_node(PPSN_CTX *ctx, void *unit);

// A process-wide pool of guarded units held in *pool, made once: 1 when it
// exists afterwards, 0 for n or unit_size below 1 or a failed allocation.
int pps_pool_create_once(PPSN_CTX **pool, int n, int unit_size);
void pps_pool_destroy(PPSN_CTX **pool);  // frees *pool (null is fine) and clears it

// Further operations.
PPSN_CTX *pps_ctx_fl_init_assign(void *mem, uint64_t mem_len, uint32_t unit_num, uint32_t unit_size,
                                 int with_mutex);
int pps_ctx_ul_init_assign(PPSN_CTX *list, PPSN_CTX *pool, int with_mutex);
void pps_ctx_ul_deinit(PPSN_CTX *list);
void pps_fl_reinit(PPSN_CTX *pool);
int pps_ctx_ul_add_head(PPSN_CTX *list, void *unit);
void *pps_ctx_ul_del_unlock(PPSN_CTX *list, void *unit);
PPSN *pps_ctx_ul_del_node_unlock(PPSN_CTX *list, PPSN *node);

void *pps_lookback_start(PPSN_CTX *list);
void *pps_lookback_next(PPSN_CTX *list, void *unit);
PPSN *_pps_lookup_start(PPSN_CTX *list);
PPSN *_pps_lookback_start(PPSN_CTX *list);
PPSN *_pps_node_next(PPSN_CTX *list, PPSN *node);
PPSN *_pps_node_prev(PPSN_CTX *list, PPSN *node);
void *pps_next_node(PPSN_CTX *list, void *unit);
void *pps_prev_node(PPSN_CTX *list, void *unit);

PPSN *pps_unit_header(void *unit);
void *pps_header_unit(PPSN *node);
uint32_t pps_head_offset(PPSN_CTX *list);
uint32_t pps_tail_offset(PPSN_CTX *list);

void pps_wait_mutex(PPSN_CTX *list);
int pps_used_node(PPSN_CTX *list, void *unit);
int pps_busy_node(PPSN_CTX *pool, void *unit);
int pps_idle_node(PPSN_CTX *pool, void *unit);
void pps_fl_dump(PPSN_CTX *pool);

enum {
    PPSN_DETACHED = 0,  // in no list, owned by whoever holds the pointer
    PPSN_FREE = 1,      // in the pool's free list
    PPSN_USED = 2,      // in one of the pool's used lists
};

// Control record of a pool (free list) or of a used list over a pool.
struct PPSN_CTX {
    char *fl_base;         // pool block; a pool points to itself
    uint32_t head_offset;  // first node header from fl_base, 0 when empty
    uint32_t tail_offset;  // last node header, 0 when empty
    uint32_t node_num;     // units in this list
    uint32_t low_offset;   // first unit from fl_base
    uint32_t high_offset;  // last unit from fl_base
    uint32_t unit_size;    // stride between units (unit size + header, aligned)
    SYS_MUTEX ctx_mutex;   // recursive; null for an unguarded list
    uint32_t pop_cnt;      // statistics of a free list
    uint32_t push_cnt;
    uint32_t own_block;    // 1 when pps_fl_free must release this record's memory
};

// Node header, directly in front of every unit.
struct PPSN {
    uint32_t prev_node;
    uint32_t next_node;
    uint32_t node_flag;  // PPSN_DETACHED, PPSN_FREE or PPSN_USED
};

// Units start on this boundary so that callers' records (pointers, 64-bit
// fields) are naturally aligned inside the pool.
constexpr uint32_t PPSN_UNIT_ALIGN = 16;
