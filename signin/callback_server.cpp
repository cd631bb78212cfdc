// The callback server of Google sign-in: the HTTP server core of net/ serving one
// connection at a time, each turn with a wait of its own so that its owner can test
// the attempt's deadline between turns. It listens on 127.0.0.1 only, shares its
// port with no other socket, and closes connections of other users unread.
#include "signin/google_login.hpp"

namespace quiltarium {

namespace {

// A client gets this long to send its request header (one idle connection must not
// hold up the browser's real callback behind it), and this long to take the answer.
constexpr std::chrono::seconds HEAD_DEADLINE{2};
constexpr std::chrono::seconds ANSWER_DEADLINE{10};

net::ServerOptions callback_options(std::uint16_t port) {
    net::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = port;
    options.methods = {"GET"};
    options.one_at_a_time = true;
    options.reuse_address = false;
    options.exclusive_address = true;
    // Only the browser of this user may hand over a code.
    options.same_user_only = true;
    options.header_timeout = HEAD_DEADLINE;
    options.answer_timeout = ANSWER_DEADLINE;
    return options;
}

}  // namespace

CallbackServer::CallbackServer(Handler handler, std::uint16_t port)
    : server_(callback_options(port), [handler = std::move(handler)](net::Exchange& exchange) {
          exchange.send(handler(exchange.request()));
      }) {}

std::uint16_t CallbackServer::port() const {
    return server_.port();
}

bool CallbackServer::handle_one(std::chrono::milliseconds wait) {
    return server_.serve_one(wait);
}

void CallbackServer::close() {
    server_.close();
}

}  // namespace quiltarium
