/*
 * Opens a blocking IPv4 TCP connection in the constructor, writes whole byte strings with send,
 * and collects what the peer writes with read_all until it closes. The 20-second receive timeout
 * set at construction lets read_all throw instead of hanging when a server never finishes.
 * round_trip runs these three steps on a fresh connection. status_line cuts the first line from
 * the collected text. Only move construction transfers the descriptor: the moved-from object keeps
 * -1 and closes nothing.
 */
#include "test_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace quiltarium::net_testing {

TestSocket::TestSocket(std::uint16_t port, const char* address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // Guard against a server that never ends its answer.
    timeval guard{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        // errno is saved first because close may overwrite it, and the message must name the
        // connect failure.
        int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error(std::string("connect: ") + std::strerror(error));
    }
}

TestSocket::~TestSocket() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left holding -1, so its destructor skips close and the descriptor is closed once.
TestSocket::TestSocket(TestSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

void TestSocket::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error thrown below, instead of
        // raising SIGPIPE in the test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        }
        // A partial send shrinks the view by the bytes accepted, and the loop sends the remainder.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void TestSocket::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

std::string TestSocket::read_all() {
    std::string all;
    char chunk[16384];
    for (;;) {
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            all.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return all;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // EAGAIN or EWOULDBLOCK here means the SO_RCVTIMEO guard expired before the peer
            // closed.
            throw std::runtime_error("the server did not end its answer");
        } else if (errno == ECONNRESET) {
            return all;
        } else {
            throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
        }
    }
}

std::string round_trip(std::uint16_t port, std::string_view request) {
    TestSocket socket(port);
    socket.send(request);
    return socket.read_all();
}

std::string status_line(std::string_view answer) {
    // Without a CRLF, find gives npos and substr returns the whole answer.
    return std::string(answer.substr(0, answer.find("\r\n")));
}

}  // namespace quiltarium::net_testing
