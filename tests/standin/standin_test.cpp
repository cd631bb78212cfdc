// The account-service stand-in, as the service meets it: the real executable over
// real TLS with certificate checks (the curl client trusting the test CA), driven
// through its control surface.
#include <cctype>
#include <filesystem>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "net/net.hpp"
#include "standin/standin.hpp"
#include "tests/support/files.hpp"
#include "tests/support/standin_process.hpp"

namespace quiltarium {
namespace {

using test_support::StandinProcess;
using test_support::StandinScript;

// A response decoded for assertions. It keeps the raw text and headers alongside the status and a
// JSON view of the body.
struct Reply {
    int status = 0;
    json::value body;  // null when the body is empty or not JSON
    std::string text;
    std::vector<net::Header> headers;

    // Looks headers up case-insensitively; the length check first lets std::equal walk both ranges
    // safely. Returns the first match, or an empty string when the header is absent, which looks
    // the same as a present header with an empty value.
    std::string header(std::string_view name) const {
        for (const auto& h : headers) {
            if (h.name.size() == name.size() &&
                std::equal(h.name.begin(), h.name.end(), name.begin(),
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
                return h.value;
            }
        }
        return {};
    }
    // Gives the string value of a top-level member. It returns "" when the body is not an object,
    // the key is missing or the value is not a string, so a numeric id would also read as "".
    std::string member(std::string_view key) const {
        const json::value* value = body.is_object() ? body.as_object().if_contains(key) : nullptr;
        return value && value->is_string() ? std::string(value->as_string()) : std::string();
    }
};

// How one request deviates from what the service sends.
struct Call {
    // When set, the request carries "Authorization: Bearer " followed by this value.
    std::optional<std::string> bearer{};
    std::optional<std::string> apikey{};  // nullopt: the stand-in's key
    // When true, no apikey header is sent at all, and whatever apikey holds is ignored.
    bool without_apikey = false;
    // Copied into the request's wait_timeout. The tests shorten it to watch the client give up on
    // a delayed answer.
    std::chrono::seconds wait{30};
};

class StandinTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { standin_ = new StandinProcess(); }
    static void TearDownTestSuite() {
        delete standin_;
        standin_ = nullptr;
    }
    void SetUp() override { standin_->reset(); }

    StandinProcess& standin() { return *standin_; }

    // A POST as the service sends it: JSON body, apikey, optional bearer.
    Reply post(const std::string& url, const json::value& body, Call call = {}) {
        net::ClientRequest request;
        request.url = url;
        request.headers.push_back({"Content-Type", "application/json"});
        if (!call.without_apikey) {
            request.headers.push_back({"apikey", call.apikey.value_or(standin().publishable_key())});
        }
        if (call.bearer) request.headers.push_back({"Authorization", "Bearer " + *call.bearer});
        request.body = json_text(body);
        request.wait_timeout = call.wait;
        // A transport failure leaves this call as an exception, which tests on drops and delays
        // expect as net::TransportError.
        net::ClientResponse response = client_->post(request);
        Reply reply{response.status, nullptr, response.body, response.headers};
        // When parsing fails with UserError, the body stays null, so a non-JSON answer such as an
        // HTML page still comes back with its status, text and headers.
        try {
            if (!response.body.empty()) reply.body = parse_json(response.body);
        } catch (const UserError&) {
        }
        return reply;
    }

    Reply auth(std::string_view path, const json::value& body, Call call = {}) {
        // The path may carry a query, for example "token?grant_type=password", and is appended
        // after /auth/v1/ unchanged.
        return post(standin().url() + "/auth/v1/" + std::string(path), body, call);
    }

    Reply function(std::string_view operation, const json::value& body, Call call = {}) {
        return post(standin().function_url(operation), body, call);
    }

    Reply password_grant(std::string_view email, std::string_view password) {
        return auth("token?grant_type=password", json::object{{"email", email}, {"password", password}});
    }

    // Pairs a device for the account signed in with this access token; returns the
    // device credential.
    std::string pair_device(const std::string& access_token) {
        // The verifier is 32 random bytes written as 64 lowercase hex characters. Start receives
        // only its SHA-256 hex, and exchange must later present the verifier itself.
        std::string verifier = hex_lower(random_bytes(32));
        Reply started = function("device/start", json::object{{"challenge", sha256_hex(verifier)}});
        EXPECT_EQ(started.status, 200) << started.text;
        std::string id = started.member("id");
        // Approval needs the account's access token as bearer, which ties the device to that
        // account.
        EXPECT_EQ(function("device/approve", json::object{{"id", id}}, {.bearer = access_token}).status, 200);
        Reply exchanged = function("device/exchange", json::object{{"id", id}, {"verifier", verifier}});
        EXPECT_EQ(exchanged.status, 200) << exchanged.text;
        // Returns "" when the exchange gave no string token. The EXPECTs above record a failure
        // but do not stop the caller.
        return exchanged.member("token");
    }

    // An inline static member, so it needs no out-of-class definition. The raw pointer is created
    // and deleted only by the suite hooks.
    static inline StandinProcess* standin_ = nullptr;
    std::unique_ptr<net::HttpClient> client_ = net::make_curl_client(StandinProcess::ca_file());
};

// ---- Supabase Auth ----------------------------------------------------------

TEST_F(StandinTest, PasswordGrantAnswersEachAccountState) {
    // Three accounts, one per state the cases probe: confirmed with 7 credits, unconfirmed, and
    // rate-limited.
    standin().seed_account("ada@example.com", "correct horse", "confirmed", 7);
    standin().seed_account("ben@example.com", "pw-ben", "unconfirmed");
    standin().seed_account("cy@example.com", "pw-cy", "rate-limited");
    struct {
        const char* email;
        const char* password;
        int status;
        const char* error_code;  // empty: a token response
    } cases[] = {
        {"ada@example.com", "correct horse", 200, ""},
        {"ADA@Example.com", "correct horse", 200, ""},
        {"ada@example.com", "correct horse ", 400, "invalid_credentials"},
        {"ada@example.com", "wrong", 400, "invalid_credentials"},
        {" ada@example.com", "correct horse", 400, "invalid_credentials"},  // addresses are not trimmed
        {"nobody@example.com", "correct horse", 400, "invalid_credentials"},
        {"ben@example.com", "pw-ben", 400, "email_not_confirmed"},
        {"ben@example.com", "wrong", 400, "invalid_credentials"},
        {"cy@example.com", "pw-cy", 429, "over_request_rate_limit"},
    };
    // The cases show that the address is matched without regard to case but is not trimmed, and
    // the password must match exactly, trailing space included. An unconfirmed account gives
    // email_not_confirmed only with its right password; with a wrong one it still gives
    // invalid_credentials.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.email) + " / " + c.password);
        Reply reply = password_grant(c.email, c.password);
        EXPECT_EQ(reply.status, c.status) << reply.text;
        // A non-empty error_code marks an error case, which checks only the status and the code.
        if (*c.error_code) {
            EXPECT_EQ(reply.member("error_code"), c.error_code);
            continue;
        }
        EXPECT_FALSE(reply.member("access_token").empty());
        EXPECT_FALSE(reply.member("refresh_token").empty());
        EXPECT_EQ(reply.member("token_type"), "bearer");
        const json::object& user = reply.body.at("user").as_object();
        EXPECT_EQ(user.at("email"), "ada@example.com");
        // 36 characters is the length of a UUID in its hyphenated text form.
        EXPECT_EQ(json::value_to<std::string>(user.at("id")).size(), 36u);
    }
}

TEST_F(StandinTest, EveryAuthAndFunctionRequestNeedsThePublishableKey) {
    standin().seed_account("ada@example.com", "pw");
    json::object credentials{{"email", "ada@example.com"}, {"password", "pw"}};
    // Both a missing key and a wrong key answer 401, on the token, recover and function routes
    // alike.
    EXPECT_EQ(auth("token?grant_type=password", credentials, {.without_apikey = true}).status, 401);
    EXPECT_EQ(auth("token?grant_type=password", credentials, {.apikey = "sb_publishable_other"}).status, 401);
    EXPECT_EQ(auth("recover", json::object{{"email", "ada@example.com"}}, {.without_apikey = true}).status, 401);
    EXPECT_EQ(function("device/start", json::object{{"challenge", sha256_hex("x")}}, {.without_apikey = true}).status, 401);

    // The key is a setting
    standin().set_settings(json::object{{"publishable_key", "sb_publishable_other"}});
    EXPECT_EQ(auth("token?grant_type=password", credentials, {.apikey = "sb_publishable_other"}).status, 200);
    EXPECT_EQ(auth("token?grant_type=password", credentials).status, 401);
    // The recover call sent without a key was refused, so no recovery was recorded.
    EXPECT_TRUE(standin().recoveries().empty());
}

TEST_F(StandinTest, PkceCodeIsBoundToTheChallengeAndUsableOnce) {
    // 48 random bytes encode to 64 base64url characters. The challenge is the base64url of the
    // verifier's SHA-256, sent with method s256.
    std::string verifier = base64url_encode(random_bytes(48));
    std::string challenge = base64url_encode(sha256(verifier));
    std::string callback = "http://127.0.0.1:5999/auth/callback";
    std::string authorize = standin().url() + "/auth/v1/authorize?" +
                            form_encode({{"provider", "google"},
                                         {"redirect_to", callback},
                                         {"code_challenge", challenge},
                                         {"code_challenge_method", "s256"},
                                         {"prompt", "select_account"}});

    // The browser goes to authorize and comes back to the callback with a code
    StandinProcess::Redirect redirect = standin().open_authorize(authorize);
    ASSERT_EQ(redirect.status, 302) << redirect.body;
    ASSERT_TRUE(redirect.location.starts_with(callback + "?code=")) << redirect.location;
    // Skips the callback address and the 6 characters of "?code=", taking the rest of the location
    // as the code.
    std::string code = redirect.location.substr(callback.size() + 6);

    Reply wrong = auth("token?grant_type=pkce",
                       json::object{{"auth_code", code}, {"code_verifier", base64url_encode(random_bytes(48))}});
    // A wrong verifier is refused with 403 and does not use up the code, since the right verifier
    // succeeds next.
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.member("error_code"), "bad_code_verifier");

    Reply right = auth("token?grant_type=pkce", json::object{{"auth_code", code}, {"code_verifier", verifier}});
    ASSERT_EQ(right.status, 200) << right.text;
    EXPECT_FALSE(right.member("access_token").empty());
    EXPECT_EQ(right.body.at("user").at("email"), json::value(StandinProcess::GOOGLE_EMAIL));

    // A code that has already been redeemed is gone: the same request now answers 404
    // flow_state_not_found.
    Reply again = auth("token?grant_type=pkce", json::object{{"auth_code", code}, {"code_verifier", verifier}});
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.member("error_code"), "flow_state_not_found");
}

TEST_F(StandinTest, AuthorizePicksTheConfiguredGoogleAccountOrCancels) {
    // The verifier is 64 'v' characters; the same text is presented later as code_verifier.
    std::string challenge = base64url_encode(sha256(std::string(64, 'v')));
    auto authorize = [&](std::string_view redirect_to) {
        return standin().open_authorize(standin().url() + "/auth/v1/authorize?" +
                                        form_encode({{"provider", "google"},
                                                     {"redirect_to", std::string(redirect_to)},
                                                     {"code_challenge", challenge},
                                                     {"code_challenge_method", "s256"}}));
    };
    standin().seed_account(json::object{{"email", "grace@example.com"}});
    // The google_account setting names which seeded account the authorize step signs in as.
    standin().set_settings(json::object{{"google_account", "grace@example.com"}});
    StandinProcess::Redirect picked = authorize("http://127.0.0.1:6001/auth/callback");
    ASSERT_EQ(picked.status, 302);
    // Adding 5, the length of "code=", skips past the parameter name.
    std::string code = picked.location.substr(picked.location.find("code=") + 5);
    Reply token = auth("token?grant_type=pkce",
                       json::object{{"auth_code", code}, {"code_verifier", std::string(64, 'v')}});
    EXPECT_EQ(token.body.at("user").at("email"), "grace@example.com");

    // The user cancels at Google: back without a code
    standin().set_settings(json::object{{"google_account", nullptr}});
    StandinProcess::Redirect cancelled = authorize("http://127.0.0.1:6001/auth/callback");
    EXPECT_EQ(cancelled.status, 302);
    EXPECT_NE(cancelled.location.find("?error=access_denied"), std::string::npos) << cancelled.location;
    // Parses the query after the first '?' and checks that no parameter named code is among the
    // pairs.
    for (const auto& [key, value] : parse_query(cancelled.location.substr(cancelled.location.find('?') + 1))) {
        EXPECT_NE(key, "code");
    }

    // Never a redirect to an address outside the allowed prefixes
    StandinProcess::Redirect elsewhere = authorize("https://elsewhere.example/auth/callback");
    // A disallowed redirect_to gives 400 with no Location header at all.
    EXPECT_EQ(elsewhere.status, 400);
    EXPECT_TRUE(elsewhere.location.empty());
}

TEST_F(StandinTest, RecoverAndLogoutAreRecorded) {
    standin().seed_account("ada@example.com", "pw");
    // redirect_to is percent-encoded into the query; the recorded recovery holds it decoded, as
    // the checks below show.
    Reply recovered = auth("recover?redirect_to=" + percent_encode("https://127.0.0.1:47444/?reset=1"),
                           json::object{{"email", "ada@example.com"}});
    EXPECT_EQ(recovered.status, 200);
    json::array recoveries = standin().recoveries();
    ASSERT_EQ(recoveries.size(), 1u);
    EXPECT_EQ(recoveries[0].at("email"), "ada@example.com");
    EXPECT_EQ(recoveries[0].at("redirect_to"), "https://127.0.0.1:47444/?reset=1");

    std::string access_token = password_grant("ada@example.com", "pw").member("access_token");
    EXPECT_EQ(auth("logout?scope=local", json::object{}).status, 401);  // no bearer
    Reply out = auth("logout?scope=local", json::object{}, {.bearer = access_token});
    EXPECT_EQ(out.status, 204);
    EXPECT_TRUE(out.text.empty());
    json::array logouts = standin().logouts();
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].at("scope"), "local");
    // The logout record keeps the access token that was ended, alongside its scope.
    EXPECT_EQ(logouts[0].at("access_token"), json::value(access_token));

    // An ended session approves no pairing and cannot log out twice
    std::string verifier = hex_lower(random_bytes(32));
    std::string id = function("device/start", json::object{{"challenge", sha256_hex(verifier)}}).member("id");
    // Pairing start itself needs no account; only approval with the ended token is refused.
    EXPECT_EQ(function("device/approve", json::object{{"id", id}}, {.bearer = access_token}).status, 401);
    EXPECT_EQ(auth("logout?scope=local", json::object{}, {.bearer = access_token}).status, 401);
}

// ---- Account function -------------------------------------------------------

TEST_F(StandinTest, DevicePairingIssuesACredentialOnlyForTheRightVerifier) {
    standin().seed_account("ada@example.com", "pw", "confirmed", 7);
    std::string access_token = password_grant("ada@example.com", "pw").member("access_token");
    std::string verifier = hex_lower(random_bytes(32));
    Reply started = function("device/start", json::object{{"challenge", sha256_hex(verifier)}});
    ASSERT_EQ(started.status, 200);
    std::string id = started.member("id");
    json::object exchange{{"id", id}, {"verifier", verifier}};

    Reply early = function("device/exchange", exchange);
    // Exchanging before approval answers 409 "Pairing not approved".
    EXPECT_EQ(early.status, 409);
    EXPECT_EQ(early.member("error"), "Pairing not approved");
    Reply anonymous = function("device/approve", json::object{{"id", id}});
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.member("error"), "Not signed in");
    EXPECT_EQ(function("device/approve", json::object{{"id", id}}, {.bearer = access_token}).status, 200);

    Reply wrong = function("device/exchange", json::object{{"id", id}, {"verifier", hex_lower(random_bytes(32))}});
    // A wrong verifier gets 400 and leaves the pairing usable, since the right verifier succeeds
    // right after.
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.member("error"), "Pairing verifier does not match");

    Reply exchanged = function("device/exchange", exchange);
    ASSERT_EQ(exchanged.status, 200) << exchanged.text;
    std::string token = exchanged.member("token");
    // The token must start with the configured device-token prefix and carry more than 32
    // characters after it.
    EXPECT_TRUE(token.starts_with(QUILTARIUM_DEVICE_TOKEN_PREFIX)) << token;
    EXPECT_GT(token.size(), std::string_view(QUILTARIUM_DEVICE_TOKEN_PREFIX).size() + 32);
    EXPECT_EQ(function("device/exchange", exchange).status, 409);  // used once

    json::array devices = standin().devices();
    ASSERT_EQ(devices.size(), 1u);
    // The control view lists the device with its token and the email of the account that approved
    // it.
    EXPECT_EQ(devices[0].at("token"), json::value(token));
    EXPECT_EQ(devices[0].at("email"), "ada@example.com");
}

TEST_F(StandinTest, StateAndPassThroughBelongToASignedInDevice) {
    json::value ada = standin().seed_account("ada@example.com", "pw", "confirmed", 7);
    std::string access_token = password_grant("ada@example.com", "pw").member("access_token");
    std::string token = pair_device(access_token);

    Reply state = function("state", json::object{}, {.bearer = token});
    ASSERT_EQ(state.status, 200) << state.text;
    // The customer id that state reports is the one returned by seed_account.
    EXPECT_EQ(state.body.at("customer"), ada.at("customer"));
    EXPECT_EQ(state.body.at("email"), "ada@example.com");
    EXPECT_EQ(state.body.at("available"), 7);

    // Every pass-through operation echoes what it received
    for (const char* operation : {"free/status", "free/complete", "batch/welcome-seen", "batch/wallet-submit",
                                  "batch/support-submit"}) {
        SCOPED_TRACE(operation);
        json::object body{{"designs", json::array{"a", "b"}}};
        Reply echoed = function(operation, body, {.bearer = token});
        ASSERT_EQ(echoed.status, 200) << echoed.text;
        EXPECT_EQ(echoed.body.at("operation"), operation);
        EXPECT_EQ(echoed.body.at("request"), body);
        EXPECT_EQ(echoed.body.at("customer"), ada.at("customer"));

        // The same operation with no bearer is refused.
        Reply refused = function(operation, body);
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.member("error"), "Not signed in");
    }
    // A Supabase access token is no device credential
    EXPECT_EQ(function("state", json::object{}, {.bearer = access_token}).status, 401);
    // An unknown operation answers 404 even for a signed-in device.
    EXPECT_EQ(function("no/such-operation", json::object{}, {.bearer = token}).status, 404);

    // Sign-out revokes the credential
    EXPECT_EQ(function("device/signout", json::object{}, {.bearer = token}).status, 200);
    // After sign-out the token is refused everywhere, a second sign-out included. The device stays
    // listed but is marked revoked.
    EXPECT_EQ(function("state", json::object{}, {.bearer = token}).status, 401);
    EXPECT_EQ(function("device/signout", json::object{}, {.bearer = token}).status, 401);
    EXPECT_EQ(standin().devices()[0].at("revoked"), true);
}

TEST_F(StandinTest, SeededExtraMembersJoinTheState) {
    standin().seed_account(json::object{
        {"email", "ada@example.com"}, {"password", "pw"}, {"customer", "cus_ada"}, {"credits", 3},
        {"extra", json::object{{"label_failures", json::array{json::object{{"blocked", true}}}}}}});
    std::string token = pair_device(password_grant("ada@example.com", "pw").member("access_token"));
    // Seeding the account again changes it in place; the device stays signed in
    standin().seed_account(json::object{{"email", "ada@example.com"}, {"credits", 5}});
    Reply state = function("state", json::object{}, {.bearer = token});
    EXPECT_EQ(state.body.at("customer"), "cus_ada");
    // The seeded credits count appears in state as available.
    EXPECT_EQ(state.body.at("available"), 5);
    EXPECT_EQ(state.body.at("label_failures").at(0).at("blocked"), true);
}

// ---- Control surface --------------------------------------------------------

TEST_F(StandinTest, ScriptedStatusBodyAndHeadersAnswerOnceThenTheServiceAgain) {
    std::string state_path = "/functions/v1/quiltarium/state";
    // With times 2, the scripted answer is served twice and then dropped.
    standin().script({.path = state_path, .status = 503, .body = json::object{{"error", "Down for a moment"}}, .times = 2});
    for (int i = 0; i < 2; ++i) {
        Reply scripted = function("state", json::object{});
        EXPECT_EQ(scripted.status, 503);
        EXPECT_EQ(scripted.member("error"), "Down for a moment");
        // A scripted JSON body is served with Content-Type application/json.
        EXPECT_EQ(scripted.header("Content-Type"), "application/json");
    }
    // With the script used up, the real service answers, and it gives 401 because no bearer was
    // sent.
    EXPECT_EQ(function("state", json::object{}).status, 401);  // the script is used up

    // A target with a query matches that query only
    standin().seed_account("ada@example.com", "pw");
    // The script's target includes the query, so a request to the same path with another query is
    // not matched.
    standin().script({.path = "/auth/v1/token?grant_type=password",
                      .status = 302,
                      .raw_body = "<html>moved</html>",
                      .headers = {{"Location", "https://elsewhere.example/"}, {"Content-Type", "text/html"}}});
    // The pkce grant with an empty body reaches the real service and gets 400.
    EXPECT_EQ(auth("token?grant_type=pkce", json::object{}).status, 400);
    Reply moved = password_grant("ada@example.com", "pw");
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.header("Location"), "https://elsewhere.example/");
    // raw_body is sent as-is with the scripted headers, and Reply keeps it as text since it is not
    // JSON.
    EXPECT_EQ(moved.text, "<html>moved</html>");
    // The script served once, so the next grant reaches the real service and succeeds.
    EXPECT_EQ(password_grant("ada@example.com", "pw").status, 200);
}

TEST_F(StandinTest, ScriptedDropAndDelayLeaveTheClientWithoutAnswer) {
    std::string start_path = "/functions/v1/quiltarium/device/start";
    json::object start{{"challenge", sha256_hex("v")}};
    standin().script({.path = start_path, .drop = true});
    EXPECT_THROW(function("device/start", start), net::TransportError);

    // A delay longer than the client waits: the client gives up
    standin().script({.path = start_path, .delay_ms = 4000});
    // The delay of 4000 ms is longer than the client's 1 s wait, so the client gives up first.
    EXPECT_THROW(function("device/start", start, {.wait = std::chrono::seconds(1)}), net::TransportError);

    // A delay without a status delays the normal answer
    standin().script({.path = start_path, .delay_ms = 50});
    EXPECT_EQ(function("device/start", start).status, 200);
    // Every request was recorded, the dropped one included
    EXPECT_EQ(standin().requests_to(start_path).size(), 3u);
}

TEST_F(StandinTest, RecordsShowWhatWasSent) {
    standin().seed_account("ada@example.com", "pw");
    std::string access_token = password_grant("ada@example.com", "pw").member("access_token");
    std::string token = pair_device(access_token);
    function("state", json::object{}, {.bearer = token});

    std::vector<test_support::StandinRecord> records = standin().requests();
    // Five requests in order: the password grant, start, approve, exchange and state.
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].method, "POST");
    EXPECT_EQ(records[0].target, "/auth/v1/token?grant_type=password");
    // target keeps the query while path drops it.
    EXPECT_EQ(records[0].path, "/auth/v1/token");
    EXPECT_EQ(parse_json(records[0].body), (json::object{{"email", "ada@example.com"}, {"password", "pw"}}));
    // Record headers are also matched case-insensitively: "APIKEY" finds the apikey header.
    EXPECT_EQ(records[0].header("APIKEY"), standin().publishable_key());
    EXPECT_FALSE(records[1].header("Authorization"));  // device/start is anonymous
    EXPECT_EQ(records[2].header("Authorization"), "Bearer " + access_token);
    // The exchange record is not checked for a bearer; only state, the fifth request, carries the
    // device credential.
    EXPECT_EQ(records[4].header("Authorization"), "Bearer " + token);

    standin().clear_requests();
    EXPECT_TRUE(standin().requests().empty());
}

TEST_F(StandinTest, ResetReturnsToTheSeed) {
    standin().seed_account("ada@example.com", "pw");
    standin().set_settings(json::object{{"publishable_key", "sb_publishable_x"}, {"google_account", nullptr}});
    standin().script({.path = "/auth/v1/token", .status = 500});
    standin().reset();

    json::value accounts = standin().control_get("/control/accounts");
    ASSERT_EQ(accounts.at("accounts").as_array().size(), 1u);
    // After reset, the only account is the Google one, and the key and google_account are back at
    // their defaults.
    EXPECT_EQ(accounts.at("accounts").at(0).at("email"), json::value(StandinProcess::GOOGLE_EMAIL));
    json::value settings = standin().control_get("/control/settings");
    EXPECT_EQ(settings.at("publishable_key"), json::value(standin().publishable_key()));
    EXPECT_EQ(settings.at("google_account"), json::value(StandinProcess::GOOGLE_EMAIL));
    EXPECT_EQ(password_grant("ada@example.com", "pw").status, 400);  // no script, no account
    // Only the password grant is recorded after reset; the control calls made since then are not
    // counted.
    EXPECT_EQ(standin().requests().size(), 1u);
}

TEST_F(StandinTest, ControlRefusesMalformedInput) {
    const char* scripts[] = {
        R"({"status": 500})",                                   // no path
        R"({"path": "state", "status": 500})",                  // not a path
        R"({"path": "/x", "status": 99})",                      // no such status
        R"({"path": "/x", "body": {}})",                        // body without status
        R"({"path": "/x", "status": 200, "body": 1, "raw_body": "1"})",
        R"({"path": "/x", "delay_ms": -1})",
        R"({"path": "/x", "drop": "yes"})",
        R"({"path": "/x", "times": 0})",
        R"({"path": "/x", "stauts": 500})",                     // misspelt member
        R"([1])",
    };
    for (const char* text : scripts) {
        SCOPED_TRACE(text);
        EXPECT_THROW(standin().control_post("/control/script", parse_json(text)), std::runtime_error);
    }
    // Refused seeds: no email, an email without '@', an unknown state, fractional credits and
    // negative credits.
    const char* accounts[] = {
        R"({"password": "pw"})",
        R"({"email": "no-at-sign"})",
        R"({"email": "a@example.com", "state": "locked"})",
        R"({"email": "a@example.com", "credits": 1.5})",
        R"({"email": "a@example.com", "credits": -1})",
    };
    for (const char* text : accounts) {
        SCOPED_TRACE(text);
        EXPECT_THROW(standin().control_post("/control/accounts", parse_json(text)), std::runtime_error);
    }
    EXPECT_THROW(standin().control_post("/control/settings", json::object{{"publishable_key", ""}}),
                 std::runtime_error);
    EXPECT_THROW(standin().control_get("/control/nothing"), std::runtime_error);
    // The refusals added no account: only the one account present after reset remains.
    EXPECT_EQ(standin().control_get("/control/accounts").at("accounts").as_array().size(), 1u);
}

// ---- The program ------------------------------------------------------------

// The demo website's outbox, from the stand-in's socket-free core: every
// password-reset request becomes a message, newest first, whose link is the
// request's redirect target only when that is a web address; what the request
// named is shown as text, never as markup.
TEST(StandinWebsite, TheOutboxShowsEachResetMessageAndOnlyWebLinks) {
    // Drives the core directly, with no sockets or TLS involved.
    standin::Standin core(standin::Settings{.device_token_prefix = "qdt_"});
    // A default Settings supplies the key that the core checks.
    const std::string key = standin::Settings{}.publishable_key;
    auto recover = [&](std::string_view email, std::string_view redirect) {
        const standin::Answer answer = core.serve(standin::Incoming{
            "POST", "/auth/v1/recover?redirect_to=" + percent_encode(redirect),
            {{"apikey", key}, {"Content-Type", "application/json"}}, json_text(json::object{{"email", email}})});
        EXPECT_EQ(answer.status, 200) << answer.body;
    };
    auto outbox = [&] {
        const standin::Answer answer = core.website(standin::Incoming{"GET", "/outbox", {}, ""});
        EXPECT_EQ(answer.status, 200);
        return answer.body;
    };
    // An empty outbox shows its placeholder text.
    EXPECT_NE(outbox().find("No message yet"), std::string::npos);

    recover("ada@example.com", "https://127.0.0.1:47444/?reset=1");
    // Markup in the address and a javascript: target, neither of which may reach the page as
    // markup or as a link.
    recover("<b>eve</b>@example.com", "javascript:alert(1)");
    // A web link with quote and angle brackets must appear in the href with &amp;, &quot;, &gt;
    // and &lt;.
    recover("bob@example.com", "https://127.0.0.1:47444/?reset=1&x=\"><script>");
    const std::string page = outbox();
    EXPECT_EQ(page.find("No message yet"), std::string::npos);
    EXPECT_NE(page.find(R"(<a href="https://127.0.0.1:47444/?reset=1" rel="noreferrer">)"), std::string::npos) << page;
    EXPECT_NE(page.find(R"(<a href="https://127.0.0.1:47444/?reset=1&amp;x=&quot;&gt;&lt;script&gt;")"),
              std::string::npos) << page;
    EXPECT_EQ(page.find("javascript:"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<b>eve"), std::string::npos);
    // Newest first: bob's message, sent last, must come before eve's, which comes before ada's.
    const std::size_t bob = page.find("To bob@example.com");
    const std::size_t eve = page.find("To &lt;b&gt;eve&lt;/b&gt;@example.com");
    const std::size_t ada = page.find("To ada@example.com");
    ASSERT_NE(ada, std::string::npos);
    EXPECT_TRUE(bob < eve && eve < ada) << page;
    // The message whose target is not a web address says it holds no usable link instead of
    // showing one.
    EXPECT_NE(page.find("holds no usable link"), std::string::npos);
    // Only GET serves the outbox; a POST gets 405.
    EXPECT_EQ(core.website(standin::Incoming{"POST", "/outbox", {}, ""}).status, 405);
}

TEST(StandinProgram, StartsFromItsOptionsAndSeedFile) {
    const test_support::TempDir tmp{"standin-seed"};
    const std::filesystem::path seed = tmp / "seed.json";
    // The seed file supplies a key and one account with 4 credits.
    atomic_replace(seed, R"({"publishable_key": "sb_publishable_seeded",
                             "accounts": [{"email": "ada@example.com", "password": "pw", "credits": 4}]})");
    // The options set the device-token prefix and a key that differs from the seed file's.
    StandinProcess standin({.prefix = "zzz_", .publishable_key = "sb_publishable_other",
                            .extra_args = {"--seed", seed.string()}});
    // The file is deleted once the process is up, so every later check depends only on what was
    // loaded at start.
    std::filesystem::remove(seed);
    auto client = net::make_curl_client(StandinProcess::ca_file());
    auto post = [&](std::string url, const json::value& body, std::optional<std::string> bearer = {}) {
        net::ClientRequest request{url, {{"Content-Type", "application/json"}, {"apikey", "sb_publishable_other"}},
                                   json_text(body)};
        if (bearer) request.headers.push_back({"Authorization", "Bearer " + *bearer});
        return parse_json(client->post(request).body);
    };
    // --publishable-key wins over the seed file's key; the seeded account is there
    json::value session = post(standin.url() + "/auth/v1/token?grant_type=password",
                               json::object{{"email", "ada@example.com"}, {"password", "pw"}});
    ASSERT_TRUE(session.as_object().contains("access_token")) << session;
    std::string verifier(64, 'a');
    json::value id = post(standin.function_url("device/start"), json::object{{"challenge", sha256_hex(verifier)}}).at("id");
    post(standin.function_url("device/approve"), json::object{{"id", id}},
         json::value_to<std::string>(session.at("access_token")));
    json::value token = post(standin.function_url("device/exchange"), json::object{{"id", id}, {"verifier", verifier}});
    ASSERT_TRUE(token.as_object().contains("token")) << token;
    // Device tokens use the prefix from the options, not a default.
    EXPECT_TRUE(token.at("token").as_string().starts_with("zzz_")) << token;
    json::value state = post(standin.function_url("state"), json::object{}, json::value_to<std::string>(token.at("token")));
    // The seed's 4 credits show as available.
    EXPECT_EQ(state.at("available"), 4);
}

TEST(StandinProgram, StateFileKeepsAccountsDevicesAndLabelsAcrossARestart) {
    // The process id keeps runs of the test binary from sharing a folder.
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("standin-state-" + std::to_string(::getpid()));
    const std::filesystem::path seed = folder / "seed.json";
    // The kept subfolder is not created by the test; its permissions are checked after the first
    // run.
    const std::filesystem::path state = folder / "kept" / "state.json";
    const std::string password = "correct horse battery staple";
    // A 64-character name, the length of a SHA-256 hex digest.
    const std::string fingerprint(64, 'c');
    std::filesystem::create_directories(folder);
    atomic_replace(seed, json_text(json::object{
        {"accounts", json::array{json::object{{"email", "ada@example.com"}, {"password", password}, {"credits", 4}}}}}));
    auto client = net::make_curl_client(StandinProcess::ca_file());
    auto post = [&](const std::string& url, const json::value& body, std::optional<std::string> bearer = {}) {
        net::ClientRequest request{url, {{"Content-Type", "application/json"},
                                         {"apikey", std::string(StandinProcess::DEFAULT_PUBLISHABLE_KEY)}}, json_text(body)};
        if (bearer) request.headers.push_back({"Authorization", "Bearer " + *bearer});
        net::ClientResponse response = client->post(request);
        // An empty body gives a null value instead of a parse error; the status is returned
        // alongside it.
        return std::pair{response.status, response.body.empty() ? json::value() : parse_json(response.body)};
    };
    auto sign_in = [&](const StandinProcess& standin, const std::string& with) {
        return post(standin.url() + "/auth/v1/token?grant_type=password",
                    json::object{{"email", "ada@example.com"}, {"password", with}});
    };

    std::string token;
    {
        StandinProcess standin({.extra_args = {"--seed", seed.string(), "--state-file", state.string()}});
        auto [status, session] = sign_in(standin, password);
        ASSERT_EQ(status, 200) << session;
        const std::string verifier(64, 'v');
        json::value id = post(standin.function_url("device/start"), json::object{{"challenge", sha256_hex(verifier)}}).second.at("id");
        post(standin.function_url("device/approve"), json::object{{"id", id}},
             json::value_to<std::string>(session.at("access_token")));
        token = json::value_to<std::string>(
            post(standin.function_url("device/exchange"), json::object{{"id", id}, {"verifier", verifier}}).second.at("token"));
        // Records a label for the account, mapping the file fingerprint to the key lbl_kept;
        // restore must return that mapping after the restart.
        standin.control_post("/control/labeling/labels", json::object{{"email", "ada@example.com"},
            {"labels", json::array{json::object{{"files", json::array{json::value(fingerprint)}}, {"key", "lbl_kept"}}}}});
    }

    // The file is its owner's alone and holds neither secret in the clear.
    const std::string kept = read_file(state);
    EXPECT_EQ(kept.find(password), std::string::npos);
    EXPECT_EQ(kept.find(token), std::string::npos);
    // The token is kept only as its SHA-256 hex.
    EXPECT_NE(kept.find(sha256_hex(token)), std::string::npos);
    // The folder grants no permission to group or others.
    EXPECT_EQ(std::filesystem::status(state.parent_path()).permissions() &
                  (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);

    {
        // No seed: everything comes from the state file.
        StandinProcess standin({.extra_args = {"--state-file", state.string()}});
        EXPECT_EQ(sign_in(standin, password).first, 200);
        // "correct horse" is a leading part of the password and is refused; the whole password
        // must match.
        EXPECT_EQ(sign_in(standin, "correct horse").first, 400);
        auto [status, account] = post(standin.function_url("state"), json::object{}, token);
        ASSERT_EQ(status, 200) << account;
        EXPECT_EQ(account.at("available"), 4);
        // restore maps each known hash to its label key, so the fingerprint comes back as
        // lbl_kept.
        auto [restored_status, restored] = post(standin.function_url("restore"),
                                                json::object{{"hashes", json::array{json::value(fingerprint)}}}, token);
        EXPECT_EQ(restored.at("aliases"), (json::object{{fingerprint, "lbl_kept"}})) << restored;
    }

    // A damaged state file keeps the stand-in from starting over it.
    atomic_replace(state, "{\"version\": 1, \"accounts\": 7}");
    EXPECT_THROW(StandinProcess({.extra_args = {"--state-file", state.string()}}), std::runtime_error);
    std::filesystem::remove_all(folder);
}

TEST(StandinProgram, TheProviderCheckoutPaysOnlyFromItsOwnFrame) {
    // Port 0 lets the system pick free ports; the health answer reports the addresses actually
    // bound.
    StandinProcess standin({.extra_args = {"--provider-port", "0", "--website-port", "0"}});
    const json::value health = standin.control_get("/control/health");
    const std::string provider(health.at("provider").as_string());
    // The provider serves plain HTTP on loopback, while the website is served over HTTPS.
    ASSERT_TRUE(provider.starts_with("http://127.0.0.1:")) << health;
    EXPECT_TRUE(health.at("website").as_string().starts_with("https://127.0.0.1:")) << health;
    standin.seed_account("ada@example.com", "pw");
    // Seeding an existing account again sets its credits to 5.
    standin.control_post("/control/accounts", json::object{{"email", "ada@example.com"}, {"credits", 5}});

    // An order, as the account service makes it for a checkout.
    auto client = net::make_curl_client(StandinProcess::ca_file());
    auto post = [&](const std::string& url, const json::value& body, std::optional<std::string> bearer = {}) {
        net::ClientRequest request{url, {{"Content-Type", "application/json"},
                                         {"apikey", std::string(StandinProcess::DEFAULT_PUBLISHABLE_KEY)}}, json_text(body)};
        if (bearer) request.headers.push_back({"Authorization", "Bearer " + *bearer});
        return parse_json(client->post(request).body);
    };
    json::value session = post(standin.url() + "/auth/v1/token?grant_type=password",
                               json::object{{"email", "ada@example.com"}, {"password", "pw"}});
    const std::string verifier(64, 'w');
    json::value id = post(standin.function_url("device/start"), json::object{{"challenge", sha256_hex(verifier)}}).at("id");
    post(standin.function_url("device/approve"), json::object{{"id", id}}, json::value_to<std::string>(session.at("access_token")));
    const std::string token = json::value_to<std::string>(
        post(standin.function_url("device/exchange"), json::object{{"id", id}, {"verifier", verifier}}).at("token"));
    // A sandbox checkout answers with a transaction id and the number of credits it will add.
    json::value order = post(standin.function_url("checkout"), json::object{{"checkout_environment", "sandbox"}}, token);
    const std::string transaction(order.at("transaction_id").as_string());

    // Posts the form the checkout page would send, with or without an Origin header.
    auto pay = [&](std::optional<std::string> origin) {
        net::ClientRequest request{provider + "/checkout/pay", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                   "transaction=" + transaction};
        if (origin) request.headers.push_back({"Origin", *origin});
        return client->post(request);
    };
    auto credits = [&] { return post(standin.function_url("state"), json::object{}, token).at("available"); };
    // A missing Origin and a foreign Origin are both refused with 403, and the balance stays at 5.
    EXPECT_EQ(pay(std::nullopt).status, 403);
    EXPECT_EQ(pay("https://elsewhere.example").status, 403);
    EXPECT_EQ(credits(), 5);
    // Only an Origin equal to the provider's own address is accepted.
    net::ClientResponse paid = pay(provider);
    EXPECT_EQ(paid.status, 200);
    EXPECT_NE(paid.body.find(R"("checkout": "completed")"), std::string::npos) << paid.body;
    // The balance grows by the order's credits exactly once; the second payment still answers 200
    // but adds nothing.
    EXPECT_EQ(credits(), 5 + order.at("credits").as_int64());
    EXPECT_EQ(pay(provider).status, 200);  // paying twice adds nothing
    EXPECT_EQ(credits(), 5 + order.at("credits").as_int64());
}

TEST(StandinProgram, ServesRealTlsThatOnlyTheTestCaVouchesFor) {
    StandinProcess standin;
    auto system_roots = net::make_curl_client();
    net::ClientRequest request{standin.url() + "/auth/v1/recover", {{"Content-Type", "application/json"}}, "{}"};
    EXPECT_THROW(system_roots->post(request), net::TransportError);
    // 401 shows that the request got through TLS and reached the service, which refused it for
    // lacking an apikey.
    EXPECT_EQ(net::make_curl_client(StandinProcess::ca_file())->post(request).status, 401);  // no apikey
}

TEST(StandinProgram, RefusesToStartWithoutItsCertificate) {
    // A missing certificate file must make the StandinProcess constructor throw instead of
    // starting.
    EXPECT_THROW(StandinProcess({.certificate = "/nonexistent/standin.crt"}), std::runtime_error);
}

}  // namespace
}  // namespace quiltarium
