// Allocator settings for the programs that rotate large designs.
#pragma once

namespace quiltarium::rotation_service048 {

// Makes the process keep the memory one rotation frees for the next one, in one
// heap shared by all threads, instead of handing it back to the system. A
// 250,000-record rotation allocates some 40 MB in large blocks; returned and
// faulted in again on every call, those pages cost more than the rotation itself
// (a fourfold difference on this project's Linux machines). The price is that the
// process stays at its peak size (about 40 MB) once it has rotated a large design.
// Call once at start-up, before any thread; a no-op where the C library offers no
// such settings.
void retain_freed_memory();

}  // namespace quiltarium::rotation_service048
