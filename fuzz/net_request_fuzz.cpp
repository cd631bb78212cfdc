// Fuzz target for the request-head side of the loopback HTTP server. Each input is
// taken the way the server takes bytes from a socket: find_head_end locates the head,
// and parse_head reads exactly that prefix (the input is also parsed whole, as a
// caller that hands over a head without its terminator would). Both run on a copy
// of exactly the bytes they are given, so the sanitizers see any read past the end.
// Beyond not crashing, every parsed request must hold only what can be written back
// on the wire unchanged: a token method, a target without white space or controls,
// header names that are tokens and values without CR, LF, NUL or edge white space;
// and writing it back as a head must parse to the same request.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "net/http_text.hpp"

namespace {

using quiltarium::net::Request;

void check(bool condition) {
    if (!condition) std::abort();
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
        if (std::strchr("!#$%&'*+-.^_`|~", c) == nullptr || c == '\0') return false;
    }
    return true;
}

// A value as the parser must leave it: no controls but tab, and no white space at
// either end (the optional white space around a value is not part of it).
bool is_clean_value(std::string_view text) {
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    if (text.empty()) return true;
    auto ows = [](char c) { return c == ' ' || c == '\t'; };
    return !ows(text.front()) && !ows(text.back());
}

// Parses `bytes` from a heap block of exactly that size.
std::variant<Request, int> parse_exact(std::string_view bytes) {
    auto copy = std::make_unique<char[]>(bytes.size() + (bytes.empty() ? 1 : 0));
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    return quiltarium::net::parse_head(std::string_view(copy.get(), bytes.size()));
}

std::size_t find_end_exact(std::string_view bytes) {
    auto copy = std::make_unique<char[]>(bytes.size() + (bytes.empty() ? 1 : 0));
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    return quiltarium::net::find_head_end(std::string_view(copy.get(), bytes.size()));
}

bool same_request(const Request& a, const Request& b) {
    if (a.method != b.method || a.target != b.target || a.headers.size() != b.headers.size())
        return false;
    for (std::size_t i = 0; i < a.headers.size(); ++i)
        if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value)
            return false;
    return true;
}

void check_parsed(const std::variant<Request, int>& parsed) {
    if (const int* status = std::get_if<int>(&parsed)) {
        check(*status == 400 || *status == 505);
        return;
    }
    const Request& request = std::get<Request>(parsed);
    check(is_token(request.method));
    check(!request.target.empty());
    for (unsigned char c : request.target) check(c > 0x20 && c != 0x7f);
    for (const auto& header : request.headers) {
        check(is_token(header.name));  // so no CR, LF, colon or white space
        check(is_clean_value(header.value));
        check(request.header_count(header.name) >= 1);
        check(request.header(header.name).has_value());
    }

    // Written back as a head, the request must be found whole and read the same.
    std::string head = request.method + ' ' + request.target + " HTTP/1.1\r\n";
    for (const auto& header : request.headers) head += header.name + ": " + header.value + "\r\n";
    head += "\r\n";
    check(find_end_exact(head) == head.size());
    auto again = parse_exact(head);
    check(std::holds_alternative<Request>(again) && same_request(std::get<Request>(again), request));

    // The same fields are valid in an answer head, which must also end where
    // find_head_end says it does.
    quiltarium::net::Response response;
    response.headers = request.headers;
    std::string answer;
    try {
        answer = quiltarium::net::answer_head(response, "fuzz", std::chrono::system_clock::time_point{});
    } catch (const std::invalid_argument&) {
        std::abort();
    }
    check(find_end_exact(answer) == answer.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    std::size_t end = find_end_exact(bytes);
    if (end != std::string_view::npos) {
        check(end >= 2 && end <= size);
        check(bytes[end - 1] == '\n');
        check(bytes[end - 2] == '\n' || (end >= 3 && bytes[end - 2] == '\r' && bytes[end - 3] == '\n'));
        // Bytes arrive in pieces: one byte fewer must not yet hold a head.
        check(find_end_exact(bytes.substr(0, end - 1)) == std::string_view::npos);
        check_parsed(parse_exact(bytes.substr(0, end)));
    }
    check_parsed(parse_exact(bytes));
    return 0;
}
