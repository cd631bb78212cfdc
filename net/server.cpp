// The HTTP server core: one accept loop on the serving thread, one detached thread
// per connection, HTTP/1.0 answers without Content-Length, and deadlines on every
// wait so that slow or idle clients cannot hold threads.
//
// Connection threads use blocking calls: each read or write runs on a non-blocking
// socket and waits with poll() up to its deadline. This keeps one descriptor per
// connection (an io_context per thread would cost three) and lets TLS run through
// asio::ssl::stream's synchronous operations over the same deadline-aware socket.
//
// The cap on live connections: a connection that has not yet sent its whole header
// may be displaced. When the cap is reached, the next accepted connection closes the
// oldest connection still waiting for its header; when none is waiting, the new
// connection is held (not started) and accepting pauses until a connection ends. So a thousand idle clients cost at most
// `max_connections` descriptors and threads, each for at most `header_timeout`, and
// never keep a real request out.
//
// Shared state lives in Impl, held by shared_ptr in every connection thread, so a
// thread still running when the HttpServer is destroyed (or when the process exits)
// touches no destroyed object of ours.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

#include "net/http_text.hpp"
#include "net/net.hpp"

namespace quiltarium::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// After the answer, request bytes the handler did not read are drained for at most
// this long before the socket is closed: closing with unread data sends a reset,
// which can destroy the answer in the client's receive buffer (a refused upload, say).
constexpr auto linger_time = std::chrono::seconds(2);

// Retry pause when accepting fails for lack of descriptors or memory.
constexpr auto accept_retry = std::chrono::milliseconds(100);

void report_failure(std::string_view what) {
    // One line, written at once; the text never holds header values or bodies.
    std::string line = "HTTP server: request failed: ";
    for (char c : what.substr(0, 300)) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::system_error to_std(const boost::system::system_error& e, const char* what) {
    return std::system_error(std::error_code(e.code()), what);
}

// Waits until the socket is ready for `events` or `deadline` passes; false on time-out.
// Errors and hang-ups count as ready: the next read or write reports them.
bool wait_ready(tcp::socket::native_handle_type handle, short events, Clock::time_point deadline) {
    for (;;) {
        auto now = Clock::now();
        if (now >= deadline) return false;
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        int timeout = static_cast<int>(std::min<long long>(wait, INT_MAX));
#ifdef _WIN32
        WSAPOLLFD entry{handle, events, 0};
        int ready = ::WSAPoll(&entry, 1, timeout);
        if (ready != 0) return true;
#else
        pollfd entry{handle, events, 0};
        int ready = ::poll(&entry, 1, timeout);
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
#endif
    }
}

void shutdown_handle(tcp::socket::native_handle_type handle) {
#ifdef _WIN32
    ::shutdown(handle, SD_BOTH);
#else
    ::shutdown(handle, SHUT_RDWR);
#endif
}

// A TCP socket whose blocking reads and writes end at a deadline with timed_out.
// It meets asio's SyncReadStream and SyncWriteStream requirements, so it also
// serves as the next layer of asio::ssl::stream.
class DeadlineSocket {
public:
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = tcp::socket;

    explicit DeadlineSocket(tcp::socket& socket) : socket_(&socket) {}

    executor_type get_executor() { return socket_->get_executor(); }
    lowest_layer_type& lowest_layer() { return *socket_; }
    const lowest_layer_type& lowest_layer() const { return *socket_; }

    void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
        for (;;) {
            std::size_t n = socket_->read_some(buffers, ec);
            if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
            if (!wait_ready(socket_->native_handle(), POLLIN, deadline_)) {
                ec = asio::error::timed_out;
                return 0;
            }
        }
    }

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
        for (;;) {
            std::size_t n = socket_->write_some(buffers, ec);
            if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
            if (!wait_ready(socket_->native_handle(), POLLOUT, deadline_)) {
                ec = asio::error::timed_out;
                return 0;
            }
        }
    }

private:
    tcp::socket* socket_;
    Clock::time_point deadline_ = Clock::time_point::max();
};

// The byte stream of one connection, plain or TLS.
class Transport {
public:
    explicit Transport(tcp::socket& socket) : socket_(socket) {}
    virtual ~Transport() = default;
    virtual void handshake(Clock::time_point deadline, error_code& ec) = 0;
    virtual std::size_t read_some(char* data, std::size_t size, Clock::time_point deadline,
                                  error_code& ec) = 0;
    virtual void write(const std::array<asio::const_buffer, 2>& buffers, Clock::time_point deadline,
                       error_code& ec) = 0;
    // Ends the sending direction (TLS: close_notify first).
    virtual void end_sending(Clock::time_point deadline) = 0;

    // Discards what the client still sends until it closes or `deadline` passes.
    void drain(Clock::time_point deadline) {
        DeadlineSocket raw(socket_);
        raw.set_deadline(deadline);
        std::array<char, 16 * 1024> sink;
        error_code ec;
        while (!ec) raw.read_some(asio::buffer(sink), ec);
    }

protected:
    tcp::socket& socket_;
};

class PlainTransport final : public Transport {
public:
    explicit PlainTransport(tcp::socket& socket) : Transport(socket), stream_(socket) {}

    void handshake(Clock::time_point, error_code& ec) override { ec = {}; }

    std::size_t read_some(char* data, std::size_t size, Clock::time_point deadline,
                          error_code& ec) override {
        stream_.set_deadline(deadline);
        return stream_.read_some(asio::buffer(data, size), ec);
    }

    void write(const std::array<asio::const_buffer, 2>& buffers, Clock::time_point deadline,
               error_code& ec) override {
        stream_.set_deadline(deadline);
        asio::write(stream_, buffers, ec);
    }

    void end_sending(Clock::time_point) override {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
    }

private:
    DeadlineSocket stream_;
};

class TlsTransport final : public Transport {
public:
    TlsTransport(tcp::socket& socket, asio::ssl::context& context)
        : Transport(socket), stream_(DeadlineSocket(socket), context) {}

    void handshake(Clock::time_point deadline, error_code& ec) override {
        stream_.next_layer().set_deadline(deadline);
        stream_.handshake(asio::ssl::stream_base::server, ec);
    }

    std::size_t read_some(char* data, std::size_t size, Clock::time_point deadline,
                          error_code& ec) override {
        stream_.next_layer().set_deadline(deadline);
        return stream_.read_some(asio::buffer(data, size), ec);
    }

    void write(const std::array<asio::const_buffer, 2>& buffers, Clock::time_point deadline,
               error_code& ec) override {
        stream_.next_layer().set_deadline(deadline);
        asio::write(stream_, buffers, ec);
    }

    void end_sending(Clock::time_point deadline) override {
        // Without close_notify a client cannot tell the end of an answer that has no
        // Content-Length from a truncation. Marking the client's close_notify as
        // received makes shutdown() send ours without waiting for it.
        stream_.next_layer().set_deadline(deadline);
        SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
        error_code ignored;
        stream_.shutdown(ignored);
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
    }

private:
    asio::ssl::stream<DeadlineSocket> stream_;
};

}  // namespace

// One accepted connection. `waiting`, `evicted` and `slot` are guarded by
// Impl::mutex; the socket is used by the connection's own thread only, except that
// the accept loop may shut it down (never close it) while it is `waiting`.
struct Connection {
    Connection(tcp::socket s, Clock::time_point at)
        : socket(std::move(s)), handle(socket.native_handle()), accepted(at) {}

    tcp::socket socket;
    tcp::socket::native_handle_type handle;
    Clock::time_point accepted;
    bool waiting = false;  // still reading its header: may be displaced
    bool evicted = false;  // displaced by the accept loop
    std::list<Connection*>::iterator slot;
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(ServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

    const ServerOptions options;
    const Handler handler;
    std::optional<asio::ssl::context> tls;

    // Accept-loop state: used on the serving thread (and by the constructor and close()).
    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::steady_timer retry_timer{io};
    std::uint16_t port = 0;

    std::atomic<bool> stopping{false};
    std::mutex serve_mutex;  // held while serve() runs, so close() can wait for it

    std::mutex mutex;  // guards the fields below and the shared fields of every Connection
    std::size_t live = 0;       // connections with a thread, evicted ones included
    std::size_t evicting = 0;   // evicted connections whose thread has not ended yet
    bool paused = false;        // accepting waits for a connection to end
    std::optional<tcp::socket> queued;  // accepted at the cap, started when a slot frees
    std::list<Connection*> waiting;  // connections reading their header, oldest first

    void start_accept();
    void on_accept(const error_code& ec, tcp::socket socket);
    void admit(tcp::socket socket);
    void resume();
    bool leave_waiting(Connection& connection);
    void finished(Connection& connection);
    void run_connection(Connection& connection);
};

namespace {

// The handler's view of one connection.
class ConnectionExchange final : public Exchange {
public:
    // `refusal`: the server refuses the request itself, whose body may not even
    // have a known length.
    ConnectionExchange(const ServerOptions& options, Transport& transport, tcp::socket& socket,
                       Request request, std::string pending, bool refusal = false)
        : options_(options),
          transport_(transport),
          socket_(socket),
          request_(std::move(request)),
          pending_(std::move(pending)),
          refusal_(refusal) {}

    const Request& request() const override { return request_; }

    std::string read_body(std::size_t length) override {
        if (closed_) throw BodyError("the connection is closed");
        std::string body;
        std::size_t taken = std::min(length, pending_.size());
        body.assign(pending_, 0, taken);
        pending_.erase(0, taken);
        const auto deadline = Clock::now() + options_.body_timeout;
        std::array<char, 64 * 1024> chunk;
        while (body.size() < length) {
            error_code ec;
            std::size_t want = std::min(chunk.size(), length - body.size());
            std::size_t n = transport_.read_some(chunk.data(), want, deadline, ec);
            if (ec == asio::error::timed_out)
                throw BodyError("the request body did not arrive in time");
            if (ec) throw BodyError("the request body ended early");
            body.append(chunk.data(), n);
            consumed_ += n;
        }
        consumed_ += taken;
        return body;
    }

    void send(const Response& response) override {
        if (closed_) throw std::logic_error("the answer was already sent");
        std::string head = answer_head(response, options_.server_name, std::chrono::system_clock::now());
        closed_ = true;
        error_code ec;
        transport_.write({asio::buffer(head), asio::buffer(response.body)},
                         Clock::now() + options_.answer_timeout, ec);
        if (!ec) {
            bool linger = may_send_more();
            auto linger_until = Clock::now() + linger_time;
            transport_.end_sending(linger_until);
            if (linger) transport_.drain(linger_until);
        }
        close_socket();
    }

    void abort() override {
        closed_ = true;
        close_socket();
    }

    bool closed() const { return closed_; }

private:
    // Whether the client may still be sending request bytes that nobody read.
    bool may_send_more() {
        if (refusal_ || !pending_.empty() || request_.header("Transfer-Encoding")) return true;
        if (auto length = request_.header("Content-Length")) {
            std::uint64_t announced = 0;
            if (length->empty() || length->size() > 18) return true;
            for (char c : *length) {
                if (c < '0' || c > '9') return true;
                announced = announced * 10 + static_cast<unsigned>(c - '0');
            }
            if (announced > consumed_) return true;
        }
        error_code ec;
        return socket_.available(ec) > 0 || ec;
    }

    void close_socket() {
        error_code ignored;
        socket_.close(ignored);
    }

    const ServerOptions& options_;
    Transport& transport_;
    tcp::socket& socket_;
    Request request_;
    std::string pending_;  // body bytes that arrived with the header
    bool refusal_;
    std::uint64_t consumed_ = 0;  // body bytes read by the handler
    bool closed_ = false;
};

}  // namespace

void HttpServer::Impl::start_accept() {
    if (stopping) return;
    {
        std::lock_guard lock(mutex);
        if (queued || (live - evicting >= options.max_connections && waiting.empty())) {
            paused = true;  // finished() resumes accepting
            return;
        }
    }
    acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
        on_accept(ec, std::move(socket));
    });
}

void HttpServer::Impl::on_accept(const error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopping) return;
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system) {
        // The connection stays in the backlog; try again shortly instead of spinning.
        retry_timer.expires_after(accept_retry);
        retry_timer.async_wait([this](const error_code& wait_ec) {
            if (!wait_ec) start_accept();
        });
        return;
    }
    if (!ec) admit(std::move(socket));
    start_accept();
}

void HttpServer::Impl::admit(tcp::socket socket) {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex);
        if (live - evicting >= options.max_connections) {
            if (waiting.empty()) {
                // Every connection is past its header (one received it since
                // start_accept() looked): hold this one until a connection ends.
                queued.emplace(std::move(socket));
                paused = true;
                return;
            }
            // Displace the connection that has waited longest for its header.
            Connection* oldest = waiting.front();
            waiting.pop_front();
            oldest->waiting = false;
            oldest->evicted = true;
            ++evicting;
            shutdown_handle(oldest->handle);
        }
        error_code ec;
        socket.non_blocking(true, ec);
        if (ec) return;  // closes the socket
        // The header deadline counts from here, not from the kernel's accept.
        connection = std::make_shared<Connection>(std::move(socket), Clock::now());
        ++live;
        connection->waiting = true;
        connection->slot = waiting.insert(waiting.end(), connection.get());
    }
    try {
        std::thread([self = shared_from_this(), connection]() mutable {
            self->run_connection(*connection);
            self->finished(*connection);
            connection.reset();  // the socket goes before the io_context it belongs to
        }).detach();
    } catch (const std::system_error& e) {
        finished(*connection);
        report_failure(e.what());
    }
}

void HttpServer::Impl::resume() {
    std::optional<tcp::socket> held;
    {
        std::lock_guard lock(mutex);
        held.swap(queued);
    }
    if (held) {
        admit(std::move(*held));
        std::lock_guard lock(mutex);
        if (queued) return;  // still no room; finished() resumes again
    }
    start_accept();
}

bool HttpServer::Impl::leave_waiting(Connection& connection) {
    std::lock_guard lock(mutex);
    if (connection.waiting) {
        waiting.erase(connection.slot);
        connection.waiting = false;
    }
    return connection.evicted;
}

void HttpServer::Impl::finished(Connection& connection) {
    std::lock_guard lock(mutex);
    if (connection.waiting) {
        waiting.erase(connection.slot);
        connection.waiting = false;
    }
    --live;
    if (connection.evicted) --evicting;
    if (paused) {
        paused = false;
        asio::post(io, [this] { resume(); });
    }
}

void HttpServer::Impl::run_connection(Connection& connection) {
    std::unique_ptr<Transport> transport;
    if (tls)
        transport = std::make_unique<TlsTransport>(connection.socket, *tls);
    else
        transport = std::make_unique<PlainTransport>(connection.socket);

    // The handshake and the whole header must arrive before the header deadline.
    const auto header_deadline = connection.accepted + options.header_timeout;
    error_code ec;
    transport->handshake(header_deadline, ec);
    std::string received;
    std::size_t head_end = std::string_view::npos;
    std::array<char, 4096> chunk;
    while (!ec) {
        std::size_t n = transport->read_some(chunk.data(), chunk.size(), header_deadline, ec);
        if (ec) break;
        received.append(chunk.data(), n);
        head_end = find_head_end(received);
        if (head_end != std::string_view::npos || received.size() > options.max_header_bytes) break;
    }
    // From here on the accept loop no longer touches the socket, so it may be closed.
    bool evicted = leave_waiting(connection);
    if (ec || evicted) {
        error_code ignored;
        connection.socket.close(ignored);
        return;
    }

    std::variant<Request, int> parsed = 400;
    std::string pending;
    if (head_end != std::string_view::npos && head_end <= options.max_header_bytes) {
        parsed = parse_head(std::string_view(received).substr(0, head_end));
        pending = received.substr(head_end);
    }
    if (Request* request = std::get_if<Request>(&parsed)) {
        if (std::find(options.methods.begin(), options.methods.end(), request->method) ==
            options.methods.end())
            parsed = 501;
    }
    if (int* status = std::get_if<int>(&parsed)) {
        ConnectionExchange exchange(options, *transport, connection.socket, Request{}, {}, true);
        exchange.send(standard_error(*status));
        return;
    }

    ConnectionExchange exchange(options, *transport, connection.socket,
                                std::move(std::get<Request>(parsed)), std::move(pending));
    try {
        handler(exchange);
    } catch (const std::exception& e) {
        report_failure(e.what());
    } catch (...) {
        report_failure("unknown exception");
    }
    if (!exchange.closed()) exchange.abort();
}

HttpServer::HttpServer(ServerOptions options, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {
    Impl& s = *impl_;
    if (s.options.max_connections == 0) throw std::invalid_argument("max_connections must be at least 1");
    if (s.options.tls) {
        s.tls.emplace(asio::ssl::context::tls_server);
        s.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
        try {
            s.tls->use_certificate_chain_file(s.options.tls->certificate_chain);
            s.tls->use_private_key_file(s.options.tls->private_key, asio::ssl::context::pem);
        } catch (const boost::system::system_error& e) {
            throw to_std(e, "cannot load the TLS certificate or key");
        }
    }
    try {
        tcp::endpoint endpoint(asio::ip::make_address(s.options.address), s.options.port);
        s.acceptor.open(endpoint.protocol());
#ifndef _WIN32
        // On Windows SO_REUSEADDR would let another program bind the same port.
        if (s.options.reuse_address) s.acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
        s.acceptor.bind(endpoint);
        s.acceptor.listen(asio::socket_base::max_listen_connections);
        s.port = s.acceptor.local_endpoint().port();
    } catch (const boost::system::system_error& e) {
        throw to_std(e, "cannot listen on the server address");
    }
}

HttpServer::~HttpServer() { close(); }

std::uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::serve() {
    Impl& s = *impl_;
    std::lock_guard serving(s.serve_mutex);
    if (s.stopping) return;
    auto work = asio::make_work_guard(s.io);  // keeps run() going while accepting is paused
    s.start_accept();
    s.io.run();
}

void HttpServer::stop() {
    impl_->stopping = true;
    impl_->io.stop();  // thread-safe; makes a later run() return at once too
}

void HttpServer::close() {
    stop();
    std::lock_guard serving(impl_->serve_mutex);  // serve() returns promptly after stop()
    error_code ignored;
    impl_->acceptor.close(ignored);
}

}  // namespace quiltarium::net
