/*
 * Connects to a loopback port, writes a request's bytes unchanged, reads until the peer closes,
 * and splits the answer into status line, status code, ordered headers and body. raw_request
 * builds those bytes and adds no header of its own. send_raw sends them and parses the answer.
 * port_in_use and free_port probe and pick loopback ports. Socket closes each descriptor when it
 * leaves scope, including when parsing throws.
 */
#include "test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quiltarium::testing {
namespace {

// Owns one descriptor and closes it on destruction. Copies are deleted so it is closed only once,
// and a negative descriptor is held without being closed.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved before close, because close may overwrite it and the message would then
        // be wrong.
        const int error = errno;
        ::close(fd);
        throw std::runtime_error(std::string("connect: ") + std::strerror(error));
    }
    return fd;
}

// Lowers only ASCII A to Z; every other byte is kept as it is.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// Names match without regard to letter case, and the first matching header in order wins, so
// "content-type" finds "Content-Type".
std::optional<std::string> RawAnswer::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (lower(key) == lower(name)) return value;
    return std::nullopt;
}

std::vector<std::string> RawAnswer::header_names() const {
    std::vector<std::string> names;
    for (const auto& header : headers) names.push_back(header.first);
    return names;
}

std::string raw_request(std::string_view method, std::string_view target,
                        const std::vector<std::string>& headers, std::string_view body) {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.0\r\n";
    for (const std::string& header : headers) text += header + "\r\n";
    text += "\r\n";
    text += body;
    return text;
}

RawAnswer send_raw(std::uint16_t port, std::string_view request) {
    Socket socket(connect_loopback(port));
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE, which would end the test process.
        const ssize_t n = ::send(socket.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The server may answer and close before reading a body it refuses;
            // what it answered is still readable.
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A reset after some bytes have arrived ends the answer; a reset before any byte
            // throws.
            if (errno == ECONNRESET && !text.empty()) break;
            throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }

    RawAnswer answer;
    // The body is everything after the first blank line; Content-Length is never consulted.
    const std::size_t head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos) throw std::runtime_error("no complete answer header: " + text);
    std::string_view head(text.data(), head_end);
    answer.body = text.substr(head_end + 4);
    std::size_t line_end = head.find("\r\n");
    answer.status_line = std::string(head.substr(0, line_end));
    // In "HTTP/1.0 200 OK" the code sits at offsets 9 to 11, so at least 12 characters are needed.
    // A non-numeric code makes std::stoi throw its own exception.
    if (answer.status_line.size() < 12) throw std::runtime_error("bad status line: " + answer.status_line);
    answer.status = std::stoi(answer.status_line.substr(9, 3));
    // Every later head line needs a colon. Leading spaces of the value are stripped and trailing
    // ones kept, so "Server:  x" gives ("Server", "x").
    while (line_end != std::string_view::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos
                                                                                              : line_end - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) throw std::runtime_error("bad header line");
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return answer;
}

bool port_in_use(std::uint16_t port) {
    try {
        // Any failure, including failing to create the socket, counts as the port not being in
        // use.
        Socket socket(connect_loopback(port));
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

std::uint16_t free_port() {
    // Binding port 0 lets the kernel choose a port, which getsockname reads back. The socket
    // closes on return, so another process may take the port before the caller binds it.
    Socket socket(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (socket.fd() < 0 || ::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error(std::string("free port: ") + std::strerror(errno));
    return ntohs(address.sin_port);
}

}  // namespace quiltarium::testing
