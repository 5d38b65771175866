// The allocator's settings for a server that runs for weeks with bursts of
// sessions: glibc gives every thread that allocates at once an arena of its
// own and keeps what those arenas once held, so an idle server would go on
// holding the memory of its busiest hour.
#pragma once

#include <cstddef>
#include <cstdint>

// Before any second thread starts: caps the arenas.
void sys_mem_init();
// Once a second (the timer): when the memory in use has fallen by at least
// SYS_MEM_TRIM_DROP since its peak after the last hand-back (sessions
// closed), hands the free pages back to the system. 1 when it did.
int sys_mem_tick();
// The same rule on given figures, for tests: in_use now; *peak is kept
// between calls. 1 when a hand-back is due.
int sys_mem_trim_due(size_t in_use, size_t *peak);

constexpr int SYS_MEM_ARENA_MAX = 4;
constexpr size_t SYS_MEM_TRIM_DROP = 4u << 20;
