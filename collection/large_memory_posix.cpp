// Large blocks on POSIX systems: aligned to 2 MB and, on Linux, marked for
// transparent huge pages, so that a 3 MB list is faulted in with two faults
// instead of some eight hundred.
#include "collection/large_memory.hpp"

#include <cstdlib>
#include <new>

#include <sys/mman.h>

namespace quiltarium::collection_memory {

namespace {
constexpr std::size_t LARGE = std::size_t{2} << 20;
}

void* allocate(std::size_t bytes) {
    if (bytes < LARGE) return ::operator new(bytes);
    const std::size_t rounded = (bytes + LARGE - 1) / LARGE * LARGE;
    void* block = std::aligned_alloc(LARGE, rounded);
    if (!block) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    ::madvise(block, rounded, MADV_HUGEPAGE);  // a request only: without it, plain pages
#endif
    return block;
}

void release(void* block, std::size_t bytes) noexcept {
    if (bytes < LARGE)
        ::operator delete(block);
    else
        std::free(block);
}

}  // namespace quiltarium::collection_memory
