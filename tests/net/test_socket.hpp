// A blocking loopback client socket for the server tests: raw bytes in and out, so
// the tests see exactly what the server writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quiltarium::net_testing {

class TestSocket {
public:
    // Connects to 127.0.0.1:port (or `address`); throws std::runtime_error on failure.
    explicit TestSocket(std::uint16_t port, const char* address = "127.0.0.1");
    ~TestSocket();
    TestSocket(TestSocket&& other) noexcept;
    TestSocket& operator=(TestSocket&&) = delete;

    void send(std::string_view bytes);
    void shutdown_send();
    // Everything until the server closes. Throws when nothing ends the answer within
    // a generous guard time, so a fault fails the test instead of hanging it.
    std::string read_all();

private:
    int fd_ = -1;
};

// Sends `request` on a new connection and returns everything the server writes.
std::string round_trip(std::uint16_t port, std::string_view request);

// The status line of an answer, without CRLF.
std::string status_line(std::string_view answer);

}  // namespace quiltarium::net_testing
