// What Socket does the same way on every platform, over the platform's calls in
// socket_posix.cpp and socket_win.cpp.
#include "tests/support/socket.hpp"

#include <stdexcept>
#include <utility>

namespace quiltarium::test_support {

Socket::~Socket() { close(); }

// The source is left at -1, so its destructor closes nothing.
Socket::Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this check, self-assignment would close the handle it then takes.
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

bool Socket::valid() const { return handle_ != -1; }

// Any std::runtime_error from connect, including one for a bad address, becomes an invalid socket.
Socket Socket::try_connect(std::uint16_t port, const char* address) {
    try {
        return connect(port, address);
    } catch (const std::runtime_error&) {
        return Socket();
    }
}

void Socket::send(std::string_view bytes) {
    if (!send_all(bytes)) throw std::runtime_error("the peer stopped taking the bytes sent");
}

std::string Socket::read_all() {
    std::string all;
    if (!read_until_closed(all)) {
        // The message includes the bytes that did arrive.
        throw std::runtime_error("the server did not end its answer within the guard time; so far: " + all);
    }
    return all;
}

std::uint16_t free_port() {
    // The temporary listener closes at the end of this statement, so the port is free but anyone
    // may take it before the caller uses it. An invalid listener gives port 0, which throws.
    const std::uint16_t port = Socket::listen(0).local_port();
    if (port == 0) throw std::runtime_error("no free loopback port");
    return port;
}

// Listens and closes at once.
bool can_listen_on(std::uint16_t port) { return Socket::listen(port).valid(); }

bool accepts_connections(std::uint16_t port) { return Socket::try_connect(port).valid(); }

}  // namespace quiltarium::test_support
