// Test sockets on POSIX: BSD sockets, close-on-exec, MSG_NOSIGNAL so that a
// peer that closed early cannot kill the test with SIGPIPE.
#include "tests/support/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quiltarium::test_support {
namespace {

sockaddr_in address_of(const char* address, std::uint16_t port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    // inet_pton returns 1 only for valid IPv4 text; 0 or -1 throws.
    if (::inet_pton(AF_INET, address, &out.sin_addr) != 1) throw std::runtime_error(std::string("bad address ") + address);
    return out;
}

std::string error_text(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

}  // namespace

// handle_ is -1 afterwards, so close can be called repeatedly.
void Socket::close() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

Socket Socket::connect(std::uint16_t port, const char* address) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) throw std::runtime_error(error_text("socket", errno));
    // SO_RCVTIMEO and SO_SNDTIMEO make a recv or send that waits GUARD_SECONDS fail with EAGAIN,
    // which read_until_closed and send_all turn into false. The limit applies per call, so each
    // arrival of bytes starts it anew.
    timeval guard{GUARD_SECONDS, 0};
    ::setsockopt(static_cast<int>(socket.handle_), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    ::setsockopt(static_cast<int>(socket.handle_), SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    const sockaddr_in to = address_of(address, port);
    // If this throws, the socket's destructor closes the descriptor.
    if (::connect(static_cast<int>(socket.handle_), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        throw std::runtime_error(error_text("connect", errno));
    }
    return socket;
}

Socket Socket::listen(std::uint16_t port) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in at = address_of("127.0.0.1", port);
    // Any failure returns an invalid socket, and the half-made one is closed by its destructor.
    // The listener has no guard time.
    if (!socket.valid() || ::bind(static_cast<int>(socket.handle_), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(static_cast<int>(socket.handle_), 16) != 0) {
        return Socket();
    }
    return socket;
}

std::uint16_t Socket::local_port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (!valid() || ::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

bool Socket::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of SIGPIPE; a failed or
        // zero send returns false.
        const ssize_t sent = ::send(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void Socket::shutdown_send() { ::shutdown(static_cast<int>(handle_), SHUT_WR); }

bool Socket::read_until_closed(std::string& all) {
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::recv(static_cast<int>(handle_), chunk, sizeof chunk, 0);
        if (got > 0) {
            all.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0) {
            return true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return false;
        } else if (errno == ECONNRESET) {
            return true;
        } else {
            throw std::runtime_error(error_text("recv", errno));
        }
    }
}

bool Socket::wait_readable(int timeout_ms) const {
    pollfd p{static_cast<int>(handle_), POLLIN, 0};
    for (;;) {
        // After EINTR the full timeout starts again.
        const int ready = ::poll(&p, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

NoFreeDescriptors::NoFreeDescriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // dup returns the lowest free descriptor, so every lower one is open. Example: with 0 to 4
    // open, dup returns 5, and a soft limit of 5 makes the next open, which needs descriptor 5,
    // fail with EMFILE.
    const int lowest_free = ::dup(0);
    if (lowest_free < 0) return;
    ::close(lowest_free);
    saved_current_ = limit.rlim_cur;
    limit.rlim_cur = static_cast<rlim_t>(lowest_free);
    // Only the soft limit changes; the hard limit stays, so restore can raise the soft limit
    // again.
    active_ = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Reads the current limits so that only the soft limit is put back.
void NoFreeDescriptors::restore() {
    if (!active_) return;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(saved_current_);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    active_ = false;
}

void raise_open_file_limit() {
    rlimit limit{};
    // Without privilege, the soft limit may rise up to the hard limit; failures are ignored.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace quiltarium::test_support
