// Request-head parsing and answer-head writing for the HTTP server. The parser is
// our own: it reads only the request line and header fields and
// leaves every field uninterpreted, so that Content-Length, Transfer-Encoding and
// duplicated fields reach the route guards as sent (a Content-Length that is not a
// number is the guard's to answer, not the parser's).
#include "net/http_text.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "common/text.hpp"

namespace quiltarium::net {
namespace {

// RFC 9110 tchar.
bool is_token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!is_token_char(c)) return false;
    return true;
}

// A field value may hold visible characters, spaces, tabs and obs-text, no controls.
bool is_field_value(std::string_view text) {
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// Splits off the next line; a line ends with LF, and a CR just before it is dropped.
std::string_view next_line(std::string_view& rest) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const Header& h : headers)
        if (ascii_iequal(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

std::size_t Request::header_count(std::string_view name) const {
    std::size_t count = 0;
    for (const Header& h : headers)
        if (ascii_iequal(h.name, name)) ++count;
    return count;
}

std::size_t find_head_end(std::string_view bytes) {
    // Skip empty lines before the request line (RFC 9112 section 2.2 asks servers to
    // ignore at least one).
    std::size_t start = 0;
    while (start < bytes.size() && (bytes[start] == '\r' || bytes[start] == '\n')) ++start;
    for (std::size_t lf = bytes.find('\n', start); lf != std::string_view::npos;
         lf = bytes.find('\n', lf + 1)) {
        if (lf + 1 < bytes.size() && bytes[lf + 1] == '\n') return lf + 2;
        if (lf + 2 < bytes.size() && bytes[lf + 1] == '\r' && bytes[lf + 2] == '\n') return lf + 3;
    }
    return std::string_view::npos;
}

std::variant<Request, int> parse_head(std::string_view head) {
    constexpr int bad_request = 400;
    while (!head.empty() && (head.front() == '\r' || head.front() == '\n')) head.remove_prefix(1);

    // Request line: method SP target SP version, single spaces.
    std::string_view line = next_line(head);
    std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return bad_request;
    std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return bad_request;
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!is_token(method) || target.empty()) return bad_request;
    for (unsigned char c : target)
        if (c <= 0x20 || c == 0x7f) return bad_request;
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
        version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
        return bad_request;
    if (version[5] != '1') return version[5] >= '2' ? 505 : bad_request;

    Request request;
    request.method = method;
    request.target = target;
    while (!head.empty()) {
        line = next_line(head);
        if (line.empty()) break;  // the empty line that ends the head
        // Line folding (obs-fold) is refused, as RFC 9112 section 5.2 allows.
        if (line.front() == ' ' || line.front() == '\t') return bad_request;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return bad_request;
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim_blanks(line.substr(colon + 1));
        // No white space between name and colon (RFC 9112 section 5.1).
        if (!is_token(name) || !is_field_value(value)) return bad_request;
        request.headers.push_back({std::string(name), std::string(value)});
    }
    if (!head.empty()) return bad_request;  // bytes after the empty line: not a head
    return request;
}

std::string_view reason_phrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
    }
}

Response standard_error(int status) {
    Response response;
    response.status = status;
    response.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    response.body = std::string(reason_phrase(status));
    return response;
}

std::string http_date(std::chrono::system_clock::time_point time) {
    static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The civil calendar of <chrono>: the same on every platform, no C library time
    // functions, and day and month names that follow no locale.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    // Answers within the same second share the text: each thread keeps its last one.
    thread_local std::chrono::sys_seconds cached_second{};
    thread_local std::string cached_text;
    if (!cached_text.empty() && seconds == cached_second) return cached_text;
    const auto day = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss clock(seconds - day);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  days[std::chrono::weekday(day).c_encoding() % 7], static_cast<unsigned>(date.day()),
                  months[(static_cast<unsigned>(date.month()) + 11) % 12], static_cast<int>(date.year()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    cached_second = seconds;
    cached_text = text;
    return cached_text;
}

std::string answer_head(const Response& response, std::string_view server_name,
                        std::chrono::system_clock::time_point now) {
    if (response.status < 100 || response.status > 999)
        throw std::invalid_argument("answer status out of range");
    std::string head;
    head.reserve(128 + response.headers.size() * 48);
    head += "HTTP/1.0 ";
    head += std::to_string(response.status);
    head += ' ';
    head += reason_phrase(response.status);
    head += "\r\nServer: ";
    head += server_name;
    head += "\r\nDate: ";
    head += http_date(now);
    head += "\r\n";
    for (const Header& h : response.headers) {
        if (!is_token(h.name) || !is_field_value(h.value))
            throw std::invalid_argument("answer header is not a valid field");
        head += h.name;
        head += ": ";
        head += h.value;
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

std::optional<std::int64_t> parse_content_length(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    constexpr std::int64_t limit = INT64_MAX;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
    }
    return negative ? -value : value;
}

}  // namespace quiltarium::net
