// Pass-through routes end to end: the real service process forwards to the
// account-service stand-in over HTTPS and answers what it answers, its refusals,
// its broken answers and its silence; a 401 forgets the device credential in
// memory only.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <thread>

#include "common/common.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http.hpp"
#include "tests/support/installation.hpp"
#include "tests/support/standin_process.hpp"

namespace {

using namespace quiltarium::test_support;
using quiltarium::parse_json;
namespace json = boost::json;

const std::string FUNCTION = "/functions/v1/quiltarium/";

class PassThrough : public ::testing::Test {
protected:
    PassThrough()
        : standin_(StandinOptions{.port = StandinProcess::configured_port()}),
          install_(tmp_.path() / "install", fixture_page(), release_config(StandinProcess::DEFAULT_PUBLISHABLE_KEY)) {
        standin_.seed_account("ada@example.com", "correct horse", "confirmed", 40);
        start();
    }

    void start() {
        service_.reset();
        service_ = std::make_unique<Service>(install_, tmp_.path() / "data");
        ASSERT_TRUE(service_->ready());
    }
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
        standin_.script({.path = FUNCTION + c.route.substr(1), .status = 200, .body = hosted});
        const HttpAnswer answer = c.method == "GET" ? get(port(), c.route) : post(port(), c.route, c.body);
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(parse_json(answer.body), hosted);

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
    EXPECT_EQ(post(port(), "/free/manual", "{}").body, R"([1, "two", null])");
}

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
    EXPECT_EQ(get(port(), "/batch/state").body, R"({"error": "Not signed in"})");
    standin_.clear_requests();
    EXPECT_EQ(post(port(), "/free/status", "{}").body, R"({"error": "Sign in to continue"})");
    EXPECT_TRUE(standin_.requests().empty());
    EXPECT_EQ(read_text(session), stored) << "the session file is not touched";

    // The next start loads the same credential again.
    start();
    EXPECT_EQ(post(port(), "/free/status", "{}").status, 200);
}

TEST_F(PassThrough, HealthAnswersWhileASlowHostedAnswerHoldsTheLock) {
    sign_in();
    standin_.clear_requests();
    standin_.script({.path = FUNCTION + "free/reserve", .delay_ms = 3000});
    auto slow = std::async(std::launch::async, [&] { return post(port(), "/free/reserve", "{}"); });
    // Once the stand-in has the request, the service holds the bridge lock.
    for (int i = 0; i < 6000 && standin_.requests_to(FUNCTION + "free/reserve").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(standin_.requests_to(FUNCTION + "free/reserve").empty());
    const HttpAnswer health = get(port(), "/health");
    EXPECT_EQ(health.body, R"({"version": "supabase-073"})");
    EXPECT_EQ(slow.get().status, 200);
}

}  // namespace
