// The pushers in use: one node per configured pusher and, while the server
// runs, one per path that a client publishes to without a configured pusher;
// and the registry that maps a pusher key to the one CMediaPusher serving it,
// counting its users (the configured node, the publishing session and every
// viewing session). Keys and suffixes compare byte-wise, letter case
// included, everywhere.
#pragma once

#include <string>
#include <vector>

#include "rtsp_cfg.h"

class CMediaPusher;

struct pusher_node {
    pusher_node *next;
    int from_config;  // 1 configured, 0 made by an ANNOUNCE
    pusher_cfg cfg;
    CMediaPusher *pusher;  // the node's own reference, or null
    const void *owner;     // the publishing session of a dynamic node
};

pusher_node *pusher_list_add(int from_config);  // zeroed node appended, null without memory
// Appends a dynamic node for suffix owned by the publishing session, unless
// a node of that suffix exists already (then null): the check and the
// append are one step, so two publishers never both get a node.
pusher_node *pusher_list_add_dynamic(const pusher_cfg *cfg, const void *owner);
pusher_node *pusher_list_find(const char *name);  // exact, case-sensitive
// Removes the dynamic node of suffix that owner made; configured nodes and
// other sessions' nodes stay. Its reference is dropped after the list lock
// is let go (a release may join the pusher's thread).
void pusher_list_del(const char *suffix, const void *owner);
int pusher_list_count();
// Suffixes of the nodes, in list order (the banner's lines).
std::vector<std::string> pusher_list_suffixes();
// Nodes for every configured pusher entry, in file order.
void pusher_list_load();
// At start: every configured pusher is created (and listens in modes 0, 1).
void media_init_pusher();
// At stop: every node's reference is dropped and the nodes freed.
void pusher_list_free();

// One more reference of the pusher for key (created from cfg when none
// exists, and returned even when not ready), or null without memory.
CMediaPusher *media_get_pusher(const char *key, const pusher_cfg *cfg);
// Drops one reference of the pusher registered under key; the last one
// destroys it outside the registry's lock.
void media_release_pusher(CMediaPusher *pusher, const char *key);
// Number of live pushers and the references of one (for tests; -1 none).
int media_pusher_live_count();
int media_pusher_refs(const char *key);
