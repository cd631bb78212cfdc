// Memory for the plan store's large flat lists and its file text. Where memory
// comes in 4 KiB pages, each faulted in on first use, a fresh 3 MB list costs
// more in page faults than in the work that fills it; blocks of 2 MB and more
// therefore ask the system for large pages where it offers them on request.
#pragma once

#include <cstddef>

namespace quiltarium::collection_memory {

// At least `bytes` bytes, aligned for any type; throws std::bad_alloc.
void* allocate(std::size_t bytes);
// Gives back a block of allocate(bytes).
void release(void* block, std::size_t bytes) noexcept;

template <class T>
struct LargeAllocator {
    using value_type = T;
    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(collection_memory::allocate(n * sizeof(T))); }
    void deallocate(T* block, std::size_t n) noexcept { release(block, n * sizeof(T)); }
    friend bool operator==(const LargeAllocator&, const LargeAllocator&) { return true; }
};

}  // namespace quiltarium::collection_memory
