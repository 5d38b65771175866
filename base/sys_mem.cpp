#include "sys_mem.h"

#include <malloc.h>

namespace {

size_t g_peak = 0;  // the timer's thread alone

}  // namespace

void sys_mem_init()
{
    // Few threads allocate at the same moment for long; their per-thread
    // caches take most of the contention that more arenas would spare.
    mallopt(M_ARENA_MAX, SYS_MEM_ARENA_MAX);
}

int sys_mem_trim_due(size_t in_use, size_t *peak)
{
    if (in_use > *peak) {
        *peak = in_use;
        return 0;
    }
    if (*peak - in_use < SYS_MEM_TRIM_DROP) {
        return 0;
    }
    *peak = in_use;
    return 1;
}

int sys_mem_tick()
{
    struct mallinfo2 info = mallinfo2();
    // Mapped blocks go back at their free: only the arenas' count.
    if (!sys_mem_trim_due(info.uordblks, &g_peak)) {
        return 0;
    }
    malloc_trim(0);
    return 1;
}
