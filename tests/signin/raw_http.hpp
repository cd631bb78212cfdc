// A few lines of socket code for the tests: send raw request bytes to a loopback
// port and read the answer until the server closes the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace quiltarium::testing {

// Returns the raw answer, or nullopt when the connection could not be made.
inline std::optional<std::string> raw_exchange(std::uint16_t port, const std::string& request,
                                               const char* address = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    timeval wait{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &peer.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

inline std::string get_request(const std::string& target, const std::string& host) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

struct RawAnswer {
    int status = 0;
    std::string head;
    std::string body;
};

inline RawAnswer split_answer(const std::string& raw) {
    RawAnswer out;
    const std::size_t end = raw.find("\r\n\r\n");
    out.head = raw.substr(0, end);
    out.body = end == std::string::npos ? "" : raw.substr(end + 4);
    if (raw.size() > 12)
        out.status = std::stoi(raw.substr(9, 3));
    return out;
}

}  // namespace quiltarium::testing
