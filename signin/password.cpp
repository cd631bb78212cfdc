// Password sign-in with device pairing, the finishing step shared with Google
// sign-in, the password-recovery request and sign-out. The Supabase access token
// lives only inside one finish_auth; only the device credential is kept.
#include <exception>

#include <boost/json/object.hpp>

#include "bridge/bridge.hpp"
#include "signin/signin.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace quiltarium {

namespace {

constexpr const char* ENTER_EMAIL_AND_PASSWORD = "Enter your email address and password.";
constexpr const char* ENTER_EMAIL = "Enter your email address.";
constexpr const char* ALREADY_SIGNED_IN =
    "You are already signed in. Sign out before changing accounts.";
constexpr const char* NOT_COMPLETED = "Sign-in could not be completed. Please try again.";

const json::value* member(const json::value& object, std::string_view key) {
    const json::object* members = object.if_object();
    return members ? members->if_contains(key) : nullptr;
}

}  // namespace

// Holds the bridge lock for the whole sign-in. A non-object body, or a missing or non-string email
// or password, fails with the same message as a bad value. The '@' and 320-character checks look
// at the email as given, but only its trimmed form is sent. Passwords must be 1 to 4096
// characters.
json::value signin::password_login(Bridge& bridge, const json::value& body) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    const json::value* email_value = member(body, "email");
    const json::value* password_value = member(body, "password");
    if (!email_value || !email_value->is_string() || !password_value ||
        !password_value->is_string())
        throw UserError(ENTER_EMAIL_AND_PASSWORD);
    const std::string_view given_email = email_value->get_string();
    const std::string_view password = password_value->get_string();
    const std::string trimmed = trim_white_space(given_email);
    const std::size_t password_length = character_count(password);
    if (trimmed.empty() || given_email.find('@') == std::string_view::npos ||
        character_count(given_email) > 320 || password_length < 1 || password_length > 4096)
        throw UserError(ENTER_EMAIL_AND_PASSWORD);
    // A held but empty token counts as signed out, so only a non-empty credential blocks a second
    // sign-in.
    const std::optional<std::string>& held_token = session(bridge).token;
    if (held_token && !held_token->empty())
        throw UserError(ALREADY_SIGNED_IN);

    json::object grant;
    grant["email"] = trimmed;
    grant["password"] = password;
    // The Supabase Auth token result goes unchanged to finish_auth, which Google sign-in also
    // uses.
    const json::object result = bridge.auth_request("token?grant_type=password", grant);
    return finish_auth(bridge, result);
}

// Takes the bridge lock again even when password_login already holds it. It needs a non-empty
// access_token string in the result. That token is only used as a bearer for device approval and
// the final logout; only the device credential is saved.
json::value signin::finish_auth(Bridge& bridge, const json::value& result) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    const json::value* access_value = member(result, "access_token");
    if (!access_value || !access_value->is_string() || access_value->get_string().empty())
        throw UserError(NOT_COMPLETED);
    const std::string access_token(access_value->get_string());

    // Any failure in pairing or saving is held here rather than thrown, so the Supabase session
    // below is ended first; it is rethrown afterwards.
    std::exception_ptr failure;
    try {
        // The pairing verifier never leaves this call except in device/exchange;
        // the account service sees only its digest until then.
        const std::string verifier = hex_lower(random_bytes(32));
        // 32 random bytes become 64 hex characters; device/start receives only their SHA-256 hex.
        const std::string challenge = sha256_hex(verifier);

        const json::value start_body = json::object{{"challenge", challenge}};
        const json::value started = call(bridge, "device/start", &start_body, true);
        const json::value id = require(started, "id");

        const json::value approve_body = json::object{{"id", id}};
        // Unlike start and exchange, approval is sent with the Supabase access token as bearer
        // rather than anonymously or with the device credential.
        call(bridge, "device/approve", &approve_body, false, access_token);

        json::object exchange_body;
        exchange_body["id"] = id;
        exchange_body["verifier"] = verifier;
        const json::value exchange_value = exchange_body;
        // The exchange is anonymous: the id and the verifier prove this pairing. A token that is
        // missing, not a string or lacking the build's device-token prefix ends as NOT_COMPLETED.
        const json::value exchanged = call(bridge, "device/exchange", &exchange_value, true);
        const json::value* issued = member(exchanged, "token");
        if (!issued || !issued->is_string() ||
            !issued->get_string().subview().starts_with(device_token_prefix()))
            throw UserError(NOT_COMPLETED);

        // The email saved is the one in the Auth result's user object, not the one typed. It is
        // left empty when that member is absent or not a string.
        std::optional<std::string> account_email;
        if (const json::value* user = member(result, "user"))
            if (const json::value* address = member(*user, "email"); address && address->is_string())
                account_email = std::string(address->get_string());
        save_session(bridge, std::string(issued->get_string()), account_email);
    } catch (...) {
        failure = std::current_exception();
    }

    // End the Supabase Auth session of this sign-in whatever happened above.
    try {
        // Only UserError is swallowed, so a failed logout does not change the outcome of the
        // sign-in.
        bridge.auth_request("logout?scope=local", json::object{}, access_token);
    } catch (const UserError&) {
    }
    if (failure)
        std::rethrow_exception(failure);

    json::object answer;
    answer["ok"] = true;
    // True when save_session could not store the credential and kept it for this process only.
    answer["session_only"] = session(bridge).session_only;
    return answer;
}

json::value signin::recover(Bridge& bridge, const json::value& body) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    const json::value* email_value = member(body, "email");
    // A missing email becomes an empty string, which fails the '@' check and gives ENTER_EMAIL.
    const json::value given = email_value ? *email_value : json::value(json::string());
    if (!given.is_string() || given.get_string().subview().find('@') == std::string_view::npos ||
        character_count(given.get_string()) > 320)
        throw UserError(ENTER_EMAIL);

    const json::value* site = bridge.config.if_contains("websiteUrl");
    if (!site)
        throw MissingMember("websiteUrl");
    // Trailing slashes of the configured site are dropped before "/?reset=1" is added; the whole
    // address is percent-encoded into redirect_to.
    const std::string target = without_trailing_slashes(as_text(*site, "websiteUrl")) + "/?reset=1";

    json::object request;
    request["email"] = trim_white_space(given.get_string());
    bridge.auth_request("recover?redirect_to=" + percent_encode(target), request);
    return json::object{{"ok", true}};
}

json::value signin::logout(Bridge& bridge) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    const json::value empty = json::object{};
    // Sent with the held credential: with none it fails with "Sign in to continue". If the call
    // throws, the file and memory are left as they are, except for the clearing that call does on
    // a refused credential.
    call(bridge, "device/signout", &empty);
    // Forget the credential only after the account service revoked it.
    Session& current = session(bridge);
    current.token.reset();
    current.email.reset();
    std::error_code ignored;
    // A file that is already gone is not an error; removal failures are ignored.
    std::filesystem::remove(current.path, ignored);
    return json::object{{"ok", true}};
}

}  // namespace quiltarium
