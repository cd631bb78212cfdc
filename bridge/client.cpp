// The Bridge's two clients of the hosted account service: `request` for the
// account function and `auth_request` for Supabase Auth. Both POST JSON through the
// network seam (`client`) and turn every outcome into a value or a UserError.
#include <mutex>

#include "bridge/bridge.hpp"
#include "bridge/endpoints.hpp"
#include "bridge/not_known.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"

namespace quiltarium {

namespace {

constexpr auto CALL_WAIT = std::chrono::seconds(115);
constexpr auto AUTH_WAIT = std::chrono::seconds(30);

constexpr const char* UNAVAILABLE = "Account service unavailable";
constexpr const char* INTERRUPTED =
    "Connection interrupted. Saved labels will be restored when you reconnect.";
constexpr const char* AUTH_UNREACHABLE =
    "Could not reach the account service. Check your connection and try again.";

// The largest answer of the account function read, in bytes. The largest that the
// service asks for is a batch's labels (`batch/import`, `batch/receipt`: up to
// 15,000 designs of a chunk, some hundreds of bytes each) or a pass-through answer
// that carries back a request body (under 12 MB); 32 MB is well above both.
constexpr std::size_t ANSWER_LIMIT = 32'000'000;
constexpr const char* ANSWER_TOO_LARGE =
    "The account service sent an answer too large to read. Nothing was changed here; please try again later.";

// Memory that answers of the account function may take once parsed: a hostile or
// broken answer within ANSWER_LIMIT (32 MB of "[[],[],...]" builds some 500 MB)
// stops at it with ANSWER_TOO_LARGE.
ParseBudget& answer_parse_budget() {
    static ParseBudget* budget = new ParseBudget(std::size_t{256} << 20);  // never destroyed: request threads outlive main
    return *budget;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

std::string publishable_key(const json::object& config) {
    const json::value* key = config.if_contains("publishableKey");
    if (key == nullptr) {
        throw MissingMember("publishableKey");
    }
    return std::string(as_text(*key, "publishableKey"));
}

// A body that is not JSON, or any JSON value, without throwing.
std::optional<json::value> try_parse(std::string_view body) {
    try {
        return parse_json(body, answer_parse_budget(), ANSWER_DEPTH);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The user-facing text of an account-function error answer. An "error" member that
// is not a non-empty text (a number, an object, null) says nothing the page could
// show, so it counts as absent; an object with a "message" text is read through.
std::string error_message(std::string_view body) {
    const std::optional<json::value> parsed = try_parse(body);
    if (!parsed || !parsed->is_object()) {
        return UNAVAILABLE;
    }
    const json::value* error = parsed->as_object().if_contains("error");
    if (error == nullptr) {
        return UNAVAILABLE;
    }
    if (error->is_string() && !error->as_string().empty()) {
        return std::string(error->as_string());
    }
    if (error->is_object()) {
        const json::value* message = error->as_object().if_contains("message");
        if (message != nullptr && message->is_string() && !message->as_string().empty()) {
            return std::string(message->as_string());
        }
    }
    return UNAVAILABLE;
}

std::string auth_error_message(int status, std::string_view body) {
    std::optional<std::string> error_code;
    if (const std::optional<json::value> parsed = try_parse(body); parsed && parsed->is_object()) {
        const json::value* code = parsed->as_object().if_contains("error_code");
        if (code != nullptr && code->is_string()) {
            error_code = std::string(code->as_string());
        }
    }
    if (error_code == "email_not_confirmed") {
        return "Please confirm your email before signing in.";
    }
    if (status == 429) {
        return "Please wait a minute before trying to sign in again.";
    }
    if (error_code == "invalid_credentials" || status == 400 || status == 401) {
        return "The email or password is incorrect. Please try again.";
    }
    return "Sign-in is temporarily unavailable. Please try again.";
}

// A JSON POST to the account service: its publishable key, the bearer when there
// is one, no redirect followed (it would carry the credential to an address that
// is not the account service; a 3xx answer is an error answer) and the answer cap.
net::ClientRequest account_post(std::string url, const json::object& config, const std::string* bearer,
                                std::string body, std::chrono::seconds wait) {
    net::ClientRequest request;
    request.url = std::move(url);
    request.headers.push_back({"Content-Type", "application/json"});
    request.headers.push_back({"apikey", publishable_key(config)});
    if (bearer) request.headers.push_back({"Authorization", "Bearer " + *bearer});
    request.body = std::move(body);
    request.wait_timeout = wait;
    request.follow_redirects = false;
    request.max_answer_bytes = ANSWER_LIMIT;
    return request;
}

}  // namespace

json::value Bridge::request(std::string_view path, const json::value* data,
                            const std::optional<std::string>& bearer) {
    // Held for the whole exchange, so operations reach the account function one at
    // a time.
    const std::unique_lock<BridgeLock> held = hold();

    const net::ClientRequest request =
        account_post(endpoint + std::string(path), config, bearer ? &*bearer : nullptr,
                     counts_as_set(data) ? json_text(*data) : std::string("{}"), CALL_WAIT);
    net::ClientResponse response;
    try {
        response = client->post(request);
    } catch (const net::TransportError&) {
        throw UserError(INTERRUPTED);
    } catch (const net::AnswerTooLarge&) {
        throw UserError(ANSWER_TOO_LARGE);
    }

    if (is_success(response.status)) {
        try {
            // Counted against the budget for as long as the answer (not a copy of
            // it) is held.
            return parse_json(response.body, answer_parse_budget(), ANSWER_DEPTH);
        } catch (const UserError& e) {
            if (std::string_view(e.what()) == "Request too large") throw UserError(ANSWER_TOO_LARGE);
            throw;
        }
    }
    if (response.status == 401) {
        throw CredentialRefused(error_message(response.body));
    }
    if (response.status == 404) throw NotKnownThere(error_message(response.body));
    throw UserError(error_message(response.body));
}

json::object Bridge::auth_request(std::string_view path, const json::value& data,
                                  const std::optional<std::string>& access_token) {
    // Reads only `config`, which never changes after construction: no lock needed.
    const std::string root = supabase_root(config);
    if (!root.starts_with("https://")) {
        throw UserError("Sign-in requires a secure account service");
    }

    const bool with_token = access_token && !access_token->empty();
    const net::ClientRequest request = account_post(root + "/auth/v1/" + std::string(path), config,
                                                    with_token ? &*access_token : nullptr, json_text(data), AUTH_WAIT);
    net::ClientResponse response;
    try {
        response = client->post(request);
    } catch (const net::TransportError&) {
        throw UserError(AUTH_UNREACHABLE);
    } catch (const net::AnswerTooLarge&) {
        throw UserError(AUTH_UNREACHABLE);
    }

    if (!is_success(response.status)) {
        throw UserError(auth_error_message(response.status, response.body));
    }
    if (response.body.empty()) {
        return json::object();
    }
    std::optional<json::value> parsed = try_parse(response.body);
    if (!parsed) {
        throw UserError(AUTH_UNREACHABLE);
    }
    if (!parsed->is_object()) {
        throw UserError("The account service returned an unexpected response. Please try again.");
    }
    return std::move(parsed->as_object());
}

}  // namespace quiltarium
