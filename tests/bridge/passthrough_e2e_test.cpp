// Pass-through routes end to end: the real service process forwards to the
// account-service stand-in over HTTPS and answers what it answers, its refusals,
// its broken answers and its silence; a 401 forgets the device credential in
// memory only.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <vector>
#include <thread>

#include "common/json.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http.hpp"
#include "tests/support/installation.hpp"
#include "tests/support/socket.hpp"
#include "tests/support/standin_process.hpp"

namespace {

using namespace quiltarium::test_support;
using quiltarium::parse_json;
namespace json = boost::json;

// The account-service path prefix for forwarded routes: a page route such as "/batch/state" is
// expected at FUNCTION + "batch/state", which is why the tests drop the route's leading slash with
// substr(1).
const std::string FUNCTION = "/functions/v1/quiltarium/";

// Members are built in declaration order, so tmp_ and standin_ already exist when install_'s
// initializer reads tmp_.path() and standin_.url(). The installation is configured with the
// scripted service's publishable key and URL, so every forward the service makes lands on
// standin_.
class PassThrough : public ::testing::Test {
protected:
    // Seeds the one account the tests sign in with, then starts the service, so each test begins
    // with a running, signed-out service.
    PassThrough()
        : install_(tmp_.path() / "install", fixture_page(),
                   release_config(StandinProcess::DEFAULT_PUBLISHABLE_KEY, standin_.url())) {
        standin_.seed_account("ada@example.com", "correct horse", "confirmed", 40);
        start();
    }

    // Resets first so any earlier Service is destroyed before the next one is built on the same
    // install and data directory. ASSERT_TRUE in a helper returns only from the helper, although
    // it still records a fatal failure for the test.
    void start() {
        service_.reset();
        service_ = std::make_unique<Service>(install_, tmp_.path() / "data");
        ASSERT_TRUE(service_->ready());
    }
    // Signs in through the service's own route with the seeded email and password. After this the
    // service holds a device credential, and the 401 test expects its session file under
    // data/account.
    void sign_in() {
        const HttpAnswer answer = post(port(), "/auth/signin", R"({"email": "ada@example.com", "password": "correct horse"})");
        ASSERT_EQ(answer.status, 200) << answer.body;
    }
    std::uint16_t port() const { return service_->port(); }

    TempDir tmp_;
    StandinProcess standin_;
    Installation install_;
    std::unique_ptr<Service> service_;
};

// Before any sign-in, a GET route and a POST route both refuse locally. The cleared request log
// then proves that nothing reached the account service.
TEST_F(PassThrough, SignedOutSendsNothing) {
    standin_.clear_requests();
    EXPECT_EQ(get(port(), "/batch/state").body, R"({"error": "Sign in to continue"})");
    EXPECT_EQ(post(port(), "/free/status", "{}").body, R"({"error": "Sign in to continue"})");
    EXPECT_TRUE(standin_.requests().empty());
}

TEST_F(PassThrough, ForwardsTheBodyAndAnswersUnchanged) {
    sign_in();
    struct Case {
        std::string method;
        std::string route;
        std::string body;
        json::value forwarded;
    } cases[] = {
        {"GET", "/batch/state", "", json::object{}},
        {"GET", "/batch/config", "", json::object{}},
        {"POST", "/free/status", R"({"ids": ["a", "\u00e9"]})", json::value{{"ids", json::array{"a", "\xc3\xa9"}}}},
        {"POST", "/batch/prepare", "[]", json::object{}},
        {"POST", "/batch/welcome-seen", R"({"seen": true})", json::value{{"seen", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        standin_.clear_requests();
        // The stand-in answers something of its own, so that what comes back is
        // known to be its answer, passed on unchanged.
        const json::value hosted = {{"answered", c.route}, {"n", 1}};
        // Scripts the forwarded path for this route, for example "/batch/prepare" becomes FUNCTION
        // + "batch/prepare", with a body the page could not have produced itself.
        standin_.script({.path = FUNCTION + c.route.substr(1), .status = 200, .body = hosted});
        // The page-side method follows the case. The forwarded request is checked below to be a
        // POST in every case.
        const HttpAnswer answer = c.method == "GET" ? get(port(), c.route) : post(port(), c.route, c.body);
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(parse_json(answer.body), hosted);

        // Exactly one forwarded request is expected per page call. rfind(prefix, 0) == 0 is a
        // starts-with test, so the Bearer token only has to begin with the device token prefix.
        const auto sent = standin_.requests_to(FUNCTION + c.route.substr(1));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(parse_json(sent[0].body), c.forwarded);
        EXPECT_EQ(sent[0].method, "POST");
        EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
        EXPECT_EQ(sent[0].header("apikey"), std::string(StandinProcess::DEFAULT_PUBLISHABLE_KEY));
        EXPECT_EQ(sent[0].header("Authorization").value_or("").rfind("Bearer " + standin_.device_token_prefix(), 0), 0u);
    }
    // An answer that is not an object comes through unchanged as well.
    standin_.script({.path = FUNCTION + "free/manual", .status = 200, .raw_body = "[1, \"two\", null]"});
    // Compared as raw text, so the array's exact spacing and its null must survive the trip.
    EXPECT_EQ(post(port(), "/free/manual", "{}").body, R"([1, "two", null])");
}

// Each non-success outcome from the account service reaches the page as a 400 with an "error"
// string. A refusal keeps the service's own message, and an HTML page or a redirect becomes a
// generic unavailability message; the redirect is not followed. A dropped connection gets the
// reconnect message, and a 200 that is not JSON gets whatever message the parser gives.
TEST_F(PassThrough, HostedRefusalsAndBrokenAnswers) {
    sign_in();
    struct Case {
        std::string name;
        StandinScript script;
        std::optional<std::string> answer;  // nullopt: some JSON parser message
    } cases[] = {
        {"refusal with a message", {.status = 402, .body = json::value{{"error", "Not enough credits"}}}, "Not enough credits"},
        {"HTML error page", {.status = 502, .raw_body = "<html>Bad gateway</html>"}, "Account service unavailable"},
        {"redirect", {.status = 302, .raw_body = "", .headers = {{"Location", "https://127.0.0.1:1/elsewhere"}}}, "Account service unavailable"},
        {"dropped connection", {.drop = true}, "Connection interrupted. Saved labels will be restored when you reconnect."},
        {"success that is not JSON", {.status = 200, .raw_body = "surprise"}, std::nullopt},
    };
    // All cases use the same route, so only the path is filled in here, before each script.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.script.path = FUNCTION + "batch/welcome-seen";
        standin_.script(c.script);
        const HttpAnswer answer = post(port(), "/batch/welcome-seen", "{}");
        EXPECT_EQ(answer.status, 400);
        const json::value parsed = parse_json(answer.body);
        if (c.answer) {
            EXPECT_EQ(parsed.at("error"), json::value(*c.answer));
        } else {
            EXPECT_TRUE(parsed.at("error").is_string());
        }
    }
    // Still signed in after all of these.
    EXPECT_EQ(post(port(), "/batch/welcome-seen", "{}").status, 200);
}

TEST_F(PassThrough, A401ForgetsTheCredentialUntilTheNextStart) {
    sign_in();
    const fs::path session = tmp_.path() / "data" / "account" / "session.bin";
    ASSERT_TRUE(fs::exists(session));
    const std::string stored = read_text(session);

    standin_.script({.path = FUNCTION + "batch/state", .status = 401, .body = json::value{{"error", "Not signed in"}}});
    // The 401's own message is passed on, and the credential is dropped. The next route refuses
    // locally, and the cleared request log shows nothing was sent.
    EXPECT_EQ(get(port(), "/batch/state").body, R"({"error": "Not signed in"})");
    standin_.clear_requests();
    EXPECT_EQ(post(port(), "/free/status", "{}").body, R"({"error": "Sign in to continue"})");
    EXPECT_TRUE(standin_.requests().empty());
    EXPECT_EQ(read_text(session), stored) << "the session file is not touched";

    // The next start loads the same credential again.
    start();
    // A fresh service over the same data directory signs in again from the session file, which the
    // 401 left byte for byte as it was.
    EXPECT_EQ(post(port(), "/free/status", "{}").status, 200);
}

TEST_F(PassThrough, HealthAnswersWhileASlowHostedAnswerHoldsTheLock) {
    sign_in();
    standin_.clear_requests();
    // The scripted answer is held back for 3000 ms, so the forwarded call keeps the bridge lock
    // for that long.
    standin_.script({.path = FUNCTION + "free/reserve", .delay_ms = 3000});
    auto slow = std::async(std::launch::async, [&] { return post(port(), "/free/reserve", "{}"); });
    // Once the stand-in has the request, the service holds the bridge lock.
    for (int i = 0; i < 6000 && standin_.requests_to(FUNCTION + "free/reserve").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(standin_.requests_to(FUNCTION + "free/reserve").empty());
    // /health must answer while the slow forward still holds the lock. The slow call is then
    // awaited and must itself still end with 200.
    const HttpAnswer health = get(port(), "/health");
    EXPECT_EQ(health.body, R"({"version": "supabase-073"})");
    EXPECT_EQ(slow.get().status, 200);
}

// The values cover a number past the double range, 2^64 (one past the uint64 maximum), more digits
// than a double keeps, negative zero, the uint64 maximum and an exact binary fraction. Parsing any
// of the first four into a double or a 64-bit integer would change its text.
TEST_F(PassThrough, NumbersGoBothWaysWithTheTextTheyCameWith) {
    sign_in();
    for (const char* number : {"1e309", "18446744073709551616", "0.1000000000000000000001", "-0",
                               "18446744073709551615", "0.25"}) {
        SCOPED_TRACE(number);
        standin_.clear_requests();
        const std::string body = std::string(R"({"items": [{"n": )") + number + "}]}";
        const HttpAnswer answer = post(port(), "/free/status", body);
        EXPECT_EQ(answer.status, 200) << answer.body;
        // The stand-in echoes the request it received: the page gets the number back as it sent it.
        EXPECT_NE(answer.body.find(std::string(R"("n": )") + number + "}"), std::string::npos) << answer.body;
        const auto sent = standin_.requests_to(FUNCTION + "free/status");
        ASSERT_EQ(sent.size(), 1u);
        // The same exact-text check is made on the body the account service received.
        EXPECT_NE(sent[0].body.find(std::string(R"("n": )") + number + "}"), std::string::npos) << sent[0].body;
    }
}

TEST_F(PassThrough, WaitersForTheLockAreBoundedSoHealthAlwaysAnswers) {
    sign_in();
    // An 8 s delay, twice the 4 s bound checked below, so the lock stays held for the whole health
    // check.
    standin_.script({.path = FUNCTION + "free/reserve", .delay_ms = 8000});
    auto slow = std::async(std::launch::async, [&] { return post(port(), "/free/reserve", "{}"); });
    for (int i = 0; i < 6000 && standin_.requests_to(FUNCTION + "free/reserve").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(standin_.requests_to(FUNCTION + "free/reserve").empty());
    // More requests for the lock than the server has connection slots.
    const std::string request = "GET /state HTTP/1.1\r\nHost: " + host_of(port()) + "\r\nConnection: close\r\n\r\n";
    std::vector<Socket> waiting;
    // 530 raw connections are opened, and each sends its request without reading. The responses
    // are only collected after the health check.
    for (int i = 0; i < 530; ++i) {
        Socket socket = Socket::connect(port());
        socket.send(request);
        waiting.push_back(std::move(socket));
    }
    // Timing starts after all waiters are queued, so the bound covers only /health.
    const auto start = std::chrono::steady_clock::now();
    const HttpAnswer health = get(port(), "/health");
    EXPECT_EQ(health.body, R"({"version": "supabase-073"})");
    // A bound for a server whose slots are all held by waiters (the slow answer
    // takes 8 s), not a measurement.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    // Past the bound the answer is a clear refusal; the requests that waited are served.
    int busy = 0, served = 0;
    // Each waiter must get either the exact busy refusal or a 200. The sum check below rules out
    // any connection being dropped or answered in some other way.
    for (Socket& socket : waiting) {
        const HttpAnswer answer = parse_answer(socket.read_all());
        if (answer.body == R"({"error": "The service is busy with other requests. Please try again in a moment."})")
            ++busy;
        else if (answer.status == 200)
            ++served;
    }
    EXPECT_GT(busy, 0);
    EXPECT_GT(served, 0);
    // Every one of the 530 waiters is accounted for by one of the two outcomes.
    EXPECT_EQ(busy + served, 530);
    EXPECT_EQ(slow.get().status, 200);
}

}  // namespace
