// The stand-in's Supabase Auth: the password and PKCE grants, the browser's
// authorize step (which picks the configured Google account at once and redirects
// back with a code bound to the PKCE challenge), recover and logout. Error answers
// have Supabase's shape, {"code", "error_code", "msg"}.
#include <algorithm>

#include "standin/internal.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace quiltarium::standin::detail {

namespace {

// serve_auth cuts this many characters off the request path to get the operation, so only paths
// that start with this prefix may be routed to it.
constexpr std::string_view AUTH_ROOT = "/auth/v1/";

// Each random byte becomes two lower-case hex digits, so 24 bytes give 48 characters.
std::string random_hex(std::size_t bytes) { return hex_lower(random_bytes(bytes)); }

// These are the unreserved characters that PKCE verifiers and challenges may use: letters, digits
// and the four marks.
bool is_unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

// RFC 7636: verifiers and challenges are 43 to 128 unreserved characters.
bool is_pkce_text(std::string_view text) {
    // Both bounds are inclusive. An S256 challenge, the unpadded base64url form of a 32-byte
    // SHA-256 digest, is always 43 characters, so it just passes.
    return text.size() >= 43 && text.size() <= 128 &&
           std::all_of(text.begin(), text.end(), is_unreserved);
}

// A missing member and a member that is not a string both give nullopt. An empty string comes back
// as it is, so callers that need content check empty() themselves.
std::optional<std::string> text_of(const json::object& body, std::string_view key) {
    const json::value* value = body.if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->as_string());
}

// A new Supabase Auth session for the account: the token response.
Answer open_session(Data& data, const Account& account) {
    // The access token goes into the same sessions table that device_approve and logout consult.
    // The session starts not ended and stays usable until logout ends it.
    std::string access_token = "sbat_" + random_hex(24);
    data.sessions[access_token] = Session{account.email, false};
    json::object user{{"id", account.id},
                      {"aud", "authenticated"},
                      {"role", "authenticated"},
                      {"email", account.email}};
    return json_answer(200, json::object{{"access_token", access_token},
                                         {"token_type", "bearer"},
                                         {"expires_in", 3600},
                                         {"refresh_token", random_hex(12)},
                                         {"user", std::move(user)}});
}

Answer password_grant(Data& data, const json::object& body) {
    auto email = text_of(body, "email");
    auto password = text_of(body, "password");
    // Checks run in a fixed order: missing fields first, then the rate limit, which answers 429
    // before the password is tried, then one answer for both an unknown address and a wrong
    // password, and only after a correct password the unconfirmed check.
    if (!email || email->empty()) return auth_error(400, "validation_failed", "missing email or phone");
    if (!password || password->empty()) return auth_error(400, "validation_failed", "missing password");
    Account* account = data.find_account(*email);
    if (account && account->status == AccountStatus::rate_limited) {
        return auth_error(429, "over_request_rate_limit", "Request rate limit reached");
    }
    if (!account || !password_matches(*account, *password)) {
        return auth_error(400, "invalid_credentials", "Invalid login credentials");
    }
    if (account->status == AccountStatus::unconfirmed) {
        return auth_error(400, "email_not_confirmed", "Email not confirmed");
    }
    return open_session(data, *account);
}

// The code is looked up before the verifier's form is checked. A malformed or mismatching verifier
// leaves the code in place, so a corrected retry can still use it.
Answer pkce_grant(Data& data, const json::object& body) {
    auto code = text_of(body, "auth_code");
    auto verifier = text_of(body, "code_verifier");
    if (!code || code->empty() || !verifier || verifier->empty()) {
        return auth_error(400, "validation_failed", "invalid request: both auth code and code verifier should be non-empty");
    }
    auto found = data.codes.find(*code);
    if (found == data.codes.end()) {
        return auth_error(404, "flow_state_not_found", "invalid flow state, no valid flow state found");
    }
    if (!is_pkce_text(*verifier)) {
        return auth_error(400, "validation_failed", "code verifier should be at least 43 characters and at most 128 unreserved characters");
    }
    const AuthCode& bound = found->second;
    // For "plain" the verifier itself must equal the challenge. Otherwise it is hashed with
    // SHA-256 and base64url-encoded. authorize stores the method in lower case, so "S256" arrives
    // here as "s256" and takes the hash branch.
    std::string computed = bound.method == "plain" ? *verifier : base64url_encode(sha256(*verifier));
    if (computed != bound.challenge) {
        return auth_error(403, "bad_code_verifier", "code challenge does not match previously saved code verifier");
    }
    // A code is good for one exchange only
    std::string email = bound.email;
    // The code is erased before the account lookup, so it is used up even when its account no
    // longer exists and the answer is user_not_found.
    data.codes.erase(found);
    Account* account = data.find_account(email);
    if (!account) return auth_error(404, "user_not_found", "User not found");
    return open_session(data, *account);
}

Answer recover(Data& data, const json::object& body, const Target& target) {
    auto email = text_of(body, "email");
    if (!email || email->empty()) return auth_error(400, "validation_failed", "To send a recovery email, you need to provide the email address");
    // The request is only recorded, with the redirect_to query parameter or null, so tests can
    // read what was asked for; no mail goes anywhere.
    auto redirect_to = target.param("redirect_to");
    data.recoveries.push_back(json::object{
        {"email", *email},
        {"redirect_to", redirect_to ? json::value(*redirect_to) : json::value(nullptr)}});
    // Supabase answers the same whether or not the address has an account
    return json_answer(200, json::object{});
}

Answer logout(Data& data, const Incoming& request, const Target& target) {
    auto token = bearer(request);
    if (!token) return auth_error(401, "no_authorization", "This endpoint requires a Bearer token");
    auto session = data.sessions.find(*token);
    if (session == data.sessions.end() || session->second.ended) {
        return auth_error(401, "bad_jwt", "invalid JWT: unable to parse or verify signature");
    }
    // The scope defaults to "global" and must be one of three values. Whatever it is, only the
    // session of the presented token is marked ended; the scope is just recorded with the logout.
    std::string scope = target.param("scope").value_or("global");
    if (scope != "global" && scope != "local" && scope != "others") {
        return auth_error(400, "validation_failed", "Unsupported logout scope");
    }
    session->second.ended = true;
    data.logouts.push_back(json::object{{"email", session->second.email},
                                        {"scope", scope},
                                        {"access_token", *token}});
    // 204 is sent with no body.
    Answer answer;
    answer.status = 204;
    return answer;
}

// The browser's step: Google is taken as already answered with the configured
// account, so the browser goes straight back to redirect_to.
Answer authorize(Data& data, const Target& target) {
    // A missing provider parameter also fails this comparison, so only an explicit "google" goes
    // on.
    if (target.param("provider") != "google") {
        return auth_error(400, "validation_failed", "Unsupported provider: provider is not enabled");
    }
    auto redirect_to = target.param("redirect_to");
    // With no configured prefixes every redirect_to is refused.
    bool allowed = redirect_to && std::any_of(data.settings.redirect_prefixes.begin(),
                                              data.settings.redirect_prefixes.end(),
                                              [&](const std::string& prefix) {
                                                  return redirect_to->starts_with(prefix);
                                              });
    if (!allowed) return auth_error(400, "validation_failed", "redirect_to is not an allowed address");
    auto challenge = target.param("code_challenge");
    // The method is lower-cased before checking, so "S256" and "s256" are both accepted. A missing
    // method becomes the empty string and is refused.
    std::string method = lower_ascii(target.param("code_challenge_method").value_or(""));
    if (!challenge || !is_pkce_text(*challenge) || (method != "s256" && method != "plain")) {
        return auth_error(400, "validation_failed", "PKCE flow requires code_challenge and code_challenge_method s256 or plain");
    }

    // The answer of the browser round trip: a code, or Supabase's error parameters
    std::string base = *redirect_to;
    std::string fragment;
    // The fragment is split off so the query lands before it. For example, redirect_to
    // "app/cb?x=1#top" becomes Location "app/cb?x=1&code=<id>#top", and "app/cb" becomes
    // "app/cb?code=<id>".
    if (auto hash = base.find('#'); hash != std::string::npos) {
        fragment = base.substr(hash);
        base.resize(hash);
    }
    std::string query;
    const Account* account = data.settings.google_account
                                 ? data.find_account(*data.settings.google_account)
                                 : nullptr;
    // There are three outcomes: no configured Google account reads as the user cancelling, an
    // account name that is not in the data reads as a failed exchange, and otherwise a code is
    // issued.
    if (!data.settings.google_account) {
        query = form_encode({{"error", "access_denied"},
                             {"error_code", "access_denied"},
                             {"error_description", "The user cancelled the sign-in"}});
    } else if (!account) {
        query = form_encode({{"error", "server_error"},
                             {"error_code", "unexpected_failure"},
                             {"error_description", "Unable to exchange external code"}});
    } else {
        std::string code = new_uuid();
        // The code remembers the challenge, the lower-cased method and the account's e-mail
        // address. pkce_grant checks the verifier against them and removes the code after one
        // successful exchange.
        data.codes[code] = AuthCode{*challenge, method, account->email};
        query = form_encode({{"code", code}});
    }
    Answer answer;
    answer.status = 302;
    answer.headers = {{"Location", base + (base.find('?') == std::string::npos ? "?" : "&") + query + fragment},
                      {"Cache-Control", "no-store"}};
    return answer;
}

}  // namespace

Answer serve_auth(Data& data, const Incoming& request, const Target& target) {
    std::string_view operation = std::string_view(target.path).substr(AUTH_ROOT.size());

    // The browser opens authorize without the publishable key, as with Supabase
    if (operation == "authorize") {
        if (request.method != "GET") return auth_error(405, "method_not_allowed", "Method not allowed");
        return authorize(data, target);
    }
    if (auto refusal = api_key_refusal(data, request)) return *refusal;
    // An unknown operation gets 404 only after the key check, so a request without the key is
    // refused before the path is judged.
    if (operation != "token" && operation != "recover" && operation != "logout") {
        return auth_error(404, "not_found", "Not found");
    }
    if (request.method != "POST") return auth_error(405, "method_not_allowed", "Method not allowed");

    json::object body;
    if (!request.body.empty()) {
        json::value parsed;
        try {
            parsed = parse_json(request.body);
        } catch (const UserError& e) {
            // The parser's own message is appended to the fixed text.
            return auth_error(400, "bad_json", std::string("Could not parse request body as JSON: ") + e.what());
        }
        if (!parsed.is_object()) return auth_error(400, "bad_json", "Request body must be a JSON object");
        body = std::move(parsed.as_object());
    }

    if (operation == "recover") return recover(data, body, target);
    if (operation == "logout") return logout(data, request, target);
    // The grant type comes from the query string, not the body. A missing or unknown grant_type
    // ends in unsupported_grant_type.
    auto grant = target.param("grant_type");
    if (grant == "password") return password_grant(data, body);
    if (grant == "pkce") return pkce_grant(data, body);
    return auth_error(400, "unsupported_grant_type", "unsupported_grant_type");
}

}  // namespace quiltarium::standin::detail
