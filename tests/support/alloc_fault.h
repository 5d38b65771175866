// Fault injection for allocations made with `new (std::nothrow)`, the way the
// OS wrappers allocate their mutexes, critical sections and condition
// variables. The test executable that links alloc_fault.cpp replaces the
// nothrow operator new; it behaves normally until armed, and only on the
// arming thread.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace alloc_fault {

// The nth nothrow allocation from now (1 = the next) on this thread fails.
void arm(int nth);
void disarm();
// Nothrow allocations seen on this thread since arm().
int seen();

// Bytes currently allocated by the process: compare before and after a call
// that must leave nothing behind.
inline size_t heap_in_use()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Runs make() with the 1st, 2nd, ... nothrow allocation failing, until a run
// reaches no injected failure; that run's result goes to release().
// check(result, leaked_bytes) judges each failed run. Returns the number of
// failure points visited.
template <class Make, class Check, class Release>
int each_failure_point(Make make, Check check, Release release)
{
    for (int nth = 1;; nth++) {
        size_t before = heap_in_use();
        arm(nth);
        auto result = make();
        int reached = seen();
        disarm();
        if (reached < nth) {
            release(result);  // no nth allocation: this run was not failed
            return nth - 1;
        }
        check(result, (long)heap_in_use() - (long)before);
    }
}

}  // namespace alloc_fault
