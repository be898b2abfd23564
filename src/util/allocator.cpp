#include "util/allocator.hpp"

#include <malloc.h>

namespace vexa::util {

void tune_allocator() {
#if defined(__GLIBC__)
    // 32 MiB is the largest threshold glibc takes; a fixed one also ends its own adjusting.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

}  // namespace vexa::util
