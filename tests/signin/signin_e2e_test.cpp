// Sign-in end to end: the real service process against the account-service
// stand-in over HTTPS on the build's configured address, driven through the
// loopback API the page uses.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "common/json.hpp"
#include "common/json_text.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http.hpp"
#include "tests/support/installation.hpp"
#include "tests/support/standin_suite.hpp"

namespace quiltarium {
namespace {

using namespace test_support;
using Answer = HttpAnswer;
namespace fs = std::filesystem;

// Builds the error body exactly as the service sends it; the text is inserted unescaped, so it
// must hold no quotes or backslashes.
std::string error(std::string_view text) {
    return R"({"error": ")" + std::string(text) + "\"}";
}

class SigninE2e : public StandinSuite {
protected:
    void SetUp() override {
        standin().reset();
        standin().seed_account("ada@example.com", "correct horse", "confirmed", 40);
        // The build's configuration, with the stand-in's publishable key.
        installation_ = std::make_unique<Installation>(tmp_.path() / "install", fixture_page(),
                                                       release_config(standin().publishable_key(), standin().url()));
    }

    fs::path data() const { return tmp_.path() / "data"; }
    fs::path session_file() const { return data() / "account" / "session.bin"; }

    // A service that does not report READY is recorded as a failure, but the test continues with
    // it.
    std::unique_ptr<Service> start() {
        auto service = std::make_unique<Service>(*installation_, data());
        EXPECT_TRUE(service->ready());
        return service;
    }
    // Stops the service and answers what it wrote on standard error.
    static std::string stop(std::unique_ptr<Service>& service) {
        // A clean stop is exit code 0; the pointer is reset so the next start() replaces it.
        auto [code, errors] = service->stop();
        EXPECT_EQ(code, 0);
        service.reset();
        return errors;
    }

    static Answer sign_in(const Service& service, const std::string& email,
                          const std::string& password) {
        return service.post("/auth/signin",
                            json_text(json::object{{"email", email}, {"password", password}}));
    }
    // The device credentials the stand-in issued, in order.
    std::vector<std::string> device_tokens() {
        std::vector<std::string> out;
        for (const json::value& device : standin().devices())
            out.emplace_back(device.at("token").as_string());
        return out;
    }

    TempDir tmp_;
    std::unique_ptr<Installation> installation_;
};

TEST_F(SigninE2e, PasswordSignInSurvivesRestartUntilSignOut) {
    auto service = start();
    // Before any sign-in, state answers with the sign-in prompt and status 400 rather than an
    // account.
    EXPECT_EQ(service->get("/state").body, error("Sign in to continue"));

    // The spaces around the address are trimmed, as the email in the state shows.
    const Answer signed_in = sign_in(*service, "  ada@example.com ", "correct horse");
    EXPECT_EQ(signed_in.status, 200);
    EXPECT_EQ(signed_in.body, R"({"ok": true, "session_only": false})");

    Answer state = service->get("/state");
    ASSERT_EQ(state.status, 200) << state.body;
    json::value account = parse_json(state.body);
    EXPECT_EQ(json_text(account.at("email")), R"("ada@example.com")");
    // The 40 seeded for the account in SetUp.
    EXPECT_EQ(json_text(account.at("available")), "40");
    EXPECT_EQ(json_text(account.at("jobs")), "[]");
    EXPECT_EQ(json_text(account.at("session_only")), "false");
    EXPECT_TRUE(account.at("collection_plan").is_null());

    // The Supabase session of the sign-in was ended; one device credential exists.
    const json::array logouts = standin().logouts();
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(json_text(logouts[0].at("scope")), R"("local")");
    const std::string access_token(logouts[0].at("access_token").as_string());
    const std::vector<std::string> tokens = device_tokens();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_TRUE(tokens[0].starts_with(standin().device_token_prefix()));

    // Only the protected device credential is on disk.
    ASSERT_TRUE(fs::exists(session_file()));
    // Every file in the account folder is searched for the device credential, the session's access
    // token, the password and the email.
    for (const auto& entry : fs::recursive_directory_iterator(data() / "account")) {
        const std::string bytes = read_text(entry.path());
        for (const std::string& secret : {tokens[0], access_token, std::string("correct horse"),
                                          std::string("ada@example.com")})
            EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path() << " holds " << secret;
    }

    // Restart: still signed in.
    std::string errors = stop(service);
    service = start();
    state = service->get("/state");
    ASSERT_EQ(state.status, 200) << state.body;
    EXPECT_EQ(json_text(parse_json(state.body).at("email")), R"("ada@example.com")");

    // Sign-out revokes the device credential and deletes the session file.
    const Answer signed_out = service->post("/logout", "{}");
    EXPECT_EQ(signed_out.status, 200);
    EXPECT_EQ(signed_out.body, R"({"ok": true})");
    EXPECT_FALSE(fs::exists(session_file()));
    // The first device issued is the one sign-out revoked.
    EXPECT_EQ(json_text(standin().devices().at(0).at("revoked")), "true");
    EXPECT_EQ(service->get("/state").body, error("Sign in to continue"));
    // A second sign-out finds no session and answers with the sign-in prompt.
    EXPECT_EQ(service->post("/logout", "{}").body, error("Sign in to continue"));

    // Restart: signed out.
    errors += stop(service);
    service = start();
    EXPECT_EQ(service->get("/state").body, error("Sign in to continue"));
    errors += stop(service);

    // Nothing secret reached standard error.
    for (const std::string& secret : {tokens[0], access_token, std::string("correct horse")})
        EXPECT_EQ(errors.find(secret), std::string::npos) << secret;
}

// Each case drives one failed password sign-in; as the cases show, a 429 gives the wait message
// even when its body names invalid credentials, while the error_code of a 500 or a redirect body
// chooses its message.
TEST_F(SigninE2e, AuthRequestErrorMappings) {
    standin().seed_account("new@example.com", "pw", "unconfirmed");
    standin().seed_account("busy@example.com", "pw", "rate-limited");
    const std::string incorrect = "The email or password is incorrect. Please try again.";
    const std::string unavailable = "Sign-in is temporarily unavailable. Please try again.";
    const std::string unreachable =
        "Could not reach the account service. Check your connection and try again.";
    const std::string token_path = "/auth/v1/token?grant_type=password";
    struct Case {
        const char* name;
        std::optional<StandinScript> script;
        std::string email, password, message;
    } cases[] = {
        {"unconfirmed", {}, "new@example.com", "pw", "Please confirm your email before signing in."},
        {"rate-limited", {}, "busy@example.com", "pw",
         "Please wait a minute before trying to sign in again."},
        {"wrong password", {}, "ada@example.com", "wrong", incorrect},
        {"unknown address", {}, "nobody@example.com", "pw", incorrect},
        {"429 naming invalid credentials",
         StandinScript{.path = token_path, .status = 429,
                       .body = json::object{{"error_code", "invalid_credentials"}}},
         "ada@example.com", "correct horse", "Please wait a minute before trying to sign in again."},
        {"401 without body", StandinScript{.path = token_path, .status = 401, .raw_body = ""},
         "ada@example.com", "correct horse", incorrect},
        {"400 not JSON", StandinScript{.path = token_path, .status = 400, .raw_body = "<html>"},
         "ada@example.com", "correct horse", incorrect},
        {"403", StandinScript{.path = token_path, .status = 403, .body = json::object{}},
         "ada@example.com", "correct horse", unavailable},
        {"500 naming an unconfirmed address",
         StandinScript{.path = token_path, .status = 500,
                       .body = json::object{{"error_code", "email_not_confirmed"}}},
         "ada@example.com", "correct horse", "Please confirm your email before signing in."},
        {"redirect",
         StandinScript{.path = token_path, .status = 302, .raw_body = "",
                       .headers = {{"Location", "https://127.0.0.1:1/elsewhere"}}},
         "ada@example.com", "correct horse", unavailable},
        {"redirect naming invalid credentials",
         StandinScript{.path = token_path, .status = 307,
                       .body = json::object{{"error_code", "invalid_credentials"}},
                       .headers = {{"Location", "https://127.0.0.1:1/elsewhere"}}},
         "ada@example.com", "correct horse", incorrect},
        {"success not JSON", StandinScript{.path = token_path, .status = 200, .raw_body = "<html>"},
         "ada@example.com", "correct horse", unreachable},
        {"success not an object",
         StandinScript{.path = token_path, .status = 200, .body = json::array{1}},
         "ada@example.com", "correct horse",
         "The account service returned an unexpected response. Please try again."},
        {"success without access token",
         StandinScript{.path = token_path, .status = 200, .raw_body = ""}, "ada@example.com",
         "correct horse", "Sign-in could not be completed. Please try again."},
        {"no answer", StandinScript{.path = token_path, .drop = true}, "ada@example.com",
         "correct horse", unreachable},
    };
    auto service = start();
    // One service handles every case: the recorded requests are cleared and at most one scripted
    // answer is set before each attempt.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin().clear_requests();
        if (c.script)
            standin().script(*c.script);
        const Answer answer = sign_in(*service, c.email, c.password);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, error(c.message));
        // No pairing started, and nothing was followed elsewhere.
        for (const auto& record : standin().requests())
            EXPECT_EQ(record.path, "/auth/v1/token") << record.target;
    }
    // After all the failures no device credential was issued and the service is still signed out.
    EXPECT_TRUE(device_tokens().empty());
    EXPECT_EQ(service->get("/state").body, error("Sign in to continue"));
}

TEST_F(SigninE2e, DeviceTokenWithoutThePrefixFailsTheSignIn) {
    standin().set_settings(json::object{{"device_token_prefix", "zzz_"}});
    auto service = start();
    const Answer answer = sign_in(*service, "ada@example.com", "correct horse");
    EXPECT_EQ(answer.body, error("Sign-in could not be completed. Please try again."));
    EXPECT_EQ(standin().logouts().size(), 1u);  // the Supabase session was ended all the same
    // No session file is written for the refused credential.
    EXPECT_FALSE(fs::exists(session_file()));
    EXPECT_EQ(service->get("/state").body, error("Sign in to continue"));
}

TEST_F(SigninE2e, SupabaseLogoutFailureDoesNotFailTheSignIn) {
    standin().script(StandinScript{.path = "/auth/v1/logout?scope=local", .drop = true});
    auto service = start();
    const Answer answer = sign_in(*service, "ada@example.com", "correct horse");
    EXPECT_EQ(answer.body, R"({"ok": true, "session_only": false})");
    // Exactly one logout attempt was made; its loss is not retried and does not undo the sign-in.
    EXPECT_EQ(standin().requests_to("/auth/v1/logout").size(), 1u);
    EXPECT_EQ(service->get("/state").status, 200);
}

// A 401 from the account service's state is relayed once; after that the service has dropped the
// credential in memory only.
TEST_F(SigninE2e, UnauthorizedStateForgetsTheCredentialUntilRestart) {
    auto service = start();
    ASSERT_EQ(sign_in(*service, "ada@example.com", "correct horse").status, 200);
    const std::string stored = read_text(session_file());

    standin().script(StandinScript{.path = "/functions/v1/quiltarium/state", .status = 401,
                                   .body = json::object{{"error", "Not signed in"}}});
    EXPECT_EQ(service->get("/state").body, error("Not signed in"));
    standin().clear_requests();
    EXPECT_EQ(service->get("/state").body, error("Sign in to continue"));
    EXPECT_TRUE(standin().requests().empty());
    EXPECT_EQ(read_text(session_file()), stored);

    stop(service);
    service = start();
    EXPECT_EQ(service->get("/state").status, 200);
}

TEST_F(SigninE2e, SignOutWhileUnreachableKeepsTheSession) {
    auto service = start();
    ASSERT_EQ(sign_in(*service, "ada@example.com", "correct horse").status, 200);
    // A scripted status with a drop: the stand-in closes without revoking anything.
    standin().script(StandinScript{.path = "/functions/v1/quiltarium/device/signout",
                                   .status = 500, .drop = true});
    EXPECT_EQ(service->post("/logout", "{}").body,
              error("Connection interrupted. Saved labels will be restored when you reconnect."));
    EXPECT_TRUE(fs::exists(session_file()));
    EXPECT_EQ(service->get("/state").status, 200);
}

// The address is trimmed before it is sent, the link returns to the website with reset=1, and an
// address without a domain is refused before any request.
TEST_F(SigninE2e, RecoveryRequest) {
    auto service = start();
    const Answer answer =
        service->post("/auth/recover", R"({"email": " ada@example.com "})");
    EXPECT_EQ(answer.body, R"({"ok": true})");
    const json::array recoveries = standin().recoveries();
    ASSERT_EQ(recoveries.size(), 1u);
    EXPECT_EQ(json_text(recoveries[0].at("email")), R"("ada@example.com")");
    EXPECT_EQ(std::string(recoveries[0].at("redirect_to").as_string()),
              std::string(QUILTARIUM_TEST_WEBSITE_URL) + "/?reset=1");
    EXPECT_EQ(service->post("/auth/recover", R"({"email": "ada"})").body,
              error("Enter your email address."));
}

TEST_F(SigninE2e, GoogleSignInThroughTheCallbackServer) {
    auto service = start();
    EXPECT_EQ(service->get("/auth/config").body, R"({"googleEnabled": true})");
    const Answer login = service->post("/login", R"({"provider": "google"})");
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string url(parse_json(login.body).at("url").as_string());
    // A second login while one is pending answers the same body, so the same URL.
    EXPECT_EQ(service->post("/login", R"({"provider": "google"})").body, login.body);

    // The browser: authorize redirects to the callback address with a code.
    const StandinProcess::Redirect redirect = standin().open_authorize(url);
    ASSERT_EQ(redirect.status, 302) << redirect.body;
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_TRUE(redirect.location.starts_with(prefix)) << redirect.location;
    const std::size_t slash = redirect.location.find('/', prefix.size());
    const auto port = static_cast<std::uint16_t>(
        std::stoi(redirect.location.substr(prefix.size(), slash - prefix.size())));
    const std::string target = redirect.location.substr(slash);

    // A wrong Host and a wrong path change nothing; the right request signs in.
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // The callback server answers 404 to a Host naming localhost and to any other path, and these
    // do not use up the code.
    EXPECT_EQ(send_request(port, get_request(target, "localhost:" + std::to_string(port))).status, 404);
    EXPECT_EQ(send_request(port, get_request("/favicon.ico", host)).status, 404);
    const Answer callback = send_request(port, get_request(target, host));
    EXPECT_EQ(callback.status, 200);
    EXPECT_NE(callback.body.find("Signed in to Pomeridge"), std::string::npos);

    const Answer state = service->get("/state");
    ASSERT_EQ(state.status, 200) << state.body;
    EXPECT_EQ(std::string(parse_json(state.body).at("email").as_string()), StandinProcess::GOOGLE_EMAIL);
    EXPECT_EQ(service->post("/login", R"({"provider": "google"})").body,
              error("You are already signed in. Sign out before changing accounts."));
}

TEST_F(SigninE2e, RejectedGoogleCodeShowsInState) {
    auto service = start();
    // An empty body also starts a login that yields an authorize URL.
    const Answer login = service->post("/login", "{}");
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string url(parse_json(login.body).at("url").as_string());
    const std::string marker = "redirect_to=http%3A%2F%2F127.0.0.1%3A";
    const std::size_t at = url.find(marker) + marker.size();
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(at, url.find('%', at) - at)));

    const Answer callback =
        send_request(port, get_request("/auth/callback?code=not-a-real-code", "127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(callback.status, 400);
    EXPECT_NE(callback.body.find("Sign-in not completed"), std::string::npos);
    EXPECT_EQ(service->get("/state").body,
              error("Google sign-in could not finish. Please try again."));
    // After the failure a new login starts afresh, with a body unlike the first one.
    const Answer again = service->post("/login", R"({"provider": null})");
    EXPECT_NE(again.body, login.body);
}

}  // namespace
}  // namespace quiltarium
