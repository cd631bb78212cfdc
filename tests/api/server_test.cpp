// The loopback API's request handler over a fake connection: dispatch, the bridge
// lock around routes and answers, error mapping, failure reports on standard
// error, and the credential scrubbing of those reports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "api/server.hpp"
#include "common/report.hpp"
#include "labeling/labeling.hpp"
#include "tests/support/fake_client.hpp"
#include "tests/support/files.hpp"
#include "tests/support/signin_seams.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

namespace {

using namespace quiltarium;

constexpr std::uint16_t PORT = 4999;
const std::string HOST = "127.0.0.1:4999";
const std::string ORIGIN = "http://127.0.0.1:4999";
const std::string NOT_CONNECTED = R"({"error": "This hosted feature is not connected yet"})";

class FakeExchange : public net::Exchange {
public:
    net::Request request_;
    std::string body_;
    int body_reads = 0;
    bool aborted = false;
    std::optional<net::Response> sent;
    std::function<void()> on_send;

    const net::Request& request() const override { return request_; }
    std::string read_body(std::size_t length) override {
        ++body_reads;
        if (length > body_.size()) {
            throw net::BodyError("the body ended early");
        }
        return body_.substr(0, length);
    }
    void send(const net::Response& response) override {
        if (on_send) {
            on_send();
        }
        sent = response;
    }
    void abort() override { aborted = true; }
};

FakeExchange get_request(std::string target, std::vector<net::Header> headers = {{"Host", HOST}}) {
    FakeExchange ex;
    ex.request_ = {"GET", std::move(target), std::move(headers)};
    return ex;
}

FakeExchange post_request(std::string target, std::string body,
                          std::optional<std::vector<net::Header>> headers = std::nullopt) {
    FakeExchange ex;
    ex.request_ = {"POST", std::move(target),
                   headers.value_or(std::vector<net::Header>{{"Host", HOST},
                                                             {"Origin", ORIGIN},
                                                             {"Content-Type", "application/json"},
                                                             {"Content-Length", std::to_string(body.size())}})};
    ex.body_ = std::move(body);
    return ex;
}

// True when another thread cannot take the bridge lock right now.
bool held_elsewhere(Bridge& bridge) {
    bool held = false;
    std::thread other([&] {
        if (bridge.lock.try_lock()) {
            bridge.lock.unlock();
        } else {
            held = true;
        }
    });
    other.join();
    return held;
}

class Handler : public ::testing::Test {
protected:
    Handler() {
        auto bridge = std::make_shared<Bridge>(
            tmp_.path() / "account",
            json::object{{"supabaseUrl", "https://account.test"}, {"publishableKey", "sb_publishable_k"},
                         {"googleEnabled", true}},
            std::make_unique<test_support::FakeClient>(script_), test_support::seams_in(tmp_.path()));
        test_support::write_text(tmp_.path() / "page.html", "<html>page</html>");
        api_ = std::make_unique<LoopbackApi>(PORT, bridge, tmp_.path() / "page.html");
    }
    Bridge& bridge() { return api_->bridge(); }
    FakeExchange& run(FakeExchange& ex) {
        api_->handle(ex);
        return ex;
    }

    test_support::TempDir tmp_;
    std::shared_ptr<test_support::Script> script_ = std::make_shared<test_support::Script>();
    std::unique_ptr<LoopbackApi> api_;
};

TEST_F(Handler, HealthAndAnswerHeaders) {
    FakeExchange ex = get_request("/health");
    run(ex);
    ASSERT_TRUE(ex.sent);
    EXPECT_EQ(ex.sent->status, 200);
    EXPECT_EQ(ex.sent->body, R"({"version": "supabase-073"})");
    ASSERT_EQ(ex.sent->headers.size(), 3u);
    EXPECT_EQ(ex.sent->headers[0].name, "Content-Type");
    EXPECT_EQ(ex.sent->headers[0].value, "application/json");
    EXPECT_EQ(ex.sent->headers[1].name, "Cache-Control");
    EXPECT_EQ(ex.sent->headers[1].value, "no-store");
    EXPECT_EQ(ex.sent->headers[2].name, "X-Content-Type-Options");
    EXPECT_EQ(ex.sent->headers[2].value, "nosniff");
}

TEST_F(Handler, PageIsReadAtEveryRequest) {
    for (const char* content : {"<html>page</html>", "<html>changed \xc3\xa9</html>"}) {
        test_support::write_text(tmp_.path() / "page.html", content);
        for (const char* path : {"/", "/Quiltarium.html"}) {
            FakeExchange ex = get_request(path);
            run(ex);
            ASSERT_TRUE(ex.sent) << path;
            EXPECT_EQ(ex.sent->body, content);
            EXPECT_EQ(ex.sent->headers[0].value, "text/html; charset=utf-8");
        }
    }
}

TEST_F(Handler, HealthAnswersWhileAnotherThreadHoldsTheBridgeLock) {
    std::promise<void> locked, release;
    std::thread holder([&] {
        std::lock_guard<BridgeLock> held(bridge().lock);
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    auto answered = std::async(std::launch::async, [&] {
        FakeExchange ex = get_request("/health");
        run(ex);
        return ex.sent.has_value();
    });
    const bool in_time = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    holder.join();
    EXPECT_TRUE(in_time);
    EXPECT_TRUE(answered.get());
}

TEST_F(Handler, GetRoutesWriteUnderTheLockPostRoutesAfterReleasingIt) {
    signin::session(bridge()).token = "qdt_device";
    struct Case {
        FakeExchange ex;
        bool held_while_writing;
    } cases[] = {
        {get_request("/batch/state"), true},
        {get_request("/batch/config"), true},
        {get_request("/checkout/config"), true},
        {post_request("/free/status", "{}"), false},
        {post_request("/nothing", "{}"), false},
        {get_request("/health"), false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.ex.request_.target);
        script_->answers.push_back({200, "{}"});
        std::optional<bool> held;
        c.ex.on_send = [&] { held = held_elsewhere(bridge()); };
        run(c.ex);
        ASSERT_TRUE(held);
        EXPECT_EQ(*held, c.held_while_writing);
        EXPECT_FALSE(held_elsewhere(bridge())) << "released afterwards";
    }
}

// One /step, from the handler to the store file: the bridge lock is taken once (by
// the handler; the operations below find it held), and jobs.json is written twice,
// before the label call and with the outcome that confirms delivery.
TEST_F(Handler, OneStepTakesTheBridgeLockOnce) {
    signin::session(bridge()).token = "qdt_device";
    labeling::store(bridge()).jobs["11111111-1111-4111-8111-111111111111"] = json::object{
        {"id", "11111111-1111-4111-8111-111111111111"},
        {"owner", "cus_1"},
        {"keys", json::array{"k"}},
        {"groups", json::array{json::object{{"key", "k"}, {"files", json::array{"f"}}}}},
        {"position", 0},
        {"status", "active"},
        {"requests", json::object{}}};
    script_->answers.push_back({200, R"({"customer": "cus_1"})"});
    script_->answers.push_back({200, R"({"status": "complete", "key": "S", "saved": {"s": 1},)"
                                     R"( "delivery_protocol": 2, "acknowledgment_required": false})"});
    int writes = 0;
    set_atomic_write_fault([&](std::string_view step) {
        if (step == "open") ++writes;
    });
    const std::uint64_t before = bridge().lock.times_taken();
    FakeExchange ex = post_request(
        "/step", R"({"job": "11111111-1111-4111-8111-111111111111", "position": 0, "image": "i"})");
    run(ex);
    const std::uint64_t taken = bridge().lock.times_taken() - before;
    set_atomic_write_fault(nullptr);
    ASSERT_TRUE(ex.sent);
    EXPECT_EQ(ex.sent->body, R"({"position": 1, "status": "completed", "count": 1, "key": "k", "saved": {"s": 1}})");
    EXPECT_EQ(taken, 1u);
    EXPECT_EQ(writes, 2);
    const json::value stored = parse_json(test_support::read_text(tmp_.path() / "account" / "jobs.json"));
    EXPECT_EQ(json_text(stored.at("11111111-1111-4111-8111-111111111111").at("groups").at(0)),
              R"({"key": "k", "files": ["f"], "delivery_protocol": 2, "server_key": "S",)"
              R"( "delivery_pending": false, "delivery_acknowledged": true})");
}

TEST_F(Handler, PassThroughForwardsAndAnswersUnchanged) {
    signin::session(bridge()).token = "qdt_device";
    struct Case {
        FakeExchange ex;
        std::string url;
        std::string sent_body;
        std::string hosted;
    } cases[] = {
        {get_request("/batch/state"), "batch/state", "{}", R"({"chunks": [1, 2], "name": "\u00e9"})"},
        {post_request("/free/status", R"({"ids": ["a"]})"), "free/status", R"({"ids": ["a"]})", "[1, 2]"},
        {post_request("/batch/support-submit", R"({"text": "hi"})"), "batch/support-submit", R"({"text": "hi"})", "\"ok\""},
        {post_request("/batch/wallet-status", "[]"), "batch/wallet-status", "{}", "null"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.url);
        script_->answers.push_back({200, c.hosted});
        run(c.ex);
        ASSERT_TRUE(c.ex.sent);
        EXPECT_EQ(c.ex.sent->status, 200);
        EXPECT_EQ(c.ex.sent->body, c.hosted);
        EXPECT_EQ(script_->requests.back().url, "https://account.test/functions/v1/quiltarium/" + c.url);
        EXPECT_EQ(script_->requests.back().body, c.sent_body);
        EXPECT_EQ(test_support::header(script_->requests.back(), "Authorization"), "Bearer qdt_device");
    }
    // A hosted refusal is answered 400 with its message.
    script_->answers.push_back({402, R"({"error": "Not enough credits"})"});
    FakeExchange refused = post_request("/batch/checkout", "{}");
    run(refused);
    EXPECT_EQ(refused.sent->status, 400);
    EXPECT_EQ(refused.sent->body, R"({"error": "Not enough credits"})");
}

TEST_F(Handler, UnknownPostPathsAreNotConnected) {
    struct Case {
        std::string path;
        std::string body;
        std::string answer;
    } cases[] = {
        {"/auth/signin/", "{}", NOT_CONNECTED},
        {"/free/status?x=1", "{}", NOT_CONNECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        FakeExchange ex = post_request(c.path, c.body);
        run(ex);
        ASSERT_TRUE(ex.sent);
        EXPECT_EQ(ex.sent->status, 400);
        EXPECT_EQ(ex.sent->body, c.answer);
    }
    EXPECT_TRUE(script_->requests.empty());
}

TEST_F(Handler, WrongJsonTypeIsAnswered400) {
    for (const char* path : {"/assess", "/login"}) {
        SCOPED_TRACE(path);
        FakeExchange ex = post_request(path, "[1]");
        run(ex);
        ASSERT_TRUE(ex.sent);
        EXPECT_EQ(ex.sent->status, 400);
        EXPECT_EQ(ex.sent->body.rfind(R"({"error": ")", 0), 0u) << ex.sent->body;
    }
}

TEST_F(Handler, GuardsRunBeforeTheBodyIsRead) {
    const net::Header host{"Host", HOST}, origin{"Origin", ORIGIN}, json{"Content-Type", "application/json"},
        length{"Content-Length", "2"};
    struct Case {
        std::string name;
        std::vector<net::Header> headers;
        int status;
        std::string body;
    } cases[] = {
        {"no Origin", {host, json, length}, 403, R"({"error": "Invalid origin"})"},
        {"no Host", {origin, json, length}, 403, R"({"error": "Invalid origin"})"},
        {"no Content-Type", {host, origin, length}, 403, R"({"error": "Invalid origin"})"},
        {"charset", {host, origin, {"Content-Type", "application/json; charset=utf-8"}, length}, 403, R"({"error": "Invalid origin"})"},
        {"other host, right origin", {{"Host", "localhost:4999"}, origin, json, length}, 403, R"({"error": "Invalid origin"})"},
        {"Origin twice", {host, origin, origin, json, length}, 403, R"({"error": "Invalid origin"})"},
        {"Host twice", {host, host, origin, json, length}, 403, R"({"error": "Invalid origin"})"},
        {"Content-Type twice", {host, origin, json, json, length}, 403, R"({"error": "Invalid origin"})"},
        {"no Content-Length", {host, origin, json}, 400, R"({"error": "Request too large"})"},
        {"Content-Length twice", {host, origin, json, length, length}, 400, R"({"error": "Request too large"})"},
        {"Content-Length 0", {host, origin, json, {"Content-Length", "0"}}, 400, R"({"error": "Request too large"})"},
        {"Content-Length -1", {host, origin, json, {"Content-Length", "-1"}}, 400, R"({"error": "Request too large"})"},
        {"Content-Length 12000000", {host, origin, json, {"Content-Length", "12000000"}}, 400, R"({"error": "Request too large"})"},
        {"Content-Length huge", {host, origin, json, {"Content-Length", "184467440737095516160"}}, 400, R"({"error": "Request too large"})"},
        {"Content-Length text", {host, origin, json, {"Content-Length", "two"}}, 400, R"({"error": "Content-Length is not a whole number"})"},
        {"Content-Length empty", {host, origin, json, {"Content-Length", ""}}, 400, R"({"error": "Content-Length is not a whole number"})"},
        {"Content-Length sign only", {host, origin, json, {"Content-Length", "-"}}, 400, R"({"error": "Content-Length is not a whole number"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeExchange ex = post_request("/nothing", "{}", c.headers);
        run(ex);
        ASSERT_TRUE(ex.sent);
        EXPECT_EQ(ex.sent->status, c.status);
        EXPECT_EQ(ex.sent->body, c.body);
        EXPECT_EQ(ex.body_reads, 0);
    }
}

TEST_F(Handler, ContentLengthJustBelowTheBoundIsRead) {
    std::string body = "{}" + std::string(11'999'997, ' ');
    FakeExchange ex = post_request("/nothing", body);
    ASSERT_EQ(ex.request_.header("Content-Length"), "11999999");
    run(ex);
    EXPECT_EQ(ex.body_reads, 1);
    EXPECT_EQ(ex.sent->body, NOT_CONNECTED);
}

TEST_F(Handler, FailuresWithoutAnswerAreReportedWithoutCredentials) {
    signin::session(bridge()).token = "qdt_secretdevicecredential";
    // The hosted exchange fails in a way that is not a transport failure, and the
    // failure text carries the credential.
    script_->during_exchange = [] {
        throw std::runtime_error("sent Authorization: Bearer qdt_secretdevicecredential and failed");
    };
    struct Case {
        FakeExchange ex;
        std::string report;
    } cases[] = {
        {get_request("/batch/state"), "GET /batch/state"},
        {post_request("/free/status", "{}"), "POST /free/status"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.report);
        testing::internal::CaptureStderr();
        run(c.ex);
        ASSERT_TRUE(quiltarium::flush_reports(std::chrono::seconds(10)));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(c.ex.aborted);
        EXPECT_FALSE(c.ex.sent);
        EXPECT_NE(err.find(c.report), std::string::npos) << err;
        EXPECT_EQ(err.find("secretdevicecredential"), std::string::npos) << err;
        EXPECT_EQ(err.find("eyJ"), std::string::npos) << err;
        EXPECT_FALSE(held_elsewhere(bridge())) << "the lock is released";
    }
    // A page file that cannot be read ends the request the same way.
    std::filesystem::remove(tmp_.path() / "page.html");
    FakeExchange page = get_request("/");
    testing::internal::CaptureStderr();
    run(page);
    ASSERT_TRUE(quiltarium::flush_reports(std::chrono::seconds(10)));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("GET /"), std::string::npos);
    EXPECT_TRUE(page.aborted);
    // A body that stops early is not answered either.
    FakeExchange short_body = post_request("/free/status", "{}");
    short_body.body_ = "{";
    testing::internal::CaptureStderr();
    run(short_body);
    quiltarium::flush_reports(std::chrono::seconds(10));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(short_body.aborted);
    EXPECT_FALSE(short_body.sent);
}

TEST(ScrubCredentials, ReplacesWhatLooksLikeACredential) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text stays", "plain text stays"},
        {"Authorization: Bearer abc.def-ghi rest", "Authorization: Bearer [redacted] rest"},
        {"bearer xyz", "bearer [redacted]"},
        {"token qdt_AbC-123_x. more", "token [redacted] more"},
        {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig!", "jwt [redacted]!"},
        {"\"qdt_q\"", "\"[redacted]\""},
        {"sqdt_notaprefix", "sqdt_notaprefix"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scrub_credentials(c.in), c.out) << c.in;
    }
}

}  // namespace
