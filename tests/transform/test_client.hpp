// A raw HTTP/1.0 client over a real loopback socket: sends the request bytes as
// given (so a test controls every header) and reads the answer until the server
// closes the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quiltarium::testing {

struct RawAnswer {
    std::string status_line;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    std::vector<std::string> header_names() const;
};

// Sends `request` to 127.0.0.1:`port` and reads until EOF. Throws std::runtime_error
// when the connection fails or the answer does not parse.
RawAnswer send_raw(std::uint16_t port, std::string_view request);

// A request with the given method, target and headers ("Name: value" lines), and
// the body after the blank line. No header is added.
std::string raw_request(std::string_view method, std::string_view target,
                        const std::vector<std::string>& headers, std::string_view body = {});

// Whether something accepts connections on 127.0.0.1:`port`.
bool port_in_use(std::uint16_t port);

// A loopback port that was free a moment ago (bound to port 0, then released).
std::uint16_t free_port();

}  // namespace quiltarium::testing
