// Google sign-in: the /login answers, the authorize address, and the callback
// server over real loopback sockets with a scripted Supabase Auth behind it (on
// Windows too, under Wine; google_login_posix_test.cpp holds what only POSIX can
// arrange).
#include "google_fixture.hpp"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

namespace quiltarium {
namespace {

using namespace testing;

// The error_text of an attempt whose code exchange or pairing failed; hosted_state throws the same
// text.
const char* COULD_NOT_FINISH = "Google sign-in could not finish. Please try again.";
// The error once the attempt's lifetime has run out on the injected clock.
const char* EXPIRED = "Google sign-in expired. Please try again.";

// The head shared by both callback pages: a no-referrer policy, the title and style, then an open
// h1.
const std::string PAGE_START =
    "<!doctype html><meta name=\"referrer\" content=\"no-referrer\"><title>Pomeridge sign-in</title>"
    "<style>body{font:18px system-ui;background:#faf9f2;color:#31514b;max-width:540px;margin:15vh "
    "auto;padding:24px}</style><h1>";
// The script replaces the address bar with the bare "/auth/callback", which drops the query
// holding the code, and then tries to close the tab.
const std::string SUCCESS_PAGE =
    PAGE_START +
    "Signed in to Pomeridge</h1><p>You are signed in. You can close this tab and return to "
    "Pomeridge.</p><script>history.replaceState(null,\"\",\"/auth/callback\");window.close();"
    "</script>";
// Performs the same address rewrite, but leaves the tab open.
const std::string FAILURE_PAGE =
    PAGE_START +
    "Sign-in not completed</h1><p>Sign-in could not finish. Return to Pomeridge and try again."
    "</p><script>history.replaceState(null,\"\",\"/auth/callback\");</script>";

// The header lines after the status line, Server and Date.
std::string route_headers(const std::string& head) {
    // Starts at the first CRLF, so the status line is skipped; each following line except Server
    // and Date is kept with "\n". For example, "HTTP/1.0 200 OK\r\nServer: x\r\nContent-Type: a"
    // gives "Content-Type: a\n".
    std::string out;
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        const std::size_t next = head.find("\r\n", at + 2);
        // With no CRLF left, the last line runs to the end of head.
        const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos
                                                                               : next - at - 2);
        if (!line.starts_with("Server:") && !line.starts_with("Date:"))
            out += line + "\n";
        at = next;
    }
    return out;
}

// Only the JSON value true enables Google; the string "true", 1, null and an absent member all
// report false.
TEST_F(GoogleTest, AuthConfigIsTrueOnlyForTheJsonValueTrue) {
    struct {
        std::optional<json::value> setting;
        bool enabled;
    } cases[] = {
        {json::value(true), true},  {json::value(false), false}, {json::value("true"), false},
        {json::value(1), false},    {json::value(nullptr), false}, {std::nullopt, false},
    };
    for (const auto& c : cases) {
        json::object config = test_config();
        // The member is erased first so that the nullopt case truly has none.
        config.erase("googleEnabled");
        if (c.setting)
            config["googleEnabled"] = *c.setting;
        auto b = make_test_bridge(dir / "account", script, test.seams, config);
        EXPECT_EQ(json_text(signin::auth_config(*b)),
                  c.enabled ? R"({"googleEnabled": true})" : R"({"googleEnabled": false})");
    }
}

TEST_F(GoogleTest, LoginRefusals) {
    // Provider names must match exactly: a capitalised "Google", another provider and any
    // non-string are all refused.
    for (const json::value& provider : {json::value("Google"), json::value("github"),
                                        json::value(1), json::value(json::object{})}) {
        EXPECT_EQ(failure_of([&] { signin::login(*bridge, provider); }), "Unsupported sign-in provider");
    }
    json::object off = test_config();
    off["googleEnabled"] = "true";
    auto disabled = make_test_bridge(dir / "other", script, test.seams, off);
    EXPECT_EQ(failure_of([&] { signin::login(*disabled, "google"); }), "Google sign-in is not available yet");
    signin::session(*disabled).token = prefix() + "held";
    // Even with a credential held, a bad name still gets the provider message, so the name is
    // checked before sign-in state; only a null provider reaches the already-signed-in refusal.
    EXPECT_EQ(failure_of([&] { signin::login(*disabled, "Google"); }), "Unsupported sign-in provider");
    EXPECT_EQ(failure_of([&] { signin::login(*disabled, nullptr); }),
              "You are already signed in. Sign out before changing accounts.");
    // No refusal left an attempt behind on either Bridge.
    EXPECT_EQ(signin::session(*disabled).google_login, nullptr);
    EXPECT_EQ(signin::session(*bridge).google_login, nullptr);
}

TEST_F(GoogleTest, AbsentProviderStartsEvenWhenDisabled) {
    json::object off = test_config();
    off["googleEnabled"] = false;
    auto disabled = make_test_bridge(dir / "other", script, test.seams, off);
    // A null provider passes the googleEnabled check and starts a pending attempt; advancing the
    // clock by the full lifetime ends its thread here.
    const json::value answer = signin::login(*disabled, nullptr);
    EXPECT_TRUE(answer.at("pending").as_bool());
    ASSERT_NE(signin::session(*disabled).google_login, nullptr);
    test.clock->advance(GOOGLE_LOGIN_LIFETIME);
    EXPECT_TRUE(wait_until([&] { return signin::session(*disabled).google_login->is_finished(); }));
}

TEST_F(GoogleTest, AuthorizeAddress) {
    const json::value answer = signin::login(*bridge, "google");
    const std::string url(answer.at("url").as_string());
    // The answer holds exactly two members, with pending first and url second.
    const auto keys = answer.as_object();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys.begin()->key(), "pending");
    EXPECT_TRUE(keys.begin()->value().as_bool());

    const std::optional<std::string> verifier = signin::session(*bridge).google_login->verifier_text();
    ASSERT_TRUE(verifier);
    // A 64-character verifier over the base64url alphabet; its SHA-256 is 32 bytes, which
    // base64url without padding writes as 43 characters.
    EXPECT_EQ(verifier->size(), 64u);
    EXPECT_EQ(verifier->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    const std::string challenge = base64url_encode(sha256(*verifier));
    EXPECT_EQ(challenge.size(), 43u);
    // The redirect is the loopback callback on the attempt's own port, percent-encoded, with
    // prompt=select_account.
    EXPECT_EQ(url, "https://account.test/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A" +
                       std::to_string(port()) + "%2Fauth%2Fcallback&code_challenge=" + challenge +
                       "&code_challenge_method=s256&prompt=select_account");
    EXPECT_EQ(signin::session(*bridge).google_login->callback,
              "http://127.0.0.1:" + std::to_string(port()) + "/auth/callback");
    // Starting sends nothing to Supabase Auth; only a callback carrying a code leads to the
    // exchange.
    EXPECT_TRUE(script->sent().empty());
}

// A second /login while an attempt is open returns the same address and keeps the same
// GoogleLogin, and so the same server.
TEST_F(GoogleTest, TwoLoginsAnswerTheSameAddressWithOneServer) {
    const std::string first = start();
    const std::shared_ptr<GoogleLogin> attempt = signin::session(*bridge).google_login;
    const std::string second = start();
    EXPECT_EQ(first, second);
    EXPECT_EQ(signin::session(*bridge).google_login, attempt);
    EXPECT_EQ(callback("/favicon.ico").status, 404);  // the one server answers
}

// A wrong Host (a name, no port, another port) or another path gets 404. The exact path with no
// code, an error, an empty code or a code of 2048 characters gets 400 and the failure page, yet
// the attempt stays open.
TEST_F(GoogleTest, CallbacksThatChangeNothing) {
    const std::string address = start();
    const std::string long_code(2048, 'c');
    struct {
        std::string target;
        std::optional<std::string> host;
        int status;
        std::string body;
    } cases[] = {
        {"/auth/callback?code=abc", "localhost:" + std::to_string(port()), 404, ""},
        {"/auth/callback?code=abc", "127.0.0.1", 404, ""},
        {"/auth/callback?code=abc", "127.0.0.1:" + std::to_string(port() + 1), 404, ""},
        {"/favicon.ico", std::nullopt, 404, ""},
        {"/auth/callback/?code=abc", std::nullopt, 404, ""},
        {"/auth/callbackx?code=abc", std::nullopt, 404, ""},
        {"/auth/callback", std::nullopt, 400, FAILURE_PAGE},
        {"/auth/callback?error=access_denied", std::nullopt, 400, FAILURE_PAGE},
        {"/auth/callback?code=", std::nullopt, 400, FAILURE_PAGE},
        {"/auth/callback?code=" + long_code, std::nullopt, 400, FAILURE_PAGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " @ " + c.host.value_or("right host"));
        const RawAnswer got = callback(c.target, c.host);
        EXPECT_EQ(got.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(got.body, c.body);
        }
    }
    // A request without any Host header, and methods other than GET.
    EXPECT_EQ(send_request(port(), "GET /auth/callback?code=abc HTTP/1.0\r\n\r\n").status, 404);
    EXPECT_EQ(send_request(port(), "POST /auth/callback?code=abc HTTP/1.1\r\nHost: " + host() +
                                       "\r\nContent-Length: 0\r\n\r\n")
                  .status,
              501);
    EXPECT_EQ(send_request(port(), "garbage\r\n\r\n").status, 400);

    EXPECT_TRUE(script->sent().empty());
    EXPECT_FALSE(signin::session(*bridge).google_login->is_finished());
    EXPECT_EQ(signin::session(*bridge).google_login->error_text(), std::nullopt);
    // The same address shows that the attempt and its server survived every case above.
    EXPECT_EQ(start(), address);
}

TEST_F(GoogleTest, SuccessfulCallbackSignsIn) {
    // This title has both expected texts, so after sign-in the window with handle 77 is brought
    // back.
    test.seams->window.foreground = [] {
        return std::optional<std::pair<WindowHandle, std::string>>(
            std::pair<WindowHandle, std::string>{77, "Pomeridge \xE2\x80\x94 Your design families"});
    };
    start();
    const std::string verifier = *signin::session(*bridge).google_login->verifier_text();
    script_google_success();
    const std::string code(2047, 'k');
    // Among the three code values, the exchange uses the 2047-character one, skipping the empty
    // first value and ignoring the later "second"; 2047 is accepted where 2048 was refused.
    const RawAnswer got = callback("/auth/callback?state=x&code=&code=" + code + "&code=second");
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(got.head.starts_with("HTTP/1.0 200 OK\r\n"));
    EXPECT_EQ(route_headers(got.head),
              "Content-Type: text/html; charset=utf-8\nCache-Control: no-store\n"
              "Referrer-Policy: no-referrer\nX-Frame-Options: DENY\n");
    EXPECT_EQ(got.body, SUCCESS_PAGE);

    const auto sent = script->sent();
    ASSERT_GE(sent.size(), 1u);
    // The code goes to the PKCE token endpoint with its verifier and without an Authorization
    // header.
    EXPECT_EQ(sent[0].url, "https://account.test/auth/v1/token?grant_type=pkce");
    EXPECT_EQ(sent[0].body, R"({"auth_code": ")" + code + R"(", "code_verifier": ")" + verifier + R"("})");
    EXPECT_EQ(header(sent[0], "Authorization"), std::nullopt);
    // The scripted sequence ends with the local logout.
    EXPECT_EQ(script->paths().back(), "logout?scope=local");

    EXPECT_EQ(signin::session(*bridge).token, prefix() + "google");
    EXPECT_EQ(signin::session(*bridge).email, "gus@example.com");
    EXPECT_TRUE(signin::session(*bridge).google_login->is_finished());
    // Once finished, the attempt no longer holds its verifier.
    EXPECT_EQ(signin::session(*bridge).google_login->verifier_text(), std::nullopt);
    EXPECT_EQ(signin::session(*bridge).google_login->error_text(), std::nullopt);
    EXPECT_EQ(*test.restored, std::vector<WindowHandle>{77});
    EXPECT_TRUE(closed());
    // A fresh Bridge over the same folder reads the same token, so the credential was stored on
    // disk.
    EXPECT_EQ(signin::session(*make_test_bridge(dir / "account", script, test.seams)).token, prefix() + "google");
}

TEST_F(GoogleTest, WindowWithoutBothTitleTextsIsNotBroughtBack) {
    // Each title lacks one of the two texts in its exact case, so desktop_window finds no window.
    for (const char* title : {"Pomeridge", "Your design families", "pomeridge - Your design families"}) {
        WindowFunctions window;
        window.foreground = [title] {
            return std::optional<std::pair<WindowHandle, std::string>>(
                std::pair<WindowHandle, std::string>{5, title});
        };
        EXPECT_EQ(desktop_window(window), std::nullopt) << title;
    }
    test.seams->window.foreground = [] {
        return std::optional<std::pair<WindowHandle, std::string>>(
            std::pair<WindowHandle, std::string>{5, "Browser"});
    };
    start();
    script_google_success();
    // Sign-in still succeeds, but the "Browser" window is not brought back.
    EXPECT_EQ(callback("/auth/callback?code=abc").status, 200);
    EXPECT_TRUE(test.restored->empty());
}

TEST_F(GoogleTest, RejectedCodeFailsTheAttempt) {
    const std::string first = start();
    // The token endpoint refuses the code, so pairing never starts and only this one request is
    // made.
    script->queue("token?grant_type=pkce", answer(400, R"({"error_code": "bad_code_verifier"})"));
    const RawAnswer got = callback("/auth/callback?code=rejected");
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, FAILURE_PAGE);
    EXPECT_EQ(route_headers(got.head),
              "Content-Type: text/html; charset=utf-8\nCache-Control: no-store\n"
              "Referrer-Policy: no-referrer\nX-Frame-Options: DENY\n");
    EXPECT_EQ(script->paths(), std::vector<std::string>{"token?grant_type=pkce"});
    EXPECT_TRUE(signin::session(*bridge).google_login->is_finished());
    EXPECT_EQ(signin::session(*bridge).google_login->error_text(), COULD_NOT_FINISH);
    // hosted_state reports the failed attempt while no credential is held.
    EXPECT_EQ(failure_of([&] { signin::hosted_state(*bridge); }), COULD_NOT_FINISH);
    EXPECT_TRUE(closed());

    // The next /login makes a new attempt with a new verifier and address.
    const std::string second = start();
    // The new attempt gets a new verifier and port, and since it has no error yet, hosted_state
    // falls back to asking for sign-in.
    EXPECT_NE(first, second);
    EXPECT_EQ(failure_of([&] { signin::hosted_state(*bridge); }), "Sign in to continue");
}

TEST_F(GoogleTest, PairingFailureAfterTheExchangeFailsTheAttempt) {
    start();
    script->queue("token?grant_type=pkce", answer(200, GRANT));
    script->queue("device/start", answer(200, R"({"id": 1})"));
    script->queue("device/approve", answer(200, "{}"));
    // The exchange succeeds, but the paired token lacks the expected prefix, so no token is kept
    // and the Supabase session is still logged out.
    script->queue("device/exchange", answer(200, R"({"token": "zzz_wrong"})"));
    script->queue("logout?scope=local", answer(204, ""));
    EXPECT_EQ(callback("/auth/callback?code=abc").status, 400);
    EXPECT_EQ(signin::session(*bridge).google_login->error_text(), COULD_NOT_FINISH);
    EXPECT_EQ(signin::session(*bridge).token, std::nullopt);
    EXPECT_EQ(script->paths().back(), "logout?scope=local");
}

TEST_F(GoogleTest, ExpiryOnTheInjectedClock) {
    const std::string first = start();
    // One second before the lifetime ends, /login still returns the open attempt.
    test.clock->advance(GOOGLE_LOGIN_LIFETIME - std::chrono::seconds(1));
    EXPECT_EQ(start(), first);  // still open
    EXPECT_FALSE(signin::session(*bridge).google_login->is_finished());

    test.clock->advance(std::chrono::seconds(1));
    // At the deadline no code is accepted any more, whether or not the serving
    // thread has ended yet.
    if (const RawAnswer raw = send_request(port(), get_request("/auth/callback?code=late", host()));
        raw.connected && !raw.raw.empty()) {
        EXPECT_EQ(raw.status, 400);
    }
    ASSERT_TRUE(wait_until([&] { return signin::session(*bridge).google_login->is_finished(); }));
    EXPECT_TRUE(closed());
    // The late code was never exchanged.
    EXPECT_TRUE(script->sent().empty());
    EXPECT_EQ(signin::session(*bridge).google_login->error_text(), EXPIRED);
    EXPECT_EQ(signin::session(*bridge).google_login->verifier_text(), std::nullopt);
    EXPECT_EQ(failure_of([&] { signin::hosted_state(*bridge); }), EXPIRED);

    const std::string second = start();
    EXPECT_NE(second, first);
    EXPECT_FALSE(signin::session(*bridge).google_login->is_finished());
}

// While a credential is held, hosted_state asks the service for state and succeeds despite the
// expired attempt; once the token is removed, EXPIRED shows again.
TEST_F(GoogleTest, HeldCredentialHidesTheAttemptError) {
    start();
    test.clock->advance(GOOGLE_LOGIN_LIFETIME);
    ASSERT_TRUE(wait_until([&] { return signin::session(*bridge).google_login->is_finished(); }));
    signin::session(*bridge).token = prefix() + "held";
    script->queue("state", answer(200, R"({"customer": "c1"})"));
    EXPECT_EQ(failure_of([&] { signin::hosted_state(*bridge); }), "");
    signin::session(*bridge).token.reset();
    EXPECT_EQ(failure_of([&] { signin::hosted_state(*bridge); }), EXPIRED);
}

TEST_F(GoogleTest, CodeIsExchangedWithoutTheBridgeLock) {
    start();
    script_google_success();
    // The test holds the Bridge lock, yet the token request still goes out, so the exchange runs
    // unlocked; storing the token waits for the lock.
    std::unique_lock held(bridge->lock);
    auto browser = std::async(std::launch::async, [&] { return callback("/auth/callback?code=abc"); });
    // Supabase Auth is asked while this thread still holds the bridge lock ...
    EXPECT_TRUE(wait_until([&] { return !script->sent().empty(); }));
    EXPECT_EQ(script->paths(), std::vector<std::string>{"token?grant_type=pkce"});
    EXPECT_FALSE(signin::session(*bridge).token);
    // ... and the pairing waits for it.
    held.unlock();
    EXPECT_EQ(browser.get().status, 200);
    EXPECT_EQ(signin::session(*bridge).token, prefix() + "google");
}

// handle_one serves at most one connection per call and returns whether it served one; two clients
// at once need two turns, in either order.
TEST(CallbackServer, OneRequestPerTurn) {
    std::atomic<int> handled = 0;
    CallbackServer server([&](const net::Request& request) {
        ++handled;
        net::Response response;
        response.headers = {{"Content-Type", "text/plain"}};
        response.body = request.target;
        return response;
    });
    ASSERT_NE(server.port(), 0);
    // Nobody calls: the turn ends without handling anything.
    EXPECT_FALSE(server.handle_one(std::chrono::milliseconds(1)));

    auto first = std::async(std::launch::async, [&] {
        return send_request(server.port(), get_request("/one", "x"));
    });
    auto second = std::async(std::launch::async, [&] {
        return send_request(server.port(), get_request("/two", "x"));
    });
    while (handled < 2)
        server.handle_one(std::chrono::milliseconds(500));
    const std::string bodies = first.get().body + second.get().body;
    EXPECT_TRUE(bodies == "/one/two" || bodies == "/two/one") << bodies;

    // An oversized header gets the standard refusal, not the handler.
    auto big = std::async(std::launch::async, [&] {
        // A 70000-byte header line is answered 400 in its own turn, and the handler count stays at
        // 2.
        return send_request(server.port(), "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n");
    });
    EXPECT_TRUE(server.handle_one(std::chrono::seconds(10)));
    EXPECT_EQ(big.get().status, 400);
    EXPECT_EQ(handled, 2);

    // After close, a turn handles nothing and connections are refused.
    server.close();
    EXPECT_FALSE(server.handle_one(std::chrono::milliseconds(1)));
    EXPECT_FALSE(send_request(server.port(), get_request("/", "x")).connected);
}

}  // namespace
}  // namespace quiltarium
