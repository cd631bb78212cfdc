// The sockets of the HTTP server on Windows (Winsock 2).
#include "net/platform.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <system_error>

#include <boost/asio/error.hpp>

#include "common/files.hpp"

namespace quiltarium::net::os {

// Winsock reports its errors through WSAGetLastError, not errno, per thread.
error_code last_error() { return error_code(::WSAGetLastError(), boost::system::system_category()); }

// Winsock has a single would-block code, so there is nothing like the POSIX EAGAIN pair.
bool would_block(const error_code& ec) { return ec.value() == WSAEWOULDBLOCK; }

bool interrupted(const error_code& ec) { return ec.value() == WSAEINTR; }

// These are the descriptor and buffer shortages Winsock reports; the server pauses and retries on
// them.
bool out_of_resources(const error_code& ec) {
    return ec.value() == WSAEMFILE || ec.value() == WSAENOBUFS;
}

void configure_listener(Handle listener, bool /*reuse_address*/, bool exclusive) {
    // SO_REUSEADDR stays off: on Windows it would let another program bind the port.
    if (!exclusive) return;
    // The option value must be a BOOL passed as a char pointer, as Winsock's setsockopt expects.
    BOOL on = TRUE;
    if (::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                     sizeof on) != 0)
        throw std::system_error(::WSAGetLastError(), std::system_category(), "SO_EXCLUSIVEADDRUSE");
}

void accept_on_first_bytes(Handle /*listener*/) {
    // Windows has no deferred accept: a connection is accepted once it is made.
}

void set_accept_timeout(Handle /*listener*/, std::chrono::seconds /*timeout*/) {
    // accept() ignores SO_RCVTIMEO here: idle threads stay until the server stops.
}

// A non-zero FIONBIO argument turns non-blocking mode on; a failure is ignored.
void set_non_blocking(Handle handle) {
    u_long on = 1;
    ::ioctlsocket(handle, FIONBIO, &on);
}

// `size` is reset each pass. Sizes of 0 or beyond the storage are recorded as unknown. Unlike
// accept4, the socket becomes non-blocking and hidden from children only after accept returns, in
// separate calls.
Handle accept_connection(Handle listener, error_code& ec, SocketAddress* peer) {
    for (;;) {
        int size = sizeof(sockaddr_storage);
        const Handle handle = ::accept(listener, peer ? reinterpret_cast<sockaddr*>(&peer->storage) : nullptr,
                                       peer ? &size : nullptr);
        if (handle != invalid_handle) {
            if (peer) peer->size = size > 0 && size <= static_cast<int>(sizeof peer->storage) ? size : 0;
            set_non_blocking(handle);
            set_close_on_exec(static_cast<std::uintptr_t>(handle));
            ec = {};
            return handle;
        }
        ec = last_error();
        if (!interrupted(ec)) return invalid_handle;
    }
}

bool local_address(Handle handle, SocketAddress& address) {
    int size = sizeof address.storage;
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&address.storage), &size) != 0 || size <= 0 ||
        size > static_cast<int>(sizeof address.storage)) {
        address.size = 0;
        return false;
    }
    address.size = static_cast<std::uint32_t>(size);
    return true;
}

// Always false, so stop() leaves accept_woken unset and close() closes the listener without
// waiting for accept() calls to return.
bool wake_accepting(Handle /*listener*/) { return false; }

// Same deadline loop as on POSIX, with one difference: any non-zero WSAPoll result, an error
// included, counts as ready, and the next call reports the error. A result of 0 loops back to
// check the deadline.
bool wait_ready(Handle handle, Direction direction, Clock::time_point deadline) {
    const short events = direction == Direction::read ? POLLIN : POLLOUT;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return false;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        WSAPOLLFD entry{handle, events, 0};
        if (::WSAPoll(&entry, 1, static_cast<int>(std::min<long long>(wait, INT_MAX))) != 0) return true;
    }
}

std::size_t receive(Handle handle, char* data, std::size_t size, error_code& ec) {
    if (size == 0) {
        ec = {};
        return 0;
    }
    for (;;) {
        // Winsock lengths are int: a larger request is clamped to INT_MAX, and callers loop for
        // the rest.
        const int n = ::recv(handle, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
        if (n > 0) {
            ec = {};
            return static_cast<std::size_t>(n);
        }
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
        // Clamped like receive, so one call sends at most INT_MAX bytes; write_all loops over the
        // remainder.
        const int n = ::send(handle, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
        if (n >= 0) {
            ec = {};
            return static_cast<std::size_t>(n);
        }
        ec = last_error();
        if (!interrupted(ec)) return 0;
    }
}

// A failing ioctlsocket is read as nothing available.
std::size_t available(Handle handle) {
    u_long count = 0;
    if (::ioctlsocket(handle, FIONREAD, &count) != 0) return 0;
    return static_cast<std::size_t>(count);
}

// Only an orderly end (0) gives true; a waiting byte, WSAEWOULDBLOCK or an error gives false.
bool ended_without_data(Handle handle) {
    char byte;
    return ::recv(handle, &byte, 1, MSG_PEEK) == 0;  // the socket does not block
}

void set_no_delay(Handle handle) {
    BOOL on = TRUE;
    ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void shutdown_send(Handle handle) { ::shutdown(handle, SD_SEND); }

void shutdown_both(Handle handle) { ::shutdown(handle, SD_BOTH); }

// Winsock sockets must be closed with closesocket; they are not file descriptors.
void close(Handle handle) { ::closesocket(handle); }

}  // namespace quiltarium::net::os
