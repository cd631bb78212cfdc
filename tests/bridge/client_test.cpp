// Bridge construction and its two clients of the hosted account service, `call`
// and `auth_request`, against a scripted HTTP client.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "bridge/bridge.hpp"
#include "labeling/labeling.hpp"
#include "signin/signin.hpp"
#include "tests/support/fake_client.hpp"
#include "tests/support/files.hpp"
#include "tests/support/signin_seams.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"

namespace {

using namespace quiltarium;
using test_support::Canned;

// The user-facing messages the answer tables expect. The first and third are expected from
// transport failures of `call` and `auth_request` respectively, and the last four are what
// `auth_request` maps error statuses to.
const std::string INTERRUPTED = "Connection interrupted. Saved labels will be restored when you reconnect.";
const std::string UNAVAILABLE = "Account service unavailable";
const std::string UNREACHABLE = "Could not reach the account service. Check your connection and try again.";
const std::string UNEXPECTED = "The account service returned an unexpected response. Please try again.";
const std::string CONFIRM = "Please confirm your email before signing in.";
const std::string WAIT = "Please wait a minute before trying to sign in again.";
const std::string INCORRECT = "The email or password is incorrect. Please try again.";
const std::string TEMPORARILY = "Sign-in is temporarily unavailable. Please try again.";

// The publishable key given here is expected back as the `apikey` header on both kinds of request.
json::object config_for(std::string_view supabase_url) {
    return json::object{{"supabaseUrl", supabase_url}, {"publishableKey", "sb_publishable_pub"}};
}

// `make` builds a Bridge in tmp/account whose FakeClient shares `script_`, so a test queues
// answers and reads recorded requests through the same object.
class BridgeClient : public ::testing::Test {
protected:
    std::unique_ptr<Bridge> make(std::string_view supabase_url = "https://account.test") {
        return std::make_unique<Bridge>(tmp_.path() / "account", config_for(supabase_url),
                                        std::make_unique<test_support::FakeClient>(script_), test_support::seams_in(tmp_.path()));
    }
    // Returns the UserError text, or a marker when the action returns normally. Any other
    // exception type propagates and fails the test.
    std::string message_of(const std::function<void()>& action) {
        try {
            action();
        } catch (const UserError& e) {
            return e.what();
        }
        return "(no UserError)";
    }

    test_support::TempDir tmp_;
    std::shared_ptr<test_support::Script> script_ = std::make_shared<test_support::Script>();
};

TEST_F(BridgeClient, ConstructionCreatesTheFolderAndDerivesTheEndpoint) {
    struct Case {
        std::string url;
        std::string endpoint;
    } cases[] = {
        {"https://account.test", "https://account.test/functions/v1/quiltarium/"},
        {"https://account.test/", "https://account.test/functions/v1/quiltarium/"},
        {"https://account.test///", "https://account.test/functions/v1/quiltarium/"},
        {"http://127.0.0.1:47443", "http://127.0.0.1:47443/functions/v1/quiltarium/"},
        {"http://127.0.0.1:8/", "http://127.0.0.1:8/functions/v1/quiltarium/"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // ++n numbers the folders case-1, case-2 and so on, keeping each case's bridge apart.
        const auto folder = tmp_.path() / ("case-" + std::to_string(++n)) / "deep" / "account";
        Bridge bridge(folder, config_for(c.url), std::make_unique<test_support::FakeClient>(script_),
                      test_support::seams_in(tmp_.path()));
        EXPECT_TRUE(std::filesystem::is_directory(folder));
        EXPECT_EQ(bridge.endpoint, c.endpoint);
        EXPECT_EQ(signin::session(bridge).path, folder / "session.bin");
        EXPECT_EQ(labeling::store(bridge).path, folder / "jobs.json");
        EXPECT_FALSE(signin::session(bridge).token);
        EXPECT_TRUE(labeling::store(bridge).jobs.empty());
        EXPECT_TRUE(labeling::store(bridge).quotes.empty());
        EXPECT_FALSE(signin::session(bridge).session_only);
    }
}

TEST_F(BridgeClient, ConstructionRefusesPlainHttpElsewhere) {
    for (const char* url : {"http://account.test", "http://localhost:8080", "http://127.0.0.1",
                            "http://127.0.0.1:", "http://127.0.0.1:@evil.example", "http://127.0.0.1:80@evil.example",
                            "http://127.0.0.10:80", "HTTPS://account.test", "ftp://account.test", ""}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(message_of([&] { make(url); }), "The account endpoint must use HTTPS");
    }
}

// Absent data and every falsy value (null, false, 0, 0.0, "", [], {}) are sent as "{}", while true
// is sent as "true" and non-ASCII text is escaped. `anonymous` drops Authorization unless an
// access token is given. A non-empty access token replaces the device token, and an empty one
// falls back to the device token.
TEST_F(BridgeClient, CallSendsCredentialAndBody) {
    auto bridge = make();
    signin::session(*bridge).token = "qdt_device";
    struct Case {
        std::string name;
        std::optional<json::value> data;  // nullopt: absent
        bool anonymous;
        std::optional<std::string> access_token;
        std::optional<std::string> authorization;
        std::string body;
    } cases[] = {
        {"absent data", std::nullopt, false, std::nullopt, "Bearer qdt_device", "{}"},
        {"null", json::value(nullptr), false, std::nullopt, "Bearer qdt_device", "{}"},
        {"false", json::value(false), false, std::nullopt, "Bearer qdt_device", "{}"},
        {"zero", json::value(0), false, std::nullopt, "Bearer qdt_device", "{}"},
        {"zero double", json::value(0.0), false, std::nullopt, "Bearer qdt_device", "{}"},
        {"empty text", json::value(""), false, std::nullopt, "Bearer qdt_device", "{}"},
        {"empty list", json::array{}, false, std::nullopt, "Bearer qdt_device", "{}"},
        {"empty object", json::object{}, false, std::nullopt, "Bearer qdt_device", "{}"},
        {"object", json::value{{"a", 1}, {"b", "\xc3\xa9"}}, false, std::nullopt, "Bearer qdt_device", R"({"a": 1, "b": "\u00e9"})"},
        {"true", json::value(true), false, std::nullopt, "Bearer qdt_device", "true"},
        {"anonymous", json::object{}, true, std::nullopt, std::nullopt, "{}"},
        {"access token wins", json::object{}, true, "sb-access", "Bearer sb-access", "{}"},
        {"empty access token", json::object{}, false, "", "Bearer qdt_device", "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One answer is queued per case, so each call consumes exactly its own.
        script_->answers.push_back({200, R"({"ok": true})"});
        const json::value answer =
            signin::call(*bridge, "label/status", c.data ? &*c.data : nullptr, c.anonymous, c.access_token);
        EXPECT_EQ(answer, (json::value{{"ok", true}}));
        const net::ClientRequest& sent = script_->requests.back();
        EXPECT_EQ(sent.url, "https://account.test/functions/v1/quiltarium/label/status");
        EXPECT_EQ(sent.body, c.body);
        EXPECT_EQ(test_support::header(sent, "Authorization"), c.authorization);
        EXPECT_EQ(test_support::header(sent, "Content-Type"), "application/json");
        EXPECT_EQ(test_support::header(sent, "apikey"), "sb_publishable_pub");
        EXPECT_EQ(sent.wait_timeout, std::chrono::seconds(115));
        EXPECT_FALSE(sent.follow_redirects) << "a redirect would carry the credential elsewhere";
    }
}

TEST_F(BridgeClient, CallWhileSignedOutSendsNothing) {
    auto bridge = make();
    // Both an absent and an empty token count as signed out, and neither sends a request.
    for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("")}) {
        signin::session(*bridge).token = token;
        EXPECT_EQ(message_of([&] { signin::call(*bridge, "state"); }), "Sign in to continue");
    }
    EXPECT_TRUE(script_->requests.empty());
    // Anonymous operations need no credential.
    script_->answers.push_back({200, "{}"});
    // An anonymous call needs no token: it goes through with the token still empty.
    EXPECT_NO_THROW(signin::call(*bridge, "device/start", nullptr, true));
}

// Any status from 200 to 299 returns the parsed body, whatever its JSON type. Otherwise the
// message is `error` when it is a non-empty string, or `error.message` when `error` is an object,
// and anything else gives UNAVAILABLE. Status 199 and the 302 and 307 redirects count as errors. A
// transport failure gives INTERRUPTED.
TEST_F(BridgeClient, CallAnswers) {
    auto bridge = make();
    signin::session(*bridge).token = "qdt_device";
    struct Case {
        Canned answer;
        std::optional<json::value> value;  // nullopt: fails with `message`
        std::string message;
    } cases[] = {
        {{200, "[1, 2]"}, json::array{1, 2}, ""},
        {{201, "\"text\""}, json::value("text"), ""},
        {{299, "null"}, json::value(nullptr), ""},
        {{500, R"({"error": "Quota exceeded"})"}, std::nullopt, "Quota exceeded"},
        {{403, R"({"error": {"message": "Nested"}})"}, std::nullopt, "Nested"},
        {{500, "<html>Bad gateway</html>"}, std::nullopt, UNAVAILABLE},
        {{500, ""}, std::nullopt, UNAVAILABLE},
        {{500, "[\"error\"]"}, std::nullopt, UNAVAILABLE},
        {{500, R"({"message": "x"})"}, std::nullopt, UNAVAILABLE},
        {{500, R"({"error": 5})"}, std::nullopt, UNAVAILABLE},
        {{500, R"({"error": null})"}, std::nullopt, UNAVAILABLE},
        {{500, R"({"error": ""})"}, std::nullopt, UNAVAILABLE},
        {{199, R"({"error": "Informational"})"}, std::nullopt, "Informational"},
        {{302, "", {{"Location", "https://elsewhere.example/"}}}, std::nullopt, UNAVAILABLE},
        {{307, R"({"error": "Moved"})", {{"Location", "https://elsewhere.example/"}}}, std::nullopt, "Moved"},
        {{0, "", {}, true}, std::nullopt, INTERRUPTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.answer.status) + " " + c.answer.body);
        script_->answers.push_back(c.answer);
        if (c.value) {
            EXPECT_EQ(signin::call(*bridge, "state"), *c.value);
        } else {
            EXPECT_EQ(message_of([&] { signin::call(*bridge, "state"); }), c.message);
        }
        // Only a 401 clears the token, and no status in this table is 401.
        EXPECT_EQ(signin::session(*bridge).token, "qdt_device");
    }
}

// A success status with an unparsable body, including an empty one or trailing text, still fails
// with a UserError, but not with the generic unavailable message.
TEST_F(BridgeClient, CallSuccessBodyThatIsNotJson) {
    auto bridge = make();
    signin::session(*bridge).token = "qdt_device";
    for (const char* body : {"", "not json", "{\"a\": 1", "{} trailing"}) {
        SCOPED_TRACE(body);
        script_->answers.push_back({200, body});
        const std::string message = message_of([&] { signin::call(*bridge, "state"); });
        EXPECT_NE(message, "(no UserError)");
        EXPECT_NE(message, UNAVAILABLE);
    }
}

// A 401 clears token and email for device-credential and anonymous calls. A call carrying an
// access token keeps them. The session file's bytes are never touched.
TEST_F(BridgeClient, Call401ForgetsTheDeviceCredentialInMemoryOnly) {
    auto bridge = make();
    test_support::write_text(signin::session(*bridge).path, "stored session bytes");
    struct Case {
        std::string name;
        bool anonymous;
        std::optional<std::string> access_token;
        bool forgets;
    } cases[] = {
        {"device credential", false, std::nullopt, true},
        {"anonymous", true, std::nullopt, true},
        {"access token", false, "sb-access", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signin::session(*bridge).token = "qdt_device";
        signin::session(*bridge).email = "user@example.com";
        script_->answers.push_back({401, R"({"error": "Device signed out"})"});
        EXPECT_EQ(message_of([&] { signin::call(*bridge, "state", nullptr, c.anonymous, c.access_token); }),
                  "Device signed out");
        EXPECT_EQ(signin::session(*bridge).token.has_value(), !c.forgets);
        EXPECT_EQ(signin::session(*bridge).email.has_value(), !c.forgets);
        EXPECT_EQ(test_support::read_text(signin::session(*bridge).path), "stored session bytes");
    }
    // Other error statuses change nothing.
    signin::session(*bridge).token = "qdt_device";
    // An empty 403 maps to the generic message and keeps the token.
    script_->answers.push_back({403, ""});
    EXPECT_EQ(message_of([&] { signin::call(*bridge, "state"); }), UNAVAILABLE);
    EXPECT_EQ(signin::session(*bridge).token, "qdt_device");
}

// `during_exchange` runs inside post(), so the lock is probed mid-exchange. The probe runs on
// another thread because the calling thread is the one expected to hold it. A failed try_lock
// records that the lock was held.
TEST_F(BridgeClient, CallHoldsTheBridgeLockForTheExchange) {
    auto bridge = make();
    signin::session(*bridge).token = "qdt_device";
    std::atomic<bool> free_elsewhere{true};
    script_->during_exchange = [&] {
        std::thread other([&] {
            if (bridge->lock.try_lock()) {
                bridge->lock.unlock();
            } else {
                free_elsewhere = false;
            }
        });
        other.join();
    };
    script_->answers.push_back({200, "{}"});
    signin::call(*bridge, "state");
    EXPECT_FALSE(free_elsewhere);
}

// A loopback endpoint is accepted for `call`, but `auth_request` refuses it before sending, so the
// request count stays at the one `call` made.
TEST_F(BridgeClient, LoopbackEndpointCallsButCannotSignIn) {
    auto bridge = make("http://127.0.0.1:47443/");
    signin::session(*bridge).token = "qdt_device";
    script_->answers.push_back({200, "{}"});
    EXPECT_NO_THROW(signin::call(*bridge, "state"));
    EXPECT_EQ(script_->requests.back().url, "http://127.0.0.1:47443/functions/v1/quiltarium/state");
    EXPECT_EQ(message_of([&] { bridge->auth_request("token?grant_type=password", json::object{}); }),
              "Sign-in requires a secure account service");
    EXPECT_EQ(script_->requests.size(), 1u);
}

TEST_F(BridgeClient, AuthRequestSends) {
    // A base with a double trailing slash still yields a single slash before auth/v1.
    auto bridge = make("https://account.test//");
    signin::session(*bridge).token = "qdt_device";
    struct Case {
        std::optional<std::string> access_token;
        std::optional<std::string> authorization;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"sb-access", "Bearer sb-access"},
    };
    // Authorization is sent only for a non-empty access token, and the device token never appears
    // in any header value.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.access_token.value_or("(absent)"));
        script_->answers.push_back({200, R"({"access_token": "a"})"});
        const json::object answer = bridge->auth_request("logout?scope=local", json::object{}, c.access_token);
        EXPECT_EQ(answer, (json::object{{"access_token", "a"}}));
        const net::ClientRequest& sent = script_->requests.back();
        EXPECT_EQ(sent.url, "https://account.test/auth/v1/logout?scope=local");
        EXPECT_EQ(sent.body, "{}");
        EXPECT_EQ(test_support::header(sent, "Authorization"), c.authorization);
        EXPECT_EQ(test_support::header(sent, "apikey"), "sb_publishable_pub");
        EXPECT_EQ(test_support::header(sent, "Content-Type"), "application/json");
        EXPECT_EQ(sent.wait_timeout, std::chrono::seconds(30));
        EXPECT_FALSE(sent.follow_redirects);
        for (const auto& h : sent.headers) {
            EXPECT_EQ(h.value.find("qdt_device"), std::string::npos) << "device credential sent to Supabase Auth";
        }
    }
    // A supplied JSON body is sent as given, serialised with a space after the colon.
    script_->answers.push_back({200, "{}"});
    bridge->auth_request("recover", json::value{{"email", "a@b.c"}});
    EXPECT_EQ(script_->requests.back().body, R"({"email": "a@b.c"})");
}

// On 2xx, an empty body gives an empty object and an object body gives that object. Other JSON
// types give UNEXPECTED, while unparsable or whitespace-only text gives UNREACHABLE. Among errors,
// email_not_confirmed gives CONFIRM at any status, even 429 or 301. Otherwise 429 gives WAIT,
// invalid_credentials or status 400/401 gives INCORRECT, and the rest give TEMPORARILY. A
// transport failure gives UNREACHABLE.
TEST_F(BridgeClient, AuthRequestAnswers) {
    auto bridge = make();
    signin::session(*bridge).token = "qdt_device";
    signin::session(*bridge).email = "user@example.com";
    struct Case {
        Canned answer;
        std::optional<json::object> value;
        std::string message;
    } cases[] = {
        {{200, ""}, json::object{}, ""},
        {{204, "{\"a\": [1]}"}, json::object{{"a", json::array{1}}}, ""},
        {{200, "[1]"}, std::nullopt, UNEXPECTED},
        {{200, "\"text\""}, std::nullopt, UNEXPECTED},
        {{200, "not json"}, std::nullopt, UNREACHABLE},
        {{200, " "}, std::nullopt, UNREACHABLE},
        {{400, R"({"error_code": "email_not_confirmed"})"}, std::nullopt, CONFIRM},
        {{429, R"({"error_code": "email_not_confirmed"})"}, std::nullopt, CONFIRM},
        {{429, R"({"error_code": "invalid_credentials"})"}, std::nullopt, WAIT},
        {{429, ""}, std::nullopt, WAIT},
        {{403, R"({"error_code": "invalid_credentials"})"}, std::nullopt, INCORRECT},
        {{400, "<html>"}, std::nullopt, INCORRECT},
        {{401, ""}, std::nullopt, INCORRECT},
        {{403, ""}, std::nullopt, TEMPORARILY},
        {{500, R"({"error_code": 5})"}, std::nullopt, TEMPORARILY},
        {{302, "", {{"Location", "https://elsewhere.example/"}}}, std::nullopt, TEMPORARILY},
        {{303, R"({"error_code": "invalid_credentials"})"}, std::nullopt, INCORRECT},
        {{301, R"({"error_code": "email_not_confirmed"})"}, std::nullopt, CONFIRM},
        {{0, "", {}, true}, std::nullopt, UNREACHABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.answer.status) + " " + c.answer.body);
        script_->answers.push_back(c.answer);
        if (c.value) {
            EXPECT_EQ(bridge->auth_request("token?grant_type=password", json::object{}), *c.value);
        } else {
            EXPECT_EQ(message_of([&] { bridge->auth_request("token?grant_type=password", json::object{}); }),
                      c.message);
        }
        // No field of the Bridge changes, whatever the status.
        EXPECT_EQ(signin::session(*bridge).token, "qdt_device");
        EXPECT_EQ(signin::session(*bridge).email, "user@example.com");
    }
}

}  // namespace
