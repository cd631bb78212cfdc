// Whole-file reads and the atomic replace write: the new content goes to a
// sibling ".tmp" file, is flushed to disk, and only then renamed over the target,
// so a reader sees the old file or the new one, never a half-written one.
#include "common/common.hpp"

#include <cerrno>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace quiltarium {
namespace {

std::mutex fault_mutex;  // guards `fault`
AtomicWriteFault fault;

void check_fault(std::string_view step) {
    AtomicWriteFault current;
    {
        std::lock_guard lock(fault_mutex);
        current = fault;
    }
    if (current) current(step);
}

[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
}

}  // namespace

void set_atomic_write_fault(AtomicWriteFault f) {
    std::lock_guard lock(fault_mutex);
    fault = std::move(f);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    return content;
}

std::filesystem::path temp_sibling(const std::filesystem::path& target) {
    std::filesystem::path tmp = target;
    tmp.replace_extension(".tmp");
    return tmp;
}

void atomic_replace(const std::filesystem::path& target, std::string_view content) {
    const auto tmp = temp_sibling(target);
    check_fault("open");
    // 0600: these files hold the user's account data.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot create", tmp);
    try {
        check_fault("write");
        std::size_t done = 0;
        while (done < content.size()) {
            ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("cannot write", tmp);
            }
            done += static_cast<std::size_t>(n);
        }
        check_fault("sync");
        if (::fsync(fd) != 0) fail("cannot flush", tmp);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // Don't retry close on EINTR: the descriptor is gone either way.
    if (::close(fd) != 0 && errno != EINTR) fail("cannot close", tmp);
    check_fault("rename");
    if (::rename(tmp.c_str(), target.c_str()) != 0) fail("cannot replace", target);
}

}  // namespace quiltarium
