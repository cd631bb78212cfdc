// The HTTP server core (HTTP/1.0, a thread per connection or one connection at a
// time, header-first guards) and the HTTPS client interface. The server is our own
// on Boost.Asio sockets, with a request-head parser of our own: the guards see the
// header as sent before any body byte is read, and the status line and header order
// of every answer are ours. Asio, OpenSSL and curl stay inside net/*.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quiltarium::net {

struct Header {
    std::string name;
    std::string value;
};

// The request line and header of one request; the body is read on demand through
// Exchange::read_body, after the route's guards have run.
struct Request {
    std::string method;  // as sent, e.g. "GET"
    std::string target;  // path with query, exactly as sent
    std::vector<Header> headers;

    // The value of the first header of that name (case-insensitive), or nullopt.
    std::optional<std::string_view> header(std::string_view name) const;
    // How many headers of that name were sent.
    std::size_t header_count(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::vector<Header> headers;  // written in order after "Server" and "Date"
    std::string body;
};

// Raised by read_body when the client sends fewer bytes than announced before the
// body deadline, or the connection fails.
class BodyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One connection, seen from the handler.
class Exchange {
public:
    virtual ~Exchange() = default;
    virtual const Request& request() const = 0;
    // Reads exactly `length` body bytes (those already buffered with the header count).
    virtual std::string read_body(std::size_t length) = 0;
    // Writes "HTTP/1.0 <status> <reason>", Server, Date, then the response's headers
    // in order, a blank line and the body; then closes. No Content-Length.
    virtual void send(const Response& response) = 0;
    // Closes the connection without an answer.
    virtual void abort() = 0;
};

// Called on the connection's own thread. If it throws, the connection is closed
// without an answer and the failure is reported on standard error.
using Handler = std::function<void(Exchange&)>;

struct TlsFiles {
    std::string certificate_chain;  // PEM file
    std::string private_key;        // PEM file
};

struct ServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: the system picks one; see HttpServer::port()
    // Methods passed to the handler; any other method gets the standard 501 answer.
    std::vector<std::string> methods = {"GET", "POST"};
    // Connections served at once. At the cap a new connection displaces the oldest
    // one still waiting for its request header or for body bytes, so idle or slow
    // clients cannot starve new ones; when every connection is busy, new connections
    // wait in the accept backlog until one ends (they are not refused).
    std::size_t max_connections = 512;
    // The whole request header must arrive within this time.
    std::chrono::milliseconds header_timeout{10'000};
    // Each read_body call must complete within this time.
    std::chrono::milliseconds body_timeout{60'000};
    // While a body is read, some bytes must arrive at least this often.
    std::chrono::milliseconds body_idle_timeout{5'000};
    // Body bytes held by all connections at once. The body grows as its bytes
    // arrive; a read that would take the total past this budget fails the request.
    std::size_t body_budget = 256 * 1024 * 1024;
    // A browser may send many cookies for 127.0.0.1: the head may be this large.
    std::size_t max_header_bytes = 64 * 1024;
    // Writing the answer must complete within this time.
    std::chrono::milliseconds answer_timeout{60'000};
    std::optional<TlsFiles> tls;
    // POSIX: SO_REUSEADDR, so that a restarted server may bind a port whose old
    // connections linger. Never set on Windows, where it would let another program
    // bind the same port.
    bool reuse_address = true;
    // No other socket may bind the port while the server listens (Windows:
    // SO_EXCLUSIVEADDRUSE; POSIX refuses that anyway while `reuse_address` is off).
    bool exclusive_address = false;
    // Serve with serve_one(), one connection at a time on the caller's thread,
    // instead of serve(). The connection cap and displacing do not apply.
    bool one_at_a_time = false;
    // Close, before reading anything, every connection whose peer belongs to
    // another user of this machine (or whose owner cannot be told).
    bool same_user_only = false;
    // Take a connection off the queue only once its request has begun to arrive (on
    // Linux; a connection that stays silent comes after a second or two, as
    // before). The request's thread then never waits for its first bytes, and
    // idle connections hold neither a thread nor a descriptor meanwhile.
    bool accept_on_first_bytes = false;
    // The value of the Server header of every answer.
    std::string server_name = "Quiltarium";
};

// The standard answer of the server for a status: HTTP/1.0 status line, Server,
// Date, Content-Type "text/plain; charset=utf-8" and the reason phrase as body.
Response standard_error(int status);
std::string_view reason_phrase(int status);

class HttpServer {
public:
    // Binds and listens; throws std::system_error when the address cannot be bound.
    HttpServer(ServerOptions options, Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;
    // Accepts connections until stop(); each connection runs on a detached thread.
    // Not for a server with `one_at_a_time` (throws std::logic_error).
    void serve();
    // One turn of a server with `one_at_a_time` (others throw std::logic_error):
    // waits at most `wait` for a connection, then serves it on this thread from its
    // first byte to its close, guards and standard answers included. Returns whether
    // a connection was taken. While descriptors or memory run out, the turn waits
    // with growing pauses instead of retrying at once.
    bool serve_one(std::chrono::milliseconds wait);
    // Makes serve() return promptly; safe from any thread, also before serve().
    void stop();
    // Releases the listening socket. Request threads still running are not waited for
    // (a turn of serve_one() that is waiting for a connection is: at most its wait).
    void close();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// ---- HTTPS client -----------------------------------------------------------

struct ClientRequest {
    std::string url;
    std::vector<Header> headers;
    std::string body;
    // Bounds connecting and each wait for data; does not bound the whole exchange.
    std::chrono::seconds wait_timeout{115};
    bool follow_redirects = false;
};

struct ClientResponse {
    int status = 0;
    std::string body;
    std::vector<Header> headers;
};

// No answer at all: refused, unresolved, TLS failure, reset, time-out.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Sends a POST; returns any HTTP answer (redirects included when not followed);
    // throws TransportError when there is none.
    virtual ClientResponse post(const ClientRequest& request) = 0;
};

// The platform's HTTPS client: libcurl on POSIX, WinHTTP on Windows. Both verify
// certificates and host names and map failures alike; `ca_file` empty means the
// system roots. WinHTTP accepts only the system certificate store (an empty
// `ca_file`).
std::unique_ptr<HttpClient> make_https_client(std::string ca_file = {});

// The libcurl client (POSIX builds). It verifies certificates and host names; `ca_file` empty means
// the system roots, otherwise only that CA file is trusted.
std::unique_ptr<HttpClient> make_curl_client(std::string ca_file = {});

// The CA file the build trusts: empty in release builds (system roots), the
// stand-in's CA in test builds; always empty on Windows, where test machines
// trust the stand-in's CA through the system store.
std::string build_ca_file();

}  // namespace quiltarium::net
