// A raw HTTP client for tests: request bytes exactly as the test writes them, over
// a real loopback socket, and the answer read until the server closes the
// connection (every server of this project answers once and closes).
//
//   HttpAnswer health = get(port, "/health");               // the page's GET
//   HttpAnswer refused = send_request(port, "GET / HTTP/1.0\r\n\r\n");
//   EXPECT_EQ(health.status, 200); EXPECT_EQ(health.header("Cache-Control"), "no-store");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quiltarium::test_support {

struct HttpAnswer {
    bool connected = false;    // false: the connection was refused, nothing else is set
    bool ended = true;         // false: the server kept the connection open past the guard time
    std::string raw;           // every byte the server wrote
    std::string status_line;   // without its CRLF
    int status = 0;            // 0 when no complete answer head arrived
    std::string head;          // the status line and the header lines, up to the blank line
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;

    // The first header of that name (case-insensitive), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
    std::vector<std::string> header_names() const;
};

// Splits an answer into its parts; a raw text without a complete head keeps
// status 0 (a server cut short, for instance).
HttpAnswer parse_answer(std::string raw);

// Sends `request` as it is to `address`:`port` and reads the answer up to the
// connection's end. With `half_close`, the sending side is shut down after the
// request. A refused connection answers `connected == false`.
HttpAnswer send_request(std::uint16_t port, std::string_view request, bool half_close = false,
                        const char* address = "127.0.0.1");

// "127.0.0.1:<port>", the Host (and, after "http://", the Origin) the page sends.
std::string host_of(std::uint16_t port);

// A request of `method` and `target`, the given header lines ("Name: value") and
// the body after the blank line; HTTP/1.0 and no header added.
std::string raw_request(std::string_view method, std::string_view target, const std::vector<std::string>& headers,
                        std::string_view body = {});
// The page's GET: HTTP/1.1 with `host` (default: host_of(port)) and Connection: close.
std::string get_request(std::string_view target, std::string_view host);
// The page's POST of a JSON body: Host, Origin, Content-Type and Content-Length.
std::string post_request(std::uint16_t port, std::string_view path, std::string_view body);

HttpAnswer get(std::uint16_t port, std::string_view path);
HttpAnswer post(std::uint16_t port, std::string_view path, std::string_view body);

}  // namespace quiltarium::test_support
