// The portable part of the file helpers: the atomic replace write's test seam and
// its temporary sibling. The platform's reads and writes are in files_posix.cpp.
#include "common/files.hpp"

#include <mutex>

namespace quiltarium {
namespace {

std::mutex fault_mutex;  // guards `fault`
AtomicWriteFault fault;

}  // namespace

void check_atomic_write_fault(std::string_view step) {
    AtomicWriteFault current;
    {
        std::lock_guard lock(fault_mutex);
        current = fault;
    }
    if (current) current(step);
}


void set_atomic_write_fault(AtomicWriteFault f) {
    std::lock_guard lock(fault_mutex);
    fault = std::move(f);
}

std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path temp_sibling(const std::filesystem::path& target) {
    std::filesystem::path tmp = target;
    tmp.replace_extension(".tmp");
    return tmp;
}

}  // namespace quiltarium
