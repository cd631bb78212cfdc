// Large blocks on Windows: large pages there need a privilege that a user's
// process does not hold, so blocks come from the ordinary heap.
#include "collection/large_memory.hpp"

#include <new>

namespace quiltarium::collection_memory {

void* allocate(std::size_t bytes) { return ::operator new(bytes); }

void release(void* block, std::size_t) noexcept { ::operator delete(block); }

}  // namespace quiltarium::collection_memory
