/*
 * Keeps the shared multicast table: a fixed pool of RMC_MAX_ENTRIES entries, a used list drawn
 * from it, and one mutex held while sessions create, join or leave entries. A session becomes
 * owner of a new entry through rmc_get_idle, joins an existing one through rmc_add_user, and
 * leaves through rmc_del_user or rmc_del_owner, which both run leave. Each session stores its
 * entry in mc_entry as the pool index plus one, so zero means none, and rmc_entry_of maps it back.
 * rmc_init must run first; until then the mutex is null and joining or leaving returns 0 or null.
 */
#include "rtsp_mcast.h"

#include <cstdlib>
#include <cstring>

#include "ppstack.h"
#include "rtsp_rsua.h"
#include "sys_log.h"
#include "sys_os.h"

namespace {

// Free entries wait in the pool; entries in use are also linked into g_rmc_list.
PPSN_CTX *g_rmc_pool = nullptr;
PPSN_CTX *g_rmc_list = nullptr;
SYS_MUTEX g_rmc_mutex = nullptr;

// Scoped hold on g_rmc_mutex; it cannot be copied, so the mutex is left exactly once.
struct TableLock {
    TableLock() { sys_os_mutex_enter(g_rmc_mutex); }
    ~TableLock() { sys_os_mutex_leave(g_rmc_mutex); }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
};

// Linear search of the used list; the lookup is stopped after a break too, so every started lookup
// is ended.
RMC_ENTRY *find_locked(const char *identity)
{
    RMC_ENTRY *found = nullptr;
    for (RMC_ENTRY *e = rmc_lookup_start(); e != nullptr; e = rmc_lookup_next(e)) {
        if (strcmp(e->name, identity) == 0) {
            found = e;
            break;
        }
    }
    rmc_lookup_stop();
    return found;
}

// The first session other than `leaving` that still uses `entry`.
RUA *first_member(RMC_ENTRY *entry, RUA *leaving)
{
    // Sessions store index plus one, hence the comparison; sessions marked left or not plain users
    // are skipped.
    uint32_t index = rmc_get_index(entry);
    RUA *heir = nullptr;
    for (RUA *r = rsua_lookup_start(); r != nullptr; r = rsua_lookup_next(r)) {
        if (r != leaving && r->mc_entry == index + 1 && (rua_flags(r) & RUA_F_MC_USER) &&
            !(rua_flags(r) & RUA_F_MC_LEFT)) {
            heir = r;
            break;
        }
    }
    rsua_lookup_stop();
    return heir;
}

// Clears role, marks the session left and drops its link before the count falls, so a repeated
// call returns early. Example: users 2 and the owner leaves, so users becomes 1 and the first
// member is promoted; users 1 becomes 0, and the entry is zeroed and returned to the pool with
// result 0.
int leave(RUA *rua, uint32_t role, RUA **heir)
{
    if (heir != nullptr) {
        *heir = nullptr;
    }
    if (g_rmc_mutex == nullptr) {
        return 0;
    }
    TableLock lock;
    RMC_ENTRY *e = rmc_entry_of(rua);
    if (e == nullptr) {
        return 0;
    }
    if (rua_flags(rua) & RUA_F_MC_LEFT) {
        return e->users;
    }
    rua_clear_flags(rua, role);
    rua_set_flags(rua, RUA_F_MC_LEFT);
    rua->mc_entry = 0;
    e->users--;
    if (e->users <= 0) {
        pps_ctx_ul_del(g_rmc_list, e);
        memset(e, 0, sizeof(*e));
        pps_fl_push(g_rmc_pool, e);
        return 0;
    }
    // An owner that leaves hands the group on, so the members keep their
    // media and a later joiner never copies a slot someone else reuses.
    if (role == RUA_F_MC_OWNER || e->owner == (int32_t)rsua_get_index(rua)) {
        RUA *next = first_member(e, rua);
        if (next != nullptr) {
            rua_clear_flags(next, RUA_F_MC_USER);
            rua_set_flags(next, RUA_F_MC_OWNER);
            e->owner = (int32_t)rsua_get_index(next);
        } else {
            // Users remain but none is a plain member to promote: -1 records that there is no
            // owner.
            e->owner = -1;
        }
        if (heir != nullptr) {
            *heir = next;
        }
    }
    return e->users;
}

}  // namespace

const char *rmc_stream_identity(const char *url)
{
    const char *p = strstr(url, "://");
    if (p == nullptr) {
        return url;
    }
    p += 3;
    const char *slash = strchr(p, '/');
    return slash != nullptr ? slash + 1 : p + strlen(p);
}

int rmc_init()
{
    g_rmc_pool = pps_ctx_fl_init(RMC_MAX_ENTRIES, sizeof(RMC_ENTRY), 1);
    if (g_rmc_pool == nullptr) {
        return 0;
    }
    g_rmc_list = pps_ctx_ul_init(g_rmc_pool, 1);
    g_rmc_mutex = sys_os_create_mutex();
    // rmc_deinit checks each pointer for null, so it undoes a partial init.
    if (g_rmc_list == nullptr || g_rmc_mutex == nullptr) {
        rmc_deinit();
        return 0;
    }
    return 1;
}

void rmc_deinit()
{
    if (g_rmc_list != nullptr) {
        pps_ctx_ul_deinit(g_rmc_list);
        free(g_rmc_list);
        g_rmc_list = nullptr;
    }
    if (g_rmc_pool != nullptr) {
        pps_fl_free(g_rmc_pool);
        g_rmc_pool = nullptr;
    }
    if (g_rmc_mutex != nullptr) {
        sys_os_destroy_mutex(g_rmc_mutex);
        g_rmc_mutex = nullptr;
    }
}

RMC_ENTRY *rmc_find(RUA *rua)
{
    if (g_rmc_list == nullptr) {
        return nullptr;
    }
    return find_locked(rmc_stream_identity(rua->url));
}

RMC_ENTRY *rmc_add_user(RUA *rua)
{
    if (g_rmc_mutex == nullptr) {
        return nullptr;
    }
    TableLock lock;
    // The search runs under the lock, so the entry cannot be freed before users is raised.
    RMC_ENTRY *e = rmc_find(rua);
    if (e == nullptr) {
        return nullptr;
    }
    rua_clear_flags(rua, RUA_F_MC_LEFT | RUA_F_MC_OWNER);
    rua_set_flags(rua, RUA_F_MC_USER);
    rua->mc_entry = rmc_get_index(e) + 1;
    e->users++;
    return e;
}

int rmc_get_idle(RUA *rua)
{
    if (g_rmc_mutex == nullptr) {
        return 0;
    }
    TableLock lock;
    auto *e = static_cast<RMC_ENTRY *>(pps_fl_pop(g_rmc_pool));
    if (e == nullptr) {
        log_print(VLOG_ERROR, "%s, don't have idle rtsp rua!!!\r\n", "rmc_get_idle");
        return 0;
    }
    memset(e, 0, sizeof(*e));
    // The name keeps at most its size minus one bytes, and the memset leaves the terminator.
    strncpy(e->name, rmc_stream_identity(rua->url), sizeof(e->name) - 1);
    e->owner = (int32_t)rsua_get_index(rua);
    e->users = 1;
    pps_ctx_ul_add(g_rmc_list, e);
    rua_clear_flags(rua, RUA_F_MC_LEFT | RUA_F_MC_USER);
    rua_set_flags(rua, RUA_F_MC_OWNER);
    rua->mc_entry = rmc_get_index(e) + 1;
    return 1;
}

int rmc_del_user(RUA *rua)
{
    return leave(rua, RUA_F_MC_USER, nullptr);
}

int rmc_del_owner(RUA *rua, RUA **heir)
{
    return leave(rua, RUA_F_MC_OWNER, heir);
}

RMC_ENTRY *rmc_entry_of(RUA *rua)
{
    if (rua == nullptr || rua->mc_entry == 0) {
        return nullptr;
    }
    return rmc_get_by_index(rua->mc_entry - 1);
}

RMC_ENTRY *rmc_get_by_index(uint32_t index)
{
    if (g_rmc_pool == nullptr || index >= RMC_MAX_ENTRIES) {
        return nullptr;
    }
    return static_cast<RMC_ENTRY *>(pps_get_node_by_index(g_rmc_pool, index));
}

uint32_t rmc_get_index(RMC_ENTRY *entry)
{
    return g_rmc_pool == nullptr ? 0xFFFFFFFF : pps_get_index(g_rmc_pool, entry);
}

RMC_ENTRY *rmc_lookup_start()
{
    return static_cast<RMC_ENTRY *>(pps_lookup_start(g_rmc_list));
}

RMC_ENTRY *rmc_lookup_next(RMC_ENTRY *entry)
{
    return static_cast<RMC_ENTRY *>(pps_lookup_next(g_rmc_list, entry));
}

void rmc_lookup_stop()
{
    pps_post_mutex(g_rmc_list);
}
