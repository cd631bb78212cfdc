// The text side of the HTTP server: finding and parsing a request head, and
// writing an answer head. Pure functions over bytes, so that tests and fuzz targets
// reach them without sockets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "net/net.hpp"

namespace quiltarium::net {

// Where the request head ends in `bytes`: the index just past the empty line that
// closes it, or npos while it is incomplete. Lines end with CRLF or a bare LF.
// Empty lines before the request line are part of the head (parse_head skips them).
std::size_t find_head_end(std::string_view bytes);

// Parses a complete request head (request line, header fields, empty line).
// Returns the request, or the status of the standard answer that refuses it:
// 400 for anything malformed, 505 for an HTTP major version other than 1.
std::variant<Request, int> parse_head(std::string_view head);

// "HTTP/1.0 <status> <reason>", Server, Date, then the response's headers in order,
// and the empty line. Throws std::invalid_argument when a header name is not a
// token or a value holds CR, LF or NUL (a header cannot be split by its value).
std::string answer_head(const Response& response, std::string_view server_name,
                        std::chrono::system_clock::time_point now);

// The value of a Content-Length field: blanks (space, tab) around it are ignored
// and a sign is accepted, so that "-1" is told apart from text that is no number.
// nullopt when the rest is not decimal digits; a value beyond the int64 range is
// clamped to it (too large, or too small, either way).
std::optional<std::int64_t> parse_content_length(std::string_view text);

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point time);

}  // namespace quiltarium::net
