/*
 * Keeps fixed-size units in one pre-sized block and moves them between a pool's free list and any
 * number of used lists without allocating. Each slot is a PPSN header followed by the caller's
 * unit, and lists link headers by their 32-bit offset from the pool base, so a list record only
 * needs the pool's geometry to work on its units. A unit's lifecycle follows its header flag:
 * pps_fl_pop makes it DETACHED, pps_ctx_ul_add makes it USED, a delete detaches it again, and only
 * a detached unit can be pushed back as FREE. Units are walked by taking a list's mutex with
 * pps_lookup_start or pps_lookback_start, stepping without further locking, and releasing with
 * pps_post_mutex.
 */
#include "ppstack.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "sys_log.h"

namespace {

// Header size, 12 bytes: three uint32_t fields. A unit sits this far past its header, and link
// offsets point at headers.
constexpr uint32_t HDR = sizeof(PPSN);
// Returned by pps_get_index on failure and refused by pps_get_node_by_index, so it can never name
// a slot.
constexpr uint32_t NO_INDEX = 0xFFFFFFFFu;

// Result of check_unit: UNIT_OK, a null argument or unset base, an address outside [first unit,
// last unit], or an address inside that range but not on a slot boundary.
enum Check { UNIT_OK, UNIT_NULL, UNIT_RANGE, UNIT_STRIDE };

// Holds a list's own (recursive) mutex for a scope; unguarded lists lock nothing.
class ListLock {
public:
    explicit ListLock(PPSN_CTX *ctx) : mutex_(ctx->ctx_mutex) { sys_os_mutex_enter(mutex_); }
    ~ListLock() { sys_os_mutex_leave(mutex_); }
    ListLock(const ListLock &) = delete;
    ListLock &operator=(const ListLock &) = delete;

private:
    SYS_MUTEX mutex_;
};

// Rounds v up to a multiple of a, for example align_up(42, 16) = 48.
inline uint64_t align_up(uint64_t v, uint64_t a)
{
    return (v + a - 1) / a * a;
}

// Offsets of the slot layout; false when the block would not be addressable
// by 32-bit offsets.
bool pool_layout(uint32_t unit_num, uint32_t unit_size, uint32_t *low, uint32_t *stride, uint64_t *total)
{
    // The first unit starts after the control record and its own header, rounded to
    // PPSN_UNIT_ALIGN. Every header offset is then at least sizeof(PPSN_CTX), so offset 0 can mean
    // "none".
    uint64_t lo = align_up(sizeof(PPSN_CTX) + HDR, PPSN_UNIT_ALIGN);
    // Stride of one slot. For example, unit_size 30 gives 30 + 12 = 42, rounded to 48; unit_size
    // 100 gives 112, already aligned.
    uint64_t st = align_up((uint64_t)unit_size + HDR, PPSN_UNIT_ALIGN);
    uint64_t all = lo + (uint64_t)unit_num * st;
    // Offsets are stored as uint32_t, so the whole block, last slot included, must end at or below
    // 4 GiB.
    if (all > 0xFFFFFFFFull) {
        return false;
    }
    *low = (uint32_t)lo;
    *stride = (uint32_t)st;
    *total = all;
    return true;
}

inline uint32_t unit_count(const PPSN_CTX *ctx)
{
    // Recovers the slot count from the stored geometry. With 4 units of stride 48, high - low =
    // 144, and 144 / 48 + 1 = 4.
    return (ctx->high_offset - ctx->low_offset) / ctx->unit_size + 1;
}

inline uint64_t block_size(const PPSN_CTX *ctx)
{
    // Equals the total that pool_layout computed, because unit_size holds the stride.
    return (uint64_t)ctx->low_offset + (uint64_t)unit_count(ctx) * ctx->unit_size;
}

inline PPSN *node_at(const PPSN_CTX *ctx, uint32_t offset)
{
    return reinterpret_cast<PPSN *>(ctx->fl_base + offset);
}

inline void *unit_at(const PPSN_CTX *ctx, uint32_t offset)
{
    // Offset 0 is the end-of-list marker and maps to null, so walkers stop there.
    return offset == 0 ? nullptr : ctx->fl_base + offset + HDR;
}

inline uint32_t node_offset(const PPSN_CTX *ctx, const void *unit)
{
    return (uint32_t)(static_cast<const char *>(unit) - ctx->fl_base - HDR);
}

inline void set_count(PPSN_CTX *ctx, uint32_t n)
{
    // node_num is written only under the list lock, but pps_node_count reads it without the lock.
    // The atomic_ref keeps that unlocked read from tearing.
    std::atomic_ref<uint32_t>(ctx->node_num).store(n, std::memory_order_relaxed);
}

// Range and stride test of a unit pointer. The stride failure is always
// logged (naming stride_name); range failures are left to the caller, since
// only some operations report them.
Check check_unit(PPSN_CTX *ctx, const void *unit, uint32_t *index, const char *stride_name = "pps_safe_node")
{
    if (ctx == nullptr || unit == nullptr || ctx->fl_base == nullptr) {
        return UNIT_NULL;
    }
    uintptr_t p = reinterpret_cast<uintptr_t>(unit);
    uintptr_t lo = reinterpret_cast<uintptr_t>(ctx->fl_base) + ctx->low_offset;
    uintptr_t hi = reinterpret_cast<uintptr_t>(ctx->fl_base) + ctx->high_offset;
    // lo and hi are the first and last unit addresses, not headers, so only a pointer to a unit's
    // start can pass.
    if (p < lo || p > hi) {
        return UNIT_RANGE;
    }
    uintptr_t dist = p - lo;
    // Example with stride 48: a pointer at lo + 100 leaves 100 % 48 = 4, so it is rejected and
    // logged as "like entry 2".
    if (dist % ctx->unit_size != 0) {
        log_print(VLOG_WARN,
                  "%s, unit ptr error,pps_ctx[0x%08x],ptr[0x%08x],low_offset[0x%08x],offset[0x%08x],like entry[%u]\r\n",
                  stride_name, (unsigned)reinterpret_cast<uintptr_t>(ctx), (unsigned)p, ctx->low_offset,
                  (unsigned)(dist % ctx->unit_size), (unsigned)(dist / ctx->unit_size));
        return UNIT_STRIDE;
    }
    if (index != nullptr) {
        *index = (uint32_t)(dist / ctx->unit_size);
    }
    return UNIT_OK;
}

void unlink_node(PPSN_CTX *list, PPSN *node)
{
    // A node with no predecessor is the head, so the list's head moves to its successor; the tail
    // is handled the same way below. The caller must hold the lock, and the node must be in this
    // list. Its own links are left for the caller to clear.
    if (node->prev_node != 0) {
        node_at(list, node->prev_node)->next_node = node->next_node;
    } else {
        list->head_offset = node->next_node;
    }
    if (node->next_node != 0) {
        node_at(list, node->next_node)->prev_node = node->prev_node;
    } else {
        list->tail_offset = node->prev_node;
    }
    set_count(list, list->node_num - 1);
}

// Links a detached node at the head or the tail of a list.
void link_node(PPSN_CTX *list, PPSN *node, uint32_t offset, bool at_head)
{
    // References to the list's end fields, so one body serves both directions: near_end is the end
    // being pushed onto, far_end the opposite one.
    uint32_t &near_end = at_head ? list->head_offset : list->tail_offset;
    uint32_t &far_end = at_head ? list->tail_offset : list->head_offset;
    node->prev_node = at_head ? 0 : near_end;
    node->next_node = at_head ? near_end : 0;
    if (near_end != 0) {
        PPSN *old = node_at(list, near_end);
        (at_head ? old->prev_node : old->next_node) = offset;
    } else {
        // In an empty list the new node is both head and tail.
        far_end = offset;
    }
    near_end = offset;
    set_count(list, list->node_num + 1);
}

// Links every slot of a zeroed pool into its free list in index order.
void link_all_free(PPSN_CTX *pool)
{
    uint32_t n = unit_count(pool);
    pool->head_offset = pool->tail_offset = 0;
    set_count(pool, 0);
    for (uint32_t i = 0; i < n; i++) {
        // Header offset of slot i, just in front of its unit. Each slot is appended at the tail,
        // so the first pops return index 0, then 1, and so on.
        uint32_t off = pool->low_offset + i * pool->unit_size - HDR;
        PPSN *node = node_at(pool, off);
        node->node_flag = PPSN_FREE;
        link_node(pool, node, off, false);
    }
}

// Common set-up of a pool in a zeroed block of at least the layout's size.
PPSN_CTX *pool_setup(char *mem, uint32_t unit_num, uint32_t low, uint32_t stride, int with_mutex, int own,
                     const char *caller)
{
    PPSN_CTX *pool = reinterpret_cast<PPSN_CTX *>(mem);
    pool->fl_base = mem;
    pool->low_offset = low;
    // For example, low 48, 4 units, stride 48 gives a high_offset of 48 + 3 × 48 = 192. With
    // unit_num 0, the subtraction would wrap, which pool_args_ok refuses first.
    pool->high_offset = low + (unit_num - 1) * stride;
    pool->unit_size = stride;
    // Set to 1 only when this code allocated the block, so pps_fl_free releases heap memory but
    // never a caller's memory.
    pool->own_block = own;
    if (with_mutex) {
        // A pool shared between threads must never run without its lock.
        pool->ctx_mutex = sys_os_create_mutex();
        if (pool->ctx_mutex == nullptr) {
            log_print(VLOG_ERROR, "%s, sys_os_create_mutex failed!!!\r\n", caller);
            return nullptr;
        }
    }
    link_all_free(pool);
    return pool;
}

bool pool_args_ok(uint32_t unit_num, uint32_t unit_size, uint32_t *low, uint32_t *stride, uint64_t *total,
                  const char *caller)
{
    if (unit_num == 0) {
        log_print(VLOG_ERROR, "%s, unit_num is 0!!!\r\n", caller);
        return false;
    }
    if (!pool_layout(unit_num, unit_size, low, stride, total)) {
        log_print(VLOG_ERROR, "%s, pool too large, unit_num = %u, unit_size = %u\r\n", caller, unit_num, unit_size);
        return false;
    }
    return true;
}

void copy_pool_geometry(PPSN_CTX *list, const PPSN_CTX *pool)
{
    // A list shares the pool's base and layout, so header offsets mean the same slots in both.
    // Head, tail, counters and mutex start at zero.
    memset(list, 0, sizeof(*list));
    list->fl_base = pool->fl_base;
    list->low_offset = pool->low_offset;
    list->high_offset = pool->high_offset;
    list->unit_size = pool->unit_size;
}

int ul_setup(PPSN_CTX *list, PPSN_CTX *pool, int with_mutex, const char *caller)
{
    if (list == nullptr || pool == nullptr) {
        return 0;
    }
    copy_pool_geometry(list, pool);
    if (with_mutex) {
        list->ctx_mutex = sys_os_create_mutex();
        if (list->ctx_mutex == nullptr) {
            log_print(VLOG_ERROR, "%s, sys_os_create_mutex failed!!!\r\n", caller);
            // Leave no usable record behind: every operation on it now fails.
            memset(list, 0, sizeof(*list));
            return 0;
        }
    }
    return 1;
}

int fl_push(PPSN_CTX *pool, void *unit, bool at_tail)
{
    const char *name = at_tail ? "pps_fl_push_tail" : "pps_fl_push";
    uint32_t index = 0;
    // A stride failure has already been logged by check_unit, and the range failure is logged just
    // below. Null arguments fail silently.
    Check c = check_unit(pool, unit, &index);
    if (c == UNIT_NULL) {
        return 0;
    }
    if (c != UNIT_OK) {
        log_print(VLOG_WARN, "%s, unit ptr error!!!\r\n", name);
        return 0;
    }
    ListLock lock(pool);
    PPSN *node = pps_unit_header(unit);
    uint32_t off = node_offset(pool, unit);
    // Only a DETACHED unit, one just popped or deleted from a used list, may be pushed. Pushing at
    // the head makes it the next one popped.
    if (node->node_flag == PPSN_FREE) {
        log_print(VLOG_WARN, "%s, unit node %d already in freelist !!!\r\n", name, (int)index);
        return 0;
    }
    if (node->node_flag == PPSN_USED) {
        // Still linked in a used list: taking it would corrupt that list.
        log_print(VLOG_WARN, "%s, unit node %d still in used list !!!\r\n", name, (int)index);
        return 0;
    }
    node->node_flag = PPSN_FREE;
    link_node(pool, node, off, !at_tail);
    pool->push_cnt++;
    return 1;
}

int ul_add(PPSN_CTX *list, void *unit, bool at_head)
{
    if (check_unit(list, unit, nullptr) != UNIT_OK) {
        return 0;
    }
    ListLock lock(list);
    PPSN *node = pps_unit_header(unit);
    // A unit that is FREE, or USED in any list of the same pool, is refused without a log. The
    // flag is per unit, so a unit is in at most one list at a time.
    if (node->node_flag != PPSN_DETACHED) {
        return 0;
    }
    node->node_flag = PPSN_USED;
    link_node(list, node, node_offset(list, unit), at_head);
    return 1;
}

// Neighbouring unit, with the range check (and its message) that the walking
// operations share.
void *unit_step(PPSN_CTX *list, void *unit, bool forward, const char *range_format, const char *name)
{
    // Takes no lock. The walk stays consistent only while the caller holds the list mutex, from
    // the start call until pps_post_mutex.
    Check c = check_unit(list, unit, nullptr);
    if (c == UNIT_RANGE) {
        log_print(VLOG_WARN, range_format, name);
    }
    if (c != UNIT_OK) {
        return nullptr;
    }
    PPSN *node = pps_unit_header(unit);
    return unit_at(list, forward ? node->next_node : node->prev_node);
}

// Takes the list's mutex (kept until pps_post_mutex) and returns its first or last unit.
void *lock_at_end(PPSN_CTX *list, bool head)
{
    if (list == nullptr) {
        return nullptr;
    }
    // The mutex is taken even when the list is empty and null is returned, so every start call
    // needs a matching pps_post_mutex.
    sys_os_mutex_enter(list->ctx_mutex);
    return unit_at(list, head ? list->head_offset : list->tail_offset);
}

}  // namespace

PPSN_CTX *pps_ctx_fl_init(uint32_t unit_num, uint32_t unit_size, int with_mutex)
{
    uint32_t low = 0, stride = 0;
    uint64_t total = 0;
    if (!pool_args_ok(unit_num, unit_size, &low, &stride, &total, "pps_ctx_fl_init")) {
        return nullptr;
    }
    // calloc zeroes the block, which pool_setup relies on for the control record and headers.
    char *mem = static_cast<char *>(calloc(1, (size_t)total));
    if (mem == nullptr) {
        log_print(VLOG_ERROR, "%s, memory malloc failed,len = %d\r\n", "pps_ctx_fl_init",
                  (int)((uint64_t)unit_num * stride));
        return nullptr;
    }
    PPSN_CTX *pool = pool_setup(mem, unit_num, low, stride, with_mutex, 1, "pps_ctx_fl_init");
    if (pool == nullptr) {
        // On failure, pool_setup has returned null before anything else was allocated, so freeing
        // the block is all that is left to release.
        free(mem);
    }
    return pool;
}

PPSN_CTX *pps_ctx_fl_init_assign(void *mem, uint64_t mem_len, uint32_t unit_num, uint32_t unit_size,
                                 int with_mutex)
{
    if (mem == nullptr) {
        return nullptr;
    }
    uint32_t low = 0, stride = 0;
    uint64_t total = 0;
    if (!pool_args_ok(unit_num, unit_size, &low, &stride, &total, "pps_ctx_fl_init_assign")) {
        return nullptr;
    }
    if (mem_len < total) {
        log_print(VLOG_ERROR, "%s, assign mem len too short!!!\r\n", "pps_ctx_fl_init_assign");
        return nullptr;
    }
    // Units are aligned relative to the base, so the base itself must already be on the boundary.
    if (reinterpret_cast<uintptr_t>(mem) % PPSN_UNIT_ALIGN != 0) {
        log_print(VLOG_ERROR, "%s, assign mem not aligned to %u!!!\r\n", "pps_ctx_fl_init_assign", PPSN_UNIT_ALIGN);
        return nullptr;
    }
    // Only the first total bytes are cleared; any bytes beyond the layout are left as they are.
    memset(mem, 0, (size_t)total);
    return pool_setup(static_cast<char *>(mem), unit_num, low, stride, with_mutex, 0, "pps_ctx_fl_init_assign");
}

void pps_fl_free(PPSN_CTX *ctx)
{
    if (ctx == nullptr) {
        return;
    }
    sys_os_destroy_mutex(ctx->ctx_mutex);
    ctx->ctx_mutex = nullptr;
    // For a list record made by pps_ctx_ul_init this frees the record too; for an assigned block
    // or record it only drops the mutex.
    if (ctx->own_block) {
        free(ctx);
    }
}

int pps_pool_create_once(PPSN_CTX **pool, int n, int unit_size)
{
    // Once *pool is set, later calls return 1 and ignore n and unit_size.
    if (*pool != nullptr) {
        return 1;
    }
    if (n <= 0 || unit_size <= 0) {
        return 0;
    }
    *pool = pps_ctx_fl_init((uint32_t)n, (uint32_t)unit_size, 1);
    return *pool != nullptr ? 1 : 0;
}

void pps_pool_destroy(PPSN_CTX **pool)
{
    pps_fl_free(*pool);
    *pool = nullptr;
}

void pps_fl_reinit(PPSN_CTX *pool)
{
    // Only a pool's own record may rewrite the slots.
    if (pool == nullptr || pool->fl_base != reinterpret_cast<char *>(pool)) {
        return;
    }
    ListLock lock(pool);
    // Clears every header and unit after the control record, then relinks all slots as FREE.
    // Callers must no longer hold or list any unit, since each one returns to the free list.
    memset(pool->fl_base + sizeof(PPSN_CTX), 0, (size_t)(block_size(pool) - sizeof(PPSN_CTX)));
    link_all_free(pool);
}

void *pps_fl_pop(PPSN_CTX *pool)
{
    if (pool == nullptr || pool->fl_base == nullptr) {
        return nullptr;
    }
    ListLock lock(pool);
    // The free list is empty once every unit is detached or in use.
    if (pool->head_offset == 0) {
        return nullptr;
    }
    uint32_t off = pool->head_offset;
    PPSN *node = node_at(pool, off);
    unlink_node(pool, node);
    pool->pop_cnt++;
    node->prev_node = node->next_node = 0;
    // Links are cleared so that a stale offset cannot be followed after the unit is detached.
    node->node_flag = PPSN_DETACHED;
    return unit_at(pool, off);
}

int pps_fl_push(PPSN_CTX *pool, void *unit)
{
    return fl_push(pool, unit, false);
}

int pps_fl_push_tail(PPSN_CTX *pool, void *unit)
{
    return fl_push(pool, unit, true);
}

PPSN_CTX *pps_ctx_ul_init(PPSN_CTX *pool, int with_mutex)
{
    if (pool == nullptr) {
        return nullptr;
    }
    auto *list = static_cast<PPSN_CTX *>(calloc(1, sizeof(PPSN_CTX)));
    if (list == nullptr) {
        log_print(VLOG_ERROR, "%s, memory malloc failed,len = %d\r\n", "pps_ctx_ul_init", (int)sizeof(PPSN_CTX));
        return nullptr;
    }
    if (!ul_setup(list, pool, with_mutex, "pps_ctx_ul_init")) {
        free(list);
        return nullptr;
    }
    // Set only after ul_setup succeeded, because ul_setup's memset starts the record from zero.
    list->own_block = 1;
    return list;
}

int pps_ctx_ul_init_assign(PPSN_CTX *list, PPSN_CTX *pool, int with_mutex)
{
    return ul_setup(list, pool, with_mutex, "pps_ctx_ul_init_assign");
}

int pps_ctx_ul_init_nolock(PPSN_CTX *pool, PPSN_CTX *list)
{
    if (pool == nullptr || list == nullptr) {
        return 0;
    }
    // No mutex is created, so every later lock call on this list gets a null mutex.
    copy_pool_geometry(list, pool);
    return 1;
}

void pps_ctx_ul_deinit(PPSN_CTX *list)
{
    if (list == nullptr) {
        return;
    }
    // Only the record is reset. Headers of units that were listed keep PPSN_USED, so pps_fl_push
    // and pps_ctx_ul_add refuse them.
    list->head_offset = list->tail_offset = 0;
    set_count(list, 0);
    sys_os_destroy_mutex(list->ctx_mutex);
    list->ctx_mutex = nullptr;
}

int pps_ctx_ul_add(PPSN_CTX *list, void *unit)
{
    return ul_add(list, unit, false);
}

int pps_ctx_ul_add_head(PPSN_CTX *list, void *unit)
{
    return ul_add(list, unit, true);
}

int pps_ctx_ul_del(PPSN_CTX *list, void *unit)
{
    if (check_unit(list, unit, nullptr) != UNIT_OK) {
        return 0;
    }
    ListLock lock(list);
    if (list->node_num == 0) {
        log_print(VLOG_WARN, "%s, used list is empty!!!\r\n", "pps_used_node");
        return 0;
    }
    PPSN *node = pps_unit_header(unit);
    // The flag shows the unit is in some used list of the pool. Which list it is in is not
    // checked.
    if (node->node_flag != PPSN_USED) {
        return 0;
    }
    unlink_node(list, node);
    node->prev_node = node->next_node = 0;
    node->node_flag = PPSN_DETACHED;
    return 1;
}

// Takes no lock: meant for use inside a walk that already holds the list mutex.
PPSN *pps_ctx_ul_del_node_unlock(PPSN_CTX *list, PPSN *node)
{
    if (list == nullptr || node == nullptr || check_unit(list, pps_header_unit(node), nullptr) != UNIT_OK) {
        return nullptr;
    }
    if (node->node_flag != PPSN_USED) {
        log_print(VLOG_WARN, "%s, unit not in used list!!!\r\n", "pps_ctx_ul_del_node_unlock");
        return nullptr;
    }
    if (list->node_num == 0) {
        log_print(VLOG_WARN, "%s, used list is empty!!!\r\n", "pps_ctx_ul_del_node_unlock");
        return nullptr;
    }
    // The successor is read before unlinking clears the links, so a walker can delete the current
    // node and continue from the returned one.
    PPSN *next = node->next_node == 0 ? nullptr : node_at(list, node->next_node);
    unlink_node(list, node);
    // Detached, so that the unit can be added again or returned to its pool.
    node->prev_node = node->next_node = 0;
    node->node_flag = PPSN_DETACHED;
    return next;
}

void *pps_ctx_ul_del_unlock(PPSN_CTX *list, void *unit)
{
    if (check_unit(list, unit, nullptr) != UNIT_OK) {
        return nullptr;
    }
    // Returns the next unit, or null at the end or on failure, in unit terms.
    return pps_header_unit(pps_ctx_ul_del_node_unlock(list, pps_unit_header(unit)));
}

void *pps_lookup_start(PPSN_CTX *list)
{
    return lock_at_end(list, true);
}

void *pps_lookup_next(PPSN_CTX *list, void *unit)
{
    // Continues a forward walk begun with pps_lookup_start, returning null at the tail.
    return unit_step(list, unit, true, "%s, unit ptr error!!!\r\n", "pps_lookup_next");
}

void *pps_lookback_start(PPSN_CTX *list)
{
    return lock_at_end(list, false);
}

void *pps_lookback_next(PPSN_CTX *list, void *unit)
{
    return unit_step(list, unit, false, "%s, unit ptr error!!!\r\n", "pps_lookback_next");
}

void pps_post_mutex(PPSN_CTX *list)
{
    if (list != nullptr) {
        sys_os_mutex_leave(list->ctx_mutex);
    }
}

void pps_wait_mutex(PPSN_CTX *list)
{
    if (list == nullptr) {
        log_print(VLOG_WARN, "%s, pps_ctx == NULL!!!\r\n", "pps_wait_mutex");
        return;
    }
    // Takes the same mutex as the start calls without reading an end, for callers that step
    // through the list by hand. It must be released with pps_post_mutex.
    sys_os_mutex_enter(list->ctx_mutex);
}

PPSN *_pps_lookup_start(PPSN_CTX *list)
{
    return pps_unit_header(pps_lookup_start(list));
}

PPSN *_pps_lookback_start(PPSN_CTX *list)
{
    return pps_unit_header(pps_lookback_start(list));
}

PPSN *_pps_node_next(PPSN_CTX *list, PPSN *node)
{
    return pps_unit_header(unit_step(list, pps_header_unit(node), true, "%s, unit ptr error!!!!!!\r\n", "_pps_node_next"));
}

PPSN *_pps_node_prev(PPSN_CTX *list, PPSN *node)
{
    return pps_unit_header(unit_step(list, pps_header_unit(node), false, "%s, unit ptr error!!!!!!\r\n", "_pps_node_prev"));
}

void *pps_next_node(PPSN_CTX *list, void *unit)
{
    return pps_header_unit(_pps_node_next(list, pps_unit_header(unit)));
}

void *pps_prev_node(PPSN_CTX *list, void *unit)
{
    return pps_header_unit(_pps_node_prev(list, pps_unit_header(unit)));
}

PPSN *pps_unit_header(void *unit)
{
    // Pure arithmetic with no range check; pps_safe_node is the validating test.
    return unit == nullptr ? nullptr : reinterpret_cast<PPSN *>(static_cast<char *>(unit) - HDR);
}

void *pps_header_unit(PPSN *node)
{
    return node == nullptr ? nullptr : reinterpret_cast<char *>(node) + HDR;
}

uint32_t pps_head_offset(PPSN_CTX *list)
{
    // Returns the offset of the first unit, not of its header, so it can be added to the base
    // directly; 0 when the list is empty.
    return (list == nullptr || list->head_offset == 0) ? 0 : list->head_offset + HDR;
}

uint32_t pps_tail_offset(PPSN_CTX *list)
{
    return (list == nullptr || list->tail_offset == 0) ? 0 : list->tail_offset + HDR;
}

uint32_t pps_node_count(PPSN_CTX *list)
{
    // An unlocked read, so the count can already be stale when the caller uses it.
    return list == nullptr ? 0 : std::atomic_ref<uint32_t>(list->node_num).load(std::memory_order_relaxed);
}

uint32_t pps_get_index(PPSN_CTX *ctx, void *unit)
{
    uint32_t index = NO_INDEX;
    // For example, with stride 48 a unit at low_offset + 96 gives index 2.
    Check c = check_unit(ctx, unit, &index, "pps_get_index");
    if (c == UNIT_RANGE) {
        log_print(VLOG_WARN, "%s, unit ptr error!!!\r\n", "pps_get_index");
    }
    return c == UNIT_OK ? index : NO_INDEX;
}

void *pps_get_node_by_index(PPSN_CTX *ctx, uint32_t index)
{
    if (ctx == nullptr || ctx->fl_base == nullptr || index == NO_INDEX) {
        return nullptr;
    }
    if (index >= unit_count(ctx)) {
        log_print(VLOG_WARN, "%s, index [%u]error!!!\r\n", "pps_get_node_by_index", index);
        return nullptr;
    }
    // The inverse of pps_get_index: index 2 with stride 48 is fl_base + low_offset + 96.
    return ctx->fl_base + ctx->low_offset + (uint64_t)index * ctx->unit_size;
}

int pps_safe_node(PPSN_CTX *ctx, void *unit)
{
    return check_unit(ctx, unit, nullptr) == UNIT_OK ? 1 : 0;
}

int pps_used_node(PPSN_CTX *list, void *unit)
{
    if (check_unit(list, unit, nullptr) != UNIT_OK) {
        return 0;
    }
    ListLock lock(list);
    if (list->node_num == 0) {
        log_print(VLOG_WARN, "%s, used list is empty!!!\r\n", "pps_used_node");
        return 0;
    }
    // Reports a USED flag from any used list of the pool, not necessarily this one.
    return pps_unit_header(unit)->node_flag == PPSN_USED ? 1 : 0;
}

int pps_busy_node(PPSN_CTX *pool, void *unit)
{
    if (check_unit(pool, unit, nullptr) != UNIT_OK) {
        return 0;
    }
    ListLock lock(pool);
    // DETACHED and USED both count as busy: anything not in the free list.
    return pps_unit_header(unit)->node_flag != PPSN_FREE ? 1 : 0;
}

int pps_idle_node(PPSN_CTX *pool, void *unit)
{
    if (check_unit(pool, unit, nullptr) != UNIT_OK) {
        return 0;
    }
    ListLock lock(pool);
    return pps_unit_header(unit)->node_flag == PPSN_FREE ? 1 : 0;
}

void pps_fl_dump(PPSN_CTX *pool)
{
    if (pool == nullptr || pool->fl_base == nullptr) {
        return;
    }
    ListLock lock(pool);
    log_print(VLOG_DEBUG, "PPSN_CTX[0x%p]::unit size = %d,unit num = %d,head = %d,tail = %d\r\n",
              static_cast<void *>(pool->fl_base), (int)pool->unit_size, (int)pool->node_num, (int)pool->head_offset,
              (int)pool->tail_offset);
    uint32_t linked = 0;
    uint32_t off = pool->head_offset;
    while (off != 0) {
        void *unit = unit_at(pool, off);
        if (check_unit(pool, unit, nullptr) != UNIT_OK) {
            break;  // a damaged link must not lead the walk out of the block
        }
        linked++;
        // A free list with a cycle would loop forever, so the walk stops once it has visited more
        // nodes than the count records.
        if (linked > pool->node_num) {
            log_print(VLOG_WARN, "\r\n!!!FreeList Error,Linked item count[%u] > real item count[%u]\r\n", linked,
                      pool->node_num);
            break;
        }
        PPSN *node = node_at(pool, off);
        log_print(VLOG_DEBUG, "0x%p == FLAG: %d  next: 0x%08x  prev: 0x%08x\r\n", unit, (int)node->node_flag,
                  node->next_node, node->prev_node);
        off = node->next_node;
    }
    log_print(VLOG_INFO, "\r\nFreeList Linked item count[%d]\r\n", (int)linked);
}
