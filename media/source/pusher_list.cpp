/*
 * Holds the list of pushers, configured ones and those made for a publishing session, behind
 * g_list_mutex, and hands out shared CMediaPusher objects through a keyed registry that counts
 * references. The registry creates and destroys pushers; the list only records which node holds
 * which reference. A dynamic node is checked for a duplicate suffix and appended under one lock.
 * Removal and teardown unlink nodes under the lock but drop their references only after it is
 * released.
 */
#include "pusher_list.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "media_pusher.h"
#include "source_registry.h"
#include "sys_log.h"

namespace {

// Lock order: the list mutex before the map mutex; pushers are destroyed
// with neither held.
std::mutex g_list_mutex;
pusher_node *g_head = nullptr;
SourceRegistry<CMediaPusher> g_registry;

// The caller holds g_list_mutex; the walk to the tail keeps nodes in insertion order.
void append_locked(pusher_node *node)
{
    pusher_node **tail = &g_head;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = node;
}

// The caller holds the lock; the first node whose suffix matches exactly wins, and a null name
// finds nothing.
pusher_node *find_locked(const char *name)
{
    for (pusher_node *p = g_head; p != nullptr && name != nullptr; p = p->next) {
        if (strcmp(p->cfg.suffix, name) == 0) {
            return p;
        }
    }
    return nullptr;
}

}  // namespace

pusher_node *pusher_list_add(int from_config)
{
    auto *node = static_cast<pusher_node *>(calloc(1, sizeof(pusher_node)));
    if (node == nullptr) {
        return nullptr;
    }
    node->from_config = from_config;
    std::lock_guard<std::mutex> lock(g_list_mutex);
    append_locked(node);
    return node;
}

pusher_node *pusher_list_add_dynamic(const pusher_cfg *cfg, const void *owner)
{
    std::lock_guard<std::mutex> lock(g_list_mutex);
    if (find_locked(cfg->suffix) != nullptr) {
        return nullptr;
    }
    // The allocation follows the duplicate check under the same lock, so a second publisher of the
    // same suffix gets null.
    auto *node = static_cast<pusher_node *>(calloc(1, sizeof(pusher_node)));
    if (node == nullptr) {
        return nullptr;
    }
    node->cfg = *cfg;
    node->owner = owner;
    append_locked(node);
    return node;
}

pusher_node *pusher_list_find(const char *name)
{
    std::lock_guard<std::mutex> lock(g_list_mutex);
    return find_locked(name);
}

void pusher_list_del(const char *suffix, const void *owner)
{
    pusher_node *dead = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_list_mutex);
        for (pusher_node **pp = &g_head; *pp != nullptr && suffix != nullptr; pp = &(*pp)->next) {
            pusher_node *p = *pp;
            if (strcmp(p->cfg.suffix, suffix) != 0) {
                continue;
            }
            // Only the first node with this suffix is looked at; if it is configured or belongs to
            // another session, nothing is removed.
            if (p->from_config || p->owner != owner) {
                return;
            }
            *pp = p->next;
            dead = p;
            break;
        }
    }
    if (dead == nullptr) {
        return;
    }
    // The release may destroy the pusher, so it runs with the list lock already released.
    if (dead->pusher != nullptr) {
        media_release_pusher(dead->pusher, dead->cfg.suffix);
    }
    free(dead);
}

int pusher_list_count()
{
    std::lock_guard<std::mutex> lock(g_list_mutex);
    int n = 0;
    for (pusher_node *p = g_head; p != nullptr; p = p->next) {
        n++;
    }
    return n;
}

std::vector<std::string> pusher_list_suffixes()
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(g_list_mutex);
    for (pusher_node *p = g_head; p != nullptr; p = p->next) {
        out.emplace_back(p->cfg.suffix);
    }
    return out;
}

void pusher_list_load()
{
    for (int i = 0; i < rtsp_cfg_pusher_count(); i++) {
        pusher_node *node = pusher_list_add(1);
        if (node == nullptr) {
            break;
        }
        std::lock_guard<std::mutex> lock(g_list_mutex);
        node->cfg = *rtsp_cfg_pusher(i);
    }
}

void media_init_pusher()
{
    // The list lock is held while the registry takes its own, which follows the stated lock order.
    // Dynamic nodes are skipped.
    std::lock_guard<std::mutex> lock(g_list_mutex);
    for (pusher_node *p = g_head; p != nullptr; p = p->next) {
        if (!p->from_config) {
            continue;
        }
        p->pusher = media_get_pusher(p->cfg.suffix, &p->cfg);
        if (p->pusher == nullptr) {
            log_print(VLOG_ERROR, "%s, new rtsp pusher failed\r\n", "media_init_pusher");
        }
    }
}

void pusher_list_free()
{
    pusher_node *p;
    {
        std::lock_guard<std::mutex> lock(g_list_mutex);
        // The whole list is detached in one step, so the releases run outside the lock and later
        // adds start a new list.
        p = g_head;
        g_head = nullptr;
    }
    while (p != nullptr) {
        pusher_node *next = p->next;
        if (p->pusher != nullptr) {
            media_release_pusher(p->pusher, p->cfg.suffix);
        }
        free(p);
        p = next;
    }
}

CMediaPusher *media_get_pusher(const char *key, const pusher_cfg *cfg)
{
    // The factory only constructs the pusher; it starts nothing.
    return g_registry.get(key, [cfg]() -> CMediaPusher * { return new (std::nothrow) CMediaPusher(cfg); });
}

void media_release_pusher(CMediaPusher *pusher, const char *key)
{
    (void)pusher;
    g_registry.release(key);
}

int media_pusher_live_count()
{
    return g_registry.size();
}

int media_pusher_refs(const char *key)
{
    return g_registry.refs(key);
}
