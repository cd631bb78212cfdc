// Password sign-in, device pairing, password recovery and sign-out, against a
// scripted account service at the network seam.
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "tests/support/bridge_fixture.hpp"

namespace quiltarium {
namespace {

using namespace testing;

// Page messages that the tests compare against failure_of results. ENTER_BOTH is the one answer to
// every malformed password body, so the refusal tests show only that some body check fired before
// any request, not which one.
const char* ENTER_BOTH = "Enter your email address and password.";
const char* ENTER_EMAIL = "Enter your email address.";
const char* ALREADY = "You are already signed in. Sign out before changing accounts.";
const char* NOT_COMPLETED = "Sign-in could not be completed. Please try again.";

// Canned successful password grant with access and refresh tokens and a user whose email the
// session is expected to keep. Tests also pass it straight to finish_auth, and check that neither
// token is ever found in session.bin.
const std::string GRANT = R"({"access_token": "supabase-access", "refresh_token": "supabase-refresh",)"
                          R"( "user": {"id": "u1", "email": "ann@example.com"}})";

// Builds the result by appending unit count times, so a count of 0 gives the empty string. Used
// for length limits: repeat("a", 308) + "@example.com" is 308 + 12 = 320 characters.
std::string repeat(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += unit;
    return out;
}

// Adds two helpers to BridgeTest, whose bridge, script, account and test members every test here
// uses.
struct PasswordTest : BridgeTest {
    // Builds the body password_login takes, with both fields as strings; the refusal tests build
    // other shapes by hand.
    json::value body(const std::string& email, const std::string& password) {
        return json::object{{"email", email}, {"password", password}};
    }
    // Queues one complete successful flow: the grant, then script_pairing for the device steps
    // ending in device_token. A test that signs in twice calls this once per sign-in. The default
    // token starts with prefix(); the pairing-failure cases show that a token lacking it at the
    // start is refused.
    void script_success(const std::string& device_token = prefix() + "device-1") {
        script->queue("token?grant_type=password", answer(200, GRANT));
        script_pairing(*script, device_token);
    }
};

// Full happy path: the order of the five calls, each request's URL, body and headers, that the
// challenge sent first is the SHA-256 hex of the verifier sent later, and that only the device
// token is stored.
TEST_F(PasswordTest, SignInPairsTheDeviceAndEndsTheSupabaseSession) {
    script_success();
    // The email has leading spaces and a trailing tab to show trimming, while the password's inner
    // and outer spaces must reach the grant unchanged.
    const json::value result = signin::password_login(*bridge, body("  ann@example.com\t", "  pass word  "));
    EXPECT_EQ(json_text(result), R"({"ok": true, "session_only": false})");
    EXPECT_EQ(signin::session(*bridge).token, prefix() + "device-1");
    EXPECT_EQ(signin::session(*bridge).email, "ann@example.com");

    const auto sent = script->sent();
    // ASSERT rather than EXPECT, because the checks below index sent[0] to sent[4] and would read
    // out of range if fewer calls had been made.
    ASSERT_EQ(script->paths(), (std::vector<std::string>{"token?grant_type=password", "device/start",
                                                         "device/approve", "device/exchange",
                                                         "logout?scope=local"}));
    // The grant: trimmed e-mail, password as given, no bearer.
    EXPECT_EQ(sent[0].url, "https://account.test/auth/v1/token?grant_type=password");
    EXPECT_EQ(sent[0].body, R"({"email": "ann@example.com", "password": "  pass word  "})");
    // The grant carries the apikey header but no bearer, since no token exists yet at this step.
    EXPECT_EQ(header(sent[0], "Authorization"), std::nullopt);
    ASSERT_TRUE(header(sent[0], "apikey"));
    EXPECT_EQ(header(sent[0], "apikey"), "sb_publishable_test");

    // device/start: anonymous, with the challenge of the verifier sent later.
    EXPECT_EQ(sent[1].url, "https://account.test/functions/v1/quiltarium/device/start");
    EXPECT_EQ(header(sent[1], "Authorization"), std::nullopt);
    // The challenge is read from device/start now but checked only once the verifier appears in
    // device/exchange, two calls later.
    const json::value start = parse_json(sent[1].body);
    const std::string challenge(start.at("challenge").as_string());

    // device/approve: the Supabase access token as bearer.
    ASSERT_TRUE(header(sent[2], "Authorization"));
    EXPECT_EQ(header(sent[2], "Authorization"), "Bearer supabase-access");
    EXPECT_EQ(sent[2].body, R"({"id": "pairing-1"})");

    // device/exchange: anonymous, id then verifier.
    EXPECT_EQ(header(sent[3], "Authorization"), std::nullopt);
    const json::value exchange = parse_json(sent[3].body);
    const std::string verifier(exchange.at("verifier").as_string());
    // The exact body match fixes the key order, id before verifier, and requires the same id that
    // device/approve sent.
    EXPECT_EQ(sent[3].body, R"({"id": "pairing-1", "verifier": ")" + verifier + R"("})");
    EXPECT_EQ(verifier.size(), 64u);
    // All 64 characters must be lowercase hex digits; an uppercase letter would be found by
    // find_first_not_of and fail.
    EXPECT_EQ(verifier.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(challenge, sha256_hex(verifier));

    // The Supabase session of this sign-in ends at once.
    EXPECT_EQ(sent[4].url, "https://account.test/auth/v1/logout?scope=local");
    // The Supabase logout sends an empty JSON object and uses the grant's access token as bearer.
    EXPECT_EQ(sent[4].body, "{}");
    EXPECT_EQ(header(sent[4], "Authorization"), "Bearer supabase-access");

    // Only the device credential reached the disk.
    const std::string stored = read_text(account / "session.bin");
    for (const char* secret : {"supabase-access", "supabase-refresh", "pass word"})
        EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
    // A second bridge over the same account folder reads the credential back from disk, so it was
    // saved and not only held in memory.
    EXPECT_EQ(signin::session(*make_test_bridge(account, script, test.seams)).token, prefix() + "device-1");
}

// Two sign-ins on one bridge. The token is reset between them because a held credential makes
// password_login refuse with ALREADY.
TEST_F(PasswordTest, EveryPairingUsesAFreshVerifier) {
    script_success();
    signin::password_login(*bridge, body("ann@example.com", "pw"));
    signin::session(*bridge).token.reset();
    script_success();
    signin::password_login(*bridge, body("ann@example.com", "pw"));
    std::vector<std::string> verifiers;
    // Of the ten requests sent, keeps only the device/exchange ones, matched by path.
    for (const auto& request : script->sent())
        if (Script::path_of(request.url) == "device/exchange")
            verifiers.emplace_back(parse_json(request.body).at("verifier").as_string());
    ASSERT_EQ(verifiers.size(), 2u);
    EXPECT_NE(verifiers[0], verifiers[1]);
}

TEST_F(PasswordTest, RefusedBodiesSendNothing) {
    // 308 'a' plus the 12 characters of "@example.com" make 320, which the limits test accepts.
    // Prefixing "a" gives 321 and is refused. A leading space also gives 321 and is refused, even
    // though trimming would leave 320, so length is judged before trimming.
    const std::string at320 = repeat("a", 308) + "@example.com";  // 320 characters
    ASSERT_EQ(at320.size(), 320u);
    // Missing or non-string fields, blank emails including non-ASCII white space, no "@", an
    // overlong email, an empty password, 4097 one- or two-byte password characters, and bodies
    // that are not objects.
    const json::value cases[] = {
        json::object{},
        json::object{{"email", "ann@example.com"}},
        json::object{{"password", "pw"}},
        json::object{{"email", 5}, {"password", "pw"}},
        json::object{{"email", "ann@example.com"}, {"password", nullptr}},
        json::object{{"email", "   "}, {"password", "pw"}},
        json::object{{"email", "\xE3\x80\x80\t"}, {"password", "pw"}},  // ideographic space
        json::object{{"email", "ann.example.com"}, {"password", "pw"}},
        json::object{{"email", "a" + at320}, {"password", "pw"}},
        json::object{{"email", " " + at320}, {"password", "pw"}},  // blanks count
        json::object{{"email", "ann@example.com"}, {"password", ""}},
        json::object{{"email", "ann@example.com"}, {"password", repeat("p", 4097)}},
        json::object{{"email", "ann@example.com"}, {"password", repeat("\xC3\xA9", 4097)}},
        json::array{"ann@example.com", "pw"},
        json::value("ann@example.com"),
    };
    for (const json::value& c : cases) {
        // The trace is cut to 80 characters so the 4097-character cases do not flood the output.
        SCOPED_TRACE(json_text(c).substr(0, 80));
        EXPECT_EQ(failure_of([&] { signin::password_login(*bridge, c); }), ENTER_BOTH);
    }
    // No case reached the network.
    EXPECT_TRUE(script->sent().empty());
}

// Cases that must pass: a 320-character email even at 628 bytes, and exactly 4096 password
// characters whether that is 4096 or 8192 bytes. A bare "@" also passes.
TEST_F(PasswordTest, LimitsAreInclusiveAndCountCharacters) {
    const std::string at320 = repeat("\xC3\xA4", 308) + "@example.com";  // 320 characters, 628 bytes
    const json::value cases[] = {
        body(at320, "pw"),
        body(repeat("a", 308) + "@example.com", "pw"),
        body("ann@example.com", repeat("p", 4096)),
        body("ann@example.com", repeat("\xC3\xA9", 4096)),
        body("@", "pw"),  // no other test of the address's form
    };
    for (const json::value& c : cases) {
        SCOPED_TRACE(json_text(c).substr(0, 60));
        // Each passing case leaves a held credential, which would make the next one fail with
        // ALREADY. So the token is cleared and a fresh flow queued every time.
        signin::session(*bridge).token.reset();
        script_success();
        // failure_of gives "" when the call throws nothing, so an empty string here means success.
        EXPECT_EQ(failure_of([&] { signin::password_login(*bridge, c); }), "");
    }
}

// With a credential held, a valid body gets ALREADY but a malformed one gets ENTER_BOTH, so the
// body checks run before the held-credential check. Neither call sends anything.
TEST_F(PasswordTest, HeldCredentialRefusesAfterTheBodyChecks) {
    signin::session(*bridge).token = prefix() + "held";
    EXPECT_EQ(failure_of([&] { signin::password_login(*bridge, body("ann@example.com", "pw")); }), ALREADY);
    EXPECT_EQ(failure_of([&] { signin::password_login(*bridge, body("ann.example.com", "pw")); }), ENTER_BOTH);
    EXPECT_TRUE(script->sent().empty());
}

// Maps each grant answer to its page message: the error_code for a 400, the wait message for any
// 429, the incorrect-credentials message for a 401, and separate messages for a 5xx, a JSON
// non-object and no answer. A 200 that is not JSON reads as unreachable, not as unexpected.
TEST_F(PasswordTest, SupabaseRefusalsReachThePage) {
    struct {
        Canned canned;
        const char* message;
    } cases[] = {
        {answer(400, R"({"error_code": "email_not_confirmed"})"),
         "Please confirm your email before signing in."},
        {answer(429, R"({"error_code": "invalid_credentials"})"),
         "Please wait a minute before trying to sign in again."},
        {answer(400, R"({"error_code": "invalid_credentials"})"),
         "The email or password is incorrect. Please try again."},
        {answer(401, "{}"), "The email or password is incorrect. Please try again."},
        {answer(500, "<html>"), "Sign-in is temporarily unavailable. Please try again."},
        {answer(200, "[]"), "The account service returned an unexpected response. Please try again."},
        {answer(200, "not json"),
         "Could not reach the account service. Check your connection and try again."},
        {no_answer(), "Could not reach the account service. Check your connection and try again."},
    };
    // One grant answer is queued per case. None succeeds, so no pairing starts and no token is
    // set.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        script->queue("token?grant_type=password", c.canned);
        EXPECT_EQ(failure_of([&] { signin::password_login(*bridge, body("ann@example.com", "pw")); }),
                  c.message);
    }
    // Nothing but the grant was ever sent, and nothing changed.
    for (const std::string& path : script->paths())
        EXPECT_EQ(path, "token?grant_type=password");
    EXPECT_EQ(signin::session(*bridge).token, std::nullopt);
}

// A grant whose access_token is missing, empty, not text or null ends with NOT_COMPLETED. Exactly
// four grant calls are sent: no pairing and no logout.
TEST_F(PasswordTest, GrantWithoutAccessTokenMakesNoFurtherCall) {
    for (const char* grant : {"{}", R"({"access_token": ""})", R"({"access_token": 7})",
                              R"({"access_token": null, "user": {"email": "a@b"}})"}) {
        SCOPED_TRACE(grant);
        script->queue("token?grant_type=password", answer(200, grant));
        EXPECT_EQ(failure_of([&] { signin::password_login(*bridge, body("ann@example.com", "pw")); }),
                  NOT_COMPLETED);
    }
    EXPECT_EQ(script->paths(), std::vector<std::string>(4, "token?grant_type=password"));
    // finish_auth given an array instead of an object fails with the same message.
    EXPECT_EQ(failure_of([&] { signin::finish_auth(*bridge, json::value(json::array{})); }), NOT_COMPLETED);
}

// Once the grant succeeds, any pairing failure must still end with a Supabase logout, leave no
// token and write no session.bin. The message comes from the failing step: the service's error
// text, a quoted missing field, a connection message, a generic text for the 401, or NOT_COMPLETED
// for a device token that is absent, not text or lacks the prefix at its start.
TEST_F(PasswordTest, PairingFailuresEndTheSupabaseSessionAndChangeNothing) {
    struct {
        const char* name;
        std::vector<std::pair<std::string, Canned>> steps;
        std::string message;
    } cases[] = {
        {"start refused", {{"device/start", answer(503, R"({"error": "Pairing is paused"})")}},
         "Pairing is paused"},
        {"start without id", {{"device/start", answer(200, R"({"other": 1})")}}, "'id'"},
        {"start unreachable", {{"device/start", no_answer()}},
         "Connection interrupted. Saved labels will be restored when you reconnect."},
        {"approve refused",
         {{"device/start", answer(200, R"({"id": 9})")}, {"device/approve", answer(401, "")}},
         "Account service unavailable"},
        {"exchange without token",
         {{"device/start", answer(200, R"({"id": 9})")},
          {"device/approve", answer(200, "{}")},
          {"device/exchange", answer(200, R"({"id": 9})")}},
         NOT_COMPLETED},
        {"exchange without prefix",
         {{"device/start", answer(200, R"({"id": 9})")},
          {"device/approve", answer(200, "{}")},
          {"device/exchange", answer(200, R"({"token": "xyz_device"})")}},
         NOT_COMPLETED},
        {"exchange with the prefix not at the start",
         {{"device/start", answer(200, R"({"id": 9})")},
          {"device/approve", answer(200, "{}")},
          {"device/exchange", answer(200, json_text(json::object{{"token", "x" + prefix()}}))}},
         NOT_COMPLETED},
        {"exchange token not text",
         {{"device/start", answer(200, R"({"id": 9})")},
          {"device/approve", answer(200, "{}")},
          {"device/exchange", answer(200, R"({"token": 12})")}},
         NOT_COMPLETED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script& s = *script;
        {
            // The script is cleared under its own mutex before each case, because the cases share
            // one script and an answer left over from one case would be consumed by the next.
            std::lock_guard hold(s.mutex);
            s.requests.clear();
            s.answers.clear();
        }
        s.queue("token?grant_type=password", answer(200, GRANT));
        for (const auto& [path, canned] : c.steps)
            s.queue(path, canned);
        // A logout answer is queued in every case, so the last path shows the logout was sent
        // after the failure.
        s.queue("logout?scope=local", answer(204, ""));
        EXPECT_EQ(failure_of([&] { signin::password_login(*bridge, body("ann@example.com", "pw")); }),
                  c.message);
        EXPECT_EQ(s.paths().back(), "logout?scope=local");
        EXPECT_EQ(signin::session(*bridge).token, std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(account / "session.bin"));
    }
}

// Whatever the Supabase logout returns (no answer, a 500 or a 401), the sign-in reports success
// and keeps the device token.
TEST_F(PasswordTest, SupabaseLogoutFailureDoesNotFailTheSignIn) {
    for (Canned logout : {no_answer(), answer(500, R"({"error": "down"})"), answer(401, "")}) {
        // Cleared each round because the previous round stored the "ok" token.
        signin::session(*bridge).token.reset();
        script->queue("token?grant_type=password", answer(200, GRANT));
        script->queue("device/start", answer(200, R"({"id": "p"})"));
        script->queue("device/approve", answer(200, "{}"));
        script->queue("device/exchange",
                      answer(200, json_text(json::object{{"token", prefix() + "ok"}})));
        script->queue("logout?scope=local", logout);
        EXPECT_EQ(json_text(signin::password_login(*bridge, body("ann@example.com", "pw"))),
                  R"({"ok": true, "session_only": false})");
        EXPECT_EQ(signin::session(*bridge).token, prefix() + "ok");
    }
}

// finish_auth with a credential already held. A failed approval keeps the held token and email; a
// later successful pairing replaces both.
TEST_F(PasswordTest, FinishAuthReplacesAHeldCredentialAndKeepsItOnApprovalRefusal) {
    signin::save_session(*bridge, prefix() + "held", "held@example.com");
    // A 401 to the approval (bearer: the access token) does not forget the held one.
    script->queue("device/start", answer(200, R"({"id": 1})"));
    script->queue("device/approve", answer(401, R"({"error": "Token expired"})"));
    script->queue("logout?scope=local", answer(204, ""));
    // Starting from the parsed grant skips the password call, so the flow begins at device/start.
    // The 401's error text becomes the message.
    EXPECT_EQ(failure_of([&] { signin::finish_auth(*bridge, parse_json(GRANT)); }), "Token expired");
    EXPECT_EQ(signin::session(*bridge).token, prefix() + "held");
    EXPECT_EQ(signin::session(*bridge).email, "held@example.com");

    script_pairing(*script, prefix() + "replacement");
    // This grant has no user, so the email becomes empty both in memory and in what a fresh bridge
    // reads from disk.
    signin::finish_auth(*bridge, parse_json(R"({"access_token": "t"})"));  // no user: no e-mail
    EXPECT_EQ(signin::session(*bridge).token, prefix() + "replacement");
    EXPECT_EQ(signin::session(*bridge).email, std::nullopt);
    EXPECT_EQ(signin::session(*make_test_bridge(account, script, test.seams)).email, std::nullopt);
}

TEST_F(PasswordTest, StorageFailureAnswersSessionOnly) {
    script_success();
    // The injected fault throws at the rename step, so the file is never put in place. The sign-in
    // still succeeds, reporting session_only true, with the token kept in memory.
    set_atomic_write_fault([](std::string_view step) {
        if (step == "rename")
            throw std::system_error(std::make_error_code(std::errc::permission_denied), "injected");
    });
    const json::value result = signin::password_login(*bridge, body("ann@example.com", "pw"));
    set_atomic_write_fault(nullptr);
    EXPECT_EQ(json_text(result), R"({"ok": true, "session_only": true})");
    EXPECT_EQ(signin::session(*bridge).token, prefix() + "device-1");
}

// Copies the test seams with the protection backend set to none. The sign-in then fails with a
// platform message, yet a Supabase logout is still the last call sent.
TEST_F(PasswordTest, NoProtectionBackendFailsTheSignIn) {
    auto none = std::make_shared<SigninSeams>(*test.seams);
    none->backend = ProtectionBackend::none;
    auto b = make_test_bridge(account, script, none);
    script_success();
    EXPECT_EQ(failure_of([&] { signin::password_login(*b, body("ann@example.com", "pw")); }),
              "Secure desktop sign-in currently requires Windows");
    EXPECT_EQ(script->paths().back(), "logout?scope=local");
}

// recover sends only the trimmed email, with no bearer, to the recover path. The redirect_to
// target has ':', '/', '?' and '=' percent-encoded.
TEST_F(PasswordTest, RecoverSendsTheTrimmedAddressAndTheResetTarget) {
    script->queue("recover?redirect_to=https%3A%2F%2Fwww.test%2F%3Freset%3D1", answer(200, ""));
    // A held credential does not block recovery.
    signin::session(*bridge).token = prefix() + "held";  // no test for a held credential
    EXPECT_EQ(json_text(signin::recover(*bridge, json::object{{"email", " ann@example.com\n"}})),
              R"({"ok": true})");
    const auto sent = script->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url,
              "https://account.test/auth/v1/recover?redirect_to=https%3A%2F%2Fwww.test%2F%3Freset%3D1");
    EXPECT_EQ(sent[0].body, R"({"email": "ann@example.com"})");
    EXPECT_EQ(header(sent[0], "Authorization"), std::nullopt);
}

// recover refuses missing, null, non-text, "@"-less and 321-character addresses with ENTER_EMAIL
// and sends nothing.
TEST_F(PasswordTest, RecoverChecksItsBody) {
    const json::value refused[] = {
        json::object{},
        json::object{{"email", nullptr}},
        json::object{{"email", 3}},
        json::object{{"email", "ann.example.com"}},
        json::object{{"email", repeat("a", 309) + "@example.com"}},  // 321 characters
    };
    for (const json::value& c : refused) {
        SCOPED_TRACE(json_text(c).substr(0, 60));
        EXPECT_EQ(failure_of([&] { signin::recover(*bridge, c); }), ENTER_EMAIL);
    }
    EXPECT_TRUE(script->sent().empty());

    // A blank address around "@" is not refused here; Supabase Auth judges it.
    script->always("recover?redirect_to=https%3A%2F%2Fwww.test%2F%3Freset%3D1", answer(200, "{}"));
    // " @ " trims to "@", which passes here; the sent body carries the trimmed value.
    EXPECT_EQ(failure_of([&] { signin::recover(*bridge, json::object{{"email", " @ "}}); }), "");
    EXPECT_EQ(script->sent().back().body, R"({"email": "@"})");
    script->always("recover?redirect_to=https%3A%2F%2Fwww.test%2F%3Freset%3D1", answer(429, "{}"));
    // A 429 on recovery gives the same wait message as on sign-in.
    EXPECT_EQ(failure_of([&] { signin::recover(*bridge, json::object{{"email", "a@b"}}); }),
              "Please wait a minute before trying to sign in again.");
}

// logout posts an empty object to device/signout with the device token as bearer. It then clears
// the token and email and deletes session.bin, but leaves session_only as it was.
TEST_F(PasswordTest, LogoutRevokesThenForgets) {
    signin::save_session(*bridge, prefix() + "held", "ann@example.com");
    signin::session(*bridge).session_only = true;  // kept as it is by sign-out
    script->queue("device/signout", answer(200, R"({"ok": true})"));
    EXPECT_EQ(json_text(signin::logout(*bridge)), R"({"ok": true})");
    const auto sent = script->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, "https://account.test/functions/v1/quiltarium/device/signout");
    EXPECT_EQ(sent[0].body, "{}");
    EXPECT_EQ(header(sent[0], "Authorization"), "Bearer " + prefix() + "held");
    EXPECT_EQ(signin::session(*bridge).token, std::nullopt);
    EXPECT_EQ(signin::session(*bridge).email, std::nullopt);
    EXPECT_TRUE(signin::session(*bridge).session_only);
    EXPECT_FALSE(std::filesystem::exists(account / "session.bin"));

    // With nothing held, logout fails at once and sends no second request.
    EXPECT_EQ(failure_of([&] { signin::logout(*bridge); }), "Sign in to continue");
    EXPECT_EQ(script->sent().size(), 1u);
}

// Without an answer, logout fails and keeps both the token and the file.
TEST_F(PasswordTest, LogoutFailureKeepsTheSession) {
    signin::save_session(*bridge, prefix() + "held", "ann@example.com");
    script->queue("device/signout", no_answer());
    EXPECT_EQ(failure_of([&] { signin::logout(*bridge); }),
              "Connection interrupted. Saved labels will be restored when you reconnect.");
    EXPECT_EQ(signin::session(*bridge).token, prefix() + "held");
    EXPECT_TRUE(std::filesystem::exists(account / "session.bin"));

    // A 401 forgets the credential in memory only.
    script->queue("device/signout", answer(401, R"({"error": "Device revoked"})"));
    EXPECT_EQ(failure_of([&] { signin::logout(*bridge); }), "Device revoked");
    EXPECT_EQ(signin::session(*bridge).token, std::nullopt);
    EXPECT_EQ(signin::session(*bridge).email, std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(account / "session.bin"));
}

// Strips ASCII and Unicode white space from both ends but keeps inner spaces. All-blank or empty
// input gives "", and a two-byte non-space character is left untouched.
TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    struct {
        std::string in, out;
    } cases[] = {
        {"  a b  ", "a b"},
        {"\t\n\r\v\fa", "a"},
        {"\xC2\xA0" "a\xE2\x80\x83", "a"},  // no-break space, em space
        {"\xE3\x80\x80", ""},
        {"", ""},
        {"\xC3\xA9", "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trim_white_space(c.in), c.out);
    }
    // Counts characters, not bytes: a two-byte sequence, a four-byte sequence and one ASCII letter
    // are 7 bytes but 3 characters.
    EXPECT_EQ(character_count("\xC3\xA9\xF0\x9F\xA7\xB5" "a"), 3u);
}

}  // namespace
}  // namespace quiltarium
