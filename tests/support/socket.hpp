// Loopback TCP sockets for tests, with the same calls on POSIX and Windows
// (socket_posix.cpp, socket_win.cpp): raw bytes in and out, so a test sees exactly
// what a server writes. Every read has a guard time, so a server that never ends
// its answer fails the test instead of hanging it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quiltarium::test_support {

// How long a read waits for the next bytes before giving up (a bound for hung
// servers, never a measured duration).
inline constexpr int GUARD_SECONDS = 30;

class Socket {
public:
    Socket() = default;
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // A connection to `address`:`port`; throws std::runtime_error when refused.
    static Socket connect(std::uint16_t port, const char* address = "127.0.0.1");
    // The same, or an invalid socket when the connection is refused.
    static Socket try_connect(std::uint16_t port, const char* address = "127.0.0.1");
    // A socket listening on 127.0.0.1:`port` (0: a free port), or an invalid one.
    static Socket listen(std::uint16_t port = 0);

    bool valid() const;
    // The local port (for a listening socket, the port it listens on).
    std::uint16_t local_port() const;

    // Sends all of `bytes`; false when the peer stopped taking them (a server may
    // answer and close before reading a body it refuses).
    bool send_all(std::string_view bytes);
    // The same, where the peer must take every byte: throws std::runtime_error.
    void send(std::string_view bytes);
    // Ends the sending side; the peer reads the end of the request.
    void shutdown_send();
    // Whether bytes (or the end) can be read within `timeout_ms`, without reading.
    bool wait_readable(int timeout_ms) const;
    // Everything until the peer closes (a reset ends it too). Throws
    // std::runtime_error when nothing more arrives within the guard time.
    std::string read_all();
    // The same into `into`; false when the guard time passed first.
    bool read_until_closed(std::string& into);

private:
    explicit Socket(std::intptr_t handle) : handle_(handle) {}
    void close();

    std::intptr_t handle_ = -1;  // a descriptor, or a Winsock SOCKET (INVALID_SOCKET is -1 here)
};

// A loopback port that was free a moment ago.
std::uint16_t free_port();
// Whether this process could listen on 127.0.0.1:`port` now.
bool can_listen_on(std::uint16_t port);
// Whether something accepts connections on 127.0.0.1:`port`.
bool accepts_connections(std::uint16_t port);

// Lets this process hold as many sockets as the system allows (tests that open
// hundreds of connections).
void raise_open_file_limit();

// While one lives, this process can open no further descriptor: its open-file
// limit is lowered to the lowest free descriptor, and put back when it ends (or
// by restore()). For tests of running out of descriptors; on Windows, which has no
// such limit, it is never active.
class NoFreeDescriptors {
public:
    NoFreeDescriptors();
    ~NoFreeDescriptors() { restore(); }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

    // Whether the limit was lowered.
    bool active() const { return active_; }
    void restore();

private:
    std::uint64_t saved_current_ = 0;
    bool active_ = false;
};

}  // namespace quiltarium::test_support
