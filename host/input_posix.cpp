// The end of standard input on POSIX: the desktop host closes its end of the pipe.
#include "host/host.hpp"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace quiltarium {

void wait_for_end_of_input() {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got > 0 || (got < 0 && errno == EINTR))
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking standard input has simply nothing to read yet: wait
            // for data or the hang-up, which the next read reports as the end.
            pollfd entry{STDIN_FILENO, POLLIN, 0};
            ::poll(&entry, 1, -1);
            continue;
        }
        // The end, or a read error: a service that can no longer hear its desktop
        // host would otherwise never stop.
        return;
    }
}

}  // namespace quiltarium
