// Standard error on POSIX: the raw descriptor, never the C library's stream, whose
// lock a blocked write would hold against the rest of the process.
#include "common/report.hpp"

#include <cerrno>

#include <unistd.h>

namespace quiltarium {

bool write_standard_error(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t wrote = ::write(STDERR_FILENO, data, size);
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return true;
}

}  // namespace quiltarium
