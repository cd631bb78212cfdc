// Files: UTF-8 paths, bounded reads that never block, the atomic replace write
// with its test seam, private folders, and handles kept from child processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quiltarium {

// A path from UTF-8 text (command lines and settings are UTF-8 on every platform),
// and a path as UTF-8 text for messages; neither depends on the system code page.
std::filesystem::path utf8_path(std::string_view text);
std::string path_text(const std::filesystem::path& path);

// A file that cannot be what it should be: not a regular file (a pipe, a device,
// a folder), or larger than the reader allows. Opening it never blocks.
class NotARegularFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// No limit on what read_file reads.
inline constexpr std::uint64_t NO_READ_LIMIT = ~std::uint64_t{0};

// Reads a whole file as bytes, in pieces of up to 64 KiB handed to `piece` in
// order. The file is opened without blocking and must be a regular file (links
// are followed) of at most `limit` bytes, else NotARegularFile; other failures
// throw std::system_error.
void read_file_pieces(const std::filesystem::path& path, std::uint64_t limit,
                      const std::function<void(std::string_view)>& piece);

// Reads a whole file as bytes, as read_file_pieces does.
std::string read_file(const std::filesystem::path& path, std::uint64_t limit = NO_READ_LIMIT);

// The sibling path whose last suffix is replaced by ".tmp": session.bin -> session.tmp.
std::filesystem::path temp_sibling(const std::filesystem::path& target);

// What becomes of the file that atomic_replace replaces.
enum class Replaced {
    removed,  // gone with the rename
    // Kept as temp_sibling(target), where the next write goes over it in place (on
    // POSIX): a large file written again and again then costs neither new blocks
    // for each write nor freeing (and trimming) the old ones. On Windows it is
    // removed all the same.
    kept_as_spare,
};

// Atomic replace write: writes the whole content to temp_sibling(target), flushes it
// to disk, then renames it over the target. Throws std::system_error on failure; the
// old target stays intact whenever the write or the flush fails.
void atomic_replace(const std::filesystem::path& target, std::string_view content,
                    Replaced replaced = Replaced::removed);

// Test seam: when set, called before each step ("open", "write", "sync", "rename")
// with the step's name; an exception thrown from it fails that step.
using AtomicWriteFault = std::function<void(std::string_view step)>;
void set_atomic_write_fault(AtomicWriteFault fault);
// Runs the seam for one step (the platform's atomic_replace calls it).
void check_atomic_write_fault(std::string_view step);

// Creates `folder` (and its parents) if missing; a folder this call creates is
// readable by its owner only (0700 on POSIX).
void create_private_folder(const std::filesystem::path& folder);

// The account folder: created as create_private_folder does, and an existing one
// made private. On POSIX a folder of ours that others may read or write is changed
// to 0700; one that belongs to another user, or whose mode cannot be changed,
// throws std::runtime_error naming it, for nothing in it could be trusted.
void ensure_private_folder(const std::filesystem::path& folder);

// Keeps a socket or file handle from being inherited by child processes.
void set_close_on_exec(std::uintptr_t handle);

}  // namespace quiltarium
