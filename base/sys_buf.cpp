/*
 * Two process-wide free lists back this buffer API: one of NET_BUF_SIZE-byte network buffers and
 * one of JDRV header-line records. sys_buf_init creates both pools and sys_buf_deinit destroys
 * them. The getters pop a free node, and the free functions push it back; net_buf_free also takes
 * heap blocks. jdrv_ctx_init sets up a caller's list over the record pool, and jdrv_ctx_free
 * returns every record on that list to the pool.
 */
#include "sys_buf.h"

#include <cstdlib>

#include "sys_log.h"

namespace {

PPSN_CTX *g_net_buf_pool = nullptr;
PPSN_CTX *g_jdrv_pool = nullptr;

}  // namespace

int net_buf_init(int n, int unit_size)
{
    return pps_pool_create_once(&g_net_buf_pool, n, unit_size);
}

void net_buf_deinit()
{
    pps_pool_destroy(&g_net_buf_pool);
}

int jdrv_buf_init(int n)
{
    return pps_pool_create_once(&g_jdrv_pool, n, (int)sizeof(JDRV));
}

void jdrv_buf_deinit()
{
    pps_pool_destroy(&g_jdrv_pool);
}

int sys_buf_init(int n)
{
    // A pool is created only while its pointer is still null. A second call therefore skips the
    // pools already made and retries only one that failed, for example the record pool after the
    // buffer pool succeeded.
    if (g_net_buf_pool == nullptr) {
        if (!net_buf_init(n, NET_BUF_SIZE)) {
            log_print(VLOG_ERROR, "%s, net_buf_init failed!!!\r\n", "sys_buf_init");
            return 0;
        }
        log_print(VLOG_INFO, "%s, num = %lu\r\n", "net_buf_init", (unsigned long)n);
    }
    if (g_jdrv_pool == nullptr) {
        // There are eight records per network buffer, so n = 100 gives 100 buffers and 800 JDRV
        // records.
        if (!jdrv_buf_init(8 * n)) {
            log_print(VLOG_ERROR, "%s, jdrv_buf_init failed!!!\r\n", "sys_buf_init");
            return 0;
        }
        log_print(VLOG_INFO, "%s, num = %lu\r\n", "jdrv_buf_init", (unsigned long)(8 * n));
    }
    return 1;
}

void sys_buf_deinit()
{
    net_buf_deinit();
    jdrv_buf_deinit();
}

char *net_buf_get_idle()
{
    return static_cast<char *>(pps_fl_pop(g_net_buf_pool));
}

void net_buf_free(void *buf)
{
    if (buf == nullptr) {
        return;
    }
    // Callers that needed more than one unit took a heap block instead and
    // release both kinds here.
    if (g_net_buf_pool != nullptr && pps_safe_node(g_net_buf_pool, buf)) {
        pps_fl_push_tail(g_net_buf_pool, buf);
    } else {
        free(buf);
    }
}

uint32_t net_buf_get_size()
{
    return g_net_buf_pool != nullptr ? NET_BUF_SIZE : 0;
}

uint32_t net_buf_idle_num()
{
    return g_net_buf_pool != nullptr ? pps_node_count(g_net_buf_pool) : 0;
}

JDRV *jdrv_buf_get_idle()
{
    return static_cast<JDRV *>(pps_fl_pop(g_jdrv_pool));
}

void jdrv_buf_free(JDRV *record)
{
    if (record == nullptr) {
        return;
    }
    // An empty header marks the record as free. Dropping value_string means a reused record never
    // points into an earlier message's buffer.
    record->header[0] = '\0';
    record->value_string = nullptr;
    pps_fl_push(g_jdrv_pool, record);
}

uint32_t jdrv_buf_idle_num()
{
    return g_jdrv_pool != nullptr ? pps_node_count(g_jdrv_pool) : 0;
}

int jdrv_ctx_init(PPSN_CTX *list)
{
    // The list is set up over g_jdrv_pool, so records linked into it come from the same pool that
    // jdrv_buf_free pushes them back to.
    return pps_ctx_ul_init_nolock(g_jdrv_pool, list);
}

void jdrv_ctx_free(PPSN_CTX *list)
{
    if (list == nullptr || list->fl_base == nullptr) {
        return;
    }
    // The next record is read before rec is deleted from the list and pushed back on the pool, so
    // the walk never steps on from a record that has left the list.
    auto *rec = static_cast<JDRV *>(pps_lookup_start(list));
    while (rec != nullptr) {
        auto *next = static_cast<JDRV *>(pps_lookup_next(list, rec));
        pps_ctx_ul_del(list, rec);
        jdrv_buf_free(rec);
        rec = next;
    }
    pps_post_mutex(list);
}
