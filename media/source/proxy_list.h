// The configured proxies in file order, and the registry that maps a proxy
// key to the one CMediaProxy serving it, counting its users so that every
// session asking for a key shares one upstream connection.
#pragma once

#include "rtsp_cfg.h"

class CMediaProxy;

struct proxy_node {
    proxy_node *next;
    proxy_cfg cfg;
    CMediaProxy *proxy;  // the node's own reference, or null
};

proxy_node *proxy_list_add();  // zeroed node appended, null without memory
int proxy_list_count();
proxy_node *proxy_list_head();
proxy_node *proxy_list_find(const char *name);  // exact, case-sensitive
// Nodes for every configured proxy entry, in file order.
void proxy_list_load();
// At start: every proxy that is not on demand is created and connects.
void media_init_proxy();
// At stop: every proxy is told to stop first, then the nodes' references
// are dropped and the nodes freed.
void proxy_list_free();

// One more reference of the proxy for key (created from cfg when none
// exists), or null.
CMediaProxy *media_get_proxy(const char *key, const proxy_cfg *cfg);
// Drops one reference of the proxy registered under key; the last one stops
// and destroys it outside the registry's lock.
void media_release_proxy(CMediaProxy *proxy, const char *key);
// Tells every live proxy to stop; releases then join them at once.
void media_proxy_signal_all();
// Number of live proxies (for tests).
int media_proxy_live_count();
