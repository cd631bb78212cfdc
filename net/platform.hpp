// The operating system under the HTTP server: socket handles and the calls on them
// that differ between POSIX and Windows. platform_posix.cpp and platform_win.cpp
// implement them; CMake builds the one of the target. Internal to net/.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/system/error_code.hpp>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace quiltarium::net::os {

#ifdef _WIN32
using Handle = SOCKET;  // Asio's Windows handle type converts to it
inline constexpr Handle invalid_handle = INVALID_SOCKET;
#else
using Handle = int;
inline constexpr Handle invalid_handle = -1;
#endif

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A socket address as the system gives it; `size` 0 when it is not known.
struct SocketAddress {
    sockaddr_storage storage{};
    std::uint32_t size = 0;
};

// The error of the last failed socket call of this thread.
error_code last_error();
bool would_block(const error_code& ec);
bool interrupted(const error_code& ec);
// Accepting or opening failed for lack of descriptors, buffers or memory: worth
// trying again once some are released.
bool out_of_resources(const error_code& ec);

// Before bind: `reuse_address` lets a new server bind a port whose old connections
// linger (POSIX only: on Windows SO_REUSEADDR would let another program bind the
// same port); `exclusive` forbids every other socket the port (Windows:
// SO_EXCLUSIVEADDRUSE; POSIX already refuses sharing unless both sockets ask for
// it). Throws std::system_error.
void configure_listener(Handle listener, bool reuse_address, bool exclusive);
// Connections reach accept() only once their first bytes (or their end) have
// arrived, or, without any, after a second or two as before (Linux
// TCP_DEFER_ACCEPT). Windows has no such thing: there it does nothing.
void accept_on_first_bytes(Handle listener);
// accept() on a blocking listener gives up after `timeout` (honoured on Linux;
// elsewhere it waits on).
void set_accept_timeout(Handle listener, std::chrono::seconds timeout);
void set_non_blocking(Handle handle);

// Takes the next connection off the listener as a non-blocking socket that child
// processes do not inherit, or invalid_handle with `ec` set (would_block when a
// non-blocking listener has none, or a blocking one's accept time-out passed).
// `peer`, when given, receives the address of the connection's other end.
Handle accept_connection(Handle listener, error_code& ec, SocketAddress* peer = nullptr);
// The address a socket is bound to; false when it cannot be read.
bool local_address(Handle handle, SocketAddress& address);
// Wakes the threads blocked in accept() on the listener, which fail from then on;
// false where the system cannot (Windows: closing the listener wakes them).
bool wake_accepting(Handle listener);

enum class Direction { read, write };
// Waits until the socket is ready in `direction` or `deadline` passes; false on
// time-out. Errors and hang-ups count as ready: the next call reports them.
bool wait_ready(Handle handle, Direction direction, Clock::time_point deadline);

// Bytes read; 0 with `ec` set at the end of the stream (eof), when nothing is
// there yet (would_block) or on failure.
std::size_t receive(Handle handle, char* data, std::size_t size, error_code& ec);
// Bytes written; 0 with `ec` set when the socket takes nothing now or fails. A gone
// client raises no signal.
std::size_t send(Handle handle, const char* data, std::size_t size, error_code& ec);
// Bytes that can be read without waiting.
std::size_t available(Handle handle);
// Whether the peer has closed its sending direction without sending a byte (EOF
// is all there is to read). Reads nothing.
bool ended_without_data(Handle handle);
void set_no_delay(Handle handle);
void shutdown_send(Handle handle);
void shutdown_both(Handle handle);
void close(Handle handle);

}  // namespace quiltarium::net::os
