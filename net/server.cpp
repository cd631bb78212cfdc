// The HTTP server core: one accept loop on the serving thread, each connection on
// a thread of its own, HTTP/1.0 answers without Content-Length, and deadlines on
// every wait so that slow or idle clients cannot hold threads.
//
// Connection threads make blocking calls on non-blocking sockets: each read or
// write waits with poll() up to its deadline. Accepted sockets stay plain OS
// sockets, outside Asio's reactor, so their traffic never wakes the serving thread;
// TLS runs through asio::ssl::stream's synchronous operations over the same
// deadline-aware socket. Asio serves the listening socket, so that stop() can wake
// the accept loop from any thread.
//
// Threads: a connection runs on one thread from its first byte to its close. A
// thread that has finished a connection waits a little for the next one before it
// ends, which spares a thread start per connection under load.
//
// The cap on live connections: a connection that has not yet sent its whole header
// may be displaced. When the cap is reached, the next accepted connection closes the
// oldest connection still waiting for its header; when none is waiting, the new
// connection is held (not started) and accepting pauses until a connection ends.
// So a thousand idle clients cost at most `max_connections` descriptors and threads,
// each for at most `header_timeout`, and never keep a real request out.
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
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "net/http_text.hpp"
#include "net/net.hpp"

namespace quiltarium::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using Handle = tcp::socket::native_handle_type;

// After the answer, request bytes the handler did not read are drained for at most
// this long before the socket is closed: closing with unread data sends a reset,
// which can destroy the answer in the client's receive buffer (a refused upload, say).
constexpr auto linger_time = std::chrono::seconds(2);

// Retry pause when accepting fails for lack of descriptors or memory.
constexpr auto accept_retry = std::chrono::milliseconds(100);

// Connections accepted per wake-up of the accept loop, so that stop() is seen soon.
constexpr std::size_t accept_burst = 64;

// How long a thread that has finished its connection waits for another one, and how
// many threads may wait at once.
constexpr auto worker_idle_time = std::chrono::seconds(10);
constexpr std::size_t max_idle_workers = 128;

// Answers up to this size go out in one write; larger bodies follow the head in a
// write of their own, with Nagle's delay switched off.
constexpr std::size_t single_write_limit = 64 * 1024;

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

// ---- OS sockets -------------------------------------------------------------

#ifdef _WIN32
constexpr Handle invalid_handle = INVALID_SOCKET;
error_code last_socket_error() { return error_code(::WSAGetLastError(), boost::system::system_category()); }
bool would_block(const error_code& ec) { return ec.value() == WSAEWOULDBLOCK; }
bool interrupted(const error_code& ec) { return ec.value() == WSAEINTR; }
#else
constexpr Handle invalid_handle = -1;
error_code last_socket_error() { return error_code(errno, boost::system::system_category()); }
bool would_block(const error_code& ec) { return ec.value() == EAGAIN || ec.value() == EWOULDBLOCK; }
bool interrupted(const error_code& ec) { return ec.value() == EINTR; }
#endif

bool out_of_resources(const error_code& ec) {
#ifdef _WIN32
    return ec.value() == WSAEMFILE || ec.value() == WSAENOBUFS;
#else
    return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
#endif
}

void close_handle(Handle handle) {
#ifdef _WIN32
    ::closesocket(handle);
#else
    ::close(handle);
#endif
}

void shutdown_handle(Handle handle) {
#ifdef _WIN32
    ::shutdown(handle, SD_BOTH);
#else
    ::shutdown(handle, SHUT_RDWR);
#endif
}

// Accepts one connection from the non-blocking listener as a non-blocking socket,
// or returns invalid_handle with `ec` set (would_block when none is pending).
Handle accept_connection(Handle listener, error_code& ec) {
    for (;;) {
#ifdef _WIN32
        Handle handle = ::accept(listener, nullptr, nullptr);
        if (handle != invalid_handle) {
            u_long non_blocking = 1;
            ::ioctlsocket(handle, FIONBIO, &non_blocking);
        }
#elif defined(__linux__)
        Handle handle = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
        Handle handle = ::accept(listener, nullptr, nullptr);
        if (handle != invalid_handle) {
            ::fcntl(handle, F_SETFL, ::fcntl(handle, F_GETFL) | O_NONBLOCK);
            ::fcntl(handle, F_SETFD, FD_CLOEXEC);
        }
#endif
        if (handle != invalid_handle) {
            ec = {};
            return handle;
        }
        ec = last_socket_error();
        if (!interrupted(ec)) return invalid_handle;
    }
}

// Waits until the socket is ready for `events` or `deadline` passes; false on time-out.
// Errors and hang-ups count as ready: the next read or write reports them.
bool wait_ready(Handle handle, short events, Clock::time_point deadline) {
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

// A connected, non-blocking TCP socket, closed with its owner.
class Socket {
public:
    explicit Socket(Handle handle) : handle_(handle) {}
    ~Socket() { close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    Handle handle() const { return handle_; }

    // Bytes read; 0 with `ec` set at the end of the stream (eof), when nothing is
    // there yet (would_block) or on failure.
    std::size_t receive(char* data, std::size_t size, error_code& ec) {
        if (size == 0) {
            ec = {};
            return 0;
        }
        for (;;) {
#ifdef _WIN32
            int n = ::recv(handle_, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
#else
            ssize_t n = ::recv(handle_, data, size, 0);
#endif
            if (n > 0) {
                ec = {};
                return static_cast<std::size_t>(n);
            }
            if (n == 0) {
                ec = asio::error::eof;
                return 0;
            }
            ec = last_socket_error();
            if (!interrupted(ec)) return 0;
        }
    }

    // Bytes written; 0 with `ec` set when the socket takes nothing now or fails.
    std::size_t send(const char* data, std::size_t size, error_code& ec) {
        if (size == 0) {
            ec = {};
            return 0;
        }
        for (;;) {
#ifdef _WIN32
            int n = ::send(handle_, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
#elif defined(MSG_NOSIGNAL)
            ssize_t n = ::send(handle_, data, size, MSG_NOSIGNAL);  // no SIGPIPE from a gone client
#else
            ssize_t n = ::send(handle_, data, size, 0);
#endif
            if (n >= 0) {
                ec = {};
                return static_cast<std::size_t>(n);
            }
            ec = last_socket_error();
            if (!interrupted(ec)) return 0;
        }
    }

    // Bytes that can be read without waiting.
    std::size_t available() const {
#ifdef _WIN32
        u_long count = 0;
        if (::ioctlsocket(handle_, FIONREAD, &count) != 0) return 0;
#else
        int count = 0;
        if (::ioctl(handle_, FIONREAD, &count) != 0) return 0;
#endif
        return static_cast<std::size_t>(count);
    }

    void set_no_delay() {
        int on = 1;
        ::setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    }

    void shutdown_send() {
#ifdef _WIN32
        ::shutdown(handle_, SD_SEND);
#else
        ::shutdown(handle_, SHUT_WR);
#endif
    }

    void close() {
        if (handle_ != invalid_handle) close_handle(handle_);
        handle_ = invalid_handle;
    }

private:
    Handle handle_;
};

// A socket whose blocking reads and writes end at a deadline with timed_out. Bytes
// given as `prefix` (read before the connection thread started) come first. It meets
// Asio's SyncReadStream and SyncWriteStream requirements, so it also serves as the
// next layer of asio::ssl::stream.
class DeadlineSocket {
public:
    using executor_type = asio::io_context::executor_type;
    using lowest_layer_type = DeadlineSocket;

    DeadlineSocket(Socket& socket, executor_type executor, std::string prefix = {})
        : socket_(&socket), executor_(executor), prefix_(std::move(prefix)) {}

    // asio::ssl::stream builds its (unused) asynchronous machinery on this executor.
    executor_type get_executor() { return executor_; }
    lowest_layer_type& lowest_layer() { return *this; }
    const lowest_layer_type& lowest_layer() const { return *this; }

    void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }

    std::size_t read(char* data, std::size_t size, error_code& ec) {
        if (!prefix_.empty() && size > 0) {
            std::size_t n = std::min(size, prefix_.size() - prefix_at_);
            std::copy_n(prefix_.data() + prefix_at_, n, data);
            prefix_at_ += n;
            if (prefix_at_ == prefix_.size()) {
                prefix_.clear();
                prefix_at_ = 0;
            }
            ec = {};
            return n;
        }
        for (;;) {
            std::size_t n = socket_->receive(data, size, ec);
            if (!ec || !would_block(ec)) return n;
            if (!wait_ready(socket_->handle(), POLLIN, deadline_)) {
                ec = asio::error::timed_out;
                return 0;
            }
        }
    }

    std::size_t write(const char* data, std::size_t size, error_code& ec) {
        for (;;) {
            std::size_t n = socket_->send(data, size, ec);
            if (!ec || !would_block(ec)) return n;
            if (!wait_ready(socket_->handle(), POLLOUT, deadline_)) {
                ec = asio::error::timed_out;
                return 0;
            }
        }
    }

    void write_all(std::string_view bytes, error_code& ec) {
        ec = {};
        while (!bytes.empty() && !ec) bytes.remove_prefix(write(bytes.data(), bytes.size(), ec));
    }

    // read_some and write_some use the first non-empty buffer, as they may.
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer buffer(*it);
            if (buffer.size() > 0) return read(static_cast<char*>(buffer.data()), buffer.size(), ec);
        }
        ec = {};
        return 0;
    }

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::const_buffer buffer(*it);
            if (buffer.size() > 0) return write(static_cast<const char*>(buffer.data()), buffer.size(), ec);
        }
        ec = {};
        return 0;
    }

private:
    Socket* socket_;
    executor_type executor_;
    std::string prefix_;
    std::size_t prefix_at_ = 0;
    Clock::time_point deadline_ = Clock::time_point::max();
};

// The byte stream of one connection, plain or TLS.
class Transport {
public:
    Transport(Socket& socket, asio::io_context& io) : socket_(socket), io_(io) {}
    virtual ~Transport() = default;
    virtual void handshake(Clock::time_point deadline, error_code& ec) = 0;
    virtual std::size_t read_some(char* data, std::size_t size, Clock::time_point deadline,
                                  error_code& ec) = 0;
    virtual void write(std::string& head, const std::string& body, Clock::time_point deadline,
                       error_code& ec) = 0;
    // Ends the sending direction (TLS: close_notify first).
    virtual void end_sending(Clock::time_point deadline) = 0;

    // Discards what the client still sends until it closes or `deadline` passes.
    void drain(Clock::time_point deadline) {
        DeadlineSocket raw(socket_, io_.get_executor());
        raw.set_deadline(deadline);
        std::array<char, 16 * 1024> sink;
        error_code ec;
        while (!ec) raw.read(sink.data(), sink.size(), ec);
    }

    Socket& socket() { return socket_; }

protected:
    Socket& socket_;
    asio::io_context& io_;
};

class PlainTransport final : public Transport {
public:
    PlainTransport(Socket& socket, asio::io_context& io) : Transport(socket, io), stream_(socket, io.get_executor()) {}

    void handshake(Clock::time_point, error_code& ec) override { ec = {}; }

    std::size_t read_some(char* data, std::size_t size, Clock::time_point deadline,
                          error_code& ec) override {
        stream_.set_deadline(deadline);
        return stream_.read(data, size, ec);
    }

    void write(std::string& head, const std::string& body, Clock::time_point deadline,
               error_code& ec) override {
        stream_.set_deadline(deadline);
        if (body.size() <= single_write_limit) {
            head += body;
            stream_.write_all(head, ec);
            return;
        }
        socket_.set_no_delay();
        stream_.write_all(head, ec);
        if (!ec) stream_.write_all(body, ec);
    }

    void end_sending(Clock::time_point) override { socket_.shutdown_send(); }

private:
    DeadlineSocket stream_;
};

class TlsTransport final : public Transport {
public:
    TlsTransport(Socket& socket, asio::io_context& io, asio::ssl::context& context, std::string prefix)
        : Transport(socket, io), stream_(DeadlineSocket(socket, io.get_executor(), std::move(prefix)), context) {}

    void handshake(Clock::time_point deadline, error_code& ec) override {
        stream_.next_layer().set_deadline(deadline);
        stream_.handshake(asio::ssl::stream_base::server, ec);
    }

    std::size_t read_some(char* data, std::size_t size, Clock::time_point deadline,
                          error_code& ec) override {
        stream_.next_layer().set_deadline(deadline);
        return stream_.read_some(asio::buffer(data, size), ec);
    }

    void write(std::string& head, const std::string& body, Clock::time_point deadline,
               error_code& ec) override {
        stream_.next_layer().set_deadline(deadline);
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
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
        socket_.shutdown_send();
    }

private:
    asio::ssl::stream<DeadlineSocket> stream_;
};

}  // namespace

// One accepted connection. `waiting`, `evicted` and `slot` are guarded by
// Impl::mutex; the socket is used by the connection's own thread only, except that
// the accept loop may shut it down (never close it) while it is `waiting`.
struct Connection {
    Connection(Handle handle) : socket(handle) {}

    Socket socket;
    std::string initial;  // bytes read by the accept loop
    Clock::time_point started;
    bool waiting = false;  // still reading its header: may be displaced
    bool evicted = false;  // displaced by the accept loop
    std::list<Connection*>::iterator slot;
};

// A connection thread waiting for its next connection.
struct Worker {
    std::condition_variable wake;
    std::shared_ptr<Connection> next;  // guarded by Impl::mutex
    bool quit = false;                 // guarded by Impl::mutex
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

    std::mutex mutex;  // guards the fields below and the shared fields of Connection and Worker
    std::size_t live = 0;       // connections started, evicted ones included
    std::size_t evicting = 0;   // evicted connections not yet ended
    bool paused = false;        // accepting waits for a connection to end
    std::shared_ptr<Connection> queued;  // accepted at the cap, started when a slot frees
    std::list<Connection*> waiting;      // connections reading their header, oldest first
    std::vector<Worker*> idle_workers;

    void start_accept();
    void on_ready(const error_code& ec);
    void admit(std::shared_ptr<Connection> connection);
    void resume();
    void work(std::shared_ptr<Connection> connection);
    bool leave_waiting(Connection& connection);
    void finished(Connection& connection);
    void finished_locked(Connection& connection);  // with `mutex` held
    void run_connection(Connection& connection);
    void dismiss_idle_workers();
};

namespace {

// The handler's view of one connection.
class ConnectionExchange final : public Exchange {
public:
    // `refusal`: the server refuses the request itself, whose body may not even
    // have a known length.
    ConnectionExchange(const ServerOptions& options, Transport& transport, Request request,
                       std::string pending, bool refusal = false)
        : options_(options),
          transport_(transport),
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
        consumed_ += taken;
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
        return body;
    }

    void send(const Response& response) override {
        if (closed_) throw std::logic_error("the answer was already sent");
        std::string head = answer_head(response, options_.server_name, std::chrono::system_clock::now());
        closed_ = true;
        error_code ec;
        transport_.write(head, response.body, Clock::now() + options_.answer_timeout, ec);
        if (!ec) {
            bool linger = may_send_more();
            auto linger_until = Clock::now() + linger_time;
            transport_.end_sending(linger_until);
            if (linger) transport_.drain(linger_until);
        }
        transport_.socket().close();
    }

    void abort() override {
        closed_ = true;
        transport_.socket().close();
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
        return transport_.socket().available() > 0;
    }

    const ServerOptions& options_;
    Transport& transport_;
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
    acceptor.async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) { on_ready(ec); });
}

void HttpServer::Impl::on_ready(const error_code& ec) {
    if (ec == asio::error::operation_aborted || stopping) return;
    for (std::size_t i = 0; !ec && i < accept_burst && !stopping; ++i) {
        error_code accept_ec;
        Handle handle = accept_connection(acceptor.native_handle(), accept_ec);
        if (handle == invalid_handle) {
            if (would_block(accept_ec)) break;
            if (out_of_resources(accept_ec)) {
                // The connection stays in the backlog; try again shortly instead of spinning.
                retry_timer.expires_after(accept_retry);
                retry_timer.async_wait([this](const error_code& wait_ec) {
                    if (!wait_ec) start_accept();
                });
                return;
            }
            continue;  // that connection is gone (aborted by its client)
        }
        auto connection = std::make_shared<Connection>(handle);
        // A first read: a client that has already gone costs no thread, and a request
        // that came with the connection is handed over.
        std::array<char, 4096> first;
        error_code read_ec;
        std::size_t n = connection->socket.receive(first.data(), first.size(), read_ec);
        if (read_ec && !would_block(read_ec)) continue;  // closes the socket
        connection->initial.assign(first.data(), n);
        admit(std::move(connection));
        std::lock_guard lock(mutex);
        if (queued) break;
    }
    if (ec && !stopping) {
        retry_timer.expires_after(accept_retry);
        retry_timer.async_wait([this](const error_code& wait_ec) {
            if (!wait_ec) start_accept();
        });
        return;
    }
    start_accept();
}

void HttpServer::Impl::admit(std::shared_ptr<Connection> connection) {
    {
        std::lock_guard lock(mutex);
        if (live - evicting >= options.max_connections) {
            if (waiting.empty()) {
                // Every connection is past its header (one received it since
                // start_accept() looked): hold this one until a connection ends.
                queued = std::move(connection);
                paused = true;
                return;
            }
            // Displace the connection that has waited longest for its header.
            Connection* oldest = waiting.front();
            waiting.pop_front();
            oldest->waiting = false;
            oldest->evicted = true;
            ++evicting;
            shutdown_handle(oldest->socket.handle());
        }
        ++live;
        connection->started = Clock::now();  // the header deadline counts from here
        connection->waiting = true;
        connection->slot = waiting.insert(waiting.end(), connection.get());
        if (!idle_workers.empty()) {
            Worker* worker = idle_workers.back();
            idle_workers.pop_back();
            worker->next = std::move(connection);
            worker->wake.notify_one();  // under the lock: the worker cannot end before
            return;
        }
    }
    try {
        std::thread([self = shared_from_this(), connection]() mutable {
            self->work(std::move(connection));
        }).detach();
    } catch (const std::system_error& e) {
        finished(*connection);
        report_failure(e.what());
    }
}

void HttpServer::Impl::resume() {
    std::shared_ptr<Connection> held;
    {
        std::lock_guard lock(mutex);
        held.swap(queued);
    }
    if (held) {
        admit(std::move(held));
        std::lock_guard lock(mutex);
        if (queued) return;  // still no room; finished() resumes again
    }
    start_accept();
}

void HttpServer::Impl::work(std::shared_ptr<Connection> connection) {
    Worker me;
    while (connection) {
        try {
            run_connection(*connection);  // closes the socket, except after a failure
        } catch (const std::exception& e) {
            report_failure(e.what());
        } catch (...) {
            report_failure("unknown exception");
        }
        std::unique_lock lock(mutex);
        finished_locked(*connection);  // out of `waiting`: the socket may be closed
        connection.reset();
        if (stopping || idle_workers.size() >= max_idle_workers) return;
        idle_workers.push_back(&me);
        me.wake.wait_for(lock, worker_idle_time, [&] { return me.next || me.quit; });
        if (!me.next) {
            auto at = std::find(idle_workers.begin(), idle_workers.end(), &me);
            if (at != idle_workers.end()) idle_workers.erase(at);
            return;
        }
        connection = std::move(me.next);
    }
}

void HttpServer::Impl::dismiss_idle_workers() {
    std::lock_guard lock(mutex);
    for (Worker* worker : idle_workers) {
        worker->quit = true;
        worker->wake.notify_one();
    }
    idle_workers.clear();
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
    finished_locked(connection);
}

void HttpServer::Impl::finished_locked(Connection& connection) {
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
    // The handshake and the whole header must arrive before the header deadline.
    const auto header_deadline = connection.started + options.header_timeout;
    std::string received;
    std::unique_ptr<Transport> transport;
    if (tls) {
        transport = std::make_unique<TlsTransport>(connection.socket, io, *tls, std::move(connection.initial));
    } else {
        transport = std::make_unique<PlainTransport>(connection.socket, io);
        received = std::move(connection.initial);
    }
    error_code ec;
    transport->handshake(header_deadline, ec);
    std::size_t head_end = find_head_end(received);
    std::array<char, 4096> chunk;
    while (!ec && head_end == std::string_view::npos && received.size() <= options.max_header_bytes) {
        std::size_t n = transport->read_some(chunk.data(), chunk.size(), header_deadline, ec);
        if (ec) break;
        received.append(chunk.data(), n);
        head_end = find_head_end(received);
    }
    // From here on the accept loop no longer touches the socket, so it may be closed.
    bool evicted = leave_waiting(connection);
    if (ec || evicted) {  // no header in time, client gone, or displaced
        connection.socket.close();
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
        ConnectionExchange exchange(options, *transport, Request{}, {}, true);
        exchange.send(standard_error(*status));
        return;
    }

    ConnectionExchange exchange(options, *transport, std::move(std::get<Request>(parsed)), std::move(pending));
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
        s.acceptor.native_non_blocking(true);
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
    impl_->dismiss_idle_workers();
}

void HttpServer::close() {
    stop();
    std::lock_guard serving(impl_->serve_mutex);  // serve() returns promptly after stop()
    error_code ignored;
    impl_->acceptor.close(ignored);
}

}  // namespace quiltarium::net
