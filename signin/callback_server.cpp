// The callback server of Google sign-in: 127.0.0.1 only, no address sharing, one
// request at a time, each turn waiting at most a given time for a connection so
// that its owner can test the attempt's deadline between turns.
#include "signin/google_login.hpp"  // before Asio: windows.h defines CALLBACK

#include <array>
#include <ctime>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace quiltarium {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A client gets this long to send its request header, and to take the answer.
constexpr std::chrono::seconds CONNECTION_DEADLINE{10};
constexpr std::size_t MAX_HEADER_BYTES = 16 * 1024;

std::string http_date() {
    static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr",
                                                           "May", "Jun", "Jul", "Aug",
                                                           "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                  utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

std::string serialize(const net::Response& response) {
    std::string out = "HTTP/1.0 " + std::to_string(response.status) + " " +
                      std::string(net::reason_phrase(response.status)) + "\r\n";
    out += "Server: Quiltarium\r\n";
    out += "Date: " + http_date() + "\r\n";
    for (const net::Header& header : response.headers)
        out += header.name + ": " + header.value + "\r\n";
    out += "\r\n";
    out += response.body;
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Parses the request line and header; false when they are malformed.
bool parse_request(std::string_view head, net::Request& request) {
    std::size_t line_end = head.find("\r\n");
    if (line_end == std::string_view::npos)
        return false;
    const std::string_view line = head.substr(0, line_end);
    const std::size_t first = line.find(' ');
    const std::size_t last = line.rfind(' ');
    if (first == std::string_view::npos || first == last || first == 0)
        return false;
    const std::string_view version = line.substr(last + 1);
    if (version != "HTTP/1.0" && version != "HTTP/1.1")
        return false;
    request.method = std::string(line.substr(0, first));
    request.target = std::string(line.substr(first + 1, last - first - 1));
    if (request.target.empty() || request.target.front() != '/')
        return false;
    std::size_t at = line_end + 2;
    while (at < head.size()) {
        line_end = head.find("\r\n", at);
        if (line_end == std::string_view::npos)
            return false;
        const std::string_view field = head.substr(at, line_end - at);
        at = line_end + 2;
        if (field.empty())
            break;
        const std::size_t colon = field.find(':');
        if (colon == std::string_view::npos || colon == 0 ||
            field.substr(0, colon).find_first_of(" \t") != std::string_view::npos)
            return false;
        request.headers.push_back(
            {std::string(field.substr(0, colon)), std::string(trim(field.substr(colon + 1)))});
    }
    return true;
}

}  // namespace

struct CallbackServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;

    // Runs the io_context until `done` or the wait passes; cancels what is left.
    template <typename Socket>
    bool run(std::chrono::milliseconds wait, const bool& done, Socket& cancel) {
        io.restart();
        io.run_for(wait);
        if (done)
            return true;
        boost::system::error_code ignored;
        cancel.cancel(ignored);
        io.restart();
        io.run();
        return done;
    }
};

CallbackServer::CallbackServer(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    impl_->acceptor.open(endpoint.protocol());
#ifdef _WIN32
    // No other socket may share the port while the attempt listens on it.
    BOOL exclusive = TRUE;
    if (::setsockopt(impl_->acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0)
        throw std::system_error(::WSAGetLastError(), std::system_category(),
                                "SO_EXCLUSIVEADDRUSE");
#endif
    // Address reuse stays off (the acceptor is opened, bound and listened by hand:
    // Asio's convenience constructor would turn SO_REUSEADDR on).
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
}

CallbackServer::~CallbackServer() {
    close();
}

std::uint16_t CallbackServer::port() const {
    return impl_->port;
}

void CallbackServer::close() {
    boost::system::error_code ignored;
    if (impl_->acceptor.is_open())
        impl_->acceptor.close(ignored);
}

bool CallbackServer::handle_one(std::chrono::milliseconds wait, const Handler& handler) {
    Impl& impl = *impl_;
    if (!impl.acceptor.is_open())
        return false;

    tcp::socket socket(impl.io);
    bool accepted = false;
    boost::system::error_code accept_error;
    impl.acceptor.async_accept(socket, [&](boost::system::error_code error) {
        accepted = true;
        accept_error = error;
    });
    if (!impl.run(wait, accepted, impl.acceptor) || accept_error)
        return false;

    // Read the request header within the connection deadline.
    asio::streambuf buffer(MAX_HEADER_BYTES);
    bool read = false;
    boost::system::error_code read_error;
    asio::async_read_until(socket, buffer, "\r\n\r\n",
                           [&](boost::system::error_code error, std::size_t) {
                               read = true;
                               read_error = error;
                           });
    impl.run(CONNECTION_DEADLINE, read, socket);
    if (!read)
        return true;  // too slow: closed without an answer

    net::Response response;
    net::Request request;
    if (read_error == asio::error::not_found) {
        response = net::standard_error(431);
    } else if (read_error) {
        return true;
    } else {
        const std::string_view head(static_cast<const char*>(buffer.data().data()),
                                    buffer.size());
        if (!parse_request(head.substr(0, head.find("\r\n\r\n") + 4), request))
            response = net::standard_error(400);
        else if (request.method != "GET")
            response = net::standard_error(501);
        else
            response = handler(request);
    }

    const std::string answer = serialize(response);
    bool written = false;
    asio::async_write(socket, asio::buffer(answer),
                      [&](boost::system::error_code, std::size_t) { written = true; });
    impl.run(CONNECTION_DEADLINE, written, socket);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    return true;
}

}  // namespace quiltarium
