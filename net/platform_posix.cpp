// The sockets of the HTTP server on POSIX systems.
#include "net/platform.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include <boost/asio/error.hpp>

namespace quiltarium::net::os {

// Reads errno, so it must be called right after the failing socket call, before anything else can
// change it; the raw number is wrapped in the system category and compared by value below.
error_code last_error() { return error_code(errno, boost::system::system_category()); }

// EAGAIN and EWOULDBLOCK may be one number or two depending on the system, so both are checked.
bool would_block(const error_code& ec) { return ec.value() == EAGAIN || ec.value() == EWOULDBLOCK; }

bool interrupted(const error_code& ec) { return ec.value() == EINTR; }

// A full process table (EMFILE), a full system table (ENFILE), or no buffers or memory: the server
// treats these as reasons to pause and retry, not as a lost connection.
bool out_of_resources(const error_code& ec) {
    return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}

// `exclusive` has nothing to do here. Without `reuse_address` no option is set, so nothing can
// throw.
void configure_listener(Handle listener, bool reuse_address, bool /*exclusive*/) {
    if (!reuse_address) return;
    const int on = 1;
    if (::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        throw std::system_error(errno, std::system_category(), "SO_REUSEADDR");
}

void accept_on_first_bytes(Handle listener) {
    // Saves work only: where the option is refused, connections come as before.
    const int seconds = 1;
    ::setsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
}

// Only whole seconds are used and tv_usec stays 0, so 10 seconds becomes {10, 0}. A refused option
// is ignored, and accept() then blocks without a limit.
void set_accept_timeout(Handle listener, std::chrono::seconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count());
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

// Reads the current status flags first so that only O_NONBLOCK is added; if F_GETFL fails, the
// socket is left as it was.
void set_non_blocking(Handle handle) {
    const int flags = ::fcntl(handle, F_GETFL);
    if (flags >= 0) ::fcntl(handle, F_SETFL, flags | O_NONBLOCK);
}

// `size` is reset on each pass because accept() overwrites it. A call interrupted by a signal is
// retried; any other failure returns with `ec` set.
Handle accept_connection(Handle listener, error_code& ec, SocketAddress* peer) {
    for (;;) {
        socklen_t size = sizeof(sockaddr_storage);
        sockaddr* address = peer ? reinterpret_cast<sockaddr*>(&peer->storage) : nullptr;
#if defined(__linux__)
        // On Linux both flags are set by the accept itself; elsewhere they are set by two further
        // calls once accept() returns.
        Handle handle = ::accept4(listener, address, peer ? &size : nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
        Handle handle = ::accept(listener, address, peer ? &size : nullptr);
        if (handle != invalid_handle) {
            set_non_blocking(handle);
            ::fcntl(handle, F_SETFD, FD_CLOEXEC);
        }
#endif
        if (handle != invalid_handle) {
            // A reported size larger than the storage means a truncated address, so it is recorded
            // as 0 (unknown) and not used.
            if (peer) peer->size = size <= sizeof peer->storage ? static_cast<std::uint32_t>(size) : 0;
            ec = {};
            return handle;
        }
        ec = last_error();
        if (!interrupted(ec)) return invalid_handle;
    }
}

// Same size rule as accept_connection: a size beyond the storage leaves `size` 0 and returns
// false.
bool local_address(Handle handle, SocketAddress& address) {
    socklen_t size = sizeof address.storage;
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&address.storage), &size) != 0 ||
        size > sizeof address.storage) {
        address.size = 0;
        return false;
    }
    address.size = static_cast<std::uint32_t>(size);
    return true;
}

bool wake_accepting(Handle listener) {
    // accept() fails with EINVAL from now on, in the threads blocked in it too.
    ::shutdown(listener, SHUT_RDWR);
    return true;
}

// The remaining time is recomputed on each pass, so retries after EINTR never run past `deadline`.
// Rounding up makes 0.4 ms wait 1 ms instead of 0, which would spin. Waits longer than INT_MAX ms
// are clamped and looped.
bool wait_ready(Handle handle, Direction direction, Clock::time_point deadline) {
    const short events = direction == Direction::read ? POLLIN : POLLOUT;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return false;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd entry{handle, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(wait, INT_MAX)));
        // Any poll() error other than EINTR counts as ready, so the next receive or send reports
        // it.
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    }
}

// A zero-size request returns at once with `ec` cleared, so that 0 cannot be mistaken for end of
// stream.
std::size_t receive(Handle handle, char* data, std::size_t size, error_code& ec) {
    if (size == 0) {
        ec = {};
        return 0;
    }
    for (;;) {
        const ssize_t n = ::recv(handle, data, size, 0);
        if (n > 0) {
            ec = {};
            return static_cast<std::size_t>(n);
        }
        // recv gives 0 only at an orderly end. That is mapped to asio's eof so callers can tell it
        // from would_block.
        if (n == 0) {
            ec = boost::asio::error::eof;
            return 0;
        }
        ec = last_error();
        if (!interrupted(ec)) return 0;
    }
}

std::size_t send(Handle handle, const char* data, std::size_t size, error_code& ec) {
    if (size == 0) {
        ec = {};
        return 0;
    }
    for (;;) {
#if defined(MSG_NOSIGNAL)
        const ssize_t n = ::send(handle, data, size, MSG_NOSIGNAL);  // no SIGPIPE from a gone client
#else
        const ssize_t n = ::send(handle, data, size, 0);
#endif
        // Unlike receive, 0 bytes sent is returned as success with no error.
        if (n >= 0) {
            ec = {};
            return static_cast<std::size_t>(n);
        }
        ec = last_error();
        if (!interrupted(ec)) return 0;
    }
}

// A failing ioctl or a negative count is read as nothing available.
std::size_t available(Handle handle) {
    int count = 0;
    if (::ioctl(handle, FIONREAD, &count) != 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
}

// Peeks one byte without blocking, even on a blocking socket. Only an orderly end (0) gives true;
// a waiting byte, would-block or any error gives false.
bool ended_without_data(Handle handle) {
    char byte;
    ssize_t n;
    do {
        n = ::recv(handle, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n == 0;
}

void set_no_delay(Handle handle) {
    const int on = 1;
    ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void shutdown_send(Handle handle) { ::shutdown(handle, SHUT_WR); }

void shutdown_both(Handle handle) { ::shutdown(handle, SHUT_RDWR); }

void close(Handle handle) { ::close(handle); }

}  // namespace quiltarium::net::os
