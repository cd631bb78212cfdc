// retain_freed_memory: the allocator settings really take effect, so that a large
// block freed by one rotation stays in the process for the next one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "transform/memory.hpp"

namespace {

TEST(RetainFreedMemory, LargeBlocksComeFromTheHeapAndStayAfterFree) {
#if !defined(__GLIBC__)
    GTEST_SKIP() << "the settings exist for glibc only";
#else
    quiltarium::rotation_service048::retain_freed_memory();
    // Larger than glibc's largest automatic mapping threshold (32 MB), so without
    // the settings this block would be a mapping of its own, returned on free.
    constexpr std::size_t size = 40u * 1024 * 1024;
    const struct mallinfo2 before = mallinfo2();
    void* volatile block = std::malloc(size);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, size);
    const struct mallinfo2 during = mallinfo2();
    EXPECT_EQ(during.hblkhd, before.hblkhd) << "the block was mapped on its own";
    EXPECT_GE(during.arena, size);
    std::free(block);
    const struct mallinfo2 after = mallinfo2();
    EXPECT_GE(after.arena, size) << "the freed block was handed back to the system";
#endif
}

}  // namespace
