// Shared multicast table: the sessions that ask for one stream by multicast
// share one group. The first session (the owner) runs the media; later ones
// join its groups, ports and SSRCs. An entry lives while a session uses it.
#pragma once

#include <cstdint>

struct RUA;

#define RMC_MAX_ENTRIES 4

struct RMC_ENTRY {
    char name[512];  // stream identity: the owner's request path and query
    int32_t owner;   // owner's session slot index
    int32_t users;   // sessions using the entry, the owner included
};

int rmc_init();  // 1 ok
void rmc_deinit();

// The entry whose stream identity equals the session's (path and query of
// its url, compared byte-wise), or null.
RMC_ENTRY *rmc_find(RUA *rua);
// Joins the session's stream (sets RUA_F_MC_USER); null when no entry exists.
RMC_ENTRY *rmc_add_user(RUA *rua);
// Makes the session the owner of a new entry (RUA_F_MC_OWNER); 0 when all
// entries are in use.
int rmc_get_idle(RUA *rua);
// Leaves the entry the session joined or owns, once; an entry is freed with
// its last user. When the owner leaves while members remain, the first
// remaining member becomes the owner and is returned in *heir (else null),
// so the caller can start its media. Results: users left.
int rmc_del_user(RUA *rua);
int rmc_del_owner(RUA *rua, RUA **heir);

// The entry a session is part of, or null.
RMC_ENTRY *rmc_entry_of(RUA *rua);
RMC_ENTRY *rmc_get_by_index(uint32_t index);
uint32_t rmc_get_index(RMC_ENTRY *entry);  // 0xFFFFFFFF when not an entry
RMC_ENTRY *rmc_lookup_start();
RMC_ENTRY *rmc_lookup_next(RMC_ENTRY *entry);
void rmc_lookup_stop();

// Path and query of a request URL ("rtsp://host:port/a?b" -> "a?b").
const char *rmc_stream_identity(const char *url);
