/*
 * Keeps a doubly linked list of caller data pointers, whose nodes are allocated and freed here,
 * guarded by the list's optional mutex. Most single operations hold the lock for their own
 * duration through DlistLock. A walk instead goes through dlist_lookup_start or
 * dlist_lookback_start, then dlist_lookup_next, then dlist_lookup_end, and the lock is held from
 * start to end. link_after and unlink do the pointer work for every insert and removal and keep
 * head and tail in step with the ends of the chain. dlist_clear and dlist_free also release the
 * data pointers, while the removal functions free only the node.
 */
#include "dlist.h"

#include <cstdlib>

#include "sys_log.h"

namespace {

// Holds the list's mutex for one scope and releases it on every return path; the mutex is passed
// as stored, which is null for a list created without one.
class DlistLock {
public:
    explicit DlistLock(DLIST *list) : mutex_(list->mutex) { sys_os_mutex_enter(mutex_); }
    ~DlistLock() { sys_os_mutex_leave(mutex_); }
    DlistLock(const DlistLock &) = delete;
    DlistLock &operator=(const DlistLock &) = delete;

private:
    SYS_MUTEX mutex_;
};

DLIST_NODE *new_node(void *data)
{
    auto *node = static_cast<DLIST_NODE *>(malloc(sizeof(DLIST_NODE)));
    if (node != nullptr) {
        node->next = node->prev = nullptr;
        node->data = data;
    }
    return node;
}

// Links node after prev, or at the head when prev is null.
void link_after(DLIST *list, DLIST_NODE *prev, DLIST_NODE *node)
{
    node->prev = prev;
    // With prev null the node goes before the current head. On an empty list its next is null, so
    // it becomes both head and tail.
    node->next = prev != nullptr ? prev->next : list->head;
    if (node->next != nullptr) {
        node->next->prev = node;
    } else {
        list->tail = node;
    }
    if (prev != nullptr) {
        prev->next = node;
    } else {
        list->head = node;
    }
}

void unlink(DLIST *list, DLIST_NODE *node)
{
    // A null prev or next means the node sat at an end, so head or tail moves instead. The node's
    // own links are left untouched, and every caller frees it right afterwards.
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        list->head = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    } else {
        list->tail = node->prev;
    }
}

int insert(DLIST *list, DLIST_NODE *after, void *data, bool at_tail)
{
    if (list == nullptr || data == nullptr) {
        return 0;
    }
    // The node is allocated before the lock is taken, so a failed malloc returns 0 without
    // touching the lock.
    DLIST_NODE *node = new_node(data);
    if (node == nullptr) {
        log_print(VLOG_ERROR, "%s, malloc failed\r\n", "dlist_insert");
        return 0;
    }
    DlistLock lock(list);
    // at_tail takes precedence over after. With at_tail false and after null the node goes to the
    // head, which is how both dlist_add_head and dlist_insert_after with a null node behave.
    link_after(list, at_tail ? list->tail : after, node);
    return 1;
}

void *remove_end(DLIST *list, bool tail)
{
    if (list == nullptr) {
        return nullptr;
    }
    DlistLock lock(list);
    DLIST_NODE *node = tail ? list->tail : list->head;
    if (node == nullptr) {
        return nullptr;
    }
    unlink(list, node);
    void *data = node->data;
    free(node);
    return data;
}

// Frees every node and its data; the caller holds the list's lock.
void free_all(DLIST *list)
{
    DLIST_NODE *node = list->head;
    while (node != nullptr) {
        DLIST_NODE *next = node->next;
        // Every data pointer is passed to free(), so a list cleared this way must hold only
        // pointers that free() accepts.
        free(node->data);
        free(node);
        node = next;
    }
    list->head = list->tail = nullptr;
}

}  // namespace

DLIST *dlist_create(int with_mutex)
{
    // calloc leaves head, tail and mutex null, so a list created with with_mutex 0 keeps a null
    // mutex.
    auto *list = static_cast<DLIST *>(calloc(1, sizeof(DLIST)));
    if (list == nullptr) {
        log_print(VLOG_ERROR, "%s, malloc failed\r\n", "dlist_create");
        return nullptr;
    }
    if (with_mutex) {
        // A list meant to be shared must never run unguarded.
        list->mutex = sys_os_create_mutex();
        if (list->mutex == nullptr) {
            log_print(VLOG_ERROR, "%s, sys_os_create_mutex failed\r\n", "dlist_create");
            free(list);
            return nullptr;
        }
    }
    return list;
}

int dlist_add_tail(DLIST *list, void *data)
{
    return insert(list, nullptr, data, true);
}

int dlist_add_head(DLIST *list, void *data)
{
    return insert(list, nullptr, data, false);
}

int dlist_insert_after(DLIST *list, DLIST_NODE *node, void *data)
{
    return insert(list, node, data, false);
}

DLIST_NODE *dlist_lookup_start(DLIST *list)
{
    if (list == nullptr) {
        return nullptr;
    }
    // Returns with the lock still held, even when the list is empty, so every non-null call must
    // be paired with dlist_lookup_end.
    sys_os_mutex_enter(list->mutex);
    return list->head;
}

DLIST_NODE *dlist_lookback_start(DLIST *list)
{
    if (list == nullptr) {
        return nullptr;
    }
    sys_os_mutex_enter(list->mutex);
    return list->tail;
}

// Takes no lock of its own and relies on the one held since dlist_lookup_start.
DLIST_NODE *dlist_lookup_next(DLIST *list, DLIST_NODE *node)
{
    if (list == nullptr || node == nullptr) {
        return nullptr;
    }
    return node->next;
}

void dlist_lookup_end(DLIST *list)
{
    if (list != nullptr) {
        sys_os_mutex_leave(list->mutex);
    }
}

int dlist_remove(DLIST *list, DLIST_NODE *node)
{
    if (list == nullptr || node == nullptr) {
        return 0;
    }
    // Takes no lock, so it belongs inside a walk between dlist_lookup_start and dlist_lookup_end.
    // The node is freed, so read node->next before calling; the data pointer is kept.
    unlink(list, node);
    free(node);
    return 1;
}

int dlist_remove_data(DLIST *list, void *data)
{
    if (list == nullptr) {
        return 0;
    }
    DlistLock lock(list);
    for (DLIST_NODE *node = list->head; node != nullptr; node = node->next) {
        // Compares by pointer only, and only the first matching node is removed; its data is not
        // freed.
        if (node->data == data) {
            unlink(list, node);
            free(node);
            return 1;
        }
    }
    return 0;
}

void *dlist_remove_head(DLIST *list)
{
    return remove_end(list, false);
}

void *dlist_remove_tail(DLIST *list)
{
    return remove_end(list, true);
}

void dlist_clear(DLIST *list)
{
    if (list == nullptr) {
        return;
    }
    DlistLock lock(list);
    free_all(list);
}

void dlist_free(DLIST *list)
{
    if (list == nullptr) {
        return;
    }
    // The list is cleared under the lock, then the mutex is destroyed and the list freed, so no
    // other thread may touch the list once this call starts.
    sys_os_mutex_enter(list->mutex);
    free_all(list);
    sys_os_mutex_leave(list->mutex);
    sys_os_destroy_mutex(list->mutex);
    free(list);
}

// Reads without locking; take dlist_lock first when other threads may change the list.
DLIST_NODE *dlist_get_head(DLIST *list)
{
    return list == nullptr ? nullptr : list->head;
}

DLIST_NODE *dlist_get_tail(DLIST *list)
{
    return list == nullptr ? nullptr : list->tail;
}

void dlist_lock(DLIST *list)
{
    if (list != nullptr) {
        sys_os_mutex_enter(list->mutex);
    }
}

void dlist_unlock(DLIST *list)
{
    if (list != nullptr) {
        sys_os_mutex_leave(list->mutex);
    }
}

int dlist_count(DLIST *list)
{
    if (list == nullptr) {
        return 0;
    }
    DlistLock lock(list);
    int n = 0;
    for (DLIST_NODE *node = list->head; node != nullptr; node = node->next) {
        n++;
    }
    return n;
}

int dlist_is_empty(DLIST *list)
{
    if (list == nullptr) {
        return 1;
    }
    DlistLock lock(list);
    return list->head == nullptr ? 1 : 0;
}
