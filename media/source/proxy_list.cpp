/*
 * Keeps the configured proxies as a singly linked list in config order and hands out shared
 * CMediaProxy objects through a keyed registry that counts references. proxy_list_load builds the
 * nodes, and media_init_proxy takes a reference for each node not marked on demand.
 * proxy_list_free signals every proxy before it drops the nodes' references. The list functions
 * take no lock.
 */
#include "proxy_list.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "media_proxy.h"
#include "source_registry.h"
#include "sys_log.h"

namespace {

proxy_node *g_head = nullptr;
SourceRegistry<CMediaProxy> g_registry;

}  // namespace

proxy_node *proxy_list_add()
{
    // calloc leaves next and proxy null, and the walk to the tail keeps nodes in the order they
    // were added.
    auto *node = static_cast<proxy_node *>(calloc(1, sizeof(proxy_node)));
    if (node == nullptr) {
        return nullptr;
    }
    proxy_node **tail = &g_head;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = node;
    return node;
}

int proxy_list_count()
{
    int n = 0;
    for (proxy_node *p = g_head; p != nullptr; p = p->next) {
        n++;
    }
    return n;
}

proxy_node *proxy_list_find(const char *name)
{
    for (proxy_node *p = g_head; p != nullptr && name != nullptr; p = p->next) {
        if (strcmp(p->cfg.suffix, name) == 0) {
            return p;
        }
    }
    return nullptr;
}

void proxy_list_load()
{
    for (int i = 0; i < rtsp_cfg_proxy_count(); i++) {
        proxy_node *node = proxy_list_add();
        if (node == nullptr) {
            break;
        }
        node->cfg = *rtsp_cfg_proxy(i);
    }
}

void media_init_proxy()
{
    for (proxy_node *p = g_head; p != nullptr; p = p->next) {
        // On-demand nodes keep a null proxy here.
        if (p->cfg.flags & PROXY_CFG_ONDEMAND) {
            continue;
        }
        p->proxy = media_get_proxy(p->cfg.suffix, &p->cfg);
        if (p->proxy == nullptr) {
            log_print(VLOG_ERROR, "%s, new rtsp proxy failed\r\n", "media_init_proxy");
        }
    }
}

proxy_node *proxy_list_head()
{
    return g_head;
}

void media_proxy_signal_all()
{
    g_registry.forEach([](CMediaProxy *p) { p->signalStop(); });
}

void proxy_list_free()
{
    // Every proxy leaves its back-off at once; the joins below then take no
    // longer than one client's close each.
    media_proxy_signal_all();
    proxy_node *p = g_head;
    while (p != nullptr) {
        proxy_node *next = p->next;
        if (p->proxy != nullptr) {
            media_release_proxy(p->proxy, p->cfg.suffix);
            p->proxy = nullptr;
        }
        free(p);
        p = next;
    }
    g_head = nullptr;
}

CMediaProxy *media_get_proxy(const char *key, const proxy_cfg *cfg)
{
    // The factory runs only when the key has no proxy yet, and a new proxy starts connecting at
    // once.
    return g_registry.get(key, [cfg]() -> CMediaProxy * {
        auto *proxy = new (std::nothrow) CMediaProxy(cfg);
        if (proxy != nullptr) {
            proxy->startConn();
        }
        return proxy;
    });
}

// The pointer goes unused; the key alone picks the registry entry.
void media_release_proxy(CMediaProxy *proxy, const char *key)
{
    (void)proxy;
    g_registry.release(key);
}

int media_proxy_live_count()
{
    return g_registry.size();
}
