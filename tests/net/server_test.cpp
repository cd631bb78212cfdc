// The HTTP server over real loopback sockets: what the handler sees, the bytes of
// the answer, the standard refusals, deadlines, the connection cap, stopping, and
// serving one connection at a time.
#include "net/net.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/report.hpp"
#include "tests/support/socket.hpp"

namespace quiltarium::net {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using test_support::Socket;

// Sends `request` on a new connection and returns everything the server writes.
std::string round_trip(std::uint16_t port, std::string_view request) {
    Socket socket = Socket::connect(port);
    socket.send(request);
    return socket.read_all();
}

// The status line of an answer, without CRLF.
std::string status_line(std::string_view answer) { return std::string(answer.substr(0, answer.find("\r\n"))); }

constexpr auto guard_time = std::chrono::seconds(20);

// A server serving on its own thread for the length of a test.
class RunningServer {
public:
    RunningServer(ServerOptions options, Handler handler)
        : server_(std::move(options), std::move(handler)), done_(std::async(std::launch::async, [this] {
              server_.serve();
          })) {}
    ~RunningServer() {
        server_.stop();
        done_.wait();
        server_.close();
    }
    std::uint16_t port() const { return server_.port(); }
    HttpServer& server() { return server_; }

private:
    HttpServer server_;
    std::future<void> done_;
};

// Records what handlers saw; shared with the handler threads, which may outlive a test.
struct Seen {
    std::mutex mutex;
    std::vector<Request> requests;
    std::vector<std::string> bodies;
    std::atomic<int> calls{0};
};

Response text_answer(int status, std::string body) {
    Response r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain"}};
    r.body = std::move(body);
    return r;
}

TEST(HttpServer, HandlerSeesRequestLineHeadersAndBufferedBody) {
    auto seen = std::make_shared<Seen>();
    RunningServer running({}, [seen](Exchange& exchange) {
        std::string first = exchange.read_body(3);
        std::string second = exchange.read_body(4);
        {
            std::lock_guard lock(seen->mutex);
            seen->requests.push_back(exchange.request());
            seen->bodies = {first, second};
        }
        exchange.send(text_answer(200, "done"));
    });
    // Header and body in one write: the body bytes arrive buffered with the header.
    std::string answer = round_trip(running.port(),
                                    "POST /step?a=1 HTTP/1.1\r\n"
                                    "Host: 127.0.0.1\r\n"
                                    "X-Dup: one\r\n"
                                    "X-Dup: two\r\n"
                                    "Content-Length: 7\r\n"
                                    "\r\n"
                                    "abcdefgEXTRA");
    EXPECT_EQ(status_line(answer), "HTTP/1.0 200 OK");
    std::lock_guard lock(seen->mutex);
    ASSERT_EQ(seen->requests.size(), 1u);
    const Request& r = seen->requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/step?a=1");
    ASSERT_EQ(r.headers.size(), 4u);
    EXPECT_EQ(r.headers[0].name, "Host");
    EXPECT_EQ(r.headers[0].value, "127.0.0.1");
    EXPECT_EQ(r.header_count("x-dup"), 2u);
    EXPECT_EQ(r.headers[2].value, "two");
    EXPECT_THAT(seen->bodies, ::testing::ElementsAre("abc", "defg"));
}

TEST(HttpServer, ReadsLargeBodiesArrivingInPieces) {
    const std::size_t size = 3 * 1024 * 1024 + 17;
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
    auto received = std::make_shared<std::promise<std::string>>();
    RunningServer running({}, [received](Exchange& exchange) {
        std::size_t length = std::stoul(std::string(*exchange.request().header("Content-Length")));
        received->set_value(exchange.read_body(length));
        exchange.send(text_answer(200, "ok"));
    });
    Socket socket = Socket::connect(running.port());
    socket.send("POST /upload HTTP/1.0\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
    for (std::size_t at = 0; at < size; at += 65536) socket.send(std::string_view(body).substr(at, 65536));
    EXPECT_EQ(status_line(socket.read_all()), "HTTP/1.0 200 OK");
    auto future = received->get_future();
    ASSERT_EQ(future.wait_for(guard_time), std::future_status::ready);
    EXPECT_TRUE(future.get() == body);
}

TEST(HttpServer, AnswerIsHttp10WithServerDateThenHeadersInOrderAndNoLength) {
    RunningServer running({}, [](Exchange& exchange) {
        Response r;
        r.status = 201;
        r.headers = {{"Content-Type", "application/json"},
                     {"Cache-Control", "no-store"},
                     {"X-Content-Type-Options", "nosniff"}};
        r.body = "{\"version\": \"x\"}";
        exchange.send(r);
    });
    std::string answer = round_trip(running.port(), "GET /health HTTP/1.1\r\nHost: h\r\n\r\n");
    std::regex expected(
        "HTTP/1\\.0 201 Created\r\n"
        "Server: Quiltarium\r\n"
        "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n"
        "Content-Type: application/json\r\n"
        "Cache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "\r\n"
        "\\{\"version\": \"x\"\\}");
    EXPECT_TRUE(std::regex_match(answer, expected)) << answer;
}

TEST(HttpServer, AnswerWithoutReadingTheBodyReachesTheClient) {
    // Guards answer before any body byte is read; the answer must survive the
    // client still sending its upload.
    RunningServer running({}, [](Exchange& exchange) { exchange.send(text_answer(403, "refused")); });
    Socket socket = Socket::connect(running.port());
    socket.send("POST /step HTTP/1.1\r\nContent-Length: 4000000\r\n\r\n");
    socket.send(std::string(4'000'000, 'x'));
    std::string answer = socket.read_all();
    EXPECT_EQ(status_line(answer), "HTTP/1.0 403 Forbidden");
    EXPECT_THAT(answer, testing::EndsWith("refused"));
}

TEST(HttpServer, BodyThatStopsEarlyRaisesBodyError) {
    struct {
        const char* name;
        bool close_sending;  // the client ends its side instead of going quiet
    } cases[] = {{"quiet client, body deadline", false}, {"client ends sending", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = std::make_shared<std::promise<std::string>>();
        ServerOptions options;
        options.body_timeout = std::chrono::milliseconds(200);
        RunningServer running(options, [outcome](Exchange& exchange) {
            try {
                exchange.read_body(10);
                outcome->set_value("no error");
            } catch (const BodyError&) {
                outcome->set_value("BodyError");
                throw;
            }
        });
        Socket socket = Socket::connect(running.port());
        socket.send("POST /step HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
        if (c.close_sending) socket.shutdown_send();
        auto future = outcome->get_future();
        ASSERT_EQ(future.wait_for(guard_time), std::future_status::ready);
        EXPECT_EQ(future.get(), "BodyError");
        EXPECT_EQ(socket.read_all(), "");  // closed without an answer
    }
}

TEST(HttpServer, RefusesMalformedRequestsWithStandardAnswers) {
    auto seen = std::make_shared<Seen>();
    ServerOptions options;
    options.max_header_bytes = 1024;
    RunningServer running(options, [seen](Exchange& exchange) {
        ++seen->calls;
        exchange.send(text_answer(200, "handled"));
    });
    struct {
        std::string request;
        const char* status_line;
    } cases[] = {
        {"GARBAGE\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET /\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET  / HTTP/1.1\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET / HTTP/1.1\r\nX: " + std::string(1100, 'a') + "\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET / HTTP/3.0\r\n\r\n", "HTTP/1.0 505 HTTP Version Not Supported"},
        {"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
        {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
        {"PUT / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.0 501 Not Implemented"},
        {"get / HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Not Implemented"},  // methods are case-sensitive
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 40));
        std::string answer = round_trip(running.port(), c.request);
        EXPECT_EQ(status_line(answer), c.status_line);
        EXPECT_THAT(answer, HasSubstr("\r\nContent-Type: text/plain; charset=utf-8\r\n"));
        std::string reason = std::string(c.status_line).substr(13);
        EXPECT_THAT(answer, testing::EndsWith("\r\n\r\n" + reason));
        EXPECT_THAT(answer, Not(HasSubstr("Content-Length")));
    }
    EXPECT_EQ(seen->calls, 0);
    // The server goes on serving.
    EXPECT_EQ(status_line(round_trip(running.port(), "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
}

TEST(HttpServer, PassesConfiguredMethodsToTheHandler) {
    ServerOptions options;
    options.methods = {"GET", "POST", "OPTIONS"};
    RunningServer running(options, [](Exchange& exchange) {
        Response r;
        r.status = 204;
        r.headers = {{"X-Method", exchange.request().method}};
        exchange.send(r);
    });
    std::string answer = round_trip(running.port(), "OPTIONS /rotate HTTP/1.1\r\nOrigin: o\r\n\r\n");
    EXPECT_EQ(status_line(answer), "HTTP/1.0 204 No Content");
    EXPECT_THAT(answer, HasSubstr("\r\nX-Method: OPTIONS\r\n"));
    EXPECT_EQ(status_line(round_trip(running.port(), "HEAD / HTTP/1.1\r\n\r\n")),
              "HTTP/1.0 501 Not Implemented");
}

TEST(HttpServer, FailingHandlerClosesTheConnectionAndServingGoesOn) {
    struct {
        const char* target;
        const char* reported;  // expected on standard error, or "" for nothing
    } cases[] = {
        {"/throw", "handler failed on purpose"},
        {"/split", "answer header is not a valid field"},  // a value that would split the answer
        {"/silent", ""},                                    // returns without answering
    };
    RunningServer running({}, [](Exchange& exchange) {
        const std::string& target = exchange.request().target;
        if (target == "/throw") throw std::runtime_error("handler failed on purpose");
        if (target == "/split") {
            Response r;
            r.headers = {{"Location", "/a\r\nSet-Cookie: stolen=1"}};
            exchange.send(r);
        }
        if (target == "/ok") exchange.send(text_answer(200, "fine"));
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        ::testing::internal::CaptureStderr();
        std::string answer = round_trip(running.port(), std::string("GET ") + c.target +
                                                            " HTTP/1.1\r\nAuthorization: Bearer secret-token\r\n\r\n");
        ASSERT_TRUE(quiltarium::flush_reports(std::chrono::seconds(10)));
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer, "");
        if (*c.reported) {
            EXPECT_THAT(err, HasSubstr(c.reported));
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        EXPECT_THAT(err, Not(HasSubstr("secret-token")));
        EXPECT_EQ(status_line(round_trip(running.port(), "GET /ok HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
    }
}

// A server that answers every request "yours" and counts the requests it handled.
struct YoursServer {
    explicit YoursServer(ServerOptions options)
        : running(std::move(options), [seen = seen](Exchange& exchange) {
              ++seen->calls;
              exchange.send(text_answer(200, "yours"));
          }) {}
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();  // before `running`, which holds it
    RunningServer running;
};

// Connections of this user are served with the peer check on, however the request
// arrives: at once, after a pause (the check runs before anything has arrived), or
// followed by the end of the client's sending side; one that ends without a byte is
// closed and never reaches the handler.
TEST(HttpServer, SameUserOnlyServesThisUsersRequestsHowEverTheyArrive) {
    ServerOptions options;
    options.same_user_only = true;
    YoursServer yours(options);
    RunningServer& running = yours.running;
    const std::shared_ptr<Seen>& seen = yours.seen;
    const std::string request = "GET /health HTTP/1.1\r\nHost: h\r\n\r\n";
    enum class Way { at_once, after_a_pause, then_end_sending };
    for (Way way : {Way::at_once, Way::after_a_pause, Way::then_end_sending}) {
        SCOPED_TRACE(static_cast<int>(way));
        Socket socket = Socket::connect(running.port());
        if (way == Way::after_a_pause) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        socket.send(request);
        if (way == Way::then_end_sending) socket.shutdown_send();
        const std::string answer = socket.read_all();
        EXPECT_EQ(status_line(answer), "HTTP/1.0 200 OK");
        EXPECT_THAT(answer, testing::EndsWith("yours"));
    }
    EXPECT_EQ(seen->calls.load(), 3);

    // Ended without a byte: closed without an answer, and serving goes on.
    for (int i = 0; i < 3; ++i) {
        Socket silent = Socket::connect(running.port());
        silent.shutdown_send();
        EXPECT_EQ(silent.read_all(), "");
    }
    EXPECT_EQ(status_line(round_trip(running.port(), request)), "HTTP/1.0 200 OK");
    EXPECT_EQ(seen->calls.load(), 4);
}

// With the listener taking connections once their request has begun, a client that
// stays silent past the deferral, or ends without a byte, is handled as before.
TEST(HttpServer, AcceptOnFirstBytesServesLateSpeakersAndClosesSilentOnes) {
    ServerOptions options;
    options.same_user_only = true;
    options.accept_on_first_bytes = true;
    YoursServer yours(options);
    RunningServer& running = yours.running;
    const std::shared_ptr<Seen>& seen = yours.seen;
    const std::string request = "GET /health HTTP/1.1\r\nHost: h\r\n\r\n";
    EXPECT_THAT(round_trip(running.port(), request), testing::EndsWith("yours"));

    // The server's open connections: the kernel's TCP table lists a connection on
    // the server's port with a socket inode only once accept() has taken it.
    auto accepted = [port = running.port()] {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // the column names
        int count = 0;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.find(':');
            if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port &&
                state == "01" && inode != "0")
                ++count;
        }
        return count;
    };
    Socket late = Socket::connect(running.port());
    Socket silent = Socket::connect(running.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(accepted(), 0) << "a connection without a byte was accepted at once";
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));  // past the deferral
    late.send(request);
    EXPECT_THAT(late.read_all(), testing::EndsWith("yours"));
    silent.shutdown_send();
    EXPECT_EQ(silent.read_all(), "");
    EXPECT_EQ(seen->calls.load(), 2);
}

TEST(HttpServer, ThousandIdleConnectionsDoNotKeepOutARequest) {
    ServerOptions options;
    options.max_connections = 32;
    options.header_timeout = std::chrono::minutes(5);  // idle clients are displaced, not timed out
    RunningServer running(options, [](Exchange& exchange) { exchange.send(text_answer(200, "healthy")); });
    std::vector<Socket> idle;
    idle.reserve(1000);
    for (int i = 0; i < 1000; ++i) idle.push_back(Socket::connect(running.port()));
    std::string answer = round_trip(running.port(), "GET /health HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(status_line(answer), "HTTP/1.0 200 OK");
    EXPECT_THAT(answer, testing::EndsWith("healthy"));
    // The oldest idle client was displaced: closed without an answer.
    EXPECT_EQ(idle.front().read_all(), "");
}

TEST(HttpServer, IdleClientIsCutAtTheHeaderDeadline) {
    ServerOptions options;
    options.header_timeout = std::chrono::milliseconds(200);
    RunningServer running(options, [](Exchange& exchange) { exchange.send(text_answer(200, "x")); });
    Socket socket = Socket::connect(running.port());
    socket.send("GET / HTTP/1.1\r\nHost: partial");  // never finishes its header
    EXPECT_EQ(socket.read_all(), "");
}

TEST(HttpServer, AtTheCapBusyConnectionsMakeNewOnesWait) {
    ServerOptions options;
    options.max_connections = 1;
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto entered = std::make_shared<std::promise<void>>();
    auto order = std::make_shared<Seen>();
    RunningServer running(options, [=](Exchange& exchange) {
        const std::string& target = exchange.request().target;
        if (target == "/first") {
            entered->set_value();
            released.wait();
        }
        {
            std::lock_guard lock(order->mutex);
            order->bodies.push_back(target);
        }
        exchange.send(text_answer(200, target));
    });
    Socket first = Socket::connect(running.port());
    first.send("GET /first HTTP/1.0\r\n\r\n");
    entered->get_future().wait();
    // The second connection is past the cap and nobody is idle: it waits, unanswered.
    auto second = std::async(std::launch::async, [&] {
        return round_trip(running.port(), "GET /second HTTP/1.0\r\n\r\n");
    });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    release->set_value();
    EXPECT_THAT(first.read_all(), testing::EndsWith("/first"));
    ASSERT_EQ(second.wait_for(guard_time), std::future_status::ready);
    EXPECT_THAT(second.get(), testing::EndsWith("/second"));
    std::lock_guard lock(order->mutex);
    EXPECT_THAT(order->bodies, ::testing::ElementsAre("/first", "/second"));
}

TEST(HttpServer, StopFromAnotherThreadEndsServe) {
    HttpServer server({}, [](Exchange& exchange) { exchange.send(text_answer(200, "x")); });
    auto serving = std::async(std::launch::async, [&] { server.serve(); });
    EXPECT_EQ(status_line(round_trip(server.port(), "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
    std::thread([&] { server.stop(); }).join();
    EXPECT_EQ(serving.wait_for(guard_time), std::future_status::ready);
    server.close();
}

TEST(HttpServer, StopBeforeServeMakesServeReturn) {
    HttpServer server({}, [](Exchange&) {});
    server.stop();
    auto serving = std::async(std::launch::async, [&] { server.serve(); });
    EXPECT_EQ(serving.wait_for(guard_time), std::future_status::ready);
}

TEST(HttpServer, CloseReleasesThePortWithoutWaitingForRequests) {
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto entered = std::make_shared<std::promise<void>>();
    std::uint16_t port = 0;
    Socket pending;
    {
        HttpServer server({}, [=](Exchange& exchange) {
            entered->set_value();
            released.wait();
            exchange.send(text_answer(200, "late"));
        });
        port = server.port();
        auto serving = std::async(std::launch::async, [&] { server.serve(); });
        pending = Socket::connect(port);
        pending.send("GET / HTTP/1.0\r\n\r\n");
        entered->get_future().wait();
        server.stop();
        serving.wait();
        server.close();
        EXPECT_THROW(Socket::connect(port), std::runtime_error);  // refused: nobody listens
    }  // the server is gone while its request thread still runs
    ServerOptions again;
    again.port = port;
    HttpServer rebound(again, [](Exchange&) {});
    EXPECT_EQ(rebound.port(), port);
    // The request thread finishes its answer after the server was destroyed.
    release->set_value();
    EXPECT_THAT(pending.read_all(), testing::EndsWith("late"));
}

TEST(HttpServer, BindFailureIsASystemError) {
    HttpServer first({}, [](Exchange&) {});
    ServerOptions same;
    same.port = first.port();
    EXPECT_THROW(HttpServer(same, [](Exchange&) {}), std::system_error);
}

// One connection at a time: each turn serves at most one connection, on the
// caller's thread, and no thread of the server's own runs.
TEST(HttpServer, OneAtATimeServesTurnByTurnOnTheCallersThread) {
    ServerOptions options;
    options.one_at_a_time = true;
    options.methods = {"GET"};
    std::thread::id served_on;
    HttpServer server(options, [&](Exchange& exchange) {
        served_on = std::this_thread::get_id();
        exchange.send(text_answer(200, exchange.request().target));
    });
    EXPECT_THROW(server.serve(), std::logic_error);
    HttpServer threaded({}, [](Exchange&) {});
    EXPECT_THROW(threaded.serve_one(std::chrono::milliseconds(1)), std::logic_error);

    EXPECT_FALSE(server.serve_one(std::chrono::milliseconds(1)));  // nobody came
    Socket first = Socket::connect(server.port());
    first.send("GET /first HTTP/1.0\r\n\r\n");
    Socket second = Socket::connect(server.port());
    second.send("POST /second HTTP/1.0\r\nContent-Length: 1\r\n\r\nx");
    EXPECT_TRUE(server.serve_one(guard_time));
    EXPECT_THAT(first.read_all(), testing::EndsWith("\r\n\r\n/first"));
    EXPECT_EQ(served_on, std::this_thread::get_id());
    EXPECT_TRUE(server.serve_one(guard_time));
    EXPECT_EQ(status_line(second.read_all()), "HTTP/1.0 501 Not Implemented");

    server.close();
    EXPECT_FALSE(server.serve_one(std::chrono::milliseconds(1)));
    EXPECT_THROW(Socket::connect(server.port()), std::runtime_error);
}

// With no descriptor left, a connection cannot be taken off the queue: the turn
// waits out its time in pauses instead of retrying at once, and the connection is
// served in a later turn once descriptors are back.
TEST(HttpServer, TurnWaitsOutAFullDescriptorTable) {
    ServerOptions options;
    options.one_at_a_time = true;
    HttpServer server(options, [](Exchange& exchange) { exchange.send(text_answer(200, "served")); });
    Socket client = Socket::connect(server.port());
    client.send("GET / HTTP/1.0\r\n\r\n");

    test_support::NoFreeDescriptors none;
    ASSERT_TRUE(none.active());
    timespec cpu_before{}, cpu_after{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_before);
    const bool taken = server.serve_one(std::chrono::milliseconds(500));
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_after);
    none.restore();

    EXPECT_FALSE(taken);
    const double cpu = static_cast<double>(cpu_after.tv_sec - cpu_before.tv_sec) +
                       static_cast<double>(cpu_after.tv_nsec - cpu_before.tv_nsec) / 1e9;
    // A bound for a busy loop (which would use the whole turn), not a measurement.
    EXPECT_LT(cpu, 0.1) << "seconds of CPU in a turn of 0.5 s";
    EXPECT_TRUE(server.serve_one(guard_time));
    EXPECT_THAT(client.read_all(), testing::EndsWith("served"));
}

}  // namespace
}  // namespace quiltarium::net
