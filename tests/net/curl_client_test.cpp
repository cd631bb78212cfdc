// The libcurl client against a local TLS server (our own HttpServer with the
// stand-in's certificate): verification, redirects, refusals and time-outs.
#include "net/net.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <future>
#include <mutex>

namespace quiltarium::net {
namespace {

using ::testing::HasSubstr;

// Certificates and keys come from the build/certs folder under the source directory, which the
// build must pass in as QUILTARIUM_SOURCE_DIR.
const std::string certs = std::string(QUILTARIUM_SOURCE_DIR) + "/build/certs/";

// Seen is shared by the server's handler thread and the test thread. The mutex guards both
// vectors, which are pushed together so that bodies[i] belongs to requests[i].
struct Seen {
    std::mutex mutex;
    std::vector<Request> requests;
    std::vector<std::string> bodies;
};

// An HTTPS server on 127.0.0.1 (or `address`) with routes for the client tests.
class TlsServer {
public:
    // Members are built in declaration order: seen_ and stall_ exist before the handler captures
    // them, and serving_ starts serve() only after server_ is complete.
    explicit TlsServer(const char* address = "127.0.0.1")
        : seen_(std::make_shared<Seen>()),
          stall_(std::make_shared<std::promise<void>>()),
          server_(options(address), handler(seen_, stall_->get_future().share())),
          serving_(std::async(std::launch::async, [this] { server_.serve(); })) {}

    ~TlsServer() {
        // The promise is set first so that a handler blocked on /stall can return before the
        // server is stopped and its thread awaited.
        stall_->set_value();  // lets a stalled handler end
        server_.stop();
        serving_.wait();
        server_.close();
    }

    std::string url(const std::string& path, const char* host = "127.0.0.1") const {
        return "https://" + std::string(host) + ":" + std::to_string(server_.port()) + path;
    }
    std::shared_ptr<Seen> seen() const { return seen_; }

private:
    static ServerOptions options(const char* address) {
        ServerOptions o;
        o.address = address;
        o.tls = TlsFiles{certs + "standin.crt", certs + "standin.key"};
        return o;
    }

    // The handler holds its own shared_ptr copies, so Seen and the stall future outlive whichever
    // side ends last.
    static Handler handler(std::shared_ptr<Seen> seen, std::shared_future<void> stall) {
        return [seen, stall](Exchange& exchange) {
            const Request& request = exchange.request();
            std::string body;
            // A body is read only when Content-Length is present, and a non-numeric value makes
            // stoul throw.
            if (auto length = request.header("Content-Length"))
                body = exchange.read_body(std::stoul(std::string(*length)));
            {
                // The request is recorded before any answer is sent, so a test that locks after
                // post returns always finds it.
                std::lock_guard lock(seen->mutex);
                seen->requests.push_back(request);
                seen->bodies.push_back(body);
            }
            Response r;
            if (request.target == "/echo") {
                r.headers = {{"Content-Type", "application/json"}, {"X-Reply", "yes"}};
                // The body is spliced in without escaping, so it is valid JSON only for plain text
                // such as "hello".
                r.body = "{\"got\": \"" + body + "\"}";
            } else if (request.target == "/redirect") {
                r.status = 302;
                r.headers = {{"Location", "/echo"}};
                r.body = "{\"error_code\": \"moved\"}";
            } else if (request.target == "/stall") {
                // The wait lasts until the destructor sets the promise; abort then drops the
                // connection without an answer.
                stall.wait();  // never answers while the client waits
                exchange.abort();
                return;
            } else {
                r = standard_error(404);
            }
            exchange.send(r);
        };
    }

    std::shared_ptr<Seen> seen_;
    std::shared_ptr<std::promise<void>> stall_;
    HttpServer server_;
    std::future<void> serving_;
};

// The 5-second wait bounds each call, and the apikey header lets tests check that custom headers
// reach the server.
ClientRequest post_to(std::string url, std::string body = "{\"a\": 1}") {
    ClientRequest request;
    request.url = std::move(url);
    request.headers = {{"Content-Type", "application/json"}, {"apikey", "sb_publishable_test"}};
    request.body = std::move(body);
    request.wait_timeout = std::chrono::seconds(5);
    return request;
}

// The name match is exact and case-sensitive, and the first header with that name wins.
std::optional<std::string> header_of(const ClientResponse& response, std::string_view name) {
    for (const Header& h : response.headers)
        if (h.name == name) return h.value;
    return std::nullopt;
}

TEST(CurlClient, PostsHeadersAndBodyToATrustedServer) {
    TlsServer server;
    auto client = make_curl_client(certs + "ca.crt");
    ClientResponse response = client->post(post_to(server.url("/echo"), "hello"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"got\": \"hello\"}");
    EXPECT_EQ(header_of(response, "X-Reply"), "yes");
    EXPECT_EQ(header_of(response, "Content-Type"), "application/json");
    // No route sets Server, so this header comes from HttpServer itself.
    EXPECT_EQ(header_of(response, "Server"), "Quiltarium");

    auto seen = server.seen();
    std::lock_guard lock(seen->mutex);
    ASSERT_EQ(seen->requests.size(), 1u);
    const Request& sent = seen->requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.header("apikey"), "sb_publishable_test");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    // A count of 0 shows the client did not ask for "Expect: 100-continue" before sending the
    // body.
    EXPECT_EQ(sent.header_count("Expect"), 0u);
    EXPECT_EQ(seen->bodies[0], "hello");
}

TEST(CurlClient, SendsLargeBodiesWhole) {
    TlsServer server;
    auto client = make_curl_client(certs + "ca.crt");
    std::string big(2'500'000, 'q');
    ClientResponse response = client->post(post_to(server.url("/echo"), big));
    EXPECT_EQ(response.status, 200);
    auto seen = server.seen();
    std::lock_guard lock(seen->mutex);
    ASSERT_EQ(seen->bodies.size(), 1u);
    // The comparison uses == inside EXPECT_TRUE so that a mismatch does not print two
    // 2.5-million-byte strings.
    EXPECT_TRUE(seen->bodies[0] == big);
}

TEST(CurlClient, RefusesServersItCannotVerify) {
    struct {
        const char* name;
        const char* bind;
        const char* host;
        std::string ca_file;
    } cases[] = {
        {"system roots do not hold the test CA", "127.0.0.1", "127.0.0.1", ""},
        {"a CA file that does not sign the server", "127.0.0.1", "127.0.0.1",
         "/etc/ssl/certs/ca-certificates.crt"},
        {"host name differs from the certificate", "127.0.0.2", "127.0.0.2", certs + "ca.crt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsServer server(c.bind);
        // An empty ca_file stands for the system roots, as the first case's name says.
        auto client = make_curl_client(c.ca_file);
        EXPECT_THROW(client->post(post_to(server.url("/echo", c.host))), TransportError);
        std::lock_guard lock(server.seen()->mutex);
        // Verification fails during the handshake, so the handler never ran and recorded nothing.
        EXPECT_TRUE(server.seen()->requests.empty());  // nothing was sent
    }
}

TEST(CurlClient, ReturnsRedirectsUnlessToldToFollow) {
    TlsServer server;
    auto client = make_curl_client(certs + "ca.crt");
    ClientResponse response = client->post(post_to(server.url("/redirect")));
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(header_of(response, "Location"), "/echo");
    EXPECT_EQ(response.body, "{\"error_code\": \"moved\"}");
    {
        std::lock_guard lock(server.seen()->mutex);
        // One recorded request shows that /redirect was answered but never followed to /echo.
        ASSERT_EQ(server.seen()->requests.size(), 1u);  // /echo was not asked
    }

    ClientRequest follow = post_to(server.url("/redirect"));
    follow.follow_redirects = true;
    response = client->post(follow);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(header_of(response, "X-Reply"), "yes");
    // Only the final answer's headers are kept, so the 302's Location is gone after following.
    EXPECT_EQ(header_of(response, "Location"), std::nullopt);  // headers of the last answer only
}

TEST(CurlClient, ConnectionRefusedIsATransportError) {
    std::uint16_t port;
    {
        // Port 0 with default options lets the OS pick a port. Closing the server leaves nothing
        // listening there, so the connection is refused.
        HttpServer closed({}, [](Exchange&) {});
        port = closed.port();
        closed.close();
    }
    auto client = make_curl_client(certs + "ca.crt");
    try {
        client->post(post_to("https://127.0.0.1:" + std::to_string(port) + "/echo"));
        ADD_FAILURE() << "no TransportError";
    } catch (const TransportError& e) {
        EXPECT_THAT(e.what(), HasSubstr("connection refused"));
    }
}

TEST(CurlClient, StalledServersTimeOut) {
    // A listener that never accepts: the TCP connection opens, the TLS handshake never
    // gets an answer.
    boost::asio::io_context io;
    // The acceptor listens but never accepts or reads, so the TCP connection opens while the TLS
    // handshake gets no answer.
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    TlsServer server;
    struct {
        const char* name;
        std::string url;
    } cases[] = {
        {"handshake never answered", "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/"},
        {"answer never comes", server.url("/stall")},
    };
    auto client = make_curl_client(certs + "ca.crt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientRequest request = post_to(c.url);
        // One second keeps the two cases short; both must fail with a message containing "timed
        // out".
        request.wait_timeout = std::chrono::seconds(1);
        try {
            client->post(request);
            ADD_FAILURE() << "no TransportError";
        } catch (const TransportError& e) {
            EXPECT_THAT(e.what(), HasSubstr("timed out"));
        }
    }
}

TEST(CurlClient, TestBuildsTrustTheStandInCa) {
    // This suite is built with the test settings only.
    std::string ca = build_ca_file();
    // build_ca_file must name a CA file that exists; an empty path would mean the suite trusts
    // only the system roots.
    ASSERT_FALSE(ca.empty());
    EXPECT_TRUE(std::filesystem::exists(ca)) << ca;
}

}  // namespace
}  // namespace quiltarium::net
