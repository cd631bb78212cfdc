// Process settings of the service on POSIX: a client that goes away mid-answer
// must not end the process, and crowds of connections get every descriptor the
// hard limit allows.
#include "host/host.hpp"

#include <csignal>

#include <sys/resource.h>

namespace quiltarium {

const std::string_view LINE_END = "\n";

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace quiltarium
