// The HTTP server core: each connection on a thread of its own, HTTP/1.0 answers
// without Content-Length, and deadlines on every wait so that slow or idle clients
// cannot hold threads.
//
// Accepting: the connection threads accept for themselves. A thread that has one of
// the two turns to accept blocks in accept() on the listening socket, gives the turn
// up as soon as it has a connection, serves that connection from its first byte to
// its close, and comes back for a turn. Under load the next connection is already
// queued, so no connection costs a thread start or a hand-over of the connection
// between threads; and while the other turn is taken, giving one up wakes nobody:
// the thread that comes back takes it. Only a waiting thread is woken, or a new one
// started, when nobody would be accepting. At most two threads wait in accept()
// because a blocked accept() holds a descriptor in reserve: idle threads must not
// take the descriptors that a full table gets back. Threads left idle for a while
// end, down to one accepting thread. serve() starts the first thread and waits for
// stop(), which wakes the threads blocked in accept() and those waiting for a turn.
//
// Connection threads make blocking calls on non-blocking sockets: each read or
// write waits with poll() up to its deadline. TLS runs through asio::ssl::stream's
// synchronous operations over the same deadline-aware socket.
//
// The cap on live connections: a connection that has not yet sent its whole header
// may be displaced. At the cap, a newly accepted connection closes the oldest
// connection still waiting for its header; when none is waiting, no thread accepts
// (new connections wait in the backlog) until a connection ends. So a thousand idle
// clients cost at most `max_connections` descriptors and threads, each for at most
// `header_timeout`, and never keep a real request out.
//
// One connection at a time (ServerOptions::one_at_a_time): no thread of our own;
// each serve_one() call waits on the non-blocking listener up to its own time,
// takes one connection and serves it on the caller's thread like a connection
// thread would. Whoever calls it tests its own conditions between turns.
//
// Accepting fails at once, again and again, while the process has no descriptor
// left (or the system no memory): the connection stays queued. Both ways of
// accepting then pause, growing from a few milliseconds to a tenth of a second,
// and a thread-per-connection server also retries when one of its connections ends.
//
// Shared state lives in Impl, held by shared_ptr in every connection thread, so a
// thread still running when the HttpServer is destroyed (or when the process exits)
// touches no destroyed object of ours.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#if QUILTARIUM_SERVER_TLS  // set by the build where OpenSSL is available (not Windows)
#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>
#endif

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/files.hpp"
#include "common/report.hpp"
#include "net/http_text.hpp"
#include "net/net.hpp"
#include "net/peer.hpp"
#include "net/platform.hpp"

namespace quiltarium::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using os::Handle;
using os::invalid_handle;

// After the answer, request bytes the handler did not read are drained for at most
// this long before the socket is closed: closing with unread data sends a reset,
// which can destroy the answer in the client's receive buffer (a refused upload, say).
constexpr auto linger_time = std::chrono::seconds(2);


// A thread idle in accept() this long ends, unless it is the only one accepting;
// and no more than this many threads stay idle.
constexpr std::chrono::seconds worker_idle_time{10};
constexpr std::size_t max_idle_threads = 64;
// Threads that may wait in accept() at once (each holds a descriptor in reserve).
constexpr std::size_t accept_turns = 2;

// Answers up to this size go out in one write; larger bodies follow the head in a
// write of their own, with Nagle's delay switched off.
constexpr std::size_t single_write_limit = 64 * 1024;

void report_failure(std::string_view what) {
    // The text never holds header values or bodies.
    report("HTTP server: request failed: " + std::string(what.substr(0, 300)));
}

std::system_error to_std(const boost::system::system_error& e, const char* what) {
    return std::system_error(std::error_code(e.code()), what);
}

// The pauses between attempts that fail for lack of descriptors or memory (to
// accept a connection, or to find out who is at its other end): short at first, so
// that service resumes soon after descriptors come back, then growing, so that a
// full descriptor table costs no CPU.
class Backoff {
public:
    std::chrono::milliseconds next() {
        const std::chrono::milliseconds pause = pause_;
        pause_ = std::min(pause_ * 2, longest);
        return pause;
    }
    void reset() { pause_ = first; }

private:
    static constexpr std::chrono::milliseconds first{5};
    static constexpr std::chrono::milliseconds longest{100};
    std::chrono::milliseconds pause_ = first;
};

// A connected, non-blocking TCP socket, closed with its owner.
class Socket {
public:
    explicit Socket(Handle handle) : handle_(handle) {}
    ~Socket() { close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    Handle handle() const { return handle_; }
    std::size_t receive(char* data, std::size_t size, error_code& ec) {
        return os::receive(handle_, data, size, ec);
    }
    std::size_t send(const char* data, std::size_t size, error_code& ec) {
        return os::send(handle_, data, size, ec);
    }
    std::size_t available() const { return os::available(handle_); }
    void set_no_delay() { os::set_no_delay(handle_); }
    void shutdown_send() { os::shutdown_send(handle_); }

    void close() {
        if (handle_ != invalid_handle) os::close(handle_);
        handle_ = invalid_handle;
    }

private:
    Handle handle_;
};

// A socket whose blocking reads and writes end at a deadline with timed_out. It meets
// Asio's SyncReadStream and SyncWriteStream requirements, so it also serves as the
// next layer of asio::ssl::stream.
class DeadlineSocket {
public:
    using executor_type = asio::io_context::executor_type;
    using lowest_layer_type = DeadlineSocket;

    DeadlineSocket(Socket& socket, executor_type executor) : socket_(&socket), executor_(executor) {}

    // asio::ssl::stream builds its (unused) asynchronous machinery on this executor.
    executor_type get_executor() { return executor_; }
    lowest_layer_type& lowest_layer() { return *this; }
    const lowest_layer_type& lowest_layer() const { return *this; }

    void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }

    std::size_t read(char* data, std::size_t size, error_code& ec) {
        for (;;) {
            std::size_t n = socket_->receive(data, size, ec);
            if (!ec || !os::would_block(ec)) return n;
            if (!os::wait_ready(socket_->handle(), os::Direction::read, deadline_)) {
                ec = asio::error::timed_out;
                return 0;
            }
        }
    }

    std::size_t write(const char* data, std::size_t size, error_code& ec) {
        for (;;) {
            std::size_t n = socket_->send(data, size, ec);
            if (!ec || !os::would_block(ec)) return n;
            if (!os::wait_ready(socket_->handle(), os::Direction::write, deadline_)) {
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
    // Whether closing the socket alone ends the answer properly (its FIN), so that
    // end_sending is needed only before draining.
    virtual bool close_ends_answer() const = 0;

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
    bool close_ends_answer() const override { return true; }

private:
    DeadlineSocket stream_;
};

#if QUILTARIUM_SERVER_TLS
class TlsTransport final : public Transport {
public:
    TlsTransport(Socket& socket, asio::io_context& io, asio::ssl::context& context)
        : Transport(socket, io), stream_(DeadlineSocket(socket, io.get_executor()), context) {}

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
    bool close_ends_answer() const override { return false; }

private:
    asio::ssl::stream<DeadlineSocket> stream_;
};
#endif

}  // namespace

// One accepted connection. `waiting`, `evicted` and `slot` are guarded by
// Impl::mutex; the socket is used by the connection's own thread only, except that
// another thread may shut it down (never close it) while it is `waiting`.
struct Connection {
    Connection(Handle handle, const os::SocketAddress& peer) : socket(handle), peer_address(peer) {}

    Socket socket;
    os::SocketAddress peer_address;  // as accept() gave it
    Clock::time_point started;
    bool waiting = false;  // still reading its header: may be displaced
    bool evicted = false;  // displaced by a newer connection
    std::list<Connection*>::iterator slot;
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(ServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

    const ServerOptions options;
    const Handler handler;
#if QUILTARIUM_SERVER_TLS
    std::optional<asio::ssl::context> tls;
#endif

    // The io_context is never run: it carries the listening socket and lends its
    // executor to the TLS streams.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    Handle listener = invalid_handle;
    std::uint16_t port = 0;
    // The local address of every connection, when the listener is bound to one
    // address (size 0 for a wildcard address).
    os::SocketAddress local_address;

    std::mutex serve_mutex;  // held while serve() runs, so close() can wait for it

    std::mutex mutex;  // guards the fields below and the shared fields of Connection
    std::condition_variable room;     // a connection ended, or stopping
    std::condition_variable turn;     // the turn to accept was passed on, or stopping
    std::condition_variable stopped;  // stopping, or accept() calls ended
    bool stopping = false;
    bool accept_woken = false;  // stop() made every accept() call return
    bool listening = true;    // the listener is open
    std::size_t live = 0;       // connections started, evicted ones included
    std::size_t evicting = 0;   // evicted connections not yet ended
    std::size_t accepting = 0;  // threads in accept()
    std::size_t turns_taken = 0;  // threads that have a turn to accept, up to accept_turns
    std::size_t following = 0;    // threads waiting for a turn
    std::size_t idle = 0;       // threads that have or wait for the turn, or wait for room
    std::list<Connection*> waiting;  // connections reading their header or waiting for body bytes, oldest first
    std::size_t body_bytes = 0;      // body bytes held by all connections
    Backoff turn_backoff;            // serve_one(): pauses after failed accepts

    bool has_room() const { return live - evicting < options.max_connections || !waiting.empty(); }
    void spawn();
    void work();
    std::shared_ptr<Connection> next_connection(Connection* finished);
    void start_locked(Connection& connection);     // with `mutex` held
    void serve_connection(Connection& connection);
    bool peer_may_send(Connection& connection, Clock::time_point deadline);
    bool leave_waiting(Connection& connection);
    void set_body_waiting(Connection& connection, bool wait);
    void finished_locked(Connection& connection);  // with `mutex` held
    void run_connection(Connection& connection);
};

namespace {

// The first allocation of a body that does not arrive with its header.
constexpr std::size_t first_body_chunk = 64 * 1024;

// What a connection reading its body tells the server: that it may be displaced
// while it waits for bytes, and how many body bytes it holds.
struct BodyHooks {
    std::function<void(bool)> set_waiting;
    // Takes `bytes` more from the budget of `limit`; false when that would exceed it.
    std::function<bool(std::size_t bytes, std::size_t limit)> take;
    std::function<void(std::size_t bytes)> give_back;
};

class BodyWait {
public:
    explicit BodyWait(BodyHooks* hooks) : hooks_(hooks) {
        if (hooks_) hooks_->set_waiting(true);
    }
    ~BodyWait() {
        if (hooks_) hooks_->set_waiting(false);
    }
    BodyWait(const BodyWait&) = delete;
    BodyWait& operator=(const BodyWait&) = delete;

private:
    BodyHooks* hooks_;
};

// The share of the body budget held while one body is read; given back once the
// body has been handed to the handler (which then owns the memory).
class Reservation {
public:
    explicit Reservation(BodyHooks* hooks) : hooks_(hooks) {}
    ~Reservation() {
        if (hooks_ && held_ > 0) hooks_->give_back(held_);
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

    void grow_to(std::size_t bytes, std::size_t limit) {
        if (!hooks_ || bytes <= held_) return;
        if (!hooks_->take(bytes - held_, limit))
            throw BodyError("too many request bodies are being received at once");
        held_ = bytes;
    }

private:
    BodyHooks* hooks_;
    std::size_t held_ = 0;
};

// The handler's view of one connection.
class ConnectionExchange final : public Exchange {
public:
    // `refusal`: the server refuses the request itself, whose body may not even
    // have a known length.
    ConnectionExchange(const ServerOptions& options, Transport& transport, Request request,
                       std::string pending, bool refusal = false, BodyHooks* hooks = nullptr)
        : options_(options),
          transport_(transport),
          request_(std::move(request)),
          pending_(std::move(pending)),
          refusal_(refusal),
          hooks_(hooks) {}

    const Request& request() const override { return request_; }

    std::string read_body(std::size_t length) override {
        if (closed_) throw BodyError("the connection is closed");
        // The body grows as its bytes arrive: an announced length costs nothing
        // until the client sends, and every byte held counts against the budget
        // shared by all connections.
        std::string body;
        std::size_t got = std::min(length, pending_.size());
        body.assign(pending_, 0, got);
        pending_.erase(0, got);
        consumed_ += got;
        if (got == length) return body;
        BodyWait waiting(hooks_);
        Reservation held(hooks_);
        const auto deadline = Clock::now() + options_.body_timeout;
        while (got < length) {
            if (body.size() == body.capacity()) {
                // Doubling while the client has sent little; once it has sent a
                // megabyte, room for the rest at once, so a large body is not held
                // twice while its buffer moves.
                const std::size_t grown =
                    body.capacity() >= (std::size_t{1} << 20)
                        ? length
                        : std::min(length, std::max<std::size_t>(first_body_chunk, body.capacity() * 2));
                held.grow_to(grown, options_.body_budget);
                body.reserve(grown);
            }
            const std::size_t room = body.capacity() - body.size();
            const std::size_t before = body.size();
            body.resize(body.capacity());  // within capacity: no allocation
            error_code ec;
            const auto read_deadline = std::min(deadline, Clock::now() + options_.body_idle_timeout);
            std::size_t n = transport_.read_some(body.data() + before, std::min(room, length - got),
                                                 read_deadline, ec);
            body.resize(before + n);
            if (ec == asio::error::timed_out)
                throw BodyError("the request body did not arrive in time");
            if (ec) throw BodyError("the request body ended early");
            got += n;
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
            if (linger || !transport_.close_ends_answer()) transport_.end_sending(linger_until);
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
            const std::optional<std::int64_t> announced = parse_content_length(*length);
            if (!announced || *announced < 0 || static_cast<std::uint64_t>(*announced) > consumed_)
                return true;
        }
        return transport_.socket().available() > 0;
    }

    const ServerOptions& options_;
    Transport& transport_;
    Request request_;
    std::string pending_;  // body bytes that arrived with the header
    bool refusal_;
    BodyHooks* hooks_;
    std::uint64_t consumed_ = 0;  // body bytes read by the handler
    bool closed_ = false;
};

}  // namespace

void HttpServer::Impl::spawn() {
    try {
        std::thread([self = shared_from_this()] { self->work(); }).detach();
    } catch (const std::system_error& e) {
        // The threads that run go back to accepting when their connection ends.
        report_failure(e.what());
    }
}

void HttpServer::Impl::work() {
    // Each connection is counted finished when the thread takes the lock for its next.
    std::shared_ptr<Connection> served;
    for (;;) {
        std::shared_ptr<Connection> connection = next_connection(served.get());
        served.reset();
        if (!connection) return;
        serve_connection(*connection);
        served = std::move(connection);
    }
}

// Serves the connection; the caller then counts it finished (finished_locked).
void HttpServer::Impl::serve_connection(Connection& connection) {
    try {
        run_connection(connection);  // closes the socket, except after a failure
    } catch (const std::exception& e) {
        report_failure(e.what());
    } catch (...) {
        report_failure("unknown exception");
    }
}

// Counts an accepted connection live, waiting for its header from now on.
void HttpServer::Impl::start_locked(Connection& connection) {
    ++live;
    connection.started = Clock::now();  // the header deadline counts from here
    connection.waiting = true;
    connection.slot = waiting.insert(waiting.end(), &connection);
}

// Counts the thread's last connection (if any) finished, then accepts its next one and
// counts it live; nullptr tells the thread to end (stopping, or idle while others
// accept).
std::shared_ptr<Connection> HttpServer::Impl::next_connection(Connection* finished) {
    std::unique_lock lock(mutex);
    if (finished) {
        finished_locked(*finished);  // out of `waiting`: the socket may be closed
        finished->socket.close();    // already closed, unless serving it failed
    }
    if (idle >= max_idle_threads) return nullptr;
    ++idle;
    bool my_turn = false;
    auto pass_turn = [&] {
        if (!my_turn) return;
        my_turn = false;
        --turns_taken;
        turn.notify_one();
    };
    struct IdleCount {
        std::size_t& idle;
        bool counted = true;
        void end() {  // with the lock held
            if (counted) --idle;
            counted = false;
        }
        ~IdleCount() { end(); }  // runs with the lock held: `lock` is declared before
    } idle_count{idle};
    Backoff backoff;
    for (;;) {
        if (stopping) {
            pass_turn();
            return nullptr;
        }
        if (!has_room()) {
            pass_turn();
            room.wait(lock);  // at the cap: new connections wait in the backlog
            continue;
        }
        if (!my_turn) {
            if (turns_taken >= accept_turns) {
                ++following;
                const bool turn_free = turn.wait_for(lock, worker_idle_time, [&] {
                    return stopping || turns_taken < accept_turns;
                });
                --following;
                if (!turn_free) return nullptr;  // idle for long while others accept
                continue;
            }
            ++turns_taken;
            my_turn = true;
        }
        ++accepting;
        lock.unlock();
        error_code ec;
        os::SocketAddress peer;
        Handle handle = os::accept_connection(listener, ec, &peer);
        // Made before the lock is taken again, which other threads wait for.
        std::shared_ptr<Connection> connection =
            handle != invalid_handle ? std::make_shared<Connection>(handle, peer) : nullptr;
        lock.lock();
        if (--accepting == 0 && stopping) stopped.notify_all();  // close() waits for this
        if (handle == invalid_handle) {
            // Out of descriptors or memory: the connection stays queued, and accept()
            // would fail again at once. Wait until a connection ends or the pause
            // passes, whichever comes first. (Other failures: that connection is gone,
            // aborted by its client; would_block: idle for a while.)
            if (!stopping && os::out_of_resources(ec)) {
                room.wait_for(lock, backoff.next());
            } else if (os::would_block(ec) && turns_taken > 1) {
                pass_turn();
                return nullptr;  // idle for long while another accepts
            }
            continue;
        }
        backoff.reset();
        // Another thread accepts while this one serves: the one with the other turn, or
        // else a waiting one, woken once the lock is released so that it does not wake
        // only to wait for the lock.
        my_turn = false;
        --turns_taken;
        bool follower_woken = false;
        if (stopping || !has_room()) {
            turn.notify_one();
            follower_woken = true;
        }
        // Accepted while other threads took the last room: hold it until a connection ends.
        room.wait(lock, [&] { return stopping || has_room(); });
        if (stopping) return nullptr;
        if (live - evicting >= options.max_connections) {
            // Displace the connection that has waited longest for its header.
            Connection* oldest = waiting.front();
            waiting.pop_front();
            oldest->waiting = false;
            oldest->evicted = true;
            ++evicting;
            os::shutdown_both(oldest->socket.handle());
        }
        start_locked(*connection);
        // Someone must accept while this thread serves.
        const bool nobody_accepts = turns_taken == 0 && has_room();
        const bool wake_follower = nobody_accepts && following > 0 && !follower_woken;
        const bool start_another = nobody_accepts && following == 0;
        idle_count.end();
        lock.unlock();
        if (wake_follower) turn.notify_one();
        if (start_another) spawn();
        return connection;
    }
}

bool HttpServer::Impl::leave_waiting(Connection& connection) {
    std::lock_guard lock(mutex);
    if (connection.waiting) {
        waiting.erase(connection.slot);
        connection.waiting = false;
    }
    return connection.evicted;
}

// A connection waiting for body bytes may be displaced like one waiting for its
// header: at the cap a new connection shuts it down, and its read fails.
void HttpServer::Impl::set_body_waiting(Connection& connection, bool wait) {
    std::lock_guard lock(mutex);
    if (wait && !connection.waiting && !connection.evicted) {
        connection.waiting = true;
        connection.slot = waiting.insert(waiting.end(), &connection);
    } else if (!wait && connection.waiting) {
        waiting.erase(connection.slot);
        connection.waiting = false;
    }
}

void HttpServer::Impl::finished_locked(Connection& connection) {
    if (connection.waiting) {
        waiting.erase(connection.slot);
        connection.waiting = false;
    }
    --live;
    if (connection.evicted) --evicting;
    room.notify_all();
}

// Whether the peer may be served: it belongs to this user. When that cannot be told
// for lack of descriptors or memory, the question is asked again after a pause, so
// that a connection accepted with the last descriptor is served once descriptors
// come back, not dropped; until `deadline` at most.
bool HttpServer::Impl::peer_may_send(Connection& connection, Clock::time_point deadline) {
    Backoff backoff;
    for (;;) {
        switch (peer_owner(static_cast<std::uintptr_t>(connection.socket.handle()), &local_address,
                           &connection.peer_address)) {
        case PeerOwner::this_user: return true;
        case PeerOwner::someone_else: return false;
        case PeerOwner::unknown_yet: break;
        }
        const auto pause = backoff.next();
        if (Clock::now() + pause >= deadline) return false;
        std::unique_lock lock(mutex);
        if (room.wait_for(lock, pause, [&] { return stopping || connection.evicted; })) return false;
    }
}

void HttpServer::Impl::run_connection(Connection& connection) {
    // The handshake and the whole header must arrive before the header deadline.
    const auto header_deadline = connection.started + options.header_timeout;
    bool plain = true;
#if QUILTARIUM_SERVER_TLS
    plain = !tls;
#endif
    std::string received;
    std::array<char, 4096> chunk;
    if (options.same_user_only) {
        // Plain HTTP: what has already arrived is read before the look-up (nothing is
        // made of it before the peer passes). A peer that has already gone without
        // sending a byte is not looked up: nothing is to be served, and its
        // connection is closed all the same.
        bool ended = false;
        if (plain) {
            error_code first;
            received.append(chunk.data(), os::receive(connection.socket.handle(), chunk.data(), chunk.size(), first));
            ended = first && !os::would_block(first);
        } else {
            ended = os::ended_without_data(connection.socket.handle());
        }
        if (ended || !peer_may_send(connection, header_deadline)) {
            leave_waiting(connection);  // no other thread touches the socket now
            connection.socket.close();
            return;
        }
    }
    std::unique_ptr<Transport> transport;
#if QUILTARIUM_SERVER_TLS
    if (!plain)
        transport = std::make_unique<TlsTransport>(connection.socket, io, *tls);
    else
#endif
        transport = std::make_unique<PlainTransport>(connection.socket, io);
    error_code ec;
    transport->handshake(header_deadline, ec);
    std::size_t head_end = find_head_end(received);
    while (!ec && head_end == std::string_view::npos && received.size() <= options.max_header_bytes) {
        std::size_t n = transport->read_some(chunk.data(), chunk.size(), header_deadline, ec);
        if (ec) break;
        received.append(chunk.data(), n);
        head_end = find_head_end(received);
    }
    // Out of `waiting`: no other thread touches the socket now, so it may be closed.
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

    BodyHooks hooks{
        [this, &connection](bool wait) { set_body_waiting(connection, wait); },
        [this](std::size_t bytes, std::size_t limit) {
            std::lock_guard lock(mutex);
            if (body_bytes + bytes > limit) return false;
            body_bytes += bytes;
            return true;
        },
        [this](std::size_t bytes) {
            std::lock_guard lock(mutex);
            body_bytes -= bytes;
        },
    };
    ConnectionExchange exchange(options, *transport, std::move(std::get<Request>(parsed)),
                                std::move(pending), false, &hooks);
    try {
        handler(exchange);
    } catch (const std::exception& e) {
        report_failure(e.what());
    } catch (...) {
        report_failure("unknown exception");
    }
    if (!exchange.closed()) exchange.abort();
}

// The io_context of the state needs descriptors of its own: failing to make it is
// reported like failing to bind, as a std::system_error.
HttpServer::HttpServer(ServerOptions options, Handler handler)
    : impl_([&] {
          try {
              return std::make_shared<Impl>(std::move(options), std::move(handler));
          } catch (const boost::system::system_error& e) {
              throw to_std(e, "cannot set up the server");
          }
      }()) {
    Impl& s = *impl_;
    if (s.options.max_connections == 0) throw std::invalid_argument("max_connections must be at least 1");
    if (s.options.tls) {
#if !QUILTARIUM_SERVER_TLS
        // Only test servers speak TLS; builds without OpenSSL serve plain HTTP.
        throw std::invalid_argument("this build serves no TLS");
#else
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
#endif
    }
    try {
        tcp::endpoint endpoint(asio::ip::make_address(s.options.address), s.options.port);
        s.acceptor.open(endpoint.protocol());
        // Children the service starts (a browser, say) must not inherit the listener.
        set_close_on_exec(static_cast<std::uintptr_t>(s.acceptor.native_handle()));
        os::configure_listener(s.acceptor.native_handle(), s.options.reuse_address,
                               s.options.exclusive_address);
        if (s.options.accept_on_first_bytes) os::accept_on_first_bytes(s.acceptor.native_handle());
        s.acceptor.bind(endpoint);
        s.acceptor.listen(asio::socket_base::max_listen_connections);
        s.port = s.acceptor.local_endpoint().port();
        s.listener = s.acceptor.native_handle();
        if (!endpoint.address().is_unspecified()) os::local_address(s.listener, s.local_address);
        // One connection at a time: each turn waits for the listener to be ready and
        // then takes what is there without blocking. Otherwise threads block in
        // accept() and the idle ones end after a while.
        if (s.options.one_at_a_time)
            os::set_non_blocking(s.listener);
        else
            os::set_accept_timeout(s.listener, worker_idle_time);
    } catch (const boost::system::system_error& e) {
        throw to_std(e, "cannot listen on the server address");
    }
}

HttpServer::~HttpServer() { close(); }

std::uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::serve() {
    Impl& s = *impl_;
    if (s.options.one_at_a_time) throw std::logic_error("this server serves one connection at a time");
    std::lock_guard serving(s.serve_mutex);
    {
        std::lock_guard lock(s.mutex);
        if (s.stopping) return;
    }
    s.spawn();  // the first accepting thread; each one starts the next as needed
    std::unique_lock lock(s.mutex);
    s.stopped.wait(lock, [&] { return s.stopping; });
}

bool HttpServer::serve_one(std::chrono::milliseconds wait) {
    Impl& s = *impl_;
    if (!s.options.one_at_a_time) throw std::logic_error("this server runs a thread per connection");
    const auto deadline = Clock::now() + wait;
    std::unique_lock lock(s.mutex);
    if (s.stopping) return false;
    ++s.accepting;
    Handle handle = invalid_handle;
    os::SocketAddress peer;
    while (!s.stopping) {
        lock.unlock();
        error_code ec;
        const bool ready = os::wait_ready(s.listener, os::Direction::read, deadline);
        if (ready) handle = os::accept_connection(s.listener, ec, &peer);
        lock.lock();
        if (!ready || handle != invalid_handle || s.stopping) break;
        if (os::would_block(ec)) continue;  // gone again before it was taken
        // Out of descriptors or memory, say: the connection stays queued and the
        // listener ready, so wait before the next attempt instead of spinning.
        const auto pause = std::min<Clock::duration>(s.turn_backoff.next(), deadline - Clock::now());
        if (pause <= Clock::duration::zero()) break;
        s.room.wait_for(lock, pause, [&] { return s.stopping; });
    }
    if (--s.accepting == 0 && s.stopping) s.stopped.notify_all();  // close() waits for this
    if (handle == invalid_handle) return false;
    auto connection = std::make_shared<Connection>(handle, peer);
    if (s.stopping) return false;  // closed unread with `connection`
    s.turn_backoff.reset();
    s.start_locked(*connection);
    lock.unlock();
    s.serve_connection(*connection);
    lock.lock();
    s.finished_locked(*connection);  // out of `waiting`: the socket may be closed
    lock.unlock();
    return true;
}

void HttpServer::stop() {
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    if (s.stopping) return;
    s.stopping = true;
    // Wakes every thread blocked in accept(); no connection is accepted after this.
    // Where the system cannot, close() wakes them by closing the socket.
    if (s.listening) s.accept_woken = os::wake_accepting(s.listener);
    s.room.notify_all();
    s.turn.notify_all();
    s.stopped.notify_all();
}

void HttpServer::close() {
    Impl& s = *impl_;
    stop();
    std::lock_guard serving(s.serve_mutex);  // serve() returns promptly after stop()
    std::unique_lock lock(s.mutex);
    if (!s.listening) return;
    // No thread may still be inside accept() on the descriptor when it is closed and
    // its number reused. A turn of serve_one() ends within its wait.
    if (s.accept_woken || s.options.one_at_a_time) s.stopped.wait(lock, [&] { return s.accepting == 0; });
    s.listening = false;
    error_code ignored;
    s.acceptor.close(ignored);
}

}  // namespace quiltarium::net
