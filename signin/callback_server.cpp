// The callback server of Google sign-in: 127.0.0.1 only, no address sharing, one
// request at a time, each turn waiting at most a given time for a connection so
// that its owner can test the attempt's deadline between turns.
#include "signin/google_login.hpp"  // before Asio: windows.h defines CALLBACK

#include <array>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#ifdef _WIN32
#include <winsock2.h>
#endif

#include "net/http_text.hpp"
#include "net/peer.hpp"

namespace quiltarium {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A client gets this long to send its request header (one idle connection must not
// hold up the browser's real callback behind it), and this long to take the answer.
constexpr std::chrono::seconds HEAD_DEADLINE{2};
constexpr std::chrono::seconds CONNECTION_DEADLINE{10};
constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;
constexpr std::string_view SERVER_NAME = "Quiltarium";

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
    set_close_on_exec(static_cast<std::uintptr_t>(impl_->acceptor.native_handle()));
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

    set_close_on_exec(static_cast<std::uintptr_t>(socket.native_handle()));
    // Only the browser of this user may hand over a code.
    if (!net::peer_is_this_user(static_cast<std::uintptr_t>(socket.native_handle())))
        return true;
    // Read the request header within the head deadline.
    const auto deadline = std::chrono::steady_clock::now() + HEAD_DEADLINE;
    std::string head;
    std::size_t head_end = std::string::npos;
    std::array<char, 4096> chunk;
    while (head_end == std::string::npos && head.size() <= MAX_HEADER_BYTES) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return true;  // too slow: closed without an answer
        bool read = false;
        boost::system::error_code read_error;
        std::size_t got = 0;
        socket.async_read_some(asio::buffer(chunk),
                               [&](boost::system::error_code error, std::size_t size) {
                                   read = true;
                                   read_error = error;
                                   got = size;
                               });
        if (!impl.run(left, read, socket) || read_error)
            return true;
        head.append(chunk.data(), got);
        head_end = net::find_head_end(head);
    }

    net::Response response;
    if (head_end == std::string::npos || head_end > MAX_HEADER_BYTES) {
        response = net::standard_error(431);
    } else {
        std::variant<net::Request, int> parsed = net::parse_head(std::string_view(head).substr(0, head_end));
        if (const int* status = std::get_if<int>(&parsed))
            response = net::standard_error(*status);
        else if (const net::Request& request = std::get<net::Request>(parsed); request.method != "GET")
            response = net::standard_error(501);
        else
            response = handler(request);
    }

    const std::string answer =
        net::answer_head(response, SERVER_NAME, std::chrono::system_clock::now()) + response.body;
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
