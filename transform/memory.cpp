// Allocator settings for processes that rotate large designs.
#include "transform/memory.hpp"

// Any C library header defines __GLIBC__ (through <features.h>) when the C library
// is glibc; without one, the test below would never hold and the settings would
// silently not be made.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quiltarium::rotation_service048 {

void retain_freed_memory() {
#if defined(__GLIBC__)
    // Blocks up to 64 MB come from the heap rather than from mappings of their own
    // (the largest block of a rotation is the 11 MB request text), and free space
    // at the top of the heap is kept up to 128 MB instead of being trimmed.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
    // One heap for every thread. Each connection runs on a new thread, and glibc
    // would otherwise give the next one a fresh arena that keeps its own copy of
    // the peak. Rotations run one at a time anyway, so nothing waits longer.
    mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace quiltarium::rotation_service048
