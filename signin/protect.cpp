// `protect` picks the protection backend named by the seams; the backends live in
// protect_posix.cpp and protect_win.cpp. Also the session file's plain text and the
// platform's default seams.
#include <chrono>

#include <boost/json/object.hpp>

#include "common/browser.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "signin/signin.hpp"

#ifndef QUILTARIUM_DEVICE_TOKEN_PREFIX
#error "QUILTARIUM_DEVICE_TOKEN_PREFIX must be set by the build"
#endif

namespace quiltarium {

// Being a std::system_error, this is caught by save_session, which then keeps the credential for
// this process only.
StorageFailure::StorageFailure(int code)
    : std::system_error(code, std::system_category(), std::string(STORAGE_FAILURE_TEXT)) {}

// platform_protect gives nullopt when the seams name a backend not built on this platform. That
// becomes a UserError, which save_session lets through.
std::string protect(std::string_view data, bool decrypt, const SigninSeams& seams) {
    if (std::optional<std::string> result = platform_protect(seams.backend, data, decrypt, seams))
        return std::move(*result);
    throw UserError(std::string(NO_BACKEND_TEXT));
}

// A missing email is written as JSON null; load_session then reads it back as no email.
std::string session_text(const std::string& token, const std::string& endpoint,
                         const std::optional<std::string>& email) {
    json::object session;
    session["token"] = token;
    session["endpoint"] = endpoint;
    if (email)
        session["email"] = *email;
    else
        session["email"] = nullptr;
    return json_text(session, JsonStyle::spaced);
}

std::string_view device_token_prefix() {
    return QUILTARIUM_DEVICE_TOKEN_PREFIX;
}

// Each call builds a new set of seams, so a change to one never reaches another.
std::shared_ptr<SigninSeams> default_seams() {
    auto seams = std::make_shared<SigninSeams>();
    seams->backend = platform_backend();
    seams->now = [] { return std::chrono::steady_clock::now(); };
    seams->open_browser = platform_open_browser;
    seams->window = platform_window_functions();
    return seams;
}

// Fills a null pointer in place, so every later use of the same pointer shares these defaults.
SigninSeams& signin_seams(std::shared_ptr<SigninSeams>& seams) {
    if (!seams)
        seams = default_seams();
    return *seams;
}

}  // namespace quiltarium
