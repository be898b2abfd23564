#include "util/allocator.hpp"

#include <malloc.h>

#include <cstdlib>

namespace vexa::util {

namespace {

// The heaps (glibc's arenas) for all threads. glibc makes up to eight per core, each keeping
// what its threads freed; after a load of 64 clients they held 1.5 GB. Threads share these few
// (their small blocks come from per-thread caches without a lock).
constexpr int k_heaps = 4;

}  // namespace

void tune_allocator() {
#if defined(__GLIBC__)
    // 32 MiB is the largest threshold glibc takes; a fixed one also ends its own adjusting.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, k_heaps);
#endif
}

void release_free_memory() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace vexa::util
