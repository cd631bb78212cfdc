// Google sign-in through Supabase Auth with PKCE. One attempt owns a callback
// server on 127.0.0.1 and a serving thread; the attempt ends when a code is
// accepted or 600 seconds pass on the monotonic clock. The order of locks is
// always the attempt's guard first, the bridge lock second.
#include "signin/google_login.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

#include <thread>

#include <boost/json/object.hpp>

#include "bridge/bridge.hpp"
#include "bridge/endpoints.hpp"

namespace quiltarium {

namespace {

// User-facing refusals and failures; ANOTHER_OPEN also covers an attempt that cannot be
// constructed or that has already ended.
constexpr const char* UNSUPPORTED = "Unsupported sign-in provider";
constexpr const char* NOT_AVAILABLE = "Google sign-in is not available yet";
constexpr const char* ALREADY_SIGNED_IN =
    "You are already signed in. Sign out before changing accounts.";
constexpr const char* ANOTHER_OPEN = "Another sign-in is open. Finish it or try again shortly.";
constexpr const char* EXPIRED = "Google sign-in expired. Please try again.";
constexpr const char* NOT_FINISHED = "Google sign-in could not finish. Please try again.";

// Only a JSON true enables Google; an absent member or any other value reads as disabled.
bool google_enabled(const json::object& config) {
    const json::value* enabled = config.if_contains("googleEnabled");
    return enabled && enabled->is_bool() && enabled->get_bool();
}

}  // namespace

// ---- Bridge operations ------------------------------------------------------

json::value signin::auth_config(const Bridge& bridge) {
    return json::object{{"googleEnabled", google_enabled(bridge.config)}};
}

json::value signin::login(Bridge& bridge, const json::value& provider) {
    const std::unique_lock<BridgeLock> held = bridge.hold();
    Session& current = session(bridge);
    // A null provider is accepted; any value other than null or the text google is refused before
    // the other tests.
    const bool named_google = provider.is_string() && provider.get_string() == "google";
    if (!provider.is_null() && !named_google)
        throw UserError(UNSUPPORTED);
    if (named_google && !google_enabled(bridge.config))
        throw UserError(NOT_AVAILABLE);
    // An empty token counts as signed out.
    if (current.token && !current.token->empty())
        throw UserError(ALREADY_SIGNED_IN);

    std::optional<std::string> address;
    // An unfinished attempt is reused, so repeated requests get the same address and no second
    // server is started.
    if (current.google_login && !current.google_login->is_finished())
        address = current.google_login->url();
    // The attempt may finish between the test and the address; then a new one starts.
    if (!address) {
        // Replacing the session's pointer drops only its own reference; the previous attempt's
        // serving thread keeps that attempt alive until its loop ends.
        std::shared_ptr<GoogleLogin> attempt = GoogleLogin::start(bridge);
        address = attempt->url();
        current.google_login = std::move(attempt);
        // A fresh attempt without an address has already ended, since url() answers nothing once
        // the verifier is gone.
        if (!address)
            throw UserError(ANOTHER_OPEN);
    }
    json::object answer;
    answer["pending"] = true;
    answer["url"] = *address;
    return answer;
}

// ---- The attempt --------------------------------------------------------------

std::optional<WindowHandle> desktop_window(const WindowFunctions& window) {
    // Returns the foreground window only when its title contains both texts, so only that window
    // can later be restored; any failure simply means no window.
    if (!window.foreground)
        return std::nullopt;
    std::optional<std::pair<WindowHandle, std::string>> found;
    try {
        found = window.foreground();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!found)
        return std::nullopt;
    const std::string& title = found->second;
    if (title.find("Pomeridge") == std::string::npos ||
        title.find("Your design families") == std::string::npos)
        return std::nullopt;
    return found->first;
}

std::shared_ptr<GoogleLogin> GoogleLogin::start(Bridge& bridge) {
    std::shared_ptr<SigninSeams> seams = shared_signin_seams(bridge);
    const std::optional<WindowHandle> window = desktop_window(seams->window);
    std::shared_ptr<GoogleLogin> attempt;
    try {
        // A system_error while constructing the attempt, which also opens the callback server, is
        // reported as another sign-in being open.
        attempt.reset(new GoogleLogin(bridge, seams, window));
    } catch (const std::system_error&) {
        throw UserError(ANOTHER_OPEN);
    }
    // The serving thread owns the attempt until it ends; it does not keep the
    // process alive.
    std::thread([attempt] { attempt->serve(); }).detach();
    return attempt;
}

// Initialisers run in member declaration order. expires reads this->seams because the parameter
// has already been moved from, and callback reads the port of the server built before it. The
// verifier is 48 random bytes in base64url, which is 64 characters.
GoogleLogin::GoogleLogin(Bridge& bridge, std::shared_ptr<SigninSeams> seams,
                         std::optional<WindowHandle> window)
    : bridge(bridge),
      seams(std::move(seams)),
      expires(this->seams->now() + GOOGLE_LOGIN_LIFETIME),
      window(window),
      server([this](const net::Request& request) { return handle(request); }),
      callback("http://127.0.0.1:" + std::to_string(server.port()) + "/auth/callback"),
      verifier(base64url_encode(random_bytes(48))) {}

GoogleLogin::~GoogleLogin() = default;

std::chrono::steady_clock::time_point GoogleLogin::now() const {
    return seams->now();
}

std::optional<std::string> GoogleLogin::error_text() const {
    std::lock_guard hold(fields);
    return error;
}

std::optional<std::string> GoogleLogin::verifier_text() const {
    std::lock_guard hold(fields);
    return verifier;
}

void GoogleLogin::set_error(std::string text) {
    std::lock_guard hold(fields);
    error = std::move(text);
}

std::optional<std::string> GoogleLogin::url() const {
    std::optional<std::string> current = verifier_text();
    if (!current)
        return std::nullopt;
    // The challenge is the base64url SHA-256 of the verifier, so only the holder of the verifier
    // can redeem the code the browser receives.
    const auto digest = sha256(*current);
    const std::string query = form_encode({
        {"provider", "google"},
        {"redirect_to", callback},
        {"code_challenge", base64url_encode(digest)},
        {"code_challenge_method", "s256"},
        {"prompt", "select_account"},
    });
    return supabase_root(bridge.config) + "/auth/v1/authorize?" + query;
}

void GoogleLogin::serve() {
    try {
        // Each turn waits at most CALLBACK_TURN, so a completion or the deadline is noticed within
        // one turn.
        while (!finished.load() && now() < expires)
            server.handle_one(CALLBACK_TURN);
    } catch (const std::exception&) {
        // The loop broke off; the attempt ends below as if it had expired.
    }
    // Closing first stops new callbacks. Resetting the verifier makes url() answer nothing, and
    // EXPIRED is written only if no callback took the verifier first.
    server.close();
    {
        std::lock_guard hold(fields);
        if (!finished.load())
            error = EXPIRED;
        verifier.reset();
    }
    // finished is set last, after the error text and the verifier reset.
    finished.store(true);
}

net::Response GoogleLogin::handle(const net::Request& request) {
    const std::string expected_host = "127.0.0.1:" + std::to_string(server.port());
    const std::optional<std::string_view> host = request.header("Host");
    if (!host || *host != expected_host || path_without_query(request.target) != "/auth/callback")
        return net::standard_error(404);

    std::string code;
    const std::size_t question = request.target.find('?');
    if (question != std::string::npos)
        for (const auto& [key, value] : parse_query(std::string_view(request.target).substr(question + 1)))
            if (key == "code" && !value.empty()) {
                code = value;
                break;
            }
    return callback_page(complete(code));
}

bool GoogleLogin::complete(std::string_view code) {
    std::lock_guard hold(guard);
    // The guard serialises callbacks, so at most one code is ever exchanged; codes of 2048
    // characters or more are refused without touching the verifier.
    if (finished.load() || now() >= expires || code.empty() || character_count(code) >= 2048)
        return false;
    std::string code_verifier;
    {
        std::lock_guard hold_fields(fields);
        if (!verifier)
            return false;
        // Taking the verifier and setting finished together means a later callback, or the end of
        // serve, sees the attempt closed even if the exchange below fails.
        code_verifier = std::move(*verifier);
        verifier.reset();
        finished.store(true);
    }
    try {
        json::object exchange;
        exchange["auth_code"] = code;
        exchange["code_verifier"] = code_verifier;
        // Supabase Auth is asked without the bridge lock: auth_request reads only
        // the configuration, and other routes need not wait for Google.
        const json::object result = bridge.auth_request("token?grant_type=pkce", exchange);
        std::lock_guard hold_bridge(bridge.lock);
        signin::finish_auth(bridge, result);
    } catch (...) {
        // The verifier is already spent, so a failed exchange ends the attempt with this error
        // instead of waiting for another code.
        set_error(NOT_FINISHED);
        return false;
    }
    // Focus returns to the window captured at start; a failed restore does not change the result.
    if (window && seams->window.restore) {
        try {
            seams->window.restore(*window);
        } catch (...) {
        }
    }
    return true;
}

net::Response callback_page(bool success) {
    net::Response response;
    // Both pages forbid caching, referrers and framing, because the address they answer carried
    // the code.
    response.status = success ? 200 : 400;
    response.headers = {
        {"Content-Type", "text/html; charset=utf-8"},
        {"Cache-Control", "no-store"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
    };
    response.body =
        "<!doctype html><meta name=\"referrer\" content=\"no-referrer\"><title>Pomeridge sign-in"
        "</title><style>body{font:18px system-ui;background:#faf9f2;color:#31514b;"
        "max-width:540px;margin:15vh auto;padding:24px}</style><h1>";
    response.body += success ? "Signed in to Pomeridge" : "Sign-in not completed";
    response.body += "</h1><p>";
    response.body += success ? "You are signed in. You can close this tab and return to Pomeridge."
                             : "Sign-in could not finish. Return to Pomeridge and try again.";
    // replaceState swaps the address for /auth/callback, which drops the query holding the code
    // from the tab's history; only on success is the tab asked to close.
    response.body += "</p><script>history.replaceState(null,\"\",\"/auth/callback\");";
    if (success)
        response.body += "window.close();";
    response.body += "</script>";
    return response;
}

}  // namespace quiltarium
