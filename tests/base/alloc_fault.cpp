#include "alloc_fault.h"

#include <new>

namespace {

thread_local int g_fail_at = 0;
thread_local int g_seen = 0;

}  // namespace

namespace alloc_fault {

void arm(int nth)
{
    g_seen = 0;
    g_fail_at = nth;
}

void disarm()
{
    g_fail_at = 0;
}

int seen()
{
    return g_seen;
}

}  // namespace alloc_fault

// Replaces the nothrow form only; it forwards to the ordinary operator new, so
// the pairing with operator delete (and the sanitizer's bookkeeping) is kept.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    if (g_fail_at > 0 && ++g_seen == g_fail_at) {
        return nullptr;
    }
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
