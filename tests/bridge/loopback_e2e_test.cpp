// The loopback API's refusals, over raw sockets against the real service process:
// malformed request lines, absent and repeated guard headers, Content-Length
// edge values, bodies that stop early, hostile JSON, and a crowd of idle clients.
#include <gtest/gtest.h>

#include "tests/support/files.hpp"
#include "tests/support/http.hpp"
#include "tests/support/installation.hpp"
#include "tests/support/socket.hpp"

namespace {

using namespace quiltarium::test_support;

// One service process serves the whole suite. The static raw pointers are created in
// SetUpTestSuite and deleted in reverse order, so the service stops before its installation and
// temporary folder go away. TearDown checks /health after every test, so an input that kills or
// wedges the service fails the test that sent it.
class LoopbackApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The file limit is raised first because IdleCrowdDoesNotKeepHealthWaiting holds 1000
        // sockets open in this process.
        raise_open_file_limit();
        tmp_ = new TempDir();
        install_ = new Installation(tmp_->path() / "install");
        service_ = new Service(*install_, tmp_->path() / "data");
        ASSERT_TRUE(service_->ready());
    }
    static void TearDownTestSuite() {
        delete service_;
        delete install_;
        delete tmp_;
    }
    void TearDown() override {
        // Whatever a test sent, the service goes on serving.
        EXPECT_EQ(get(port(), "/health").status, 200);
    }

    static std::uint16_t port() { return service_->port(); }
    static std::string host() { return host_of(port()); }
    static std::string origin() { return "http://" + host(); }

    static TempDir* tmp_;
    static Installation* install_;
    static Service* service_;
};

TempDir* LoopbackApi::tmp_ = nullptr;
Installation* LoopbackApi::install_ = nullptr;
Service* LoopbackApi::service_ = nullptr;

// Builds the error body the service sends for a message; the text is inserted unescaped, so it
// suits only messages without quotes or backslashes.
std::string error(std::string_view text) { return R"({"error": ")" + std::string(text) + "\"}"; }

// Host must appear exactly once, equal to host(): "localhost", a missing port, a missing Host or a
// repeated one all give 403. Paths match exactly, so a trailing slash or a query string gives 404.
// Every answer is HTTP/1.0 with no Content-Length, carries the three fixed headers, and is read to
// the end of the connection.
TEST_F(LoopbackApi, GetRoutesAndHostCheck) {
    struct Case {
        std::string request;
        int status;
        std::string body;
    } cases[] = {
        {"GET /health HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 200, R"({"version": "supabase-073"})"},
        {"GET /health HTTP/1.0\r\nHost: " + host() + "\r\n\r\n", 200, R"({"version": "supabase-073"})"},
        {"GET /health HTTP/1.1\r\n\r\n", 403, error("Invalid host")},
        {"GET /health HTTP/1.1\r\nHost: localhost:" + std::to_string(port()) + "\r\n\r\n", 403, error("Invalid host")},
        {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403, error("Invalid host")},
        {"GET /health HTTP/1.1\r\nHost: " + host() + "\r\nHost: " + host() + "\r\n\r\n", 403, error("Invalid host")},
        {"GET /health HTTP/1.1\r\nHost: evil.example\r\nHost: " + host() + "\r\n\r\n", 403, error("Invalid host")},
        {"GET /health/ HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 404, error("Not found")},
        {"GET /state?x=1 HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 404, error("Not found")},
        {"GET /nothing HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 404, error("Not found")},
        {"GET /batch/state HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 400, error("Sign in to continue")},
        {"GET /batch/config HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 400, error("Sign in to continue")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const HttpAnswer answer = send_request(port(), c.request);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(answer.status_line.substr(0, 9), "HTTP/1.0 ");
        EXPECT_FALSE(answer.header("Content-Length"));
        EXPECT_EQ(answer.header("Cache-Control"), "no-store");
        EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(answer.header("Content-Type"), "application/json");
    }
}

TEST_F(LoopbackApi, RequestsTheServerCannotParse) {
    struct Case {
        std::string request;
        int status;
    } cases[] = {
        {"HEAD /health HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 501},
        {"OPTIONS / HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + origin() + "\r\n\r\n", 501},
        {"GARBAGE\r\n\r\n", 400},
        {"GET\r\n\r\n", 400},
        {"GET /health HTTP/9.9\r\nHost: " + host() + "\r\n\r\n", 505},
        {"GET /health HTTP/1.1\r\nHost " + host() + "\r\n\r\n", 400},
        {std::string("GET /he") + '\0' + "alth HTTP/1.1\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(send_request(port(), c.request).status, c.status);
    }
}

// A POST needs one Host equal to host(), one Origin equal to origin() with no trailing slash, and
// one Content-Type of exactly application/json, so even a charset parameter is refused. Any
// missing, different or repeated guard gives the same 403.
TEST_F(LoopbackApi, PostGuards) {
    const std::string body = "{}";
    const std::string length = "Content-Length: 2\r\n";
    auto request = [&](const std::string& headers) {
        return "POST /free/status HTTP/1.1\r\n" + headers + length + "\r\n" + body;
    };
    const std::string good_host = "Host: " + host() + "\r\n";
    const std::string good_origin = "Origin: " + origin() + "\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    const std::string cases[] = {
        good_host + json,                                                       // no Origin
        good_origin + json,                                                     // no Host
        good_host + good_origin,                                                // no Content-Type
        good_host + "Origin: http://localhost:" + std::to_string(port()) + "\r\n" + json,
        good_host + "Origin: " + origin() + "/\r\n" + json,
        "Host: localhost:" + std::to_string(port()) + "\r\n" + good_origin + json,
        good_host + good_origin + "Content-Type: application/json; charset=utf-8\r\n",
        good_host + good_origin + "Content-Type: text/plain\r\n",
        good_host + good_origin + good_origin + json,                           // repeated Origin
        good_host + good_origin + "Origin: http://evil.example\r\n" + json,
        good_host + good_origin + json + json,                                  // repeated Content-Type
        good_host + good_host + good_origin + json,                             // repeated Host
    };
    for (const std::string& headers : cases) {
        SCOPED_TRACE(headers);
        const HttpAnswer answer = send_request(port(), request(headers));
        EXPECT_EQ(answer.status, 403);
        EXPECT_EQ(answer.body, error("Invalid origin"));
    }
    // The same request with all three guards right reaches the route.
    EXPECT_EQ(send_request(port(), request(good_host + good_origin + json)).body, error("Sign in to continue"));
}

// Refused as too large: no header, 0, negative, 12,000,000, a value past any integer width, and
// two Content-Length headers even when they agree. Non-digit text is refused as not a whole
// number.
TEST_F(LoopbackApi, ContentLength) {
    auto head = [&](const std::string& length_headers) {
        return "POST /nothing HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + origin() +
               "\r\nContent-Type: application/json\r\n" + length_headers + "\r\n";
    };
    struct Case {
        std::string headers;
        std::string body;  // the error text
    } cases[] = {
        {"", "Request too large"},
        {"Content-Length: 0\r\n", "Request too large"},
        {"Content-Length: -5\r\n", "Request too large"},
        {"Content-Length: 12000000\r\n", "Request too large"},
        {"Content-Length: 99999999999999999999999\r\n", "Request too large"},
        {"Content-Length: 2\r\nContent-Length: 2\r\n", "Request too large"},
        {"Content-Length: 2\r\nContent-Length: 3\r\n", "Request too large"},
        {"Content-Length: abc\r\n", "Content-Length is not a whole number"},
        {"Content-Length: 2x\r\n", "Content-Length is not a whole number"},
        {"Content-Length: 1.5\r\n", "Content-Length is not a whole number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        const HttpAnswer answer = send_request(port(), head(c.headers) + "{}", true);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, error(c.body));
    }

    // One byte below the bound passes the check: the body is read and parsed.
    const std::size_t below = 11'999'999;
    // `{"pad": "` is 9 bytes and `"}` is 2, so 11,999,987 x's make 11,999,998 bytes. resize adds
    // one space, trailing whitespace that still parses, to reach exactly 11,999,999.
    std::string big = "{\"pad\": \"" + std::string(below - 12, 'x') + "\"}";
    big.resize(below, ' ');
    const HttpAnswer answer = send_request(port(), head("Content-Length: " + std::to_string(below) + "\r\n") + big);
    // Reaching the not-connected answer of /nothing shows the body passed the length check and was
    // parsed.
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, error("This hosted feature is not connected yet"));
}

// /nothing answers any valid JSON with the not-connected message. Truncated JSON, plain text, two
// documents and 100,000 nested arrays get a parser error instead. Other routes check required
// members before sign-in: /assess without `items` fails on 'items', and with `items` it reaches
// the sign-in check.
TEST_F(LoopbackApi, Bodies) {
    struct Case {
        std::string path;
        std::string body;
        std::string answer;  // empty: any JSON parser message
    } cases[] = {
        {"/nothing", "{}", error("This hosted feature is not connected yet")},
        {"/nothing", "[1, 2]", error("This hosted feature is not connected yet")},
        {"/nothing", "{\"a\": ", ""},
        {"/nothing", "not json", ""},
        {"/nothing", "{} {}", ""},
        {"/nothing", std::string(100'000, '[') + std::string(100'000, ']'), ""},
        {"/assess", "{}", error("'items'")},
        {"/step", "{\"job\": 1, \"image\": 2}", error("'position'")},
        {"/assess", "{\"items\": []}", error("Sign in to continue")},
        {"/collection/start", "{}", error("Sign in to continue")},
        {"/batch/cancel", "{}", error("Sign in to continue")},
        {"/free/status", "{}", error("Sign in to continue")},
        {"/batch/support-submit", "{\"text\": \"x\"}", error("Sign in to continue")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body.substr(0, 40));
        const HttpAnswer answer = post(port(), c.path, c.body);
        EXPECT_EQ(answer.status, 400);
        if (c.answer.empty()) {
            EXPECT_EQ(answer.body.rfind(R"({"error": ")", 0), 0u) << answer.body;
            EXPECT_NE(answer.body, error("This hosted feature is not connected yet"));
        } else {
            EXPECT_EQ(answer.body, c.answer);
        }
    }
}

// The head promises 100 body bytes but only 5 arrive before the client stops. The connection opens
// and the service sends no bytes back.
TEST_F(LoopbackApi, BodyThatStopsEarlyGetsNoAnswer) {
    const std::string request = "POST /free/status HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + origin() +
                                "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":";
    const HttpAnswer answer = send_request(port(), request, true);
    EXPECT_TRUE(answer.connected);
    EXPECT_EQ(answer.raw, "");
}

// Half the 1000 connections send nothing and half send a header line that never ends. A fresh
// /health request is still answered while all of them stay open.
TEST_F(LoopbackApi, IdleCrowdDoesNotKeepHealthWaiting) {
    std::vector<Socket> idle;
    for (int i = 0; i < 1000; ++i) {
        Socket s = Socket::try_connect(port());
        ASSERT_TRUE(s.valid()) << i;
        if (i % 2 == 1) {
            // Only odd-numbered sockets send the partial header; even ones stay silent.
            s.send_all("GET /health HTTP/1.1\r\nHo");  // a header that never ends
        }
        idle.push_back(std::move(s));
    }
    const HttpAnswer answer = get(port(), "/health");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"version": "supabase-073"})");
}

}  // namespace
