// The raw HTTP client: request text, one exchange over Socket, and the answer
// split into status, headers in order, and body.
#include "tests/support/http.hpp"

#include <cctype>

#include "tests/support/socket.hpp"

namespace quiltarium::test_support {
namespace {

// Compares names byte by byte, ignoring ASCII case. The cast to unsigned char keeps std::tolower
// defined for bytes above 127.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

std::vector<std::string> HttpAnswer::header_names() const {
    std::vector<std::string> names;
    for (const auto& header : headers) names.push_back(header.first);
    return names;
}

HttpAnswer parse_answer(std::string raw) {
    HttpAnswer answer;
    answer.connected = true;
    answer.raw = std::move(raw);
    // Without the blank line that ends the head, the answer keeps connected true, raw set and
    // status 0, with no headers or body.
    const std::size_t head_end = answer.raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return answer;
    answer.head = answer.raw.substr(0, head_end);
    answer.body = answer.raw.substr(head_end + 4);
    std::string_view head(answer.head);
    std::size_t line_end = head.find("\r\n");
    answer.status_line = std::string(head.substr(0, line_end));
    // The three characters after "HTTP/x.y " are the code: "HTTP/1.1 404 Not Found" gives 404,
    // while any non-digit among them, as in "HTTP/1.1 2x0", leaves status 0.
    if (answer.status_line.size() >= 12 && answer.status_line.starts_with("HTTP/")) {
        int status = 0;
        for (std::size_t i = 9; i < 12; ++i) {
            const char c = answer.status_line[i];
            if (c < '0' || c > '9') {
                status = 0;
                break;
            }
            status = status * 10 + (c - '0');
        }
        answer.status = status;
    }
    // Each pass drops the line just read along with its CRLF. The last line has no CRLF after it,
    // so find gives npos, substr takes the rest, and the loop ends after that line.
    while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        const std::string_view line = head.substr(0, line_end);
        const std::size_t colon = line.find(':');
        // A line without a colon is kept with an empty value rather than dropped.
        if (colon == std::string_view::npos) {
            answer.headers.emplace_back(std::string(line), std::string());  // shows in header_names()
            continue;
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return answer;
}

HttpAnswer send_request(std::uint16_t port, std::string_view request, bool half_close, const char* address) {
    Socket socket = Socket::try_connect(port, address);
    // A refused connection returns the default answer, whose connected is false.
    if (!socket.valid()) return HttpAnswer{};
    // A server may answer and close before reading all of a request it refuses;
    // what it answered is still readable.
    socket.send_all(request);
    // The server then sees the end of the request as the end of its input.
    if (half_close) socket.shutdown_send();
    std::string raw;
    const bool ended = socket.read_until_closed(raw);
    HttpAnswer answer = parse_answer(std::move(raw));
    answer.ended = ended;
    return answer;
}

std::string host_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string raw_request(std::string_view method, std::string_view target, const std::vector<std::string>& headers,
                        std::string_view body) {
    // Only the given header lines are written, so a body goes out without any Content-Length
    // unless the test supplies one.
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.0\r\n";
    for (const std::string& header : headers) text += header + "\r\n";
    text += "\r\n";
    text += body;
    return text;
}

std::string get_request(std::string_view target, std::string_view host) {
    // Connection: close asks the server to end the connection after answering, which is where
    // send_request stops reading.
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\nConnection: close\r\n\r\n";
}

std::string post_request(std::uint16_t port, std::string_view path, std::string_view body) {
    // Origin matches Host, and Content-Length is body.size() in bytes, so a body of "{}" sends 2.
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + host_of(port) + "\r\nOrigin: http://" + host_of(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

HttpAnswer get(std::uint16_t port, std::string_view path) { return send_request(port, get_request(path, host_of(port))); }

HttpAnswer post(std::uint16_t port, std::string_view path, std::string_view body) {
    return send_request(port, post_request(port, path, body));
}

}  // namespace quiltarium::test_support
