// Doubly linked list of opaque data pointers, optionally guarded by its own
// recursive mutex. Nodes belong to the list; data pointers belong to the
// caller, except that dlist_free and dlist_clear release them with free().
#pragma once

#include "sys_os.h"

struct DLIST;
struct DLIST_NODE;

DLIST *dlist_create(int with_mutex);
int dlist_add_tail(DLIST *list, void *data);
DLIST_NODE *dlist_lookup_start(DLIST *list);
DLIST_NODE *dlist_lookup_next(DLIST *list, DLIST_NODE *node);
void dlist_lookup_end(DLIST *list);
int dlist_remove(DLIST *list, DLIST_NODE *node);
void dlist_free(DLIST *list);

// Further operations.
int dlist_add_head(DLIST *list, void *data);
int dlist_insert_after(DLIST *list, DLIST_NODE *node, void *data);
void dlist_clear(DLIST *list);
int dlist_remove_data(DLIST *list, void *data);
void *dlist_remove_head(DLIST *list);  // the removed node's data, null when empty
void *dlist_remove_tail(DLIST *list);
DLIST_NODE *dlist_get_head(DLIST *list);
DLIST_NODE *dlist_get_tail(DLIST *list);
DLIST_NODE *dlist_lookback_start(DLIST *list);
void dlist_lock(DLIST *list);
void dlist_unlock(DLIST *list);
int dlist_count(DLIST *list);
int dlist_is_empty(DLIST *list);

struct DLIST {
    DLIST_NODE *head;
    DLIST_NODE *tail;
    SYS_MUTEX mutex;  // null for a list its owner guards
};

struct DLIST_NODE {
    DLIST_NODE *next;
    DLIST_NODE *prev;
    void *data;
};
